// The event log of a service: each entry goes to syslog under the service's name, and is appended
// to a log file of the service's own, since containers often run no syslog daemon.
//
// An entry's text is cut to 255 bytes and written as it is: a '%' in it is never a format. In the
// file each entry is one line, "yyyy-mm-dd hh:mm:ss<TAB>type<TAB>text", where type is "error" or
// "information" and the text is escaped by EscapeToOneLine.
//
// Thread safety: Write may be called from any thread. The object names syslog's identity for the
// whole process, so it lives as long as the process logs (one per process).
#pragma once

#include <string>

namespace platform {

// A text as one line: '\\', line feed, carriage return and tab become "\\\\", "\\n", "\\r" and "\\t".
std::string EscapeToOneLine(const std::string& text);

class EventLog {
 public:
  enum Type { kError = 1, kInformation = 4 };
  static constexpr size_t kMaxText = 255;

  // `source` is the name entries carry in syslog; `log_file` the file they are appended to (created
  // 0644 when missing; empty: syslog only).
  EventLog(std::string source, std::string log_file);
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // False when the entry could not be appended to the file (syslog gives no answer).
  bool Write(Type type, const std::string& text);

  const std::string& log_file() const { return log_file_; }

 private:
  std::string source_;
  std::string log_file_;
};

}  // namespace platform

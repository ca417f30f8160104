/*
 * Sends each entry to syslog first and then, when a log file is named, appends it there as one
 * escaped line. The file is opened and closed for every entry, so a renamed or deleted log is
 * created afresh by the next Write. The result speaks only for the file.
 */
#include "platform/event_log.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace platform {

std::string EscapeToOneLine(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      // The backslash is escaped too, so that a backslash followed by n in the text stays distinct
      // from an escaped line feed.
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out;
}

EventLog::EventLog(std::string source, std::string log_file)
    : source_(std::move(source)), log_file_(std::move(log_file)) {
  // syslog keeps the pointer: source_ lives as long as this object.
  ::openlog(source_.c_str(), LOG_PID | LOG_NDELAY, LOG_DAEMON);
}

EventLog::~EventLog() { ::closelog(); }

bool EventLog::Write(Type type, const std::string& text) {
  // The cut comes before the escaping: 255 tabs still make 510 characters in the file.
  const std::string cut = text.substr(0, kMaxText);
  ::syslog(LOG_DAEMON | (type == kError ? LOG_ERR : LOG_INFO), "%s", cut.c_str());
  if (log_file_.empty()) return true;

  const std::time_t now = std::time(nullptr);
  std::tm local {};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::string line = std::string(stamp) + "\t" + (type == kError ? "error" : "information") + "\t";
  line += EscapeToOneLine(cut);
  line += '\n';
  const int fd = ::open(log_file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  // One write per entry: with O_APPEND, entries of concurrent writers never interleave.
  ssize_t wrote;
  do {
    wrote = ::write(fd, line.data(), line.size());
  } while (wrote < 0 && errno == EINTR);
  ::close(fd);
  return wrote == static_cast<ssize_t>(line.size());
}

}  // namespace platform

// The console sink: text for standard output, teed (optionally) into the daily log.
//
// A ConsoleWriter is a plain value: copies share the output descriptor but each has its own line
// buffer, and text still gathered in a buffer when a writer ends is dropped (no flush at
// destruction). Writes to the output are single unbuffered write(2) calls whose result is not
// checked, so nothing waits in a user-space buffer when the watchdog ends the process.
#pragma once

#include <cstdint>
#include <string>

class ConsoleWriter {
 public:
  // Receives one log entry. Returns whether it was stored; callers never look.
  using LogSink = bool (*)(const std::string& entry);

  // Output goes to standard output.
  explicit ConsoleWriter(bool enabled);
  // Output goes to `fd` (tests, redirected runs).
  ConsoleWriter(bool enabled, int fd);

  // The process-wide log side. The default sink drops every entry (the server never logs through
  // a console writer); the console converter installs the daily log at start-up, before threads.
  static void SetLogSink(LogSink sink);

  // Sets the no-log flag for good.
  void SetNoLog() { no_log_ = true; }

  ConsoleWriter& WriteText(const char* text);
  ConsoleWriter& WriteString(const std::string& text);
  ConsoleWriter& operator<<(const char* text) { return WriteText(text); }
  ConsoleWriter& operator<<(const std::string& text) { return WriteString(text); }
  // Writes nothing on purpose: callers pass error codes through it and rely on it printing nothing.
  ConsoleWriter& operator<<(int32_t) { return *this; }

  // The log side alone.
  ConsoleWriter& TeeToLog(const char* text);
  ConsoleWriter& LogString(const std::string& text);
  // Writes a non-empty line buffer as one log entry and empties it.
  void FlushLog();

  bool enabled() const { return enabled_; }

 private:
  void WriteOut(const char* data, size_t size) const;
  void TeeToLog(const char* text, size_t size);

  int fd_;
  bool enabled_;
  bool no_log_ = false;
  // NUL-terminated; holds at most 254 bytes, since a text that would reach 255 goes out on its own.
  char line_[256] = {};
};

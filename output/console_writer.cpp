/*
 * Sends text straight to a file descriptor and copies it to a process-wide log sink. Pieces
 * without a line break gather in line_ until a text with a break, or one that does not fit, pushes
 * them out, or FlushLog is called. A disabled writer takes no text at all, while the no-log flag
 * stops only the log copy.
 */
#include "output/console_writer.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

bool DropEntry(const std::string&) { return false; }

// Never null, so callers need no check; it is loaded for each entry, so a new sink also serves
// existing writers.
std::atomic<ConsoleWriter::LogSink> g_log_sink{&DropEntry};

}  // namespace

ConsoleWriter::ConsoleWriter(bool enabled) : ConsoleWriter(enabled, STDOUT_FILENO) {}

ConsoleWriter::ConsoleWriter(bool enabled, int fd) : fd_(fd), enabled_(enabled) {}

void ConsoleWriter::SetLogSink(LogSink sink) { g_log_sink.store(sink ? sink : &DropEntry); }

void ConsoleWriter::WriteOut(const char* data, size_t size) const {
  // One write for the whole text; a short write is finished, any failure is ignored.
  while (size > 0) {
    ssize_t written = ::write(fd_, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // No progress was made; going on could loop forever.
    if (written == 0) return;
    data += written;
    size -= static_cast<size_t>(written);
  }
}

ConsoleWriter& ConsoleWriter::WriteText(const char* text) {
  if (!enabled_ || text == nullptr) return *this;
  size_t size = std::strlen(text);
  WriteOut(text, size);
  if (!no_log_) TeeToLog(text, size);
  return *this;
}

ConsoleWriter& ConsoleWriter::WriteString(const std::string& text) {
  if (!enabled_) return *this;
  WriteOut(text.data(), text.size());
  if (!no_log_) LogString(text);
  return *this;
}

ConsoleWriter& ConsoleWriter::TeeToLog(const char* text) {
  if (text != nullptr) TeeToLog(text, std::strlen(text));
  return *this;
}

ConsoleWriter& ConsoleWriter::LogString(const std::string& text) {
  if (enabled_) TeeToLog(text.data(), text.size());
  return *this;
}

void ConsoleWriter::TeeToLog(const char* text, size_t size) {
  if (no_log_ || !enabled_) return;
  bool has_break = std::memchr(text, '\r', size) != nullptr || std::memchr(text, '\n', size) != nullptr;
  size_t used = std::strlen(line_);
  // With 250 bytes held, 5 more would reach 255: the 250 go out as one entry and the 5 as the
  // next, which keeps the order.
  if (used + size >= 255 || has_break) {
    FlushLog();
    g_log_sink.load()(std::string(text, size));
    return;
  }
  std::memcpy(line_ + used, text, size);
  line_[used + size] = '\0';
}

void ConsoleWriter::FlushLog() {
  if (line_[0] == '\0') return;
  g_log_sink.load()(std::string(line_));
  line_[0] = '\0';
}

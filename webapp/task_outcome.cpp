/*
 * Keeps the outcome of one task behind a single mutex and turns HTML messages into plain text.
 * Notes and the final text gather in one string, parted by blanks, until the first change away
 * from running closes it. The hand-over flag is kept apart from the state, so setting it ends
 * nothing. The HTML conversion shares no state with the task: it is one forward pass that writes a
 * pending blank only when more text follows.
 */
#include "webapp/task_outcome.h"

#include <cstring>

#include "common/html_entities.h"

const char* TaskStateName(TaskState state) {
  switch (state) {
    case TaskState::kRunning: return "running";
    case TaskState::kFinished: return "finished";
    case TaskState::kFailed: return "failed";
    case TaskState::kStopped: return "stopped";
  }
  return "running";
}

// Takes no lock itself: End and AddNote call it with mutex_ held, and that mutex cannot be locked
// twice by one thread.
void TaskOutcome::Append(const std::string& text) {
  if (text.empty()) return;
  if (!text_.empty()) text_ += ' ';
  text_ += text;
}

void TaskOutcome::End(TaskState state, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_ != TaskState::kRunning || state == TaskState::kRunning) return;
  state_ = state;
  Append(text);
}

void TaskOutcome::AddNote(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A note that comes after the end is dropped, so the final text stays as End left it.
  if (state_ == TaskState::kRunning) Append(text);
}

void TaskOutcome::HandOver() {
  std::lock_guard<std::mutex> lock(mutex_);
  handed_over_ = true;
}

bool TaskOutcome::handed_over() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return handed_over_;
}

TaskState TaskOutcome::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

std::string TaskOutcome::text() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return text_;
}

namespace {

// U+20AC, for example, takes the three-byte branch and becomes E2 82 AC.
void AppendUtf8(char32_t c, std::string* out) {
  if (c < 0x80) {
    *out += static_cast<char>(c);
  } else if (c < 0x800) {
    *out += static_cast<char>(0xC0 | (c >> 6));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out += static_cast<char>(0xE0 | (c >> 12));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (c >> 18));
    *out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string PlainTextOfHtml(const std::string& html) {
  std::string text;
  const char* p = html.data();
  const char* end = p + html.size();
  bool blank = false;
  // Blanks are written late, so "a<br> b" gives "a b" and none stands at either end.
  const auto put = [&](const std::string& piece) {
    if (blank && !text.empty()) text += ' ';
    blank = false;
    text += piece;
  };
  while (p < end) {
    const char c = *p;
    if (c == '<') {
      const char* close = static_cast<const char*>(std::memchr(p, '>', static_cast<size_t>(end - p)));
      // A '<' that is never closed drops the rest of the message.
      p = close == nullptr ? end : close + 1;
      blank = true;  // a tag (a line break, a paragraph) parts words
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      blank = true;
      ++p;
      continue;
    }
    if (c == '&') {
      // The ';' must lie within 12 bytes counted from the '&', which leaves a name at most 10.
      const size_t room = static_cast<size_t>(end - p) < 12 ? static_cast<size_t>(end - p) : 12;
      const char* semicolon = static_cast<const char*>(std::memchr(p, ';', room));
      char32_t code = 0;
      size_t taken = 0;
      if (p + 1 < end && p[1] == '#') {
        code = HtmlNumericReference(p + 2, end - 1, &taken);
        taken += 2;
      } else if (semicolon != nullptr) {
        code = HtmlEntityCodePoint(p + 1, static_cast<size_t>(semicolon - p - 1));
        taken = static_cast<size_t>(semicolon - p + 1);
      }
      // Code 0 means nothing was resolved: the '&' is then written as it stands.
      if (code != 0) {
        std::string piece;
        AppendUtf8(code, &piece);
        put(piece);
        p += taken;
        continue;
      }
    }
    put(std::string(1, c));
    ++p;
  }
  return text;
}

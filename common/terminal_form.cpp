/*
 * Reads answers line by line from a stdio stream and writes the prompts and messages around them.
 * ReadAnswer does the reading for secrets and yes/no questions alike, while WaitForAnswer only
 * polls the descriptor and consumes nothing. ExchangeUnsigned touches no stream and just checks
 * text.
 */
#include "common/terminal_form.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "platform/ascii_text.h"

Answer ReadAnswer(std::FILE* in, std::string* line) {
  line->clear();
  char buffer[256];
  bool any = false;
  while (std::fgets(buffer, sizeof buffer, in) != nullptr) {
    any = true;
    const size_t length = std::strlen(buffer);
    // The limit is tested before appending, so up to 1275 bytes are kept: four full chunks make
    // 1020, still below 1024, and a fifth is added. The rest is read anyway, or it would turn up
    // as the next answer.
    if (line->size() < 1024) line->append(buffer, length);
    if (length > 0 && buffer[length - 1] == '\n') break;
  }
  // A last line without a line end is still an answer; only input that yields nothing at all is
  // the end.
  if (!any) return Answer::kEnd;
  while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
  return Answer::kLine;
}

Answer WaitForAnswer(std::FILE* in, int timeout_ms) {
  pollfd wait = {::fileno(in), POLLIN, 0};
  for (;;) {
    const int ready = ::poll(&wait, 1, timeout_ms);
    if (ready > 0) return Answer::kLine;  // readable, or ended (POLLHUP): the read will tell
    if (ready == 0) return Answer::kTimeout;
    // Other poll failures also count as readable, leaving it to the read to meet the problem.
    if (errno != EINTR) return Answer::kLine;
  }
}

Answer ReadSecretAnswer(std::FILE* in, std::FILE* out, std::string* line) {
  const int fd = ::fileno(in);
  termios saved {};
  const bool terminal = ::isatty(fd) == 1 && ::tcgetattr(fd, &saved) == 0;
  if (terminal) {
    // The change is made on a copy so that `saved` can restore the terminal exactly as it was.
    termios quiet = saved;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  const Answer answer = ReadAnswer(in, line);
  if (terminal) {
    ::tcsetattr(fd, TCSAFLUSH, &saved);
    // ECHONL echoed the line end of a completed line; an ended input left the cursor on the prompt.
    if (answer == Answer::kEnd) std::fputs("\n", out);
    std::fflush(out);
  }
  return answer;
}

void MessageBox(const Terminal& terminal, const std::string& text, BoxIcon icon) {
  // System error texts end with their own line end; the box ends the line once.
  std::string shown = text;
  while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r')) shown.pop_back();
  // Flushed first so that a form already drawn on `out` appears before the message on `err`.
  std::fflush(terminal.out);
  std::fprintf(terminal.err, "%s: %s%s\n", terminal.title.c_str(), icon == BoxIcon::kError ? "[error] " : "",
               shown.c_str());
  std::fflush(terminal.err);
}

// Anything else, an empty line included, repeats the question.
bool AskYesNo(const Terminal& terminal, const std::string& text) {
  for (;;) {
    std::fflush(terminal.out);
    std::fprintf(terminal.err, "%s: %s [y/n] ", terminal.title.c_str(), text.c_str());
    std::fflush(terminal.err);
    std::string answer;
    if (ReadAnswer(terminal.in, &answer) == Answer::kEnd) {
      std::fputs("\n", terminal.err);
      return false;
    }
    answer = platform::Trim(answer);
    if (strcasecmp(answer.c_str(), "y") == 0 || strcasecmp(answer.c_str(), "yes") == 0) return true;
    if (strcasecmp(answer.c_str(), "n") == 0 || strcasecmp(answer.c_str(), "no") == 0) return false;
  }
}

NumberExchange ExchangeUnsigned(const std::string& text, uint64_t min, uint64_t max, uint64_t* value,
                                std::string* message) {
  const std::string digits = platform::Trim(text);
  // Checking digits first also refuses signs, which strtoull accepts: it would turn "-1" into the
  // largest value.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
    *message = "Please enter a positive integer.";
    return NumberExchange::kNotANumber;
  }
  // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would be
  // mistaken for an overflow here.
  errno = 0;
  unsigned long long number = std::strtoull(digits.c_str(), nullptr, 10);
  if (errno == ERANGE) number = UINT64_MAX;
  if (number < min || number > max) {
    *value = number;
    *message = "Please enter an integer between " + std::to_string(min) + " and " + std::to_string(max) + ".";
    return NumberExchange::kOutOfRange;
  }
  *value = number;
  return NumberExchange::kOk;
}

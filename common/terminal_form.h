// The pieces every terminal form of the system is made of: its dialogs and message boxes are drawn
// on the terminal and answered one line at a time from standard input, so a person can use them and
// tests can pipe the answers.
//
// The end of the answers counts as closing the form (cancel) or answering No; it never saves
// anything. Secrets are read without echo when the answers come from a terminal and are never
// written back.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

enum class Answer { kLine, kEnd, kTimeout };

// One answer line without its line end; kEnd at the end of the input. Bytes beyond 1 KiB of an
// over-long line are read and dropped (callers that limit a length still see that it is exceeded).
Answer ReadAnswer(std::FILE* in, std::string* line);

// Waits up to `timeout_ms` for an answer to begin (kLine: one can be read now, or the input ended;
// kTimeout: nothing came). `in` must be unbuffered (setvbuf _IONBF), so that no answer already sits
// in the stream's buffer while its descriptor looks idle.
Answer WaitForAnswer(std::FILE* in, int timeout_ms);

// ReadAnswer with the terminal's echo switched off while the line is typed (when `in` is a
// terminal; piped answers are read as they are). The line end the person typed is not echoed, so one
// is written to `out` afterwards.
Answer ReadSecretAnswer(std::FILE* in, std::FILE* out, std::string* line);

// Where a program's forms and message boxes meet the person: answers from `in`, forms drawn on `out`,
// message boxes written to `err` after the program's title ("TabulonSvr: ...").
struct Terminal {
  std::FILE* in = stdin;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  std::string title;
};

enum class BoxIcon { kNone, kError, kQuestion };

// A message box with an OK button: the text (without the line ends it may end with), marked
// "[error]" for the error icon.
void MessageBox(const Terminal& terminal, const std::string& text, BoxIcon icon = BoxIcon::kNone);

// A Yes/No box: asks until the answer is y, yes, n or no (any case). The end of the input is No.
bool AskYesNo(const Terminal& terminal, const std::string& text);

// Data exchange of an edit box holding an unsigned number, with the texts the dialogs show. Blanks
// around the digits are allowed.
enum class NumberExchange {
  kOk,          // *value is the number
  kNotANumber,  // "Please enter a positive integer."; *value untouched
  kOutOfRange,  // "Please enter an integer between MIN and MAX."; *value is the number as typed
                // (UINT64_MAX when it does not even fit 64 bits)
};
NumberExchange ExchangeUnsigned(const std::string& text, uint64_t min, uint64_t max, uint64_t* value,
                                std::string* message);

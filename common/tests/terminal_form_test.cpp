/*
 * Drives the terminal prompts with temporary files and a pipe in place of keyboard and screen.
 * Input supplies the answers and Contents reads back what was printed, so a whole dialogue is
 * compared as one text. The pipe test depends on its order, because each wait reflects what the
 * earlier reads have consumed.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "common/terminal_form.h"

namespace {

// A stream over `text` as standard input would be.
std::FILE* Input(const std::string& text) {
  // The caller owns the stream; closing it also deletes the temporary file.
  std::FILE* in = ::tmpfile();
  std::fputs(text.c_str(), in);
  std::rewind(in);
  return in;
}

std::string Contents(std::FILE* file) {
  // A stream that was written must be flushed or repositioned before it is read.
  std::fflush(file);
  std::rewind(file);
  std::string text;
  char buffer[256];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
  return text;
}

TEST(TerminalForm, ExchangeUnsignedTexts) {
  struct Case {
    const char* text;
    NumberExchange result;
    uint64_t value;
    const char* message;
  };
  const Case cases[] = {
      {"8080", NumberExchange::kOk, 8080, ""},
      {"  1 ", NumberExchange::kOk, 1, ""},
      {"0", NumberExchange::kOutOfRange, 0, "Please enter an integer between 1 and 65535."},
      {"70000", NumberExchange::kOutOfRange, 70000, "Please enter an integer between 1 and 65535."},
      {"99999999999999999999999", NumberExchange::kOutOfRange, UINT64_MAX,
       "Please enter an integer between 1 and 65535."},
      {"", NumberExchange::kNotANumber, 42, "Please enter a positive integer."},
      {"-5", NumberExchange::kNotANumber, 42, "Please enter a positive integer."},
      {"80a", NumberExchange::kNotANumber, 42, "Please enter a positive integer."},
  };
  for (const Case& c : cases) {
    // 42 shows which outcomes store a value: an out-of-range number is stored, capped at
    // UINT64_MAX, while a text that is no number leaves it alone.
    uint64_t value = 42;
    std::string message;
    EXPECT_EQ(ExchangeUnsigned(c.text, 1, 65535, &value, &message), c.result) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
    EXPECT_EQ(message, c.message) << c.text;
  }
}

TEST(TerminalForm, YesNoAsksUntilAnsweredAndTakesTheEndAsNo) {
  // "maybe" brings the question again, " YES " is accepted despite blanks and case, and "n"
  // answers the second question.
  std::FILE* in = Input("maybe\n YES \nn\n");
  std::FILE* err = ::tmpfile();
  Terminal terminal{in, stdout, err, "TabulonSvr"};
  EXPECT_TRUE(AskYesNo(terminal, "Start?"));
  EXPECT_FALSE(AskYesNo(terminal, "Again?"));
  EXPECT_FALSE(AskYesNo(terminal, "Once more?"));  // the input has ended
  MessageBox(terminal, "Bad thing", BoxIcon::kError);
  // At the end of input a newline follows the prompt, so the next message starts on its own line.
  EXPECT_EQ(Contents(err),
            "TabulonSvr: Start? [y/n] TabulonSvr: Start? [y/n] TabulonSvr: Again? [y/n] "
            "TabulonSvr: Once more? [y/n] \nTabulonSvr: [error] Bad thing\n");
  std::fclose(in);
  std::fclose(err);
}

TEST(TerminalForm, SecretsFromAPipeAndWaitingForAnswers) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The stream takes over the read end and closes it in fclose; the write end is closed by hand.
  std::FILE* in = ::fdopen(fds[0], "r");
  ::setvbuf(in, nullptr, _IONBF, 0);
  EXPECT_EQ(WaitForAnswer(in, 10), Answer::kTimeout);
  ASSERT_EQ(::write(fds[1], "s3cret\r\nnext\n", 13), 13);
  EXPECT_EQ(WaitForAnswer(in, 1000), Answer::kLine);
  std::string line;
  EXPECT_EQ(ReadSecretAnswer(in, stdout, &line), Answer::kLine);
  EXPECT_EQ(line, "s3cret");
  // Unbuffered: the next answer is still waiting at the descriptor.
  EXPECT_EQ(WaitForAnswer(in, 0), Answer::kLine);
  EXPECT_EQ(ReadAnswer(in, &line), Answer::kLine);
  EXPECT_EQ(line, "next");
  ::close(fds[1]);
  // A closed pipe also counts as ready; only the read that follows tells the end from a line.
  EXPECT_EQ(WaitForAnswer(in, 1000), Answer::kLine);
  EXPECT_EQ(ReadSecretAnswer(in, stdout, &line), Answer::kEnd);
  std::fclose(in);
}

}  // namespace

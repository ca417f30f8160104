#include "common/admin_password.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "build_config.h"
#include "common/admin_password_reset.h"
#include "common/password_scrambler.h"
#include "common/tests/temp_settings_fixture.h"

namespace {

using AdminPasswordTest = TempSettingsTest;

TEST_F(AdminPasswordTest, HashIsSaltedAndChecks) {
  const std::string one = MakeAdminPasswordHash("s3cret");
  const std::string two = MakeAdminPasswordHash("s3cret");
  ASSERT_EQ(one.rfind("$y$", 0), 0u) << one;
  EXPECT_NE(one, two);  // fresh salt each time
  EXPECT_EQ(one.find("s3cret"), std::string::npos);
  EXPECT_TRUE(CheckAdminPassword("s3cret", one.c_str()));
  EXPECT_TRUE(CheckAdminPassword("s3cret", two.c_str()));
  EXPECT_FALSE(CheckAdminPassword("s3cret ", one.c_str()));
  EXPECT_FALSE(CheckAdminPassword("", one.c_str()));
}

TEST_F(AdminPasswordTest, OlderScrambledValuesStillCheck) {
  std::string stored = "old pass";
  ScramblePassword(stored.data());
  EXPECT_TRUE(CheckAdminPassword("old pass", stored.c_str()));
  EXPECT_FALSE(CheckAdminPassword("old pas", stored.c_str()));
  EXPECT_FALSE(CheckAdminPassword("old pass", "old pass"));
}

TEST_F(AdminPasswordTest, StoreAndVerifyThroughTheSettings) {
  EXPECT_TRUE(VerifyAdminPassword(build_config::kDefaultAdminPassword));  // nothing stored yet
  EXPECT_FALSE(VerifyAdminPassword("guess"));
  char err[260] = "";
  ASSERT_TRUE(StoreAdminPassword("n3w", err, sizeof err)) << err;
  EXPECT_TRUE(VerifyAdminPassword("n3w"));
  EXPECT_FALSE(VerifyAdminPassword(build_config::kDefaultAdminPassword));
  char stored[512];
  ASSERT_TRUE(ReadRegString("adinpwd", stored, sizeof stored));
  EXPECT_EQ(std::string(stored).rfind("$y$", 0), 0u);
  ClearRegistryRoot();
  EXPECT_FALSE(StoreAdminPassword("x", err, sizeof err));
}

// One rule for every place that sets the password: 5 to 63 characters, the longest the logon takes.
// One password at the terminal and in the browser: the console's pages post UTF-8, a terminal in
// another character set is converted to it, and a password set through the pages when they posted
// windows-1252 still logs on, after which it is kept as the UTF-8 typed.
TEST_F(AdminPasswordTest, NonAsciiPasswordsAreUtf8Everywhere) {
  const std::string utf8 = "P\xC3\xA4ssw\xC3\xB6rd-\xC3\xBC" "2";  // Pässwörd-ü2
  const std::string latin = "P\xE4ssw\xF6rd-\xFC" "2";
  char err[260] = "";
  setenv("LC_ALL", "de_DE.ISO-8859-1", 1);
  ASSERT_TRUE(StoreTypedAdminPassword(latin, err, sizeof err)) << err;
  EXPECT_TRUE(VerifyConsolePassword(utf8.c_str()));
  ASSERT_TRUE(StoreTypedAdminPassword(utf8, err, sizeof err)) << err;
  EXPECT_TRUE(VerifyConsolePassword(utf8.c_str()));
  setenv("LC_ALL", "C.UTF-8", 1);
  EXPECT_FALSE(StoreTypedAdminPassword(latin, err, sizeof err));
  EXPECT_NE(std::string(err).find("character set"), std::string::npos) << err;
  unsetenv("LC_ALL");

  ASSERT_TRUE(StoreAdminPassword(latin.c_str(), err, sizeof err)) << err;  // as the older pages stored it
  const std::string older = StoredAdminPasswordForm();
  EXPECT_FALSE(VerifyConsolePassword("P\xC3\xA4ssw\xC3\xB6rd-\xC3\xBC" "3"));
  EXPECT_EQ(StoredAdminPasswordForm(), older);
  EXPECT_TRUE(VerifyConsolePassword(utf8.c_str()));
  EXPECT_NE(StoredAdminPasswordForm(), older);
  EXPECT_TRUE(CheckAdminPassword(utf8.c_str(), StoredAdminPasswordForm().c_str()));
  EXPECT_FALSE(CheckAdminPassword(latin.c_str(), StoredAdminPasswordForm().c_str()));
}

TEST(AdminPasswordRuleTest, NewPasswordsTable) {
  struct Case {
    std::string password;
    std::string retype;
    const char* problem;  // null: accepted
  } cases[] = {
      {"", "", "Please input the password"},
      {"abc", "abc", "Password is too short"},
      {"abcd", "abcd", "Password is too short"},
      {"abcde", "abcde", nullptr},
      {std::string(63, 'p'), std::string(63, 'p'), nullptr},
      {std::string(64, 'p'), std::string(64, 'p'), "Password is too long"},
      {"abcdef", "abcdeF", "The second password is different to the first one, please type again"},
  };
  for (const Case& c : cases) {
    const char* problem = NewAdminPasswordProblem(c.password, c.retype);
    EXPECT_EQ(problem == nullptr ? "" : problem, std::string(c.problem == nullptr ? "" : c.problem)) << c.password;
  }
}

// The reset as both programs run it, with the answers piped in place of a terminal's.
class PasswordResetTest : public TempSettingsTest {
 protected:
  int Reset(bool atTerminal, const std::string& answers) {
    Terminal terminal;
    terminal.in = std::tmpfile();
    std::fputs(answers.c_str(), terminal.in);
    std::rewind(terminal.in);
    terminal.out = std::tmpfile();
    terminal.err = std::tmpfile();
    terminal.title = "tabulon";
    const int code = RunAdminPasswordReset(terminal, atTerminal, "Set one with X.");
    out_ = Contents(terminal.out);
    err_ = Contents(terminal.err);
    for (std::FILE* file : {terminal.in, terminal.out, terminal.err}) std::fclose(file);
    return code;
  }
  static std::string Contents(std::FILE* file) {
    std::rewind(file);
    std::string text;
    char block[256];
    for (size_t n; (n = std::fread(block, 1, sizeof block, file)) > 0;) text.append(block, n);
    return text;
  }
  std::string out_, err_;
};

TEST_F(PasswordResetTest, AtATerminalANewPasswordElseNone) {
  char err[256] = "";
  ASSERT_TRUE(StoreAdminPassword("before-1", err, sizeof err)) << err;
  // Refused answers store nothing.
  EXPECT_EQ(Reset(true, "abc\nabc\n"), 1);
  EXPECT_EQ(err_, "tabulon: [error] Password is too short\n");
  EXPECT_EQ(Reset(true, "new-password\n"), 1);  // the input ended before the retype
  EXPECT_TRUE(VerifyAdminPassword("before-1"));

  EXPECT_EQ(Reset(true, "new-password\nnew-passwort\n"), 1);  // a slip in the retype
  EXPECT_EQ(err_, "tabulon: [error] The second password is different to the first one, please type again\n");
  EXPECT_TRUE(VerifyAdminPassword("before-1"));

  // Without a terminal, a password waiting on the input was meant to be set: nothing is removed.
  EXPECT_EQ(Reset(false, "newpass-1\n"), 1);
  EXPECT_NE(err_.find("use \"tabulon --setpwd:\" instead"), std::string::npos) << err_;
  EXPECT_TRUE(VerifyAdminPassword("before-1"));

  // The messages name the settings folder whose password changed.
  const std::string forty(40, 'k');
  EXPECT_EQ(Reset(true, forty + "\n" + forty + "\n"), 0);
  EXPECT_EQ(out_, "Password: Retype Password: ");
  EXPECT_EQ(err_, "tabulon: The administrator password of " + root_ + "/user has been reset.\n");
  EXPECT_TRUE(VerifyConsolePassword(forty.c_str()));

  // Without a terminal or input: no password at all, never one known beforehand.
  EXPECT_EQ(Reset(false, ""), 0);
  EXPECT_EQ(err_, "tabulon: The administrator password of " + root_ + "/user has been removed. Set one with X.\n");
  EXPECT_EQ(GetAdminPasswordState(), AdminPasswordState::kMissing);
  EXPECT_FALSE(VerifyConsolePassword(build_config::kDefaultAdminPassword));
}

}  // namespace

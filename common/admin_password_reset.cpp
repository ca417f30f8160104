#include "common/admin_password_reset.h"

#include <algorithm>
#include <cstdio>

#include "common/admin_password.h"

namespace {

// "The administrator password of <settings folder>" (or without the folder when none is chosen).
std::string PasswordOfFolder() {
  const std::string folder = AdminPasswordFolder();
  return folder.empty() ? "The administrator password" : "The administrator password of " + folder;
}

// Whether anything waits on `in`: reads until the first byte or the end of the input. A password
// echoed into the pipe may still be on its way when the program starts, so this waits for the writer
// rather than guessing from an empty pipe.
bool InputWaiting(std::FILE* in) {
  const int first = std::fgetc(in);
  if (first == EOF) return false;
  std::ungetc(first, in);
  return true;
}

}  // namespace

bool AskNewAdminPassword(const Terminal& terminal, std::string* password) {
  std::string retype;
  std::fputs("Password: ", terminal.out);
  std::fflush(terminal.out);
  bool ok = ReadSecretAnswer(terminal.in, terminal.out, password) == Answer::kLine;
  if (ok) {
    std::fputs("Retype Password: ", terminal.out);
    std::fflush(terminal.out);
    ok = ReadSecretAnswer(terminal.in, terminal.out, &retype) == Answer::kLine;
  }
  if (ok) {
    if (const char* problem = NewAdminPasswordProblem(*password, retype)) {
      MessageBox(terminal, problem, BoxIcon::kError);
      ok = false;
    }
  }
  std::fill(retype.begin(), retype.end(), '\0');
  return ok;
}

int RunAdminPasswordReset(const Terminal& terminal, bool atTerminal, const std::string& howToSetOne) {
  char err[512] = {};
  if (!atTerminal) {
    if (InputWaiting(terminal.in)) {
      MessageBox(terminal,
                 "A password was given on standard input, but without a terminal the reset only removes the stored "
                 "password; nothing was changed. To store a password given on standard input, use \"tabulon "
                 "--setpwd:\" instead; to remove the stored password, run the reset with no input (< /dev/null).",
                 BoxIcon::kError);
      return 1;
    }
    if (!RemoveAdminPassword(err, sizeof err)) {
      MessageBox(terminal, err, BoxIcon::kError);
      return 1;
    }
    MessageBox(terminal, PasswordOfFolder() + " has been removed. " + howToSetOne);
    return 0;
  }
  std::string password;
  int result = 1;
  if (AskNewAdminPassword(terminal, &password)) {
    if (StoreTypedAdminPassword(password, err, sizeof err)) {
      MessageBox(terminal, PasswordOfFolder() + " has been reset.");
      result = 0;
    } else {
      MessageBox(terminal, err, BoxIcon::kError);
    }
  }
  std::fill(password.begin(), password.end(), '\0');
  return result;
}

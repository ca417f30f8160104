#include "common/admin_password_reset.h"

#include <algorithm>
#include <cstdio>

#include "common/admin_password.h"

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
    if (!RemoveAdminPassword(err, sizeof err)) {
      MessageBox(terminal, err, BoxIcon::kError);
      return 1;
    }
    MessageBox(terminal, "The administrator password has been removed. " + howToSetOne);
    return 0;
  }
  std::string password;
  int result = 1;
  if (AskNewAdminPassword(terminal, &password)) {
    if (StoreTypedAdminPassword(password, err, sizeof err)) {
      MessageBox(terminal, "The administrator password has been reset.");
      result = 0;
    } else {
      MessageBox(terminal, err, BoxIcon::kError);
    }
  }
  std::fill(password.begin(), password.end(), '\0');
  return result;
}

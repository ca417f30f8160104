// Setting the administrator password at the server machine's terminal: the reset that both
// "TabulonSvr -resetpwd" and "tabulon --resetpwd" run, and the prompt it shares with the first run and
// with "tabulon --setpwd:" at a terminal.
#pragma once

#include <string>

#include "common/terminal_form.h"

// Asks for a new password and its retype without echo ("Password: ", "Retype Password: "). False
// when the input ended or a message box said why the password was refused (NewAdminPasswordProblem:
// among others, two different entries), so a typing slip never stores a password nobody knows.
bool AskNewAdminPassword(const Terminal& terminal, std::string* password);

// The reset. No password known beforehand is ever stored: at a terminal (`atTerminal`) the person
// types the new one twice and it is stored; without one the stored password is removed, the web
// console then admits nobody, and the message box says so followed by `howToSetOne`. Without a
// terminal, input waiting on `terminal.in` (a password piped in to be set) refuses the reset instead:
// nothing is removed, and the message box points to "tabulon --setpwd:", which stores a piped
// password. The messages name the settings folder whose password changed (AdminPasswordFolder). The
// caller has checked that the person is the administrator. Returns the exit code: 0, or 1 after a
// message box with the reason.
int RunAdminPasswordReset(const Terminal& terminal, bool atTerminal, const std::string& howToSetOne);

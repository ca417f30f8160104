// The web console's administrator password (`adinpwd`): every writer and every checker goes through
// this pair, so the stored form is the same whoever wrote it (console converter, web console, server
// command line, first-run dialog).
//
// The stored form is a salted slow hash made by crypt(3) with yescrypt ("$y$..."). A stored value that
// is not such a hash is an older store's scrambled password (common/password_scrambler.h) and is
// still accepted. While no value is stored, the build's default password (build_config) applies.
#pragma once

#include <cstddef>
#include <string>

// The lengths the administrator password may have, one rule for every place that sets one (the web
// console's change-password page, the server's first run and reset, the console converter's
// commands) and for the logon that takes it: no password is stored that could not be typed at the
// logon page.
constexpr size_t kMinAdminPassword = 5;
constexpr size_t kMaxAdminPassword = 63;

// Why a new password of `length` bytes is refused: "Password is too short" or "Password is too long";
// null when the length is allowed.
const char* AdminPasswordLengthProblem(size_t length);
// Why a new password typed twice is refused, in the words of the first-run form: "Please input the
// password" (empty), the length problem, or "The second password is different to the first one,
// please type again"; null when it may be stored.
const char* NewAdminPasswordProblem(const std::string& password, const std::string& retype);

// Whether this process may set or remove the administrator password: root, or the account that owns
// the folder of the chosen settings root (a web server's account storing its own settings for the CGI
// program), or any account while that folder does not exist yet (it will be the account's own).
bool MayChangeAdminPassword();

// The folder of the chosen settings root, where `adinpwd` lives (as in "/var/lib/tabulon/settings");
// empty before a root is chosen. Messages about the password name it, so that the person sees which
// program's password changed.
std::string AdminPasswordFolder();

// The stored form of `typed`: a fresh yescrypt hash with a random salt. Empty on failure (no random
// source, or no hashing method), which callers report as a failed write.
std::string MakeAdminPasswordHash(const char* typed);

// True when `typed` is the password that `stored` holds, in either stored form. Comparison does not
// stop early on the first differing byte.
bool CheckAdminPassword(const char* typed, const char* stored);

// Hashes `typed` and stores it as `adinpwd` under the chosen settings root. False with an error text
// ("Error (%d): ...") when the hash cannot be made or the value cannot be written.
bool StoreAdminPassword(const char* typed, char* err, unsigned errSize);

// The same for a password typed at a terminal: taken as UTF-8, as the console's pages post it, after
// converting it from the terminal's character set when it is not UTF-8 already
// (ConsolePasswordToUtf8). False with a text saying so when it fits neither.
bool StoreTypedAdminPassword(const std::string& typed, char* err, unsigned errSize);

// Removes `adinpwd` from the chosen settings root (none stored is success). False with an error text
// when the key cannot be opened or the value cannot be removed.
bool RemoveAdminPassword(char* err, unsigned errSize);

// Checks `typed` against the stored `adinpwd`, or against the build's default password while none is
// stored (or the key cannot be read).
bool VerifyAdminPassword(const char* typed);

// The stored `adinpwd` as it stands; empty when none is stored or it cannot be read. Every change of
// the password, by whichever program, changes it (a new hash has a new salt): the web console binds
// each logon to it, so a change ends every logon made before it.
std::string StoredAdminPasswordForm();

// What the stored `adinpwd` holds, as the web console sees it. The console accepts a logon only in
// kOwn: a missing value or the build's default password is a password anybody knows.
enum class AdminPasswordState {
  kOwn,         // a password of the administrator's own
  kMissing,     // nothing stored
  kDefault,     // the build's default password is stored
  kUnreadable,  // the settings cannot be read
};
AdminPasswordState GetAdminPasswordState();
// True when `typed` is the stored password and that password is the administrator's own (kOwn). A
// right password stored in the older scrambled form is rewritten as a hash on the way. The console's
// pages post UTF-8; they once posted windows-1252, so a password set through them then is tried in
// that form too, and once right it is stored again as the UTF-8 typed now.
bool VerifyConsolePassword(const char* typed);

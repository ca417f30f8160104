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

// The longest password the web console's logon takes; every form that sets one refuses longer ones, so
// no password is stored that could never log on.
constexpr size_t kMaxAdminPassword = 63;

// The stored form of `typed`: a fresh yescrypt hash with a random salt. Empty on failure (no random
// source, or no hashing method), which callers report as a failed write.
std::string MakeAdminPasswordHash(const char* typed);

// True when `typed` is the password that `stored` holds, in either stored form. Comparison does not
// stop early on the first differing byte.
bool CheckAdminPassword(const char* typed, const char* stored);

// Hashes `typed` and stores it as `adinpwd` under the chosen settings root. False with an error text
// ("Error (%d): ...") when the hash cannot be made or the value cannot be written.
bool StoreAdminPassword(const char* typed, char* err, unsigned errSize);

// Removes `adinpwd` from the chosen settings root (none stored is success). False with an error text
// when the key cannot be opened or the value cannot be removed.
bool RemoveAdminPassword(char* err, unsigned errSize);

// Checks `typed` against the stored `adinpwd`, or against the build's default password while none is
// stored (or the key cannot be read).
bool VerifyAdminPassword(const char* typed);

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
// right password stored in the older scrambled form is rewritten as a hash on the way.
bool VerifyConsolePassword(const char* typed);

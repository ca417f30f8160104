// The web console's administrator password (`adinpwd`): every writer and every checker goes through
// this pair, so the stored form is the same whoever wrote it (console converter, web console, server
// command line, first-run dialog).
//
// The stored form is a salted slow hash made by crypt(3) with yescrypt ("$y$..."). A stored value that
// is not such a hash is an older store's scrambled password (common/password_scrambler.h) and is
// still accepted. While no value is stored, the build's default password (build_config) applies.
#pragma once

#include <string>

// The stored form of `typed`: a fresh yescrypt hash with a random salt. Empty on failure (no random
// source, or no hashing method), which callers report as a failed write.
std::string MakeAdminPasswordHash(const char* typed);

// True when `typed` is the password that `stored` holds, in either stored form. Comparison does not
// stop early on the first differing byte.
bool CheckAdminPassword(const char* typed, const char* stored);

// Hashes `typed` and stores it as `adinpwd` under the chosen settings root. False with an error text
// ("Error (%d): ...") when the hash cannot be made or the value cannot be written.
bool StoreAdminPassword(const char* typed, char* err, unsigned errSize);

// Checks `typed` against the stored `adinpwd`, or against the build's default password while none is
// stored (or the key cannot be read).
bool VerifyAdminPassword(const char* typed);

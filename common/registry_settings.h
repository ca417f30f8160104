// The product's settings key and the functions that read and write its values.
//
// All persistent configuration of the server and the console converter lives in one key,
// kRegistryKeyPath, under the settings root chosen once per process (system root for an
// administrator, user root otherwise; see platform/settings_store.h for where the roots live on
// disk). Nothing is cached: every function opens the key, reads or writes, and closes it, so a value
// written by any process is seen by the next reader. Every code that keeps a value in this key goes
// through these functions (or through platform::SettingsKey with kRegistryKeyPath), never through
// files of its own.
//
// Thread safety: the root is chosen before any other thread starts; after that every function may
// be called from any thread. Concurrent writers of one value are not ordered: the last write wins,
// and a reader always sees one whole value.
//
// Error texts go into a caller's buffer of `errSize` bytes (always NUL-terminated when errSize > 0)
// in the form "Error (%d): <system text>" made by GetSystemErrorText.
#pragma once

#include <cstdint>
#include <string>

#include "platform/settings_store.h"

inline constexpr char kRegistryKeyPath[] = "Software\\Ormand.Kest\\Tabulon";
// The neighbouring product's key, read by ReadMailSettings when its sibling flag is set.
inline constexpr char kSiblingRegistryKeyPath[] = "Software\\Ormand.Kest\\Quorvex";

// Chooses the settings root with the server's rule: the system root, unless IsUserAdmin() is false,
// then the user root. Call once at start-up, before any other thread exists.
void SelectRegistryRoot();
// Sets the root directly (the console converter's own start-up rule, and tests).
void SetRegistryRoot(platform::SettingsRoot root);
// Forgets the choice: until a root is chosen again every key open fails (tests only).
void ClearRegistryRoot();
// False while no root is chosen.
bool GetRegistryRoot(platform::SettingsRoot* root);

// Opens the product key under the chosen root, creating it when missing and the root allows
// (`create`). Shared by the functions below and by other code that keeps values in the key.
platform::SettingsResult OpenRegistryKey(platform::SettingsKey& key, platform::SettingsKey::Access access,
                                         bool create = true);

// The error text of a failed open or write of `key`: the refusal of an untrusted settings folder
// (SettingsKey::problem(), which names the folder and its owner), else "Error (%d): <system text>".
void SettingsFailureText(const platform::SettingsKey& key, platform::SettingsResult result, char* err,
                         unsigned errSize);

// Why the product key under the chosen root may not be used (a folder on its way that another account
// owns or may write, a link), as SettingsKey::problem() says it; empty when it may, or when it is
// simply missing. The programs that serve requests check it at start-up and refuse to start while it is not
// empty, so the reason reaches the administrator rather than every reader failing quietly.
std::string SettingsRootProblem();

// True when `basedir` was read into `buffer` and is longer than 2 characters; the text is as stored
// (no separator added or removed). A value that does not fit `size` counts as missing.
bool GetBaseDirFromReg(char* buffer, unsigned size);

// The `hidepath` switch: false only when the value exists and is 0. Never creates the key.
bool ReadHidePath();
// Stores `hidepath` as exactly 1 or 0. False with the error text when the key cannot be opened or the
// value cannot be set.
bool WriteHidePath(bool on, char* err, unsigned errSize);

// Stores `text` as string value `name`. False with the error text when the key cannot be opened or
// the value cannot be set (a failed write is never reported as success).
bool WriteRegString(const char* name, const char* text, char* err, unsigned errSize);

// Reads `filepathprefix` into `buffer` and points `prefixes` at its non-empty lines, at most four.
// Every CR and LF in the buffer becomes NUL; a line counts only when a CR or LF ends it. Pointers
// beyond the lines found are left untouched (the caller clears them first). Returns the number of
// prefixes found.
int ReadFilePathPrefixes(char* buffer, unsigned size, char* prefixes[4]);

// Reads the mail account: true when it is complete, false with one of "Email Address not found",
// "SMTP server not found", "Outgoing SMTP server not found", "User name not found", "Password not
// found" in `err`. The password comes back unscrambled in `pwd`. A user name or password that does not
// fit its buffer counts as missing. When the key cannot be opened the result is true with an empty
// account. `sibling` reads kSiblingRegistryKeyPath instead.
bool ReadMailSettings(std::string& server, std::string& sender, unsigned char& authFlag, char* user,
                      unsigned userSize, char* pwd, unsigned pwdSize, char* err, unsigned errSize,
                      bool sibling = false);

// Values kept by other parts of the system (`style`, `enablestyle`, ...), under the chosen root.
// Readers return false when the key or value is missing, has another type, or does not fit.
bool ReadRegString(const char* name, char* buffer, unsigned size);
bool ReadRegDword(const char* name, uint32_t* value);
bool WriteRegDword(const char* name, uint32_t value, char* err, unsigned errSize);

// The same under an explicit root: the server's `http_port` is always kept in the system root.
bool ReadRegDwordIn(platform::SettingsRoot root, const char* name, uint32_t* value);
bool WriteRegDwordIn(platform::SettingsRoot root, const char* name, uint32_t value, char* err,
                     unsigned errSize);
// True when this process may write the product key under `root` (creating it if needed); false with
// the error text otherwise.
bool TestRegistryKeyWritable(platform::SettingsRoot root, char* err, unsigned errSize);

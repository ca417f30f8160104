/*
 * Reads and writes the program's settings through a local key opened for each call. The root in
 * use is kept in one atomic, so SelectRegistryRoot or SetRegistryRoot has to run first; until
 * then, opening a key without naming a root fails. The functions ending in In, and
 * TestRegistryKeyWritable, take the root as an argument and leave the chosen one alone. Reads pass
 * through QueryString and QueryDword, which check the stored type, while writes turn a failure
 * into text in the caller's buffer.
 */
#include "common/registry_settings.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/password_scrambler.h"
#include "common/system_utils.h"

using platform::SettingsKey;
using platform::SettingsResult;
using platform::SettingsRoot;
using platform::SettingType;

namespace {

// -1 while no root is chosen, else the SettingsRoot value. Written before other threads exist; atomic
// so that a late reader in another thread is still well defined.
std::atomic<int> g_registryRoot{-1};

// The errno value that stands for "no root chosen" (the registry's invalid handle).
constexpr int kNoRootError = EBADF;

// Copies as much as fits and always terminates it: "abcdef" into 4 bytes gives "abc". A null
// buffer or size 0 is ignored, which lets callers omit an output; the test must come first, since
// size - 1 would wrap at 0.
void CopyText(char* buffer, unsigned size, const char* text) {
  if (buffer == nullptr || size == 0) return;
  const size_t length = std::min<size_t>(std::strlen(text), size - 1);
  std::memcpy(buffer, text, length);
  buffer[length] = '\0';
}

// Prefers the error number the key recorded; without one, the result alone selects a general errno
// value.
int ErrorOf(const SettingsKey& key, SettingsResult result) {
  if (key.error() != 0) return key.error();
  return result == SettingsResult::kNotFound ? ENOENT : EIO;
}

SettingsResult OpenKeyIn(SettingsRoot root, const char* path, SettingsKey& key, SettingsKey::Access access,
                         bool create) {
  return key.Open(root, path, create, access);
}

// Opens under the chosen root. With none chosen it returns kError and leaves the key untouched, so
// the key holds no reason for the failure.
SettingsResult OpenKeyPath(const char* path, SettingsKey& key, SettingsKey::Access access, bool create) {
  SettingsRoot root;
  if (!GetRegistryRoot(&root)) return SettingsResult::kError;
  return OpenKeyIn(root, path, key, access, create);
}

// Reads a string value into `buffer`; false when it is missing, not a string or does not fit.
bool QueryString(SettingsKey& key, const char* name, char* buffer, unsigned size) {
  if (buffer == nullptr || size == 0) return false;
  SettingType type;
  // Goes in as the room in the buffer. The type is examined only after kOk, as it is not
  // initialised before the query.
  uint32_t length = size;
  if (key.QueryValue(name, &type, buffer, &length) != SettingsResult::kOk || type != SettingType::kString) {
    buffer[0] = '\0';
    return false;
  }
  return true;
}

// Accepts only a dword of exactly 4 bytes and leaves *value as it was on failure. The bytes are
// joined lowest first, whatever the machine's own order: 01 02 00 00 gives 0x0201, or 513.
bool QueryDword(SettingsKey& key, const char* name, uint32_t* value) {
  unsigned char bytes[4];
  SettingType type;
  uint32_t length = sizeof bytes;
  if (key.QueryValue(name, &type, bytes, &length) != SettingsResult::kOk || type != SettingType::kDword ||
      length != 4) {
    return false;
  }
  *value = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
  return true;
}

bool OpenForWrite(SettingsKey& key, char* err, unsigned errSize) {
  const SettingsResult result = OpenRegistryKey(key, SettingsKey::kSet);
  if (result == SettingsResult::kOk) return true;
  SettingsRoot root;
  // kError can mean that no root is chosen or that the open failed. Asking for the root again
  // separates the two, because only in the second case does the key know the reason.
  if (GetRegistryRoot(&root)) {
    SettingsFailureText(key, result, err, errSize);
  } else {
    GetSystemErrorText(err, errSize, kNoRootError);
  }
  return false;
}

// Turns the result of a write into the bool that callers return, and fills `err` only on failure.
// It needs the same key that was used, as the error details are read from it.
bool ReportWrite(const SettingsKey& key, SettingsResult result, char* err, unsigned errSize) {
  if (result == SettingsResult::kOk) return true;
  SettingsFailureText(key, result, err, errSize);
  return false;
}

}  // namespace

// The system root is stored before IsUserAdmin is asked, and stays only when the answer is yes;
// otherwise the user root replaces it.
void SelectRegistryRoot() {
  SetRegistryRoot(SettingsRoot::kSystem);
  if (!IsUserAdmin()) SetRegistryRoot(SettingsRoot::kUser);
}

void SetRegistryRoot(SettingsRoot root) { g_registryRoot.store(static_cast<int>(root)); }

void ClearRegistryRoot() { g_registryRoot.store(-1); }

bool GetRegistryRoot(SettingsRoot* root) {
  const int value = g_registryRoot.load();
  // Negative means that no root is chosen; *root is then left unset, so callers must check the
  // result.
  if (value < 0) return false;
  *root = static_cast<SettingsRoot>(value);
  return true;
}

SettingsResult OpenRegistryKey(SettingsKey& key, SettingsKey::Access access, bool create) {
  return OpenKeyPath(kRegistryKeyPath, key, access, create);
}

void SettingsFailureText(const SettingsKey& key, SettingsResult result, char* err, unsigned errSize) {
  // The key's own description of a problem is more exact than an errno text, so it wins when there
  // is one.
  if (!key.problem().empty()) {
    CopyText(err, errSize, key.problem().c_str());
  } else {
    GetSystemErrorText(err, errSize, ErrorOf(key, result));
  }
}

std::string SettingsRootProblem() {
  SettingsKey key;
  // The result is ignored on purpose: only the problem text matters here. Without create, asking
  // the question does not make the key.
  OpenRegistryKey(key, SettingsKey::kQuery, /*create=*/false);
  return key.problem();
}

bool GetBaseDirFromReg(char* buffer, unsigned size) {
  // On false the buffer is not necessarily empty: a stored "C:" is copied into it and then
  // rejected for its length.
  if (buffer == nullptr || size == 0) return false;
  buffer[0] = '\0';
  SettingsKey key;
  if (OpenRegistryKey(key, SettingsKey::kQuery) != SettingsResult::kOk) return false;
  // A bare drive ("C:") was never a usable folder; any text of three or more characters is.
  return QueryString(key, "basedir", buffer, size) && std::strlen(buffer) > 2;
}

bool ReadHidePath() {
  SettingsKey key;
  if (OpenRegistryKey(key, SettingsKey::kQuery, /*create=*/false) != SettingsResult::kOk) return true;
  uint32_t value = 1;
  // Paths stay hidden unless a readable 0 is stored. A missing key, a missing value and a value of
  // the wrong type all count as on.
  return !QueryDword(key, "hidepath", &value) || value != 0;
}

bool WriteHidePath(bool on, char* err, unsigned errSize) {
  SettingsKey key;
  if (!OpenForWrite(key, err, errSize)) return false;
  return ReportWrite(key, platform::SetDword(key, "hidepath", on ? 1 : 0), err, errSize);
}

bool WriteRegString(const char* name, const char* text, char* err, unsigned errSize) {
  // Null is stored as an empty string; the value itself is not removed. The length passed below
  // leaves out the terminating NUL.
  if (text == nullptr) text = "";
  SettingsKey key;
  if (!OpenForWrite(key, err, errSize)) return false;
  const SettingsResult result =
      key.SetValue(name, SettingType::kString, text, static_cast<uint32_t>(std::strlen(text)));
  return ReportWrite(key, result, err, errSize);
}

// Splits the stored text in place and returns how many pointers it set, at most 4. They point into
// `buffer`, so they last only as long as it does, and the slots past the returned count are not
// written.
int ReadFilePathPrefixes(char* buffer, unsigned size, char* prefixes[4]) {
  if (buffer == nullptr || size == 0) return 0;
  buffer[0] = '\0';
  SettingsKey key;
  if (OpenRegistryKey(key, SettingsKey::kQuery) != SettingsResult::kOk) return 0;
  if (!QueryString(key, "filepathprefix", buffer, size)) return 0;
  int found = 0;
  char* line = buffer;
  for (char* p = buffer; *p != '\0' && found < 4; ++p) {
    if (*p != '\r' && *p != '\n') continue;
    *p = '\0';
    // Skips empty pieces. In "a\r\nb\r\n" the CR ends "a", and the LF then finds p == line and
    // adds nothing, so the count is 2.
    if (p != line) prefixes[found++] = line;
    line = p + 1;
  }
  return found;
}

// Clears all account outputs, then requires a sender and a server, in that order. User name and
// password are optional until "reqauthen" turns out to be non-zero. On false, `err` names the
// first item missing, and outputs filled before that point keep their values.
bool ReadMailSettings(std::string& server, std::string& sender, unsigned char& authFlag, char* user,
                      unsigned userSize, char* pwd, unsigned pwdSize, char* err, unsigned errSize,
                      bool sibling) {
  server.clear();
  sender.clear();
  authFlag = 0;
  CopyText(user, userSize, "");
  CopyText(pwd, pwdSize, "");
  SettingsKey key;
  if (OpenKeyPath(sibling ? kSiblingRegistryKeyPath : kRegistryKeyPath, key, SettingsKey::kQuery, true) !=
      SettingsResult::kOk) {
    return true;  // no key: an empty account, which fails later at the connection step
  }
  // Scratch space for each string in turn; a stored text that does not fit is treated like a
  // missing one.
  char value[260];
  if (!QueryString(key, "emailaddr", value, sizeof value) || value[0] == '\0') {
    CopyText(err, errSize, "Email Address not found");
    return false;
  }
  sender = value;
  if (!QueryString(key, "smtpsvr", value, sizeof value)) {
    CopyText(err, errSize, "SMTP server not found");
    return false;
  }
  if (value[0] == '\0') {
    CopyText(err, errSize, "Outgoing SMTP server not found");
    return false;
  }
  server = value;
  // A user name or password longer than the caller's buffer is treated as missing, never cut.
  if (QueryString(key, "username", value, sizeof value) && std::strlen(value) < userSize) {
    CopyText(user, userSize, value);
  }
  if (QueryString(key, "password", value, sizeof value) && std::strlen(value) < pwdSize) {
    CopyText(pwd, pwdSize, value);
    // Unscrambling keeps the length, so the size check made on the stored form also holds for the
    // plain text.
    UnscramblePassword(pwd);
  }
  std::memset(value, 0, sizeof value);
  uint32_t required = 0;
  // A missing or malformed flag means no authentication: the account is accepted with authFlag 0,
  // and any user name and password already read stay in the buffers.
  if (!QueryDword(key, "reqauthen", &required)) return true;
  authFlag = required != 0 ? 1 : 0;
  if (authFlag == 0) return true;
  // Tests the caller's buffer, not the stored value, so a name that was too long for it is
  // reported as not found.
  if (user == nullptr || userSize == 0 || user[0] == '\0') {
    CopyText(err, errSize, "User name not found");
    return false;
  }
  if (pwd == nullptr || pwdSize == 0 || pwd[0] == '\0') {
    CopyText(err, errSize, "Password not found");
    return false;
  }
  return true;
}

bool ReadRegString(const char* name, char* buffer, unsigned size) {
  // Emptied before the open, so that a failure there also leaves a valid empty string.
  if (buffer != nullptr && size > 0) buffer[0] = '\0';
  SettingsKey key;
  if (OpenRegistryKey(key, SettingsKey::kQuery) != SettingsResult::kOk) return false;
  return QueryString(key, name, buffer, size);
}

bool ReadRegDword(const char* name, uint32_t* value) {
  SettingsKey key;
  if (OpenRegistryKey(key, SettingsKey::kQuery) != SettingsResult::kOk) return false;
  return QueryDword(key, name, value);
}

bool WriteRegDword(const char* name, uint32_t value, char* err, unsigned errSize) {
  SettingsKey key;
  if (!OpenForWrite(key, err, errSize)) return false;
  return ReportWrite(key, platform::SetDword(key, name, value), err, errSize);
}

// Reads from the given root even when another is chosen or none is.
bool ReadRegDwordIn(SettingsRoot root, const char* name, uint32_t* value) {
  SettingsKey key;
  if (OpenKeyIn(root, kRegistryKeyPath, key, SettingsKey::kQuery, true) != SettingsResult::kOk) return false;
  return QueryDword(key, name, value);
}

bool WriteRegDwordIn(SettingsRoot root, const char* name, uint32_t value, char* err, unsigned errSize) {
  SettingsKey key;
  const SettingsResult opened = OpenKeyIn(root, kRegistryKeyPath, key, SettingsKey::kSet, true);
  // The root is given, so a failed open is always the key's own failure and needs no check for a
  // missing root.
  if (opened != SettingsResult::kOk) return ReportWrite(key, opened, err, errSize);
  return ReportWrite(key, platform::SetDword(key, name, value), err, errSize);
}

bool TestRegistryKeyWritable(SettingsRoot root, char* err, unsigned errSize) {
  SettingsKey key;
  // The key is passed by reference, so ReportWrite sees the error that the open left in it. The
  // open asks for write access and may create the key, but no value is written.
  return ReportWrite(key, OpenKeyIn(root, kRegistryKeyPath, key, SettingsKey::kSet, true), err, errSize);
}

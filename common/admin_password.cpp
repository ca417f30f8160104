#include "common/admin_password.h"

#include <crypt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "build_config.h"
#include "common/password_scrambler.h"
#include "common/password_text.h"
#include "common/registry_settings.h"
#include "common/system_utils.h"
#include "platform/code_page.h"

namespace {

// yescrypt's own prefix; crypt(3) chooses the method from it.
constexpr char kHashPrefix[] = "$y$";

bool EqualConstantTime(const std::string& a, const std::string& b) {
  unsigned char difference = a.size() == b.size() ? 0 : 1;
  const size_t length = std::min(a.size(), b.size());
  for (size_t i = 0; i < length; ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

// The windows-1252 bytes of UTF-8 text that holds characters beyond ASCII; false when it is not
// such text or has a character windows-1252 lacks.
bool Windows1252FormOf(const char* utf8, std::string* out) {
  const size_t length = std::strlen(utf8);
  if (platform::IsAsciiText(utf8, length) || !platform::IsValidUtf8(utf8, length)) return false;
  std::u16string units;
  if (!platform::CodePageToUtf16(platform::kCodePageUtf8, utf8, length, &units)) return false;
  out->clear();
  for (char16_t unit : units) {
    if (!platform::CodePointToCodePage(1252, unit, out)) return false;
  }
  return true;
}

}  // namespace

const char* AdminPasswordLengthProblem(size_t length) {
  if (length < kMinAdminPassword) return "Password is too short";
  if (length > kMaxAdminPassword) return "Password is too long";
  return nullptr;
}

const char* NewAdminPasswordProblem(const std::string& password, const std::string& retype) {
  if (password.empty()) return "Please input the password";
  if (const char* problem = AdminPasswordLengthProblem(password.size())) return problem;
  if (password != retype) return "The second password is different to the first one, please type again";
  return nullptr;
}

bool MayChangeAdminPassword() {
  if (IsUserAdmin()) return true;
  const std::string folder = AdminPasswordFolder();
  if (folder.empty()) return false;
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) return errno == ENOENT;
  return st.st_uid == ::geteuid();
}

std::string AdminPasswordFolder() {
  platform::SettingsRoot root;
  return GetRegistryRoot(&root) ? platform::SettingsRootDir(root) : std::string();
}

std::string MakeAdminPasswordHash(const char* typed) {
  if (typed == nullptr) return std::string();
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // A null random source makes crypt_gensalt_rn read the system's random source itself.
  if (crypt_gensalt_rn(kHashPrefix, 0, nullptr, 0, salt, sizeof salt) == nullptr) return std::string();
  struct crypt_data data;
  std::memset(&data, 0, sizeof data);
  const char* hash = crypt_r(typed, salt, &data);
  std::string result;
  if (hash != nullptr && hash[0] == '$') result = hash;
  std::memset(&data, 0, sizeof data);
  return result;
}

bool CheckAdminPassword(const char* typed, const char* stored) {
  if (typed == nullptr || stored == nullptr) return false;
  if (std::strncmp(stored, kHashPrefix, sizeof kHashPrefix - 1) == 0) {
    struct crypt_data data;
    std::memset(&data, 0, sizeof data);
    const char* hash = crypt_r(typed, stored, &data);
    // crypt_r signals a bad setting with a result starting with '*', which never equals the stored
    // value; the stored value then still gets its chance as a scrambled password below.
    const bool valid = hash != nullptr && hash[0] == '$';
    const bool equal = valid && EqualConstantTime(hash, stored);
    std::memset(&data, 0, sizeof data);
    if (valid) return equal;
  }
  std::string scrambled = typed;
  ScramblePassword(scrambled.data());
  const bool equal = EqualConstantTime(scrambled, stored);
  std::fill(scrambled.begin(), scrambled.end(), '\0');
  return equal;
}

bool StoreAdminPassword(const char* typed, char* err, unsigned errSize) {
  const std::string hash = MakeAdminPasswordHash(typed);
  if (hash.empty()) {
    GetSystemErrorText(err, errSize, errno != 0 ? errno : EINVAL);
    return false;
  }
  return WriteRegString("adinpwd", hash.c_str(), err, errSize);
}

bool StoreTypedAdminPassword(const std::string& typed, char* err, unsigned errSize) {
  std::string utf8;
  if (!ConsolePasswordToUtf8(typed.c_str(), &utf8)) {
    std::snprintf(err, errSize, "The password is not text of this terminal's character set (set LANG to it)");
    return false;
  }
  const bool stored = StoreAdminPassword(utf8.c_str(), err, errSize);
  std::fill(utf8.begin(), utf8.end(), '\0');
  return stored;
}

bool RemoveAdminPassword(char* err, unsigned errSize) {
  platform::SettingsKey key;
  platform::SettingsResult result = OpenRegistryKey(key, platform::SettingsKey::kSet, false);
  if (result == platform::SettingsResult::kOk) result = key.DeleteValue("adinpwd");
  if (result == platform::SettingsResult::kOk || result == platform::SettingsResult::kNotFound) return true;
  SettingsFailureText(key, result, err, errSize);
  return false;
}

bool VerifyAdminPassword(const char* typed) {
  // Far larger than any hash or any password a form accepts.
  std::vector<char> stored(1024);
  if (!ReadRegString("adinpwd", stored.data(), static_cast<unsigned>(stored.size()))) {
    return typed != nullptr && EqualConstantTime(typed, build_config::kDefaultAdminPassword);
  }
  return CheckAdminPassword(typed, stored.data());
}

std::string StoredAdminPasswordForm() {
  std::vector<char> stored(1024);
  if (!ReadRegString("adinpwd", stored.data(), static_cast<unsigned>(stored.size()))) return std::string();
  return stored.data();
}

namespace {

// Whether `stored` holds the build's default password. A slow hash costs a noticeable time, and the
// console asks on every page: the answer for the last stored value is kept.
bool IsDefaultPassword(const char* stored) {
  static std::mutex mutex;
  static std::string lastStored;
  static bool lastAnswer = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!lastStored.empty() && lastStored == stored) return lastAnswer;
  }
  const bool answer = CheckAdminPassword(build_config::kDefaultAdminPassword, stored);
  std::lock_guard<std::mutex> lock(mutex);
  lastStored = stored;
  lastAnswer = answer;
  return answer;
}

// Reads `adinpwd`: kOwn with the value in *stored, or another state.
AdminPasswordState ReadStoredPassword(std::vector<char>* stored) {
  stored->assign(1024, '\0');
  platform::SettingsKey key;
  const platform::SettingsResult open = OpenRegistryKey(key, platform::SettingsKey::kQuery, false);
  if (open == platform::SettingsResult::kNotFound) return AdminPasswordState::kMissing;
  if (open != platform::SettingsResult::kOk) return AdminPasswordState::kUnreadable;
  platform::SettingType type{};
  uint32_t size = static_cast<uint32_t>(stored->size());
  const platform::SettingsResult read = key.QueryValue("adinpwd", &type, stored->data(), &size);
  if (read == platform::SettingsResult::kNotFound) return AdminPasswordState::kMissing;
  if (read != platform::SettingsResult::kOk || type != platform::SettingType::kString) {
    return AdminPasswordState::kUnreadable;
  }
  return IsDefaultPassword(stored->data()) ? AdminPasswordState::kDefault : AdminPasswordState::kOwn;
}

}  // namespace

AdminPasswordState GetAdminPasswordState() {
  std::vector<char> stored;
  const AdminPasswordState state = ReadStoredPassword(&stored);
  std::fill(stored.begin(), stored.end(), '\0');
  return state;
}

bool VerifyConsolePassword(const char* typed) {
  if (typed == nullptr) return false;
  std::vector<char> stored;
  const bool own = ReadStoredPassword(&stored) == AdminPasswordState::kOwn;
  bool right = own && CheckAdminPassword(typed, stored.data());
  bool rewrite = right && std::strncmp(stored.data(), kHashPrefix, sizeof kHashPrefix - 1) != 0;
  if (own && !right) {
    std::string older;
    if (Windows1252FormOf(typed, &older)) right = rewrite = CheckAdminPassword(older.c_str(), stored.data());
    std::fill(older.begin(), older.end(), '\0');
  }
  if (rewrite) {
    // An older store's form: from now on kept as a hash of what was typed. A failed rewrite keeps the
    // old form, which still works.
    char err[256];
    StoreAdminPassword(typed, err, sizeof err);
  }
  std::fill(stored.begin(), stored.end(), '\0');
  return right;
}

#include "platform/settings_store.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/file.h"

namespace platform {
namespace {

// A value file larger than this is corrupt: no setting of the system comes near it.
constexpr off_t kMaxValueFile = 1 << 20;

const char* TypeWord(SettingType type) {
  switch (type) {
    case SettingType::kString: return "string";
    case SettingType::kDword: return "dword";
    case SettingType::kBinary: return "binary";
  }
  return nullptr;
}

bool TypeFromWord(const std::string& word, SettingType* type) {
  for (SettingType t : {SettingType::kString, SettingType::kDword, SettingType::kBinary}) {
    if (word == TypeWord(t)) {
      *type = t;
      return true;
    }
  }
  return false;
}

// A key component or value name becomes one file-system name: no separators, no NUL, not "." or
// "..", and never starting with '.' (that prefix is reserved for temporary files). ASCII letters fold
// to lower case, as value and key names ignore case.
bool ToFileName(const std::string& name, std::string* out) {
  if (name.empty() || name[0] == '.' || name.size() > 200) return false;
  out->clear();
  for (char c : name) {
    if (c == '/' || c == '\\' || c == '\0') return false;
    out->push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return true;
}

bool IsDirectory(const std::string& path, int* error) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    *error = errno;
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = ENOTDIR;
    return false;
  }
  return true;
}

// The account that what root makes in `folder` (an open folder) is given to: its owner and group, when
// the folder belongs to another account than root. False for every other process and folder.
bool OtherOwnerOf(int folder, uid_t* uid, gid_t* gid) {
  if (::geteuid() != 0) return false;
  struct stat st;
  if (::fstat(folder, &st) != 0 || st.st_uid == 0) return false;
  *uid = st.st_uid;
  *gid = st.st_gid;
  return true;
}

// Creates `path` and its missing parents with mode 0700. Returns 0 or an errno value. Each folder is
// made, and given to the parent's owner, relative to the parent opened once, so that a name swapped
// for a link in between is never followed.
int MakeDirs(const std::string& path) {
  int error = 0;
  if (IsDirectory(path, &error)) return 0;
  if (error != ENOENT) return error;
  const size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    const int parent = MakeDirs(path.substr(0, slash));
    if (parent != 0) return parent;
  }
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const int folder = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return errno;
  int result = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  if (::mkdirat(folder, name.c_str(), 0700) != 0) {
    if (errno != EEXIST) result = errno;
  } else if (OtherOwnerOf(folder, &uid, &gid) && ::fchownat(folder, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
    result = errno;
  }
  ::close(folder);
  return result;
}

std::string EnvDir(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? std::string(value) : std::string();
}

}  // namespace

std::string SettingsRootDir(SettingsRoot root) {
  if (root == SettingsRoot::kSystem) {
    std::string dir = EnvDir("TABULON_SYSTEM_SETTINGS_DIR");
    return dir.empty() ? std::string("/var/lib/tabulon/settings") : dir;
  }
  std::string dir = EnvDir("TABULON_USER_SETTINGS_DIR");
  if (!dir.empty()) return dir;
  dir = EnvDir("XDG_CONFIG_HOME");
  if (!dir.empty()) return dir + "/tabulon/settings";
  dir = EnvDir("HOME");
  if (dir.empty()) {
    struct passwd pw;
    struct passwd* found = nullptr;
    char buffer[1024];
    if (getpwuid_r(geteuid(), &pw, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr) {
      dir = found->pw_dir;
    }
  }
  return dir.empty() ? std::string() : dir + "/.config/tabulon/settings";
}

SettingsResult SettingsKey::Fail(int error) {
  error_ = error;
  if (error == EACCES || error == EPERM || error == EROFS) return SettingsResult::kAccessDenied;
  if (error == ENOENT) return SettingsResult::kNotFound;
  return SettingsResult::kError;
}

SettingsResult SettingsKey::Open(SettingsRoot root, const std::string& path, bool create, Access access) {
  Close();
  error_ = 0;
  std::string dir = SettingsRootDir(root);
  if (dir.empty()) return Fail(ENOENT);
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string::npos) end = path.size();
    std::string component;
    if (!ToFileName(path.substr(start, end - start), &component)) return Fail(EINVAL);
    dir += '/';
    dir += component;
    start = end + 1;
  }
  int error = 0;
  if (!IsDirectory(dir, &error)) {
    if (error != ENOENT || !create) return Fail(error);
    error = MakeDirs(dir);
    if (error != 0) return Fail(error);
  }
  if (::access(dir.c_str(), access == kSet ? (W_OK | X_OK) : X_OK) != 0) return Fail(errno);
  dir_ = dir;
  return SettingsResult::kOk;
}

SettingsResult SettingsKey::QueryValue(const std::string& name, SettingType* type, void* buffer,
                                       uint32_t* size) {
  error_ = 0;
  std::string file;
  if (!IsOpen() || !ToFileName(name, &file)) return Fail(EINVAL);
  const std::string path = dir_ + '/' + file;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(errno);
  std::vector<char> content;
  struct stat st;
  int error = 0;
  if (::fstat(fd, &st) != 0) {
    error = errno;
  } else if (!S_ISREG(st.st_mode) || st.st_size > kMaxValueFile) {
    error = EINVAL;
  } else {
    // The file is read whole even when it changed size since fstat: it is replaced by rename, never
    // rewritten in place, so this descriptor sees one complete version.
    char piece[4096];
    for (;;) {
      const ssize_t n = ::read(fd, piece, sizeof piece);
      if (n < 0) {
        if (errno == EINTR) continue;
        error = errno;
        break;
      }
      if (n == 0) break;
      content.insert(content.end(), piece, piece + n);
      if (content.size() > static_cast<size_t>(kMaxValueFile)) {
        error = EINVAL;
        break;
      }
    }
  }
  ::close(fd);
  if (error != 0) return Fail(error);

  const auto newline = std::find(content.begin(), content.end(), '\n');
  SettingType stored;
  if (newline == content.end() || !TypeFromWord(std::string(content.begin(), newline), &stored)) {
    return Fail(EINVAL);
  }
  const char* data = &*newline + 1;
  size_t length = static_cast<size_t>(content.end() - newline) - 1;
  if (stored == SettingType::kDword && length != 4) return Fail(EINVAL);
  if (stored == SettingType::kString) {
    // A string ends at its first NUL, and the caller always gets one.
    length = strnlen(data, length);
  }
  const size_t needed = length + (stored == SettingType::kString ? 1 : 0);
  if (type != nullptr) *type = stored;
  if (needed > *size || buffer == nullptr) {
    const bool fits = needed == 0;
    *size = static_cast<uint32_t>(needed);
    return fits ? SettingsResult::kOk : SettingsResult::kMoreData;
  }
  if (length > 0) std::memcpy(buffer, data, length);
  if (stored == SettingType::kString) static_cast<char*>(buffer)[length] = '\0';
  *size = static_cast<uint32_t>(needed);
  return SettingsResult::kOk;
}

SettingsResult SettingsKey::WriteValueFile(const std::string& name, SettingType type, const void* data,
                                           uint32_t size, bool exclusive, bool* created) {
  error_ = 0;
  if (created != nullptr) *created = false;
  std::string file;
  if (!IsOpen() || !ToFileName(name, &file) || TypeWord(type) == nullptr) return Fail(EINVAL);
  if (type == SettingType::kDword && size != 4) return Fail(EINVAL);
  if (size > static_cast<uint32_t>(kMaxValueFile) - 16) return Fail(EFBIG);
  if (type == SettingType::kString && size > 0) {
    size = static_cast<uint32_t>(strnlen(static_cast<const char*>(data), size));
  }
  std::string temp = dir_ + "/." + file + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return Fail(errno);
  const std::string header = std::string(TypeWord(type)) + '\n';
  int error = 0;
  // Root storing the settings of another account (a web server's) leaves them readable to it.
  const int folder = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  uid_t uid = 0;
  gid_t gid = 0;
  if (folder >= 0 && OtherOwnerOf(folder, &uid, &gid) && ::fchown(fd, uid, gid) != 0) error = errno;
  if (folder >= 0) ::close(folder);
  if (error == 0 && (::fchmod(fd, 0600) != 0 || !WriteAllToFd(fd, header.data(), header.size()) ||
                     (size > 0 && !WriteAllToFd(fd, data, size)) || ::fsync(fd) != 0)) {
    error = errno;
  }
  if (::close(fd) != 0 && error == 0) error = errno;
  const std::string target = dir_ + '/' + file;
  if (error == 0 && !exclusive && ::rename(temp.c_str(), target.c_str()) != 0) error = errno;
  if (error == 0 && exclusive) {
    // link(2) never replaces: the first complete file to arrive is the value.
    if (::link(temp.c_str(), target.c_str()) == 0) {
      if (created != nullptr) *created = true;
    } else if (errno != EEXIST) {
      error = errno;
    }
    ::unlink(temp.c_str());
  }
  if (error != 0) {
    ::unlink(temp.c_str());
    return Fail(error);
  }
  return SettingsResult::kOk;
}

SettingsResult SettingsKey::SetValue(const std::string& name, SettingType type, const void* data,
                                     uint32_t size) {
  return WriteValueFile(name, type, data, size, false, nullptr);
}

SettingsResult SettingsKey::CreateValue(const std::string& name, SettingType type, const void* data, uint32_t size,
                                        bool* created) {
  return WriteValueFile(name, type, data, size, true, created);
}

SettingsResult SettingsKey::DeleteValue(const std::string& name) {
  error_ = 0;
  std::string file;
  if (!IsOpen() || !ToFileName(name, &file)) return Fail(EINVAL);
  if (::unlink((dir_ + '/' + file).c_str()) != 0) return Fail(errno);
  return SettingsResult::kOk;
}

}  // namespace platform

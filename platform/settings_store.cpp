#include "platform/settings_store.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "platform/ascii_text.h"
#include "platform/file.h"
#include "platform/random.h"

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
    out->push_back(Lower(c));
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

// "name (uid N)", or "uid N" for an account without a name.
std::string AccountText(uid_t uid) {
  struct passwd pw;
  struct passwd* found = nullptr;
  char buffer[1024];
  const std::string number = "uid " + std::to_string(uid);
  if (getpwuid_r(uid, &pw, buffer, sizeof buffer, &found) == 0 && found != nullptr && found->pw_name != nullptr) {
    return std::string(found->pw_name) + " (" + number + ")";
  }
  return number;
}

// The account's name alone, or its uid text.
std::string AccountName(uid_t uid) {
  const std::string text = AccountText(uid);
  const size_t paren = text.find(" (");
  return paren == std::string::npos ? text : text.substr(0, paren);
}

// Six characters for a temporary name, from the random source.
bool RandomSuffix(std::string* suffix) {
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6];
  if (!RandomBytes(bytes, sizeof bytes)) return false;
  suffix->clear();
  for (unsigned char b : bytes) suffix->push_back(kLetters[b % (sizeof kLetters - 1)]);
  return true;
}

// The names of `path`, without empty ones and ".".
std::deque<std::string> Names(const std::string& path) {
  std::deque<std::string> names;
  for (size_t start = 0; start < path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start && path.compare(start, end - start, ".") != 0) names.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

// Walks from "/" down to a key one name at a time, holding the folder reached open (O_PATH), and holds
// every folder on the way to the trust rule of settings_store.h. Each step returns 0 or an errno value;
// a refusal is EPERM with problem() saying why.
class FolderWalk {
 public:
  FolderWalk(std::string rootDir, bool create, bool storing)
      : rootDir_(std::move(rootDir)), create_(create), storing_(storing), self_(::geteuid()), trusted_(self_) {}
  ~FolderWalk() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderWalk(const FolderWalk&) = delete;
  FolderWalk& operator=(const FolderWalk&) = delete;

  // Walks to the root folder. A link in the root's own path is followed when root or this account made
  // it: the folder it lies in has passed, so nobody else could have put it there.
  int ToRoot() {
    std::string path = rootDir_;
    if (path[0] != '/') {
      char cwd[PATH_MAX];
      if (::getcwd(cwd, sizeof cwd) == nullptr) return errno;
      path = std::string(cwd) + '/' + path;
    }
    std::deque<std::string> pending = Names(path);
    if (const int error = ToTop()) return error;
    int links = 0;
    for (;;) {
      if (const int error = Check(pending.empty() ? Role::kRoot : Role::kAbove)) return error;
      if (pending.empty()) return 0;
      const std::string name = pending.front();
      pending.pop_front();
      if (name == "..") {
        if (stack_.empty()) continue;
        const int parent = ::openat(fd_, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (parent < 0) return errno;
        Move(parent);
        stack_.pop_back();
        continue;
      }
      int next = -1;
      if (const int error = Open(name, /*folderOnly=*/false, &next)) return error;
      struct stat st;
      if (::fstat(next, &st) != 0) {
        const int error = errno;
        ::close(next);
        return error;
      }
      if (S_ISDIR(st.st_mode)) {
        Move(next);
        stack_.push_back(name);
        continue;
      }
      if (!S_ISLNK(st.st_mode)) {
        ::close(next);
        return ENOTDIR;
      }
      char target[PATH_MAX];
      const ssize_t length = ::readlinkat(next, "", target, sizeof target);
      ::close(next);
      if (st.st_uid != 0 && st.st_uid != self_) return RefuseLink(name, st.st_uid);
      if (length <= 0 || static_cast<size_t>(length) >= sizeof target || ++links > 40) return ELOOP;
      const std::string text(target, static_cast<size_t>(length));
      const std::deque<std::string> names = Names(text);
      pending.insert(pending.begin(), names.begin(), names.end());
      if (text[0] == '/') {
        if (const int error = ToTop()) return error;
      }
    }
  }

  // Walks on into `name` below the root folder: a link there is refused.
  int Into(const std::string& name) {
    int next = -1;
    if (const int error = Open(name, /*folderOnly=*/true, &next)) {
      struct stat link;
      if ((error == ENOTDIR || error == ELOOP) && ::fstatat(fd_, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(link.st_mode)) {
        return RefuseLink(name, link.st_uid);
      }
      return error;
    }
    Move(next);
    stack_.push_back(name);
    return Check(Role::kBelow);
  }

  // The folder reached, now the caller's to close.
  int Take() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Root storing into another account's folder.
  bool storing_for_other() const { return trusted_ != self_; }
  const std::string& problem() const { return problem_; }

 private:
  enum class Role { kAbove, kRoot, kBelow };

  int ToTop() {
    const int top = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (top < 0) return errno;
    Move(top);
    stack_.clear();
    return 0;
  }
  void Move(int next) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = next;
  }
  std::string Shown() const {
    std::string path;
    for (const std::string& name : stack_) path += '/' + name;
    return path.empty() ? std::string("/") : path;
  }

  // Opens `name` in the folder reached without following a link, making it a folder (0700) when it
  // is missing and the walk may create.
  int Open(const std::string& name, bool folderOnly, int* next) {
    const int flags = O_PATH | O_NOFOLLOW | O_CLOEXEC | (folderOnly ? O_DIRECTORY : 0);
    *next = ::openat(fd_, name.c_str(), flags);
    if (*next < 0 && errno == ENOENT && create_) {
      if (::mkdirat(fd_, name.c_str(), 0700) == 0) {
        // Made by root in another account's folder: that account's, so it can still read it.
        uid_t uid = 0;
        gid_t gid = 0;
        if (OtherOwnerOf(fd_, &uid, &gid) && ::fchownat(fd_, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
          return errno;
        }
      } else if (errno != EEXIST) {
        return errno;
      }
      *next = ::openat(fd_, name.c_str(), flags);
    }
    return *next < 0 ? errno : 0;
  }

  int Check(Role role) {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return errno;
    if (role == Role::kRoot && self_ == 0 && st.st_uid != 0) {
      // Root may store another account's settings only where no one but root could have put the
      // folder: in a folder of root's that no other account may write.
      struct stat parent;
      const int up = ::openat(fd_, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
      const bool rootOnly = up >= 0 && ::fstat(up, &parent) == 0 && parent.st_uid == 0 &&
                            (parent.st_mode & (S_IWGRP | S_IWOTH)) == 0;
      if (up >= 0) ::close(up);
      if (rootOnly && !storing_) {
        problem_ = "The settings folder " + rootDir_ + " is refused for reading: " + Shown() + " belongs to " +
                   AccountText(st.st_uid) + ". Root stores settings into the folder of another account for " +
                   "that account, but a program running as root never uses them";
        return EPERM;
      }
      if (rootOnly) trusted_ = st.st_uid;
    }
    if (st.st_uid != 0 && st.st_uid != trusted_) {
      return Refuse(Shown() + " belongs to " + AccountText(st.st_uid), self_ == 0 && storing_);
    }
    // A shared folder above the root (/tmp) passes with its sticky bit: what its trusted owner's
    // accounts put there nobody else can rename or remove.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !(role == Role::kAbove && (st.st_mode & S_ISVTX) != 0)) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      return Refuse(Shown() + " may be written by other accounts than its owner " + AccountText(st.st_uid) +
                        " (mode " + mode + ")",
                    false);
    }
    return 0;
  }

  int RefuseLink(const std::string& name, uid_t owner) {
    stack_.push_back(name);
    return Refuse(Shown() + " is a symbolic link, made by " + AccountText(owner), false);
  }

  // The refusal because of `what` (a folder or link and its owner), with the rule it breaks.
  int Refuse(const std::string& what, bool rootStoring) {
    const std::string me = AccountName(self_);
    problem_ = "The settings folder " + rootDir_ + " is refused: " + what + ". A program running as " + me +
               " uses settings only from folders that " + (self_ == 0 ? std::string("root owns") : "root or " + me + " owns") +
               " and no other account may write, and follows no links in them";
    if (rootStoring) {
      problem_ += "; it stores another account's settings only into that account's folder when it lies in a folder "
                  "of root's that no other account may write";
    }
    problem_ += '.';
    return EPERM;
  }

  const std::string rootDir_;
  const bool create_;
  const bool storing_;
  const uid_t self_;
  uid_t trusted_;  // the account trusted besides root: this one, or the one root stores for
  int fd_ = -1;
  std::vector<std::string> stack_;  // the names from "/" to the folder reached
  std::string problem_;
};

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

void SettingsKey::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  dir_.clear();
  store_only_ = false;
}

SettingsResult SettingsKey::Open(SettingsRoot root, const std::string& path, bool create, Access access) {
  Close();
  error_ = 0;
  problem_.clear();
  const SettingsResult result = OpenFolders(root, path, create, access);
  if (result != SettingsResult::kOk) Close();
  return result;
}

SettingsResult SettingsKey::OpenFolders(SettingsRoot root, const std::string& path, bool create, Access access) {
  const std::string rootDir = SettingsRootDir(root);
  if (rootDir.empty()) return Fail(ENOENT);
  std::vector<std::string> keyNames;
  for (size_t start = 0; !path.empty() && start <= path.size();) {
    size_t end = path.find('\\', start);
    if (end == std::string::npos) end = path.size();
    std::string component;
    if (!ToFileName(path.substr(start, end - start), &component)) return Fail(EINVAL);
    keyNames.push_back(component);
    start = end + 1;
  }
  FolderWalk walk(rootDir, create, access == kSet);
  int error = walk.ToRoot();
  for (size_t i = 0; error == 0 && i < keyNames.size(); ++i) error = walk.Into(keyNames[i]);
  if (error != 0) {
    if (walk.problem().empty()) return Fail(error);
    problem_ = walk.problem();
    return Fail(EPERM);
  }
  fd_ = walk.Take();
  store_only_ = walk.storing_for_other();
  if (::faccessat(fd_, ".", access == kSet ? (W_OK | X_OK) : X_OK, 0) != 0) return Fail(errno);
  dir_ = rootDir;
  for (const std::string& name : keyNames) dir_ += '/' + name;
  return SettingsResult::kOk;
}

SettingsResult SettingsKey::QueryValue(const std::string& name, SettingType* type, void* buffer,
                                       uint32_t* size) {
  error_ = 0;
  problem_.clear();
  std::string file;
  if (!IsOpen() || !ToFileName(name, &file)) return Fail(EINVAL);
  if (store_only_) {
    problem_ = "The settings folder " + dir_ + " belongs to another account: a program running as root " +
               "stores settings there for that account but never reads them";
    return Fail(EPERM);
  }
  const int fd = ::openat(fd_, file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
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
  problem_.clear();
  if (created != nullptr) *created = false;
  std::string file;
  if (!IsOpen() || !ToFileName(name, &file) || TypeWord(type) == nullptr) return Fail(EINVAL);
  if (type == SettingType::kDword && size != 4) return Fail(EINVAL);
  if (size > static_cast<uint32_t>(kMaxValueFile) - 16) return Fail(EFBIG);
  if (type == SettingType::kString && size > 0) {
    size = static_cast<uint32_t>(strnlen(static_cast<const char*>(data), size));
  }
  std::string temp;
  std::string suffix;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    if (!RandomSuffix(&suffix)) return Fail(errno);
    temp = "." + file + "." + suffix;
    fd = ::openat(fd_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return Fail(errno);
  const std::string header = std::string(TypeWord(type)) + '\n';
  int error = 0;
  // Root storing the settings of another account (a web server's) leaves them readable to it.
  uid_t uid = 0;
  gid_t gid = 0;
  if (OtherOwnerOf(fd_, &uid, &gid) && ::fchown(fd, uid, gid) != 0) error = errno;
  if (error == 0 && (::fchmod(fd, 0600) != 0 || !WriteAllToFd(fd, header.data(), header.size()) ||
                     (size > 0 && !WriteAllToFd(fd, data, size)) || ::fsync(fd) != 0)) {
    error = errno;
  }
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && !exclusive && ::renameat(fd_, temp.c_str(), fd_, file.c_str()) != 0) error = errno;
  if (error == 0 && exclusive) {
    // link(2) never replaces: the first complete file to arrive is the value.
    if (::linkat(fd_, temp.c_str(), fd_, file.c_str(), 0) == 0) {
      if (created != nullptr) *created = true;
    } else if (errno != EEXIST) {
      error = errno;
    }
    ::unlinkat(fd_, temp.c_str(), 0);
  }
  if (error != 0) {
    ::unlinkat(fd_, temp.c_str(), 0);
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
  problem_.clear();
  std::string file;
  if (!IsOpen() || !ToFileName(name, &file)) return Fail(EINVAL);
  if (::unlinkat(fd_, file.c_str(), 0) != 0) return Fail(errno);
  return SettingsResult::kOk;
}

}  // namespace platform

// The on-disk settings store: typed values under keys, in two roots.
//
// The *system* root holds machine-wide settings (default /var/lib/tabulon/settings, overridden by
// TABULON_SYSTEM_SETTINGS_DIR); the *user* root holds the settings of one account (default
// $XDG_CONFIG_HOME/tabulon/settings, else ~/.config/tabulon/settings, overridden by
// TABULON_USER_SETTINGS_DIR). The environment is read on every open, nothing is cached, so a value
// written by one process is seen by the next reader in any process.
//
// Layout: a key path "A\B\C" is the folder A/B/C under the root; each value is one file in that
// folder, named after the value (ASCII letters folded to lower case). The file holds one header line
// naming the type ("string", "dword" or "binary") ended by LF, then the value's raw bytes: a string
// without its terminating NUL, a dword as 4 bytes little-endian. Writes go to a temporary file in the
// same folder that is renamed over the value, so a reader sees the old or the new value, never a torn
// one. Folders are created 0700 and files 0600.
//
// Trust: the settings decide what a program reads and who administers it, so a program uses a root
// only when no other account can change it. Every folder from "/" down to the key must belong to root
// or to the account the program runs as, and no other account may write it (group and others have
// no write bit). Above the root folder, a shared folder with the sticky bit (/tmp) that belongs to one
// of those accounts passes: nobody else can rename or remove what they put in it. Every folder is
// opened one name at a time from "/" without following links: a link in the root's own path (the
// folder named by the environment) is followed only when root or the program's account made it, and
// a link below the root folder is refused. A folder or link that fails is refused with a text naming
// it and its owner (problem()), and nothing is read, made or written.
//
// One exception keeps the web server's road: root may store the settings of another account (a web
// server's) into that account's root folder when only root could have put that folder there, that is
// when the folder it lies in belongs to root and no other account may write it (no sticky exception).
// Root then only stores: it reads nothing there (an open for reading and QueryValue are refused), the
// folders below must belong to root or that account, and every folder or value file root makes there
// belongs to that account and its group, which must still read them.
//
// Access rules follow the file system: a key opened for writing must be a folder this process may
// write; one opened for reading must be one it may search. Results keep "not found", "too large for
// the buffer" and "access denied" apart.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

enum class SettingsRoot { kSystem, kUser };

enum class SettingType : uint32_t { kString = 1, kBinary = 3, kDword = 4 };

enum class SettingsResult {
  kOk,
  kNotFound,      // the value (or, for Open, the key) does not exist
  kMoreData,      // the value exists but does not fit the caller's buffer
  kAccessDenied,  // the file system refused access
  kError,         // any other failure (bad name, corrupt value file, I/O error); see errno()
};

// The folder of a root, from the environment as it stands now. Empty when no folder can be named
// (no HOME for the user root).
std::string SettingsRootDir(SettingsRoot root);

// One open key. Not shared between threads; every call is independent of other SettingsKey objects,
// so any number may be open on the same key at once, in any thread or process.
class SettingsKey {
 public:
  enum Access { kQuery, kSet };

  SettingsKey() = default;
  ~SettingsKey() { Close(); }
  SettingsKey(const SettingsKey&) = delete;
  SettingsKey& operator=(const SettingsKey&) = delete;

  // Opens `path` (components separated by '\\'; empty for the root folder itself) under `root`. With
  // `create`, missing folders are made (0700), the root included. Returns kOk, kNotFound (missing and
  // not created), kAccessDenied (the file system refused, or the trust rule above did: problem() then
  // says why), or kError (an invalid path or another failure); error() then holds the errno value.
  SettingsResult Open(SettingsRoot root, const std::string& path, bool create, Access access);
  bool IsOpen() const { return fd_ >= 0; }
  void Close();
  // The key's folder: the root as named, then the key's components.
  const std::string& dir() const { return dir_; }

  // Reads value `name` into `buffer` of `*size` bytes. On kOk, `*size` is the number of bytes stored
  // in the buffer and `*type` the value's type; a string is always NUL-terminated and `*size` counts
  // that NUL. On kMoreData, `*size` is the size needed and the buffer holds nothing useful. `buffer`
  // may be null with `*size` 0 to ask only for the type and size (the result is then kMoreData for a
  // non-empty value, or kOk).
  SettingsResult QueryValue(const std::string& name, SettingType* type, void* buffer, uint32_t* size);

  // Stores value `name` atomically. For kString, `data` is the text without its NUL (a NUL inside
  // `size` ends the stored text). For kDword `size` must be 4.
  SettingsResult SetValue(const std::string& name, SettingType type, const void* data, uint32_t size);

  // Stores value `name` only when no value of that name exists, atomically with respect to every
  // other writer in any process (the complete file is linked into place). kOk when the value exists
  // afterwards, whoever wrote it; *created (may be null) tells whether this call did. Readers then
  // read the one value that won.
  SettingsResult CreateValue(const std::string& name, SettingType type, const void* data, uint32_t size,
                             bool* created);

  // Removes value `name`; kNotFound when it did not exist.
  SettingsResult DeleteValue(const std::string& name);

  // The errno value behind the last kAccessDenied or kError result (0 otherwise).
  int error() const { return error_; }
  // Why the last call refused a folder under the trust rule, naming the folder and its owner: "The
  // settings folder <root> is refused: ..."; empty after any other result.
  const std::string& problem() const { return problem_; }

 private:
  SettingsResult Fail(int error);
  SettingsResult OpenFolders(SettingsRoot root, const std::string& path, bool create, Access access);
  SettingsResult WriteValueFile(const std::string& name, SettingType type, const void* data, uint32_t size,
                                bool exclusive, bool* created);

  std::string dir_;
  int fd_ = -1;           // the key's folder, opened without following links
  bool store_only_ = false;  // root storing into another account's folder: nothing is read there
  int error_ = 0;
  std::string problem_;
};

// Convenience: a 32-bit value as stored by SetValue(kDword).
inline SettingsResult SetDword(SettingsKey& key, const std::string& name, uint32_t value) {
  const unsigned char bytes[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                                  static_cast<unsigned char>(value >> 16),
                                  static_cast<unsigned char>(value >> 24)};
  return key.SetValue(name, SettingType::kDword, bytes, 4);
}

}  // namespace platform

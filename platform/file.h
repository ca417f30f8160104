// Files over POSIX calls, throwing FileException on failure.
//
// Sharing: a file opened for reading takes a shared advisory lock and one opened for writing an
// exclusive one, so a reader and a writer of the same path that both use this class exclude each
// other ("deny write"). Processes that ignore advisory locks are not stopped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/framework_exception.h"

namespace platform {

class FileException : public FrameworkException {
 public:
  enum Cause {
    kNone = 0,
    kGeneric,
    kFileNotFound,
    kBadPath,
    kTooManyOpenFiles,
    kAccessDenied,
    kInvalidFile,
    kBadSeek,
    kHardIO,
    kSharingViolation,
    kDiskFull,
    kEndOfFile,
    kSymbolicLink,  // the path is a symbolic link that is neither followed nor replaced
  };

  FileException(Cause cause, int error, std::string path, std::string operation);

  // The cause derived from an errno value.
  static Cause CauseFromErrno(int error);

  Cause cause() const { return cause_; }
  int error() const { return error_; }
  const std::string& path() const { return path_; }
  // E.g. "Cannot open file /data/a.htm: No such file or directory."
  std::string Message() const override;

 private:
  Cause cause_;
  int error_;
  std::string path_;
  std::string operation_;
};

class File {
 public:
  enum Mode {
    kRead,         // existing file, read only, deny write
    kCreateWrite,  // create or truncate, write only, exclusive
    kReadWrite,    // existing file, read and write, exclusive
    kWriteExisting,  // existing file, truncated, write only, exclusive, never through a symbolic link
    kCreateNew,      // a new file, write only, exclusive; fails (EEXIST) when the name exists, a link included
  };
  enum SeekFrom { kBegin, kCurrent, kEnd };

  File() = default;
  ~File();  // closes without throwing
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  void Open(const std::string& path, Mode mode);
  // A new file without a name in `folder` (O_TMPFILE), write only; a link can give it a name later
  // (an atomic output file's commit). `path` is the name its errors give. False, with nothing opened,
  // when the file system makes no unnamed files; any other failure throws.
  bool OpenUnnamed(const std::string& folder, const std::string& path);
  bool IsOpen() const { return fd_ >= 0; }
  // Reads up to `count` bytes; returns the number read (0 at the end of the file).
  size_t Read(void* buffer, size_t count);
  void Write(const void* buffer, size_t count);
  // Returns the new position.
  uint64_t Seek(int64_t offset, SeekFrom from);
  uint64_t GetLength() const;
  void Flush();
  void Close();
  const std::string& path() const { return path_; }

 private:
  [[noreturn]] void Fail(int error, const char* operation) const;
  // A temporary file copies itself into a File without passing its bytes through the program; an
  // atomic output file links its unnamed file into the folder.
  friend class TemporaryFile;
  friend class AtomicOutputFile;

  int fd_ = -1;
  std::string path_;
};

// Writes all `size` bytes to descriptor `fd`, looping over partial writes and EINTR. False with errno
// set when a write fails (what was written before stays written).
bool WriteAllToFd(int fd, const void* data, size_t size);

}  // namespace platform

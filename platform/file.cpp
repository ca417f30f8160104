/*
 * Wraps one descriptor and turns failing calls into FileException. Open stores the descriptor in
 * fd_ only after opening, locking and truncating have succeeded, so a failed Open leaves the
 * object closed; reading, writing, seeking, measuring and flushing then report EBADF. path_ is set
 * before the new file is opened, because Fail puts it in the exception. WriteAllToFd stands apart:
 * it works on a bare descriptor and answers with a bool and errno.
 */
#include "platform/file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/system_error.h"

namespace platform {

FileException::FileException(Cause cause, int error, std::string path, std::string operation)
    : cause_(cause), error_(error), path_(std::move(path)), operation_(std::move(operation)) {}

FileException::Cause FileException::CauseFromErrno(int error) {
  switch (error) {
    case 0: return kNone;
    case ENOENT: return kFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP: return kBadPath;
    case EMFILE:
    case ENFILE: return kTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: return kAccessDenied;
    case EBADF: return kInvalidFile;
    case ESPIPE:
    case EINVAL: return kBadSeek;
    case EIO: return kHardIO;
    // The non-blocking flock in Open gives this error when another open of the file holds a
    // conflicting lock.
    case EWOULDBLOCK: return kSharingViolation;
    case ENOSPC:
    case EDQUOT: return kDiskFull;
    default: return kGeneric;
  }
}

std::string FileException::Message() const {
  std::string text = "Cannot " + operation_ + " file " + path_;
  if (cause_ == kSharingViolation) return text + ": it is in use by another program.";
  // CauseFromErrno yields neither this cause nor kSymbolicLink; they come from code that
  // constructs the exception itself.
  if (cause_ == kEndOfFile) return text + ": unexpected end of file.";
  if (cause_ == kSymbolicLink) return text + ": it is a symbolic link, which is neither followed nor replaced.";
  return text + ": " + ErrnoMessage(error_) + ".";
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

void File::Fail(int error, const char* operation) const {
  throw FileException(FileException::CauseFromErrno(error), error, path_, operation);
}

void File::Open(const std::string& path, Mode mode) {
  if (fd_ >= 0) Close();
  path_ = path;
  int flags = O_CLOEXEC;
  switch (mode) {
    case kRead: flags |= O_RDONLY; break;
    case kCreateWrite: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
    case kReadWrite: flags |= O_RDWR; break;
    case kWriteExisting: flags |= O_WRONLY | O_TRUNC | O_NOFOLLOW; break;
    case kCreateNew: flags |= O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW; break;
  }
  // Take the lock before truncating, so a writer never empties a file someone is reading.
  const bool truncate = (flags & O_TRUNC) != 0;
  flags &= ~O_TRUNC;
  int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) Fail(errno, "open");
  struct stat info;
  // Opening a directory read-only succeeds, so it is turned away here with the error that opening
  // it for writing gives.
  if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    ::close(fd);
    Fail(EISDIR, "open");
  }
  if (::flock(fd, (mode == kRead ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
    // Saved first, since close may overwrite errno.
    const int error = errno;
    ::close(fd);
    Fail(error, "open");
  }
  if (truncate && ::ftruncate(fd, 0) != 0) {
    const int error = errno;
    ::close(fd);
    Fail(error, "open");
  }
  fd_ = fd;
}

bool File::OpenUnnamed(const std::string& folder, const std::string& path) {
  if (fd_ >= 0) Close();
  path_ = path;
  // An empty folder means the current directory. Unlike Open, this takes no lock: the file has no
  // name by which others could open it.
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) {
    // No unnamed files on this file system (or kernel): the caller names its file instead.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return false;
    Fail(errno, "create");
  }
  fd_ = fd;
  return true;
}

size_t File::Read(void* buffer, size_t count) {
  if (fd_ < 0) Fail(EBADF, "read");
  size_t done = 0;
  auto* out = static_cast<char*>(buffer);
  // read may return less than asked before the end of the file, so only 0 ends the loop early.
  // With 10 bytes left and a count of 16, the calls give 10 and then 0, and the result is 10.
  while (done < count) {
    const ssize_t n = ::read(fd_, out + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail(errno, "read");
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

void File::Write(const void* buffer, size_t count) {
  if (fd_ < 0) Fail(EBADF, "write");
  const auto* in = static_cast<const char*>(buffer);
  while (count > 0) {
    const ssize_t n = ::write(fd_, in, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail(errno, "write");
    }
    in += n;
    count -= static_cast<size_t>(n);
  }
}

uint64_t File::Seek(int64_t offset, SeekFrom from) {
  if (fd_ < 0) Fail(EBADF, "seek in");
  const int whence = from == kBegin ? SEEK_SET : from == kCurrent ? SEEK_CUR : SEEK_END;
  const off_t position = ::lseek(fd_, offset, whence);
  // A target before the start of the file fails with EINVAL, which becomes kBadSeek; one past the
  // end is allowed and leaves the length as it is.
  if (position < 0) Fail(errno, "seek in");
  return static_cast<uint64_t>(position);
}

uint64_t File::GetLength() const {
  if (fd_ < 0) Fail(EBADF, "measure");
  struct stat info;
  if (::fstat(fd_, &info) != 0) Fail(errno, "measure");
  return static_cast<uint64_t>(info.st_size);
}

void File::Flush() {
  if (fd_ < 0) Fail(EBADF, "flush");
  // EINVAL means that this kind of descriptor, such as a pipe, cannot be synced; that is not
  // counted as a failure.
  if (::fsync(fd_) != 0 && errno != EINVAL) Fail(errno, "flush");
}

void File::Close() {
  if (fd_ < 0) return;
  const int fd = fd_;
  // Cleared before the close, so that after a throw the destructor does not close the same number
  // again, which another file may have by then.
  fd_ = -1;
  // Linux releases the descriptor even on EINTR, so the close is not repeated.
  if (::close(fd) != 0 && errno != EINTR) Fail(errno, "close");
}

bool WriteAllToFd(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace platform

/*
 * Carries the bytes of a response from the CgiOutput writer to a sink, which is either a plain
 * descriptor or a temporary file that can be read back. In TempFileOutputSink the public members
 * take the mutex and the ...Locked helpers rely on it being held, so a helper must not be called
 * without it. The temporary file's own write position is part of the state: writes append there,
 * TakeFile records it as the place where a kept file belongs, and reads leave it alone. The usual
 * order is Open, writes and perhaps one kept file, then Seal or the end of the worker, then Size
 * and ReadAt.
 */
#include "webapp/cgi_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/file.h"
#include "platform/system_error.h"


// Leaves `fd` open on every path, so closing it stays with the caller. False does not tell a
// failed read from a refused write, and the blocks stored before it stay in the sink.
bool CopyFileToSink(int fd, CgiOutputSink& sink) {
  char block[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!sink.Write(block, static_cast<size_t>(n))) return false;
  }
}

std::string AnswerNotStoredText(int error) {
  return "The answer could not be stored whole on the server (" + platform::ErrnoMessage(error) +
         "), so it was not sent.";
}

// The descriptor is closed whether or not the copy succeeded, because the caller gave it up with
// the call.
bool CgiOutputSink::TakeFile(int fd) {
  const bool copied = CopyFileToSink(fd, *this);
  ::close(fd);
  return copied;
}

bool FdOutputSink::Write(const char* data, size_t size) { return fd_ >= 0 && platform::WriteAllToFd(fd_, data, size); }

// The static sink is made on the first call. It does not own its descriptor, so its destruction at
// exit leaves standard output open.
CgiOutputSink& StandardOutputSink() {
  static FdOutputSink sink(STDOUT_FILENO);
  return sink;
}

TempFileOutputSink::~TempFileOutputSink() {
  if (fd_ >= 0) ::close(fd_);
  if (kept_fd_ >= 0) ::close(kept_fd_);
}

// The new file is created before the lock is taken and before any member changes, so a failed Open
// leaves an earlier answer as it was. A successful one closes the earlier file and starts
// unsealed, without an error or a kept file.
bool TempFileOutputSink::Open(const std::string& dir, std::string* error) {
  std::string folder = dir;
  if (folder.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    folder = tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
  }
  // O_TMPFILE gives a file that never has a name; where the file system lacks it, a mkstemp name is
  // removed at once.
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // These errors can mean that O_TMPFILE itself is not supported. Others, such as a missing folder
  // or no permission, would stop mkostemp too and are reported as they are.
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // `folder` cannot be empty here, so back() is valid. Both "/tmp" and "/tmp/" give
    // "/tmp/CGIXXXXXX"; mkostemp replaces the six X in place, which is why unlink can use the same
    // string.
    std::string name = folder + (folder.back() == '/' ? "" : "/") + "CGIXXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
  }
  if (fd < 0) {
    if (error != nullptr) {
      *error = "Cannot create a temporary file in " + folder + ": " + platform::ErrnoMessage(errno);
    }
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  sealed_ = false;
  write_error_ = 0;
  DropFileLocked();
  return true;
}

bool TempFileOutputSink::WriteLocked(const char* data, size_t size) {
  if (fd_ < 0) return false;
  if (platform::WriteAllToFd(fd_, data, size)) {
    // An empty write adds nothing after a kept file, so the answer still ends with that file.
    if (size > 0) kept_last_ = false;
    return true;
  }
  // The first error is kept, since later ones are often its consequences. EIO stands in when errno
  // is 0, because 0 in write_error_ means that nothing failed.
  if (write_error_ == 0) write_error_ = errno != 0 ? errno : EIO;
  return false;
}

bool TempFileOutputSink::TruncateLocked() {
  // ftruncate does not move the write position. Without the lseek the next write would land at the
  // old offset and leave a gap of zero bytes before it.
  if (fd_ < 0 || ::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) return false;
  DropFileLocked();
  write_error_ = 0;  // what failed is gone with the content it belonged to
  return true;
}

void TempFileOutputSink::DropFileLocked() {
  if (kept_fd_ >= 0) ::close(kept_fd_);
  kept_fd_ = -1;
  kept_at_ = 0;
  kept_size_ = 0;
  kept_last_ = false;
}

int64_t TempFileOutputSink::FileSizeLocked(int fd) const {
  struct stat info {};
  return fd >= 0 && ::fstat(fd, &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
}

bool TempFileOutputSink::TakeFile(int fd) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (sealed_ || fd_ < 0) {
    ::close(fd);
    return false;
  }
  const int64_t size = FileSizeLocked(fd);
  const off_t here = ::lseek(fd_, 0, SEEK_CUR);
  // The lock must go before the copy: the base class stores the bytes through Write, which takes
  // the same non-recursive mutex. If the owner seals the sink in between, Write refuses and the
  // copy returns false.
  if (kept_fd_ >= 0 || size < 0 || here < 0) {
    // Only one file is kept; another one (or one that cannot be measured) is copied.
    lock.unlock();
    return CgiOutputSink::TakeFile(fd);
  }
  // The bytes written so far come first; the temporary file holds nothing beyond them.
  if (::ftruncate(fd_, here) != 0) {
    if (write_error_ == 0) write_error_ = errno;
    ::close(fd);
    return false;
  }
  // From here the sink owns `fd`. The temporary file's position stays at kept_at_, so later writes
  // go right behind the first part in that file, although in the answer they follow the kept file.
  kept_fd_ = fd;
  kept_at_ = static_cast<int64_t>(here);
  kept_size_ = size;
  kept_last_ = true;
  return true;
}

int TempFileOutputSink::write_error() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return write_error_;
}

bool TempFileOutputSink::ends_with_file() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return kept_fd_ >= 0 && kept_last_;
}

bool TempFileOutputSink::Write(const char* data, size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  return !sealed_ && WriteLocked(data, size);
}

bool TempFileOutputSink::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  return !sealed_ && TruncateLocked();
}

void TempFileOutputSink::Seal() {
  std::lock_guard<std::mutex> lock(mutex_);
  sealed_ = true;
}

bool TempFileOutputSink::sealed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sealed_;
}

bool TempFileOutputSink::Append(const char* data, size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  return WriteLocked(data, size);
}

// Both steps run under one lock, so no reader or writer meets the emptied answer in between.
bool TempFileOutputSink::ReplaceContent(const char* data, size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  return TruncateLocked() && WriteLocked(data, size);
}

// With 250 bytes in the temporary file and a kept file of 1000, the answer is 1250 bytes long. A
// size that cannot be read (-1) counts as 0.
int64_t TempFileOutputSink::Size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  const int64_t own = FileSizeLocked(fd_);
  return std::max<int64_t>(own, 0) + (kept_fd_ >= 0 ? kept_size_ : 0);
}

namespace {

// pread takes its own offset and does not move the file's position, so the owner can still append
// after reading.
ssize_t ReadFileAt(int fd, int64_t offset, char* data, size_t size) {
  for (;;) {
    const ssize_t n = ::pread(fd, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

}  // namespace

ssize_t TempFileOutputSink::ReadAt(int64_t offset, char* data, size_t size) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  // The answer is the temporary file's first kept_at_ bytes, the kept file, then the rest of the
  // temporary file (without a kept file: the temporary file alone).
  size_t done = 0;
  while (done < size) {
    const int64_t at = offset + static_cast<int64_t>(done);
    const size_t want = size - done;
    ssize_t n;
    if (kept_fd_ < 0) {
      n = ReadFileAt(fd_, at, data + done, want);
    } else if (at < kept_at_) {
      n = ReadFileAt(fd_, at, data + done, static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(want), kept_at_ - at)));
    } else if (at < kept_at_ + kept_size_) {
      const int64_t left = kept_at_ + kept_size_ - at;
      n = ReadFileAt(kept_fd_, at - kept_at_, data + done, static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(want), left)));
      if (n == 0) {  // the kept file is shorter than it was: the answer cannot be read whole
        errno = EIO;
        n = -1;
      }
    } else {
      // Past the kept file, its length is taken off again: with kept_at_ 200 and kept_size_ 1000,
      // byte 1210 of the answer is byte 210 of the temporary file.
      n = ReadFileAt(fd_, at - kept_size_, data + done, want);
    }
    // Bytes already read are returned first. A caller that goes on from there meets the error in
    // its next call, where `done` is 0.
    if (n < 0) return done > 0 ? static_cast<ssize_t>(done) : -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

bool CgiOutput::Init(bool toStandardOutput, CgiOutputSink* sink) {
  sink_ = toStandardOutput ? &StandardOutputSink() : sink;
  return sink_ != nullptr;
}

CgiOutput& CgiOutput::Write(const char* text) {
  if (text != nullptr) Write(text, std::strlen(text));
  return *this;
}

CgiOutput& CgiOutput::Write(const char* data, size_t size) {
  if (sink_ != nullptr && size > 0) sink_->Write(data, size);
  return *this;
}

CgiOutput& CgiOutput::WriteInt(int32_t value) {
  // The longest value, -2147483648, takes 11 characters and a NUL, so the text is never cut and
  // `length` is its real length.
  char text[16];
  const int length = std::snprintf(text, sizeof text, "%d", value);
  return Write(text, static_cast<size_t>(length));
}

CgiOutput& CgiOutput::WriteString(const std::string& text) { return Write(text.data(), text.size()); }

CgiOutput& CgiOutput::CopyFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return *this;
  if (sink_ != nullptr) CopyFileToSink(fd, *sink_);
  ::close(fd);
  return *this;
}

bool CgiOutput::SendFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  if (sink_ == nullptr) {
    ::close(fd);
    return false;
  }
  // The sink now owns the descriptor and closes it, also when it fails, so it must not be closed
  // here.
  return sink_->TakeFile(fd);
}

bool CgiOutput::Reset() { return sink_ != nullptr && sink_->Reset(); }

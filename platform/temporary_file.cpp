#include "platform/temporary_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

namespace platform {

TemporaryFile::~TemporaryFile() { Close(); }

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)), folder_(std::move(other.folder_)) {}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    size_ = std::exchange(other.size_, 0);
    folder_ = std::move(other.folder_);
  }
  return *this;
}

void TemporaryFile::Fail(int error, const char* operation) const {
  throw FileException(FileException::CauseFromErrno(error), error, folder_, operation);
}

void TemporaryFile::Create(const std::string& folder) {
  Close();
  folder_ = folder;
  if (folder_.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    folder_ = tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
  }
  // O_EXCL: the unnamed file can never be given a name afterwards.
  fd_ = ::open(folder_.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  if (fd_ < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // A file system without unnamed files: a new unique name, removed right away.
    std::string path = folder_ + "/.tabulon-spill-XXXXXX";
    fd_ = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd_ >= 0 && ::unlink(path.c_str()) != 0) {
      const int error = errno;
      ::close(fd_);
      fd_ = -1;
      errno = error;
    }
  }
  if (fd_ < 0) Fail(errno, "create a temporary");
}

void TemporaryFile::Append(const void* data, size_t count) {
  const char* p = static_cast<const char*>(data);
  while (count > 0) {
    const ssize_t written = ::write(fd_, p, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      Fail(errno, "write to the temporary");
    }
    p += written;
    count -= static_cast<size_t>(written);
    size_ += static_cast<uint64_t>(written);
  }
}

void TemporaryFile::CopyTo(const std::function<void(const char* data, size_t count)>& sink, size_t block) const {
  if (block == 0) block = 1;
  std::vector<char> buffer(block);
  uint64_t offset = 0;
  while (offset < size_) {
    size_t filled = 0;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(block, size_ - offset));
    while (filled < want) {
      const ssize_t got = ::pread(fd_, buffer.data() + filled, want - filled, static_cast<off_t>(offset + filled));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) Fail(errno, "read the temporary");
      if (got == 0) Fail(EIO, "read the temporary");
      filled += static_cast<size_t>(got);
    }
    sink(buffer.data(), filled);
    offset += filled;
  }
}

void TemporaryFile::AppendTo(File& out) const {
  loff_t offset = 0;
  while (static_cast<uint64_t>(offset) < size_) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(size_ - static_cast<uint64_t>(offset), 1 << 30));
    const ssize_t copied = ::copy_file_range(fd_, &offset, out.fd_, nullptr, want, 0);
    if (copied > 0) continue;
    if (copied < 0 && errno == EINTR) continue;
    if (copied == 0 || errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) break;
    out.Fail(errno, "write");
  }
  // What the kernel would not copy goes through a buffer.
  const uint64_t from = static_cast<uint64_t>(offset);
  if (from >= size_) return;
  constexpr size_t kBlock = 65536;
  std::vector<char> buffer(kBlock);
  for (uint64_t at = from; at < size_;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kBlock, size_ - at));
    const ssize_t got = ::pread(fd_, buffer.data(), want, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) Fail(errno, "read the temporary");
    if (got == 0) Fail(EIO, "read the temporary");
    out.Write(buffer.data(), static_cast<size_t>(got));
    at += static_cast<uint64_t>(got);
  }
}

void TemporaryFile::Close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
}

}  // namespace platform

/*
 * Keeps bulk data in a nameless file on disk, reached only through its descriptor, and copies
 * ranges of it back out. Create opens the file, Append extends it and counts the bytes in size_,
 * and CopyTo and AppendTo clamp their ranges to that count. Bytes written by others through
 * DescriptorPath therefore become visible to these two only after SyncSize. Errors go through
 * Fail, which names the folder because the file has no name of its own.
 */
#include "platform/temporary_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <cstdlib>
#include <utility>
#include <vector>

namespace platform {

TemporaryFile::~TemporaryFile() { Close(); }

// The source is left with descriptor -1, so its destructor does not close the file that now
// belongs to this object.
TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)), folder_(std::move(other.folder_)) {}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
  // Without this test, assigning an object to itself would close its file and lose the data.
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
  // Closing first means that a failed Create leaves the object closed with size 0, not still
  // holding the earlier file.
  Close();
  folder_ = folder;
  if (folder_.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    folder_ = tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
  }
  // O_EXCL: the unnamed file can never be given a name afterwards.
  fd_ = ::open(folder_.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  // These errors mean that unnamed files are not available here; others, such as a missing folder
  // or denied access, go straight to Fail.
  if (fd_ < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // A file system without unnamed files: a new unique name, removed right away.
    std::string path = folder_ + "/.tabulon-spill-XXXXXX";
    fd_ = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd_ >= 0 && ::unlink(path.c_str()) != 0) {
      // close may overwrite errno, so the error of unlink is kept for the message below.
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
    // write may take fewer bytes than asked. The pointer, the rest and size_ advance by what was
    // really written, so after a failure size_ still counts the bytes that arrived.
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

void TemporaryFile::ReadAt(uint64_t offset, void* data, size_t count) const {
  char* p = static_cast<char*>(data);
  for (size_t filled = 0; filled < count;) {
    // pread leaves the descriptor's position alone, so reading back between two Appends does not
    // move the place where the next one writes.
    const ssize_t got = ::pread(fd_, p + filled, count - filled, static_cast<off_t>(offset + filled));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) Fail(errno, "read the temporary");
    // The file ended before the range was filled. errno is not set in that case, so EIO stands in
    // for it.
    if (got == 0) Fail(EIO, "read the temporary");
    filled += static_cast<size_t>(got);
  }
}

void TemporaryFile::CopyTo(uint64_t offset, uint64_t count,
                           const std::function<void(const char* data, size_t count)>& sink, size_t block) const {
  if (block == 0) block = 1;
  const uint64_t end = std::min(size_, offset + count);
  // The buffer is no larger than the range needs. With size 100, offset 90, count 50 and block 8,
  // end is 100 and the sink gets 8 bytes, then 2. An offset past the end gives a one-byte buffer
  // and no call.
  std::vector<char> buffer(static_cast<size_t>(std::min<uint64_t>(block, std::max<uint64_t>(end - std::min(end, offset), 1))));
  for (uint64_t at = offset; at < end;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(block, end - at));
    ReadAt(at, buffer.data(), want);
    sink(buffer.data(), want);
    at += want;
  }
}

void TemporaryFile::AppendTo(uint64_t offset, uint64_t count, File& out) const {
  const uint64_t end = std::min(size_, offset + count);
  loff_t at = static_cast<loff_t>(std::min(offset, end));
  while (static_cast<uint64_t>(at) < end) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(end - static_cast<uint64_t>(at), 1 << 30));
    // The kernel advances `at` itself and leaves this file's position alone, while the null
    // pointer makes it write at the position of `out` and move that.
    const ssize_t copied = ::copy_file_range(fd_, &at, out.fd_, nullptr, want, 0);
    if (copied > 0) continue;
    if (copied < 0 && errno == EINTR) continue;
    // The copy may stop partway: if 40 of 100 bytes were copied, `at` stands 40 further on and
    // CopyTo below delivers the other 60.
    if (copied == 0 || errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) break;
    out.Fail(errno, "write");
  }
  // What the kernel would not copy goes through a buffer.
  CopyTo(static_cast<uint64_t>(at), end - std::min(end, static_cast<uint64_t>(at)),
         [&out](const char* data, size_t length) { out.Write(data, length); }, 65536);
}

std::string TemporaryFile::DescriptorPath() const {
  if (fd_ < 0 || ::access("/proc/self/fd", X_OK) != 0) return {};
  return "/proc/self/fd/" + std::to_string(fd_);
}

void TemporaryFile::SyncSize() {
  struct stat info {};
  if (::fstat(fd_, &info) != 0) Fail(errno, "measure the temporary");
  size_ = static_cast<uint64_t>(info.st_size);
}

void TemporaryFile::Close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
}

std::string FolderOfFile(const std::string& path) {
  static constexpr char kDescriptors[] = "/proc/self/fd/";
  std::string file = path;
  if (path.rfind(kDescriptors, 0) == 0) {
    std::error_code error;
    file = std::filesystem::read_symlink(path, error).string();
    // Descriptors of pipes and sockets read as text such as "pipe:[123]", which has no folder.
    if (error || file.empty() || file[0] != '/') return {};
    // A file without a name (or whose name was removed) reads as "<folder>/<entry> (deleted)".
    static constexpr char kDeleted[] = " (deleted)";
    const size_t tail = sizeof kDeleted - 1;
    // "/tmp/#12 (deleted)" becomes "/tmp/#12", whose parent is "/tmp". A file really named that
    // way gives the same folder, since only the last component is shortened.
    if (file.size() > tail && file.compare(file.size() - tail, tail, kDeleted) == 0) file.resize(file.size() - tail);
    std::error_code notFolder;
    const std::string folder = std::filesystem::path(file).parent_path().string();
    return std::filesystem::is_directory(folder, notFolder) ? folder : std::string();
  }
  const size_t slash = file.rfind('/');
  if (slash == std::string::npos) return ".";
  // A file directly under the root keeps "/", because cutting at position 0 would give an empty
  // string.
  return slash == 0 ? "/" : file.substr(0, slash);
}

}  // namespace platform

/*
 * Keeps one response in an unlinked temporary file that is reached through its descriptor alone,
 * so closing that in the destructor also frees the space. Writes share the file's position under
 * one mutex, while ReadAt needs neither.
 */
#include "server/task_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

std::shared_ptr<TaskOutput> TaskOutput::Create() {
  const char* dir = std::getenv("TMPDIR");
  std::string path = (dir != nullptr && dir[0] != '\0') ? dir : "/tmp";
  path += "/CGIXXXXXX";
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return nullptr;
  ::unlink(path.c_str());
  return std::shared_ptr<TaskOutput>(new TaskOutput(fd));
}

TaskOutput::~TaskOutput() { ::close(fd_); }

bool TaskOutput::WriteAll(const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd_, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool TaskOutput::Write(const void* data, size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  return !sealed_ && WriteAll(data, size);
}

bool TaskOutput::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  // ftruncate leaves the position where it was: without the seek, a write after 100 dropped bytes
  // would land at offset 100, behind zeros.
  return !sealed_ && ::ftruncate(fd_, 0) == 0 && ::lseek(fd_, 0, SEEK_SET) == 0;
}

void TaskOutput::Seal() {
  std::lock_guard<std::mutex> lock(mutex_);
  sealed_ = true;
}

bool TaskOutput::sealed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sealed_;
}

bool TaskOutput::Append(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Does not look at sealed_, because the owner's error page must still get in after Seal has shut
  // the worker out.
  return WriteAll(text.data(), text.size());
}

ssize_t TaskOutput::ReadAt(uint64_t offset, void* buffer, size_t size) const {
  ssize_t got;
  do {
    got = ::pread(fd_, buffer, size, static_cast<off_t>(offset));
  } while (got < 0 && errno == EINTR);
  return got;
}

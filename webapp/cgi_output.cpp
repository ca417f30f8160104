#include "webapp/cgi_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/file.h"
#include "platform/system_error.h"


bool FdOutputSink::Write(const char* data, size_t size) { return fd_ >= 0 && platform::WriteAllToFd(fd_, data, size); }

CgiOutputSink& StandardOutputSink() {
  static FdOutputSink sink(STDOUT_FILENO);
  return sink;
}

TempFileOutputSink::~TempFileOutputSink() {
  if (fd_ >= 0) ::close(fd_);
}

bool TempFileOutputSink::Open(const std::string& dir, std::string* error) {
  std::string folder = dir;
  if (folder.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    folder = tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
  }
  // O_TMPFILE gives a file that never has a name; where the file system lacks it, a mkstemp name is
  // removed at once.
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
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
  return true;
}

bool TempFileOutputSink::WriteLocked(const char* data, size_t size) { return fd_ >= 0 && platform::WriteAllToFd(fd_, data, size); }

bool TempFileOutputSink::TruncateLocked() {
  return fd_ >= 0 && ::ftruncate(fd_, 0) == 0 && ::lseek(fd_, 0, SEEK_SET) == 0;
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

bool TempFileOutputSink::ReplaceContent(const char* data, size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  return TruncateLocked() && WriteLocked(data, size);
}

int64_t TempFileOutputSink::Size() const {
  struct stat info {};
  if (fd_ < 0 || ::fstat(fd_, &info) != 0) return 0;
  return static_cast<int64_t>(info.st_size);
}

ssize_t TempFileOutputSink::ReadAt(int64_t offset, char* data, size_t size) const {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  for (;;) {
    const ssize_t n = ::pread(fd_, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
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
  char text[16];
  const int length = std::snprintf(text, sizeof text, "%d", value);
  return Write(text, static_cast<size_t>(length));
}

CgiOutput& CgiOutput::WriteString(const std::string& text) { return Write(text.data(), text.size()); }

bool CgiOutput::Reset() { return sink_ != nullptr && sink_->Reset(); }

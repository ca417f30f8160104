#include "office/xlsx_scratch_files.h"

#include <xlsxwriter.h>

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>

#include "platform/temporary_file.h"

namespace platform::excel {

namespace {

thread_local ScratchFiles* t_inUse = nullptr;

// The stdio buffer of a scratch file: the library writes rows and parts in small pieces.
constexpr size_t kStreamBuffer = 1 << 16;

// One scratch file behind a stdio stream: written at its end, then read back from any place.
struct ScratchFile {
  TemporaryFile file;
  uint64_t position = 0;
  ScratchFiles* owner = nullptr;
  FILE* stream = nullptr;

  // Keeps `e` for the package and returns its errno for the stream.
  int Fail(const FileException& e) {
    if (owner != nullptr) owner->Note(e);
    return e.error() != 0 ? e.error() : EIO;
  }
};

ssize_t ReadScratch(void* cookie, char* data, size_t count) {
  auto* f = static_cast<ScratchFile*>(cookie);
  const uint64_t left = f->file.size() - std::min(f->position, f->file.size());
  const size_t n = static_cast<size_t>(std::min<uint64_t>(count, left));
  try {
    f->file.ReadAt(f->position, data, n);
  } catch (const FileException& e) {
    errno = f->Fail(e);
    return -1;
  }
  f->position += n;
  return static_cast<ssize_t>(n);
}

// The library only appends to its files before it reads them back; a write anywhere else is refused
// as a failure of the package, never done wrong.
ssize_t WriteScratch(void* cookie, const char* data, size_t count) {
  auto* f = static_cast<ScratchFile*>(cookie);
  try {
    if (f->position != f->file.size()) {
      throw FileException(FileException::kBadSeek, EINVAL, "", "write inside the library's scratch file");
    }
    f->file.Append(data, count);
  } catch (const FileException& e) {
    errno = f->Fail(e);
    return 0;  // the stream takes a short write as its error
  }
  f->position += count;
  return static_cast<ssize_t>(count);
}

int SeekScratch(void* cookie, off64_t* offset, int whence) {
  auto* f = static_cast<ScratchFile*>(cookie);
  const int64_t base = whence == SEEK_SET   ? 0
                       : whence == SEEK_CUR ? static_cast<int64_t>(f->position)
                       : whence == SEEK_END ? static_cast<int64_t>(f->file.size())
                                            : -1;
  if (base < 0 || base + *offset < 0) {
    errno = EINVAL;
    return -1;
  }
  f->position = static_cast<uint64_t>(base + *offset);
  *offset = static_cast<off64_t>(f->position);
  return 0;
}

int CloseScratch(void* cookie) {
  auto* f = static_cast<ScratchFile*>(cookie);
  if (f->owner != nullptr && f->stream != nullptr) f->owner->Closed(f->stream);
  delete f;
  return 0;
}

}  // namespace

ScratchFiles::Use::Use(ScratchFiles& files) : previous_(t_inUse) { t_inUse = &files; }

ScratchFiles::Use::~Use() { t_inUse = previous_; }

ScratchFiles* ScratchFiles::InUse() { return t_inUse; }

void ScratchFiles::Note(const FileException& failure) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!failure_) failure_.emplace(failure);
}

void ScratchFiles::Opened(FILE* stream) {
  std::lock_guard<std::mutex> lock(mutex_);
  open_.push_back(stream);
  ++files_made_;
}

void ScratchFiles::Closed(FILE* stream) {
  std::lock_guard<std::mutex> lock(mutex_);
  open_.erase(std::remove(open_.begin(), open_.end(), stream), open_.end());
}

void ScratchFiles::CloseAll() {
  std::vector<FILE*> left;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    left.swap(open_);
  }
  for (FILE* stream : left) std::fclose(stream);  // Closed() finds nothing left to remove
}

bool ScratchFiles::failed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failure_.has_value();
}

void ScratchFiles::ThrowFailure() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (failure_) throw *failure_;
}

}  // namespace platform::excel

// The library's maker of scratch files (see the header): a checked file in `tmpdir`, or in the
// system's temporary folder when it names none. Null, as the library expects of a failure, when the
// file cannot be made; the failure is kept for the package.
extern "C" FILE* lxw_tmpfile(char* tmpdir) {
  using platform::excel::ScratchFile;
  using platform::excel::ScratchFiles;
  auto* f = new (std::nothrow) ScratchFile;
  if (f == nullptr) return nullptr;
  f->owner = ScratchFiles::InUse();
  try {
    f->file.Create(tmpdir != nullptr ? tmpdir : "");
  } catch (const platform::FileException& e) {
    errno = f->Fail(e);
    delete f;
    return nullptr;
  }
  static const cookie_io_functions_t kFunctions = {platform::excel::ReadScratch, platform::excel::WriteScratch,
                                                   platform::excel::SeekScratch, platform::excel::CloseScratch};
  FILE* stream = fopencookie(f, "w+", kFunctions);
  if (stream == nullptr) {
    delete f;
    return nullptr;
  }
  setvbuf(stream, nullptr, _IOFBF, platform::excel::kStreamBuffer);
  f->stream = stream;
  if (f->owner != nullptr) f->owner->Opened(stream);
  return stream;
}

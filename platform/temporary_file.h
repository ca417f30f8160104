// A scratch file for data too large to keep in memory until it is written out (the rows of a
// workbook whose head can only be written at the end).
//
// Contract:
//   - Create(folder) makes the file in `folder` exclusively: it has no name from the start where the
//     file system allows (O_TMPFILE), and otherwise a new unique name that is removed at once. Nobody
//     else can open it, and it disappears when it is closed, however the process ends. Mode 0600.
//   - Append writes at its end; CopyTo and AppendTo read a part of it back, in blocks to any sink or
//     into a File. A library that takes only a path writes to DescriptorPath(); SyncSize() then makes
//     its bytes the file's content for CopyTo and AppendTo.
//   - Failures throw FileException naming the folder, with the cause and errno of the failing call.
//
// One object is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/file.h"

namespace platform {

class TemporaryFile {
 public:
  TemporaryFile() = default;
  ~TemporaryFile();  // closes without throwing: the file is gone
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  TemporaryFile(TemporaryFile&& other) noexcept;
  TemporaryFile& operator=(TemporaryFile&& other) noexcept;

  // Creates the file in `folder`; an empty folder means $TMPDIR, else /tmp. A file created earlier
  // by this object is closed first.
  void Create(const std::string& folder);
  bool IsOpen() const { return fd_ >= 0; }
  // Bytes written so far.
  uint64_t size() const { return size_; }
  // The file's descriptor (owned by this object, -1 when none is open), to map or read it elsewhere.
  int descriptor() const { return fd_; }

  void Append(const void* data, size_t count);
  // Reads the `count` bytes from `offset` into `data`; they must lie within size().
  void ReadAt(uint64_t offset, void* data, size_t count) const;
  // Hands the `count` bytes from `offset` to `sink` in blocks of at most `block` bytes (every block
  // but the last exactly `block` bytes long).
  void CopyTo(uint64_t offset, uint64_t count, const std::function<void(const char* data, size_t count)>& sink,
              size_t block) const;
  // Appends the `count` bytes from `offset` to `out` at its position, inside the kernel where it can
  // (copy_file_range), else through a buffer. Throws FileException.
  void AppendTo(uint64_t offset, uint64_t count, File& out) const;
  // Closes the file (it is gone); the object can create another.
  void Close() noexcept;

  // A name that opens this same file again (/proc/self/fd/<n>) while it is open; empty when /proc is
  // not mounted.
  std::string DescriptorPath() const;
  // Takes the size the file has now, after others wrote to it. Throws FileException.
  void SyncSize();

 private:
  [[noreturn]] void Fail(int error, const char* operation) const;

  int fd_ = -1;
  uint64_t size_ = 0;
  std::string folder_;
};

// The folder that holds the file `path` names: its folder part ("." for a bare name); for a
// descriptor path (/proc/self/fd/<n>, as AtomicOutputFile::temp_path and DescriptorPath give) the
// folder of the file the descriptor opens, named or not. Empty when that cannot be told.
std::string FolderOfFile(const std::string& path);

}  // namespace platform

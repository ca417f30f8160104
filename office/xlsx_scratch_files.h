// The scratch files libxlsxwriter builds a package through, made here so that every write to them is
// checked.
//
// The library writes a streamed sheet's rows to a scratch file, and each part of the package to
// another before it goes into the zip, all through stdio, and checks none of those writes: on a full
// disk a part silently loses bytes and the package comes out cut. The library makes every such file
// with its function lxw_tmpfile, which it calls through its symbol table; this module defines that
// function for the program, so the library's calls come here. A file made here is a
// platform::TemporaryFile in the folder the library names (its own folders' rules: no name, mode
// 0600, gone when closed) behind a stdio stream, and the first failure of a write, read or seek of
// any file of a package is kept by that package's ScratchFiles until the saver asks.
//
// A file belongs to the ScratchFiles in use on the thread that makes it (ScratchFiles::Use around
// every library call that may make one); a file made outside such a scope still checks its writes,
// but only its stream's error flag keeps a failure. The library leaves a sheet's rows file open when
// its workbook is freed without being written (and when writing the package fails part-way):
// CloseAll closes what it left.
#pragma once

#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/file.h"

namespace platform::excel {

class ScratchFiles {
 public:
  ScratchFiles() = default;
  ScratchFiles(const ScratchFiles&) = delete;
  ScratchFiles& operator=(const ScratchFiles&) = delete;

  // While a Use lives, the files the library makes on this thread belong to `files`, which must
  // outlive them (the library closes them at the latest when its workbook is freed).
  class Use {
   public:
    explicit Use(ScratchFiles& files);
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

   private:
    ScratchFiles* previous_;
  };

  // Throws the first failure of a file of this package, a FileException naming the folder; does
  // nothing when none failed. Safe from any thread.
  void ThrowFailure() const;
  bool failed() const;
  // The files made for this package so far.
  int files_made() const { return files_made_.load(); }

  // Closes the files of this package that are still open; for when the library has freed its
  // workbook, so that nothing else holds them.
  void CloseAll();

  // The files' own side: a failure (kept when it is the first), a file made, a file closed. Safe
  // from any thread.
  void Note(const FileException& failure);
  void Opened(FILE* stream);
  void Closed(FILE* stream);
  // The ScratchFiles in use on this thread, or null.
  static ScratchFiles* InUse();

 private:
  mutable std::mutex mutex_;
  std::optional<FileException> failure_;
  std::vector<FILE*> open_;
  std::atomic<int> files_made_{0};
};

}  // namespace platform::excel

// An output file that appears at its final name whole, or not at all.
//
// Every program output (workbooks of every kind, delimited text) goes through this class, so that a
// run that fails, is cancelled, is refused or is killed leaves an earlier file of the same name
// untouched and no half-written file behind, and so that an output is never written through a
// symbolic link planted at its name.
//
// Contract:
//   - Create(finalPath) makes a new file in the folder of `finalPath` that has no name (O_TMPFILE),
//     mode 0644 less the umask, and opens it for writing: however the process ends before Commit, the
//     file goes with it. Where the file system makes no unnamed files (or /proc is not mounted), the
//     file is created exclusively (never an existing file or a link) under a hidden name,
//     ".<final name>.<random>.tmp", that folder listings and wildcards pass by. Create refuses a
//     final name that is a symbolic link (cause kSymbolicLink) or a folder (EISDIR), before anything
//     is written.
//   - Writers write through file(). A writer that can only take a path writes to temp_path(): the
//     hidden name, or /proc/self/fd/<n> for an unnamed file; it opens the same file again, and must
//     neither remove nor rename it. Scratch files of the writers belong in folder().
//   - Commit() flushes the file to disk and puts it at the final name: an unnamed file is linked to a
//     hidden name first, then that name is renamed over the final one; only now is an earlier file of
//     that name replaced, and readers see either the old file or the new one. It refuses again a final
//     name that has become a symbolic link meanwhile. The rename itself never follows a link: a link
//     planted after that check is replaced, never written through.
//   - Without Commit (a failure, an exception, a cancel), Discard() or the destructor removes the
//     file; the final name is never touched.
//   - Failures throw FileException naming the final path (the name the user knows), with the cause
//     and errno of the failing call (write errors, a full disk included); a failed Commit has removed
//     the file.
//
// The replacement is a new file: it does not keep the mode or owner of the file it replaces, and the
// folder must allow creating files in it (writing to an existing file is not enough).
//
// A hidden name exists only while a file is written on a file system without unnamed files, and for
// a moment inside Commit; RemoveUncommittedOutputFiles removes such names for a process that is
// about to end.
//
// One object is used by one thread at a time; objects on different threads are independent.
#pragma once

#include <string>

#include "platform/file.h"

namespace platform {

class AtomicOutputFile {
 public:
  AtomicOutputFile() = default;
  ~AtomicOutputFile();  // Discard() without throwing
  AtomicOutputFile(const AtomicOutputFile&) = delete;
  AtomicOutputFile& operator=(const AtomicOutputFile&) = delete;

  // Creates the temporary file for `finalPath` (an earlier temporary file of this object is discarded
  // first). Throws FileException.
  void Create(const std::string& finalPath);
  // The open temporary file, while created and not yet committed.
  File& file() { return file_; }
  bool IsCreated() const { return !temp_path_.empty(); }
  const std::string& temp_path() const { return temp_path_; }
  // The folder of the final path ("." for a bare name).
  const std::string& folder() const { return folder_; }

  // Puts the written file at the final name. Throws FileException.
  void Commit();
  // Closes and removes the temporary file, if any.
  void Discard() noexcept;

 private:
  // Gives the unnamed file a hidden name in the folder, returned. Throws FileException.
  std::string LinkToHiddenName();

  File file_;
  std::string temp_path_;
  std::string final_path_;
  std::string folder_;
  bool unnamed_ = false;
};

// Removes the hidden names of every object of the process that is neither committed nor discarded
// (unnamed files need nothing: they go with the process). Only for a process that is about to end
// without running destructors (the console's watchdog ending a hung conversion, the console ending
// on a signal); it waits at most a moment for a lock another thread holds.
void RemoveUncommittedOutputFiles() noexcept;

}  // namespace platform

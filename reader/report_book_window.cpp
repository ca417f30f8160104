// CReportBook: the read window over the source file, the separate copy and the text utilities.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "reader/report_book.h"

// --- Source file and window ---------------------------------------------------------------------

platform::File* CReportBook::UseSourceFile(platform::File* file, const char* openTag, bool* opened) {
  *opened = false;
  // The caller's file comes first, then the one already open in open_file_; only when neither
  // exists is source_path_ opened. `opened` is set only in that last case, which tells
  // ReleaseSourceFile whether this call has something to close.
  if (file != nullptr) return file;
  if (open_file_ != nullptr && open_file_->IsOpen()) return open_file_.get();
  auto source = std::make_unique<platform::File>();
  try {
    source->Open(source_path_, platform::File::kRead);
  } catch (const platform::FileException& e) {
    RaiseExceptionError(e, openTag);
  }
  // Ownership passes to the member only after Open has succeeded, so open_file_ never holds a file
  // that failed to open.
  open_file_ = std::move(source);
  *opened = true;
  return open_file_.get();
}

// Undoes UseSourceFile, but leaves the file open while hold_source_ is set. A null closeTag means
// a failed Close is dropped; the error paths use it so that the first error is the one reported.
void CReportBook::ReleaseSourceFile(bool opened, const char* closeTag) {
  if (!opened || open_file_ == nullptr || hold_source_) return;
  // The member is emptied before Close, so even a failing Close leaves open_file_ null and the
  // next UseSourceFile opens the file afresh.
  std::unique_ptr<platform::File> file = std::move(open_file_);
  try {
    file->Close();
  } catch (const platform::FileException& e) {
    if (closeTag == nullptr) return;
    RaiseExceptionError(e, closeTag);
  }
}

void CReportBook::CloseSourceFile() {
  // The hold must be lifted first, or ReleaseSourceFile would return without closing.
  hold_source_ = false;
  ReleaseSourceFile(true, nullptr);
}

char* CReportBook::UseWindow(char* window, const char* siteTag) {
  if (window != nullptr) return window;
  if (window_.empty()) {
    RaiseSystemError(siteTag, EINVAL);
  }
  return window_.chars();
}

int CReportBook::WindowSizeFor(int64_t length) {
  // Rounds down to a multiple of kLookBehind, yet the result still exceeds length + kWindowSlack.
  // With a look-behind of 100 and a slack of 10, a length of 250 gives 360 / 100 * 100 = 300.
  // Below the cap, a window starting at 0 thus holds the whole file and MoveWindow has no need to
  // shift it.
  const int64_t size = (length + kLookBehind + kWindowSlack) / kLookBehind * kLookBehind;
  return static_cast<int>(std::min<int64_t>(size, kWindowCap));
}

void CReportBook::ReadExactly(platform::File* file, char* to, int64_t count, const char* siteTag) {
  try {
    int64_t done = 0;
    while (done < count) {
      // Read may deliver less than was asked for, so the loop goes on from `done` until the count
      // is complete.
      const size_t got = file->Read(to + done, static_cast<size_t>(count - done));
      if (got == 0) {
        // The file is shorter than it was at Init: the window would no longer mirror it.
        throw platform::FileException(platform::FileException::kEndOfFile, 0, file->path(),
                                      "read all of");
      }
      done += static_cast<int64_t>(got);
    }
  } catch (const platform::FileException& e) {
    RaiseExceptionError(e, siteTag);
  }
  ++window_reads_;
  window_bytes_read_ += count;
}

int CReportBook::GetPageCount() {
  if (!initialised_) Raise(ReportError::kNotInitialised);
  return page_count_;
}

// Reads from the file's current position, so the caller must seek first. A count of 0 fills the
// window from windowOffset to its end or the file's; a positive count reads exactly that many
// bytes.
ReportError CReportBook::ReadWindow(platform::File* file, char* window, int windowOffset, int count) {
  if (file == nullptr) Raise(ReportError::kNullFile);
  if (window == nullptr) Raise(ReportError::kNullWindow);
  if (windowOffset < 0 || windowOffset > window_size_ || count < 0 ||
      static_cast<int64_t>(windowOffset) + count > window_size_) {
    Raise(ReportError::kWindowOffset);
  }
  int64_t position = 0;
  try {
    position = static_cast<int64_t>(file->Seek(0, platform::File::kCurrent));
  } catch (const platform::FileException& e) {
    RaiseExceptionError(e, "RTBOp1");
  }
  if (count == 0) {
    const int64_t n = std::max<int64_t>(
        0, std::min<int64_t>(window_size_ - windowOffset, file_length_ - position));
    ReadExactly(file, window + windowOffset, n, "RTBOp1");
    window_data_end_ = static_cast<int>(windowOffset + n);
  } else {
    // Returns before the buffer or the window's bookkeeping is touched.
    if (position + count > file_length_) return ReportError::kShortRead;
    ReadExactly(file, window + windowOffset, count, "RTBOp1");
    // The caller has already moved the kept bytes up by `count`: the valid data grows by it.
    window_data_end_ = static_cast<int>(
        std::min<int64_t>(window_size_, static_cast<int64_t>(window_data_end_) + count));
  }
  // window_start_ is the file offset of the window's first byte: reading at 5000 into window
  // offset 1000 gives 4000.
  window_start_ = static_cast<int>(position - windowOffset);
  return ReportError::kNoError;
}

// Brings file byte fileOffset into the window and stores its index there in *offset. A move shifts
// the contents, so indexes and pointers from before it no longer fit. window_start_ and
// window_data_end_ describe whichever buffer is passed, so successive calls must use the same one.
void CReportBook::MoveWindow(platform::File* file, char* window, int* offset, int fileOffset) {
  window = UseWindow(window, "RTBGL1");
  if (fileOffset < 0 || fileOffset >= file_length_) Raise(ReportError::kOffsetOutsideFile);

  const int64_t a = fileOffset;
  const int64_t s = window_start_;
  const int64_t w = window_size_;
  // No move is needed if the byte lies in the window with more than kWindowSlack bytes of window
  // from it on. Comparing with the window's size is enough because a completed fill reaches either
  // that size or the end of the file.
  if (a >= s && a - s < w - kWindowSlack) {
    *offset = static_cast<int>(a - s);
    return;
  }

  // Where the window moves: forward, the requested byte lands kLookBehind bytes in; backward too,
  // unless the byte lies in the first kLookBehind bytes of the file.
  const int64_t new_start = std::max<int64_t>(0, a - kLookBehind);
  const int64_t old_end = s + window_data_end_;  // valid end, never the allocated end
  int64_t read_from = new_start;
  int window_offset = 0;
  int count = 0;  // 0: fill the rest of the window
  // Example with a look-behind of 100: the window holds bytes 0 to 999 and byte 980 is too near
  // its end. new_start is 880, the 120 bytes from there move to the front, and reading resumes at
  // 1000 into window offset 120.
  if (new_start >= s && new_start < old_end) {
    // Forward, overlapping: keep [new_start, old_end), read what follows it.
    const int64_t keep = old_end - new_start;
    std::memmove(window, window + (new_start - s), static_cast<size_t>(keep));
    read_from = old_end;
    window_offset = static_cast<int>(keep);
    window_data_end_ = static_cast<int>(keep);
  } else if (new_start < s && s < new_start + w) {
    // Backward, overlapping: move the kept bytes up and read only the gap before them.
    const int64_t gap = s - new_start;
    // Bytes pushed past the window's end are dropped. With a window of 1000 at 5000 and new_start
    // 4700, the gap is 300, so 700 bytes are kept and 300 are read before them.
    const int64_t keep = std::min<int64_t>(window_data_end_, w - gap);
    std::memmove(window + gap, window, static_cast<size_t>(keep));
    window_data_end_ = static_cast<int>(keep);
    count = static_cast<int>(gap);
  } else {
    window_data_end_ = 0;
  }

  if (read_from < file_length_) {
    bool opened = false;
    platform::File* source = UseSourceFile(file, "RTBOp1", &opened);
    try {
      // ReadWindow takes its position from the file, and derives window_start_ from it, so this
      // seek has to come directly before it.
      source->Seek(read_from, platform::File::kBegin);
      ReadWindow(source, window, window_offset, count);
    } catch (const platform::FileException& e) {
      ReleaseSourceFile(opened, nullptr);
      RaiseExceptionError(e, "RTBOp1");
    } catch (...) {
      ReleaseSourceFile(opened, nullptr);
      throw;
    }
    ReleaseSourceFile(opened, "RTBOp2");
  } else if (count != 0) {
    Raise(ReportError::kReadPastEnd);
  } else {
    // Nothing left to read: the kept bytes are all the window holds.
    window_start_ = static_cast<int>(new_start);
  }
  *offset = static_cast<int>(a - window_start_);
}

// --- Separate copy -------------------------------------------------------------------------------

void CReportBook::GrowCopy(int64_t needed, const char* siteTag) {
  if (needed <= static_cast<int64_t>(copy_.size())) return;
  // Goes to the next step above `needed`, even from an exact multiple: two steps needed gives
  // three. Callers must fetch copy_.chars() again afterwards, as the block may have moved.
  const int64_t size = (needed / kCopyStep + 1) * kCopyStep;
  if (size > static_cast<int64_t>(platform::MemoryBlock::kMaxSize) ||
      !copy_.Grow(static_cast<size_t>(size))) {
    RaiseSystemError(siteTag, ENOMEM);
  }
}

// On entry *length is the number of bytes wanted, cut at the end of the file, or 0 to copy through
// the first delimiter; on return it is the number copied.
void CReportBook::CopyToSeparateBuffer(platform::File* file, char* window, int fileOffset,
                                       char delimiter, int* length) {
  bool opened = false;
  // Opening the file here lets the many window reads below share one handle.
  platform::File* source = UseSourceFile(file, "CTSBOp1", &opened);
  int64_t n = *length;
  try {
    window = UseWindow(window, "CTSBGL1");
    int offset = 0;
    ReadToBuffer(source, window, &offset, fileOffset);
    if (copy_.empty()) GrowCopy(kCopyStep - 1, "CTSBGL2");

    const int64_t start = fileOffset;
    if (n < 0) Raise(ReportError::kNegativeLength);
    if (n == 0) {
      // Count the bytes up to and including the delimiter, or to the end of the file.
      int64_t position = start;
      while (position < file_length_) {
        ReadToBuffer(source, window, &offset, static_cast<int>(position));
        const char* from = window + offset;
        // Only bytes up to window_data_end_ belong to the file; what follows in the buffer may be
        // left over from an earlier position.
        const int64_t available = window_data_end_ - offset;
        const void* hit = std::memchr(from, static_cast<unsigned char>(delimiter),
                                      static_cast<size_t>(available));
        if (hit != nullptr) {
          position += static_cast<const char*>(hit) - from + 1;
          break;
        }
        position += available;
      }
      n = position - start;
    } else if (start + n >= file_length_) {
      n = file_length_ - start;
    }

    int64_t copied = 0;
    while (copied < n) {
      // Counting may have moved the window far ahead, so the copy starts again from `start` and
      // asks for the offset anew for each piece.
      ReadToBuffer(source, window, &offset, static_cast<int>(start + copied));
      const int64_t piece = std::min<int64_t>(window_data_end_ - offset, n - copied);
      // The extra byte keeps room for the closing NUL.
      GrowCopy(copied + piece + 1, "CTSBGL3");
      std::memcpy(copy_.chars() + copied, window + offset, static_cast<size_t>(piece));
      copied += piece;
    }
    copy_.chars()[n] = '\0';
    copy_length_ = static_cast<int>(n);
    copy_offset_ = fileOffset;
  } catch (...) {
    ReleaseSourceFile(opened, nullptr);
    throw;
  }
  ReleaseSourceFile(opened, "CTSBOp2");
  *length = static_cast<int>(n);
}

// --- Text utilities ------------------------------------------------------------------------------

int CReportBook::CountVisibleChars(const char* text, int length) {
  bool inside_tag = false;
  int count = 0;
  // Where the stray mark lies: in the report when the text is the separate copy or the window.
  auto fail = [&](ReportError code, int i) {
    const char* at = text + i;
    int64_t offset = i;
    const char* where = "of the text";
    if (copy_.chars() != nullptr && at >= copy_.chars() && at < copy_.chars() + copy_length_) {
      // Turns an index in the copy into a file offset: byte 25 of a copy taken at 4000 is reported
      // as 4025.
      offset = int64_t{copy_offset_} + (at - copy_.chars());
      where = "of the report";
    } else if (window_.chars() != nullptr && at >= window_.chars() && at < window_.chars() + window_data_end_) {
      offset = int64_t{window_start_} + (at - window_.chars());
      where = "of the report";
    }
    RaiseDetail(code, "Found '%c' at byte %lld %s.", text[i], static_cast<long long>(offset), where);
  };
  for (int i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (inside_tag) {
      if (c == '<') fail(ReportError::kUnexpectedTagStart, i);
      if (c == '>') inside_tag = false;
    } else if (c == '<') {
      inside_tag = true;
    } else if (c == '>') {
      fail(ReportError::kUnexpectedTagEnd, i);
    } else if (c >= 0x21 && c <= 0x7F) {
      ++count;
    }
  }
  return count;
}

// Both ends are included and may come in either order. Bytes are replaced one for one, a CR LF
// pair becoming two blanks, so offsets into the text stay valid.
void CReportBook::CrLfToBlank(char* first, char* last) {
  if (first == nullptr || last == nullptr) return;
  if (last < first) std::swap(first, last);
  for (char* p = first; p <= last; ++p) {
    if (*p == '\r' || *p == '\n') *p = ' ';
  }
}

// The response side of the request engine: the sink a response is written into, and CgiOutput, the
// small writer every page and job of the engine writes through.
//
// A response is CGI-shaped: header lines (LF or CR LF), one empty line, then the body bytes. The
// engine never buffers: each CgiOutput call is one sink write, and a failed write is not reported
// (its bytes are lost), so a writer that failed half way leaves the response as far as it got.
//
// Sinks:
//   - FdOutputSink writes straight to a descriptor (the standard output of a CGI program).
//   - TempFileOutputSink keeps the response in an unlinked temporary file, so a workbook is never
//     held whole in memory, and it can be taken back (Reset) when an exception page must replace a
//     half-written answer. A workbook is not copied into it: the sink keeps the workbook's own file
//     (TakeFile) and reads the answer's end from there. Its owner (the HTTP server, or tabulon-cgi's
//     main) reads it back when the worker is done, and asks write_error() first: an answer that
//     could not be stored whole is never sent as if it were. To end a worker that hangs, the owner
//     seals the sink: Seal waits for a write in progress, and from then on every write and reset of
//     the worker is dropped, while the owner may still append (or replace) its own error answer.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

// Where the bytes of one response go.
class CgiOutputSink {
 public:
  virtual ~CgiOutputSink() = default;
  // Stores all `size` bytes after what was written before. False when they were not all stored (a
  // failed write, or a sealed sink): nothing is retried.
  virtual bool Write(const char* data, size_t size) = 0;
  // Discards everything written so far, so that what is written next is the whole response. False
  // when the sink cannot take back what it wrote (a pipe or terminal) or is sealed.
  virtual bool Reset() = 0;
  // Stores the whole content of the open file `fd`, which nobody changes any more, after what was
  // written before; the sink takes the descriptor and closes it. False when not all of it is stored.
  // This one copies the bytes through Write; a sink that can keep the file sends it from there.
  virtual bool TakeFile(int fd);
};

// Writes the content of the open file `fd` from its current position to `sink`, in blocks. False
// when it cannot be read or not all of it is stored.
bool CopyFileToSink(int fd, CgiOutputSink& sink);

// The reason an answer fails when the sink could not store all of it (`error`, an errno value).
std::string AnswerNotStoredText(int error);

// Writes to a descriptor it does not own, looping over partial writes and EINTR. Reset is refused.
class FdOutputSink final : public CgiOutputSink {
 public:
  explicit FdOutputSink(int fd) : fd_(fd) {}
  bool Write(const char* data, size_t size) override;
  bool Reset() override { return false; }

 private:
  int fd_;
};

// The process's standard output (descriptor 1), shared by every caller.
CgiOutputSink& StandardOutputSink();

// A response kept in an unlinked temporary file (mode 0600, never visible by name once Open returns).
//
// Threads: one worker writes (Write, Reset, TakeFile); its owner may at any time Seal, and after that
// Append, ReplaceContent and read. Every member locks, so Seal returns only once a write in progress
// is complete. Reading (Size, ReadAt) is meant for a sink whose worker is done or which is sealed.
class TempFileOutputSink final : public CgiOutputSink {
 public:
  TempFileOutputSink() = default;
  ~TempFileOutputSink() override;
  TempFileOutputSink(const TempFileOutputSink&) = delete;
  TempFileOutputSink& operator=(const TempFileOutputSink&) = delete;

  // Creates the file in `dir` (empty: $TMPDIR, else /tmp). False with a text naming the folder and
  // the system's reason in *error.
  bool Open(const std::string& dir, std::string* error);
  bool IsOpen() const { return fd_ >= 0; }

  // Worker side. All three are dropped (false) once the sink is sealed. TakeFile keeps the file as a
  // part of the answer, once; later writes follow it.
  bool Write(const char* data, size_t size) override;
  bool Reset() override;
  bool TakeFile(int fd) override;

  // The error (errno) of the first write that failed since the content was last replaced; 0 when
  // every byte was stored. Dropped writes of a sealed sink are no failure.
  int write_error() const;
  // Whether the answer ends with a file that TakeFile kept (a workbook sent whole).
  bool ends_with_file() const;

  // Owner side.
  // Waits for a write or reset in progress to end, then drops every later Write and Reset.
  void Seal();
  bool sealed() const;
  // Appends after whatever is there, sealed or not (the owner's own error answer).
  bool Append(const char* data, size_t size);
  // Replaces the whole content by `data`, sealed or not.
  bool ReplaceContent(const char* data, size_t size);

  // Bytes of the answer now (a kept file's included).
  int64_t Size() const;
  // Reads up to `size` bytes of the answer at `offset`: the count read (0 at the end), or -1 with
  // errno set.
  ssize_t ReadAt(int64_t offset, char* data, size_t size) const;
  // The temporary file's descriptor; owned by the sink and valid while it is open.
  int fd() const { return fd_; }

 private:
  bool WriteLocked(const char* data, size_t size);
  bool TruncateLocked();
  void DropFileLocked();
  int64_t FileSizeLocked(int fd) const;

  int fd_ = -1;
  bool sealed_ = false;  // guarded by mutex_, as are the members below
  int write_error_ = 0;
  // A kept file: its bytes follow the first kept_at_ bytes of the temporary file.
  int kept_fd_ = -1;
  int64_t kept_at_ = 0;
  int64_t kept_size_ = 0;
  bool kept_last_ = false;  // nothing was written after it
  mutable std::mutex mutex_;
};

// The writer the engine's pages use: each call is one write to the bound sink, and returns the writer
// so calls chain. Nothing is buffered and failures are silent.
class CgiOutput {
 public:
  // Binds standard output when `toStandardOutput` is set, else `sink`. True when a sink is bound.
  bool Init(bool toStandardOutput, CgiOutputSink* sink);
  // The text up to its NUL.
  CgiOutput& Write(const char* text);
  CgiOutput& Write(const char* data, size_t size);
  // The number in decimal, as "%d" writes it.
  CgiOutput& WriteInt(int32_t value);
  // Every character of the string, NULs included.
  CgiOutput& WriteString(const std::string& text);
  // The bytes of the file at `path`, copied in blocks (nothing when it cannot be opened).
  CgiOutput& CopyFile(const std::string& path);
  // The file at `path`, which nobody changes any more (a workbook this request made), as the rest of
  // the answer: the sink keeps it open and sends it from there where it can (TakeFile). False when it
  // cannot be opened or not all of it is stored.
  bool SendFile(const std::string& path);
  // Takes back what was written (the sink's Reset); false when the sink cannot.
  bool Reset();
  CgiOutputSink* sink() const { return sink_; }

 private:
  CgiOutputSink* sink_ = nullptr;
};

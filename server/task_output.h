// The output of one engine request: a temporary file, deleted from the file system as soon as it is
// created, that the worker writes its CGI response into and the service thread later sends.
//
// Two writers in turn: the worker, through Write and Reset, until it is done or the task is ended by
// force; then the owner (the service thread), through Append. Seal marks the hand-over of a task that is
// ended by force: it waits for a write in progress and from then on drops every write and reset of the
// worker, so that nothing the worker still does can reach the client after the owner's error page.
//
// Shared-owned: an abandoned worker may still hold it after the connection is gone.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class TaskOutput {
 public:
  // A new empty output in $TMPDIR (else /tmp), mode 0600, closed on exec, already unlinked. Null with
  // errno when it cannot be created.
  static std::shared_ptr<TaskOutput> Create();
  ~TaskOutput();
  TaskOutput(const TaskOutput&) = delete;
  TaskOutput& operator=(const TaskOutput&) = delete;

  // Worker side. False when the bytes were not written (sealed, or the file failed).
  bool Write(const void* data, size_t size);
  bool Write(const std::string& text) { return Write(text.data(), text.size()); }
  // Empties the output (the exception page replaces whatever was written).
  bool Reset();

  // Owner side.
  void Seal();
  bool sealed() const;
  bool Append(const std::string& text);
  // Reads from `offset` without moving the write position; the count, 0 at the end, -1 on error.
  ssize_t ReadAt(uint64_t offset, void* buffer, size_t size) const;

 private:
  explicit TaskOutput(int fd) : fd_(fd) {}
  bool WriteAll(const void* data, size_t size);

  const int fd_;
  mutable std::mutex mutex_;
  bool sealed_ = false;
};

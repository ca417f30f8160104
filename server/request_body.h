// The body of one request while it arrives and while its worker reads it.
//
// A short body is kept in memory. A longer one goes to an unnamed file (O_TMPFILE) in a folder, the
// work folder, as it arrives, so that many uploads in flight hold disk rather than memory; the file
// has no name, so it goes with the request however the request or the process ends. The worker sees
// either as one read-only range of bytes (the file mapped into memory, which the kernel pages in and
// out as it likes). A body that goes to a file claims its room in the folder first (WorkSpaceClaim),
// so that bodies still arriving count against the folder's free-space floor.
//
// One thread at a time: the service thread while the body arrives, then its worker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/work_space.h"
#include "platform/temporary_file.h"

class RequestBody {
 public:
  RequestBody() = default;
  ~RequestBody();
  RequestBody(const RequestBody&) = delete;
  RequestBody& operator=(const RequestBody&) = delete;

  // Makes room for a body of `length` bytes: memory when it is at most `inMemory`, else a new unnamed
  // file in `folder` (empty: the temporary folder, where nothing is claimed), which first claims
  // `room` bytes (at least `length`) of the folder's file system. False with the reason in *error when the claim is refused
  // (no_room(), NoRoomText) or the file cannot be made.
  bool Begin(int64_t length, size_t inMemory, const std::string& folder, uint64_t room, std::string* error);
  // Appends bytes; false with the reason in *error when the file cannot take them.
  bool Append(const char* data, size_t size, std::string* error);
  int64_t size() const;
  bool spooled() const { return file_.IsOpen(); }
  bool no_room() const { return no_room_; }
  // The room a spooled body claimed, which what the request saves from it may go on to use (an
  // upload's file); null for a body in memory.
  WorkSpaceClaim* room() { return spooled() ? &room_ : nullptr; }

  // The whole body as one range of bytes, valid as long as this object. For a spooled body the file is
  // mapped at the first call; an empty range when that fails.
  std::string_view View();

 private:
  WorkSpaceClaim room_;
  bool no_room_ = false;
  std::string memory_;
  platform::TemporaryFile file_;
  void* mapping_ = nullptr;
  size_t mapped_ = 0;
};

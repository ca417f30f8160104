/*
 * Collects a request body in a string or a temporary file, as Begin decides from its length; an
 * open file_ tells the other methods which one is in use. Append adds the bytes as they arrive,
 * and View then gives them as one range.
 */
#include "server/request_body.h"

#include <sys/mman.h>

#include <algorithm>

#include "platform/file.h"

RequestBody::~RequestBody() {
  if (mapping_ != nullptr) ::munmap(mapping_, mapped_);
}

bool RequestBody::Begin(int64_t length, size_t inMemory, const std::string& folder, uint64_t room,
                        std::string* error) {
  if (length <= static_cast<int64_t>(inMemory)) {
    memory_.reserve(static_cast<size_t>(length));
    return true;
  }
  // Claimed before the file is made, so a refused body leaves no file behind.
  if (!room_.Claim(folder, std::max(room, static_cast<uint64_t>(length)), error)) {
    no_room_ = true;
    return false;
  }
  try {
    file_.Create(folder);
  } catch (const platform::FileException& e) {
    *error = e.Message();
    return false;
  }
  return true;
}

bool RequestBody::Append(const char* data, size_t size, std::string* error) {
  if (!file_.IsOpen()) {
    memory_.append(data, size);
    return true;
  }
  if (!room_.Use(size, error)) return false;
  try {
    file_.Append(data, size);
  } catch (const platform::FileException& e) {
    *error = e.Message();
    return false;
  }
  return true;
}

int64_t RequestBody::size() const {
  return file_.IsOpen() ? static_cast<int64_t>(file_.size()) : static_cast<int64_t>(memory_.size());
}

std::string_view RequestBody::View() {
  if (!file_.IsOpen()) return memory_;
  // mmap refuses a length of zero, so an empty file gives an empty view. The mapping is made once
  // with the size at that moment, so call View after the last Append.
  if (mapping_ == nullptr && file_.size() > 0) {
    void* view = ::mmap(nullptr, static_cast<size_t>(file_.size()), PROT_READ, MAP_PRIVATE, file_.descriptor(), 0);
    if (view == MAP_FAILED) return std::string_view();
    mapping_ = view;
    mapped_ = static_cast<size_t>(file_.size());
  }
  return std::string_view(static_cast<const char*>(mapping_), mapped_);
}

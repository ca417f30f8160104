/*
 * Manages one realloc buffer whose pointer and size change together, so the size is the count of
 * bytes owned. A move empties its source, which leaves a single owner to free the buffer.
 */
#include "platform/memory_block.h"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace platform {

MemoryBlock::~MemoryBlock() { Free(); }

MemoryBlock::MemoryBlock(MemoryBlock&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MemoryBlock& MemoryBlock::operator=(MemoryBlock&& other) noexcept {
  if (this != &other) {
    Free();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

bool MemoryBlock::Grow(size_t size) {
  if (size <= size_) return true;
  if (size > kMaxSize) return false;
  // Kept in a local first: a failed realloc leaves the old block valid, and data_ must still point
  // to it.
  void* grown = std::realloc(data_, size);
  if (grown == nullptr) return false;
  data_ = static_cast<uint8_t*>(grown);
  std::memset(data_ + size_, 0, size - size_);
  size_ = size;
  return true;
}

void MemoryBlock::Free() {
  std::free(data_);
  data_ = nullptr;
  size_ = 0;
}

void MemoryBlock::Zero() { Zero(size_); }

void MemoryBlock::Zero(size_t bytes) {
  if (data_ != nullptr) std::memset(data_, 0, bytes < size_ ? bytes : size_);
}

}  // namespace platform

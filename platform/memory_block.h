// A grow-and-keep memory block: the stand-in for the movable global memory blocks that the
// reader and the engine keep their large buffers in.
//
// Contract: Grow keeps the existing bytes (new bytes are zero), never shrinks, and reports an
// allocation failure by returning false with the old contents intact. The owner frees the block
// (destructor or Free). Sizes that come from input must be checked by the caller against a limit
// before they reach Grow; Grow itself refuses sizes above kMaxSize.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

class MemoryBlock {
 public:
  // Largest block handed out: offsets inside blocks are 32-bit where they are observable.
  static constexpr size_t kMaxSize = size_t{0x7FFFFFFF};

  MemoryBlock() = default;
  ~MemoryBlock();
  MemoryBlock(const MemoryBlock&) = delete;
  MemoryBlock& operator=(const MemoryBlock&) = delete;
  MemoryBlock(MemoryBlock&& other) noexcept;
  MemoryBlock& operator=(MemoryBlock&& other) noexcept;

  // Makes the block hold at least `size` bytes. Returns false when the size is over kMaxSize or
  // memory is exhausted; the block is then unchanged.
  bool Grow(size_t size);
  // Frees the memory; the block is empty afterwards.
  void Free();
  // Sets every byte of the block to zero.
  void Zero();
  // Sets the first `bytes` bytes of the block (all of them when it is smaller) to zero.
  void Zero(size_t bytes);

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  char* chars() { return reinterpret_cast<char*>(data_); }
  const char* chars() const { return reinterpret_cast<const char*>(data_); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace platform

// A chunk's output cells copied out of the engine's buffers: the engine overwrites its cell array, texts
// and page entries when it analyses the next chunk, so a writer that goes on with a chunk while the engine
// analyses the next one works on such a copy.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "layout/out_cell_info.h"

class ChunkSnapshot {
 public:
  // Copies `pages` page entries of `chunk`, the first `cellCount` records of the cell array they name and
  // every text, link and font name those records point at.
  ChunkSnapshot(const tagOutChunkInfo& chunk, int32_t pages, int32_t cellCount);
  ChunkSnapshot(const ChunkSnapshot&) = delete;
  ChunkSnapshot& operator=(const ChunkSnapshot&) = delete;

  const tagOutChunkInfo* chunk() const { return &chunk_; }
  int32_t cellCount() const { return static_cast<int32_t>(cells_.size()); }
  // Whether a cell of the chunk is a picture.
  bool HasPictures() const;

 private:
  tagOutChunkInfo chunk_{};
  std::vector<tagOutPageInfo> pages_;
  std::vector<tagOutCellInfo> cells_;
  std::unique_ptr<char[]> bytes_;  // the texts, links and font names, each followed by a NUL
};

// A chunk's output cells copied out of the engine's buffers: the engine overwrites its cell array, texts
// and page entries when it analyses the next chunk, so a writer that goes on with a chunk while the engine
// analyses the next one works on such a copy.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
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

// The one thread on which a writer writes the chunks handed to it, one at a time: a thread of its own for
// the whole conversion (a report may have thousands of chunks). Its end waits for the chunk in hand.
class ChunkWriterThread {
 public:
  ChunkWriterThread() = default;
  ChunkWriterThread(const ChunkWriterThread&) = delete;
  ChunkWriterThread& operator=(const ChunkWriterThread&) = delete;
  ~ChunkWriterThread();

  // Runs `write` on the thread, which starts with the first chunk; the future tells when it has ended and
  // carries its failure. The chunk before must have ended. Throws std::system_error when there is no
  // thread to be had (then nothing was handed over).
  std::future<void> Run(std::function<void()> write);

 private:
  void Loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::packaged_task<void()> job_;
  bool stop_ = false;
  std::thread thread_;
};

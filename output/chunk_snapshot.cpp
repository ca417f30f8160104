/*
 * Copies a chunk's cells and the strings they point at into memory of its own, and runs jobs one
 * by one on a background thread. The snapshot first measures the strings, then allocates one block
 * and packs them into it, redirecting the copied records as it goes. The thread takes its work
 * from a single slot, job_, guarded by mutex_ together with stop_; failures travel back through
 * the job's future.
 */
#include "output/chunk_snapshot.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

namespace {

// Writers read a font name up to this many bytes.
constexpr size_t kMaxFontName = 255;

}  // namespace

ChunkSnapshot::ChunkSnapshot(const tagOutChunkInfo& chunk, int32_t pages, int32_t cellCount) : chunk_(chunk) {
  // Cleared first, so the early return below leaves neither pointer aimed at the engine's buffers.
  chunk_.pages = nullptr;
  chunk_.dominantFontFamily = nullptr;
  if (chunk.pages == nullptr || pages <= 0) return;
  pages_.assign(chunk.pages, chunk.pages + pages);
  chunk_.pages = pages_.data();
  // Every page entry names the same cell array; entries of pages without rows may name none.
  const tagOutCellInfo* source = nullptr;
  for (const tagOutPageInfo& page : pages_) {
    if (source == nullptr) source = page.cells;
  }
  if (source != nullptr && cellCount > 0) cells_.assign(source, source + cellCount);

  // Font names are shared by most cells: each distinct one is copied once.
  std::unordered_map<const char*, const char*> families;
  // This pass must count exactly what the copying pass writes, or the block overflows: a text of
  // length 5 takes 6 bytes with its NUL, one of negative length takes 1.
  size_t size = 0;
  auto familyLength = [](const char* family) { return strnlen(family, kMaxFontName); };
  if (chunk.dominantFontFamily != nullptr) {
    families.emplace(chunk.dominantFontFamily, nullptr);
    size += familyLength(chunk.dominantFontFamily) + 1;
  }
  for (const tagOutCellInfo& cell : cells_) {
    if (cell.text != nullptr) size += static_cast<size_t>(std::max(cell.length, 0)) + 1;
    if (cell.link != nullptr) size += std::strlen(cell.link) + 1;
    // The map is keyed by address, not by content: the same name at two addresses is copied twice.
    if (cell.fontFamily != nullptr && families.emplace(cell.fontFamily, nullptr).second) {
      size += familyLength(cell.fontFamily) + 1;
    }
  }
  bytes_ = std::make_unique<char[]>(std::max<size_t>(size, 1));
  char* at = bytes_.get();
  auto copy = [&at](const char* from, size_t length) {
    char* to = at;
    std::memcpy(to, from, length);
    to[length] = '\0';
    at += length + 1;
    return to;
  };
  for (auto& [from, to] : families) to = copy(from, familyLength(from));
  if (chunk.dominantFontFamily != nullptr) chunk_.dominantFontFamily = families[chunk.dominantFontFamily];
  for (tagOutCellInfo& cell : cells_) {
    if (cell.text != nullptr) cell.text = copy(cell.text, static_cast<size_t>(std::max(cell.length, 0)));
    if (cell.link != nullptr) cell.link = copy(cell.link, std::strlen(cell.link));
    if (cell.fontFamily != nullptr) cell.fontFamily = families[cell.fontFamily];
  }
  for (tagOutPageInfo& page : pages_) page.cells = page.cells != nullptr ? cells_.data() : nullptr;
}

bool ChunkSnapshot::HasPictures() const {
  return std::any_of(cells_.begin(), cells_.end(),
                     [](const tagOutCellInfo& cell) { return cell.contentKind == kContentImage; });
}

ChunkWriterThread::~ChunkWriterThread() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

std::future<void> ChunkWriterThread::Run(std::function<void()> write) {
  // Started before the job is stored: if no thread can be had, the exception leaves nothing handed
  // over and the caller can still do the work itself.
  if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
  std::packaged_task<void()> job(std::move(write));
  std::future<void> ended = job.get_future();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The slot holds one job; a job still waiting in it would be replaced and never run.
    job_ = std::move(job);
  }
  wake_.notify_one();
  return ended;
}

void ChunkWriterThread::Loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || job_.valid(); });
    // Looked at before stop_, so a job handed over just before destruction still runs. The lock is
    // released while it works, which lets Run and the destructor take the mutex.
    if (job_.valid()) {
      std::packaged_task<void()> job = std::move(job_);
      lock.unlock();
      job();  // a failure goes to the job's future
      lock.lock();
      continue;
    }
    return;  // stopped, nothing in hand
  }
}

// A chunk's copy stays whole when the engine's buffers are reused for the next chunk.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include "output/chunk_snapshot.h"

namespace {

TEST(ChunkSnapshot, KeepsEveryTextWhenTheEngineBuffersAreReused) {
  // Texts as the table layout keeps them: the link right after the text's NUL; one font name shared.
  std::string texts = std::string("Ann\0http://a.example/x\0", 23) + "12.50" + "Arial";
  std::vector<tagOutCellInfo> cells(3);
  cells[0].text = texts.data();
  cells[0].length = 3;
  cells[0].link = texts.data() + 4;
  cells[0].fontFamily = texts.data() + 28;
  cells[1].text = texts.data() + 23;
  cells[1].length = 5;  // not NUL-terminated: the length counts
  cells[1].fontFamily = texts.data() + 28;
  cells[2].text = nullptr;  // a background only
  std::vector<tagOutPageInfo> pages(3);
  pages[0] = {nullptr, 0, 0, 0, 0};  // a page without rows names no cells
  pages[1] = {cells.data(), 2, 0, 1, 0};
  pages[2] = {cells.data(), 1, 0, 1, 0};
  tagOutChunkInfo chunk{};
  chunk.pages = pages.data();
  chunk.dominantFontFamily = texts.data() + 28;
  chunk.dominantFontSize = 10;

  const ChunkSnapshot copy(chunk, 3, 3);
  std::fill(texts.begin(), texts.end(), '#');
  cells.assign(3, tagOutCellInfo{});
  pages.assign(3, tagOutPageInfo{});

  const tagOutChunkInfo* c = copy.chunk();
  ASSERT_EQ(copy.cellCount(), 3);
  EXPECT_EQ(c->pages[0].cells, nullptr);
  EXPECT_EQ(c->pages[1].cellCount, 2);
  const tagOutCellInfo* kept = c->pages[1].cells;
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(c->pages[2].cells, kept);
  EXPECT_EQ(std::string(kept[0].text, 3), "Ann");
  EXPECT_STREQ(kept[0].link, "http://a.example/x");
  EXPECT_EQ(std::string(kept[1].text, 5), "12.50");
  EXPECT_EQ(kept[1].link, nullptr);
  EXPECT_EQ(kept[2].text, nullptr);
  EXPECT_EQ(std::strncmp(kept[0].fontFamily, "Arial", 6), 0);
  EXPECT_EQ(kept[0].fontFamily, kept[1].fontFamily);
  EXPECT_EQ(c->dominantFontFamily, kept[0].fontFamily);
  EXPECT_EQ(c->dominantFontSize, 10);
}

TEST(ChunkSnapshot, ChunkWithoutPagesOrCells) {
  tagOutChunkInfo chunk{};
  const ChunkSnapshot none(chunk, 2, 5);
  EXPECT_EQ(none.chunk()->pages, nullptr);
  EXPECT_EQ(none.cellCount(), 0);
  std::vector<tagOutPageInfo> pages(1);
  chunk.pages = pages.data();
  const ChunkSnapshot empty(chunk, 1, 0);
  EXPECT_EQ(empty.cellCount(), 0);
  EXPECT_EQ(empty.chunk()->pages[0].cells, nullptr);
}

TEST(ChunkWriterThread, RunsChunksInTurnCarriesFailuresAndEndsAfterTheChunkInHand) {
  std::atomic<int> written{0};
  {
    ChunkWriterThread thread;
    const std::thread::id here = std::this_thread::get_id();
    std::thread::id there;
    thread.Run([&] { there = std::this_thread::get_id(); ++written; }).get();
    EXPECT_NE(there, here);
    std::future<void> failed = thread.Run([] { throw std::runtime_error("disk gone"); });
    EXPECT_THROW(failed.get(), std::runtime_error);
    // The last chunk is still being written when the thread's owner goes.
    thread.Run([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ++written;
    });
  }
  EXPECT_EQ(written.load(), 2);
}

}  // namespace

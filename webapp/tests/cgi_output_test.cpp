#include "webapp/cgi_output.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

std::string Content(const TempFileOutputSink& sink) {
  std::string text(static_cast<size_t>(sink.Size()), '\0');
  EXPECT_EQ(sink.ReadAt(0, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  return text;
}

TEST(CgiOutputTest, WritesChainInOrderAndStringsKeepTheirNuls) {
  CgiOutput unbound;
  EXPECT_FALSE(unbound.Init(false, nullptr));
  unbound.Write("lost");  // nothing bound: dropped quietly

  TempFileOutputSink sink;
  ASSERT_TRUE(sink.Open("", nullptr));
  CgiOutput out;
  ASSERT_TRUE(out.Init(false, &sink));
  const std::string withNul("a\0b", 3);
  out.Write("x=").WriteInt(-5).Write(";").WriteString(withNul).Write(withNul.c_str()).Write("\r\n");
  EXPECT_EQ(Content(sink), std::string("x=-5;a\0ba\r\n", 11));

  EXPECT_TRUE(out.Reset());  // an exception page replaces a half-written answer
  out.Write("page");
  EXPECT_EQ(Content(sink), "page");
}

TEST(CgiOutputTest, TheFileHasNoNameAndStandardOutputCannotBeTakenBack) {
  TempFileOutputSink sink;
  std::string error;
  EXPECT_FALSE(sink.Open("/nonexistent-folder-of-tabulon", &error));
  EXPECT_NE(error.find("/nonexistent-folder-of-tabulon"), std::string::npos);
  ASSERT_TRUE(sink.Open("", &error));
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", sink.fd());
  char target[4096] = {};
  ASSERT_GT(::readlink(link, target, sizeof target - 1), 0);
  EXPECT_NE(std::string(target).find("(deleted)"), std::string::npos) << target;
  EXPECT_FALSE(StandardOutputSink().Reset());
}

TEST(CgiOutputTest, SealingDropsEveryLaterWorkerWriteButNotTheOwnersAnswer) {
  TempFileOutputSink sink;
  ASSERT_TRUE(sink.Open("", nullptr));
  std::atomic<bool> stop{false};
  std::atomic<int> accepted{0};
  std::atomic<int> refused{0};
  // A worker that keeps writing whole blocks, as a hung conversion might.
  std::thread worker([&] {
    const std::string block(4096, 'w');
    while (!stop) {
      if (sink.Write(block.data(), block.size())) {
        ++accepted;
      } else {
        ++refused;
      }
    }
  });
  while (accepted < 10) std::this_thread::yield();
  sink.Seal();
  EXPECT_TRUE(sink.sealed());
  const int64_t sealedSize = sink.Size();
  EXPECT_EQ(sealedSize % 4096, 0);  // Seal waited for the write in progress: no torn block
  while (refused < 10) std::this_thread::yield();
  EXPECT_EQ(sink.Size(), sealedSize);
  EXPECT_FALSE(sink.Reset());

  const std::string page = "Content-Type: text/html\n\nended";
  EXPECT_TRUE(sink.Append(page.data(), page.size()));
  stop = true;
  worker.join();
  EXPECT_EQ(sink.Size(), sealedSize + static_cast<int64_t>(page.size()));
  EXPECT_TRUE(sink.ReplaceContent(page.data(), page.size()));
  EXPECT_EQ(Content(sink), page);
}

}  // namespace

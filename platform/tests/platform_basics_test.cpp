/*
 * Exercises the memory block, the system error text and the file class against the real operating
 * system. The file tests that need data write it to the temporary folder first, then open it again
 * through a second object.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <string>

#include <unistd.h>

#include "platform/file.h"
#include "platform/memory_block.h"
#include "platform/system_error.h"

namespace {

// The process id in the name keeps test processes that run at the same time from sharing a file.
std::string TempPath(const char* name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir ? dir : "/tmp") + "/tabulon_platform_" + std::to_string(::getpid()) + "_" + name;
}

TEST(MemoryBlock, GrowKeepsContentsZeroesTheRestAndNeverShrinks) {
  platform::MemoryBlock block;
  ASSERT_TRUE(block.Grow(4));
  std::memcpy(block.data(), "abcd", 4);
  ASSERT_TRUE(block.Grow(1 << 20));
  EXPECT_EQ(0, std::memcmp(block.data(), "abcd", 4));
  EXPECT_EQ(0, block.data()[(1 << 20) - 1]);
  // Asking for less than the block holds succeeds and changes nothing: the size stays 1048576. A
  // request above kMaxSize fails and also leaves the size alone.
  ASSERT_TRUE(block.Grow(16));
  EXPECT_EQ(size_t{1 << 20}, block.size());
  EXPECT_FALSE(block.Grow(platform::MemoryBlock::kMaxSize + 1));
  EXPECT_EQ(size_t{1 << 20}, block.size());
  block.Free();
  EXPECT_TRUE(block.empty());
}

TEST(SystemError, TextHasCodeAndSystemMessage) {
  EXPECT_EQ("Error (2): No such file or directory\r\n", platform::SystemErrorText(ENOENT));
}

TEST(File, WriteReadSeekAndLength) {
  const std::string path = TempPath("rw");
  {
    platform::File out;
    out.Open(path, platform::File::kCreateWrite);
    out.Write("hello world", 11);
    out.Close();
  }
  platform::File in;
  in.Open(path, platform::File::kRead);
  EXPECT_EQ(11u, in.GetLength());
  // Offset 6 of the 11 bytes leaves 5 to read, fewer than the buffer takes. The zero-filled buffer
  // supplies the terminator for the string comparison, and the next read returns 0 at the end of
  // the file instead of throwing.
  EXPECT_EQ(6u, in.Seek(6, platform::File::kBegin));
  char buffer[16] = {};
  EXPECT_EQ(5u, in.Read(buffer, sizeof buffer));
  EXPECT_STREQ("world", buffer);
  EXPECT_EQ(0u, in.Read(buffer, sizeof buffer));
  in.Close();
  std::remove(path.c_str());
}

TEST(File, FailuresCarryCauseErrnoAndPath) {
  platform::File file;
  try {
    file.Open("/nonexistent-dir/x.htm", platform::File::kRead);
    FAIL() << "no exception";
  } catch (const platform::FileException& e) {
    EXPECT_EQ(platform::FileException::kFileNotFound, e.cause());
    EXPECT_EQ(ENOENT, e.error());
    EXPECT_EQ("/nonexistent-dir/x.htm", e.path());
    EXPECT_EQ("Cannot open file /nonexistent-dir/x.htm: No such file or directory.", e.Message());
    char small[8];
    // The message does not fit in 8 bytes, so the call returns false and leaves an empty string,
    // not a cut one.
    EXPECT_FALSE(e.GetErrorMessage(small, sizeof small));
    EXPECT_STREQ("", small);
  }
}

TEST(File, WriterIsRefusedWhileAReaderHoldsTheFile) {
  const std::string path = TempPath("share");
  {
    // There is no Close call here: leaving the scope must let go of the file before the reader
    // opens it.
    platform::File out;
    out.Open(path, platform::File::kCreateWrite);
    out.Write("keep", 4);
  }
  platform::File reader;
  reader.Open(path, platform::File::kRead);
  platform::File writer;
  EXPECT_THROW(writer.Open(path, platform::File::kCreateWrite), platform::FileException);
  EXPECT_EQ(4u, reader.GetLength()) << "a refused writer must not truncate the file";
  reader.Close();
  std::remove(path.c_str());
}

}  // namespace

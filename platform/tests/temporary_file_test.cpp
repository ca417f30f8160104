/*
 * Exercises a nameless temporary file in a scratch folder: bytes are appended, read back in blocks
 * and copied into an ordinary file, and creation in a missing folder must throw. Since the file
 * never shows up in a listing, the fixture looks from two sides: Names() lists the folder, and
 * OpenInFolder() finds the open descriptor through /proc/self/fd.
 */
#include "platform/temporary_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

class TemporaryFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tabulon-spill-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The names in the folder, hidden ones included.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) names.push_back(entry.path().filename());
    return names;
  }
  // The descriptors of this process on an unnamed or removed file of the folder.
  size_t OpenInFolder() const {
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      // The link of a nameless file still begins with its folder, so a prefix test finds it. An
      // entry that cannot be read gives an empty path and is not counted.
      const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
      if (target.rfind(dir_ + "/", 0) == 0) ++count;
    }
    return count;
  }

  std::string dir_;
};

std::string Bytes(size_t size) {
  std::string bytes(size, '\0');
  // The i / 251 term keeps the pattern from repeating every 256 bytes, so swapped blocks are
  // noticed: byte 0 is 0 but byte 256 is 1.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return bytes;
}

// The file has no name in its folder from the start, gives its bytes back whole and in order in
// exact blocks and into a File, and is gone once closed.
TEST_F(TemporaryFileTest, HoldsItsBytesWithoutANameAndIsGoneWhenClosed) {
  const std::string bytes = Bytes(200000);
  {
    platform::TemporaryFile spill;
    spill.Create(dir_);
    ASSERT_TRUE(spill.IsOpen());
    EXPECT_TRUE(Names().empty());
    EXPECT_EQ(OpenInFolder(), 1u);
    // Appends pieces of 70001, 70001 and 59998 bytes, so their edges do not line up with the
    // blocks read below.
    for (size_t at = 0; at < bytes.size(); at += 70001) spill.Append(bytes.data() + at, std::min<size_t>(70001, bytes.size() - at));
    EXPECT_EQ(spill.size(), bytes.size());

    for (size_t block : {size_t{1024}, size_t{65536}, size_t{333}}) {
      std::string back;
      std::vector<size_t> sizes;
      spill.CopyTo(0, bytes.size(), [&](const char* data, size_t count) { back.append(data, count), sizes.push_back(count); },
                   block);
      EXPECT_EQ(back, bytes);
      // Only the last block may be short: with 1024 there are 195 full ones and a rest of 320
      // bytes.
      for (size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], block);
    }
    std::string part;
    spill.CopyTo(70000, 5, [&](const char* data, size_t count) { part.append(data, count); }, 2);
    EXPECT_EQ(part, bytes.substr(70000, 5));

    platform::File out;
    out.Open(dir_ + "/out.bin", platform::File::kCreateWrite);
    out.Write("head", 4);
    spill.AppendTo(0, bytes.size(), out);
    // Starts in the middle after a copy of the whole, so the offset must count from the start of
    // the file and not from where the last read ended.
    spill.AppendTo(123456, 1000, out);
    out.Write("tail", 4);
    out.Close();
    std::ifstream in(dir_ + "/out.bin", std::ios::binary);
    std::ostringstream written;
    written << in.rdbuf();
    EXPECT_EQ(written.str(), "head" + bytes + bytes.substr(123456, 1000) + "tail");
    EXPECT_TRUE(Names() == std::vector<std::string>{"out.bin"});
  }
  // Leaving the block destroyed spill, and its descriptor must be closed with it.
  EXPECT_EQ(OpenInFolder(), 0u);
}

TEST_F(TemporaryFileTest, AFolderThatCannotTakeItIsAFileError) {
  platform::TemporaryFile spill;
  try {
    spill.Create(dir_ + "/missing");
    FAIL() << "created in a missing folder";
  } catch (const platform::FileException& e) {
    EXPECT_EQ(e.cause(), platform::FileException::kFileNotFound);
    // The exception carries the folder that was asked for, as the file itself has no name to
    // report.
    EXPECT_EQ(e.path(), dir_ + "/missing");
  }
  EXPECT_FALSE(spill.IsOpen());
}

}  // namespace

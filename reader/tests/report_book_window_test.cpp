// The read window and the separate copy, on generated files larger and smaller than the window.
#include <gtest/gtest.h>

#include <sys/types.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "reader/report_book.h"
#include "reader/tests/report_fixture_files.h"

namespace {

constexpr int kStep = CReportBook::kLookBehind;
constexpr int kCap = CReportBook::kWindowCap;

// Letters that depend on their own offset, so a byte read from the wrong place is very likely to
// differ; no '<', so the layout scan of Init finds nothing and stops at the end.
std::string OffsetText(size_t length) {
  std::string text(length, 'a');
  for (size_t i = 0; i < length; ++i) {
    text[i] = static_cast<char>('a' + (i * 2654435761u >> 7) % 26);
  }
  return text;
}

// A reader whose Init read the file and gave up on its layout (13): its window stays usable.
void OpenUnrecognised(CReportBook& book, const std::string& path) {
  ASSERT_EQ(InitCode(book, path), 13);
}

// Requests `offset` and checks the window against the file: the requested byte and every valid byte.
void ExpectWindowMirrorsFile(CReportBook& book, const std::string& content, int offset) {
  int at = -1;
  book.ReadToBuffer(nullptr, nullptr, &at, offset);
  const int start = book.window_start();
  const int end = book.window_data_end();
  ASSERT_GE(at, 0);
  ASSERT_LT(at, end) << "offset " << offset;
  EXPECT_EQ(start + at, offset);
  EXPECT_EQ(end, std::min<int64_t>(book.window_size(), static_cast<int64_t>(content.size()) - start))
      << "offset " << offset;
  ASSERT_EQ(std::memcmp(book.window(), content.data() + start, static_cast<size_t>(end)), 0)
      << "window at " << start << " differs from the file, after asking for " << offset;
}

TEST(ReportBookWindow, SizeFollowsTheFileLength) {
  ReportFixtureFiles files;
  struct Case {
    size_t length;
    int window;
  } cases[] = {
      {0, kStep},          {100000, kStep},       {146431, kStep},
      {146432, 2 * kStep}, {10000000, kCap},
  };
  for (const Case& c : cases) {
    CReportBook book;
    const std::string path = files.Write("sized.htm", OffsetText(c.length));
    OpenUnrecognised(book, path);
    EXPECT_EQ(book.window_size(), c.window) << c.length;
    EXPECT_EQ(book.file_length(), static_cast<int>(c.length));
  }
}

TEST(ReportBookWindow, WalkOnATenMegabyteFile) {
  ReportFixtureFiles files;
  const std::string content = OffsetText(10000000);
  CReportBook book;
  OpenUnrecognised(book, files.Write("ten.htm", content));
  int at = -1;
  book.ReadToBuffer(nullptr, nullptr, &at, 0);
  ASSERT_EQ(book.window_start(), 0);

  book.ReadToBuffer(nullptr, nullptr, &at, 5000000);
  EXPECT_EQ(book.window_start(), 4852544);
  EXPECT_EQ(at, kStep);

  const int reads = book.window_reads();
  book.ReadToBuffer(nullptr, nullptr, &at, 4900000);
  EXPECT_EQ(book.window_reads(), reads);
  EXPECT_EQ(at, 4900000 - 4852544);

  const int64_t bytes = book.window_bytes_read();
  book.ReadToBuffer(nullptr, nullptr, &at, 4800000);
  EXPECT_EQ(book.window_bytes_read() - bytes, 200000);
  EXPECT_EQ(book.window_start(), 4800000 - kStep);
  EXPECT_EQ(at, kStep);
  ExpectWindowMirrorsFile(book, content, 4800000);

  // Near the start the byte keeps its own offset.
  book.ReadToBuffer(nullptr, nullptr, &at, 1000);
  EXPECT_EQ(book.window_start(), 0);
  EXPECT_EQ(at, 1000);
}

TEST(ReportBookWindow, EveryValidByteEqualsTheFileWhereverTheWindowMoves) {
  ReportFixtureFiles files;
  // Just over the window, so the window can hold the file's tail with less than a window of data.
  const int length = kCap + 3 * kStep + 777;
  const std::string content = OffsetText(static_cast<size_t>(length));
  CReportBook book;
  OpenUnrecognised(book, files.Write("window.htm", content));

  // A window holding the tail with its data end just inside the last 1,024 bytes (reached by a
  // backward move), then a request into those bytes: the forward move must not keep bytes past the
  // valid end.
  const int tail_start = length - (kCap - 600);
  std::vector<int> offsets = {0,         length - 1, kCap - kCap / 2, kCap - 1024,
                              kCap - 1025, kCap - 1, kCap,            kCap + 1,
                              tail_start + kStep, tail_start + kCap - 800, 0, length - 1,
                              length - kStep - 1};
  std::mt19937 random(20261217);
  std::uniform_int_distribution<int> any(0, length - 1);
  for (int i = 0; i < 400; ++i) {
    const int previous = offsets.back();
    switch (i % 4) {
      case 0: offsets.push_back(any(random)); break;
      case 1: offsets.push_back(std::min(length - 1, previous + kCap - kStep - 1024 + i % 50)); break;
      case 2: offsets.push_back(std::max(0, previous - kStep - 1 - i)); break;
      default: offsets.push_back(std::max(0, length - 1 - i * 97)); break;
    }
  }
  for (int offset : offsets) {
    ExpectWindowMirrorsFile(book, content, offset);
    if (HasFatalFailure()) return;
  }
}

TEST(ReportBookWindow, OffsetAtTheEndIsAProgrammingError) {
  ReportFixtureFiles files;
  CReportBook book;
  OpenUnrecognised(book, files.Write("short.htm", OffsetText(5000)));
  int at = 0;
  const Thrown thrown = ThrownBy([&] { book.ReadToBuffer(nullptr, nullptr, &at, 5000); });
  EXPECT_EQ(thrown.code, 1005);
  EXPECT_EQ(thrown.text, "Programming Error, please contract the author of the software(Error Code:1005)");
}

TEST(ReportBookWindow, ReadWindowRefusesBadArguments) {
  ReportFixtureFiles files;
  const std::string path = files.Write("args.htm", OffsetText(5000));
  CReportBook book;
  OpenUnrecognised(book, path);
  platform::File file;
  file.Open(path, platform::File::kRead);
  char* window = const_cast<char*>(book.window());
  struct Case {
    platform::File* file;
    char* window;
    int offset;
    int code;
  } cases[] = {
      {nullptr, window, 0, 1001},
      {&file, nullptr, 0, 1002},
      {&file, window, -1, 1003},
      {&file, window, book.window_size() + 1, 1003},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ThrownBy([&] { book.ReadWindow(c.file, c.window, c.offset, 0); }).code, c.code);
  }
  // A counted read past the end is reported, not thrown.
  file.Seek(4000, platform::File::kBegin);
  EXPECT_EQ(book.ReadWindow(&file, window, 0, 2000), ReportError::kShortRead);
}

TEST(ReportBookCopy, UpToADelimiterOrAByteCount) {
  ReportFixtureFiles files;
  CReportBook book;
  OpenUnrecognised(book, files.Write("div.htm", "<div id=a>rest of it"));
  int length = 0;
  book.CopyToSeparateBuffer(nullptr, nullptr, 0, '>', &length);
  EXPECT_EQ(length, 10);
  EXPECT_STREQ(book.copy_text(), "<div id=a>");
  EXPECT_EQ(book.copy_offset(), 0);

  length = 0;  // no delimiter: to the end of the file
  book.CopyToSeparateBuffer(nullptr, nullptr, 5, '#', &length);
  EXPECT_EQ(length, 15);
  EXPECT_STREQ(book.copy_text(), "id=a>rest of it");

  length = 1000;  // cut at the end of the file
  book.CopyToSeparateBuffer(nullptr, nullptr, 10, 0, &length);
  EXPECT_EQ(length, 10);
  EXPECT_STREQ(book.copy_text(), "rest of it");
}

TEST(ReportBookCopy, AcrossWindowMovesAndGrowingPastItsFirstSize) {
  ReportFixtureFiles files;
  const int length = kCap + 4 * kStep;
  const std::string content = OffsetText(static_cast<size_t>(length));
  CReportBook book;
  OpenUnrecognised(book, files.Write("copy.htm", content));
  int at = 0;
  book.ReadToBuffer(nullptr, nullptr, &at, 0);

  const int from = kCap - 100000;
  int count = 400000;
  book.CopyToSeparateBuffer(nullptr, nullptr, from, 0, &count);
  ASSERT_EQ(count, 400000);
  EXPECT_EQ(book.copy_length(), count);
  EXPECT_EQ(std::memcmp(book.copy_text(), content.data() + from, static_cast<size_t>(count)), 0);
  EXPECT_EQ(book.copy_text()[count], '\0');

  // The whole file, in window-sized pieces.
  count = length;
  book.CopyToSeparateBuffer(nullptr, nullptr, 0, 0, &count);
  ASSERT_EQ(count, length);
  EXPECT_EQ(std::memcmp(book.copy_text(), content.data(), static_cast<size_t>(count)), 0);
}

TEST(ReportBookOpen, EmptyFileIsNotAWebPage) {
  ReportFixtureFiles files;
  CReportBook book;
  EXPECT_EQ(InitCode(book, files.Write("empty.htm", "")), 13);
  EXPECT_FALSE(book.initialised());
}

TEST(ReportBookOpen, FilesOfTwoGigabytesAreRefusedBeforeReading) {
  ReportFixtureFiles files;
  const std::string path = files.Write("huge.htm", "");
  ASSERT_EQ(::truncate(path.c_str(), off_t{1} << 31), 0);
  CReportBook book;
  EXPECT_EQ(InitCode(book, path), -1);
  EXPECT_EQ(book.window_reads(), 0);
  EXPECT_EQ(book.window_size(), 0);
  EXPECT_NE(LastFailureText().find("2 GiB"), std::string::npos) << LastFailureText();
}

TEST(ReportBookOpen, MissingFileAndEmptyPath) {
  ReportFixtureFiles files;
  CReportBook book;
  EXPECT_EQ(InitCode(book, files.folder() + "/none.htm"), -1);
  const std::string text = LastFailureText();
  EXPECT_EQ(text.rfind("Runtime exception[RBC][InitOp2]:", 0), 0u) << text;
  EXPECT_EQ(InitCode(book, ""), 1);
  EXPECT_EQ(LastFailureText(), "Initial Fail, the file name is NULL(Error Code:1)");
}

}  // namespace

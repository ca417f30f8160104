#include "webapp/cgi_output.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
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

// A workbook is not copied into the answer's file: the sink keeps the workbook's own file open and
// reads the answer's end from there, whatever happens to the file's name meanwhile.
TEST(CgiOutputTest, AKeptFileIsTheAnswersEndWithoutACopy) {
  TempFileOutputSink sink;
  ASSERT_TRUE(sink.Open("", nullptr));
  char name[] = "/tmp/tabulon-kept-XXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  std::string book;
  for (int i = 0; book.size() < 200000; ++i) book += std::to_string(i) + ";";
  ASSERT_EQ(::write(fd, book.data(), book.size()), static_cast<ssize_t>(book.size()));
  ::lseek(fd, 0, SEEK_SET);
  ::unlink(name);  // the request removes its workbook before the answer is sent

  CgiOutput out;
  ASSERT_TRUE(out.Init(false, &sink));
  out.Write("Content-type:x\n\n");
  ASSERT_TRUE(sink.TakeFile(fd));
  EXPECT_TRUE(sink.ends_with_file());
  EXPECT_EQ(Content(sink), "Content-type:x\n\n" + book);
  struct stat own {};
  ASSERT_EQ(::fstat(sink.fd(), &own), 0);
  EXPECT_EQ(own.st_size, 16) << "the head alone is in the answer's own file";
  out.Write("more");  // what follows comes after it
  EXPECT_FALSE(sink.ends_with_file());
  EXPECT_EQ(Content(sink), "Content-type:x\n\n" + book + "more");
  EXPECT_TRUE(out.Reset());
  EXPECT_EQ(Content(sink), "");
  EXPECT_FALSE(out.SendFile("/nonexistent-file-of-tabulon"));
  EXPECT_EQ(sink.write_error(), 0);
}

// A write that the file system refuses (a file size limit stands in for a full disk) is remembered
// until the content it belonged to is replaced, so the owner never sends a cut-off answer as whole.
TEST(CgiOutputTest, AFailedWriteIsRememberedUntilTheContentIsReplaced) {
  TempFileOutputSink sink;
  ASSERT_TRUE(sink.Open("", nullptr));
  struct sigaction ignore {}, saved {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &saved);
  rlimit limit{}, small{};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  small = limit;
  small.rlim_cur = 4096;
  ::setrlimit(RLIMIT_FSIZE, &small);
  const std::string block(3000, 'b');
  EXPECT_TRUE(sink.Write(block.data(), block.size()));
  EXPECT_FALSE(sink.Write(block.data(), block.size()));
  const int error = sink.write_error();
  ::setrlimit(RLIMIT_FSIZE, &limit);
  ::sigaction(SIGXFSZ, &saved, nullptr);
  EXPECT_EQ(error, EFBIG);
  EXPECT_NE(AnswerNotStoredText(error).find("File too large"), std::string::npos);
  EXPECT_TRUE(sink.Reset());
  EXPECT_EQ(sink.write_error(), 0);
}

}  // namespace

#include "common/work_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "common/system_utils.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;

constexpr char kDigits[] = "0123456789abcdef0123456789abcdef";

class WorkFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/tabulon-work-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  void Put(const std::string& name, time_t mtime = 0) {
    std::ofstream(dir_ + "/" + name) << "x";
    if (mtime != 0) {
      const timespec times[2] = {{mtime, 0}, {mtime, 0}};
      ::utimensat(AT_FDCWD, (dir_ + "/" + name).c_str(), times, 0);
    }
  }
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.insert(entry.path().filename());
    return names;
  }
  std::string dir_;
};

// A pid that no process has: a child that has ended and been reaped.
pid_t GonePid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

TEST(WorkFileNamesTest, EngineNamesAndTheirOwners) {
  const std::string pid = std::to_string(::getpid());
  struct Case {
    std::string name;
    bool engine;
    pid_t owner;
  } cases[] = {
      {std::string("rep") + kDigits + "-" + pid + ".htm", true, ::getpid()},
      {std::string("rep") + kDigits + "-" + pid + ".tmp.html", true, ::getpid()},
      {std::string("rep") + kDigits + "-" + pid + ".", true, ::getpid()},
      {std::string(".rep") + kDigits + "-" + pid + ".tmp.Ab12Cd.tmp", false, ::getpid()},  // an output temporary
      {std::string(".rep") + kDigits + "-" + pid + ".xls", false, 0},  // hidden, but not a temporary
      {std::string("rep") + kDigits + ".prv.htm", true, 0},            // a kept preview has no owner
      {"rep1A2B.htm", true, 0},                                         // an older release's names
      {"rep0123456789ABCDEF.tmp.html", true, 0},
      {std::string("rep") + kDigits + "-0.htm", true, 0},
      {std::string("rep") + kDigits + "-" + pid + "htm", true, 0},  // no dot after the pid
      {std::string("rep") + "0123456789abcdef0123456789abcde" + "-" + pid + ".htm", true, 0},  // 31 digits
      {"report.htm", false, 0},  // a user's report
      {"rep.htm", false, 0},
      {"rep-1.htm", false, 0},
      {"Rep1A2B.htm", false, 0},
      {"mine.htm", false, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsEngineFileName(c.name), c.engine) << c.name;
    EXPECT_EQ(WorkFileOwner(c.name), c.owner) << c.name;
  }
}

TEST_F(WorkFilesTest, LeftoversOfGoneProcessesGoAndNothingElse) {
  const std::string gone = std::to_string(GonePid());
  const std::string self = std::to_string(::getpid());
  const std::string parent = std::to_string(::getppid());  // a live process
  Put(std::string("rep") + kDigits + "-" + gone + ".htm");
  Put(std::string(".rep") + kDigits + "-" + gone + ".xls.Zz9Yy8.tmp");
  Put(std::string("rep") + kDigits + "-" + self + ".tmp");  // a new process has made nothing yet
  Put(std::string("rep") + kDigits + "-" + parent + ".htm");
  Put(std::string(".rep") + kDigits + "-" + parent + ".tmp.Zz9Yy8.tmp");
  // Last written before the live process of its pid started: a gone process's, whose pid came back.
  platform::ProcessStart started;
  ASSERT_TRUE(platform::ReadProcessStart(::getppid(), &started));
  Put(std::string("rep") + kDigits + "-" + parent + ".xls", started.time - kPidReuseSlack - 5);
  Put(std::string("rep") + kDigits + "-" + parent + ".tmp.html", started.time - kPidReuseSlack + 5);  // within the slack
  Put(std::string("rep") + kDigits + ".prv.htm");
  Put("rep1A2B.htm");
  Put("report.htm");
  Put(".hidden.tmp");
  fs::create_directory(dir_ + "/rep" + kDigits + "-" + gone + ".d");  // not a plain file
  fs::create_symlink(dir_ + "/report.htm", dir_ + "/rep" + kDigits + "-" + gone + ".lnk");
  RemoveLeftoverWorkFiles(dir_);
  EXPECT_EQ(Names(), (std::set<std::string>{std::string("rep") + kDigits + "-" + parent + ".htm",
                                            std::string(".rep") + kDigits + "-" + parent + ".tmp.Zz9Yy8.tmp",
                                            std::string("rep") + kDigits + "-" + parent + ".tmp.html",
                                            std::string("rep") + kDigits + ".prv.htm", "rep1A2B.htm", "report.htm",
                                            ".hidden.tmp", std::string("rep") + kDigits + "-" + gone + ".d",
                                            std::string("rep") + kDigits + "-" + gone + ".lnk"}));
  EXPECT_TRUE(fs::exists(dir_ + "/report.htm"));

  // At the end of a process: its own files go, a live other's stay.
  Put(std::string("rep") + kDigits + "-" + self + ".tmp");
  Put(std::string(".rep") + kDigits + "-" + self + ".tmp.Zz9Yy8.tmp");
  RemoveWorkFilesOf(dir_ + "/", ::getpid());
  EXPECT_EQ(Names().count(std::string("rep") + kDigits + "-" + self + ".tmp"), 0u);
  EXPECT_EQ(Names().count(std::string(".rep") + kDigits + "-" + self + ".tmp.Zz9Yy8.tmp"), 0u);
  EXPECT_EQ(Names().count(std::string("rep") + kDigits + "-" + parent + ".htm"), 1u);
}

// A program that runs once per request sweeps at its start, but one sweep a minute does for all.
TEST_F(WorkFilesTest, StartsSweepAtMostOnceAMinute) {
  const std::string gone = std::to_string(GonePid());
  const auto leftover = [&](const char* ext) { return std::string("rep") + kDigits + "-" + gone + "." + ext; };
  const time_t start = 1'000'000;
  Put(leftover("a"));
  SweepWorkFolderNowAndThen(dir_, start);
  EXPECT_EQ(Names(), std::set<std::string>{kWorkFolderSweepStamp});
  Put(leftover("b"));
  Put(std::string("rep") + kDigits + ".prv.htm", start - kKeptPreviewLifetime - 5);
  SweepWorkFolderNowAndThen(dir_, start + kWorkFolderSweepInterval - 1);
  EXPECT_EQ(Names().size(), 3u);  // swept a moment ago
  SweepWorkFolderNowAndThen(dir_, start + kWorkFolderSweepInterval);
  EXPECT_EQ(Names(), std::set<std::string>{kWorkFolderSweepStamp});
  // A stamp from the future (the clock was set back) is an old one.
  Put(leftover("c"));
  SweepWorkFolderNowAndThen(dir_, start);
  EXPECT_EQ(Names(), std::set<std::string>{kWorkFolderSweepStamp});
  // A stamp that is a link is not followed, and the folder is swept all the same.
  fs::remove(dir_ + "/" + kWorkFolderSweepStamp);
  Put("target", start);
  fs::create_symlink(dir_ + "/target", dir_ + "/" + kWorkFolderSweepStamp);
  Put(leftover("d"));
  SweepWorkFolderNowAndThen(dir_, start + 1);
  EXPECT_EQ(Names(), (std::set<std::string>{kWorkFolderSweepStamp, "target"}));
  struct stat target {};
  ASSERT_EQ(::stat((dir_ + "/target").c_str(), &target), 0);
  EXPECT_EQ(target.st_mtime, start);
}

TEST_F(WorkFilesTest, AKeptPreviewIsFoundByItsIdAndSweptAfterAnHour) {
  char path[kMaxPath];
  ASSERT_NE(MakeUniqueFile(dir_.c_str(), "tmp.html", path, sizeof path), 0u);
  std::string id;
  ASSERT_TRUE(KeepForPreview(path, &id));
  EXPECT_TRUE(IsPreviewId(id));
  EXPECT_FALSE(fs::exists(path));
  std::string kept;
  ASSERT_TRUE(FindKeptPreview(dir_, id, &kept));
  EXPECT_EQ(kept, dir_ + "/rep" + id + ".prv.tmp.html");
  EXPECT_EQ(WorkFileOwner(fs::path(kept).filename()), 0);  // it outlives its maker
  EXPECT_FALSE(FindKeptPreview(dir_, std::string(32, '0'), &kept));
  EXPECT_FALSE(FindKeptPreview(dir_, "../" + id, &kept));

  const time_t now = std::time(nullptr);
  Put(std::string("rep") + kDigits + ".prv.htm", now - kKeptPreviewLifetime - 5);
  Put("rep0123456789ABCDEF.tmp.html", now - kKeptPreviewLifetime - 5);  // an older release's kept upload
  Put("rep0123456789ABCDEF.htm", now - kKeptPreviewLifetime - 5);      // not a kept file
  Put("old-report.htm", now - kKeptPreviewLifetime - 5);
  SweepKeptPreviews(dir_, now);
  EXPECT_EQ(Names(), (std::set<std::string>{"rep" + id + ".prv.tmp.html", "rep0123456789ABCDEF.htm",
                                            "old-report.htm"}));
}

TEST_F(WorkFilesTest, MoveToNewNameNeverReplaces) {
  Put("a");
  Put("b");
  EXPECT_FALSE(MoveToNewName(dir_ + "/a", dir_ + "/b"));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_TRUE(MoveToNewName(dir_ + "/a", dir_ + "/c"));
  EXPECT_EQ(Names(), (std::set<std::string>{"b", "c"}));
}

}  // namespace

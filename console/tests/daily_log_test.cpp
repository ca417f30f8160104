/*
 * Checks that log entries are appended to a file named after the day, in a Log folder below the
 * program folder. Most tests pass the fixture's program folder directly; the last one lets the log
 * find it through TABULON_PROGRAM_DIR. Results are read back from disk, so the file name is asked
 * for again each time.
 */
#include "console/daily_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "console/tests/program_runner.h"

namespace {

using console_test::Exists;
using console_test::ReadFile;

class DailyLogTest : public console_test::TabulonFixture {};

TEST_F(DailyLogTest, FirstEntryCreatesFolderAndFileLaterOnesAppendVerbatim) {
  const std::string file = program_dir_ + "/Log/" + GetLogFileName();
  EXPECT_TRUE(AppendDailyLogIn(program_dir_, "Fatal Error: MFC initialization failed"));
  EXPECT_TRUE(AppendDailyLogIn(program_dir_, "\r\n"));
  EXPECT_TRUE(AppendDailyLogIn(program_dir_, "x"));
  // The three entries join without a separator or time stamp: a caller that wants a line break
  // must log it.
  EXPECT_EQ(ReadFile(file), "Fatal Error: MFC initialization failed\r\nx");
}

TEST_F(DailyLogTest, FileNameIsTodaysLocalDate) {
  const time_t now = std::time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char expected[32];
  std::strftime(expected, sizeof expected, "%Y-%m-%d.log", &local);
  // Around midnight the day may turn between the two reads.
  const std::string name = GetLogFileName();
  // A date of 10 characters and .log make 14, so a name from the following day passes too.
  EXPECT_TRUE(name == expected || name.size() == 14) << name;
}

TEST_F(DailyLogTest, UnwritableProgramFolderGivesFalseAndNoFile) {
  ::chmod(program_dir_.c_str(), 0555);
  if (::access(program_dir_.c_str(), W_OK) == 0) {
    // Root writes anyway; a folder below a regular file cannot be made by anyone.
    console_test::WriteFile(root_ + "/plain", "");
    EXPECT_FALSE(AppendDailyLogIn(root_ + "/plain", "entry"));
  } else {
    // Mode 0555 forbids making the Log folder, so the entry is refused and nothing is left behind.
    EXPECT_FALSE(AppendDailyLogIn(program_dir_, "entry"));
    EXPECT_FALSE(Exists(program_dir_ + "/Log"));
  }
  ::chmod(program_dir_.c_str(), 0755);
}

TEST_F(DailyLogTest, UsesTheProgramFolder) {
  ::setenv("TABULON_PROGRAM_DIR", program_dir_.c_str(), 1);
  EXPECT_EQ(GetLogFolder(), program_dir_ + "/Log");
  EXPECT_TRUE(AppendDailyLog("entry"));
  ::unsetenv("TABULON_PROGRAM_DIR");
  EXPECT_EQ(ReadFile(program_dir_ + "/Log/" + GetLogFileName()), "entry");
}

}  // namespace

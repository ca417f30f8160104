/*
 * Exercises the system helpers: error text, URL encoding, file-time text, the choice of a work
 * folder and the creation of unique files in it. The tests that depend on the folder settings
 * derive from WorkDirTest, which gives each one a fresh settings root and an environment without
 * TMP, TEMP and TMPDIR. Order matters inside a test, since later steps build on the variables,
 * settings and buffers that earlier ones left. The environment and the fallback switch belong to
 * the whole process, so tests clear or restore them at their end.
 */
#include "common/system_utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>

#include "common/tests/temp_settings_fixture.h"
#include "common/work_files.h"

namespace {

TEST(SystemUtilsTest, SystemErrorText) {
  char buffer[260];
  GetSystemErrorText(buffer, sizeof buffer, ENOENT);
  EXPECT_STREQ(buffer, "Error (2): No such file or directory\r\n");
  // Code 0 means the current errno, so it is set right before the call.
  errno = EACCES;
  GetSystemErrorText(buffer, sizeof buffer, 0);
  EXPECT_STREQ(buffer, "Error (13): Permission denied\r\n");
  char small[16];
  GetSystemErrorText(small, sizeof small, ENOENT);
  // Sixteen bytes hold 15 characters and the NUL: "Error (2): " takes 11, which leaves four for
  // the message.
  EXPECT_STREQ(small, "Error (2): No s");
}

TEST(SystemUtilsTest, UrlEncode) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"a b&c", "a+b%26c"}, {"\xe9", "%E9"}, {"-_.~*", "%2D%5F%2E%7E%2A"}, {"", ""}, {"Az09", "Az09"},
  };
  for (const auto& c : cases) {
    char out[64];
    UrlEncode(c.in, out);
    EXPECT_STREQ(out, c.out);
    EXPECT_EQ(GetUrlEncodedLength(c.in), std::strlen(c.out));
  }
  // One function sizes the buffer and the other fills it, so they must agree on each byte. Where
  // char is signed, values from 128 up arrive negative.
  for (int b = 1; b <= 255; ++b) {
    const char in[2] = {static_cast<char>(b), '\0'};
    char out[8];
    UrlEncode(in, out);
    EXPECT_EQ(std::strlen(out), GetUrlEncodedLength(in)) << b;
  }
  EXPECT_EQ(UrlEncode(std::string("x=1 y")), "x%3D1+y");
}

TEST(SystemUtilsTest, FormatFileTime) {
  // The text is in local time, so the zone is pinned; tzset makes the C library take up the
  // change.
  setenv("TZ", "UTC", 1);
  tzset();
  // Thursday 2026-12-17 15:30:00 UTC.
  const int64_t now = 1797521400;
  const struct {
    int64_t when;
    const char* text;
  } cases[] = {
      {now - 3600 * 6, "09:30 AM ,Today"},
      {now - 86400, "03:30 PM ,Yesterday"},
      {now - 2 * 86400, "Tue Dec 15  15:30"},
  };
  char buffer[64];
  for (const auto& c : cases) {
    // The current time is a parameter, which keeps the expected texts independent of the clock.
    FormatFileTimeAt(&c.when, now, buffer, sizeof buffer);
    EXPECT_STREQ(buffer, c.text);
  }
  // New Year's day against the last day of the year before: not "Yesterday".
  const int64_t newYear = 1798761600 + 3600;  // 2027-01-01 01:00 UTC
  const int64_t lastDay = newYear - 7200;     // 2026-12-31 23:00
  FormatFileTimeAt(&lastDay, newYear, buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "Thu Dec 31  23:00");
  unsetenv("TZ");
  tzset();
}

// Hides the three temp variables for the length of a test, so the folder choice depends only on
// what the test itself sets.
class WorkDirTest : public TempSettingsTest {
 protected:
  void SetUp() override {
    TempSettingsTest::SetUp();
    for (const char* name : {"TMP", "TEMP", "TMPDIR"}) {
      const char* value = getenv(name);
      // The value is copied before unsetenv, which may invalidate the pointer from getenv. No
      // value marks a variable that was absent, as opposed to one set to an empty text.
      saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
      unsetenv(name);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
    TempSettingsTest::TearDown();
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(WorkDirTest, FallsThroughBaseDirTmpTempAndTheSystemFolder) {
  char buffer[260];
  // "C:" is not accepted as a folder here, so the choice moves on to TMP.
  PutString("basedir", "C:");
  setenv("TMP", "/tmp/from-tmp", 1);
  setenv("TEMP", "/tmp/from-temp/", 1);
  ASSERT_TRUE(GetWorkDir(buffer, sizeof buffer));
  // TMP comes before TEMP and gets the separator it lacks; TEMP already ends in one and gets no
  // second.
  EXPECT_STREQ(buffer, "/tmp/from-tmp/");
  unsetenv("TMP");
  ASSERT_TRUE(GetWorkDir(buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "/tmp/from-temp/");
  setenv("TMP", std::string(1024, 'x').c_str(), 1);  // too long to read: as if unset
  unsetenv("TEMP");
  ASSERT_TRUE(GetWorkDir(buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "/tmp/");
  PutString("basedir", "/srv/cache");
  ASSERT_TRUE(GetWorkDir(buffer, sizeof buffer));
  // The basedir setting is returned as written, with no separator added.
  EXPECT_STREQ(buffer, "/srv/cache");
  // A TMP that does not fit the caller's buffer with its separator is skipped.
  PutString("basedir", "");
  // 259 characters and the NUL fill the 260 bytes exactly; the separator would need one more.
  setenv("TMP", std::string(259, 'x').c_str(), 1);
  ASSERT_TRUE(GetWorkDir(buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "/tmp/");
}

TEST_F(WorkDirTest, MakeTempFileNameCreatesDistinctEmptyFiles) {
  char dir[260];
  std::snprintf(dir, sizeof dir, "%s", root_.c_str());  // no trailing separator: one is inserted
  char first[260], second[260];
  // The folder buffer is passed with its size because the call may replace the folder, as the
  // fallback test below shows.
  const unsigned a = MakeTempFileName(dir, sizeof dir, first);
  const unsigned b = MakeTempFileName(dir, sizeof dir, second);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  EXPECT_NE(std::string(first), std::string(second));
  EXPECT_STREQ(dir, root_.c_str());
  const std::string name = std::filesystem::path(first).filename();
  // "rep", 128 random bits, the maker's pid: nobody can guess another's file, and a later start can
  // tell whether its maker is gone.
  EXPECT_TRUE(std::regex_match(name, std::regex("rep[0-9a-f]{32}-" + std::to_string(getpid()) + "\\.tmp"))) << name;
  EXPECT_EQ(WorkFileOwner(name), getpid());
  struct stat st;
  // The checks below read st, so a failed stat has to end the test here.
  ASSERT_EQ(stat(first, &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::string(first), root_ + "/" + name);
}

TEST_F(WorkDirTest, MakeTempFileNameFallsBackToTheCacheFolderOnlyWhenAllowedThenFails) {
  // Points the fallback at the fixture's folder, where its files can be seen and are removed
  // afterwards.
  setenv("XDG_CACHE_HOME", root_.c_str(), 1);
  char dir[260] = "/nonexistent-folder/x";
  char name[260];
  // A server's request fails with the temporary-name text; its file never goes elsewhere.
  ASSERT_EQ(MakeTempFileName(dir, sizeof dir, name), 0u);
  // rfind with position 0 is a prefix test. On failure the name buffer holds the error text
  // instead of a path.
  EXPECT_EQ(std::string(name).rfind("Runtime exception [ED", 0), 0u) << name;
  EXPECT_STREQ(dir, "/nonexistent-folder/x");
  for (const auto& entry : std::filesystem::directory_iterator(root_)) {
    EXPECT_NE(entry.path().filename().string().rfind("rep", 0), 0u) << entry.path();
  }
  // The console converter allows the fallback.
  SetWorkFolderFallback(true);
  ASSERT_NE(MakeTempFileName(dir, sizeof dir, name), 0u);
  // When the fallback is taken, the caller's folder buffer is rewritten to the folder really used.
  EXPECT_EQ(std::string(dir), root_ + "/");
  EXPECT_EQ(std::string(name).rfind(root_ + "/rep", 0), 0u);
  // A directory buffer too small to take any fallback folder: the ED text.
  char tiny[4] = "/q";
  // The fallback is still allowed here, so it is the four-byte buffer that makes the call fail.
  ASSERT_EQ(MakeTempFileName(tiny, sizeof tiny, name), 0u);
  EXPECT_EQ(std::string(name).rfind("Runtime exception [ED", 0), 0u) << name;
  EXPECT_NE(std::string(name).find("]: Failed to get cache dir"), std::string::npos);
  SetWorkFolderFallback(false);
  unsetenv("XDG_CACHE_HOME");
}

TEST_F(WorkDirTest, MakeUniqueFileNeverReusesAName) {
  std::set<std::string> names;
  char path[260];
  for (int i = 0; i < 50; ++i) {
    ASSERT_NE(MakeUniqueFile(root_.c_str(), "htm", path, sizeof path), 0u);
    EXPECT_TRUE(names.insert(path).second);
  }
  // An empty extension still leaves the dot at the end of the name.
  ASSERT_NE(MakeUniqueFile(root_.c_str(), "", path, sizeof path), 0u);
  EXPECT_EQ(std::string(path).back(), '.');
  char small[10];
  EXPECT_EQ(MakeUniqueFile(root_.c_str(), "htm", small, sizeof small), 0u);
  EXPECT_EQ(errno, ENAMETOOLONG);
  // An extension with path parts is refused, as it would lead out of the folder.
  EXPECT_EQ(MakeUniqueFile(root_.c_str(), "../x", path, sizeof path), 0u);
}

TEST_F(WorkDirTest, TestDirWritable) {
  EXPECT_EQ(TestDirWritable(root_.c_str()), 0);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root_), {}), 0) << "probe left behind";
  EXPECT_EQ(TestDirWritable((root_ + "/missing").c_str()), -2);
  EXPECT_EQ(TestDirWritable(""), -2);
  // Root passes over permission bits, so the -1 result can only be seen as another user.
  if (geteuid() != 0) {
    const std::string readOnly = root_ + "/ro";
    ASSERT_EQ(mkdir(readOnly.c_str(), 0555), 0);
    EXPECT_EQ(TestDirWritable(readOnly.c_str()), -1);
  }
}

TEST(SystemUtilsTest, AdminAndUserName) {
  EXPECT_EQ(IsUserAdmin(), geteuid() == 0);
  EXPECT_FALSE(GetCurrentUserName().empty());
}

}  // namespace

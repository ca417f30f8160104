/*
 * Puts values into a temporary settings store, checks what the settings readers make of them, and
 * makes the writers fail in several ways. Tests store raw values with the fixture's PutString and
 * PutDword and read them through the functions under test, so the stored form and the returned
 * form are checked apart. The selected registry root is shared state: a test that clears it has to
 * select kUser again before it goes on.
 */
#include "common/registry_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/password_scrambler.h"
#include "common/tests/temp_settings_fixture.h"

namespace {

using RegistrySettingsTest = TempSettingsTest;

// The limit lies between two and three characters: "/a" is refused and "/ab" accepted. Accepted
// values come back unchanged, relative paths and trailing slashes included.
TEST_F(RegistrySettingsTest, BaseDirCountsOnlyWhenLongerThanTwoCharacters) {
  char buffer[260];
  EXPECT_FALSE(GetBaseDirFromReg(buffer, sizeof buffer));
  for (const char* shortValue : {"", "C:", "/a"}) {
    PutString("basedir", shortValue);
    EXPECT_FALSE(GetBaseDirFromReg(buffer, sizeof buffer)) << shortValue;
  }
  for (const char* value : {"/ab", "reports/cache", "/srv/tabulon/cache/"}) {
    PutString("basedir", value);
    ASSERT_TRUE(GetBaseDirFromReg(buffer, sizeof buffer)) << value;
    EXPECT_STREQ(buffer, value);
  }
  // A value that does not fit the caller's buffer counts as missing.
  PutString("basedir", std::string(300, 'd'));
  EXPECT_FALSE(GetBaseDirFromReg(buffer, sizeof buffer));
}

TEST_F(RegistrySettingsTest, HidePathReadsOneUnlessStoredZero) {
  EXPECT_TRUE(ReadHidePath());  // no key at all
  platform::SettingsKey key;
  // The false argument opens without creating, so kNotFound proves that the read above left no key
  // behind. This must run before PutString below makes the key.
  EXPECT_EQ(OpenRegistryKey(key, platform::SettingsKey::kQuery, false), platform::SettingsResult::kNotFound)
      << "ReadHidePath must not create the key";
  PutString("basedir", "/srv/x");
  EXPECT_TRUE(ReadHidePath());  // key without the value
  PutDword("hidepath", 0);
  EXPECT_FALSE(ReadHidePath());
  PutDword("hidepath", 7);
  EXPECT_TRUE(ReadHidePath());

  char err[260] = "";
  ASSERT_TRUE(WriteHidePath(false, err, sizeof err));
  uint32_t value = 99;
  ASSERT_TRUE(ReadRegDword("hidepath", &value));
  EXPECT_EQ(value, 0u);
  ASSERT_TRUE(WriteHidePath(true, err, sizeof err));
  ASSERT_TRUE(ReadRegDword("hidepath", &value));
  EXPECT_EQ(value, 1u);
}

TEST_F(RegistrySettingsTest, WritersReportFailures) {
  char err[260] = "";
  ClearRegistryRoot();
  EXPECT_FALSE(WriteRegString("adinpwd", "x", err, sizeof err));
  EXPECT_EQ(std::strncmp(err, "Error (", 7), 0) << err;
  SetRegistryRoot(platform::SettingsRoot::kUser);
  ASSERT_TRUE(WriteRegString("emailaddr", "a@b.c", err, sizeof err));
  char buffer[64];
  ASSERT_TRUE(ReadRegString("emailaddr", buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "a@b.c");
  {
    // A file standing where the settings folder must be stops every writer, root included.
    const std::string blocked = root_ + "/blocked";
    FILE* file = std::fopen(blocked.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    // A folder cannot be made beneath a regular file, so this fails for root too, unlike the mode
    // check further down. The variable is set back afterwards because the rest of the test needs a
    // working folder.
    setenv("TABULON_USER_SETTINGS_DIR", (blocked + "/user").c_str(), 1);
    err[0] = '\0';
    EXPECT_FALSE(WriteRegString("adinpwd", "x", err, sizeof err));
    EXPECT_EQ(std::string(err).rfind("Error (", 0), 0u) << err;
    EXPECT_FALSE(WriteHidePath(true, err, sizeof err));
    setenv("TABULON_USER_SETTINGS_DIR", (root_ + "/user").c_str(), 1);
  }
  if (geteuid() == 0) GTEST_SKIP() << "file modes do not stop root";
  platform::SettingsKey key;
  ASSERT_EQ(OpenRegistryKey(key, platform::SettingsKey::kQuery), platform::SettingsResult::kOk);
  // Mode 0500 lets the owner list and enter the folder but not create files in it. Writing then
  // gives error 13, which is EACCES on Linux.
  ASSERT_EQ(chmod(key.dir().c_str(), 0500), 0);
  err[0] = '\0';
  EXPECT_FALSE(WriteRegString("adinpwd", "x", err, sizeof err));
  EXPECT_EQ(std::string(err).rfind("Error (13): ", 0), 0u) << err;
  EXPECT_FALSE(WriteHidePath(true, err, sizeof err));
  chmod(key.dir().c_str(), 0700);
}

// A prefix counts only when a line end follows it: "a\r\nb" gives just "a". Blank lines are
// skipped, a bare \n works like \r\n, and of six lines the first four are kept.
TEST_F(RegistrySettingsTest, FilePathPrefixes) {
  struct Case {
    const char* stored;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"a\r\n\r\nb\r\n", {"a", "b"}},
      {"a\r\nb", {"a"}},
      {"1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n", {"1", "2", "3", "4"}},
      {"a\nb\n", {"a", "b"}},
      {"", {}},
  };
  // Slots past the returned count must keep the pointer they had. The check against sentinel
  // compares addresses, while the check against the expected text compares characters.
  char sentinel[] = "sentinel";
  for (const Case& c : cases) {
    PutString("filepathprefix", c.stored);
    char buffer[1024];
    char* prefixes[4] = {sentinel, sentinel, sentinel, sentinel};
    EXPECT_EQ(ReadFilePathPrefixes(buffer, sizeof buffer, prefixes), static_cast<int>(c.expected.size()));
    for (size_t i = 0; i < 4; ++i) {
      if (i < c.expected.size()) {
        EXPECT_EQ(prefixes[i], c.expected[i]) << c.stored;
      } else {
        EXPECT_EQ(prefixes[i], sentinel) << c.stored;
      }
    }
  }
}

// One row of the mail table. A null text or a reqauthen of -1 leaves the value out of the store,
// whereas "" stores an empty one. The error text is compared in every row, the flag only in rows
// with ok set.
struct MailCase {
  const char* name;
  const char* emailaddr;  // nullptr: value missing
  const char* smtpsvr;
  const char* username;
  const char* password;  // plain; stored scrambled
  int reqauthen;         // -1: value missing
  bool ok;
  const char* error;
  unsigned char flag;
};

// User name and password are required when reqauthen is 1; with 0 both may be missing and come
// back empty. An empty server and a missing one give different texts, an empty sender and a
// missing one the same text.
TEST_F(RegistrySettingsTest, MailSettings) {
  const MailCase cases[] = {
      {"no reqauthen", "me@x", "smtp.x", nullptr, nullptr, -1, true, "", 0},
      {"auth without user", "me@x", "smtp.x", nullptr, "pw", 1, false, "User name not found", 1},
      {"auth without password", "me@x", "smtp.x", "me", nullptr, 1, false, "Password not found", 1},
      {"auth complete", "me@x", "smtp.x", "me", "p\x01w\xff d", 1, true, "", 1},
      {"auth off", "me@x", "smtp.x", nullptr, nullptr, 0, true, "", 0},
      {"empty sender", "", "smtp.x", "me", "pw", 0, false, "Email Address not found", 0},
      {"missing sender", nullptr, "smtp.x", "me", "pw", 0, false, "Email Address not found", 0},
      {"empty server", "me@x", "", "me", "pw", 0, false, "Outgoing SMTP server not found", 0},
      {"missing server", "me@x", nullptr, "me", "pw", 0, false, "SMTP server not found", 0},
  };
  for (const MailCase& c : cases) {
    // Each row needs a fresh store: otherwise the "me@x" of an earlier row would still be there in
    // "missing sender". The last SetUp is matched by the TearDown that gtest runs after the test.
    TearDown();
    SetUp();
    if (c.emailaddr) PutString("emailaddr", c.emailaddr);
    if (c.smtpsvr) PutString("smtpsvr", c.smtpsvr);
    if (c.username) PutString("username", c.username);
    if (c.password) {
      std::string scrambled = c.password;
      ScramblePassword(scrambled.data());
      PutString("password", scrambled);
    }
    if (c.reqauthen >= 0) PutDword("reqauthen", static_cast<uint32_t>(c.reqauthen));
    std::string server, sender;
    unsigned char flag = 9;
    char user[100], pwd[100], err[260] = "";
    EXPECT_EQ(ReadMailSettings(server, sender, flag, user, sizeof user, pwd, sizeof pwd, err, sizeof err, false),
              c.ok)
        << c.name;
    EXPECT_STREQ(err, c.error) << c.name;
    if (c.ok) {
      EXPECT_EQ(flag, c.flag) << c.name;
      EXPECT_EQ(server, c.smtpsvr) << c.name;
      EXPECT_EQ(sender, c.emailaddr) << c.name;
      EXPECT_STREQ(user, c.username ? c.username : "") << c.name;
      EXPECT_STREQ(pwd, c.password ? c.password : "") << c.name;
    }
  }
}

TEST_F(RegistrySettingsTest, MailSettingsEdgeCases) {
  // Old values and a flag of 1 show that the reader clears its outputs even when there is no key
  // to read.
  std::string server = "old", sender = "old";
  unsigned char flag = 1;
  char user[100], pwd[100], err[260] = "";
  // The key cannot be opened: a complete, empty account.
  ClearRegistryRoot();
  EXPECT_TRUE(ReadMailSettings(server, sender, flag, user, sizeof user, pwd, sizeof pwd, err, sizeof err));
  EXPECT_EQ(server, "");
  EXPECT_EQ(sender, "");
  EXPECT_EQ(flag, 0);
  EXPECT_STREQ(user, "");
  SetRegistryRoot(platform::SettingsRoot::kUser);
  // A user name longer than the caller's buffer counts as missing.
  PutString("emailaddr", "me@x");
  PutString("smtpsvr", "smtp.x");
  // 100 characters need 101 bytes with the terminator, one more than user holds.
  PutString("username", std::string(100, 'u'));
  PutString("password", "pw");
  PutDword("reqauthen", 1);
  EXPECT_FALSE(ReadMailSettings(server, sender, flag, user, sizeof user, pwd, sizeof pwd, err, sizeof err));
  EXPECT_STREQ(err, "User name not found");
  // The sibling key is read instead when asked for (created empty, like any key a reader opens).
  EXPECT_FALSE(ReadMailSettings(server, sender, flag, user, sizeof user, pwd, sizeof pwd, err, sizeof err, true));
  EXPECT_STREQ(err, "Email Address not found");
}

TEST_F(RegistrySettingsTest, RootSelectionAndSystemValues) {
  SelectRegistryRoot();
  platform::SettingsRoot root;
  ASSERT_TRUE(GetRegistryRoot(&root));
  EXPECT_EQ(root, geteuid() == 0 ? platform::SettingsRoot::kSystem : platform::SettingsRoot::kUser);
  SetRegistryRoot(platform::SettingsRoot::kUser);
  char err[260];
  // Writing to a named root leaves the selected one alone, so the read through kUser below must
  // miss the port and the read through kSystem must find it.
  ASSERT_TRUE(WriteRegDwordIn(platform::SettingsRoot::kSystem, "http_port", 8080, err, sizeof err)) << err;
  uint32_t port = 0;
  EXPECT_FALSE(ReadRegDword("http_port", &port));
  ASSERT_TRUE(ReadRegDwordIn(platform::SettingsRoot::kSystem, "http_port", &port));
  EXPECT_EQ(port, 8080u);
  EXPECT_TRUE(TestRegistryKeyWritable(platform::SettingsRoot::kSystem, err, sizeof err));
}

}  // namespace

/*
 * Drives the settings store against real files: the fixture makes a new folder under /tmp for each
 * test and points the system and user roots into it through two environment variables. Tests open
 * a SettingsKey, write values through it, then compare what QueryValue returns with the folders,
 * modes and owners found on disk. Access rules depend on who runs the tests, so some need root and
 * skip without it. Checks made as another account run in a forked child, which reports the failing
 * step as its exit code.
 */
#include "platform/settings_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace platform {
namespace {

// Backslashes separate the components, and the mixed case matters: the folders are expected in
// lower case, as software/ormand.kest/tabulon. The dot inside the second component is allowed.
constexpr char kKey[] = "Software\\Ormand.Kest\\Tabulon";

class SettingsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X's, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/tabulon-settings-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    // Neither folder is created here. Opening a key with the create flag makes it, unless a test
    // has made it first with an owner of its own choosing.
    setenv("TABULON_SYSTEM_SETTINGS_DIR", (root_ + "/system").c_str(), 1);
    setenv("TABULON_USER_SETTINGS_DIR", (root_ + "/user").c_str(), 1);
  }
  void TearDown() override {
    // A test may leave root_ with another mode. This reaches root_ alone, so a test that takes
    // write permission from a folder below must give it back, or remove_all fails there.
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all);
    std::filesystem::remove_all(root_);
    unsetenv("TABULON_SYSTEM_SETTINGS_DIR");
    unsetenv("TABULON_USER_SETTINGS_DIR");
  }
  std::string root_;
};

TEST_F(SettingsStoreTest, RootsFollowTheEnvironment) {
  EXPECT_EQ(SettingsRootDir(SettingsRoot::kSystem), root_ + "/system");
  EXPECT_EQ(SettingsRootDir(SettingsRoot::kUser), root_ + "/user");
  // With the overrides gone, the system root is a fixed path and the user root lies below
  // XDG_CONFIG_HOME. Only the paths are computed here; no key is opened, so nothing outside root_
  // is touched.
  unsetenv("TABULON_SYSTEM_SETTINGS_DIR");
  unsetenv("TABULON_USER_SETTINGS_DIR");
  EXPECT_EQ(SettingsRootDir(SettingsRoot::kSystem), "/var/lib/tabulon/settings");
  setenv("XDG_CONFIG_HOME", "/x/conf", 1);
  EXPECT_EQ(SettingsRootDir(SettingsRoot::kUser), "/x/conf/tabulon/settings");
  unsetenv("XDG_CONFIG_HOME");
}

TEST_F(SettingsStoreTest, KeyIsAFolderPerComponentWithPrivateModes) {
  SettingsKey key;
  // Must come before the creating Open: the user root does not exist yet, and a missing key has to
  // be reported as kNotFound without the create flag.
  EXPECT_EQ(key.Open(SettingsRoot::kUser, kKey, false, SettingsKey::kQuery), SettingsResult::kNotFound);
  ASSERT_EQ(key.Open(SettingsRoot::kUser, kKey, true, SettingsKey::kSet), SettingsResult::kOk);
  EXPECT_EQ(key.dir(), root_ + "/user/software/ormand.kest/tabulon");
  // The length 6 counts the characters of /srv/x without a terminating NUL.
  ASSERT_EQ(key.SetValue("BaseDir", SettingType::kString, "/srv/x", 6), SettingsResult::kOk);
  struct stat st;
  ASSERT_EQ(stat(key.dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((key.dir() + "/basedir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(key.dir() + "/basedir", std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A value file is the type name, a newline and the raw bytes, with no NUL or newline at the end.
  EXPECT_EQ(content, "string\n/srv/x");
  // Names ignore case; nothing else but the value is left in the folder.
  char buffer[16];
  // The size goes in as the capacity of the buffer and comes back as the bytes delivered. For a
  // string that includes a NUL added on reading: 6 stored bytes give 7.
  uint32_t size = sizeof buffer;
  SettingType type;
  ASSERT_EQ(key.QueryValue("basedir", &type, buffer, &size), SettingsResult::kOk);
  EXPECT_EQ(std::string(buffer), "/srv/x");
  EXPECT_EQ(size, 7u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(key.dir()), {}), 1);
}

// Root storing the settings of another account (the root folder is that account's) makes every
// folder and value file that account's, so it can still read them; in its own root nothing changes.
TEST_F(SettingsStoreTest, RootWritesIntoAnotherAccountsRootAsThatAccount) {
  // Giving a folder to another uid with chown needs root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const uid_t uid = 65534;
  const gid_t gid = 65534;
  // The user root is made by hand before Open, so that its owner is already the other account when
  // the store creates the folders below it.
  ASSERT_EQ(mkdir((root_ + "/user").c_str(), 0700), 0);
  ASSERT_EQ(chown((root_ + "/user").c_str(), uid, gid), 0);
  SettingsKey key;
  ASSERT_EQ(key.Open(SettingsRoot::kUser, kKey, true, SettingsKey::kSet), SettingsResult::kOk);
  ASSERT_EQ(key.SetValue("adinpwd", SettingType::kString, "$y$x", 4), SettingsResult::kOk);
  for (const char* path : {"/user/software", "/user/software/ormand.kest", "/user/software/ormand.kest/tabulon",
                           "/user/software/ormand.kest/tabulon/adinpwd"}) {
    struct stat st;
    ASSERT_EQ(lstat((root_ + path).c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_uid, uid) << path;
    EXPECT_EQ(st.st_gid, gid) << path;
  }
  // Root stores there but reads nothing: the account could have changed any of it.
  uint32_t size = 0;
  // A key opened with kSet can otherwise be queried, so this refusal comes from the owner of the
  // folder and not from the access mode. It also takes precedence over kMoreData, although the
  // size given is 0.
  EXPECT_EQ(key.QueryValue("adinpwd", nullptr, nullptr, &size), SettingsResult::kAccessDenied);
  SettingsKey reader;
  EXPECT_EQ(reader.Open(SettingsRoot::kUser, kKey, false, SettingsKey::kQuery), SettingsResult::kAccessDenied);
  // The message contains the account name that belongs to the uid, so the comparison relies on a
  // system where 65534 is called nobody.
  EXPECT_EQ(reader.problem(), "The settings folder " + root_ + "/user is refused for reading: " + root_ +
                                  "/user belongs to nobody (uid 65534). Root stores settings into the folder of "
                                  "another account for that account, but a program running as root never uses them");
  // A value planted as a link is replaced, never written through.
  const std::string target = root_ + "/target";
  std::ofstream(target) << "root's own";
  // symlink fails when the name exists, so the stored value has to go first.
  ASSERT_EQ(unlink((key.dir() + "/adinpwd").c_str()), 0);
  ASSERT_EQ(symlink(target.c_str(), (key.dir() + "/adinpwd").c_str()), 0);
  ASSERT_EQ(key.SetValue("adinpwd", SettingType::kString, "$y$z", 4), SettingsResult::kOk);
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "root's own");
  struct stat st;
  // lstat looks at the name itself. With stat, a link left in place would pass as a regular file,
  // because its target is one.
  ASSERT_EQ(lstat((key.dir() + "/adinpwd").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));

  // The same object is opened again on the other root. That folder does not exist yet, so root
  // creates it and the value stays with uid 0.
  ASSERT_EQ(key.Open(SettingsRoot::kSystem, kKey, true, SettingsKey::kSet), SettingsResult::kOk);
  ASSERT_EQ(key.SetValue("adinpwd", SettingType::kString, "$y$x", 4), SettingsResult::kOk);
  ASSERT_EQ(stat((key.dir() + "/adinpwd").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

// Another account trusts only folders of its own or root's; links in the root's own path are resolved
// first, and what they lead to is held to the same rule.
TEST_F(SettingsStoreTest, AnAccountUsesOnlyFoldersOfItsOwnOrOfRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as two other accounts";
  // mkdtemp creates the folder with mode 0700; without search permission for others the child
  // could not reach anything below it.
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  for (const char* name : {"/mine", "/theirs"}) ASSERT_EQ(mkdir((root_ + name).c_str(), 0700), 0);
  ASSERT_EQ(chown((root_ + "/mine").c_str(), 65534, 65534), 0);
  ASSERT_EQ(chown((root_ + "/theirs").c_str(), 33, 33), 0);
  ASSERT_EQ(symlink((root_ + "/mine").c_str(), (root_ + "/to-mine").c_str()), 0);
  ASSERT_EQ(symlink((root_ + "/theirs").c_str(), (root_ + "/to-theirs").c_str()), 0);
  struct Case {
    const char* root;
    bool used;
  };
  const Case cases[] = {{"/mine", true}, {"/to-mine", true}, {"/theirs", false}, {"/to-theirs", false}};
  for (const Case& c : cases) {
    // Dropping root with setuid cannot be undone, so each case gets its own process and the parent
    // stays root for the next one.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The group has to change first: after setuid the process no longer has the privilege to
      // change it.
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
      setenv("TABULON_USER_SETTINGS_DIR", (root_ + c.root).c_str(), 1);
      SettingsKey key;
      const SettingsResult opened = key.Open(SettingsRoot::kUser, kKey, true, SettingsKey::kSet);
      // _exit ends the child at once. A failed gtest assertion would only return from the test
      // body and let the child carry on with the remaining tests.
      if (c.used) _exit(opened == SettingsResult::kOk && key.SetValue("style", SettingType::kString, "x", 1) ==
                                                             SettingsResult::kOk ? 0 : 11);
      // The message gives the root as configured and then the folder it resolves to. For
      // /to-theirs the two differ, which shows that the link was followed before the owner was
      // judged.
      const std::string expected = "The settings folder " + root_ + c.root + " is refused: " + root_ +
                                   "/theirs belongs to www-data (uid 33). A program running as nobody uses settings "
                                   "only from folders that root or nobody owns and no other account may write";
      // rfind at position 0 is a prefix test, so the message may go on after the expected text.
      // Checking the text also tells the ownership rule apart from an ordinary permission failure,
      // since /theirs has mode 0700.
      _exit(opened == SettingsResult::kAccessDenied && key.problem().rfind(expected, 0) == 0 ? 0 : 12);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.root << ": step " << WEXITSTATUS(status);
  }
  // Both accepted cases store into /mine, one of them through the link. The refused ones must
  // leave nothing behind in /theirs.
  EXPECT_TRUE(std::filesystem::exists(root_ + "/mine/software/ormand.kest/tabulon/style"));
  EXPECT_TRUE(std::filesystem::is_empty(root_ + "/theirs"));
}

TEST_F(SettingsStoreTest, InvalidNamesAreRefused) {
  SettingsKey key;
  EXPECT_EQ(key.Open(SettingsRoot::kUser, "Software\\..\\x", true, SettingsKey::kSet), SettingsResult::kError);
  EXPECT_EQ(key.Open(SettingsRoot::kUser, "a/b", true, SettingsKey::kSet), SettingsResult::kError);
  ASSERT_EQ(key.Open(SettingsRoot::kUser, kKey, true, SettingsKey::kSet), SettingsResult::kOk);
  // Covers an empty name, a leading dot, the parent folder and both kinds of separator. The key
  // itself is open and writable, so the name is the only reason to refuse.
  for (const char* name : {"", ".hidden", "..", "a/b", "a\\b"}) {
    EXPECT_EQ(key.SetValue(name, SettingType::kString, "x", 1), SettingsResult::kError) << name;
  }
}

TEST_F(SettingsStoreTest, EveryByteRoundTripsThroughAString) {
  SettingsKey key;
  ASSERT_EQ(key.Open(SettingsRoot::kUser, kKey, true, SettingsKey::kSet), SettingsResult::kOk);
  std::string all;
  // Zero is left out because the result is compared as a C string. The range includes the newline,
  // which also ends the type line in the file.
  for (int b = 1; b <= 255; ++b) all.push_back(static_cast<char>(b));
  ASSERT_EQ(key.SetValue("password", SettingType::kString, all.data(), all.size()), SettingsResult::kOk);
  char buffer[300];
  uint32_t size = sizeof buffer;
  SettingType type;
  SettingsKey reader;
  ASSERT_EQ(reader.Open(SettingsRoot::kUser, kKey, false, SettingsKey::kQuery), SettingsResult::kOk);
  ASSERT_EQ(reader.QueryValue("password", &type, buffer, &size), SettingsResult::kOk);
  EXPECT_EQ(type, SettingType::kString);
  // 255 stored bytes and the added NUL.
  EXPECT_EQ(size, 256u);
  EXPECT_EQ(std::string(buffer), all);
}

TEST_F(SettingsStoreTest, ReadResultsAreDistinct) {
  SettingsKey key;
  ASSERT_EQ(key.Open(SettingsRoot::kUser, kKey, true, SettingsKey::kSet), SettingsResult::kOk);
  ASSERT_EQ(key.SetValue("style", SettingType::kString, "A:1,B:2", 7), SettingsResult::kOk);
  ASSERT_EQ(SetDword(key, "http_port", 8080), SettingsResult::kOk);
  char buffer[8];
  SettingType type;
  uint32_t size = sizeof buffer;
  EXPECT_EQ(key.QueryValue("missing", &type, buffer, &size), SettingsResult::kNotFound);
  // Exactly fits (7 bytes and the NUL), then one byte short.
  size = 8;
  EXPECT_EQ(key.QueryValue("style", &type, buffer, &size), SettingsResult::kOk);
  size = 7;
  EXPECT_EQ(key.QueryValue("style", &type, buffer, &size), SettingsResult::kMoreData);
  // On kMoreData the size becomes the capacity needed, 7 bytes and the NUL, so a caller can
  // allocate that much and ask again.
  EXPECT_EQ(size, 8u);
  // A number gets no NUL, so four bytes are enough.
  size = 4;
  ASSERT_EQ(key.QueryValue("http_port", &type, buffer, &size), SettingsResult::kOk);
  EXPECT_EQ(type, SettingType::kDword);
  // 8080 is 0x1F90, stored with the low byte first: 90 1F 00 00.
  EXPECT_EQ(std::memcmp(buffer, "\x90\x1f\0\0", 4), 0);
  if (geteuid() != 0) {
    ASSERT_EQ(chmod((key.dir() + "/style").c_str(), 0), 0);
    size = sizeof buffer;
    EXPECT_EQ(key.QueryValue("style", &type, buffer, &size), SettingsResult::kAccessDenied);
    EXPECT_EQ(key.error(), EACCES);
    // A root folder the process may not write: the key cannot be opened for writing, and a reader
    // cannot create it.
    ASSERT_EQ(chmod((root_ + "/user").c_str(), 0500), 0);
    SettingsKey other;
    EXPECT_EQ(other.Open(SettingsRoot::kUser, "Software\\Other", true, SettingsKey::kQuery),
              SettingsResult::kAccessDenied);
    ASSERT_EQ(chmod(key.dir().c_str(), 0500), 0);
    EXPECT_EQ(other.Open(SettingsRoot::kUser, kKey, true, SettingsKey::kSet), SettingsResult::kAccessDenied);
    // Without write permission here, the damaged file below could not be created and TearDown
    // could not empty the folder.
    chmod(key.dir().c_str(), 0700);
    chmod((root_ + "/user").c_str(), 0700);
  }
  if (geteuid() == 0) {
    // File modes do not stop root: check the refusals in a child that runs as an ordinary account.
    for (const std::string& dir : {root_, root_ + "/user", root_ + "/user/software",
                                   root_ + "/user/software/ormand.kest", key.dir()}) {
      // 0711 lets the child pass through the folders without listing or changing them. The value
      // files keep mode 0600, so it can tell that style exists but cannot read it, while missing
      // is still kNotFound.
      ASSERT_EQ(chmod(dir.c_str(), 0711), 0);
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
      SettingsKey reader;
      if (reader.Open(SettingsRoot::kUser, kKey, false, SettingsKey::kQuery) != SettingsResult::kOk) _exit(11);
      uint32_t n = sizeof buffer;
      SettingType t;
      if (reader.QueryValue("style", &t, buffer, &n) != SettingsResult::kAccessDenied) _exit(12);
      if (reader.QueryValue("missing", &t, buffer, &n) != SettingsResult::kNotFound) _exit(13);
      SettingsKey writer;
      if (writer.Open(SettingsRoot::kUser, kKey, true, SettingsKey::kSet) != SettingsResult::kAccessDenied) _exit(14);
      if (writer.Open(SettingsRoot::kUser, "Software\\New", true, SettingsKey::kQuery) !=
          SettingsResult::kAccessDenied) {
        _exit(15);
      }
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "refusal check failed at step " << WEXITSTATUS(status);
    chmod(root_.c_str(), 0700);
  }
  // A damaged value file is an error, not a value.
  std::ofstream(key.dir() + "/broken") << "no type line";
  size = sizeof buffer;
  EXPECT_EQ(key.QueryValue("broken", &type, buffer, &size), SettingsResult::kError);
}

TEST_F(SettingsStoreTest, ConcurrentWritersKeepTheirOwnValuesAndReadersNeverSeeATornOne) {
  SettingsKey setup;
  ASSERT_EQ(setup.Open(SettingsRoot::kUser, kKey, true, SettingsKey::kSet), SettingsResult::kOk);
  const std::string a(3000, 'a');
  const std::string b(3000, 'b');
  // Stored before any thread starts, so the reader never meets a missing value.
  ASSERT_EQ(setup.SetValue("shared", SettingType::kString, a.data(), a.size()), SettingsResult::kOk);
  auto writer = [&](const char* name, char fill, int rounds) {
    SettingsKey key;
    ASSERT_EQ(key.Open(SettingsRoot::kUser, kKey, true, SettingsKey::kSet), SettingsResult::kOk);
    for (int i = 0; i < rounds; ++i) {
      // The length grows from 1 to 50 fill characters and then drops back, so remains of a longer
      // earlier value would show. Round 57 writes 8 fill characters and "57".
      const std::string value = std::string(1 + i % 50, fill) + std::to_string(i);
      ASSERT_EQ(key.SetValue(name, SettingType::kString, value.data(), value.size()), SettingsResult::kOk);
      // Both writers alternate between the two long values, so a mixed or shortened read equals
      // neither.
      const std::string& whole = (i % 2) ? a : b;
      ASSERT_EQ(key.SetValue("shared", SettingType::kString, whole.data(), whole.size()), SettingsResult::kOk);
    }
  };
  // Needs no atomic: only the reader thread writes it, and it is read after the join.
  bool torn = false;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    SettingsKey key;
    ASSERT_EQ(key.Open(SettingsRoot::kUser, kKey, false, SettingsKey::kQuery), SettingsResult::kOk);
    std::string buffer(4000, '\0');
    while (!done.load()) {
      // Set again in every round, because QueryValue replaces the capacity with the size of the
      // value.
      uint32_t size = buffer.size();
      SettingType type;
      ASSERT_EQ(key.QueryValue("shared", &type, buffer.data(), &size), SettingsResult::kOk);
      const std::string got(buffer.c_str());
      if (got != a && got != b) torn = true;
    }
  });
  std::thread one(writer, "first", 'x', 200);
  std::thread two(writer, "second", 'y', 200);
  one.join();
  two.join();
  // Set only after both writers have finished, so the reader keeps polling through all their
  // writes.
  done = true;
  reader.join();
  EXPECT_FALSE(torn);
  char buffer[100];
  uint32_t size = sizeof buffer;
  SettingType type;
  ASSERT_EQ(setup.QueryValue("first", &type, buffer, &size), SettingsResult::kOk);
  // The last round is 199, and 199 % 50 is 49: 50 fill characters followed by "199".
  EXPECT_EQ(std::string(buffer), std::string(1 + 199 % 50, 'x') + "199");
  size = sizeof buffer;
  ASSERT_EQ(setup.QueryValue("second", &type, buffer, &size), SettingsResult::kOk);
  EXPECT_EQ(std::string(buffer), std::string(1 + 199 % 50, 'y') + "199");
  // No temporary file is left behind.
  for (const auto& entry : std::filesystem::directory_iterator(setup.dir())) {
    // SetValue refuses names with a leading dot, so an entry that has one cannot be a stored
    // value.
    EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
  }
}

}  // namespace
}  // namespace platform

#include "common/work_space.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/process.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kMiB = uint64_t{1} << 20;

TEST(WorkFolderRoomTest, TheFloorIsTheSmallerOfOneGibAndFivePerCent) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  EXPECT_EQ(WorkFolderSpaceFloor(0), 0u);
  EXPECT_EQ(WorkFolderSpaceFloor(10 * kGiB), kGiB / 2);  // a small disk: 5 %
  EXPECT_EQ(WorkFolderSpaceFloor(20 * kGiB), kGiB);                 // where the two meet
  EXPECT_EQ(WorkFolderSpaceFloor(4000 * kGiB), kGiB);               // a large disk: 1 GiB

  struct Case {
    uint64_t available, total;
    bool room;
  };
  const Case cases[] = {
      {kGiB, 100 * kGiB, true},          // exactly the floor
      {kGiB - 1, 100 * kGiB, false},     // a byte under it
      {kGiB / 2, 10 * kGiB, true},       // 5 % of a small disk
      {kGiB / 2 - 1, 10 * kGiB, false},
  };
  for (const Case& c : cases) {
    SetWorkFolderSpaceForTesting(c.available, c.total);
    std::string error;
    EXPECT_EQ(WorkFolderHasRoom("/tmp", &error), c.room) << c.available << " of " << c.total;
    EXPECT_EQ(error.empty(), c.room) << error;
  }
  SetWorkFolderSpaceForTesting(300u << 20, 100 * kGiB);
  std::string error;
  EXPECT_FALSE(WorkFolderHasRoom("/tmp", &error));
  EXPECT_EQ(error, "The work folder's disk is nearly full: 300 MiB free, new work needs at least 1024 MiB free. "
                   "Please try again later");
  SetWorkFolderSpaceForTesting(0, 0);
  // A folder whose file system cannot be asked leaves the failure to the work itself.
  EXPECT_TRUE(WorkFolderHasRoom("/nonexistent/tabulon-work", &error));
}

class WorkSpaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/tabulon-space-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    ledger_ = dir_ + "/" + kWorkSpaceLedgerName;
    // A floor of 50 MiB, and 50 MiB above it to share out.
    SetWorkFolderSpaceForTesting(100 * kMiB, 1000 * kMiB);
  }
  void TearDown() override {
    SetWorkFolderSpaceForTesting(0, 0);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::string Ledger() const {
    std::ifstream in(ledger_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string dir_;
  std::string ledger_;
};

TEST_F(WorkSpaceTest, ClaimsCountAgainstTheFloorUntilTheyAreWritten) {
  WorkSpaceClaim upload, download, late;
  std::string error;
  ASSERT_TRUE(upload.Claim(dir_, 30 * kMiB, &error)) << error;
  EXPECT_FALSE(download.Claim(dir_, 30 * kMiB, &error));
  EXPECT_EQ(error, "The work folder's disk is nearly full: 70 MiB free, new work needs at least 80 MiB free. "
                   "Please try again later");
  EXPECT_TRUE(IsNoRoomText(error.c_str()));
  EXPECT_TRUE(WorkFolderHasRoom(dir_, nullptr));
  ASSERT_TRUE(download.Claim(dir_, 20 * kMiB, &error)) << error;  // up to the floor exactly
  EXPECT_FALSE(WorkFolderHasRoom(dir_ + "/", nullptr) && late.Claim(dir_, 1, nullptr));
  // What a claim has written counts no more (statvfs counts it; the test's free space stands still).
  ASSERT_TRUE(upload.Use(30 * kMiB, &error)) << error;
  EXPECT_TRUE(late.Claim(dir_, 30 * kMiB, &error)) << error;
  // Nor what an ended claim had not written.
  late.Release();
  download.Release();
  WorkSpaceClaim whole;
  EXPECT_TRUE(whole.Claim(dir_, 50 * kMiB, &error)) << error;
}

TEST_F(WorkSpaceTest, WorkOfUnknownSizeGrowsItsClaimAndStopsAtTheFloor) {
  uint64_t available = 100 * kMiB;
  WorkSpaceClaim download;
  std::string error;
  ASSERT_TRUE(download.Claim(dir_, 0, &error)) << error;
  constexpr uint64_t kPiece = 256 * 1024;
  uint64_t written = 0;
  while (download.Use(kPiece, &error)) {
    written += kPiece;
    available -= kPiece;  // the file system holds what was written
    SetWorkFolderSpaceForTesting(available, 1000 * kMiB);
    ASSERT_LE(written, 100 * kMiB);
  }
  EXPECT_EQ(written, 50 * kMiB);  // the floor stays free
  EXPECT_EQ(error, "The work folder's disk is nearly full: 50 MiB free, new work needs at least 51 MiB free. "
                   "Please try again later");
}

// A process that shares its claims through the ledger, as tabulon-cgi does: it claims `bytes` in
// `dir`, writes `written` of them, says whether it got the room, and holds its claim until it is
// told to end (or killed).
class ClaimingProcess {
 public:
  ClaimingProcess(const std::string& dir, uint64_t bytes, uint64_t written = 0) {
    int report[2], end[2];
    if (::pipe(report) != 0 || ::pipe(end) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report[0]);
      ::close(end[1]);
      ShareWorkSpaceClaims();
      WorkSpaceClaim claim;
      const char taken = claim.Claim(dir, bytes, nullptr) && claim.Use(written, nullptr) ? '1' : '0';
      [[maybe_unused]] ssize_t io = ::write(report[1], &taken, 1);
      char byte = 0;
      io = ::read(end[0], &byte, 1);
      claim.Release();
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(end[0]);
    char taken = '0';
    taken_ = ::read(report[0], &taken, 1) == 1 && taken == '1';
    ::close(report[0]);
    end_ = end[1];
  }
  ~ClaimingProcess() { End(); }
  ClaimingProcess(const ClaimingProcess&) = delete;
  ClaimingProcess& operator=(const ClaimingProcess&) = delete;

  bool taken() const { return taken_; }
  void End() {
    if (end_ < 0) return;
    ::close(end_);
    end_ = -1;
    ::waitpid(pid_, nullptr, 0);
  }
  void Kill() {
    ::kill(pid_, SIGKILL);
    End();
  }

 private:
  pid_t pid_ = -1;
  int end_ = -1;
  bool taken_ = false;
};

bool Taken(const std::string& dir, uint64_t bytes) { return ClaimingProcess(dir, bytes).taken(); }

TEST_F(WorkSpaceTest, ProcessesThatShareAFolderShareItsRoom) {
  {
    ClaimingProcess holder(dir_, 30 * kMiB);
    ASSERT_TRUE(holder.taken());
    EXPECT_FALSE(Taken(dir_, 30 * kMiB));  // another process counts the holder's claim
    EXPECT_TRUE(Taken(dir_, 20 * kMiB));
  }
  EXPECT_EQ(Ledger(), "");  // an ended claim leaves no line
  {
    // What the holder has written counts no more.
    ClaimingProcess writer(dir_, 30 * kMiB, 30 * kMiB);
    ASSERT_TRUE(writer.taken());
    EXPECT_TRUE(Taken(dir_, 50 * kMiB));
  }
  // The claims of a process that was killed end with it.
  ClaimingProcess killed(dir_, 30 * kMiB);
  ASSERT_TRUE(killed.taken());
  killed.Kill();
  EXPECT_NE(Ledger(), "");
  EXPECT_TRUE(Taken(dir_, 50 * kMiB));
  EXPECT_EQ(Ledger(), "");
}

TEST_F(WorkSpaceTest, ALedgerLineCountsOnlyForItsLiveProcessAndALedgerOnlyWhenNoOtherAccountCanWriteIt) {
  platform::ProcessStart self;
  ASSERT_TRUE(platform::ReadProcessStart(::getpid(), &self));
  const auto line = [](pid_t pid, uint64_t ticks) {
    return std::to_string(pid) + " " + std::to_string(ticks) + " " + std::to_string(30 * kMiB) + "\n";
  };
  const std::string live = line(::getpid(), self.ticks);  // this process, as another sees it
  struct Case {
    const char* what;
    std::string text;
    mode_t mode;
    bool link;
    bool foreign;  // owned by another account
    bool taken;
  } cases[] = {
      {"a live process's line", live, 0600, false, false, false},
      {"its pid, now another process's", line(::getpid(), self.ticks + 1), 0600, false, false, true},
      {"lines that do not parse", "1 2\nx 1 2\n" + live.substr(0, live.size() - 2) + "x\n", 0600, false, false, true},
      {"a ledger that others may write", live, 0620, false, false, true},
      {"a ledger of another account", live, 0600, false, true, true},
      {"a link to a ledger", live, 0600, true, false, true},
  };
  for (const Case& c : cases) {
    const std::string file = c.link ? dir_ + "/elsewhere" : ledger_;
    std::ofstream(file, std::ios::binary) << c.text;
    ::chmod(file.c_str(), c.mode);
    if (c.link) fs::create_symlink(file, ledger_);
    if (c.foreign && ::chown(file.c_str(), 65534, 65534) != 0) continue;  // only root can give a file away
    EXPECT_EQ(Taken(dir_, 30 * kMiB), c.taken) << c.what;
    if (c.link) {
      std::ifstream in(file, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), c.text) << c.what;
      fs::remove(file);
    }
    fs::remove(ledger_);
  }
}

}  // namespace

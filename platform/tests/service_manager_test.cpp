/*
 * Tests how services are recorded, started, watched and stopped, along with the process, event log
 * and systemd helpers around them. The manager tests run a real stub program as a separate
 * process, and both sides meet in one temporary folder that holds the lock, the pid file and the
 * status. A start returns once the stub has reported its outcome. A stop is a signal followed by a
 * wait for the lock, because the lock, not the last written status, tells whether the service
 * lives.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "platform/event_log.h"
#include "platform/process.h"
#include "platform/service_manager.h"
#include "platform/systemd.h"
#include "platform/tests/test_files.h"
#include "platform/tests/wait_until.h"

namespace {

using platform::ServiceManager;
using platform::ServiceRecord;
using platform::ServiceRunState;
using platform::ServiceStatus;
using namespace std::chrono_literals;

using test_support::ReadFile;
using test_support::WriteFile;

// Gives each test its own folder and an environment without the stub's settings. The stub inherits
// the environment, so a variable left over from one test would change how the next one's stub
// behaves.
class ServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/tabulon-svc-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    ::unsetenv("STUB_MODE");
    ::unsetenv("STUB_STOP_MS");
  }
  void TearDown() override {
    // Never leave a stand-in running.
    ServiceManager manager(dir_, "stub");
    // SIGKILL works even if the stub is blocked or sleeping. Waiting for the lock ensures that it
    // has let go before its folder is deleted.
    if (manager.SignalService(SIGKILL)) manager.WaitForLockRelease(test_support::kWaitCeiling);
    platform::ReapChildren();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    ::unsetenv("STUB_MODE");
    ::unsetenv("STUB_STOP_MS");
  }
  // The program path is quoted because it may contain spaces. The last word must equal the stem
  // given to ServiceManager, or the stub would use other files than the manager watches.
  ServiceRecord StubRecord() const {
    ServiceRecord record;
    record.name = "Stub Service";
    record.command_line = std::string("\"") + SERVICE_STUB_BINARY + "\" " + dir_ + " stub";
    return record;
  }
  std::string dir_;
};

TEST(ServiceCommandLine, SplitsQuotedProgramAndArguments) {
  struct Case {
    const char* line;
    std::vector<std::string> words;
  };
  // Quotes group words and are dropped, and a run of spaces or tabs counts as one separator. An
  // unclosed quote extends to the end of the line. An empty program name gives an empty list even
  // when arguments follow, so an argument is never taken for the program.
  const Case cases[] = {
      {"\"/opt/tabulon server/TabulonSvr\" -startserver", {"/opt/tabulon server/TabulonSvr", "-startserver"}},
      {"/usr/bin/prog  a\tb", {"/usr/bin/prog", "a", "b"}},
      {"\"/unclosed quote", {"/unclosed quote"}},
      {"", {}},
      {"\"\" -startserver", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::SplitCommandLine(c.line), c.words) << c.line;
}

TEST_F(ServiceManagerTest, RecordRoundTripAndRefusals) {
  ServiceManager manager(dir_ + "/state", "stub");
  ServiceRecord record;
  int error = 0;
  EXPECT_EQ(manager.ReadRecord(&record, &error), ServiceManager::Result::kNotFound);
  EXPECT_FALSE(manager.RemoveRecord(&error));
  EXPECT_EQ(error, ENOENT);

  ServiceRecord written = StubRecord();
  written.start = platform::ServiceStartType::kDisabled;
  ASSERT_TRUE(manager.WriteRecord(written, &error));  // creates the state folder
  ASSERT_EQ(manager.ReadRecord(&record, &error), ServiceManager::Result::kOk);
  EXPECT_EQ(record.name, written.name);
  EXPECT_EQ(record.command_line, written.command_line);
  EXPECT_EQ(record.start, platform::ServiceStartType::kDisabled);

  // A record others could have written decides nothing.
  ASSERT_EQ(::chmod(manager.record_path().c_str(), 0666), 0);
  EXPECT_EQ(manager.ReadRecord(&record, &error), ServiceManager::Result::kError);
  EXPECT_EQ(error, EPERM);
  ::unlink(manager.record_path().c_str());
  // A symbolic link in place of the record is refused, whatever file it points to.
  ASSERT_EQ(::symlink("/etc/hostname", manager.record_path().c_str()), 0);
  EXPECT_EQ(manager.ReadRecord(&record, &error), ServiceManager::Result::kError);
  ::unlink(manager.record_path().c_str());
  // This record is a plain file, but its start type is unknown. The error is therefore EINVAL, not
  // the EPERM of the permission check.
  WriteFile(manager.record_path(), "name=x\nstart=sometimes\ncmdline=/bin/true\n");
  EXPECT_EQ(manager.ReadRecord(&record, &error), ServiceManager::Result::kError);
  EXPECT_EQ(error, EINVAL);

  ServiceRecord bad = StubRecord();
  // The record holds one key=value pair per line, so a newline inside the command line would add a
  // second start entry. Writing must refuse it.
  bad.command_line += "\nstart=auto";
  EXPECT_FALSE(manager.WriteRecord(bad, &error));
  ASSERT_TRUE(manager.RemoveRecord(&error));
}

TEST_F(ServiceManagerTest, StartStatusStopOfARealProcess) {
  ServiceManager manager(dir_, "stub");
  EXPECT_FALSE(manager.IsRunning());
  ServiceStatus status;
  int error = 0;
  ASSERT_TRUE(manager.StartAndWait(StubRecord(), dir_ + "/out.log", test_support::kWaitCeiling, &status, &error)) << status.error;
  EXPECT_EQ(status.state, ServiceRunState::kRunning);
  EXPECT_TRUE(manager.IsRunning());
  EXPECT_EQ(manager.LockHolder(), status.pid);

  // A second copy finds the lock taken and ends without touching the status.
  ServiceStatus second;
  // The second stub exits without a report, so this start fails. The status file must still
  // describe the first process.
  EXPECT_FALSE(manager.StartAndWait(StubRecord(), dir_ + "/out.log", test_support::kWaitCeiling, &second, &error));
  EXPECT_NE(second.pid, status.pid);
  ServiceStatus now;
  ASSERT_TRUE(manager.ReadStatus(&now));
  EXPECT_EQ(now.pid, status.pid);
  EXPECT_EQ(now.state, ServiceRunState::kRunning);

  ::setenv("STUB_STOP_MS", "300", 1);  // only read by a new stub; the running one stops at once
  ASSERT_TRUE(manager.SignalService(SIGTERM));
  // The stub reports stopped before it exits and gives up the lock. Once the lock is free, the
  // final status is therefore already written and can be read without polling.
  EXPECT_TRUE(manager.WaitForLockRelease(test_support::kWaitCeiling));
  EXPECT_FALSE(manager.IsRunning());
  ASSERT_TRUE(manager.ReadStatus(&now));
  EXPECT_EQ(now.state, ServiceRunState::kStopped);
  EXPECT_EQ(now.win32_exit_code, 0u);
  EXPECT_FALSE(manager.SignalService(SIGTERM));
  // The refused SignalService call leaves its reason in errno, so nothing that could change errno
  // may come between the two checks.
  EXPECT_EQ(errno, ESRCH);
  EXPECT_NE(ReadFile(dir_ + "/out.log").find("service_stub: running"), std::string::npos);
}

// In fail mode the stub takes the lock, reports both codes with a text and exits. The blank line
// inside the text must survive the trip through the status.
TEST_F(ServiceManagerTest, FailedStartReportsItsCodes) {
  ServiceManager manager(dir_, "stub");
  ::setenv("STUB_MODE", "fail", 1);
  ServiceStatus status;
  int error = 0;
  EXPECT_FALSE(manager.StartAndWait(StubRecord(), "", test_support::kWaitCeiling, &status, &error));
  EXPECT_EQ(status.state, ServiceRunState::kStopped);
  EXPECT_EQ(status.win32_exit_code, 1066u);
  EXPECT_EQ(status.service_exit_code, 1u);
  EXPECT_EQ(status.error, "Port 1 is already in use!\n\nSee above.");
  // The failure report comes before the stub's exit, so the lock may still be held for a moment
  // after the start has returned.
  EXPECT_TRUE(manager.WaitForLockRelease(test_support::kWaitCeiling));
  EXPECT_FALSE(manager.IsRunning());
}

TEST_F(ServiceManagerTest, ProgramThatCannotRunIsReported) {
  ServiceManager manager(dir_, "stub");
  ServiceRecord record = StubRecord();
  record.command_line = "\"" + dir_ + "/missing-program\" -startserver";
  ServiceStatus status;
  int error = 0;
  EXPECT_FALSE(manager.StartAndWait(record, "", test_support::kWaitCeiling, &status, &error));
  // No stub ever ran to write a report here, so the cause arrives through the error argument.
  EXPECT_EQ(error, ENOENT);
}

// A killed process cannot report its end, but its lock goes with it. IsRunning must therefore
// return false although the status still says running, and it fills in that last status all the
// same.
TEST_F(ServiceManagerTest, KilledServiceReadsAsStopped) {
  ServiceManager manager(dir_, "stub");
  ServiceStatus status;
  int error = 0;
  ASSERT_TRUE(manager.StartAndWait(StubRecord(), "", test_support::kWaitCeiling, &status, &error));
  ASSERT_EQ(::kill(status.pid, SIGKILL), 0);
  EXPECT_TRUE(manager.WaitForLockRelease(test_support::kWaitCeiling));
  ServiceStatus last;
  EXPECT_FALSE(manager.IsRunning(&last));
  EXPECT_EQ(last.state, ServiceRunState::kRunning);  // what it said before it died
}

// A pid is believed only when the lock and the pid file agree. Otherwise LockHolder gives 0 and
// SignalService refuses, so a stale or altered pid file cannot direct a signal at an unrelated
// process.
TEST_F(ServiceManagerTest, PlantedPidIsNeverSignalled) {
  // A bystander process whose pid is written into the pid file.
  const pid_t bystander = platform::SpawnProgram({"/bin/sleep", "30"});
  ASSERT_GT(bystander, 0);
  ServiceManager manager(dir_, "stub");

  // No lock at all: the pid file alone is not believed.
  WriteFile(manager.pid_path(), std::to_string(bystander) + "\n");
  EXPECT_EQ(manager.LockHolder(), 0);
  EXPECT_FALSE(manager.SignalService(SIGTERM));

  // The lock is held by the service, but the file names the bystander.
  ServiceStatus status;
  int error = 0;
  ASSERT_TRUE(manager.StartAndWait(StubRecord(), "", test_support::kWaitCeiling, &status, &error));
  WriteFile(manager.pid_path(), std::to_string(bystander) + "\n");
  EXPECT_TRUE(manager.IsLockHeld());
  EXPECT_EQ(manager.LockHolder(), 0);
  EXPECT_FALSE(manager.SignalService(SIGTERM));
  // With WNOHANG, 0 means that the child exists and has not ended. A bystander that had died would
  // give its pid instead.
  EXPECT_EQ(::waitpid(bystander, nullptr, WNOHANG), 0);  // still alive

  ::kill(bystander, SIGKILL);
  platform::WaitForChild(bystander);
  // Putting the real pid back also matters for TearDown, which could not signal the stub while the
  // file names another process.
  WriteFile(manager.pid_path(), std::to_string(status.pid) + "\n");
  EXPECT_EQ(manager.LockHolder(), status.pid);
}

// A blocked signal mask is inherited through fork and exec, so the spawn has to reset it.
// Otherwise SIGTERM would stay pending and the sleep would run its full 30 seconds.
TEST(SpawnProgram, ChildStartsWithDefaultSignals) {
  // The caller blocks SIGTERM, as a service main thread does; the child must still die of it.
  sigset_t term, saved;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &saved), 0);
  const pid_t child = platform::SpawnProgram({"/bin/sleep", "30"});
  // The mask is restored before the next assertion, so that a failure there cannot leave SIGTERM
  // blocked for later tests.
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::kill(child, SIGTERM), 0);
  EXPECT_EQ(platform::WaitForChild(child), 128 + SIGTERM);

  EXPECT_EQ(platform::RunProgram({"/bin/sh", "-c", "exit 7"}), 7);
  // A program that is not found gives -1, which no exit code can equal.
  EXPECT_EQ(platform::RunProgram({"no-such-program-here"}, platform::SpawnOptions{.search_path = true, .new_session = false, .output_file = ""}), -1);
}

// The 300 letters are cut to 255. Percent signs are kept as they are, and a newline or tab in the
// message is written as a backslash and a letter, so it cannot break the line or its tab-separated
// fields.
TEST(EventLog, EntriesAreCutLiteralAndOneLineEach) {
  char dir[] = "/tmp/tabulon-log-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/service.log";
  {
    platform::EventLog log("Tabulon Test", file);
    EXPECT_TRUE(log.Write(platform::EventLog::kInformation, std::string(300, 'a')));
    EXPECT_TRUE(log.Write(platform::EventLog::kError, "100%d %s done\nnext\tline"));
  }
  const std::string text = ReadFile(file);
  const size_t first_end = text.find('\n');
  ASSERT_NE(first_end, std::string::npos);
  const std::string first = text.substr(0, first_end);
  // The comparison starts at the first tab because the text before it is not fixed.
  EXPECT_EQ(first.substr(first.find('\t')), "\tinformation\t" + std::string(255, 'a'));
  const std::string second = text.substr(first_end + 1);
  EXPECT_EQ(second.substr(second.find('\t')), "\terror\t100%d %s done\\nnext\\tline\n");
  std::filesystem::remove_all(dir);
}

TEST(Systemd, UnitTextQuotesTheCommandAndOutlastsTheStop) {
  platform::SystemdUnit unit;
  unit.description = "Tabulon Server";
  // systemd expands % and $ in ExecStart, so each must be doubled to stay literal. The quotes keep
  // the path with its space as one word.
  unit.exec_start = {"/opt/50% off/$HOME/TabulonSvr", "-startserver"};
  const std::string text = platform::SystemdUnitText(unit);
  EXPECT_NE(text.find("\nType=notify\n"), std::string::npos);
  EXPECT_NE(text.find("\nExecStart=\"/opt/50%% off/$$HOME/TabulonSvr\" \"-startserver\"\n"), std::string::npos);
  EXPECT_NE(text.find("\nTimeoutStopSec=35\n"), std::string::npos);
  EXPECT_NE(text.find("\nRestart=on-failure\n"), std::string::npos);
  EXPECT_NE(text.find("\nKillSignal=SIGTERM\n"), std::string::npos);
  EXPECT_NE(text.find("\nWantedBy=multi-user.target\n"), std::string::npos);
}

TEST(Systemd, NotifyReachesTheNamedSocket) {
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(platform::NotifySystemd("READY=1"));
  char dir[] = "/tmp/tabulon-notify-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/notify";
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address {};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  EXPECT_TRUE(platform::NotifySystemd("READY=1"));
  char got[64] = {};
  // The 7 bytes are READY=1 without a terminator; the zeroed buffer, read one byte short, supplies
  // it. A local datagram is queued by the time the send returns, so MSG_DONTWAIT loses nothing and
  // makes a missing message fail instead of hang.
  EXPECT_EQ(::recv(fd, got, sizeof got - 1, MSG_DONTWAIT), 7);
  EXPECT_STREQ(got, "READY=1");
  ::unsetenv("NOTIFY_SOCKET");
  ::close(fd);
  std::filesystem::remove_all(dir);
}

}  // namespace

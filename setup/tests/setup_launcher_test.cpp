#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "common/registry_settings.h"
#include "common/tabulon_service.h"
#include "net/tcp_socket.h"
#include "platform/process.h"
#include "platform/service_manager.h"
#include "platform/tests/program_runner.h"
#include "setup/setup_launcher.h"

namespace {

using namespace std::chrono_literals;
using test_support::Exists;
using test_support::ProgramResult;
using test_support::ReadFile;
using test_support::RunProgram;

constexpr int kNobody = 65534;
const char kAccessMessage[] =
    "TabulonSetup: Unable to install Tabulon Server, please logon as Administrator and then try again\n";
const char kStopQuestion[] = "TabulonSetup: The Tabulon server is running now!\nPlease stop it first.\n"
                             "You can stop it by this command:\n\n\"" SERVICE_STUB_BINARY "\" -svcstop\n"
                             "Do you want to stop it now? [y/n] ";
const char kPanelQuestion[] =
    "TabulonSetup: Tabulon Server is running, please stop the server first.\nWould you like to stop the server "
    "now? [y/n] ";

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

class SetupLauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tabulon-setup-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    home_ = root_ + "/home";
    for (const char* dir : {"/home", "/tmp", "/user"}) ::mkdir((root_ + dir).c_str(), 0755);
    ::mkdir((root_ + "/system").c_str(), 0700);
  }
  void TearDown() override {
    for (const char* stem : {kServiceStem, kControlPanelStem}) {
      platform::ServiceManager manager(home_, stem);
      if (manager.SignalService(SIGKILL)) manager.WaitForLockRelease(5s);
    }
    platform::ReapChildren();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  std::map<std::string, std::string> Env() const {
    return {{"TABULON_SYSTEM_SETTINGS_DIR", root_ + "/system"}, {"TABULON_USER_SETTINGS_DIR", root_ + "/user"},
            {"TABULON_SERVER_HOME", home_}, {"TMPDIR", root_ + "/tmp"},
            {"TABULON_TEST_PAYLOAD_MARKER", Marker()}};
  }
  ProgramResult Launch(const std::string& answers, std::map<std::string, std::string> extra = {}) const {
    std::map<std::string, std::string> env = Env();
    for (auto& [name, value] : extra) env[name] = value;
    return RunProgram(TABULON_SETUP_TEST_BINARY, {}, env, answers);
  }
  std::string Marker() const { return root_ + "/payload-ran"; }
  // The stand-in installer runs on its own after the launcher ended.
  std::string WaitForMarker() const {
    for (int i = 0; i < 100 && !Exists(Marker()); ++i) std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(50ms);
    return ReadFile(Marker());
  }

  // A stand-in server, installed as the service (or as the control panel) and running.
  pid_t StartStub(const char* stem, platform::ServiceStartType start = platform::ServiceStartType::kAuto) {
    platform::ServiceManager manager(home_, stem);
    platform::ServiceRecord record;
    record.name = "Tabulon Server";
    record.start = start;
    record.command_line = std::string("\"") + SERVICE_STUB_BINARY + "\" " + home_ + " " + stem;
    int error = 0;
    if (std::string(stem) == kServiceStem) {
      EXPECT_TRUE(manager.WriteRecord(record, &error));
    }
    platform::ServiceStatus status;
    EXPECT_TRUE(manager.StartAndWait(record, "", 10s, &status, &error));
    return status.pid;
  }
  bool Running(const char* stem) const { return platform::ServiceManager(home_, stem).IsLockHeld(); }

  std::string root_;
  std::string home_;
};

TEST_F(SetupLauncherTest, WithoutAdministratorRightsOnlyTheAccessMessage) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the launcher as another user";
  // The build may sit in a folder only root can enter: the other account runs a copy.
  ::chmod(root_.c_str(), 0755);
  const std::string program = root_ + "/TabulonSetup";
  std::filesystem::copy_file(TABULON_SETUP_TEST_BINARY, program);
  ::chmod(program.c_str(), 0755);
  const ProgramResult r = RunProgram(program, {}, Env(), "y\ny\n", kNobody);
  if (r.code == 120 || r.code == 127) GTEST_SKIP() << "the account " << kNobody << " cannot run " << program;
  EXPECT_EQ(r.err, kAccessMessage);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.code, 0);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(Exists(Marker()));
  EXPECT_TRUE(std::filesystem::is_empty(root_ + "/tmp"));
}

TEST_F(SetupLauncherTest, NothingRunningStartsTheInstallerFromAPrivateFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "the launcher needs the machine settings";
  const ProgramResult r = Launch("");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.code, 0);
  const std::string ran = WaitForMarker();
  // "<TMPDIR>/tabulon-setup-XXXXXX/qzxsvrsetup.sh 0 0": no arguments, run as root.
  const std::string prefix = root_ + "/tmp/tabulon-setup-";
  ASSERT_EQ(ran.rfind(prefix, 0), 0u) << ran;
  EXPECT_EQ(ran.substr(prefix.size() + 6), "/qzxsvrsetup.sh 0 0\n");
  const std::string path = ran.substr(0, ran.find(' '));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(path.substr(0, path.rfind('/')).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_EQ(ReadFile(path), ReadFile("fixtures/test_payload.sh"));
}

TEST_F(SetupLauncherTest, RunningServiceIsStoppedWithConsent) {
  if (::geteuid() != 0) GTEST_SKIP() << "the launcher needs the machine settings";
  StartStub(kServiceStem);

  // No: nothing is stopped and nothing written.
  ProgramResult r = Launch("n\n");
  EXPECT_EQ(r.err, kStopQuestion);
  EXPECT_TRUE(Running(kServiceStem));
  EXPECT_TRUE(std::filesystem::is_empty(root_ + "/tmp"));

  // The stop command works on its second call: two questions, then the installer.
  r = Launch("y\ny\n", {{"STUB_STOP_AFTER", "2"}});
  EXPECT_EQ(r.err, std::string(kStopQuestion) + kStopQuestion);
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(Running(kServiceStem));
  EXPECT_EQ(Count(ReadFile(home_ + "/svcstop.calls"), "call"), 2u);
  EXPECT_NE(WaitForMarker(), "");
}

TEST_F(SetupLauncherTest, AServiceThatWillNotStopIsAskedAboutFiveTimes) {
  if (::geteuid() != 0) GTEST_SKIP() << "the launcher needs the machine settings";
  StartStub(kServiceStem);
  const ProgramResult r =
      Launch("y\ny\ny\ny\ny\ny\ny\n", {{"STUB_STOP_AFTER", "100"}, {"TABULON_TEST_STOP_WAIT_MS", "300"}});
  EXPECT_EQ(Count(r.err, kStopQuestion), 5u);
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(Running(kServiceStem));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(Exists(Marker()));
}

TEST_F(SetupLauncherTest, ADisabledServiceIsNotAskedAbout) {
  if (::geteuid() != 0) GTEST_SKIP() << "the launcher needs the machine settings";
  StartStub(kServiceStem, platform::ServiceStartType::kDisabled);
  const ProgramResult r = Launch("");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(Running(kServiceStem));
  EXPECT_NE(WaitForMarker(), "");
}

TEST_F(SetupLauncherTest, AnOpenControlPanelIsAskedToClose) {
  if (::geteuid() != 0) GTEST_SKIP() << "the launcher needs the machine settings";
  StartStub(kControlPanelStem);
  ProgramResult r = Launch("n\n");
  EXPECT_EQ(r.err, kPanelQuestion);
  EXPECT_TRUE(Running(kControlPanelStem));
  EXPECT_TRUE(std::filesystem::is_empty(root_ + "/tmp"));

  r = Launch("y\n");
  EXPECT_EQ(r.err, kPanelQuestion);
  EXPECT_FALSE(Running(kControlPanelStem));
  EXPECT_NE(WaitForMarker(), "");
}

TEST(WriteAndStartInstaller, BytesThatDoNotMatchTheDigestNeverRun) {
  char pattern[] = "/tmp/tabulon-setup-unit-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  ::setenv("TMPDIR", pattern, 1);
  static const unsigned char bytes[] = "#!/bin/sh\ntouch \"$0.ran\"\n";
  InstallerPayload payload;
  payload.data = bytes;
  payload.size = sizeof bytes - 1;
  payload.sha256_hex = "0000000000000000000000000000000000000000000000000000000000000000";
  payload.file_name = "qzxsvrsetup.sh";
  std::string path;
  std::string error;
  EXPECT_FALSE(WriteAndStartInstaller(payload, &path, &error));
  EXPECT_EQ(error, "Error (74): Bad message");
  EXPECT_TRUE(std::filesystem::is_empty(pattern));  // nothing left behind

  ::setenv("TMPDIR", (std::string(pattern) + "/missing").c_str(), 1);
  EXPECT_FALSE(WriteAndStartInstaller(payload, &path, &error));
  EXPECT_EQ(error, "Error (2): No such file or directory");
  ::unsetenv("TMPDIR");
  std::filesystem::remove_all(pattern);
}

}  // namespace

namespace {

// The launcher and the release's installer against the real server.
class SetupWithServerTest : public SetupLauncherTest {
 protected:
  std::map<std::string, std::string> ServerEnv(int port) const {
    std::map<std::string, std::string> env = Env();
    env["TABULON_SERVER_BIND"] = "127.0.0.1";
    env["NOTIFY_SOCKET"] = "";
    // The port, where the server looks for it.
    ::setenv("TABULON_SYSTEM_SETTINGS_DIR", (root_ + "/system").c_str(), 1);
    char error[512];
    EXPECT_TRUE(WriteRegDwordIn(platform::SettingsRoot::kSystem, "http_port", static_cast<uint32_t>(port), error,
                                sizeof error));
    return env;
  }
  static int FreePort() {
    platform::ListenStep failed;
    platform::UniqueFd probe = platform::CreateListenSocket("127.0.0.1", 0, 1, &failed);
    return platform::LocalPort(probe.get());
  }
};

TEST_F(SetupWithServerTest, RunningServerIsStoppedThenTheInstallerRuns) {
  if (::geteuid() != 0) GTEST_SKIP() << "the launcher needs the machine settings";
  const auto env = ServerEnv(FreePort());
  ASSERT_EQ(RunProgram(TABULON_SVR_BINARY, {"-install"}, env).code, 0);
  ProgramResult r = RunProgram(TABULON_SVR_BINARY, {"-svcstart"}, env);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  ASSERT_TRUE(IsServiceRunning(home_));

  r = RunProgram(TABULON_SETUP_TEST_BINARY, {}, env, "y\n");
  EXPECT_EQ(r.err, "TabulonSetup: The Tabulon server is running now!\nPlease stop it first.\n"
                   "You can stop it by this command:\n\n\"" TABULON_SVR_BINARY "\" -svcstop\n"
                   "Do you want to stop it now? [y/n] ");
  EXPECT_NE(r.out.find("The Tabulon Server service was stopped successfully."), std::string::npos) << r.out;
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(IsServiceRunning(home_));
  EXPECT_NE(WaitForMarker(), "");
}

TEST_F(SetupWithServerTest, ReleaseInstallerInstallsAndStartsTheServer) {
  if (::geteuid() != 0) GTEST_SKIP() << "the installer runs as root";
  const std::string installer = root_ + "/qzxsvrsetup.sh";
  ProgramResult r = RunProgram("/bin/bash", {TABULON_SOURCE_TREE "/scripts/make-installer.sh", TABULON_BUILD_DIR,
                                             installer, TABULON_SOURCE_TREE "/examples"}, {});
  ASSERT_EQ(r.code, 0) << r.err;
  const int port = FreePort();
  const auto env = ServerEnv(port);
  r = RunProgram(installer, {}, env, "");
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("The Tabulon Server service was started successfully."), std::string::npos) << r.out << r.err;
  for (const char* file : {"/TabulonSvr", "/tabulon", "/wwwroot/sales_by_region.htm", "/tabulon-server.svc"}) {
    EXPECT_TRUE(Exists(home_ + file)) << file;
  }
  struct stat info {};
  ASSERT_EQ(::stat(home_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  EXPECT_TRUE(IsServiceRunning(home_));
  EXPECT_EQ(RunProgram(home_ + "/TabulonSvr", {"-svcstop"}, env).code, 0);
}

}  // namespace

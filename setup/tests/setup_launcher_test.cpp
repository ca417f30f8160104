#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "common/registry_settings.h"
#include "common/tabulon_service.h"
#include "net/tests/held_port.h"
#include "platform/process.h"
#include "platform/service_manager.h"
#include "platform/tests/program_runner.h"
#include "platform/tests/pty_session.h"
#include "platform/tests/wait_until.h"
#include "setup/setup_launcher.h"

namespace {

using test_support::Exists;
using test_support::ProgramResult;
using test_support::PtySession;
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
      if (manager.SignalService(SIGKILL)) manager.WaitForLockRelease(test_support::kWaitCeiling);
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
  // The launcher typed at a shell on a pseudo-terminal. The shell prints "launcher ended <code>" when
  // the launcher returns, then waits for one more line: like a person's shell, it leads the terminal's
  // session until then, so what the installer left running is not hung up on.
  static std::unique_ptr<PtySession> LaunchAtTerminal(const std::map<std::string, std::string>& env) {
    const std::vector<std::string> args{"-c", "\"$0\"; echo \"launcher ended $?\"; read line",
                                        TABULON_SETUP_TEST_BINARY};
    return std::make_unique<PtySession>("/bin/sh", args, env);
  }
  std::string Marker() const { return root_ + "/payload-ran"; }
  // The build may sit in a folder only root can enter: another account runs a copy of the launcher.
  std::string CopyForAnotherAccount() const {
    ::chmod(root_.c_str(), 0755);
    const std::string program = root_ + "/TabulonSetup";
    std::filesystem::copy_file(TABULON_SETUP_TEST_BINARY, program);
    ::chmod(program.c_str(), 0755);
    return program;
  }
  // The stand-in installer runs on its own after the launcher ended.
  std::string WaitForMarker() const { return WaitForLine(Marker()); }
  // The one line the installer writes into `path`, once it is there whole.
  static std::string WaitForLine(const std::string& path) {
    std::string line;
    test_support::WaitUntil([&] {
      line = ReadFile(path);
      return !line.empty() && line.back() == '\n';
    });
    return line;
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
    EXPECT_TRUE(manager.StartAndWait(record, "", test_support::kWaitCeiling, &status, &error));
    return status.pid;
  }
  bool Running(const char* stem) const { return platform::ServiceManager(home_, stem).IsLockHeld(); }

  std::string root_;
  std::string home_;
};

TEST_F(SetupLauncherTest, WithoutAdministratorRightsOnlyTheAccessMessage) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the launcher as another user";
  const std::string program = CopyForAnotherAccount();
  const ProgramResult r = RunProgram(program, {}, Env(), "y\ny\n", kNobody);
  if (r.code == 120 || r.code == 127) GTEST_SKIP() << "the account " << kNobody << " cannot run " << program;
  EXPECT_EQ(r.err, kAccessMessage);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.code, 0);
  // The installer is written into a private folder of TMPDIR before it starts, and without a terminal
  // nobody removes it: an empty TMPDIR when the launcher has ended means no installer was started.
  EXPECT_TRUE(std::filesystem::is_empty(root_ + "/tmp"));
  EXPECT_FALSE(Exists(Marker()));
}

// At a terminal the launcher ends with the installer's code, so an end without installing is a
// failure there: without the rights (another account), or after the user's No. Nothing is written.
TEST_F(SetupLauncherTest, AtATerminalAnEndWithoutInstallingIsAFailure) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the launcher as another user";
  const std::string program = CopyForAnotherAccount();
  {
    PtySession session("/usr/sbin/runuser",
                             {"-u", "nobody", "--", "/bin/sh", "-c", "\"$0\"; echo \"launcher ended $?\"", program},
                             Env());
    ASSERT_TRUE(session.started());
    ASSERT_TRUE(session.Expect("Unable to install Tabulon Server, please logon as Administrator")) << session.screen();
    ASSERT_TRUE(session.Expect("launcher ended 1")) << session.screen();
  }
  StartStub(kControlPanelStem);
  const auto session = LaunchAtTerminal(Env());
  ASSERT_TRUE(session->Expect("Would you like to stop the server now? [y/n] ")) << session->screen();
  session->Type("n\n");
  ASSERT_TRUE(session->Expect("launcher ended 1")) << session->screen();
  session->Type("\n");
  EXPECT_EQ(session->Wait(), 0);
  EXPECT_TRUE(Running(kControlPanelStem));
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
  EXPECT_TRUE(std::filesystem::is_empty(root_ + "/tmp"));  // no installer was started (see above)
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

TEST_F(SetupLauncherTest, AtATerminalTheInstallerAsksThereAndTheLauncherWaitsForIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "the launcher needs the machine settings";
  const auto session = LaunchAtTerminal(Env());
  ASSERT_TRUE(session->started());
  ASSERT_TRUE(session->Expect("Stand-in installer, exit code: ")) << session->screen();
  session->Type("7\n");
  // The launcher ends with the installer's exit code, after the installer read its answer.
  ASSERT_TRUE(session->Expect("launcher ended 7")) << session->screen();
  EXPECT_EQ(ReadFile(Marker() + ".done"), "read 7\n");
  EXPECT_TRUE(std::filesystem::is_empty(root_ + "/tmp"));  // the installer's folder is removed after it
  session->Type("\n");
  EXPECT_EQ(session->Wait(), 0);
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
  // The release's installer, made by the script a release uses; "" when that failed.
  std::string MakeReleaseInstaller() const {
    const std::string installer = root_ + "/qzxsvrsetup.sh";
    const ProgramResult r = RunProgram("/bin/bash", {TABULON_SOURCE_TREE "/scripts/make-installer.sh",
                                                     TABULON_BUILD_DIR, installer, TABULON_SOURCE_TREE "/examples"},
                                       {});
    EXPECT_EQ(r.code, 0) << r.err;
    return r.code == 0 ? installer : std::string();
  }
  bool WaitUntilServing() const {
    return test_support::WaitUntil([&] {
      return IsServiceRunning(home_) && platform::ServiceManager(home_, kServiceStem).LockHolder() > 0;
    });
  }

  HeldPort port_;  // the server's port
};

TEST_F(SetupWithServerTest, RunningServerIsStoppedThenTheInstallerRuns) {
  if (::geteuid() != 0) GTEST_SKIP() << "the launcher needs the machine settings";
  const auto env = ServerEnv(port_.port());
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
  const std::string installer = MakeReleaseInstaller();
  ASSERT_NE(installer, "");
  const auto env = ServerEnv(port_.port());
  const ProgramResult r = RunProgram(installer, {}, env, "");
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

// Without a terminal nobody waits for the release installer: it removes its own folder when it ends,
// and no copy of the payload is left in the temporary folder.
TEST_F(SetupWithServerTest, ANonInteractiveInstallLeavesNoPayloadBehind) {
  if (::geteuid() != 0) GTEST_SKIP() << "the installer runs as root";
  const std::string installer = MakeReleaseInstaller();
  ASSERT_NE(installer, "");
  auto env = ServerEnv(port_.port());
  env["TABULON_TEST_INSTALLER"] = installer;
  const ProgramResult r = RunProgram(TABULON_SETUP_TEST_BINARY, {}, env, "");
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(WaitForLine(Marker() + ".done"), "installer ended 0\n");
  EXPECT_TRUE(WaitUntilServing());
  EXPECT_TRUE(std::filesystem::is_empty(root_ + "/tmp"));
  EXPECT_EQ(RunProgram(home_ + "/TabulonSvr", {"-svcstop"}, env).code, 0);
}

// The release installer started by the launcher at a terminal, through the stand-in: the first
// install asks its port and password there and starts the service; an update stops the running
// service with consent and leaves it running again.
TEST_F(SetupWithServerTest, FirstInstallAndUpdateAtATerminal) {
  if (::geteuid() != 0) GTEST_SKIP() << "the installer runs as root";
  const std::string installer = MakeReleaseInstaller();
  ASSERT_NE(installer, "");
  std::map<std::string, std::string> env = Env();
  env["TABULON_SERVER_BIND"] = "127.0.0.1";
  env["NOTIFY_SOCKET"] = "";
  env["TABULON_TEST_INSTALLER"] = installer;
  const int port = port_.port();
  const auto session = LaunchAtTerminal(env);
  ASSERT_TRUE(session->Expect("Port [8000]: ")) << session->screen();
  session->Type(std::to_string(port) + "\n");
  ASSERT_TRUE(session->Expect("Password: ")) << session->screen();
  ASSERT_TRUE(session->WaitForEchoOff());
  session->Type("Pw-12345\n");
  ASSERT_TRUE(session->Expect("Retype Password: ")) << session->screen();
  ASSERT_TRUE(session->WaitForEchoOff());
  session->Type("Pw-12345\n");
  ASSERT_TRUE(session->Expect("do you want to start the server now? [y/n] ")) << session->screen();
  session->Type("y\n");
  ASSERT_TRUE(session->Expect("launcher ended 0")) << session->screen();
  EXPECT_EQ(ReadFile(Marker() + ".done"), "installer ended 0\n");
  EXPECT_EQ(session->screen().find("Pw-12345"), std::string::npos);  // typed without echo
  ::setenv("TABULON_SYSTEM_SETTINGS_DIR", (root_ + "/system").c_str(), 1);
  uint32_t stored = 0;
  EXPECT_TRUE(ReadRegDwordIn(platform::SettingsRoot::kSystem, "http_port", &stored));
  EXPECT_EQ(stored, static_cast<uint32_t>(port));
  ASSERT_TRUE(WaitUntilServing());
  const pid_t before = platform::ServiceManager(home_, kServiceStem).LockHolder();

  // Then an update.
  session->Type("\n");
  EXPECT_EQ(session->Wait(), 0);
  const auto update = LaunchAtTerminal(env);
  ASSERT_TRUE(update->Expect("Do you want to stop it now? [y/n] ")) << update->screen();
  update->Type("y\n");
  ASSERT_TRUE(update->Expect("The Tabulon Server service was stopped successfully.")) << update->screen();
  ASSERT_TRUE(update->Expect("The Tabulon Server service was started successfully.")) << update->screen();
  ASSERT_TRUE(update->Expect("launcher ended 0")) << update->screen();
  ASSERT_TRUE(WaitUntilServing());
  EXPECT_NE(platform::ServiceManager(home_, kServiceStem).LockHolder(), before);
  EXPECT_EQ(RunProgram(home_ + "/TabulonSvr", {"-svcstop"}, env).code, 0);
}

}  // namespace

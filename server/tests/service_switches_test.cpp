// TabulonSvr as an administrator runs it: installed, started, queried, stopped and removed through its
// switches, set up with -init and controlled from the panel, all driven through pipes in a private
// server home.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <regex>
#include <string>
#include <thread>

#include "build_config.h"
#include "common/tests/local_http_server.h"
#include "common/admin_password.h"
#include "common/tabulon_service.h"
#include "net/tcp_socket.h"
#include "net/tests/held_port.h"
#include "platform/process.h"
#include "platform/service_manager.h"
#include "platform/tests/program_runner.h"
#include "platform/tests/wait_until.h"
#include "server/command_line.h"
#include "server/tests/server_test_support.h"

namespace {

using namespace std::chrono_literals;
using server_test::ReadFile;
using server_test::TempDir;
using server_test::WriteFile;
using test_support::Exists;
using test_support::ProgramResult;

constexpr int kNobody = 65534;

// Whether the process runs (an ended one may wait as a zombie for a parent that does not reap it).
bool Alive(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// A server home with its own settings roots, and TabulonSvr run in it.
class SvrHome : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home() + "/wwwroot");
    std::filesystem::create_directories(dir_.path() + "/tmp");
    ::mkdir((dir_.path() + "/system").c_str(), 0700);
    ::mkdir((dir_.path() + "/user").c_str(), 0700);
    // This process reads and writes the same settings as the program.
    ::setenv("TABULON_SYSTEM_SETTINGS_DIR", (dir_.path() + "/system").c_str(), 1);
    ::setenv("TABULON_USER_SETTINGS_DIR", (dir_.path() + "/user").c_str(), 1);
    SelectRegistryRoot();
    WriteFile(home() + "/wwwroot/index.htm", "<html>hello</html>");
  }
  void TearDown() override {
    // No server of this home outlives its test.
    const platform::ServiceManager manager = ServerServiceManager(home());
    if (manager.SignalService(SIGKILL)) manager.WaitForLockRelease(test_support::kWaitCeiling);
    platform::ReapChildren();
  }

  std::string home() const { return dir_.path() + "/home"; }
  std::map<std::string, std::string> Env() const {
    return {{"TABULON_SERVER_HOME", home()},
            {"TABULON_SERVER_BIND", "127.0.0.1"},
            {"TABULON_SYSTEM_SETTINGS_DIR", dir_.path() + "/system"},
            {"TABULON_USER_SETTINGS_DIR", dir_.path() + "/user"},
            {"TMPDIR", dir_.path() + "/tmp"},
            {"DISPLAY", ""},
            {"WAYLAND_DISPLAY", ""},
            {"NOTIFY_SOCKET", ""}};
  }
  ProgramResult Svr(const std::vector<std::string>& args, const std::string& answers = "",
                    const std::string& program = TABULON_SVR_BINARY, int uid = -1) const {
    return test_support::RunProgram(program, args, Env(), answers, uid);
  }
  void StorePort(int port) {
    char error[512];
    ASSERT_TRUE(WriteRegDwordIn(platform::SettingsRoot::kSystem, "http_port", static_cast<uint32_t>(port), error,
                                sizeof error));
  }
  int StoredPort() const {
    uint32_t port = 0;
    return ReadRegDwordIn(platform::SettingsRoot::kSystem, "http_port", &port) ? static_cast<int>(port) : 0;
  }
  std::string StoredPassword() const {
    char stored[1024] = {};
    return ReadRegString("adinpwd", stored, sizeof stored) ? stored : "";
  }
  pid_t ServerPid() const { return ServerServiceManager(home()).LockHolder(); }
  // Installs and starts the service on a free port.
  int InstallAndStart() {
    const int port = held_.port();
    StorePort(port);
    EXPECT_EQ(Svr({"-install"}).code, 0);
    const ProgramResult start = Svr({"-svcstart"});
    EXPECT_EQ(start.code, 0) << start.out << start.err;
    return port;
  }

  TempDir dir_;
  HeldPort held_;  // the port of the test's server
  HeldPort other_;  // a second one, for a port change
};

TEST(SvrSwitches, ServiceSwitchesAreExact) {
  struct Case {
    std::vector<const char*> argv;
    SvrSwitch expected;
  };
  const Case cases[] = {
      {{"TabulonSvr", "-svcstart"}, SvrSwitch::kSvcStart},
      {{"TabulonSvr", " -svcstop "}, SvrSwitch::kSvcStop},
      {{"TabulonSvr", "-svcstatus"}, SvrSwitch::kSvcStatus},
      {{"TabulonSvr", "-SVCSTATUS"}, SvrSwitch::kNone},
      {{"TabulonSvr", "--start"}, SvrSwitch::kNone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseSvrSwitch(static_cast<int>(c.argv.size()), c.argv.data()), c.expected) << c.argv[1];
  }
}

TEST_F(SvrHome, InstallStartStatusStopUninstall) {
  ProgramResult r = Svr({"-svcstatus"});
  EXPECT_EQ(r.out, "The Tabulon Server service is not installed.\n");
  EXPECT_EQ(r.code, 3);
  r = Svr({"-svcstart"});
  EXPECT_EQ(r.err, "TabulonSvr: Error (1060): The specified service does not exist as an installed service.\n");
  EXPECT_EQ(r.code, 5);

  const int port = held_.port();
  StorePort(port);
  r = Svr({" -install "});
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(ReadFile(home() + "/tabulon-server.svc"),
            std::string("name=Tabulon Server\nstart=auto\ncmdline=\"") + TABULON_SVR_BINARY + "\" -startserver\n");
  r = Svr({"-svcstatus"});
  EXPECT_EQ(r.out, "The Tabulon Server service is stopped.\n");
  EXPECT_EQ(r.code, 3);

  r = Svr({"-svcstart"});
  EXPECT_EQ(r.out, "The Tabulon Server service is starting.\nThe Tabulon Server service was started successfully.\n");
  EXPECT_EQ(r.code, 0);
  const pid_t pid = ServerPid();
  ASSERT_GT(pid, 0);
  r = Svr({"-svcstatus"});
  EXPECT_EQ(r.out, "The Tabulon Server service is running (pid " + std::to_string(pid) + ").\n");
  EXPECT_EQ(r.code, 0);
  const std::string answer = server_test::Get(port, "/index.htm");
  EXPECT_EQ(server_test::StatusLine(answer), "HTTP/1.0 200 OK");
  EXPECT_EQ(server_test::Body(answer), "<html>hello</html>");
  r = Svr({"-svcstart"});
  EXPECT_EQ(r.out, "The requested service has already been started.\n");
  EXPECT_EQ(r.code, 0);

  const auto start = std::chrono::steady_clock::now();
  r = Svr({"-svcstop"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.out, "The Tabulon Server service is stopping.\nThe Tabulon Server service was stopped successfully.\n");
  EXPECT_EQ(r.code, 0);
  // No task: the first check of the stop sequence, about 3 seconds after the stop, well before its
  // later points (the cancel at 15 seconds, the abort at 27).
  EXPECT_GE(took, 2500ms);
  EXPECT_LT(took, 15s);
  EXPECT_FALSE(Alive(pid));
  EXPECT_EQ(Svr({"-svcstatus"}).code, 3);
  r = Svr({"-svcstop"});
  EXPECT_EQ(r.out, "The Tabulon Server service is not started.\n");
  EXPECT_EQ(r.code, 0);

  // The event log, one line an entry.
  const std::string log = ReadFile(home() + "/service.log");
  const std::regex entries(
      ".*\tinformation\tTabulon Service Starting...\n"
      ".*\tinformation\tAbout to call StartTabulonServer.\n"
      "(.*\n)*.*\tinformation\tTabulon Service Stoped.\n(.*\n)*");
  EXPECT_TRUE(std::regex_match(log, entries)) << log;

  r = Svr({"-uninstall"});
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(Svr({"-svcstatus"}).out, "The Tabulon Server service is not installed.\n");
  r = Svr({"-uninstall"});
  EXPECT_EQ(r.err, "TabulonSvr: Error (1060): The specified service does not exist as an installed service.\n");
  EXPECT_EQ(r.code, 1);
}

TEST_F(SvrHome, AKilledServerReadsAsStoppedAndStartsAgain) {
  const int port = InstallAndStart();
  const pid_t pid = ServerPid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(ServerServiceManager(home()).WaitForLockRelease(test_support::kWaitCeiling));
  ProgramResult r = Svr({"-svcstatus"});
  EXPECT_EQ(r.out, "The Tabulon Server service is stopped.\nIt ended without stopping; its last state was RUNNING.\n");
  EXPECT_EQ(r.code, 3);
  r = Svr({"-svcstart"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(ServerPid(), pid);
  EXPECT_EQ(server_test::StatusLine(server_test::Get(port, "/index.htm")), "HTTP/1.0 200 OK");
  // Only one server a home: a second one started by hand ends at once.
  r = Svr({"-startserver"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("is already running (pid " + std::to_string(ServerPid()) + ")"), std::string::npos) << r.err;

  // Removing a running service stops it (without waiting) and removes it at once.
  r = Svr({"-uninstall"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(Exists(home() + "/tabulon-server.svc"));
  EXPECT_TRUE(ServerServiceManager(home()).WaitForLockRelease(test_support::kWaitCeiling));
}

TEST_F(SvrHome, AStopByAnAccountThatMayNotSignalTheServiceIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the switch as another account";
  InstallAndStart();
  const pid_t pid = ServerPid();
  ASSERT_GT(pid, 0);
  ::chmod(dir_.path().c_str(), 0755);
  const std::string program = dir_.path() + "/TabulonSvr";
  std::filesystem::copy_file(TABULON_SVR_BINARY, program);
  ::chmod(program.c_str(), 0755);
  const ProgramResult r = Svr({"-svcstop"}, "", program, kNobody);
  if (r.code == 120 || r.code == 127) GTEST_SKIP() << "the account " << kNobody << " cannot run " << program;
  EXPECT_EQ(r.out, "");  // never "is stopping"
  EXPECT_EQ(r.err, "TabulonSvr: The Tabulon Server service could not be stopped: this account is not permitted to "
                   "stop it. Run the command as root.\nError (1): Operation not permitted\n");
  EXPECT_EQ(r.code, 4);
  EXPECT_TRUE(Alive(pid));
  EXPECT_EQ(ServerPid(), pid);
}

TEST_F(SvrHome, TwoStartsAtOnceBothSucceedWithOneServer) {
  // Each start's server waits a while before it takes the lock, so both starts find the service
  // stopped and start one; the second server finds the lock held and ends.
  platform::ServiceRecord record;
  record.name = "Tabulon Server";
  record.command_line = std::string("\"") + SERVICE_STUB_BINARY + "\" " + home() + " " + kServiceStem;
  int error = 0;
  ASSERT_TRUE(ServerServiceManager(home()).WriteRecord(record, &error)) << error;
  // Both started from this thread, each writing to a file: a pipe of one would leak into the other's
  // server, which outlives it.
  std::vector<std::string> command{"/usr/bin/env"};
  for (const auto& [name, value] : Env()) {
    if (value.empty()) command.insert(command.end(), {"-u", name});
  }
  for (const auto& [name, value] : Env()) {
    if (!value.empty()) command.push_back(name + "=" + value);
  }
  command.insert(command.end(), {"STUB_START_DELAY_MS=1500", TABULON_SVR_BINARY, "-svcstart"});
  const std::string outputs[] = {dir_.path() + "/first.out", dir_.path() + "/second.out"};
  pid_t starts[2];
  for (int i = 0; i < 2; ++i) {
    platform::SpawnOptions options;
    options.output_file = outputs[i];
    starts[i] = platform::SpawnProgram(command, options);
  }
  const int codes[] = {platform::WaitForChild(starts[0]), platform::WaitForChild(starts[1])};
  ProgramResult a;
  ProgramResult b;
  a.out = ReadFile(outputs[0]);
  b.out = ReadFile(outputs[1]);
  EXPECT_EQ(codes[0], 0) << a.out;
  EXPECT_EQ(codes[1], 0) << b.out;
  const std::string started = "The Tabulon Server service was started successfully.\n";
  const std::string already = "The requested service has already been started.\n";
  EXPECT_TRUE((a.out.find(started) != std::string::npos) != (b.out.find(started) != std::string::npos)) << a.out << b.out;
  EXPECT_NE((a.out + b.out).find(already), std::string::npos) << a.out << b.out;
  EXPECT_GT(ServerPid(), 0);
  EXPECT_TRUE(ServerServiceManager(home()).IsRunning());
}

TEST_F(SvrHome, AStartOnAPortInUseReportsTheServiceError) {
  platform::ListenStep failed;
  platform::UniqueFd holder = platform::CreateListenSocket("127.0.0.1", 0, 5, &failed);
  const int port = platform::LocalPort(holder.get());
  StorePort(port);
  ASSERT_EQ(Svr({"-install"}).code, 0);
  ProgramResult r = Svr({"-svcstart"});
  const std::string reason = "Port " + std::to_string(port) +
                             " is already in use!\n\nMake sure there is no other applications running that are "
                             "already bound to that port.";
  EXPECT_EQ(r.err, "TabulonSvr: The Tabulon Server service could not be started.\n"
                   "Error (1066): The service has returned a service-specific error code.\r\n"
                   "Service-specific error code 1.\n" + reason + "\n");
  EXPECT_EQ(r.code, 1);
  r = Svr({"-svcstatus"});
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.out.find("Service-specific error code 1."), std::string::npos) << r.out;
  const std::string log = ReadFile(home() + "/service.log");
  EXPECT_NE(log.find("\tinformation\tAfter StartTabulonServer. bInitialized is false.\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\terror\tPort " + std::to_string(port) + " is already in use!\\n\\nMake sure"), std::string::npos)
      << log;
}

TEST_F(SvrHome, AWorkbookThatWasNotMailedIsAnsweredWithAWarningShownOnTheTaskPageAndLogged) {
  const char* source = std::getenv("TABULON_SOURCE_DIR");
  std::filesystem::copy_file(std::string(source != nullptr ? source : "../..") + "/examples/sales_by_region.htm",
                             home() + "/wwwroot/sales_by_region.htm");
  std::filesystem::create_directories(dir_.path() + "/work");
  char error[512];
  ASSERT_TRUE(WriteRegString("basedir", (dir_.path() + "/work/").c_str(), error, sizeof error)) << error;
  ASSERT_TRUE(WriteRegString("mailtodomains", "example.com", error, sizeof error)) << error;
  WriteHidePath(false, error, sizeof error);
  const int port = InstallAndStart();
  const std::string key = "0123456789abcdef0123456789abcdef";
  const std::string answer = server_test::Get(port, "/tabulon.exe?filepath=/sales_by_region.htm&fileformat=xml"
                                                    "&mailto=ann@example.com&qzxtskid=77." + key + "END");
  EXPECT_EQ(server_test::StatusLine(answer), "HTTP/1.0 200 OK");
  EXPECT_NE(answer.find("\r\nX-Tabulon-Warning: The workbook was not mailed: Email Address not found\r\n"),
            std::string::npos)
      << answer.substr(0, 600);
  EXPECT_NE(server_test::Body(answer).find("<Workbook"), std::string::npos);
  // The task page reads it with the finished state.
  const std::string status = server_test::Body(server_test::Get(port, "/gettaskstatus?77&k=" + key));
  EXPECT_NE(status.find("<state value=\"finished\">The workbook was not mailed: Email Address not found</state>"),
            std::string::npos)
      << status;
  EXPECT_NE(ReadFile(home() + "/service.log").find("\terror\tThe workbook was not mailed: Email Address not found\n"),
            std::string::npos)
      << ReadFile(home() + "/service.log");
}

TEST_F(SvrHome, StopWithALongConversionRunningEndsWithinTheLimits) {
  // A report server that answers after five seconds keeps the task busy however fast the machine
  // converts: the stop waits for the task, would cancel it after 14 seconds, and is over by 29 seconds
  // whatever the task does.
  LocalHttpServer reports([](const std::string&) {
    std::this_thread::sleep_for(5s);
    return HttpResponse("200 OK", "text/html",
                        "<HTML><BODY><TABLE><TR><TD width=320>Ledger</TD><TD width=320>12.50</TD></TR></TABLE>"
                        "</BODY></HTML>");
  });
  char error[512];
  WriteRegString("filepathprefix", (reports.Url("/") + "\r\n").c_str(), error, sizeof error);
  WriteHidePath(false, error, sizeof error);
  const int port = InstallAndStart();

  auto conversion = std::async(std::launch::async, [&] {
    return server_test::RunCommand("curl -s -i --http1.0 --max-time 60 'http://127.0.0.1:" + std::to_string(port) +
                                   "/tabulon.exe?filepath=" + reports.Url("/big.htm") +
                                   "&fileformat=xml&disposition=attachment'");
  });
  // The task is running once its report is asked for; the answer takes five seconds from then.
  ASSERT_TRUE(test_support::WaitUntil([&] { return !reports.requests().empty(); }));
  ASSERT_EQ(conversion.wait_for(0ms), std::future_status::timeout) << "the conversion ended too soon to test the stop";
  const auto start = std::chrono::steady_clock::now();
  const ProgramResult r = Svr({"-svcstop"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_GE(took, 2500ms);
  EXPECT_LT(took, 31s);
  EXPECT_EQ(Svr({"-svcstatus"}).code, 3);
  // The client got an answer: the workbook, or the page of a cancelled or ended task.
  const std::string answer = conversion.get();
  EXPECT_NE(server_test::StatusLine(answer), "") << answer.substr(0, 300);
}

TEST_F(SvrHome, FirstRunInstallsThenStoresPortAndPassword) {
  const int port = held_.port();
  // Nothing stored: the form offers 8000; a port out of range, a password shorter than the logon's
  // rule and a wrong retype are refused first.
  ProgramResult r = Svr({"-INIT"}, "70000\nsecret\nsecret\n" + std::to_string(port) + "\nabc\nabc\n" +
                                       std::to_string(port) + "\nsecret\nSecret\n" + std::to_string(port) +
                                       "\nsecret\nsecret\nn\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err,
            "TabulonSvr: Note: \n\nTabulon Server will be installed as windows service\n"
            "TabulonSvr: Please enter an integer between 1 and 65535.\n"
            "TabulonSvr: [error] Password is too short\n"
            "TabulonSvr: [error] The second password is different to the first one, please type again\n"
            "TabulonSvr: The port has been saved/changed, do you want to start the server now? [y/n] ");
  EXPECT_NE(r.out.find("Setup Tabulon Server\nThe Tabulon has benn installed, congratulations!\n"
                       "Now please setup the port of the server and the administrator's password\nPort [8000]: "),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("secret"), std::string::npos);
  EXPECT_EQ(StoredPort(), port);
  EXPECT_TRUE(CheckAdminPassword("secret", StoredPassword().c_str()));
  EXPECT_TRUE(IsServiceEnabled(home()));
  EXPECT_FALSE(IsServiceRunning(home()));

  // Installed and enabled: -init says nothing.
  r = Svr({"-init"}, "anything\n");
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(r.code, 0);
}

TEST_F(SvrHome, FirstRunRefusesABusyPortAndKeepsAnUnchangedOne) {
  platform::ListenStep failed;
  platform::UniqueFd holder = platform::CreateListenSocket("127.0.0.1", 0, 5, &failed);
  const int busy = platform::LocalPort(holder.get());
  ProgramResult r = Svr({"-init"}, std::to_string(busy) + "\npass1\npass1\n");
  EXPECT_NE(r.err.find("TabulonSvr: [error] Unable to set the port, please use another number. More info:Port " +
                       std::to_string(busy) + " is already in use!"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(StoredPort(), 0);
  EXPECT_EQ(StoredPassword(), "");

  // The stored port held by another program: unchanged, so it is not tried and no start is offered.
  StorePort(busy);
  ASSERT_EQ(Svr({"-uninstall"}).code, 0);
  r = Svr({"-init"}, "\npass2\npass2\n");
  EXPECT_EQ(r.err, "TabulonSvr: Note: \n\nTabulon Server will be installed as windows service\n");
  EXPECT_NE(r.out.find("Port [" + std::to_string(busy) + "]: "), std::string::npos);
  EXPECT_TRUE(CheckAdminPassword("pass2", StoredPassword().c_str()));
}

TEST_F(SvrHome, FirstRunStartsTheServiceOnYes) {
  const int port = held_.port();
  const ProgramResult r = Svr({"-init"}, std::to_string(port) + "\npass1\npass1\ny\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("The Tabulon Server service was started successfully."), std::string::npos) << r.out << r.err;
  EXPECT_TRUE(IsServiceRunning(home()));
  EXPECT_EQ(server_test::StatusLine(server_test::Get(port, "/index.htm")), "HTTP/1.0 200 OK");
  EXPECT_EQ(Svr({"-svcstop"}).code, 0);
}

TEST_F(SvrHome, ControlPanelChangesThePortOnlyWhileStopped) {
  const int port = held_.port();
  StorePort(port);
  ASSERT_EQ(Svr({"-install"}).code, 0);
  const std::string saved = dir_.path() + "/system/software/ormand.kest/tabulon/http_port";
  struct stat before {};
  ASSERT_EQ(::stat(saved.c_str(), &before), 0);

  // The same port: nothing said, nothing written. Then bad values (a text that is no number leaves the
  // port as the previous exchange left it: 0), then the Manager while stopped.
  ProgramResult r = Svr({}, "3\n" + std::to_string(port) + "\n3\n0\n3\nabc\n4\n0\n");
  EXPECT_EQ(r.err,
            "TabulonSvr: Please enter an integer between 1 and 65535.\nTabulonSvr: Invalid port\n"
            "TabulonSvr: Please enter a positive integer.\nTabulonSvr: Invalid port\n"
            "TabulonSvr: The Tabulon Server is not running, please start the server first\n");
  EXPECT_NE(r.out.find("Tabulon Server Administrator\n  Server\n    1  Start Server\n    2  Stop Server  (disabled)\n"
                       "  Port\n    Port: " + std::to_string(port) + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.code, 0);
  struct stat after {};
  ASSERT_EQ(::stat(saved.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(StoredPort(), port);

  // A new port while stopped: stored, and No leaves the server stopped.
  const int next = other_.port();
  r = Svr({}, "3\n" + std::to_string(next) + "\nn\n0\n");
  EXPECT_EQ(r.err,
            "TabulonSvr: The port has been saved, it will take effect when Tabulon Server is started.\n\n"
            "Do you want to start the server now? [y/n] ");
  EXPECT_EQ(StoredPort(), next);
  EXPECT_FALSE(IsServiceRunning(home()));

  // Start from the panel (the panel's output ends when the start command has ended).
  r = Svr({}, "1\n0\n");
  EXPECT_NE(r.err.find("TabulonSvr: The following command line will be executed:\n\n\"" +
                       std::string(TABULON_SVR_BINARY) + "\" -svcstart\n"),
            std::string::npos)
      << r.err;
  ASSERT_TRUE(ServerServiceManager(home()).WaitWhileStarting(test_support::kWaitCeiling));

  // Running: the port change is refused, the Manager shows the setup page.
  r = Svr({}, "3\n8123\n4\n0\n");
  EXPECT_EQ(r.err,
            "TabulonSvr: [error] The server is running, please stop the server first, and then change the port\n");
  EXPECT_NE(r.out.find("    1  Start Server  (disabled)\n    2  Stop Server\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Tabulon Manager: http://127.0.0.1:" + std::to_string(next) +
                       "/tabulon.exe?job=getwebpage&pagename=setup\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(StoredPort(), next);

  r = Svr({}, "2\n0\n");
  EXPECT_NE(r.out.find("The Tabulon Server service was stopped successfully."), std::string::npos) << r.out;
  EXPECT_FALSE(IsServiceRunning(home()));
}

TEST_F(SvrHome, OnePanelAHomeAndOnlyForTheAdministrator) {
  // A panel kept open by an input that has not ended (for as long as the tests' wait ceiling, so that
  // only a fault sees it go before the test ends it).
  platform::SpawnOptions own_group;
  own_group.new_session = true;
  const pid_t panel = platform::SpawnProgram(
      {"/bin/sh", "-c", "sleep 120 | TABULON_SERVER_HOME='" + home() + "' '" + TABULON_SVR_BINARY + "' >/dev/null"},
      own_group);
  ASSERT_GT(panel, 0);
  const platform::ServiceManager lock(home(), kControlPanelStem);
  test_support::WaitUntil([&] { return lock.LockHolder() != 0; });
  const pid_t holder = lock.LockHolder();
  ASSERT_GT(holder, 0);
  ProgramResult r = Svr({});
  EXPECT_EQ(r.err, "TabulonSvr: The Tabulon Server Administrator is already open (pid " + std::to_string(holder) +
                       ").\n");
  EXPECT_EQ(r.out, "");
  r = Svr({"--START"});
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(r.code, 0);
  ::kill(-panel, SIGTERM);  // the shell, the input and the panel
  platform::WaitForChild(panel);
  ASSERT_TRUE(lock.WaitForLockRelease(test_support::kWaitCeiling));

  if (::geteuid() != 0) return;
  // Another account: the administrator text, and no password reset either.
  ::chmod(dir_.path().c_str(), 0755);
  const std::string program = dir_.path() + "/TabulonSvr";
  std::filesystem::copy_file(TABULON_SVR_BINARY, program);
  ::chmod(program.c_str(), 0755);
  r = Svr({}, "", program, kNobody);
  if (r.code == 120 || r.code == 127) GTEST_SKIP() << "the account " << kNobody << " cannot run " << program;
  EXPECT_EQ(r.err, "TabulonSvr: The program requires run as administrator.\n");
  EXPECT_EQ(r.code, 1);
  r = Svr({"-resetpwd"}, "", program, kNobody);
  EXPECT_EQ(r.err, "TabulonSvr: The program requires run as administrator.\n");
}

// Another account made the settings folder in a shared folder before the administrator did, with a
// password and prefixes of its choice: a server started as root on it refuses to start, and says why
// where the administrator looks (its standard error and the service's log).
TEST_F(SvrHome, AServerRefusesASettingsFolderOfAnotherAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder to another account";
  const std::string shared = dir_.path() + "/shared";
  const std::string settings = shared + "/tabulon-settings";
  const std::string key = settings + "/software/ormand.kest/tabulon";
  std::filesystem::create_directories(key);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const uint32_t port = static_cast<uint32_t>(held_.port());
  WriteFile(key + "/http_port", "dword\n" + std::string(reinterpret_cast<const char*>(&port), 4));
  WriteFile(key + "/filepathprefix", "string\nfile:/\r\n");
  for (const auto& entry : std::filesystem::recursive_directory_iterator(settings)) {
    ASSERT_EQ(::chown(entry.path().c_str(), kNobody, kNobody), 0);
  }
  ASSERT_EQ(::chown(settings.c_str(), kNobody, kNobody), 0);
  auto env = Env();
  env["TABULON_SYSTEM_SETTINGS_DIR"] = settings;
  // Bounded: a server that did start would serve until stopped.
  const ProgramResult r =
      test_support::RunProgram("/usr/bin/timeout", {"120", TABULON_SVR_BINARY, "-startserver"}, env);
  EXPECT_EQ(r.code, 1) << r.err;
  const std::string reason =
      "The settings folder " + settings + " is refused: " + settings + " belongs to nobody (uid 65534).";
  EXPECT_NE(r.err.find("TabulonSvr: " + reason + " A program running as root uses settings only from folders that "
                       "root owns and no other account may write"),
            std::string::npos)
      << r.err;
  // The log keeps the start of a long entry: the folder and its owner.
  const std::string log = ReadFile(home() + "/service.log");
  EXPECT_NE(log.find("\terror\t" + reason), std::string::npos) << log;
}

TEST_F(SvrHome, ResetPasswordWithoutATerminalRemovesIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "the administrator is root";
  char error[512];
  ASSERT_TRUE(StoreAdminPassword("before", error, sizeof error));
  const ProgramResult r = Svr({"-ResetPwd"});
  EXPECT_EQ(r.err, "TabulonSvr: The administrator password of " + dir_.path() +
                       "/system has been removed. Set a new one with \"TabulonSvr -resetpwd\" at a terminal, or with "
                       "\"TabulonSvr -init\".\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(StoredPassword(), "");
  EXPECT_EQ(r.err.find(build_config::kDefaultAdminPassword), std::string::npos);
}

}  // namespace

// The built program TabulonSvr, run as a process on a loopback port.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "server/tests/server_test_support.h"

namespace {

using namespace server_test;
using namespace std::chrono_literals;

// One TabulonSvr process with its own home, settings and temporary folder.
class SvrProcess {
 public:
  explicit SvrProcess(const std::vector<std::string>& args = {"-startserver"}, int port = 0) {
    port_ = port != 0 ? port : FreePort();
    std::filesystem::create_directories(home() + "/wwwroot");
    std::filesystem::create_directories(temp());
    StorePort(dir_.path(), port_);
    args_ = args;
  }
  ~SvrProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  void Start() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("TABULON_SERVER_HOME", home().c_str(), 1);
      ::setenv("TABULON_SERVER_BIND", "127.0.0.1", 1);
      ::setenv("TMPDIR", temp().c_str(), 1);
      const int log = ::open((dir_.path() + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(log, 2);
      std::vector<char*> argv{const_cast<char*>(TABULON_SVR_BINARY)};
      for (std::string& arg : args_) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execv(TABULON_SVR_BINARY, argv.data());
      ::_exit(127);
    }
  }

  // Waits until the server answers (or its process ended).
  bool WaitListening() {
    for (int i = 0; i < 500; ++i) {
      const int fd = Connect(port_);
      if (fd >= 0) {
        ::close(fd);
        return true;
      }
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_status_ = status;
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Waits for the process to end; its exit code, or -1 after `limit`.
  int WaitExit(std::chrono::milliseconds limit) {
    if (pid_ < 0) return WIFEXITED(exit_status_) ? WEXITSTATUS(exit_status_) : -1;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        exit_status_ = status;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  size_t CountIn(const std::string& what) const {
    return CountEntries("/proc/" + std::to_string(pid_) + "/" + what);
  }

  int pid() const { return pid_; }
  int port() const { return port_; }
  std::string home() const { return dir_.path() + "/home"; }
  std::string temp() const { return dir_.path() + "/tmp"; }
  std::string log() const { return ReadFile(dir_.path() + "/stderr.txt"); }

 private:
  TempDir dir_;
  std::vector<std::string> args_;
  int port_ = 0;
  pid_t pid_ = -1;
  int exit_status_ = 0;
};

TEST(TabulonSvrTest, WithoutASwitchItSaysHowToRunTheServer) {
  SvrProcess svr(std::vector<std::string>{});
  svr.Start();
  EXPECT_EQ(svr.WaitExit(5000ms), 1);
  EXPECT_NE(svr.log().find("TabulonSvr -startserver"), std::string::npos) << svr.log();
}

TEST(TabulonSvrTest, ServesUntilSigtermThenStopsAtTheFirstCheck) {
  SvrProcess svr;
  WriteFile(svr.home() + "/wwwroot/index.htm", "<html>hello</html>");
  svr.Start();
  ASSERT_TRUE(svr.WaitListening()) << svr.log();
  const std::string answer = RunCommand("curl -s -i --http1.0 --max-time 10 http://127.0.0.1:" +
                                        std::to_string(svr.port()) + "/index.htm");
  EXPECT_EQ(StatusLine(answer), "HTTP/1.0 200 OK");
  EXPECT_EQ(Body(answer), "<html>hello</html>");
  const auto start = std::chrono::steady_clock::now();
  ::kill(svr.pid(), SIGTERM);
  EXPECT_EQ(svr.WaitExit(10000ms), 0);
  const auto took = std::chrono::steady_clock::now() - start;
  // No task: Terminate at the first check of the stop sequence, about 3 seconds after the stop.
  EXPECT_GE(took, 2500ms);
  EXPECT_LT(took, 6000ms);
  EXPECT_NE(svr.log().find("stopping"), std::string::npos);
}

TEST(TabulonSvrTest, PortInUseStopsTheStartWithItsText) {
  platform::ListenStep failed;
  platform::UniqueFd holder = platform::CreateListenSocket("127.0.0.1", 0, 5, &failed);
  const int port = platform::LocalPort(holder.get());
  SvrProcess svr({"-startserver"}, port);
  svr.Start();
  EXPECT_EQ(svr.WaitExit(5000ms), 1);
  EXPECT_NE(svr.log().find("Port " + std::to_string(port) + " is already in use!"), std::string::npos) << svr.log();
}

TEST(TabulonSvrTest, LoadWithClientsThatLeaveLeaksNothing) {
  SvrProcess svr;
  WriteFile(svr.home() + "/wwwroot/index.htm", "<html>hello</html>");
  WriteFile(svr.home() + "/wwwroot/big.bin", std::string(8 << 20, 'b'));
  svr.Start();
  ASSERT_TRUE(svr.WaitListening()) << svr.log();
  Get(svr.port(), "/index.htm");
  std::this_thread::sleep_for(200ms);
  const size_t fds = svr.CountIn("fd");
  const size_t threads = svr.CountIn("task");

  std::atomic<int> full_answers{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 16; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < 25; ++i) {
        const int fd = Connect(svr.port());
        if (fd < 0) continue;
        switch ((c + i) % 5) {
          case 0:  // leaves in the middle of a large file
            SendAll(fd, "GET /big.bin HTTP/1.0\r\n\r\n");
            char chunk[1024];
            ::recv(fd, chunk, sizeof chunk, 0);
            break;
          case 1:  // leaves while the engine works
            SendAll(fd, "GET /tabulon.exe?job=x HTTP/1.0\r\n\r\n");
            break;
          case 2:  // leaves before its request is complete
            SendAll(fd, "GET /index.htm HTTP/1.0\r\nHost:");
            break;
          case 3:
            SendAll(fd, "GET /index.htm HTTP/1.0\r\n\r\n");
            if (Body(ReadAll(fd)) == "<html>hello</html>") ++full_answers;
            break;
          default:
            SendAll(fd, "GET /tabulon.exe?job=x HTTP/1.0\r\n\r\n");
            if (StatusLine(ReadAll(fd)) == "HTTP/1.0 200 OK") ++full_answers;
            break;
        }
        ::close(fd);
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(full_answers, 16 * 25 * 2 / 5);

  // Every connection, file and worker is gone again once the server has caught up.
  size_t fds_now = 0, threads_now = 0;
  for (int i = 0; i < 300; ++i) {
    fds_now = svr.CountIn("fd");
    threads_now = svr.CountIn("task");
    if (fds_now == fds && threads_now == threads) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(fds_now, fds);
  EXPECT_EQ(threads_now, threads);
  EXPECT_EQ(CountEntries(svr.temp()), 0u);
  EXPECT_EQ(Body(Get(svr.port(), "/index.htm")), "<html>hello</html>");
}

}  // namespace

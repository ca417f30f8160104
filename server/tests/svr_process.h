// The built program TabulonSvr as a process of its own on a loopback port, with its own home,
// settings, work folder and temporary folder; and a report to convert.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/tests/wait_until.h"
#include "server/server_strings.h"
#include "server/tests/server_test_support.h"

extern char** environ;

namespace server_test {

// A table-layout report of `pages` marked pages (about 5.7 KB a page).
inline std::string MakeReport(int pages) {
  std::string report = "<HTML>\n<HEAD>\n<META http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1252\">\n"
                       "</HEAD>\n<BODY>\n";
  char row[256];
  for (int p = 1; p <= pages; ++p) {
    report += "<!--9876543210_PageMark_Head-->\n<TABLE border=0 cellspacing=0 cellpadding=2 width=640>\n";
    std::snprintf(row, sizeof row, "<TR><TD width=320 colspan=2><B>Ledger, page %d</B></TD><TD width=160>Date</TD>"
                  "<TD width=160 align=right>Amount</TD></TR>\n", p);
    report += row;
    for (int r = 1; r <= 40; ++r) {
      std::snprintf(row, sizeof row, "<TR><TD width=160>Customer %05d</TD><TD width=160>Item %d</TD>"
                    "<TD width=160>%02d/%02d/2024</TD><TD width=160 align=right>%d.%02d</TD></TR>\n",
                    (p * 37 + r) % 99991, r, 1 + r % 28, 1 + p % 12, (p + r) % 900 + 1, r % 100);
      report += row;
    }
    report += "</TABLE>\n<!--9876543210_PageMark_Foot-->\n";
  }
  return report + "</BODY>\n</HTML>\n";
}

// One TabulonSvr process with its own home, settings and temporary folder, on a port held for it
// (net/tests/held_port.h) unless the test names one.
class SvrProcess {
 public:
  explicit SvrProcess(const std::vector<std::string>& args = {"-startserver"}, int port = 0) {
    port_ = port != 0 ? port : held_.port();
    std::filesystem::create_directories(home() + "/wwwroot");
    std::filesystem::create_directories(temp());
    StorePort(dir_.path(), port_);
    // The engine's settings, in the root the server will choose (it runs as this process does): the
    // work directory, and no hidden file paths, so that a conversion URL converts at once.
    std::filesystem::create_directories(work());
    SelectRegistryRoot();
    char error[512];
    WriteRegString("basedir", (work() + "/").c_str(), error, sizeof error);
    WriteHidePath(false, error, sizeof error);
    // The server's cache of reverse lookups (saved now) names the loopback addresses the tests connect
    // from (127.0.0.2 to 127.0.1.254) as themselves, so the server asks no name service about a client.
    std::string names = std::to_string(std::time(nullptr)) + "\r\n";
    for (const char* net : {"127.0.0.", "127.0.1."}) {
      for (int last = 1; last < 255; ++last) {
        const std::string address = net + std::to_string(last);
        if (address != "127.0.0.1") names += address + "\t" + address + "\r\n";
      }
    }
    WriteFile(home() + "/" + server_strings::kHostNameFile, names);
    args_ = args;
  }
  ~SvrProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // A resource limit of the process (RLIMIT_NOFILE, RLIMIT_FSIZE, ...) for the next Start: soft and
  // hard. A file size limit fails the writes past it (SIGXFSZ is ignored) instead of ending the process.
  void SetLimit(int resource, rlim_t value) { limits_.push_back({resource, value}); }

  // One more "NAME=value" entry of the server's environment; before Start.
  void AddEnvironment(const std::string& entry) { extra_env_.push_back(entry); }

  // From the next Start, the tests' build of the server, whose connections' deadlines never pass: slow
  // clients stay connected however long a busy machine takes over the test.
  void StopConnectionClock() {
    program_ = TABULON_SVR_TEST_CLOCK_BINARY;
    AddEnvironment("TABULON_TEST_CONNECTION_CLOCK_STILL=1");
  }

  void Start() {
    // Everything the child needs is made before the fork: after it, only exec-safe calls.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (entry.rfind("TABULON_SERVER_", 0) != 0 && entry.rfind("TMPDIR=", 0) != 0) env.push_back(entry);
    }
    env.push_back("TABULON_SERVER_HOME=" + home());
    env.push_back("TABULON_SERVER_BIND=127.0.0.1");
    env.push_back("TMPDIR=" + temp());
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv{const_cast<char*>(program_)};
    for (std::string& arg : args_) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int log = ::open((dir_.path() + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(log, 2);
      for (const auto& [resource, value] : limits_) {
        const rlimit limit{value, value};
        ::setrlimit(resource, &limit);
        if (resource == RLIMIT_FSIZE) {
          struct sigaction ignore {};
          ignore.sa_handler = SIG_IGN;
          ::sigaction(SIGXFSZ, &ignore, nullptr);
        }
      }
      ::execve(program_, argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(log);
  }

  // Waits until the server answers (or its process ended).
  bool WaitListening() {
    bool listening = false;
    test_support::WaitUntil([&] {
      const int fd = Connect(port_);
      if (fd >= 0) {
        ::close(fd);
        listening = true;
        return true;
      }
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_status_ = status;
        pid_ = -1;
        return true;
      }
      return false;
    });
    return listening;
  }

  // Waits for the process to end; its exit code, or -1 after `limit`.
  int WaitExit(std::chrono::milliseconds limit = test_support::kWaitCeiling) {
    if (pid_ < 0) return WIFEXITED(exit_status_) ? WEXITSTATUS(exit_status_) : -1;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        exit_status_ = status;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  size_t CountIn(const std::string& what) const {
    return CountEntries("/proc/" + std::to_string(pid_) + "/" + what);
  }

  // The process's open descriptors. A sanitizer's symbolizer talks to the process through two pipes it
  // opens the first time it reads a stack (a suppressed report too), at a moment no test can choose:
  // in a sanitized build pipes are left out of the count (the server itself opens none).
  size_t CountDescriptors() const {
    const std::string dir = "/proc/" + std::to_string(pid_) + "/fd";
    size_t count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
      const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
#ifdef TABULON_SANITIZED
      if (target.rfind("pipe:", 0) == 0) continue;
#endif
      ++count;
    }
    return count;
  }

  // The process's descriptors of sockets other than its listeners and local (unix) sockets: its
  // connections, in whatever state.
  size_t CountConnections() const {
    const std::string proc = "/proc/" + std::to_string(pid_);
    std::set<std::string> kept;  // inodes of listeners and unix sockets
    for (const char* table : {"/net/tcp", "/net/tcp6", "/net/unix"}) {
      std::istringstream lines(ReadFile(proc + table));
      std::string line;
      std::getline(lines, line);  // the heading
      while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::vector<std::string> field{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
        if (std::string(table) == "/net/unix") {
          if (field.size() >= 7) kept.insert(field[6]);
        } else if (field.size() >= 10 && field[3] == "0A") {  // TCP_LISTEN
          kept.insert(field[9]);
        }
      }
    }
    size_t count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd", error)) {
      const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
      if (target.rfind("socket:[", 0) == 0 && kept.count(target.substr(8, target.size() - 9)) == 0) ++count;
    }
    return count;
  }

  int pid() const { return pid_; }
  int port() const { return port_; }
  std::string home() const { return dir_.path() + "/home"; }
  std::string temp() const { return dir_.path() + "/tmp"; }
  std::string work() const { return dir_.path() + "/work"; }
  std::string log() const { return ReadFile(dir_.path() + "/stderr.txt"); }

 private:
  TempDir dir_;
  std::vector<std::string> args_;
  std::vector<std::pair<int, rlim_t>> limits_;
  std::vector<std::string> extra_env_;
  const char* program_ = TABULON_SVR_BINARY;
  HeldPort held_;  // the port, unless the test names another
  int port_ = 0;
  pid_t pid_ = -1;
  int exit_status_ = 0;
};

}  // namespace server_test

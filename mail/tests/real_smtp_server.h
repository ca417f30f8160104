// A real SMTP server for end-to-end mail tests: mail/tests/smtp_server.py (Debian's python3-aiosmtpd)
// run by /usr/bin/python3 on a free port of 127.0.0.1, started by the constructor and stopped by the
// destructor. It stores what it receives in a temporary folder, parsed by Python's email package.
//
// The script is found through TABULON_SOURCE_DIR when it is set, else relative to the test's working
// folder (<module>/tests).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/tests/local_http_server.h"  // MakeTestCertificate
#include "platform/tests/test_files.h"

class RealSmtpServer {
 public:
  struct Options {
    std::string certFile;  // with keyFile: offer STARTTLS
    std::string keyFile;
    std::string user;      // with password: offer AUTH LOGIN
    std::string password;
    bool clearAuth = false;    // AUTH allowed without TLS
    bool requireAuth = false;  // refuse MAIL before AUTH
  };
  using Summary = std::vector<std::pair<std::string, std::string>>;

  explicit RealSmtpServer(const Options& options) {
    char dir[] = "/tmp/tabulon-smtp-XXXXXX";
    if (mkdtemp(dir) == nullptr) return;
    maildir_ = dir;
    const char* source = getenv("TABULON_SOURCE_DIR");
    const std::string script =
        source != nullptr ? std::string(source) + "/mail/tests/smtp_server.py" : "../../mail/tests/smtp_server.py";
    std::vector<std::string> args{"/usr/bin/python3", script, maildir_};
    if (!options.certFile.empty()) args.insert(args.end(), {"--tls", options.certFile, options.keyFile});
    if (!options.user.empty()) args.insert(args.end(), {"--auth", options.user, options.password});
    if (options.clearAuth) args.push_back("--clear-auth");
    if (options.requireAuth) args.push_back("--require-auth");
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    const std::string log = maildir_ + "/server.log";  // the server's own complaints
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      const int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (err >= 0) dup2(err, STDERR_FILENO);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    // Wait for "READY <port>" (as long as a busy machine may need to start it).
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char buffer[64];
      const ssize_t n = read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      line.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    if (line.rfind("READY ", 0) == 0) port_ = std::atoi(line.c_str() + 6);
  }

  ~RealSmtpServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
    if (!maildir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(maildir_, ignored);
    }
  }

  // 0 when the server did not start.
  int port() const { return port_; }

  // The summary of message `n` (0 first), waiting up to `timeoutMs` for it; empty when it never came.
  Summary Message(int n, int timeoutMs = 120000) const {
    const std::string path = maildir_ + "/" + std::to_string(n) + ".txt";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Summary summary;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      const size_t tab = line.find('\t');
      if (tab != std::string::npos) summary.emplace_back(line.substr(0, tab), line.substr(tab + 1));
    }
    return summary;
  }
  // The first value of `key` in a summary, or "<none>".
  static std::string Value(const Summary& summary, const std::string& key) {
    for (const auto& [k, v] : summary) {
      if (k == key) return v;
    }
    return "<none>";
  }
  // The decoded bytes of attachment `k` of message `n`, and the message as received.
  std::string Attachment(int n, int k) const { return test_support::ReadFile(maildir_ + "/" + std::to_string(n) + ".att" + std::to_string(k)); }
  std::string Raw(int n) const { return test_support::ReadFile(maildir_ + "/" + std::to_string(n) + ".eml"); }
  int MessageCount() const {
    int count = 0;
    while (std::filesystem::exists(maildir_ + "/" + std::to_string(count) + ".txt")) ++count;
    return count;
  }

 private:
  std::string maildir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// Runs a program on a pseudo-terminal, as a person at a terminal would: the program leads a session
// whose controlling terminal is the pty, its process group is the terminal's foreground group, and
// standard input, output and error are the terminal. The test reads what appears on the screen and
// types answers.
#pragma once

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

class PtySession {
 public:
  // Starts `program` with `args` and the current environment plus `env` ("" unsets a variable).
  PtySession(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env) {
    winsize size{};
    size.ws_row = 40;
    size.ws_col = 120;
    child_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (child_ == 0) {
      for (const auto& [name, value] : env) {
        if (value.empty()) {
          ::unsetenv(name.c_str());
        } else {
          ::setenv(name.c_str(), value.c_str(), 1);
        }
      }
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~PtySession() {
    if (child_ > 0 && !ended_) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  bool started() const { return child_ > 0 && master_ >= 0; }

  // Reads the screen until `text` appears after what earlier calls matched; false when it did not
  // within `timeout` (or the terminal closed first).
  bool Expect(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const size_t at = screen_.find(text, matched_);
      if (at != std::string::npos) {
        matched_ = at + text.size();
        return true;
      }
      if (!ReadSome(deadline)) return false;
    }
  }
  // Waits until the program has switched the terminal's echo off (to read a secret); false when it did
  // not within `timeout`. What is typed before that would be echoed.
  bool WaitForEchoOff(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      termios modes{};
      if (::tcgetattr(master_, &modes) == 0 && (modes.c_lflag & ECHO) == 0) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Types `text` (answers end with "\n": the terminal turns it into the Enter key).
  void Type(const std::string& text) {
    const ssize_t ignored = ::write(master_, text.data(), text.size());
    (void)ignored;
  }
  // Waits for the program to end, reading the screen meanwhile; its exit code, 128 + a signal, or -1
  // when it did not end within `timeout`.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (!ended_) {
      const pid_t got = ::waitpid(child_, &status, WNOHANG);
      if (got == child_) {
        ended_ = true;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      if (!ReadSome(std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)))) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the terminal may be closed already
      }
    }
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : code_;
    // What is still on its way to the screen.
    while (ReadSome(std::chrono::steady_clock::now() + std::chrono::milliseconds(200))) {
    }
    return code_;
  }
  // Everything that appeared on the screen so far (with the typed answers the terminal echoed).
  const std::string& screen() const { return screen_; }

 private:
  // Appends what the terminal shows before `deadline`; false when nothing came or it closed.
  bool ReadSome(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{master_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[4096];
    const ssize_t got = ::read(master_, buffer, sizeof buffer);
    if (got <= 0) return false;  // EIO: every program on the terminal has closed it
    screen_.append(buffer, static_cast<size_t>(got));
    return true;
  }

  int master_ = -1;
  pid_t child_ = -1;
  bool ended_ = false;
  int code_ = -1;
  std::string screen_;
  size_t matched_ = 0;
};

}  // namespace test_support

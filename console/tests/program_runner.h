// Runs the built tabulon as a child process for black-box tests: arguments, extra environment and
// standard input in; exact standard output, standard error and exit code out. Each fixture gets a
// private folder with its own settings roots and program folder.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace console_test {

struct ProgramResult {
  std::string out;
  std::string err;
  int code = -1;  // the exit code, or 128 + the signal that ended the child
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline bool Exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Runs `program` with `args` (argv[1]...), the current environment plus `env` ("" as a value unsets
// the variable), `input` on standard input, and `uid` (>= 0: switch to that user first).
inline ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                                const std::map<std::string, std::string>& env, const std::string& input = "",
                                int uid = -1) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (::pipe(in_pipe) != 0 || ::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
    for (const auto& [name, value] : env) {
      if (value.empty()) {
        ::unsetenv(name.c_str());
      } else {
        ::setenv(name.c_str(), value.c_str(), 1);
      }
    }
    if (uid >= 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(120);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // Feed the input and drain both outputs without blocking on any one of them.
  ProgramResult result;
  size_t fed = 0;
  int in_fd = in_pipe[1];
  if (input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  } else {
    ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    pollfd fds[3] = {{out_open ? out_pipe[0] : -1, POLLIN, 0}, {err_open ? err_pipe[0] : -1, POLLIN, 0},
                     {in_fd, POLLOUT, 0}};
    if (::poll(fds, 3, 60000) <= 0) break;
    char buffer[4096];
    if (fds[0].revents != 0) {
      const ssize_t got = ::read(out_pipe[0], buffer, sizeof buffer);
      if (got <= 0) out_open = false; else result.out.append(buffer, static_cast<size_t>(got));
    }
    if (fds[1].revents != 0) {
      const ssize_t got = ::read(err_pipe[0], buffer, sizeof buffer);
      if (got <= 0) err_open = false; else result.err.append(buffer, static_cast<size_t>(got));
    }
    if (in_fd >= 0 && fds[2].revents != 0) {
      const ssize_t put = ::write(in_fd, input.data() + fed, input.size() - fed);
      if (put > 0) fed += static_cast<size_t>(put);
      if (put < 0 || fed == input.size()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
  }
  if (in_fd >= 0) ::close(in_fd);
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// A private folder per test: settings roots, a program folder and room for reports and outputs.
class TabulonFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tabulon-console-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    program_dir_ = root_ + "/program";
    ::mkdir(program_dir_.c_str(), 0755);
    ::mkdir((root_ + "/system").c_str(), 0700);
    ::mkdir((root_ + "/user").c_str(), 0700);
  }
  void TearDown() override {
    const std::string command = "rm -rf '" + root_ + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }

  std::map<std::string, std::string> Env() const {
    return {{"TABULON_SYSTEM_SETTINGS_DIR", root_ + "/system"},
            {"TABULON_USER_SETTINGS_DIR", root_ + "/user"},
            {"TABULON_PROGRAM_DIR", program_dir_},
            {"REQUEST_METHOD", ""},
            {"DISPLAY", ""},
            {"WAYLAND_DISPLAY", ""}};
  }

  ProgramResult Run(const std::vector<std::string>& args, const std::string& input = "",
                    std::map<std::string, std::string> extra = {}) const {
    std::map<std::string, std::string> env = Env();
    for (auto& [name, value] : extra) env[name] = value;
    return RunProgram(TABULON_BINARY, args, env, input);
  }

  // The stored value file of the settings root this process chooses (system when running as root).
  std::string StoredValue(const std::string& name) const {
    const std::string base = ::geteuid() == 0 ? root_ + "/system" : root_ + "/user";
    return ReadFile(base + "/software/ormand.kest/tabulon/" + name);
  }
  bool HasStoredValue(const std::string& name) const {
    const std::string base = ::geteuid() == 0 ? root_ + "/system" : root_ + "/user";
    return Exists(base + "/software/ormand.kest/tabulon/" + name);
  }

  std::string root_;
  std::string program_dir_;
};

}  // namespace console_test

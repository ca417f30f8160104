/*
 * Starts programs with posix_spawn, collects their exit codes and looks up other processes through
 * kill and /proc. RunProgram joins SpawnProgram and WaitForChild, while OpenWithDesktop returns at
 * once and leaves its child to be reaped later. ReapChildren takes whichever child has ended, so a
 * later WaitForChild for that child gives -1.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace platform {

namespace {

// Owns the spawn attributes and file actions for one call.
struct SpawnSetup {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

pid_t SpawnProgram(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty() || argv[0].empty()) {
    errno = EINVAL;
    return -1;
  }
  SpawnSetup setup;
  // A caller that reads its signals from a signalfd has them blocked; the child must not inherit that.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so without this the child would inherit the
  // caller's ignored signals.
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) sigaddset(&defaults, signal);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  // The mask and the default set take effect only through their flags, so the calls above do
  // nothing without this one.
  posix_spawnattr_setflags(&setup.attributes, flags);
  if (!options.output_file.empty()) {
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The child performs these actions in the order they were added: standard output must be the
    // file before it is duplicated to standard error. O_NOFOLLOW makes the start fail when the
    // file's last name is a symbolic link.
    posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, options.output_file.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0644);
    posix_spawn_file_actions_adddup2(&setup.actions, STDOUT_FILENO, STDERR_FILENO);
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers borrow the strings of argv, which outlive the call; the null that follows ends
  // the list.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t child = -1;
  const int result = options.search_path
                         ? ::posix_spawnp(&child, args[0], &setup.actions, &setup.attributes, args.data(), environ)
                         : ::posix_spawn(&child, args[0], &setup.actions, &setup.attributes, args.data(), environ);
  // posix_spawn returns its error number rather than setting errno, so it is copied there for the
  // caller.
  if (result != 0) {
    errno = result;
    return -1;
  }
  return child;
}

int WaitForChild(pid_t child) {
  int status = 0;
  for (;;) {
    if (::waitpid(child, &status, 0) == child) break;
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by SIGKILL (9) gives 137, the same as one that exits with code 137 itself.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void ReapChildren() {
  int status = 0;
  // Ends at 0, when children remain but none has ended, and at -1, when there are none.
  while (::waitpid(-1, &status, WNOHANG) > 0) {
  }
}

int RunProgram(const std::vector<std::string>& argv, const SpawnOptions& options) {
  const pid_t child = SpawnProgram(argv, options);
  return child < 0 ? -1 : WaitForChild(child);
}

bool HasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') return true;
  }
  return false;
}

bool OpenWithDesktop(const std::string& target) {
  if (!HasDisplay()) return false;
  SpawnOptions options;
  options.search_path = true;
  return SpawnProgram({"xdg-open", target}, options) > 0;
}

// Signal 0 delivers nothing and only tests the pid. Zero and negative values are kept out because
// kill takes them for process groups.
bool ProcessExists(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

namespace {

// A /proc file, up to `limit` bytes; false when it cannot be read.
bool ReadProcText(const char* path, size_t limit, std::string* text) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  text->clear();
  char block[4096];
  while (text->size() < limit) {
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text->append(block, static_cast<size_t>(n));
  }
  ::close(fd);
  return !text->empty();
}

}  // namespace

bool ReadProcessStart(pid_t pid, ProcessStart* start) {
  if (pid <= 0) return false;
  std::string stat;
  if (!ReadProcText(("/proc/" + std::to_string(pid) + "/stat").c_str(), 4096, &stat)) return false;
  // The name in parentheses may hold blanks and parentheses: the fields count from the last ')'. The
  // start time is field 22 of the line, the 20th after that parenthesis.
  size_t at = stat.rfind(')');
  // The first pass stops at the blank before field 3 and the twentieth at the one before field 22,
  // so at + 1 is the first digit of the start time.
  for (int skipped = 0; skipped < 20 && at != std::string::npos; ++skipped) at = stat.find(' ', at + 1);
  if (at == std::string::npos) return false;
  char* end = nullptr;
  const unsigned long long ticks = std::strtoull(stat.c_str() + at + 1, &end, 10);
  if (end == stat.c_str() + at + 1) return false;
  // The boot time follows the interrupt counts, which are long on a large machine.
  std::string system;
  if (!ReadProcText("/proc/stat", size_t{1} << 20, &system)) return false;
  const size_t line = system.find("\nbtime ");
  const long hertz = ::sysconf(_SC_CLK_TCK);
  if (line == std::string::npos || hertz <= 0) return false;
  start->ticks = ticks;
  // The 7 skips "\nbtime ". At 100 ticks a second, 250000 ticks put the start 2500 seconds after
  // boot.
  start->time = std::strtoll(system.c_str() + line + 7, nullptr, 10) +
                static_cast<int64_t>(ticks / static_cast<unsigned long long>(hertz));
  return true;
}

}  // namespace platform

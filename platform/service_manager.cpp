/*
 * Controls a service through small files: a record of what to run, a status file that the service
 * rewrites, and a pid file on which it holds an exclusive flock. ServiceManager is the controlling
 * side; ServiceInstance is the service's own side, where Acquire takes the lock and Report
 * publishes the state. The lock decides whether a service lives, because the kernel drops it when
 * the process ends, while the files may stay behind. Waiting is done by polling these files
 * against a steady clock.
 */
#include "platform/service_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/event_log.h"
#include "platform/process.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kPollInterval{50};

// Reads a small file whole; false with errno set.
bool ReadSmallFile(const std::string& path, std::string* text, struct stat* info = nullptr) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st {};
  int refusal = 0;
  // The checks use the open descriptor and not the path, so they describe the very file that is
  // read below, and so does the information handed to the caller.
  if (::fstat(fd, &st) != 0) {
    refusal = errno;
  } else if (!S_ISREG(st.st_mode)) {
    refusal = EINVAL;
  } else if (st.st_size > 64 * 1024) {
    refusal = EFBIG;
  }
  if (refusal != 0) {
    ::close(fd);
    // close may change errno, so the reason is put back after it.
    errno = refusal;
    return false;
  }
  text->clear();
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int error = errno;
      ::close(fd);
      errno = error;
      return false;
    }
    if (got == 0) break;
    text->append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  if (info != nullptr) *info = st;
  return true;
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  // write may take only part of the text, so each round goes on from the bytes already written.
  while (done < text.size()) {
    const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<size_t>(wrote);
  }
  return true;
}

// Writes `text` to a fresh temporary file beside `path` and renames it over `path`, so a reader sees
// the old or the new content whole.
bool ReplaceFile(const std::string& path, const std::string& text, mode_t mode, int* error) {
  std::string temp = path + ".XXXXXX";
  // The temporary file shares the folder of `path` because rename works only within one file
  // system.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    *error = errno;
    return false;
  }
  // mkostemp creates the file for its owner alone, and fchmod sets the wanted mode whatever the
  // umask is. The fsync comes before the rename, so that a crash does not leave the final name on
  // content that never reached the disk.
  bool ok = ::fchmod(fd, mode) == 0 && WriteAll(fd, text) && ::fsync(fd) == 0;
  int failure = ok ? 0 : errno;
  // close can report a late write error, which must stop the rename as well; an earlier failure
  // keeps its own code.
  if (::close(fd) != 0 && ok) {
    ok = false;
    failure = errno;
  }
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    failure = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    *error = failure != 0 ? failure : EIO;
  }
  return ok;
}

// The value of "key=" lines; the last one wins.
std::string Field(const std::string& text, const std::string& key) {
  std::string value;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // The '=' is part of the comparison, so a key does not match a longer one that begins with it.
    // In "pid=42" the value starts at 4 and has length 6 - 0 - 3 - 1 = 2. A missing key and an
    // empty value both give "".
    if (text.compare(start, key.size() + 1, key + "=") == 0) {
      value = text.substr(start + key.size() + 1, end - start - key.size() - 1);
    }
    start = end + 1;
  }
  return value;
}

// The inverse of EscapeToOneLine.
std::string UnescapeLine(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      const char next = text[++i];
      // A character other than n, r or t stands for itself, so a doubled backslash gives one. A
      // lone backslash at the end of the text is kept.
      out += next == 'n' ? '\n' : next == 'r' ? '\r' : next == 't' ? '\t' : next;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool ParseState(const std::string& name, ServiceRunState* state) {
  for (ServiceRunState s : {ServiceRunState::kStopped, ServiceRunState::kStartPending, ServiceRunState::kStopPending,
                            ServiceRunState::kRunning}) {
    // Comparing with the names that Report writes keeps reader and writer in step.
    if (name == ServiceRunStateName(s)) {
      *state = s;
      return true;
    }
  }
  return false;
}

// Whether process `pid` holds an exclusive flock on the file `target` (device and inode) through one
// of its descriptors, as the kernel lists the locks of each descriptor. *denied: this process may not
// look at that process's descriptors (another account's process).
bool ProcessHoldsFlock(pid_t pid, const struct stat& target, bool* denied) {
  const std::string base = "/proc/" + std::to_string(pid);
  DIR* fds = ::opendir((base + "/fd").c_str());
  if (fds == nullptr) {
    *denied = errno == EACCES || errno == EPERM;
    return false;
  }
  bool holds = false;
  while (!holds) {
    const dirent* entry = ::readdir(fds);
    if (entry == nullptr) break;
    if (entry->d_name[0] == '.') continue;
    struct stat info {};
    // stat follows the link to the open file, so device and inode identify it whatever path was
    // used to open it. A descriptor closed in the meantime is skipped.
    if (::stat((base + "/fd/" + entry->d_name).c_str(), &info) != 0) continue;
    if (info.st_dev != target.st_dev || info.st_ino != target.st_ino) continue;
    std::string fdinfo;
    if (!ReadSmallFile(base + "/fdinfo/" + entry->d_name, &fdinfo)) continue;
    size_t at = 0;
    while ((at = fdinfo.find("lock:", at)) != std::string::npos) {
      const size_t end = fdinfo.find('\n', at);
      const std::string line = fdinfo.substr(at, end == std::string::npos ? std::string::npos : end - at);
      // WRITE marks an exclusive lock, so the short shared lock of IsLockHeld does not count; "->"
      // marks a request that is still waiting.
      if (line.find("FLOCK") != std::string::npos && line.find("WRITE") != std::string::npos &&
          line.find("->") == std::string::npos) {
        holds = true;
        break;
      }
      // Steps past this "lock:" so that the search finds the next one.
      at += 5;
    }
  }
  ::closedir(fds);
  return holds;
}

int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  // ENOSYS is what a kernel without the call reports too, so SignalService needs a single test for
  // its fallback to kill.
  errno = ENOSYS;
  return -1;
#endif
}

int PidfdSendSignal(int pidfd, int signal) {
#ifdef SYS_pidfd_send_signal
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace

const char* ServiceRunStateName(ServiceRunState state) {
  switch (state) {
    case ServiceRunState::kRunning: return "RUNNING";
    case ServiceRunState::kStartPending: return "START_PENDING";
    case ServiceRunState::kStopPending: return "STOP_PENDING";
    case ServiceRunState::kStopped: break;
  }
  return "STOPPED";
}

std::vector<std::string> SplitCommandLine(const std::string& command_line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < command_line.size()) {
    if (command_line[i] == ' ' || command_line[i] == '\t') {
      ++i;
      continue;
    }
    // A quote counts only at the start of a word: "/opt/my app/x" in quotes is one word, while a"b
    // c" splits at the blank. There are no escapes, and a missing closing quote takes the rest of
    // the line.
    if (command_line[i] == '"') {
      const size_t close = command_line.find('"', i + 1);
      const size_t end = close == std::string::npos ? command_line.size() : close;
      words.push_back(command_line.substr(i + 1, end - i - 1));
      // Without a closing quote this lands one past the size, which still ends the loop.
      i = end + 1;
      continue;
    }
    const size_t end = command_line.find_first_of(" \t", i);
    words.push_back(command_line.substr(i, end == std::string::npos ? std::string::npos : end - i));
    i = end == std::string::npos ? command_line.size() : end;
  }
  // An empty program name empties the list, so callers need only one test for a line that cannot
  // be run.
  if (!words.empty() && words[0].empty()) words.clear();
  return words;
}

ServiceManager::ServiceManager(std::string state_dir, std::string stem)
    : state_dir_(std::move(state_dir)), stem_(std::move(stem)) {}

ServiceManager::Result ServiceManager::ReadRecord(ServiceRecord* record, int* error) const {
  std::string text;
  struct stat info {};
  if (!ReadSmallFile(record_path(), &text, &info)) {
    *error = errno;
    // A missing file and a path that leads through something other than a folder both mean that no
    // service is recorded.
    return errno == ENOENT || errno == ENOTDIR ? Result::kNotFound : Result::kError;
  }
  // The record decides what a start runs, often as root: only root or this account may have written it.
  if ((info.st_uid != 0 && info.st_uid != ::geteuid()) || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *error = EPERM;
    return Result::kError;
  }
  const std::string start = Field(text, "start");
  record->name = Field(text, "name");
  record->command_line = Field(text, "cmdline");
  if (start == "auto") {
    record->start = ServiceStartType::kAuto;
  } else if (start == "disabled") {
    record->start = ServiceStartType::kDisabled;
  } else {
    *error = EINVAL;
    return Result::kError;
  }
  if (record->name.empty() || SplitCommandLine(record->command_line).empty()) {
    *error = EINVAL;
    return Result::kError;
  }
  return Result::kOk;
}

bool ServiceManager::WriteRecord(const ServiceRecord& record, int* error) const {
  // A line break would add lines to the record, and since Field takes the last match, a command
  // line holding "\nname=x" would replace the name.
  if (record.name.find('\n') != std::string::npos || record.command_line.find('\n') != std::string::npos) {
    *error = EINVAL;
    return false;
  }
  // Only the last folder of the path is created; its parent must exist.
  if (::mkdir(state_dir_.c_str(), 0755) != 0 && errno != EEXIST) {
    *error = errno;
    return false;
  }
  const std::string text = "name=" + record.name + "\nstart=" +
                           (record.start == ServiceStartType::kAuto ? "auto" : "disabled") +
                           "\ncmdline=" + record.command_line + "\n";
  return ReplaceFile(record_path(), text, 0644, error);
}

bool ServiceManager::RemoveRecord(int* error) const {
  if (::unlink(record_path().c_str()) != 0) {
    *error = errno;
    return false;
  }
  return true;
}

bool ServiceManager::ReadStatus(ServiceStatus* status) const {
  std::string text;
  if (!ReadSmallFile(status_path(), &text)) return false;
  ServiceStatus read;
  // The caller's status is written only after the state is recognised, so it stays unchanged when
  // this returns false.
  if (!ParseState(Field(text, "state"), &read.state)) return false;
  // A missing number reads as 0, because strtol gives 0 for empty text.
  read.pid = static_cast<pid_t>(std::strtol(Field(text, "pid").c_str(), nullptr, 10));
  read.win32_exit_code = static_cast<uint32_t>(std::strtoul(Field(text, "win32_exit_code").c_str(), nullptr, 10));
  read.service_exit_code = static_cast<uint32_t>(std::strtoul(Field(text, "service_exit_code").c_str(), nullptr, 10));
  read.error = UnescapeLine(Field(text, "error"));
  *status = read;
  return true;
}

bool ServiceManager::IsLockHeld() const {
  const int fd = ::open(pid_path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  // A shared lock is refused exactly while someone holds the exclusive one. It is dropped at once; the
  // service retries its own lock, so this short hold never makes a starting service give up.
  bool held = false;
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    // Only EWOULDBLOCK proves a holder; other failures count as not held, as does a missing pid
    // file.
    held = errno == EWOULDBLOCK;
  } else {
    ::flock(fd, LOCK_UN);
  }
  ::close(fd);
  return held;
}

pid_t ServiceManager::LockHolder() const {
  bool denied = false;
  return VerifiedHolder(&denied);
}

pid_t ServiceManager::VerifiedHolder(bool* denied) const {
  *denied = false;
  std::string text;
  struct stat info {};
  if (!ReadSmallFile(pid_path(), &text, &info)) return 0;
  const long pid = std::strtol(text.c_str(), nullptr, 10);
  // Bounds the value before it is narrowed to pid_t; text that is no number gives 0 and ends here
  // too.
  if (pid <= 0 || pid > 0x3FFFFFFF) return 0;
  // The pid in the file is only a hint that may be out of date. It counts when that process holds
  // the lock on the same file that the text was read from.
  return ProcessHoldsFlock(static_cast<pid_t>(pid), info, denied) ? static_cast<pid_t>(pid) : 0;
}

bool ServiceManager::IsRunning(ServiceStatus* status) const {
  ServiceStatus read;
  const bool have_status = ReadStatus(&read);
  // Filled before the lock is tested, so the caller gets the last report even when the answer is
  // false. Without a readable report it gets the defaults.
  if (status != nullptr) *status = read;
  // A service that was killed may leave RUNNING in its status file; the free lock overrules it.
  if (!IsLockHeld()) return false;
  // A holder that has not written its first status yet is starting.
  return !have_status || read.state != ServiceRunState::kStopped;
}

bool ServiceManager::SignalService(int signal) const {
  bool denied = false;
  const pid_t holder = VerifiedHolder(&denied);
  if (holder <= 0) {
    // A holder this account may not even look at is one it may not signal either.
    errno = denied && IsLockHeld() ? EPERM : ESRCH;
    return false;
  }
  // Pin the process first, then check again that it is still the holder: a pid that ended and was
  // reused between the check and the send can never receive the signal.
  const int pidfd = PidfdOpen(holder);
  if (pidfd < 0) {
    if (errno != ENOSYS) return false;
    // Without pidfd support the signal goes to the bare pid, on the strength of the check above
    // alone.
    return ::kill(holder, signal) == 0;
  }
  bool sent = false;
  if (LockHolder() != holder) {
    errno = ESRCH;
  } else {
    sent = PidfdSendSignal(pidfd, signal) == 0;
  }
  // Saved because close may change the errno that tells the caller why nothing was sent.
  const int error = errno;
  ::close(pidfd);
  errno = error;
  return sent;
}

bool ServiceManager::StartAndWait(const ServiceRecord& record, const std::string& output_file,
                                  std::chrono::milliseconds timeout, ServiceStatus* status, int* error) const {
  const std::vector<std::string> argv = SplitCommandLine(record.command_line);
  SpawnOptions options;
  options.new_session = true;
  // An empty name would make the child share the caller's standard streams, so /dev/null takes its
  // place.
  options.output_file = output_file.empty() ? std::string("/dev/null") : output_file;
  // Reports are matched with this pid, so the started program must report by itself and not from a
  // process it forks.
  const pid_t child = SpawnProgram(argv, options);
  if (child < 0) {
    *error = errno;
    return false;
  }
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    ServiceStatus read;
    // Only a report of the started process counts: the file may still hold an earlier run's.
    if (ReadStatus(&read) && read.pid == child) {
      *status = read;
      if (read.state == ServiceRunState::kRunning) return true;
      if (read.state == ServiceRunState::kStopped) {
        ::waitpid(child, nullptr, WNOHANG);
        // *error is left untouched here, and *status tells why the service stopped. A caller that
        // tells this from a failed start or a timeout must clear *error first.
        return false;
      }
    }
    int child_status = 0;
    if (::waitpid(child, &child_status, WNOHANG) == child) {
      // Read again because the child may have reported after the read above and before it ended.
      if (ReadStatus(&read) && read.pid == child) {
        *status = read;
        return read.state == ServiceRunState::kRunning;
      }
      *status = ServiceStatus();
      status->pid = child;
      status->win32_exit_code = 1066;
      // The same rule as WaitForChild: the exit code, or 128 plus the signal.
      status->service_exit_code = WIFEXITED(child_status) ? static_cast<uint32_t>(WEXITSTATUS(child_status))
                                                          : 128u + static_cast<uint32_t>(WTERMSIG(child_status));
      status->error = "The program ended without reporting its state.";
      return false;
    }
    // Tested after the status and the child, so even a zero timeout looks once. The child keeps
    // running after a timeout.
    if (Clock::now() >= deadline) {
      *error = ETIMEDOUT;
      return false;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

bool ServiceManager::WaitWhileStarting(std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    ServiceStatus status;
    const bool running = IsRunning(&status);
    // A service that stops or loses its lock ends the wait early.
    if (!running) return false;
    if (status.state == ServiceRunState::kRunning) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

bool ServiceManager::WaitForLockRelease(std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  // The lock outlasts a STOPPED report until its descriptor closes, so this waits for the release
  // itself and not for the report.
  while (IsLockHeld()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
  return true;
}

ServiceInstance::~ServiceInstance() {
  // Closing the descriptor releases the lock, so the object must live as long as the service runs.
  if (fd_ >= 0) ::close(fd_);
}

bool ServiceInstance::Acquire(pid_t* holder) {
  if (fd_ >= 0) return true;
  if (::mkdir(manager_.state_dir().c_str(), 0755) != 0 && errno != EEXIST) return false;
  // Opened without O_TRUNC: the file may hold the pid of a running service, which LockHolder needs
  // if this attempt fails.
  const int fd = ::open(manager_.pid_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  // Readers test the lock by taking a shared one for a moment; try again for a while before deciding
  // that another service holds it.
  bool locked = false;
  // Forty attempts 50 ms apart make about two seconds. An error other than a held lock ends the
  // loop at once.
  for (int attempt = 0; attempt < 40 && !locked; ++attempt) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      locked = true;
    } else if (errno != EWOULDBLOCK) {
      break;
    } else {
      std::this_thread::sleep_for(kPollInterval);
    }
  }
  if (!locked) {
    const int error = errno == 0 ? EWOULDBLOCK : errno;
    ::close(fd);
    // Gives 0 when the holder cannot be verified, for instance because its descriptors may not be
    // read.
    if (holder != nullptr) *holder = manager_.LockHolder();
    errno = error;
    return false;
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Written only under the lock. Without the truncation, "99\n" over "12345\n" would leave
  // "99\n45\n".
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return false;
  }
  fd_ = fd;
  return true;
}

bool ServiceInstance::Report(ServiceRunState state, uint32_t win32_exit_code, uint32_t service_exit_code,
                             const std::string& error) {
  // Reports from several threads are written one at a time, so an older state cannot replace a
  // newer one halfway through.
  std::lock_guard<std::mutex> hold(report_mutex_);
  // The error text is folded to one line because a line break in it could add a field that Field
  // would take over the real one.
  const std::string text = std::string("state=") + ServiceRunStateName(state) + "\npid=" + std::to_string(::getpid()) +
                           "\nwin32_exit_code=" + std::to_string(win32_exit_code) +
                           "\nservice_exit_code=" + std::to_string(service_exit_code) +
                           "\nerror=" + EscapeToOneLine(error) + "\n";
  int failure = 0;
  return ReplaceFile(manager_.status_path(), text, 0644, &failure);
}

}  // namespace platform

// A small file-based service manager: what the server needs of a system service manager (install,
// remove, start, stop, query, and the running service's status reports), kept in files of one state
// folder, so it works with or without an init system.
//
// The files of a service with stem S in the state folder:
//   S.svc     the service record: "name=...", "start=auto|disabled", "cmdline=..." lines. Written by
//             the installer; read by every start.
//   S.pid     the running service's process id. The service holds an exclusive flock on it for its
//             whole life; the kernel drops the lock when the process ends, however it ends.
//   S.status  the state the service last reported, with its exit codes, written whole (temporary
//             file and rename) by one writer at a time.
//
// Running means: the pid file's lock is held and the status does not say stopped. A service that
// crashed released its lock, so it reads as stopped whatever its last status said. A process id is
// never taken from the pid file alone: it counts only when the kernel shows that this process holds
// the lock through an open descriptor of that very file, so a planted or stale pid file cannot make
// a stop signal another process.
//
// Trust: the record names the program that a start runs, so a record that anyone but root or the
// caller could have written (another owner, writable by group or others, a link) is refused.
//
// Thread safety: a ServiceManager holds only paths; every call opens, reads and closes its files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

enum class ServiceStartType { kAuto, kDisabled };

struct ServiceRecord {
  std::string name;
  ServiceStartType start = ServiceStartType::kAuto;
  std::string command_line;  // the program in double quotes, then its arguments after blanks
};

enum class ServiceRunState { kStopped, kStartPending, kStopPending, kRunning };

struct ServiceStatus {
  ServiceRunState state = ServiceRunState::kStopped;
  pid_t pid = 0;                   // the process that wrote the status
  uint32_t win32_exit_code = 0;    // 1066 with a service-specific code after a failed start
  uint32_t service_exit_code = 0;
  std::string error;               // why the service stopped, when it failed
};

// "RUNNING", "START_PENDING", "STOP_PENDING", "STOPPED".
const char* ServiceRunStateName(ServiceRunState state);

// Splits a record's command line into arguments: blank-separated words, a word that begins with a
// double quote runs to the next double quote. Empty when the line holds no program.
std::vector<std::string> SplitCommandLine(const std::string& command_line);

class ServiceManager {
 public:
  enum class Result { kOk, kNotFound, kError };

  ServiceManager(std::string state_dir, std::string stem);

  const std::string& state_dir() const { return state_dir_; }
  std::string record_path() const { return state_dir_ + "/" + stem_ + ".svc"; }
  std::string pid_path() const { return state_dir_ + "/" + stem_ + ".pid"; }
  std::string status_path() const { return state_dir_ + "/" + stem_ + ".status"; }

  // --- The record -------------------------------------------------------------------------------
  // kNotFound when there is no record; kError with *error (an errno value) when it cannot be read,
  // is malformed (EINVAL) or is not trusted (EPERM).
  Result ReadRecord(ServiceRecord* record, int* error) const;
  // Writes the record whole (mode 0644, the state folder is created 0755 when missing).
  bool WriteRecord(const ServiceRecord& record, int* error) const;
  // ENOENT when there was none.
  bool RemoveRecord(int* error) const;

  // --- What the service reports -------------------------------------------------------------------
  // False when there is no readable status.
  bool ReadStatus(ServiceStatus* status) const;
  // True while some process holds the pid file's lock. Never takes the lock for longer than the test.
  bool IsLockHeld() const;
  // The process that holds the lock, verified through the proc file system; 0 when the lock is free
  // or its holder cannot be verified.
  pid_t LockHolder() const;
  // Lock held and the status not stopped. `status` (optional) receives the last status.
  bool IsRunning(ServiceStatus* status = nullptr) const;

  // Sends `signal` to the verified lock holder. False with errno ESRCH when there is none, EPERM when
  // the lock is held by a process of another account that this one may not signal (or even verify),
  // or the error of the send.
  bool SignalService(int signal) const;

  // Starts the record's program detached (its own session, standard input /dev/null, both outputs
  // appended to `output_file` when given) and waits until that process reports running or stopped,
  // or ends, or `timeout` passes. True when it reports running; *status holds what it reported last
  // (state kStopped with error text when it ended without a report).
  bool StartAndWait(const ServiceRecord& record, const std::string& output_file, std::chrono::milliseconds timeout,
                    ServiceStatus* status, int* error) const;
  // Waits until the service is running (true) or stopped (false), at most `timeout`.
  bool WaitWhileStarting(std::chrono::milliseconds timeout) const;
  // Waits until the pid file's lock is free, at most `timeout`. True when it is.
  bool WaitForLockRelease(std::chrono::milliseconds timeout) const;

 private:
  // LockHolder; *denied when the pid file names a process whose descriptors this process may not read.
  pid_t VerifiedHolder(bool* denied) const;

  std::string state_dir_;
  std::string stem_;
};

// The running service's side: holds the pid file's lock and writes the status.
class ServiceInstance {
 public:
  explicit ServiceInstance(const ServiceManager& manager) : manager_(manager) {}
  ~ServiceInstance();  // releases the lock
  ServiceInstance(const ServiceInstance&) = delete;
  ServiceInstance& operator=(const ServiceInstance&) = delete;

  // Takes the lock and writes this process's id into the pid file. False with errno EWOULDBLOCK when
  // another process holds it (*holder: its pid when known), or the error of opening the file. A test
  // of the lock by a reader takes it for a moment only, so a held lock is tried again for a while.
  bool Acquire(pid_t* holder);
  // Writes the status (with this process's id), replacing the previous one whole. False when it
  // cannot be written. Safe from any thread; reports are written in the order they are made.
  bool Report(ServiceRunState state, uint32_t win32_exit_code = 0, uint32_t service_exit_code = 0,
              const std::string& error = std::string());

 private:
  ServiceManager manager_;
  int fd_ = -1;
  std::mutex report_mutex_;  // the service thread and the control thread both report
};

}  // namespace platform

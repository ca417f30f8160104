// Starting other programs: always with an argument vector through posix_spawn, never through a shell,
// so no text that reaches an argument can change which program runs or what it is given.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct SpawnOptions {
  // Look the program up on PATH when it holds no '/'.
  bool search_path = false;
  // Start the child in a session of its own (no controlling terminal, not in the caller's process
  // group), as a service must be.
  bool new_session = false;
  // Empty: the child shares the caller's standard input and outputs. Otherwise standard input reads
  // /dev/null and both outputs append to this file (created 0644 when missing).
  std::string output_file;
};

// Starts `argv[0]` with `argv` and the caller's environment. The child starts with no signal blocked
// and SIGTERM, SIGINT, SIGHUP and SIGPIPE at their default actions, whatever the caller had. Returns
// the child's pid, or -1 with errno set (also when the program cannot be run: posix_spawn reports
// the exec failure). The caller reaps the child (WaitForChild, ReapChildren).
pid_t SpawnProgram(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// Waits for `child` to end; its exit code, 128 + the signal that ended it, or -1 when it cannot be
// waited for.
int WaitForChild(pid_t child);

// Reaps every ended child without waiting (for callers that start children and do not wait for
// them).
void ReapChildren();

// Starts a program, waits for it and returns WaitForChild's result (-1 when it cannot start).
int RunProgram(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// True when a graphical display is at hand (DISPLAY or WAYLAND_DISPLAY is set and not empty).
bool HasDisplay();

// Opens `target` (a file or a URL) with the desktop's handler, xdg-open, when a display is at hand.
// Not waited for. False when there is no display or xdg-open cannot be started.
bool OpenWithDesktop(const std::string& target);

// --- Other processes -------------------------------------------------------------------------------

// Whether a process has the id `pid` now (one of another account counts).
bool ProcessExists(pid_t pid);

// When process `pid` started, as the kernel keeps it (/proc/<pid>/stat and the boot time of
// /proc/stat). `ticks` (clock ticks since boot) never change while the process lives, so a pid with
// its ticks names one process for ever, however soon the pid is used again; `time` is that moment on
// the wall clock (seconds since 1970), which moves when the clock is set. False when no process has the
// id or its record cannot be read (a /proc mounted with hidepid): a caller that must not take a live
// process for a gone one asks ProcessExists as well.
struct ProcessStart {
  uint64_t ticks = 0;
  int64_t time = 0;
};
bool ReadProcessStart(pid_t pid, ProcessStart* start);

}  // namespace platform

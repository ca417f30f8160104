// What the service layer uses of systemd when the machine runs it: a unit file for the service and the
// readiness notifications of a Type=notify service. Everything here is optional: without systemd the
// file-based service manager (platform/service_manager.h) does the whole job.
#pragma once

#include <string>
#include <vector>

namespace platform {

// True when systemd is the running init system (its runtime folder /run/systemd/system exists).
bool SystemdIsRunning();

struct SystemdUnit {
  std::string description;
  std::vector<std::string> exec_start;  // the program and its arguments
  int stop_timeout_seconds = 35;        // must exceed the service's own longest stop
};

// The text of a unit file: a Type=notify service started by `exec_start`, stopped by SIGTERM,
// restarted after a failure, started with the multi-user target. Each argument is quoted, and the
// characters systemd would expand ('%', '$', '\', '"') are escaped.
std::string SystemdUnitText(const SystemdUnit& unit);

// Sends `state` ("READY=1", "STOPPING=1", ...) to the socket systemd named in NOTIFY_SOCKET. False
// when the variable is not set (not started by systemd) or the message cannot be sent.
bool NotifySystemd(const std::string& state);

}  // namespace platform

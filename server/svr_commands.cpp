/*
 * Turns the command line into one action and its exit code. TabulonSvrMain prepares the process
 * and picks the switch; without one, control goes on to the interactive panel. Start, stop and
 * status share no memory with the server: they judge it by its lock, its service record and its
 * last reported status, which they reach through a service manager made for the server home.
 * Sending a start or stop request therefore proves nothing yet; the commands wait for that
 * evidence before they report success.
 */
#include "server/svr_commands.h"

#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "common/admin_password.h"
#include "common/admin_password_reset.h"
#include "common/registry_settings.h"
#include "common/system_utils.h"
#include "common/tabulon_service.h"
#include "net/http_client.h"
#include "platform/process.h"
#include "platform/program_folder.h"
#include "platform/service_manager.h"
#include "server/command_line.h"
#include "server/control_dialog.h"
#include "server/dialog_host.h"
#include "server/engine_entry.h"
#include "server/initial_dialog.h"
#include "server/server_service.h"
#include "server/tabulon_svr_app.h"

namespace {

using namespace std::chrono_literals;

// Exit codes of init scripts.
constexpr int kExitFailure = 1;
constexpr int kExitNotRunning = 3;
constexpr int kExitNotPermitted = 4;
constexpr int kExitNotInstalled = 5;
constexpr int kExitNotConfigured = 6;

// A start waits this long for the service to report; a stop for its lock, which the service holds until
// its stop sequence (at most 29 seconds) and the end of its loop are over.
constexpr auto kStartWait = 35s;
// Leaves 11 seconds beyond the 29 of the stop sequence for the loop to end. If that sequence
// grows, this must grow too, or a slow but good stop is reported as a timeout.
constexpr auto kStopWait = 40s;

constexpr char kAdministratorOnly[] = "The program requires run as administrator.";

std::string ServiceErrorText(int code) {
  char text[512];
  GetServiceErrorText(text, sizeof text, code);
  return text;
}

// Flushes at once, so that "is starting" is seen before a wait of up to 35 seconds even when the
// output is a pipe.
void Print(const Terminal& terminal, const std::string& text) {
  std::fputs((text + "\n").c_str(), terminal.out);
  std::fflush(terminal.out);
}

// What the service reported when it stopped with an error: the error code's text and the reason.
std::string StopReason(const platform::ServiceStatus& status) {
  std::string text;
  // This code only says that the real number is in service_exit_code, so both are shown: with 7
  // there, the text ends in "Service-specific error code 7."
  if (status.win32_exit_code == static_cast<uint32_t>(kErrorServiceSpecificError)) {
    text = ServiceErrorText(kErrorServiceSpecificError) + "Service-specific error code " +
           std::to_string(status.service_exit_code) + ".";
  } else if (status.win32_exit_code != 0) {
    text = ServiceErrorText(static_cast<int>(status.win32_exit_code));
  }
  if (!status.error.empty()) text += "\n" + status.error;
  return text;
}

// Decides who carries out a start or stop: systemctl when this holds, else this program itself
// through the service manager.
bool SystemdUnitInstalled() { return ServiceUsesSystemd() && ::access(kSystemdUnitPath, F_OK) == 0; }

// Both callers ignore the result and go by the service's own status or lock instead.
int Systemctl(const char* verb) {
  platform::SpawnOptions options;
  options.search_path = true;
  return platform::RunProgram({"systemctl", verb, kSystemdUnitName}, options);
}

// "-resetpwd": at a terminal the administrator types a new password; without one the stored one is
// removed.
int ResetPassword(const Terminal& terminal) {
  if (!IsUserAdmin()) {
    MessageBox(terminal, kAdministratorOnly);
    return kExitFailure;
  }
  // Only the input is tested: with input redirected from a file, the stored password is removed
  // even if the output is a terminal.
  return RunAdminPasswordReset(terminal, ::isatty(::fileno(terminal.in)) == 1,
                               "Set a new one with \"TabulonSvr -resetpwd\" at a terminal, or with \"TabulonSvr -init\".");
}

int Install(const Terminal& terminal, const std::string& home) {
  char err[512] = {};
  // The switch stored here is what later makes TabulonSvrMain run as the service process, so the
  // two must stay in step.
  if (InstallService(home, kServiceName, "-startserver", err, sizeof err)) return 0;
  MessageBox(terminal, err);
  return kExitFailure;
}

// The stop is left to a second process of this program, since ServiceStopCommand can wait 40
// seconds for the lock and would hold up the removal.
int Uninstall(const Terminal& terminal, const std::string& home) {
  // A running server is asked to stop and is removed at once; it ends on its own.
  if (IsServiceRunning(home)) platform::SpawnProgram({platform::ProgramPath(), "-svcstop"});
  char err[512] = {};
  if (RemoveService(home, err, sizeof err)) return 0;
  MessageBox(terminal, err);
  return kExitFailure;
}

// The interactive path: the control panel, once per server home, for an administrator only.
int Interactive(const Terminal& terminal, const std::string& home, const std::string& command_line) {
  const platform::ServiceManager panel(home, kControlPanelStem);
  // Silences only the "already open" message; a missing administrator right is still reported.
  const bool quiet = strcasecmp(command_line.c_str(), "--start") == 0;
  auto already_open = [&] {
    if (quiet) return 0;
    const pid_t holder = panel.LockHolder();
    MessageBox(terminal, "The Tabulon Server Administrator is already open" +
                             (holder > 0 ? " (pid " + std::to_string(holder) + ")." : std::string(".")));
    return 0;
  };
  if (panel.IsLockHeld()) return already_open();
  if (!IsUserAdmin()) {
    MessageBox(terminal, kAdministratorOnly);
    return kExitFailure;
  }
  // The lock only lets others find the panel: a home this process cannot write still gets a panel.
  platform::ServiceInstance panel_lock(panel);
  // Another panel may have taken the lock since the check above, and EWOULDBLOCK means just that.
  // With any other error the panel opens without the lock. errno has to be read before another
  // call can change it.
  if (!panel_lock.Acquire(nullptr) && errno == EWOULDBLOCK) return already_open();
  CTabulonSvrApp app(ServerSettingsFromEnvironment());
  SvrDialogHost host(app, home, platform::ProgramPath());
  return RunControlPanel(terminal, host);
}

}  // namespace

int ServiceStartCommand(const Terminal& terminal, const std::string& home) {
  const platform::ServiceManager manager = ServerServiceManager(home);
  platform::ServiceRecord record;
  int error = 0;
  switch (manager.ReadRecord(&record, &error)) {
    case platform::ServiceManager::Result::kNotFound:
      MessageBox(terminal, ServiceErrorText(kErrorServiceDoesNotExist));
      return kExitNotInstalled;
    case platform::ServiceManager::Result::kError:
      MessageBox(terminal, ServiceErrorText(error));
      return kExitNotConfigured;
    case platform::ServiceManager::Result::kOk:
      break;
  }
  // Comes before the running check, so a disabled service gives 6 even while its server still
  // runs.
  if (record.start == platform::ServiceStartType::kDisabled) {
    MessageBox(terminal, ServiceErrorText(kErrorServiceDisabled));
    return kExitNotConfigured;
  }
  if (manager.IsRunning()) {
    Print(terminal, "The requested service has already been started.");
    return 0;
  }
  Print(terminal, "The Tabulon Server service is starting.");
  platform::ServiceStatus status;
  bool started = false;
  if (SystemdUnitInstalled()) {
    Systemctl("start");
    started = manager.WaitWhileStarting(kStartWait);
    // Read again after the wait, so that a failed start can be explained by what the service last
    // reported.
    manager.ReadStatus(&status);
  } else {
    started = manager.StartAndWait(record, ServiceLogPath(home), kStartWait, &status, &error);
    // A non-zero error means that the launch or the wait itself failed. With 0 the service's own
    // report in status holds the reason, and the code below uses that.
    if (!started && error != 0) {
      MessageBox(terminal, "The Tabulon Server service could not be started.\n" +
                               ServiceErrorText(error == ETIMEDOUT ? kErrorServiceRequestTimeout : error));
      return kExitFailure;
    }
    // Another start came first (two starts at the same moment): its server holds the lock and this
    // one's ended. The service is started when that one's start succeeds.
    const pid_t holder = started ? 0 : manager.LockHolder();
    // With 500 in status.pid and 480 holding the lock, the wait goes on for the start of 480.
    // Without a holder, or when the holder is 500 itself, the start has simply failed.
    if (holder > 0 && holder != status.pid) {
      if (manager.WaitWhileStarting(kStartWait)) {
        Print(terminal, "The requested service has already been started.");
        return 0;
      }
      // Replaces the status of this start, so that the reason shown below belongs to the server
      // that held the lock.
      manager.ReadStatus(&status);
    }
  }
  if (!started) {
    MessageBox(terminal, "The Tabulon Server service could not be started.\n" + StopReason(status));
    return kExitFailure;
  }
  Print(terminal, "The Tabulon Server service was started successfully.");
  return 0;
}

int ServiceStopCommand(const Terminal& terminal, const std::string& home) {
  const platform::ServiceManager manager = ServerServiceManager(home);
  if (!manager.IsLockHeld()) {
    Print(terminal, "The Tabulon Server service is not started.");
    return 0;
  }
  if (SystemdUnitInstalled()) {
    Print(terminal, "The Tabulon Server service is stopping.");
    // Through systemctl, systemd knows that the stop was asked for; after a direct signal it would
    // see the service end by itself.
    Systemctl("stop");
  } else if (manager.SignalService(SIGTERM)) {
    Print(terminal, "The Tabulon Server service is stopping.");
  } else {
    // Saved first, because printing a message can change errno.
    const int error = errno;
    if (error == EPERM) {
      MessageBox(terminal, "The Tabulon Server service could not be stopped: this account is not permitted to stop "
                           "it. Run the command as root.\n" + ServiceErrorText(error));
      return kExitNotPermitted;
    }
    MessageBox(terminal, "The Tabulon Server service could not be stopped.\n" + ServiceErrorText(error));
    return kExitFailure;
  }
  // Both ways of stopping meet here: the request only begins the stop, and the released lock shows
  // that it is over.
  if (!manager.WaitForLockRelease(kStopWait)) {
    MessageBox(terminal, "The Tabulon Server service could not be stopped.\n" +
                             ServiceErrorText(kErrorServiceRequestTimeout));
    return kExitFailure;
  }
  Print(terminal, "The Tabulon Server service was stopped successfully.");
  return 0;
}

int ServiceStatusCommand(const Terminal& terminal, const std::string& home) {
  const platform::ServiceManager manager = ServerServiceManager(home);
  platform::ServiceRecord record;
  int error = 0;
  // An unreadable record still counts as installed; only a missing one does not.
  const bool installed = manager.ReadRecord(&record, &error) != platform::ServiceManager::Result::kNotFound;
  platform::ServiceStatus status;
  const bool have_status = manager.ReadStatus(&status);
  // Tested before the installed flag, so a server that is still ending after its removal is
  // reported with its state.
  if (manager.IsRunning()) {
    // A server that runs but has no readable status yet counts as starting.
    const char* state = !have_status || status.state == platform::ServiceRunState::kStartPending ? "starting"
                        : status.state == platform::ServiceRunState::kStopPending            ? "stopping"
                                                                                              : "running";
    const pid_t pid = manager.LockHolder();
    Print(terminal, std::string("The Tabulon Server service is ") + state +
                        (pid > 0 ? " (pid " + std::to_string(pid) + ")." : std::string(".")));
    return 0;
  }
  if (!installed) {
    Print(terminal, "The Tabulon Server service is not installed.");
    return kExitNotRunning;
  }
  std::string text = "The Tabulon Server service is stopped.";
  // The lock is free, yet the last report is not "stopped": a server killed while running never
  // wrote its final state, so that state is shown instead of an exit code.
  if (have_status && status.state != platform::ServiceRunState::kStopped) {
    text += "\nIt ended without stopping; its last state was " +
            std::string(platform::ServiceRunStateName(status.state)) + ".";
  } else if (have_status && status.win32_exit_code != 0) {
    text += "\n" + StopReason(status);
  }
  Print(terminal, text);
  return kExitNotRunning;
}

int TabulonSvrMain(int argc, char** argv) {
  // Before any thread: the settings root of this process, and the download library.
  SelectRegistryRoot();
  platform::HttpGlobalInit();
  Terminal terminal;
  terminal.title = "TabulonSvr";
  const std::string home = ServerHome();
  std::string command_line;
  switch (ParseSvrSwitch(argc, argv, &command_line)) {
    case SvrSwitch::kStartServer: {
      ServerSettings settings = ServerSettingsFromEnvironment();
      settings.engine = &RunRequestEngine;
      // Does not return, which is why this case has no break: going on would run the install
      // below.
      RunServiceProcess(std::move(settings));
    }
    case SvrSwitch::kInstall: return Install(terminal, home);
    case SvrSwitch::kUninstall: return Uninstall(terminal, home);
    case SvrSwitch::kInit: {
      CTabulonSvrApp app(ServerSettingsFromEnvironment());
      SvrDialogHost host(app, home, platform::ProgramPath());
      return InitSetup(terminal, host, home);
    }
    case SvrSwitch::kResetPwd: return ResetPassword(terminal);
    case SvrSwitch::kSvcStart: return ServiceStartCommand(terminal, home);
    case SvrSwitch::kSvcStop: return ServiceStopCommand(terminal, home);
    case SvrSwitch::kSvcStatus: return ServiceStatusCommand(terminal, home);
    case SvrSwitch::kNone: break;
  }
  return Interactive(terminal, home, command_line);
}

// Running the server as a service: the service body on its own thread, and the stop that a signal asks
// for on the main thread.
#pragma once

#include <functional>
#include <string>

#include "server/http_svr_doc.h"

class CTabulonSvrApp;

// The settings of the installed server: the home is TABULON_SERVER_HOME when set and not empty, else the
// program's folder; TABULON_SERVER_BIND, when set, is the one IPv4 address to listen on.
ServerSettings ServerSettingsFromEnvironment();

// The service's progress as a service manager would see it.
enum class ServiceState { kStartPending, kRunning, kStopPending, kStopped };

// The body of the service thread: starts listening on the stored port and runs the loop until the stop
// sequence ends it. `report` hears of kRunning, or of kStopped with the reason when the port cannot be
// opened (the body then returns false at once).
bool ServiceMain(CTabulonSvrApp& app, const std::function<void(ServiceState, const std::string&)>& report);

// `TabulonSvr -startserver`: the service process. It takes the service's pid lock in the server home
// (a second server of the same home ends at once with exit code 1), reports its states to the status
// file (and to systemd when systemd started it), writes the service's event log, and serves until
// SIGTERM or SIGINT, which run the stop sequence. It ends with _exit (abandoned workers must never meet
// destroyed static objects): exit code 0, or 1 when the server could not start. SIGTERM, SIGINT and
// SIGHUP are blocked in every thread and read by the main thread, which plays the service's control
// handler; SIGHUP is ignored; SIGPIPE is ignored.
[[noreturn]] void RunServiceProcess(ServerSettings settings);

// The service "Tabulon Server" as every program sees it: where it keeps its files, and installing,
// removing and querying it through the file-based service manager (platform/service_manager.h).
//
// The service's state folder is the server home: the folder named by TABULON_SERVER_HOME when set and
// not empty, else the server program's own folder. It holds the service record
// "tabulon-server.svc", the pid file "tabulon-server.pid", the status file "tabulon-server.status" and
// the event log "service.log". When systemd is the init system and TABULON_SERVER_HOME is not set, the
// service also has the unit "tabulon-server.service", and starts and stops go through systemctl.
//
// Error texts have the "Error (%d): " form of GetSystemErrorText: errno values for file failures,
// and the service manager's own codes (1053-1066 below) for what only a service manager reports.
#pragma once

#include <string>
#include <vector>

#include "platform/service_manager.h"

inline constexpr char kServiceName[] = "Tabulon Server";
inline constexpr char kServiceStem[] = "tabulon-server";
inline constexpr char kSystemdUnitName[] = "tabulon-server.service";
inline constexpr char kSystemdUnitPath[] = "/etc/systemd/system/tabulon-server.service";
inline constexpr char kServiceLogName[] = "service.log";
// The open control panel holds the lock of "tabulon-control.pid" in the server home, so a second
// interactive start and the setup launcher can find it (and ask it to close with SIGTERM).
inline constexpr char kControlPanelStem[] = "tabulon-control";

// The service manager's own error codes.
inline constexpr int kErrorServiceRequestTimeout = 1053;  // did not answer the start or stop in time
inline constexpr int kErrorServiceAlreadyRunning = 1056;
inline constexpr int kErrorServiceDisabled = 1058;
inline constexpr int kErrorServiceDoesNotExist = 1060;
inline constexpr int kErrorServiceNotActive = 1062;
inline constexpr int kErrorServiceSpecificError = 1066;

// "Error (%d): " + the text of a service manager code or, for any other code, of the errno value,
// ended by CR LF; cut to `size`.
void GetServiceErrorText(char* buffer, unsigned size, int code);

// The running server's home, from TABULON_SERVER_HOME or the program's folder (no trailing '/').
std::string ServerHome();
// The home of the installed server, for a program that is not the server (the setup launcher):
// TABULON_SERVER_HOME when set, else the folder a release installs the server into.
std::string InstalledServerHome();

platform::ServiceManager ServerServiceManager(const std::string& home);
std::string ServiceLogPath(const std::string& home);

// Whether the service is run by systemd: systemd is running and TABULON_SERVER_HOME is not set.
bool ServiceUsesSystemd();

// Installs the service: a missing record is created for this program ("\"<program>\" <args>", at most
// 259 characters) and starts automatically; a disabled one is set to start automatically; an enabled
// one is left exactly as it is (its command line is not updated), as is one that cannot be read.
// False with the error text in `err` when something could not be written.
bool InstallService(const std::string& home, const char* name, const char* args, char* err, unsigned errSize);
// Removes the service record (and the unit). A running server goes on running until it is stopped.
// False with the error text: code 1060 when there is no such service.
bool RemoveService(const std::string& home, char* err, unsigned errSize);
// Installed and not disabled; a record that cannot be read counts as enabled.
bool IsServiceEnabled(const std::string& home);
// The server holds its pid lock and has not reported stopped.
bool IsServiceRunning(const std::string& home);

// The command line that runs the installed server program with one of its switches ("-svcstop"):
// the program named by the service record, or `fallback_program` when there is no readable record.
std::vector<std::string> ServiceProgramCommand(const std::string& home, const std::string& fallback_program,
                                               const char* program_switch);
// The same command as text, for the messages that show it: the program in double quotes, then the
// switch.
std::string CommandLineText(const std::vector<std::string>& argv);

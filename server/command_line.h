// The switches of TabulonSvr, read from its arguments as one command line.
#pragma once

#include <string>

enum class SvrSwitch {
  kNone,         // no switch, or one the program does not know: the interactive path
  kStartServer,  // "-startserver": run the server (exact, case-sensitive)
  kInstall,      // "-install" (exact)
  kUninstall,    // "-uninstall" (exact)
  kInit,         // "-init" (any case)
  kResetPwd,     // "-resetpwd" (any case)
  kSvcStart,     // "-svcstart" (exact): start the installed service and wait for it
  kSvcStop,      // "-svcstop" (exact): stop the running service and wait for it
  kSvcStatus,    // "-svcstatus" (exact): print the service's state
};

// The arguments after the program name joined by single blanks (the command line as one text), then
// compared with white space removed at both ends.
SvrSwitch ParseSvrSwitch(int argc, const char* const* argv, std::string* command_line = nullptr);

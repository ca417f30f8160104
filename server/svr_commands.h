// TabulonSvr's faces, chosen by its command line: the service process ("-startserver"), the maintenance
// switches ("-install", "-uninstall", "-init", "-resetpwd", and "-svcstart", "-svcstop", "-svcstatus",
// which start, stop and query the installed service and wait for the outcome), and, without a switch,
// the control panel for an administrator.
//
// The -svc switches print their outcome (results on standard output, failures as message boxes on
// standard error) and end with the exit codes of init scripts: 0 success; for -svcstatus 0 running
// and 3 stopped or not installed; for the others 1 failure, 4 not permitted, 5 not installed, 6
// disabled or unreadable service record.
#pragma once

#include <string>

#include "common/terminal_form.h"

// The whole program; the exit code. "-startserver" never returns.
int TabulonSvrMain(int argc, char** argv);

int ServiceStartCommand(const Terminal& terminal, const std::string& home);
int ServiceStopCommand(const Terminal& terminal, const std::string& home);
int ServiceStatusCommand(const Terminal& terminal, const std::string& home);

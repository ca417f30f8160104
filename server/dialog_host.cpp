/*
 * Forwards what the dialogs ask for to the service functions, the server application and the
 * platform, keeping only the home that the service queries need and the program path that start
 * and stop commands run.
 */
#include "server/dialog_host.h"

#include <thread>

#include "common/admin_password.h"
#include "common/tabulon_service.h"
#include "platform/process.h"
#include "server/tabulon_svr_app.h"

// `app` is held by reference, so it must outlive this object; the two strings are owned.
SvrDialogHost::SvrDialogHost(CTabulonSvrApp& app, std::string home, std::string program)
    : app_(app), home_(std::move(home)), program_(std::move(program)) {}

// The leading `::` picks the free function; without it the name would find this member, which
// takes no argument.
bool SvrDialogHost::IsServiceRunning() { return ::IsServiceRunning(home_); }

bool SvrDialogHost::IsServiceEnabled() { return ::IsServiceEnabled(home_); }

int SvrDialogHost::LoadPort(bool* found) { return CTabulonSvrApp::LoadPort(found); }

void SvrDialogHost::SavePort(int port) { app_.SavePort(port); }

bool SvrDialogHost::StartServer(int port, std::string* error) { return app_.StartServer(port, error); }

void SvrDialogHost::StopServer() { app_.StopServer(); }

std::string SvrDialogHost::CommandLine(ServiceCommand command) {
  // Keep this argument list equal to the one in RunCommand, so that the user is shown the command
  // that really runs.
  return CommandLineText({program_, command == ServiceCommand::kStart ? "-svcstart" : "-svcstop"});
}

void SvrDialogHost::RunCommand(ServiceCommand command) {
  platform::SpawnProgram({program_, command == ServiceCommand::kStart ? "-svcstart" : "-svcstop"});
}

bool SvrDialogHost::StorePassword(const std::string& password, std::string* error) {
  // Zeroed, so `*error` becomes an empty string if a failure writes no text.
  char err[512] = {};
  if (StoreTypedAdminPassword(password, err, sizeof err)) return true;
  *error = err;
  return false;
}

void SvrDialogHost::OpenUrl(const std::string& url) { platform::OpenWithDesktop(url); }

void SvrDialogHost::Sleep(std::chrono::milliseconds time) { std::this_thread::sleep_for(time); }

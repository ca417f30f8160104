// TabulonSetup: the program a user runs to install or update the server. It carries the real
// installer, and before starting it makes sure it may write the machine-wide settings, offers to
// close an open control panel and to stop a running server service, then writes the installer into a
// private temporary folder, checks it and starts it.
//
// It talks to the user through message boxes only (terminal forms, common/terminal_form.h). Without a
// terminal it starts the installer, does not wait for it, and always ends with exit code 0. At a
// terminal (its standard input is one) the installer asks its own questions there (the first run's
// port and password): the launcher then waits for it, so that the installer keeps the terminal in the
// foreground rather than the shell, and ends with the installer's exit code; when it stops before
// starting the installer (no rights, the user's No, a service that will not stop, an installer that
// cannot be written) it ends with 1 there.
//
// The installer is started with kInstallerFolderVariable naming its private folder: an installer
// removes that folder (its own copy) when it ends, since without a terminal nobody waits to do it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include <sys/types.h>

#include "common/terminal_form.h"

// The installer carried by the program, embedded at build time with the SHA-256 digest of its bytes.
struct InstallerPayload {
  const unsigned char* data = nullptr;
  size_t size = 0;
  const char* sha256_hex = "";  // 64 lower-case hexadecimal digits
  const char* file_name = "";   // "qzxsvrsetup" and the payload's extension
};

inline constexpr char kInstallerFolderVariable[] = "TABULON_SETUP_FOLDER";

// The embedded payload of this program (defined by the build of each launcher program).
const InstallerPayload& EmbeddedInstallerPayload();

struct LauncherOptions {
  std::string server_home;                               // the installed server's state folder
  std::chrono::milliseconds panel_close_wait{7000};      // after asking an open control panel to close
  std::chrono::milliseconds service_stop_wait{5000};     // after each stop of the running service
};

// The whole launcher; returns the exit code: at a terminal the installer's (1 when none ran), else 0.
int RunSetupLauncher(const Terminal& terminal, const InstallerPayload& payload, const LauncherOptions& options);

// Writes `payload` into a new private folder (mkdtemp, 0700) under the temporary folder, as a new file
// (exclusive, never through a link, mode 0700) named after the payload, reads it back and compares
// its SHA-256 digest with the embedded one, then starts it with no arguments and the folder in
// kInstallerFolderVariable, in this process group, without waiting (*child: its pid, when given). False with the system's error text in *error; nothing
// written is left behind then.
bool WriteAndStartInstaller(const InstallerPayload& payload, std::string* path, std::string* error,
                            pid_t* child = nullptr);

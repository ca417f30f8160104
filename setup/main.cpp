// TabulonSetup: stops a running server with the user's consent and starts the installer it carries.
#include <chrono>

#include "common/tabulon_service.h"
#include "setup/setup_launcher.h"

int main() {
  Terminal terminal;
  terminal.title = "TabulonSetup";
  LauncherOptions options;
  options.server_home = InstalledServerHome();
#ifdef TABULON_SETUP_SHORT_WAITS
  // The tests' launcher: the same steps with short waits.
  options.panel_close_wait = std::chrono::milliseconds(2000);
  options.service_stop_wait = std::chrono::milliseconds(300);
#endif
  return RunSetupLauncher(terminal, EmbeddedInstallerPayload(), options);
}

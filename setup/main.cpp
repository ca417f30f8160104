// TabulonSetup: stops a running server with the user's consent and starts the installer it carries.
#include <chrono>
#include <cstdlib>

#include "common/tabulon_service.h"
#include "setup/setup_launcher.h"

int main() {
  Terminal terminal;
  terminal.title = "TabulonSetup";
  LauncherOptions options;
  options.server_home = InstalledServerHome();
#ifdef TABULON_SETUP_TEST_WAITS
  // Only the tests' launcher: a service that will not stop need not be waited for as long.
  if (const char* wait = std::getenv("TABULON_TEST_STOP_WAIT_MS")) {
    options.service_stop_wait = std::chrono::milliseconds(std::atoi(wait));
  }
#endif
  return RunSetupLauncher(terminal, EmbeddedInstallerPayload(), options);
}

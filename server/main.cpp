// TabulonSvr: the HTTP server of the report converter.
#include <cstdio>

#include "common/registry_settings.h"
#include "platform/http_client.h"
#include "server/command_line.h"
#include "server/server_service.h"

int main(int argc, char** argv) {
  // Before any thread: the settings root of this process, and the download library.
  SelectRegistryRoot();
  platform::HttpGlobalInit();
  switch (ParseSvrSwitch(argc, argv)) {
    case SvrSwitch::kStartServer: {
      ServerSettings settings = ServerSettingsFromEnvironment();
      settings.engine = &RunRequestEngine;
      RunServerInForeground(std::move(settings));
    }
    case SvrSwitch::kNone:
      std::fprintf(stderr,
                   "TabulonSvr: to run the server, start it as\n\n"
                   "    TabulonSvr -startserver\n\n"
                   "It serves HTTP in the foreground until it receives SIGTERM or SIGINT (Ctrl+C). The port is the\n"
                   "setting http_port of the system settings (80 when missing); the web root is the folder wwwroot\n"
                   "in the program's folder, or in the folder that TABULON_SERVER_HOME names.\n");
      return 1;
    default:
      std::fprintf(stderr, "TabulonSvr: this switch is not available in this build; run \"TabulonSvr -startserver\".\n");
      return 1;
  }
}

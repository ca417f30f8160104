// TabulonSvr: the HTTP server of the report converter, its service and its control panel.
#include "server/svr_commands.h"

#ifdef TABULON_TEST_LOGON_CLOCK
#include <cstdlib>

#include "webapp/logon_state.h"
#endif

int main(int argc, char** argv) {
#ifdef TABULON_TEST_LOGON_CLOCK
  // Only the tests' build (TabulonSvrTestClock): the clock of logons stands at the time they name, so
  // that a back-off holds however long their requests take.
  if (const char* stopped = std::getenv("TABULON_TEST_LOGON_TIME_MS")) {
    LogonState::SetClockForTesting(std::strtoll(stopped, nullptr, 10));
  }
#endif
  return TabulonSvrMain(argc, argv);
}

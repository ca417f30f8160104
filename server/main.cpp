// TabulonSvr: the HTTP server of the report converter, its service and its control panel.
#include "server/svr_commands.h"

#ifdef TABULON_TEST_LOGON_CLOCK
#include <cstdlib>

#include "server/server_clock.h"
#include "webapp/logon_state.h"
#endif

int main(int argc, char** argv) {
#ifdef TABULON_TEST_LOGON_CLOCK
  // Only the tests' build (TabulonSvrTestClock): the clock of logons stands at the time they name, so
  // that a back-off holds however long their requests take.
  if (const char* stopped = std::getenv("TABULON_TEST_LOGON_TIME_MS")) {
    LogonState::SetClockForTesting(std::strtoll(stopped, nullptr, 10));
  }
  // ... and the connections' deadlines never pass, so that a test's slow clients stay as long as it
  // needs them.
  if (std::getenv("TABULON_TEST_CONNECTION_CLOCK_STILL") != nullptr) StopSystemSteadyClockForTesting();
#endif
  return TabulonSvrMain(argc, argv);
}

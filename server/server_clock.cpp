#include "server/server_clock.h"

#include <ctime>

namespace {

// Where the steady time stands still for the tests' build; the epoch (never a real steady time) while
// it runs. Set once before the server's threads start, read only afterwards.
std::chrono::steady_clock::time_point g_stillSteady{};

class SystemClock final : public ServerClock {
 public:
  int64_t Now() const override { return static_cast<int64_t>(std::time(nullptr)); }
  std::chrono::steady_clock::time_point Steady() const override {
    return g_stillSteady != std::chrono::steady_clock::time_point{} ? g_stillSteady : std::chrono::steady_clock::now();
  }
};

}  // namespace

ServerClock& SystemServerClock() {
  // Never destroyed: threads that were abandoned may still read it while the process ends.
  static SystemClock* const clock = new SystemClock;
  return *clock;
}

void StopSystemSteadyClockForTesting() { g_stillSteady = std::chrono::steady_clock::now(); }

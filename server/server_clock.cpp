#include "server/server_clock.h"

#include <ctime>

namespace {

class SystemClock final : public ServerClock {
 public:
  int64_t Now() const override { return static_cast<int64_t>(std::time(nullptr)); }
  std::chrono::steady_clock::time_point Steady() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

ServerClock& SystemServerClock() {
  // Never destroyed: threads that were abandoned may still read it while the process ends.
  static SystemClock* const clock = new SystemClock;
  return *clock;
}

/*
 * Sleeps until the worker signals or a timeout passes, then judges the heartbeat's age: too old
 * ends the watch, otherwise the next sleep is timed from that beat.
 */
#include "console/watchdog.h"

#include <ctime>

uint32_t SystemWatchdogClock::NowSeconds() { return static_cast<uint32_t>(std::time(nullptr)); }

WaitOutcome SystemWatchdogClock::Wait(DoneEvent& done, uint32_t seconds) {
  return done.WaitFor(std::chrono::seconds(seconds));
}

WatchResult WatchWorker(DoneEvent& done, const std::atomic<int32_t>& heartbeat, WatchdogClock& clock,
                        const WatchdogLimits& limits) {
  uint32_t wait = limits.firstWait;
  for (;;) {
    switch (clock.Wait(done, wait)) {
      case WaitOutcome::kSignalled:
        return WatchResult::kWorkerDone;
      case WaitOutcome::kAbandoned:
        return WatchResult::kAbandoned;
      case WaitOutcome::kFailed:
        return WatchResult::kWaitFailed;
      case WaitOutcome::kTimedOut:
        break;
    }
    const uint32_t beat = static_cast<uint32_t>(heartbeat.load(std::memory_order_relaxed));
    if (beat == 0) continue;  // the driver has not started: never end such a run
    // Unsigned subtraction survives the 32-bit wrap: beat 4294967290 and now 10 give age 16.
    const uint32_t age = clock.NowSeconds() - beat;
    if (age > limits.maxAge) return WatchResult::kHung;
    // With the default limits, age 300 waits 505 more seconds; the floor of 1 prevents wrap-around
    // or a zero wait when rewaitAfter does not exceed the age.
    wait = limits.rewaitAfter > age ? limits.rewaitAfter - age : 1;
  }
}

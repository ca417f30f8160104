// The console converter's watchdog: the main thread waits for the conversion worker and ends the
// run when the conversion driver's heartbeat grows stale.
//
// The heartbeat is 0 until the driver first runs, then the low 32 bits of the time in seconds of its
// last sign of life. A run whose heartbeat is still 0 (settings commands, the dialog, a download) is
// never ended. Time comes from an injectable clock so tests need not wait for minutes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "net/event_loop.h"

enum class WaitOutcome { kSignalled, kTimedOut, kAbandoned, kFailed };

// An auto-reset event: Signal wakes one waiter, and the wait that sees the signal clears it.
class DoneEvent {
 public:
  void Signal() { event_.Set(); }
  // Waits at most `timeout`; kSignalled or kTimedOut.
  WaitOutcome WaitFor(std::chrono::milliseconds timeout) {
    return event_.Wait(timeout) ? WaitOutcome::kSignalled : WaitOutcome::kTimedOut;
  }

 private:
  platform::Event event_;
};

class WatchdogClock {
 public:
  virtual ~WatchdogClock() = default;
  // The low 32 bits of the current time in seconds, the unit of the heartbeat.
  virtual uint32_t NowSeconds() = 0;
  // Waits on `done` for `seconds`.
  virtual WaitOutcome Wait(DoneEvent& done, uint32_t seconds) = 0;
};

// The wall clock and real waits.
class SystemWatchdogClock : public WatchdogClock {
 public:
  uint32_t NowSeconds() override;
  WaitOutcome Wait(DoneEvent& done, uint32_t seconds) override;
};

struct WatchdogLimits {
  uint32_t firstWait = 905;    // seconds of the first wait, and of every wait while the heartbeat is 0
  uint32_t maxAge = 800;       // a heartbeat older than this ends the run
  uint32_t rewaitAfter = 805;  // the next wake-up comes this long after the last heartbeat
};

enum class WatchResult {
  kWorkerDone,  // the worker signalled `done`
  kHung,        // the heartbeat is older than maxAge: the caller ends the run with exit code 2
  kAbandoned,   // exit code 3 (cannot happen with DoneEvent, kept for the exit-code contract)
  kWaitFailed,  // exit code 4
};

// Waits for the worker. Ages are computed as unsigned 32-bit differences, so a clock set back during
// a conversion makes the age huge and ends the run at the next wake-up.
WatchResult WatchWorker(DoneEvent& done, const std::atomic<int32_t>& heartbeat, WatchdogClock& clock,
                        const WatchdogLimits& limits = WatchdogLimits());

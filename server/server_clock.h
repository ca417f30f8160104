// The clocks of the server's time-outs, task ages and client visits, so that tests can move time
// instead of waiting for it.
#pragma once

#include <chrono>
#include <cstdint>

class ServerClock {
 public:
  virtual ~ServerClock() = default;
  // Seconds since 1970 (UTC): task ages, the stop sequence, client visits. Called from any thread.
  virtual int64_t Now() const = 0;
  // A time that never goes back: the connections' deadlines (idle, whole request). Called from any
  // thread.
  virtual std::chrono::steady_clock::time_point Steady() const = 0;
};

// The system's clocks (time(), steady_clock).
ServerClock& SystemServerClock();

// Tests: from now on the steady time of SystemServerClock stands still, so no connection's deadline
// passes however long a busy machine takes over a test's requests. Only the tests' build of the server
// (TabulonSvrTestClock, never installed) calls it, from its main(). Call it before any other thread
// reads the clock.
void StopSystemSteadyClockForTesting();

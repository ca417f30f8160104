// The wall clock of the server's time-outs, task ages and client visits, so that tests can move time
// instead of waiting for it.
#pragma once

#include <cstdint>

class ServerClock {
 public:
  virtual ~ServerClock() = default;
  // Seconds since 1970 (UTC). Called from any thread.
  virtual int64_t Now() const = 0;
};

// The system's clock (time()).
ServerClock& SystemServerClock();

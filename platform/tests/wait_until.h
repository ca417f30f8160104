// Waits on a condition for the tests: a test that needs another thread or process to get somewhere
// polls for it, never sleeps a fixed time and hopes. The ceiling is generous: a busy two-core machine
// running a sanitizer build may be many times slower than a quiet one, and only a fault reaches it.
#pragma once

#include <chrono>
#include <thread>

namespace test_support {

constexpr std::chrono::milliseconds kWaitCeiling = std::chrono::seconds(120);

// Polls `done` every few milliseconds until it returns true (true) or `ceiling` has passed (false).
template <typename Done>
bool WaitUntil(Done done, std::chrono::milliseconds ceiling = kWaitCeiling) {
  const auto end = std::chrono::steady_clock::now() + ceiling;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace test_support

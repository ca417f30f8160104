#include "console/watchdog.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "build_config.h"
#include "console/console_startup.h"
#include "console/tests/program_runner.h"
#include "platform/atomic_output_file.h"

namespace {

// A clock whose waits return at once. Each timed-out wait advances the time by the waited seconds;
// `script` can set the heartbeat or the time before a given wait, and `finishAt` signals the worker.
class FakeClock : public WatchdogClock {
 public:
  struct Step {
    int64_t heartbeat = -1;  // >= 0: store it before answering
    int64_t setNow = -1;     // >= 0: the clock jumps to this time (may go back)
    bool finish = false;     // the worker is done at this wait
  };

  uint32_t NowSeconds() override { return now; }
  WaitOutcome Wait(DoneEvent&, uint32_t seconds) override {
    waits.push_back(seconds);
    Step step = script.empty() ? Step() : script.front();
    if (!script.empty()) script.pop_front();
    if (waits.size() > 50) return WaitOutcome::kFailed;  // a run that never ends
    if (step.finish) return WaitOutcome::kSignalled;
    now += seconds;
    if (step.setNow >= 0) now = static_cast<uint32_t>(step.setNow);
    if (step.heartbeat >= 0) heartbeat->store(static_cast<int32_t>(step.heartbeat));
    return WaitOutcome::kTimedOut;
  }

  uint32_t now = 100000;
  std::atomic<int32_t>* heartbeat = nullptr;
  std::deque<Step> script;
  std::vector<uint32_t> waits;
};

struct WatchCase {
  const char* name;
  std::deque<FakeClock::Step> script;
  WatchResult expected;
  std::vector<uint32_t> waits;
};

TEST(WatchWorkerTest, Table) {
  const WatchCase cases[] = {
      {"worker finishes", {{-1, -1, true}}, WatchResult::kWorkerDone, {905}},
      {"heartbeat stays 0", {{}, {}, {}, {-1, -1, true}}, WatchResult::kWorkerDone, {905, 905, 905, 905}},
      // A heartbeat 5 s before the wake-up: wait until 805 s after it; then it is 805 s old.
      {"stale heartbeat", {{100000 + 905 - 5}, {}}, WatchResult::kHung, {905, 800}},
      // Fresh heartbeats keep it alive; the last one goes stale.
      {"fresh then stale",
       {{100000 + 905}, {100000 + 905 + 805 - 1}, {}},
       WatchResult::kHung,
       {905, 805, 804}},
      // A heartbeat already older than 800 s at the first wake-up ends the run at once.
      {"old at first wake-up", {{100000 + 905 - 801}}, WatchResult::kHung, {905}},
      // The clock set back makes the age huge: ended at the next wake-up.
      {"clock set back", {{100000 + 905, 50}}, WatchResult::kHung, {905}},
  };
  for (const WatchCase& c : cases) {
    std::atomic<int32_t> heartbeat{0};
    FakeClock clock;
    clock.heartbeat = &heartbeat;
    clock.script = c.script;
    DoneEvent done;
    EXPECT_EQ(WatchWorker(done, heartbeat, clock), c.expected) << c.name;
    EXPECT_EQ(clock.waits, c.waits) << c.name;
  }
}

TEST(WatchWorkerTest, FailedWaitAndRealEvent) {
  std::atomic<int32_t> heartbeat{0};
  FakeClock clock;
  clock.heartbeat = &heartbeat;
  for (int i = 0; i < 60; ++i) clock.script.push_back({});
  DoneEvent done;
  EXPECT_EQ(WatchWorker(done, heartbeat, clock), WatchResult::kWaitFailed);

  // The real event: a worker that signals after a moment is seen at once, and the signal is consumed.
  std::thread worker([&done] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    done.Signal();
  });
  SystemWatchdogClock system_clock;
  EXPECT_EQ(WatchWorker(done, heartbeat, system_clock), WatchResult::kWorkerDone);
  worker.join();
  EXPECT_EQ(done.WaitFor(std::chrono::milliseconds(1)), WaitOutcome::kTimedOut);
}

TEST(RunWithWatchdogTest, ReturnsTheWorkersResult) {
  StartBlock block;
  SystemWatchdogClock clock;
  ConsoleWriter console(true, -1);
  EXPECT_EQ(RunWithWatchdog(block, [] { return 7; }, clock, WatchdogLimits(), console), 7);
  EXPECT_EQ(block.workerResult.load(), 7);
}

// The hung worker: the message goes to the console and the process ends with 2, although the worker
// still runs; the output it was writing is removed, not left half-written.
TEST(RunWithWatchdogDeathTest, StaleHeartbeatEndsTheProcessWithTwo) {
  char path[] = "/tmp/tabulon-watchdog-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  char folder[] = "/tmp/tabulon-watchdog-out-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string output = std::string(folder) + "/r.xml";
  auto hang = [fd, &output] {
    platform::AtomicOutputFile half;
    half.Create(output);
    half.file().Write("<?xml", 5);
    StartBlock block;
    FakeClock clock;
    clock.heartbeat = &block.heartbeat;
    clock.script = {{100000 + 905}, {}};
    ConsoleWriter console(true, fd);
    auto work = [] {
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
      return 0;
    };
    RunWithWatchdog(block, work, clock, WatchdogLimits(), console);
  };
  EXPECT_EXIT(hang(), ::testing::ExitedWithCode(2), "");
  ::close(fd);
  EXPECT_EQ(console_test::ReadFile(path),
            std::string("Sorry, Tabulon is not able to process your request due to Time out.\nPlease contact ") +
                build_config::kSupportEmail + ". Thank you!\r\n");
  ::unlink(path);
  EXPECT_EQ(::rmdir(folder), 0) << "the half-written output stays in " << folder;
}

}  // namespace

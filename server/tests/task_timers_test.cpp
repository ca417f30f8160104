// The task time-out and the stop sequence: the timer checks are called by the test at moments of a
// clock the test moves.
#include <gtest/gtest.h>

#include "build_config.h"
#include "server/request_socket.h"
#include "server/server_strings.h"
#include "server/tests/server_test_support.h"

namespace {

using namespace server_test;

// The loop never runs the two timers by itself; the test calls their checks.
void ManualTimers(ServerSettings& settings) {
  settings.task_timer_period = std::chrono::hours(1);
  settings.shutdown_timer_period = std::chrono::hours(1);
  settings.stop_wait = std::chrono::milliseconds(200);
}

const std::string kTimeOutPage =
    ErrorPageText(FailureStatus::kInternal, std::string(server_strings::kTimeOutMessage) + build_config::kSupportEmail);
const std::string kShutdownPage = ErrorPageText(FailureStatus::kInternal, server_strings::kShutdownMessage);

std::string Hold(int id, const std::string& extra = "") {
  return "/tabulon.exe?run=hold&ignorecancel=1&partial=Content-Type:%20text/plain%0A%0Apartial-" + std::to_string(id) +
         extra + "&qzxtskid=" + std::to_string(id) + "END";
}

bool WaitNoOpenTasks(InProcessServer& server) {
  return test_support::WaitUntil([&] { return server.app().NoOpenTasks(); });
}

TEST(TaskTimeOutTest, StaleTasksEndOnePerTickWithTheTimeOutPage) {
  InProcessServer server(ManualTimers);
  ASSERT_TRUE(server.Start());
  auto first = GetAsync(server.port(), Hold(1));
  auto second = GetAsync(server.port(), Hold(2));
  ASSERT_TRUE(server.engine().WaitHolding(2));

  // A tick ends a task by setting its cancel flag before it returns: the flags show at once what it
  // ended (the stub holds on, ignoring them, until the test releases it).
  server.clock().Advance(2399);
  server.OnLoop([&] { server.app().OnTaskTimer(); });
  EXPECT_EQ(server.engine().cancelled_holds(), 0);
  EXPECT_FALSE(IsReady(first, 0));

  server.clock().Advance(2);
  server.OnLoop([&] { server.app().OnTaskTimer(); });
  EXPECT_EQ(server.engine().cancelled_holds(), 1);  // one task a tick
  ASSERT_TRUE(IsReady(first, kAnswerWaitMs));
  EXPECT_FALSE(IsReady(second, 0));
  EXPECT_EQ(Body(first.get()), "partial-1" + kTimeOutPage);

  server.OnLoop([&] { server.app().OnTaskTimer(); });
  EXPECT_EQ(server.engine().cancelled_holds(), 2);
  ASSERT_TRUE(IsReady(second, kAnswerWaitMs));
  EXPECT_EQ(Body(second.get()), "partial-2" + kTimeOutPage);
}

TEST(TaskTimeOutTest, AnAnswerStillBeingSentDoesNotShieldAHungTaskBehindIt) {
  InProcessServer server(ManualTimers);
  ASSERT_TRUE(server.Start());
  // Task 1 has finished its work, but its client reads nothing: the answer stays in the sending.
  const int stalled = Connect(server.port());
  SendAll(stalled, "GET /tabulon.exe?run=big&size=33554432&qzxtskid=1END HTTP/1.0\r\n\r\n");
  test_support::WaitUntil([&] { return server.engine().finished() != 0; });
  ASSERT_EQ(server.engine().finished(), 1);
  auto hung = GetAsync(server.port(), Hold(2));
  ASSERT_TRUE(server.engine().WaitHolding(1));

  server.clock().Advance(2401);
  server.OnLoop([&] { server.app().OnTaskTimer(); });
  ASSERT_TRUE(IsReady(hung, kAnswerWaitMs));
  EXPECT_EQ(Body(hung.get()), "partial-2" + kTimeOutPage);
  ::close(stalled);
}

TEST(ShutdownTest, StopSequenceScenarios) {
  struct Scenario {
    const char* name;
    std::string target;     // the running task, or "" for none
    int release_at;         // when the stub is released (-1 never)
    int terminate_at;       // the tick that signals Terminate
    bool cancelled;         // whether the task saw its cancel flag
    bool shutdown_page;     // whether its client got the shut-down page
  };
  const Scenario scenarios[] = {
      {"empty table", "", -1, 3, false, false},
      {"ends by itself at 10 s", "/tabulon.exe?run=hold", 10, 12, false, false},
      {"honours cancel", "/tabulon.exe?run=hold", -1, 18, true, false},
      {"never ends", Hold(1), -1, 27, false, true},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    InProcessServer server(ManualTimers);
    ASSERT_TRUE(server.Start());
    std::future<std::string> client;
    if (!s.target.empty()) {
      client = GetAsync(server.port(), s.target);
      ASSERT_TRUE(server.engine().WaitHolding(1));
    }
    server.OnLoop([&] { server.app().OnStopServer(); });
    EXPECT_FALSE(server.app().task_timer_running());  // the task timer ends nothing after a stop
    EXPECT_LT(Connect(server.port()), 0);  // and the listener is closed
    int signalled_at = -1;
    for (int t = 3; t <= 30 && signalled_at < 0; t += 3) {
      if (s.release_at > t - 3 && s.release_at <= t) {
        server.clock().Advance(s.release_at - (t - 3));
        server.engine().Release();
        ASSERT_TRUE(WaitNoOpenTasks(server));
        server.clock().Advance(t - s.release_at);
      } else {
        server.clock().Advance(3);
      }
      if (s.cancelled && t == 15) {
        server.OnLoop([&] { server.app().OnShutdownTimer(); });  // the cancel tick
        ASSERT_TRUE(WaitNoOpenTasks(server));
        continue;
      }
      server.OnLoop([&] { server.app().OnShutdownTimer(); });
      if (server.app().terminate_event().Wait(std::chrono::milliseconds(0))) signalled_at = t;
    }
    EXPECT_EQ(signalled_at, s.terminate_at);
    EXPECT_EQ(server.engine().saw_cancel(), s.cancelled ? 1 : 0);
    if (client.valid()) {
      ASSERT_TRUE(IsReady(client, kAnswerWaitMs));
      const std::string body = Body(client.get());
      EXPECT_EQ(body.find(kShutdownPage) != std::string::npos, s.shutdown_page) << body;
      if (s.shutdown_page) {
        EXPECT_EQ(body, "partial-1" + kShutdownPage);
      }
    }
  }
}

TEST(ShutdownTest, SealedTaskWritesNothingAfterTheErrorPage) {
  InProcessServer server(ManualTimers);
  ASSERT_TRUE(server.Start());
  // A large partial answer keeps the sending busy while the released stub goes on writing "LATE".
  const int client = Connect(server.port(), kAnswerWaitMs);
  SendAll(client, "GET " + Hold(1, "&partialsize=4000000&keepwriting=1") + " HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(server.engine().WaitHolding(1));
  server.engine().Release();
  ASSERT_TRUE(test_support::WaitUntil([&] { return server.engine().late_writes() > 0; }));
  server.OnLoop([&] { server.app().AbortAllTasks(); });
  // The stub goes on writing meanwhile.
  const int before = server.engine().late_writes();
  ASSERT_TRUE(test_support::WaitUntil([&] { return server.engine().late_writes() >= before + 20; }));
  const std::string body = Body(ReadAll(client));
  ::close(client);
  const size_t page = body.find(kShutdownPage);
  ASSERT_NE(page, std::string::npos);
  EXPECT_EQ(page + kShutdownPage.size(), body.size());  // the page is the last thing sent
  EXPECT_EQ(body.compare(0, 9, "partial-1"), 0);
}

TEST(ShutdownTest, StopServiceWaitsForTheStopSequenceOrItsOwnLimit) {
  // A hung task: StopService returns once the stop sequence has aborted it (the tick at 27 seconds),
  // not before; the ticks and the clock are the test's.
  {
    InProcessServer server([](ServerSettings& settings) {
      ManualTimers(settings);
      settings.stop_wait = test_support::kWaitCeiling;
    });
    ASSERT_TRUE(server.Start());
    auto hung = GetAsync(server.port(), Hold(1));
    ASSERT_TRUE(server.engine().WaitHolding(1));
    auto stopping = std::async(std::launch::async, [&] { server.app().StopService(); });
    ASSERT_TRUE(test_support::WaitUntil([&] {  // the stop has reached the loop
      bool running = true;
      server.OnLoop([&] { running = server.app().task_timer_running(); });
      return !running;
    }));
    for (int t = 3; t <= 27; t += 3) {
      EXPECT_NE(stopping.wait_for(std::chrono::milliseconds(0)), std::future_status::ready) << t;
      server.clock().Advance(3);
      server.OnLoop([&] { server.app().OnShutdownTimer(); });
    }
    EXPECT_EQ(stopping.wait_for(test_support::kWaitCeiling), std::future_status::ready);
    EXPECT_TRUE(test_support::WaitUntil([&] { return server.loop_ended(); }));
    ASSERT_TRUE(IsReady(hung, kAnswerWaitMs));
    EXPECT_EQ(Body(hung.get()), "partial-1" + kShutdownPage);
  }
  // A stop sequence that never ends (no tick comes): StopService gives up after its own wait.
  {
    InProcessServer server([](ServerSettings& settings) {
      ManualTimers(settings);
      settings.stop_wait = std::chrono::milliseconds(300);
    });
    ASSERT_TRUE(server.Start());
    const int client = Connect(server.port());
    SendAll(client, "GET " + Hold(1) + " HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(server.engine().WaitHolding(1));
    const auto start = std::chrono::steady_clock::now();
    server.app().StopService();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_TRUE(test_support::WaitUntil([&] { return server.loop_ended(); }));
    ::close(client);
  }
}

}  // namespace

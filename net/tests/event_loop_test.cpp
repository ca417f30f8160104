/*
 * Runs the event loop, the auto-reset event and the TCP listen helpers against real timers,
 * threads, socket pairs and a loopback port. The loop tests follow one pattern: register callbacks
 * that write to locals, drive the loop on the test's own thread with Run, RunOnce or
 * DeliverReadyNow, then check the locals. Run returns only when a callback calls Stop or a quit
 * message arrives, so a test using it must arrange one of these first. Where a second thread takes
 * part, it is joined before the locals it touched go out of scope.
 */
#include "net/event_loop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "net/tcp_socket.h"

namespace {

using namespace std::chrono_literals;

TEST(EventLoopTest, TimersRepeatUntilKilledEvenFromTheirOwnCallback) {
  platform::EventLoop loop;
  ASSERT_TRUE(loop.ok());
  int fast = 0, slow = 0;
  platform::EventLoop::TimerId fast_id = 0;
  // The callback holds fast_id by reference because the id is known only once SetTimer has
  // returned; callbacks run inside Run, when it is already assigned.
  fast_id = loop.SetTimer(5ms, [&] {
    if (++fast == 3) loop.KillTimer(fast_id);
  });
  loop.SetTimer(60ms, [&] {
    if (fast < 3) return;  // a loaded machine may not have run the fast timer three times yet
    ++slow;
    loop.Stop();
  });
  const auto start = std::chrono::steady_clock::now();
  loop.Run();
  // The slow timer's first period is 60 ms; the bound of 55 ms leaves room for rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 55ms);
  EXPECT_EQ(fast, 3);
  EXPECT_EQ(slow, 1);
  // The timer killed itself on its third tick, so a second kill finds nothing and returns false.
  EXPECT_FALSE(loop.KillTimer(fast_id));
}

TEST(EventLoopTest, MessagesFromOtherThreadsAndTheQuitMessage) {
  platform::EventLoop loop;
  std::vector<uint64_t> seen;
  loop.SetMessageHandler([&](const platform::LoopMessage& message) { seen.push_back(message.wparam); });
  // The thread owns a share of the queue and never touches the loop object. It may post before Run
  // starts, so early messages must be kept.
  std::thread poster([queue = loop.queue()] {
    for (uint64_t i = 1; i <= 100; ++i) queue->Post({7, i, 0, nullptr, nullptr});
    platform::LoopMessage quit;
    quit.id = platform::kLoopQuitMessage;
    // Posted last, so that Run returns only after the hundred numbered messages; the size check
    // below also shows that the handler is not given the quit message.
    queue->Post(quit);
  });
  loop.Run();
  poster.join();
  ASSERT_EQ(seen.size(), 100u);
  EXPECT_EQ(seen.front(), 1u);
  EXPECT_EQ(seen.back(), 100u);

  // A queue kept by a thread that outlives its loop still takes posts.
  std::shared_ptr<platform::MessageQueue> kept;
  {
    platform::EventLoop gone;
    kept = gone.queue();
  }
  kept->Post({1, 2, 3, nullptr, nullptr});
}

TEST(EventLoopTest, DescriptorRemovedDuringARoundGetsNoStaleEvent) {
  platform::EventLoop loop;
  int pair_a[2], pair_b[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair_a), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair_b), 0);
  // Both bytes are written before the loop runs, so both descriptors are ready in the same round
  // and the second event is already pending when the first callback removes it.
  ASSERT_EQ(::write(pair_a[1], "x", 1), 1);
  ASSERT_EQ(::write(pair_b[1], "y", 1), 1);
  // Whichever of the two readable ends comes first removes the other one: only one callback runs.
  int calls = 0;
  loop.Add(pair_a[0], platform::kFdRead, [&](uint32_t events) {
    EXPECT_TRUE(events & platform::kFdRead);
    ++calls;
    loop.Remove(pair_b[0]);
  });
  loop.Add(pair_b[0], platform::kFdRead, [&](uint32_t) {
    ++calls;
    loop.Remove(pair_a[0]);
  });
  loop.RunOnce(100ms);
  EXPECT_EQ(calls, 1);

  // The peer's close is its own event; a failure is always reported.
  int closes = 0;
  // The callback that ran has already removed one of these two, so Remove is also called on a
  // descriptor no longer watched.
  loop.Remove(pair_a[0]);
  loop.Remove(pair_b[0]);
  // The byte "x" was never read from this end; with kFdClose as the only interest, the close has
  // to be reported despite the unread data.
  loop.Add(pair_a[0], platform::kFdClose, [&](uint32_t events) {
    if (events & platform::kFdClose) ++closes;
  });
  ::close(pair_a[1]);
  loop.RunOnce(100ms);
  EXPECT_EQ(closes, 1);
  loop.Remove(pair_a[0]);
  for (int fd : {pair_a[0], pair_b[0], pair_b[1]}) ::close(fd);
}

// Asked now which peers have gone, the loop calls back just those, with the bits of their interest
// (and after a Modify, of the new interest); a descriptor it does not watch is left alone.
TEST(EventLoopTest, ReadinessDeliveredNowOnlyWhereThePeerHasGone) {
  platform::EventLoop loop;
  int gone[2], talking[2], changed[2], unwatched[2];
  for (int* pair : {gone, talking, changed, unwatched}) ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  std::map<int, uint32_t> seen;
  for (const int fd : {gone[0], talking[0], changed[0]}) {
    loop.Add(fd, platform::kFdRead, [&seen, fd](uint32_t events) { seen[fd] = events; });
  }
  loop.Modify(changed[0], platform::kFdWrite);
  // This end becomes readable while its peer stays open, so it must not be called back: the mask
  // below asks for close and error only.
  ASSERT_EQ(::write(talking[1], "x", 1), 1);
  for (const int fd : {gone[1], changed[1], unwatched[1]}) ::close(fd);
  loop.DeliverReadyNow({gone[0], talking[0], changed[0], unwatched[0]}, platform::kFdClose | platform::kFdError);
  // Checked before the lookups below, since operator[] would insert missing keys and change the
  // size.
  EXPECT_EQ(seen.size(), 2u);
  // An error bit may come along with the hangup, so it is masked out before the comparison.
  EXPECT_EQ(seen[gone[0]] & ~platform::kFdError, platform::kFdRead);
  EXPECT_EQ(seen[changed[0]] & ~platform::kFdError, platform::kFdWrite);
  for (const int fd : {gone[0], talking[0], changed[0]}) loop.Remove(fd);
  for (const int fd : {gone[0], talking[0], talking[1], changed[0], unwatched[0]}) ::close(fd);
}

TEST(EventLoopTest, PostedCallRunsOnTheLoopThread) {
  platform::EventLoop loop;
  std::thread::id ran_on;
  std::thread poster([&] {
    loop.PostCall([&] {
      ran_on = std::this_thread::get_id();
      loop.Stop();
    });
  });
  loop.Run();
  poster.join();
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(EventLoopTest, EventIsAutoReset) {
  platform::Event event;
  EXPECT_FALSE(event.Wait(1ms));
  event.Set();
  // Set came before this wait, so the signal is remembered; this wait consumes it and the next one
  // times out.
  EXPECT_TRUE(event.Wait(0ms));
  EXPECT_FALSE(event.Wait(0ms));
  std::thread setter([&] {
    std::this_thread::sleep_for(20ms);
    event.Set();
  });
  // Two minutes is only an upper limit for a loaded machine; the wait ends once the setter
  // signals, after about 20 ms.
  EXPECT_TRUE(event.Wait(std::chrono::minutes(2)));
  setter.join();
}

TEST(TcpSocketTest, ListenAcceptAndPortInUse) {
  platform::ListenStep failed;
  // Port 0 lets the kernel choose, and LocalPort reads the choice back. The listener stays open so
  // that the second bind to that port collides.
  platform::UniqueFd listener = platform::CreateListenSocket("127.0.0.1", 0, 5, &failed);
  ASSERT_TRUE(listener.valid());
  const int port = platform::LocalPort(listener.get());
  ASSERT_GT(port, 0);
  platform::UniqueFd second = platform::CreateListenSocket("127.0.0.1", port, 5, &failed);
  EXPECT_FALSE(second.valid());
  EXPECT_EQ(errno, EADDRINUSE);
  EXPECT_FALSE(platform::CreateListenSocket("not an address", 0, 5, &failed).valid());
  EXPECT_FALSE(platform::AcceptConnection(listener.get()).valid());  // nothing pending, no blocking
  EXPECT_EQ(errno, EAGAIN);
}

}  // namespace

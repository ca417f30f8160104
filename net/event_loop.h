// One event loop for one thread: descriptor readiness (epoll, level-triggered), periodic timers and a
// queue of messages posted from any thread.
//
// The server's service thread runs one EventLoop and owns every socket through it. Worker threads never
// touch a socket: they post a message, and the loop hands it to its message handler on its own thread.
// The loop's wait ends at the earliest due timer, at the first ready descriptor, or when a message is
// posted (an eventfd wakes it).
//
// Threading: everything but MessageQueue::Post (and EventLoop::Post, which forwards to it) must be
// called on the thread that runs the loop, or before Run starts. Callbacks run on that thread, one at a
// time, and may add, change or remove any descriptor or timer, their own included.
//
// Lifetime: the message queue is shared-owned. A thread that may outlive the loop (a worker that was
// abandoned) keeps a MessageQueue pointer and posts into it safely; nobody reads its messages any more.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace platform {

// Interest and event bits of a descriptor.
inline constexpr uint32_t kFdRead = 1;   // bytes to read, or a connection to accept
inline constexpr uint32_t kFdWrite = 2;  // room to write
inline constexpr uint32_t kFdClose = 4;  // the peer closed its sending side
inline constexpr uint32_t kFdError = 8;  // the connection failed or is closed both ways (always watched)

// A posted message: a numeric id and two numbers, as thread messages carry, plus optional shared data
// for a message whose sender waits for an answer in that data. Never a raw pointer to loop-owned state.
struct LoopMessage {
  uint32_t id = 0;
  uint64_t wparam = 0;
  uint64_t lparam = 0;
  std::shared_ptr<void> data;
  // When set, the loop runs it on its own thread in place of handing the message to the handler.
  std::function<void()> call;
};

// The message that ends EventLoop::Run.
inline constexpr uint32_t kLoopQuitMessage = 0x0012;

// Thread-safe queue of messages with the eventfd that wakes the loop.
class MessageQueue {
 public:
  MessageQueue();
  ~MessageQueue();
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

  bool ok() const { return wake_fd_ >= 0; }
  // Appends the message and wakes the loop. Never blocks on the loop.
  void Post(LoopMessage message);
  // Takes every queued message (loop thread).
  std::deque<LoopMessage> TakeAll();
  int wake_fd() const { return wake_fd_; }

 private:
  std::mutex mutex_;
  std::deque<LoopMessage> messages_;
  int wake_fd_ = -1;
};

class EventLoop {
 public:
  using FdCallback = std::function<void(uint32_t events)>;
  using TimerCallback = std::function<void()>;
  using MessageCallback = std::function<void(const LoopMessage&)>;
  using TimerId = uint64_t;

  EventLoop();
  ~EventLoop();  // forgets every descriptor (it closes none) and timer
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // False when epoll or the eventfd could not be created; nothing else works then.
  bool ok() const;

  // Watches `fd` for the kFd* bits of `mask` (kFdError is always watched). The callback receives the
  // kFd* bits that are ready, all in one call. Replaces any earlier registration of the same
  // descriptor. False with errno on failure.
  bool Add(int fd, uint32_t mask, FdCallback callback);
  // Changes the interest of a watched descriptor.
  bool Modify(int fd, uint32_t mask);
  // Stops watching `fd` (before the caller closes it). Events of this wait that were not delivered
  // yet are dropped, so a descriptor number reused later never receives them.
  void Remove(int fd);
  // Looks at the watched descriptors among `fds` now, without waiting, and calls the callback of each
  // whose readiness shows one of the kFd* bits of `when` (kFdClose is looked for whatever the
  // interest), with the bits of its interest that are ready (and kFdError). For a caller that must
  // know at once what the next wait would tell, e.g. which peers have gone; the next wait still
  // reports what is still ready then.
  void DeliverReadyNow(const std::vector<int>& fds, uint32_t when);

  // A periodic timer: `callback` runs every `period` from now on, until KillTimer. The id is never 0 and
  // never reused.
  TimerId SetTimer(std::chrono::milliseconds period, TimerCallback callback);
  // False when the id names no live timer.
  bool KillTimer(TimerId id);

  // The handler of every posted message but kLoopQuitMessage.
  void SetMessageHandler(MessageCallback handler) { message_handler_ = std::move(handler); }
  // Runs after every round of events, timers and messages, before the loop waits again.
  void SetBeforeSleep(std::function<void()> hook) { before_sleep_ = std::move(hook); }

  std::shared_ptr<MessageQueue> queue() const { return queue_; }
  void Post(LoopMessage message) { queue_->Post(std::move(message)); }
  // Runs `call` on the loop thread at its next round (from any thread).
  void PostCall(std::function<void()> call);

  // Runs until kLoopQuitMessage is handled or Stop is called.
  void Run();
  // One round: waits at most `max_wait` (less when a timer is due sooner), then dispatches. For tests
  // and for callers that drive the loop themselves.
  void RunOnce(std::chrono::milliseconds max_wait);
  // Ends Run after the current round (loop thread).
  void Stop() { stopping_ = true; }

 private:
  struct Watch {
    int fd;
    uint32_t mask;
    FdCallback callback;
  };
  struct Timer {
    std::chrono::steady_clock::time_point due;
    std::chrono::milliseconds period;
    TimerCallback callback;
  };

  bool Control(int op, int fd, uint32_t mask, uint64_t serial);
  int WaitMilliseconds(std::chrono::milliseconds max_wait) const;
  void RunDueTimers();
  void DispatchMessages();

  int epoll_fd_ = -1;
  std::shared_ptr<MessageQueue> queue_;
  // A registration is known by a serial number that the kernel hands back with each event; a descriptor
  // that was removed (or removed and added again) during one round has a new serial, so stale events
  // of the round find nothing.
  std::unordered_map<uint64_t, Watch> watches_;
  std::unordered_map<int, uint64_t> serial_of_fd_;
  uint64_t next_serial_ = 1;
  std::map<TimerId, Timer> timers_;
  TimerId next_timer_ = 1;
  MessageCallback message_handler_;
  std::function<void()> before_sleep_;
  bool stopping_ = false;
};

// An auto-reset event: Set wakes one waiter (or the next one to wait), as the stop sequence's
// "Terminate" and the port change's event need.
class Event {
 public:
  void Set();
  // True when the event was set within `timeout` (it is then reset); false on time-out.
  bool Wait(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace platform

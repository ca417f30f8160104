/*
 * Multiplexes descriptors, timers and posted calls over one epoll wait per round. A round runs
 * descriptor callbacks first, then queued messages if the eventfd fired, then due timers, then the
 * before-sleep hook. Each registration lives in two maps, descriptor to serial and serial to
 * watch, which change together; the kernel is given only the serial. Callbacks are copied or moved
 * out of shared state before they run, so they can change the loop's tables freely. The
 * mutex-guarded message queue is what other threads reach; the maps and timers have no lock.
 */
#include "net/event_loop.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace platform {

// --- MessageQueue ------------------------------------------------------------------------------------

MessageQueue::MessageQueue() { wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

MessageQueue::~MessageQueue() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void MessageQueue::Post(LoopMessage message) {
  {
    // The message is queued before the eventfd is written; in the other order the loop could wake,
    // find nothing and sleep again with the message waiting.
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(std::move(message));
  }
  const uint64_t one = 1;
  // A full counter (never in practice) still leaves the descriptor readable, so the loop wakes.
  [[maybe_unused]] ssize_t written = ::write(wake_fd_, &one, sizeof one);
}

std::deque<LoopMessage> MessageQueue::TakeAll() {
  uint64_t count = 0;
  // Resets the counter before the messages are taken. A post that lands between the two steps is
  // taken now and costs one empty wake-up later; emptying the queue first could swallow the
  // wake-up of a message still queued.
  [[maybe_unused]] ssize_t got = ::read(wake_fd_, &count, sizeof count);
  std::lock_guard<std::mutex> lock(mutex_);
  std::deque<LoopMessage> taken;
  taken.swap(messages_);
  return taken;
}

// --- EventLoop ---------------------------------------------------------------------------------------

namespace {

// kFdError has no line here because epoll reports EPOLLERR and EPOLLHUP without being asked.
uint32_t ToEpoll(uint32_t mask) {
  uint32_t events = 0;
  if (mask & kFdRead) events |= EPOLLIN;
  if (mask & kFdWrite) events |= EPOLLOUT;
  if (mask & kFdClose) events |= EPOLLRDHUP;
  return events;
}

uint32_t FromEpoll(uint32_t events) {
  uint32_t mask = 0;
  if (events & EPOLLIN) mask |= kFdRead;
  if (events & EPOLLOUT) mask |= kFdWrite;
  if (events & EPOLLRDHUP) mask |= kFdClose;
  if (events & (EPOLLHUP | EPOLLERR)) mask |= kFdError;
  return mask;
}

// poll's bits have the values of epoll's on Linux, so one pair of translations serves both.
static_assert(POLLIN == EPOLLIN && POLLOUT == EPOLLOUT && POLLRDHUP == EPOLLRDHUP && POLLERR == EPOLLERR &&
              POLLHUP == EPOLLHUP);

// The serial of the message queue's eventfd.
constexpr uint64_t kWakeSerial = 0;

}  // namespace

EventLoop::EventLoop() : queue_(std::make_shared<MessageQueue>()) {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ >= 0 && queue_->ok()) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kWakeSerial;
    // Without the eventfd registered no post could end a wait, so a failure here makes ok() false.
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, queue_->wake_fd(), &event) != 0) {
      ::close(epoll_fd_);
      epoll_fd_ = -1;
    }
  }
}

EventLoop::~EventLoop() {
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

bool EventLoop::ok() const { return epoll_fd_ >= 0 && queue_->ok(); }

bool EventLoop::Control(int op, int fd, uint32_t mask, uint64_t serial) {
  epoll_event event{};
  event.events = ToEpoll(mask);
  event.data.u64 = serial;
  return ::epoll_ctl(epoll_fd_, op, fd, &event) == 0;
}

bool EventLoop::Add(int fd, uint32_t mask, FdCallback callback) {
  // The kernel refuses to add a descriptor twice, so the old registration goes first; if the add
  // then fails, the descriptor is left unwatched.
  Remove(fd);
  const uint64_t serial = next_serial_++;
  if (!Control(EPOLL_CTL_ADD, fd, mask, serial)) return false;
  watches_.emplace(serial, Watch{fd, mask, std::move(callback)});
  serial_of_fd_[fd] = serial;
  return true;
}

// Keeps the serial, so an event already fetched in this round still reaches the callback, even for
// a bit just dropped from the mask.
bool EventLoop::Modify(int fd, uint32_t mask) {
  const auto found = serial_of_fd_.find(fd);
  if (found == serial_of_fd_.end()) {
    errno = ENOENT;
    return false;
  }
  if (!Control(EPOLL_CTL_MOD, fd, mask, found->second)) return false;
  watches_.at(found->second).mask = mask;
  return true;
}

void EventLoop::Remove(int fd) {
  const auto found = serial_of_fd_.find(fd);
  if (found == serial_of_fd_.end()) return;
  epoll_event unused{};
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, &unused);
  watches_.erase(found->second);
  serial_of_fd_.erase(found);
}

void EventLoop::DeliverReadyNow(const std::vector<int>& fds, uint32_t when) {
  std::vector<pollfd> polls;
  // Runs parallel to `polls`; looking up by serial later skips a descriptor that a callback
  // removed and added again meanwhile.
  std::vector<uint64_t> serials;
  for (const int fd : fds) {
    const auto found = serial_of_fd_.find(fd);
    if (found == serial_of_fd_.end()) continue;
    // The peer's end is looked for whatever the interest.
    const uint32_t events = ToEpoll(watches_.at(found->second).mask) | EPOLLRDHUP;
    polls.push_back(pollfd{fd, static_cast<short>(events), 0});
    serials.push_back(found->second);
  }
  if (polls.empty() || ::poll(polls.data(), polls.size(), 0) <= 0) return;
  for (size_t i = 0; i < polls.size(); ++i) {
    const uint32_t ready = FromEpoll(static_cast<uint16_t>(polls[i].revents));
    if ((ready & when) == 0) continue;
    const auto found = watches_.find(serials[i]);
    if (found == watches_.end()) continue;  // removed by an earlier callback
    // With interest kFdRead (1) and `when` kFdClose (4), a peer's close shows as 1 | 4 = 5; it
    // passes the test above, and the callback gets 5 & (1 | 8) = 1.
    const uint32_t events = ready & (found->second.mask | kFdError);
    if (events == 0) continue;
    FdCallback callback = found->second.callback;  // the callback may remove its own registration
    callback(events);
  }
}

EventLoop::TimerId EventLoop::SetTimer(std::chrono::milliseconds period, TimerCallback callback) {
  // A zero period would be due in every round and keep the loop from ever sleeping.
  if (period < std::chrono::milliseconds(1)) period = std::chrono::milliseconds(1);
  const TimerId id = next_timer_++;
  timers_.emplace(id, Timer{std::chrono::steady_clock::now() + period, period, std::move(callback)});
  return id;
}

bool EventLoop::KillTimer(TimerId id) { return timers_.erase(id) != 0; }

int EventLoop::WaitMilliseconds(std::chrono::milliseconds max_wait) const {
  auto wait = max_wait;
  const auto now = std::chrono::steady_clock::now();
  for (const auto& [id, timer] : timers_) {
    // Rounds up: with 0.4 ms left, truncating to 0 would spin the loop until the timer is due. An
    // overdue timer gives 0.
    const auto until = std::chrono::ceil<std::chrono::milliseconds>(timer.due - now);
    wait = std::min(wait, std::max(until, std::chrono::milliseconds(0)));
  }
  return static_cast<int>(std::max<int64_t>(0, wait.count()));
}

void EventLoop::RunDueTimers() {
  const auto now = std::chrono::steady_clock::now();
  // Ids are gathered first because callbacks may insert or erase timers; one set during this round
  // waits for a later one.
  std::vector<TimerId> due;
  for (const auto& [id, timer] : timers_) {
    if (timer.due <= now) due.push_back(id);
  }
  for (const TimerId id : due) {
    const auto found = timers_.find(id);
    if (found == timers_.end()) continue;  // killed by an earlier callback of this round
    // The next due time counts from now, so a late round never fires a burst of catch-up calls.
    found->second.due = now + found->second.period;
    TimerCallback callback = found->second.callback;  // the callback may kill its own timer
    callback();
  }
}

void EventLoop::DispatchMessages() {
  // Works on a detached batch, so a message posted by a handler waits for the next round. A quit
  // message does not drop those behind it.
  for (LoopMessage& message : queue_->TakeAll()) {
    if (message.id == kLoopQuitMessage) {
      stopping_ = true;
      continue;
    }
    if (message.call) {
      message.call();
    } else if (message_handler_) {
      message_handler_(message);
    }
  }
}

void EventLoop::PostCall(std::function<void()> call) {
  LoopMessage message;
  message.call = std::move(call);
  queue_->Post(std::move(message));
}

void EventLoop::RunOnce(std::chrono::milliseconds max_wait) {
  epoll_event events[64];
  // Descriptors beyond the 64 slots stay ready and are reported by a later wait. On an interrupted
  // wait `count` is -1, so only timers and the hook run.
  const int count = ::epoll_wait(epoll_fd_, events, 64, WaitMilliseconds(max_wait));
  bool woken = false;
  for (int i = 0; i < count; ++i) {
    const uint64_t serial = events[i].data.u64;
    if (serial == kWakeSerial) {
      woken = true;
      continue;
    }
    const auto found = watches_.find(serial);
    if (found == watches_.end()) continue;  // removed by an earlier callback of this round
    FdCallback callback = found->second.callback;  // the callback may remove its own registration
    callback(FromEpoll(events[i].events));
  }
  if (woken) DispatchMessages();
  RunDueTimers();
  if (before_sleep_) before_sleep_();
}

void EventLoop::Run() {
  // A Stop made before Run is forgotten here, whereas a quit message posted earlier is still
  // queued and ends the run.
  stopping_ = false;
  while (!stopping_) RunOnce(std::chrono::milliseconds(60000));
}

// --- Event -------------------------------------------------------------------------------------------

void Event::Set() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Setting an already set event changes nothing: two calls before a wait release one waiter.
  set_ = true;
  cv_.notify_one();
}

bool Event::Wait(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate returns at once if the event was set beforehand and ignores spurious wake-ups.
  if (!cv_.wait_for(lock, timeout, [this] { return set_; })) return false;
  set_ = false;
  return true;
}

}  // namespace platform

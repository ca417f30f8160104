// What the server tests share: temporary folders, a clock the test moves, an engine the test controls,
// a server running in this process on a loopback port, and clients (raw sockets and curl).
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/registry_settings.h"
#include "net/tests/held_port.h"
#include "platform/tests/test_files.h"
#include "platform/tests/wait_until.h"
#include "server/http_text.h"
#include "server/server_clock.h"
#include "server/tabulon_svr_app.h"
#include "webapp/cgi_output.h"
#include "webapp/task_outcome.h"

namespace server_test {

// A fresh folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/tabulon-server-test-XXXXXX";
    path_ = ::mkdtemp(name);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

using test_support::ReadFile;
using test_support::WriteFile;

inline size_t CountEntries(const std::string& folder) {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
  return count;
}

// Clocks that stand still unless the test moves them.
class FakeClock : public ServerClock {
 public:
  explicit FakeClock(int64_t start = 1700000000) : base_(start), steady_(std::chrono::steady_clock::now()) {}
  int64_t Now() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return base_;
  }
  std::chrono::steady_clock::time_point Steady() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return steady_;
  }
  // Moves both clocks.
  void Advance(int64_t seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    base_ += seconds;
    steady_ += std::chrono::seconds(seconds);
  }

 private:
  mutable std::mutex mutex_;
  int64_t base_;
  std::chrono::steady_clock::time_point steady_;
};

// The value of `name` in a CGI block.
inline std::string EnvValue(const char* block, const std::string& name) {
  for (const char* entry = block; *entry != '\0'; entry += std::strlen(entry) + 1) {
    if (std::strncmp(entry, name.c_str(), name.size()) == 0 && entry[name.size()] == '=') {
      return entry + name.size() + 1;
    }
  }
  return std::string();
}

// The value of parameter `name` in a query (decoded, '+' as blank).
inline std::string QueryValue(const std::string& query, const std::string& name) {
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(start, end - start);
    if (pair.compare(0, name.size() + 1, name + "=") == 0) return UrlDecode(pair.substr(name.size() + 1), true);
    start = end + 1;
  }
  return std::string();
}

// An engine the test steers with the query of each request:
//   run=echo              CGI variables and body as text
//   run=raw&text=T        T verbatim
//   run=hold[&partial=P][&partialsize=N][&partialfile=N][&ignorecancel=1][&keepwriting=1][&percent=N]
//                         writes P and N bytes 'p', then (partialfile) a file of N bytes 'f' that the sink
//                         keeps, sets the per cent, then waits until Release() (or until cancel, unless
//                         ignorecancel); keepwriting writes "LATE" every 5 ms once released, until Shutdown()
//   run=taskpage          a page that hands its task over to the conversion it starts
//   run=throw[&partial=P] writes P, then throws
//   run=fault             dereferences null (a hardware fault)
//   run=big&size=N        a body of N bytes
// Everything it counts is atomic: workers call it on their own threads.
class StubEngine {
 public:
  // Writes strings to the engine's sink.
  struct Sink {
    CgiOutputSink& sink;
    void Write(const std::string& text) { sink.Write(text.data(), text.size()); }
    void Write(const char* data, size_t size) { sink.Write(data, size); }
  };

  EngineEntry Entry() {
    return [this](const EngineCall& call) { Run(call); };
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }
  void Shutdown() {
    shutdown_ = true;
    Release();
  }
  int calls() const { return calls_; }
  int holding() const { return holding_; }
  int finished() const { return finished_; }
  int saw_cancel() const { return saw_cancel_; }
  // How many holding calls have their cancel flag set now (the flag, not whether they noticed it).
  int cancelled_holds() const {
    std::lock_guard<std::mutex> lock(mutex_);
    int count = 0;
    for (const std::atomic<int32_t>* cancel : hold_cancels_) count += *cancel != 0;
    return count;
  }
  int late_writes() const { return late_writes_; }  // writes of a released "keepwriting" hold
  std::string last_environment() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_environment_;
  }

  // Waits until `count` calls hold.
  bool WaitHolding(int count) const {
    return test_support::WaitUntil([&] { return holding_ >= count; });
  }

 private:
  void Run(const EngineCall& call) {
    ++calls_;
    const std::string query = EnvValue(call.environment, "QUERY_STRING");
    {
      std::lock_guard<std::mutex> lock(mutex_);
      last_environment_.clear();
      for (const char* entry = call.environment; *entry != '\0'; entry += std::strlen(entry) + 1) {
        last_environment_ += entry;
        last_environment_ += '\n';
      }
    }
    const std::string run = QueryValue(query, "run");
    Sink out{*call.output};
    if (run == "echo") {
      out.Write("Content-Type: text/plain\n\n" + last_environment() + "BODY:" + std::string(call.body));
    } else if (run == "raw") {
      out.Write(QueryValue(query, "text"));
    } else if (run == "hold") {
      out.Write(QueryValue(query, "partial"));
      const size_t filler = std::strtoull(QueryValue(query, "partialsize").c_str(), nullptr, 10);
      if (filler > 0) out.Write(std::string(filler, 'p'));
      const size_t kept = std::strtoull(QueryValue(query, "partialfile").c_str(), nullptr, 10);
      if (kept > 0) {
        char name[] = "/tmp/tabulon-stub-XXXXXX";
        const int fd = ::mkstemp(name);
        ::unlink(name);
        const std::string bytes(kept, 'f');
        if (::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && ::lseek(fd, 0, SEEK_SET) == 0) {
          call.output->TakeFile(fd);
        } else {
          ::close(fd);
        }
      }
      if (!QueryValue(query, "percent").empty()) *call.percent = std::atoi(QueryValue(query, "percent").c_str());
      const bool ignore_cancel = QueryValue(query, "ignorecancel") == "1";
      {
        std::lock_guard<std::mutex> lock(mutex_);
        hold_cancels_.push_back(call.cancel);
      }
      ++holding_;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!released_ && (ignore_cancel || *call.cancel == 0)) cv_.wait_for(lock, std::chrono::milliseconds(5));
        hold_cancels_.erase(std::find(hold_cancels_.begin(), hold_cancels_.end(), call.cancel));
      }
      if (*call.cancel != 0) ++saw_cancel_;
      --holding_;
      if (QueryValue(query, "keepwriting") == "1") {
        while (!shutdown_) {
          out.Write(std::string("LATE"));
          ++late_writes_;
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
    } else if (run == "taskpage") {
      out.Write(std::string("Content-Type: text/html\n\n<p>loading...</p>"));
      call.outcome->HandOver();
    } else if (run == "throw") {
      out.Write(QueryValue(query, "partial"));
      std::strcpy(call.trace, "Stub_Step_<b>");
      throw std::runtime_error("stub failure");
    } else if (run == "fault") {
      std::strcpy(call.trace, "Stub_Fault_Step");
      volatile int* nowhere = nullptr;
      *nowhere = 1;
    } else if (run == "big") {
      out.Write(std::string("Content-Type: application/octet-stream\n\n"));
      const size_t size = std::strtoull(QueryValue(query, "size").c_str(), nullptr, 10);
      const std::string block(64 * 1024, 'x');
      for (size_t done = 0; done < size;) {
        const size_t n = std::min(block.size(), size - done);
        out.Write(block.data(), n);
        done += n;
      }
    } else {
      out.Write(std::string("Content-Type: text/plain\n\nstub"));
    }
    ++finished_;
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
  std::atomic<bool> shutdown_{false};
  std::atomic<int> calls_{0};
  std::atomic<int> holding_{0};
  std::atomic<int> finished_{0};
  std::atomic<int> saw_cancel_{0};
  std::atomic<int> late_writes_{0};
  std::string last_environment_;
  std::vector<const std::atomic<int32_t>*> hold_cancels_;  // the cancel flags of the calls that hold
};

// Points the settings roots at `dir` and stores `port` as http_port.
inline void StorePort(const std::string& dir, int port) {
  ::setenv("TABULON_SYSTEM_SETTINGS_DIR", (dir + "/system").c_str(), 1);
  ::setenv("TABULON_USER_SETTINGS_DIR", (dir + "/user").c_str(), 1);
  char error[512];
  WriteRegDwordIn(platform::SettingsRoot::kSystem, "http_port", static_cast<uint32_t>(port), error, sizeof error);
}

// How long a client waits for the server's next bytes by default: generous, only a fault reaches it.
constexpr int kAnswerWaitMs = 60000;

// A connected client socket with a receive time-out; `from` (a loopback address such as 127.0.0.2)
// makes it another client address.
inline int Connect(int port, int timeout_ms = kAnswerWaitMs, const char* from = nullptr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (from != nullptr) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &source.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  where.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

inline void SendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Everything the server sends until it closes (or the time-out passes).
inline std::string ReadAll(int fd) {
  std::string answer;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  return answer;
}

// Sends `packets` one by one (with a pause between them, so that each arrives alone), then reads the
// whole answer.
inline std::string Exchange(int port, const std::vector<std::string>& packets, int pause_ms = 20,
                            int timeout_ms = kAnswerWaitMs, const char* from = nullptr) {
  const int fd = Connect(port, timeout_ms, from);
  if (fd < 0) return "NO CONNECTION";
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, 1 /* TCP_NODELAY */, &one, sizeof one);
  for (size_t i = 0; i < packets.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    SendAll(fd, packets[i]);
  }
  std::string answer = ReadAll(fd);
  ::close(fd);
  return answer;
}

inline std::string Get(int port, const std::string& target, const std::string& method = "GET",
                       int timeout_ms = kAnswerWaitMs, const char* from = nullptr) {
  return Exchange(port, {method + " " + target + " HTTP/1.0\r\n\r\n"}, 20, timeout_ms, from);
}

// Get on a thread of its own.
inline std::future<std::string> GetAsync(int port, const std::string& target, int timeout_ms = kAnswerWaitMs) {
  return std::async(std::launch::async, [port, target, timeout_ms] { return Get(port, target, "GET", timeout_ms); });
}

inline bool IsReady(std::future<std::string>& answer, int wait_ms) {
  return answer.wait_for(std::chrono::milliseconds(wait_ms)) == std::future_status::ready;
}

// The status line of an answer.
inline std::string StatusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
// The head (up to the empty line, without it) and the body.
inline std::string Head(const std::string& answer) { return answer.substr(0, answer.find("\r\n\r\n")); }
inline std::string Body(const std::string& answer) {
  const size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// How many descriptors of process `pid` ("self" for this one) open files of `folder`, named or not.
inline size_t FilesOpenIn(const std::string& folder, const std::string& pid = "self") {
  size_t open = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + pid + "/fd", error)) {
    std::error_code unreadable;
    const std::string target = std::filesystem::read_symlink(entry.path(), unreadable).string();
    open += !unreadable && target.rfind(folder + "/", 0) == 0;
  }
  return open;
}

// The processor time (user and system, in clock ticks) in the text of a /proc/.../stat file.
inline long long ProcessorTicks(const std::string& stat) {
  const size_t name_end = stat.rfind(')');
  long long utime = 0, stime = 0;
  if (name_end != std::string::npos && name_end + 2 < stat.size()) {
    std::sscanf(stat.c_str() + name_end + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lld %lld", &utime, &stime);
  }
  return utime + stime;
}

// Spins this thread until it has had `span` of processor time. A thread that spins beside it, of this
// process or another, gets about as much meanwhile, however busy the machine is; one that waits gets
// hardly any.
inline void SpinFor(std::chrono::milliseconds span) {
  const auto spent = [] {
    timespec time{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &time);
    return std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
  };
  const auto start = spent();
  while (spent() - start < span) {
  }
}

// Runs a command through the shell and returns its standard output.
inline std::string RunCommand(const std::string& command) {
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    ::pclose(pipe);
  }
  return output;
}

// A server of this process on 127.0.0.1, with its own home, settings, clock and stub engine.
class InProcessServer {
 public:
  // `adjust` may change the settings before the server starts.
  explicit InProcessServer(std::function<void(ServerSettings&)> adjust = nullptr) {
    StorePort(dir_.path(), port_.port());
    ::setenv("TMPDIR", temp().c_str(), 1);
    std::filesystem::create_directories(temp());
    std::filesystem::create_directories(home() + "/wwwroot");
    settings_.home = home();
    settings_.bind_address = "127.0.0.1";
    settings_.host_name = "testhost";
    settings_.clock = &clock_;
    settings_.engine = engine_.Entry();
    settings_.resolver = [](const std::string& address) { return address == "127.0.0.1" ? "localhost" : ""; };
    // The stop sequence's checks come quickly, so that a test without tasks stops at once.
    settings_.shutdown_timer_period = std::chrono::milliseconds(20);
    if (adjust) adjust(settings_);
  }
  ~InProcessServer() { Stop(); }

  // Starts the service thread; false with the reason when the port could not be opened.
  bool Start(std::string* error = nullptr) {
    app_ = std::make_unique<CTabulonSvrApp>(settings_);
    app_->LoadLists();
    std::promise<std::string> started;
    auto result = started.get_future();
    service_ = std::thread([this, &started] {
      std::string reason;
      const bool ok = app_->ServiceStart(&reason);
      started.set_value(ok ? "" : reason.empty() ? "failed" : reason);
      if (ok) app_->ServiceRun();
      loop_ended_ = true;
    });
    const std::string reason = result.get();
    if (error != nullptr) *error = reason;
    if (!reason.empty()) {
      service_.join();
      return false;
    }
    return true;
  }

  // Runs the stop sequence as the control handler would and waits for the loop to end.
  void Stop() {
    if (!app_) return;
    engine_.Shutdown();
    const auto live = app_->doc().live_workers();
    if (service_.joinable()) {
      if (!loop_ended_) app_->StopService();  // a test may have stopped it already
      service_.join();
    }
    app_.reset();
    // Workers that were abandoned still run the stub engine until they notice the release.
    test_support::WaitUntil([&] { return *live <= 0; });
  }

  // Runs `call` on the service thread and waits for it.
  void OnLoop(std::function<void()> call) {
    std::promise<void> done;
    app_->loop().PostCall([&] {
      call();
      done.set_value();
    });
    done.get_future().wait();
  }

  // Waits until the server holds `count` connections.
  bool WaitForConnections(size_t count) {
    return test_support::WaitUntil([&] {
      size_t now = 0;
      OnLoop([&] { now = app_->doc().connection_count(); });
      return now == count;
    });
  }

  // Runs the sweep at once (after the test moved the clock) and waits until what it closed is gone.
  void Sweep() {
    OnLoop([&] { app_->doc().Sweep(); });
    OnLoop([] {});  // the round of the sweep has ended: the connections it closed are destroyed
  }

  // Waits until the server has read what was sent on the client socket `fd`: once the server's system
  // has acknowledged the bytes, they are ready before the loop's next round, and a round serves its
  // ready descriptors before the calls posted to it. The first round accepts a connection that was
  // not yet accepted; the second reads.
  void WaitRead(int fd) {
    test_support::WaitUntil([&] {
      int unacknowledged = 0;
      return ::ioctl(fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0;
    });
    OnLoop([] {});
    OnLoop([] {});
  }

  // The connections the server holds (after the current round of its loop).
  size_t connections() {
    size_t count = 0;
    OnLoop([&] { count = app_->doc().connection_count(); });
    return count;
  }

  // Whether the service thread's loop has ended (after a stop).
  bool loop_ended() const { return loop_ended_; }
  int port() const { return port_.port(); }
  std::string home() const { return dir_.path() + "/home"; }
  std::string root() const { return home() + "/wwwroot"; }
  std::string temp() const { return dir_.path() + "/tmp"; }
  FakeClock& clock() { return clock_; }
  StubEngine& engine() { return engine_; }
  CTabulonSvrApp& app() { return *app_; }
  ServerSettings& settings() { return settings_; }

 private:
  TempDir dir_;
  FakeClock clock_;
  StubEngine engine_;
  ServerSettings settings_;
  HeldPort port_;
  std::unique_ptr<CTabulonSvrApp> app_;
  std::thread service_;
  std::atomic<bool> loop_ended_{false};
};

}  // namespace server_test

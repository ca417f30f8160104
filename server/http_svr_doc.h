// The server document: the folder served as "/", the host name and port, the listening socket, the
// connections and the task table.
//
// Threads: the listener and the connections live on the service thread (the event loop the document is
// attached to). The task table has its own lock, and the listening flag and port are atomics, so other
// threads may ask for the task status and the server state. A task removes only its own entry.
//
// The listener can bind and listen before a loop is attached (the first-run check of a port needs no
// loop); it joins the loop when one is attached.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/event_loop.h"
#include "net/tcp_socket.h"
#include "server/client_list.h"
#include "server/content_types.h"
#include "server/engine_entry.h"
#include "server/server_clock.h"
#include "webapp/task_outcome.h"

class CRequestSocket;
struct tagTaskInfo;

// Limits that keep one client from taking what belongs to all.
//
// A client is an IPv4 address or an IPv6 /64 (platform::ClientIdentity). Connections and workers are
// shared out by MayTakeShare: no client beyond its share, and the last quarter of each is a reserve
// that only a client holding fewer than two may take, so a newcomer finds room whatever the clients
// already in do. The caps are lowered at start to what the process's descriptors allow
// (FitLimitsToDescriptors).
struct ServerLimits {
  size_t max_request_line = 8 * 1024;    // bytes of the request line, else 400
  size_t max_head = 64 * 1024;           // bytes of the request line and header lines together, else 400
  int64_t max_body = 16793600 + 64 * 1024;  // the engine's upload limit plus room for the form's other fields
  size_t max_body_in_memory = 64 * 1024;    // a longer body is kept in an unnamed file of the work folder
  std::chrono::seconds idle_timeout{60};    // no progress while reading the request or sending the answer
  std::chrono::seconds linger{2};           // draining the client's unread bytes after the answer
  // The whole request, head and body, must arrive within request_timeout from its first byte plus one
  // second for each body_bytes_per_second (or part of it) that its Content-Length declares.
  std::chrono::seconds request_timeout{20};
  int64_t body_bytes_per_second = 64 * 1024;
  size_t max_connections = 512;             // open connections; beyond them a new one gets 503
  size_t max_client_connections = 64;       // open connections of one client; beyond them 503
  int max_workers = 64;                     // worker threads (abandoned ones included); beyond them 503
  int max_client_workers = 8;               // worker threads of one client; beyond them 503
};

// Whether a client that holds `held` of something may take one more while `used` of `limit` are
// taken: not beyond `limit`, not beyond its `share`, and within the last quarter of `limit` (the
// reserve) only while it holds fewer than two.
bool MayTakeShare(size_t used, size_t limit, size_t held, size_t share);

// `limits` lowered to what `descriptors` open files allow: each connection may hold its socket, the
// file of its answer and one more (a spooled body, or the workbook sent from its own file); each worker
// the files of its conversion (downloads, the workbook, the library's scratch files); and the process
// keeps some for itself. Workers keep their proportion to connections; neither goes below 1.
ServerLimits FitLimitsToDescriptors(const ServerLimits& limits, size_t descriptors);

// Worker threads by client. Shared with the workers, which end on their own threads.
class ClientWorkers {
 public:
  // Counts a new worker of `client` when MayTakeShare lets it, with `live` workers running in all.
  bool Take(const std::string& client, int live, const ServerLimits& limits);
  // The end of a worker of `client`.
  void Give(const std::string& client);

 private:
  std::mutex mutex_;
  std::map<std::string, int> counts_;
};

// How one server is set up: by the program from its environment, by tests as they need.
struct ServerSettings {
  std::string home;               // the server home: wwwroot/, userip.txt and ipmap.txt (no trailing '/')
  std::string bind_address;       // dotted IPv4 to listen on; empty listens on every interface
  std::string host_name;          // empty: the computer's name, lower case, up to the first '.'
  std::string mime_types_file = "/etc/mime.types";
  ServerClock* clock = &SystemServerClock();
  EngineEntry engine;             // answers engine requests on worker threads
  ClientList::Resolver resolver = &ClientList::ReverseLookup;
  ServerLimits limits;            // as configured; the document uses them fitted to the descriptors
  std::chrono::milliseconds task_timer_period{10000};
  std::chrono::milliseconds shutdown_timer_period{3000};
  std::chrono::milliseconds sweep_period{1000};
  std::chrono::milliseconds stop_wait{29000};
};

// What "/gettaskstatus" tells of a task: nothing (not found), or its per cent, the seconds since its
// request, and its state with the state's text (webapp/task_outcome.h).
struct TaskStatus {
  bool found = false;
  int32_t percent = -1;
  int32_t seconds = -1;
  TaskState state = TaskState::kRunning;
  std::string text;
};

// One task of the table, as the timers and the status answers see it.
struct TaskEntry {
  std::shared_ptr<tagTaskInfo> task;
  uint64_t socket = 0;
};

class CHttpSvrDoc {
 public:
  CHttpSvrDoc(const ServerSettings& settings, std::shared_ptr<ClientList> clients);
  ~CHttpSvrDoc();  // stops listening and destroys every connection (abandoning running workers)
  CHttpSvrDoc(const CHttpSvrDoc&) = delete;
  CHttpSvrDoc& operator=(const CHttpSvrDoc&) = delete;

  // Listens on port(); false with the reason in *error. No listener remains after a failure.
  bool StartListening(std::string* error);
  void StopListening();
  bool listening() const { return listening_; }
  // False while the listener is not watched because the process ran out of descriptors: new
  // connections wait in the kernel's queue until a connection ends or the next sweep (service thread).
  bool accepting() const { return !accept_paused_; }

  // The limits in force: the settings' limits, fitted to `descriptors` open files (at start).
  void FitToDescriptors(size_t descriptors) { limits_ = FitLimitsToDescriptors(settings_.limits, descriptors); }
  const ServerLimits& limits() const { return limits_; }
  int port() const { return port_; }
  void set_port(int port) { port_ = port; }

  // Joins the event loop (service thread): the listener, the sweep timer and the completions.
  void AttachLoop(platform::EventLoop* loop);
  platform::EventLoop* loop() const { return loop_; }

  const std::string& root() const { return root_; }
  const std::string& resolved_root() const { return resolved_root_; }
  const std::string& host_name() const { return host_name_; }
  bool listing_icons() const { return listing_icons_; }
  const ServerSettings& settings() const { return settings_; }
  const ContentTypes& content_types() const { return content_types_; }
  const std::shared_ptr<ClientList>& clients() const { return clients_; }
  const std::shared_ptr<std::atomic<int>>& live_workers() const { return live_workers_; }
  const std::shared_ptr<ClientWorkers>& client_workers() const { return client_workers_; }
  int64_t Now() const { return settings_.clock->Now(); }
  std::chrono::steady_clock::time_point SteadyNow() const { return settings_.clock->Steady(); }

  // Connections (service thread).
  CRequestSocket* FindSocket(uint64_t id);
  // Stops counting the socket against the limits (the server has closed it) and destroys it after the
  // current round of events.
  void Bury(uint64_t id);
  // Connections not yet destroyed (those closed in this round included).
  size_t connection_count() const { return sockets_.size(); }
  // Closes the connections whose deadline has passed, and watches the listener again if it was paused
  // (service thread: the sweep timer, and tests that moved the clock).
  void Sweep();

  // The task table.
  // Advances the task counter and returns the id for a new task: `wanted` when it is usable and no
  // listed task holds it, else the counter's new value (skipping ids in use).
  uint16_t NewTaskId(bool usable, uint16_t wanted);
  void AddTask(const std::shared_ptr<tagTaskInfo>& task);
  // Removes the entry of `task` (never another task's entry under the same id). Its outcome is kept
  // for kKeepEndedTask seconds more, outside the table, so that its task page's next poll learns how
  // it ended; a stop of the server does not wait for what is kept.
  void RemoveTask(const tagTaskInfo& task);
  static constexpr int64_t kKeepEndedTask = 60;
  // Removes the entry of `task`, whose answer (the task page) hands it over to the conversion that the
  // page starts under the same id and key: until that conversion takes the id, the status says
  // running, and failed once kConversionArrival seconds have passed without it.
  void HandOverTask(const tagTaskInfo& task);
  static constexpr int64_t kConversionArrival = 30;
  // The conversion that task `id` was handed over to was refused (`reason`) before it started.
  void FailHandedOverTask(uint16_t id, const std::string& key, const std::string& reason);
  // The status of the task `id` when `key` is its key: a listed task, or one that ended less than
  // kKeepEndedTask seconds ago; not found otherwise.
  TaskStatus GetTaskStatus(uint16_t id, const std::string& key);
  // Sets the task's cancel flag when `key` is its key.
  void StopTask(uint16_t id, const std::string& key);
  std::vector<TaskEntry> TaskSnapshot();
  bool NoOpenTasks();

 private:
  void OnAccept();
  void WatchListener();
  // Stops watching the listener after accept failed for want of descriptors; ResumeAccepting watches
  // it again (when a connection ends, and at every sweep).
  void PauseAccepting();
  void ResumeAccepting();
  void DestroyBuried();
  // Whether a new connection of `client` is let in by the shares of the connections.
  bool MayConnect(const std::string& client) const;
  // Handles at once the events of the connections of `client` that it has closed (or that failed), so
  // that they stop counting before a new connection is refused for them.
  void NoticeClosedConnections(const std::string& client);

  const ServerSettings& settings_;
  const std::shared_ptr<ClientList> clients_;
  const ContentTypes content_types_;
  std::string root_;
  std::string resolved_root_;
  std::string host_name_;
  std::atomic<int> port_{80};
  bool listing_icons_ = false;
  ServerLimits limits_;
  platform::UniqueFd listen_fd_;
  std::atomic<bool> listening_{false};
  bool accept_paused_ = false;
  platform::EventLoop* loop_ = nullptr;
  platform::EventLoop::TimerId sweep_timer_ = 0;

  std::unordered_map<uint64_t, std::unique_ptr<CRequestSocket>> sockets_;
  std::vector<uint64_t> buried_;
  uint64_t next_socket_id_ = 1;
  std::shared_ptr<std::atomic<int>> live_workers_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<ClientWorkers> client_workers_ = std::make_shared<ClientWorkers>();
  // Open connections, all and by client (ClientIdentity): accepted and not yet closed by the server.
  size_t open_connections_ = 0;
  std::map<std::string, size_t> client_connections_;

  // A task that has left the table, as its status answer tells it.
  struct EndedTask {
    std::string key;
    TaskStatus status;
    int64_t until = 0;     // kept until this time (the clock's seconds)
    int64_t awaited = 0;   // a handed-over task: its conversion must have started by then (0: none)
    int64_t request_time = 0;  // of a handed-over task, for the seconds its status tells
  };
  void ForgetEndedTasks(int64_t now);  // holds task_lock_
  // Moves the entry of `task` out of the table into the ended tasks (RemoveTask, HandOverTask).
  void MoveToEnded(const tagTaskInfo& task, bool handedOver);

  std::mutex task_lock_;
  std::map<uint16_t, TaskEntry> tasks_;
  std::map<uint16_t, EndedTask> ended_tasks_;
  uint16_t task_counter_ = 0;
};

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
struct ServerLimits {
  size_t max_request_line = 8 * 1024;    // bytes of the request line, else 400
  size_t max_head = 64 * 1024;           // bytes of the request line and header lines together, else 400
  int64_t max_body = 16793600 + 64 * 1024;  // the engine's upload limit plus room for the form's other fields
  std::chrono::seconds idle_timeout{60};    // no progress while reading the request or sending the answer
  std::chrono::seconds linger{2};           // draining the client's unread bytes after the answer
  std::chrono::seconds head_timeout{20};    // from the first byte of a request to its empty line
  size_t max_connections = 512;             // open connections; beyond them a new one gets 503
  size_t max_client_connections = 64;       // open connections of one client address; beyond them 503
  int max_workers = 64;                     // worker threads (abandoned ones included); beyond them 503
  int max_client_workers = 8;               // worker threads of one client address; beyond them 503
};

// Worker threads by client address. Shared with the workers, which end on their own threads.
class ClientWorkers {
 public:
  // Counts a new worker of `client` unless it already has `limit` of them.
  bool Take(const std::string& client, int limit);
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
  ServerLimits limits;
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

  // Connections (service thread).
  CRequestSocket* FindSocket(uint64_t id);
  // Destroys the socket after the current round of events.
  void Bury(uint64_t id);
  size_t connection_count() const { return sockets_.size(); }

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
  // The status of the task `id` when `key` is its key: a listed task, or one that ended less than
  // kKeepEndedTask seconds ago; not found otherwise.
  TaskStatus GetTaskStatus(uint16_t id, const std::string& key);
  // Sets the task's cancel flag when `key` is its key.
  void StopTask(uint16_t id, const std::string& key);
  std::vector<TaskEntry> TaskSnapshot();
  bool NoOpenTasks();

 private:
  void OnAccept();
  void Sweep();
  void DestroyBuried();

  const ServerSettings& settings_;
  const std::shared_ptr<ClientList> clients_;
  const ContentTypes content_types_;
  std::string root_;
  std::string resolved_root_;
  std::string host_name_;
  std::atomic<int> port_{80};
  bool listing_icons_ = false;
  platform::UniqueFd listen_fd_;
  std::atomic<bool> listening_{false};
  platform::EventLoop* loop_ = nullptr;
  platform::EventLoop::TimerId sweep_timer_ = 0;

  std::unordered_map<uint64_t, std::unique_ptr<CRequestSocket>> sockets_;
  std::vector<uint64_t> buried_;
  uint64_t next_socket_id_ = 1;
  std::shared_ptr<std::atomic<int>> live_workers_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<ClientWorkers> client_workers_ = std::make_shared<ClientWorkers>();
  std::map<std::string, size_t> client_connections_;  // open connections by client address

  // A task that has left the table, as its status answer tells it.
  struct EndedTask {
    std::string key;
    TaskStatus status;
    int64_t until = 0;  // kept until this time (the clock's seconds)
  };
  void ForgetEndedTasks(int64_t now);  // holds task_lock_

  std::mutex task_lock_;
  std::map<uint16_t, TaskEntry> tasks_;
  std::map<uint16_t, EndedTask> ended_tasks_;
  uint16_t task_counter_ = 0;
};

// The server application: the document, the client list, the event loop of the service thread, the
// task timer and the stop sequence.
//
// Threads: the service thread runs ServiceStart and ServiceRun and everything the loop calls (the HTTP
// server, the timers, the port change). StopService runs on the thread that plays the service's control
// handler; it talks to the service thread only through posted messages and the Terminate event.
// GetServerState, LoadPort and the client list may be used from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "net/event_loop.h"
#include "server/client_list.h"
#include "server/http_svr_doc.h"

// Messages of the service thread's loop (besides kTaskDoneMessage of the connections).
inline constexpr uint32_t kStopServerMessage = 1038;
inline constexpr uint32_t kChangePortMessage = 1039;

// A port change asked for by the request engine: the service thread moves the listener, fills `error`
// when that failed, and sets `done`. Shared-owned, so a job that stopped waiting leaves it valid.
struct PortChangeRequest {
  int port = 0;
  std::string error;
  platform::Event done;
};

class CTabulonSvrApp {
 public:
  explicit CTabulonSvrApp(ServerSettings settings);
  ~CTabulonSvrApp();
  CTabulonSvrApp(const CTabulonSvrApp&) = delete;
  CTabulonSvrApp& operator=(const CTabulonSvrApp&) = delete;

  // Loads both lists from the server home (at program start, before the service thread).
  void LoadLists();

  // --- Listener -------------------------------------------------------------------------------------
  // Sets the port and listens; false with the reason in *error (ports outside 1-65535 are refused).
  bool StartServer(int port, std::string* error);
  void StopServer();
  void GetServerState(bool* listening, int* port) const;
  // The stored `http_port` (always in the system settings root), or 80 (found false).
  static int LoadPort(bool* found = nullptr);
  // Stores `http_port`; 0 stores the current port. Failures are silent.
  void SavePort(int port);
  // Moves the listener (service thread): the new port, else back to the stored one. The error text of
  // the first failure stays unless the second start fails too. The port is stored only when the
  // listener really moved; `done` is set before that.
  void ChangePort(PortChangeRequest& change);
  // From any thread: asks the service thread for a port change and waits up to `wait` for it. False when
  // the change did not finish in time.
  bool RequestPortChange(int port, std::chrono::milliseconds wait, std::string* error);

  // --- Service --------------------------------------------------------------------------------------
  // On the service thread: joins the loop, listens on the stored port and starts the task timer. False
  // with the reason when the port cannot be opened (the service then stops).
  bool ServiceStart(std::string* error);
  // On the service thread: runs the loop until it is told to quit.
  void ServiceRun();
  // On the control thread: saves the lists, asks the service thread to stop, waits for the tasks (at most
  // the stop wait) and tells the loop to quit.
  void StopService();

  // --- Timers and stop (service thread) -------------------------------------------------------------
  // Every 10 seconds: prunes the host names hourly, and ends the first task that made no progress for
  // 2400 seconds and whose worker still runs.
  void OnTaskTimer();
  // The stop request: closes the listener, stops the task timer, starts the shutdown timer.
  void OnStopServer();
  // Every 3 seconds after a stop: Terminate when no task is left; cancel all after 14 seconds; end the
  // rest by force and Terminate from 25 seconds on.
  void OnShutdownTimer();
  bool NoOpenTasks() { return doc_.NoOpenTasks(); }
  void CancelAllTasks();
  void AbortAllTasks();
  // Set when the stop sequence may end the loop.
  platform::Event& terminate_event() { return terminate_; }

  platform::EventLoop& loop() { return loop_; }
  CHttpSvrDoc& doc() { return doc_; }
  ClientList& clients() { return *clients_; }
  const ServerSettings& settings() const { return settings_; }
  ServerClock& clock() const { return *settings_.clock; }
  bool task_timer_running() const { return task_timer_ != 0; }

 private:
  void OnMessage(const platform::LoopMessage& message);

  const ServerSettings settings_;
  std::shared_ptr<ClientList> clients_;
  platform::EventLoop loop_;
  CHttpSvrDoc doc_;
  platform::Event terminate_;

  platform::EventLoop::TimerId task_timer_ = 0;
  platform::EventLoop::TimerId shutdown_timer_ = 0;
  int64_t last_prune_ = 0;
  bool first_tick_done_ = false;
  int64_t stop_time_ = 0;
  bool cancelled_ = false;
};

// The web console's view of the running server (webapp/console_server.h): the listener's state, the
// port change through the service thread, the client list and the service's event log.
#pragma once

#include <atomic>

#include "webapp/console_server.h"

class CTabulonSvrApp;
namespace platform {
class EventLog;
}

class SvrConsoleServer final : public ConsoleServer {
 public:
  // The application is attached once it exists, before the server answers any request; it is never
  // destroyed while requests run.
  void Attach(CTabulonSvrApp* app) { app_.store(app); }
  // The service's event log, set once before the server answers any request and never destroyed.
  void SetEventLog(platform::EventLog* log) { log_.store(log); }

  void GetServerState(bool* listening, int* port) override;
  bool RequestPortChange(int port, std::chrono::milliseconds wait, std::string* error) override;
  std::vector<Client> GetClients() override;
  void LogError(const std::string& text) override;
  size_t MaxRequestLine() override;
  std::string WebRoot() override;

 private:
  std::atomic<CTabulonSvrApp*> app_{nullptr};
  std::atomic<platform::EventLog*> log_{nullptr};
};

// The web console's view of the running server (webapp/console_server.h): the listener's state, the
// port change through the service thread, and the client list.
#pragma once

#include <atomic>

#include "webapp/console_server.h"

class CTabulonSvrApp;

class SvrConsoleServer final : public ConsoleServer {
 public:
  // The application is attached once it exists, before the server answers any request; it is never
  // destroyed while requests run.
  void Attach(CTabulonSvrApp* app) { app_.store(app); }

  void GetServerState(bool* listening, int* port) override;
  bool RequestPortChange(int port, std::chrono::milliseconds wait, std::string* error) override;
  std::vector<Client> GetClients() override;

 private:
  std::atomic<CTabulonSvrApp*> app_{nullptr};
};

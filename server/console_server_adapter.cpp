/*
 * Answers the console's questions by passing them to the attached application and event log. Each
 * method loads its atomic pointer once and tests that copy, so a call before Attach or SetEventLog
 * gets an empty, false or zero answer, or writes nothing.
 */
#include "server/console_server_adapter.h"

#include "platform/event_log.h"
#include "server/tabulon_svr_app.h"

void SvrConsoleServer::GetServerState(bool* listening, int* port) {
  *listening = false;
  *port = 0;
  if (CTabulonSvrApp* app = app_.load()) app->GetServerState(listening, port);
}

bool SvrConsoleServer::RequestPortChange(int port, std::chrono::milliseconds wait, std::string* error) {
  CTabulonSvrApp* app = app_.load();
  if (app == nullptr) return false;
  return app->RequestPortChange(port, wait, error);
}

std::vector<ConsoleServer::Client> SvrConsoleServer::GetClients() {
  std::vector<Client> clients;
  CTabulonSvrApp* app = app_.load();
  if (app == nullptr) return clients;
  // Copies taken under the list's own lock.
  const std::vector<std::string> names = app->clients().GetClientList();
  // The visits are copied after the names, under a second lock. ClientList never removes a client,
  // so every name copied first has its time here even when others are added in between.
  const auto visits = app->clients().GetClientVisitMap();
  for (const std::string& name : names) {
    Client client;
    client.name = name;
    const auto found = visits.find(name);
    if (found != visits.end()) {
      client.visited = true;
      client.last_visit = found->second;
    }
    clients.push_back(client);
  }
  return clients;
}

void SvrConsoleServer::LogError(const std::string& text) {
  if (platform::EventLog* log = log_.load()) log->Write(platform::EventLog::kError, text);
}

size_t SvrConsoleServer::MaxRequestLine() {
  CTabulonSvrApp* app = app_.load();
  return app != nullptr ? app->doc().limits().max_request_line : 0;
}

std::string SvrConsoleServer::WebRoot() {
  CTabulonSvrApp* app = app_.load();
  return app != nullptr ? app->doc().root() : std::string();
}

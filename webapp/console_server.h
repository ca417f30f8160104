// What the web console asks of the HTTP server it runs in: the listening state, a port change, the
// list of clients, and its event log. TabulonSvr hands an implementation to each engine it runs; under another web server
// (tabulon-cgi) there is none, and the pages that need one say so.
//
// Every call may come from any worker thread at any time; implementations lock what they share.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class ConsoleServer {
 public:
  virtual ~ConsoleServer() = default;

  // Whether the server listens, and on which port.
  virtual void GetServerState(bool* listening, int* port) = 0;

  // Asks the server to listen on `port` and waits at most `wait` for it. False when the change did
  // not finish in time; otherwise true, with the server's error text (empty when the listener moved)
  // in *error.
  virtual bool RequestPortChange(int port, std::chrono::milliseconds wait, std::string* error) = 0;

  struct Client {
    std::string name;       // host name, or the address when it has none
    bool visited = false;   // a last visit is known
    int64_t last_visit = 0; // seconds since the epoch
  };
  // A copy of the client list, in the order the clients were first seen.
  virtual std::vector<Client> GetClients() = 0;

  // Records `text` as an error entry of the server's event log.
  virtual void LogError(const std::string& text) = 0;

  // The longest request line (without its line end) that the server takes, so that a page can tell
  // whether an address it sends the browser to will be taken; 0 when the server sets no such limit.
  virtual size_t MaxRequestLine() { return 0; }

  // The folder the server serves its static files from (the console's style sheet and link bars
  // belong in it), so that a page can name it; empty when unknown.
  virtual std::string WebRoot() { return std::string(); }
};

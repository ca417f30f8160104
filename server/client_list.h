// The clients that used the request engine, with their last visits, and the cache of reverse lookups
// of their addresses. Kept in the server home as "userip.txt" (records "name\ttime" each ended by a NUL)
// and "ipmap.txt" (the saving time, then "address\tname" lines, all ended by CR LF).
//
// Threading: every operation takes the list's own lock, so worker threads (which record clients before
// they run the engine), the service thread and the thread that saves at a stop may call at once.
// Reverse lookups and file writes run without that lock held (writes take a lock of their own), so the
// service thread's refresh of a visit never waits for a lookup or a disk. Readers get copies.
//
// Files are written to a temporary name and renamed into place, so a crash never leaves half a list.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/server_clock.h"

class ClientList {
 public:
  // Reverse lookup of a dotted IPv4 address: the host name, or "" when there is none.
  using Resolver = std::function<std::string(const std::string& address)>;

  // `home` is the folder of the two files (without a trailing '/').
  ClientList(std::string home, ServerClock& clock, Resolver resolver);

  // The reverse lookup of the system (getnameinfo with a name required).
  static std::string ReverseLookup(const std::string& address);

  // Adds a client or refreshes its visit (`time` 0 means now). A new client is saved at once when
  // `save` is asked; a failed save clears *saved and returns false (the client stays, and so does
  // the changed mark). A known client is only refreshed in memory.
  bool AddClient(const std::string& name, bool save, int64_t time, bool* saved);

  // The host name of `address`: from the cache, else looked up (a name found is cached and marks the
  // cache changed; an address without one is cached as itself, unmarked). A looked-up name is kept
  // only when it is a plain host name (letters, digits, '-' and '.', at most 253 characters); anything
  // else counts as no name, so nothing but host names reaches the files and the client page.
  std::string GetClientHostName(const std::string& address);

  // For requests answered on the service thread (task status and stop): refreshes the visit of a client
  // whose name is already cached and listed. Never looks up, never writes.
  void RefreshKnownClient(const std::string& address);

  bool SaveClientList();
  void LoadClientList();
  void SaveHostNames();
  void LoadHostNames();
  void PruneHostNames();
  // Both saves, as a stop does.
  void SaveLists();

  // Copies for the client list page.
  std::vector<std::string> GetClientList() const;
  std::map<std::string, int64_t> GetClientVisitMap() const;
  std::map<std::string, std::string> GetHostNames() const;
  bool client_list_changed() const;

 private:
  void AddClientLocked(const std::string& name, int64_t time);
  std::string Path(const char* file) const { return home_ + "/" + file; }

  const std::string home_;
  ServerClock& clock_;
  const Resolver resolver_;

  std::mutex save_mutex_;  // one writer of the files at a time; taken before mutex_, never inside it
  mutable std::mutex mutex_;
  uint64_t changes_ = 0;  // counts changes of the client list, so a save knows whether it saw the last
  std::vector<std::string> clients_;                        // in the order first seen
  std::unordered_map<std::string, int64_t> visit_times_;    // client name -> last visit
  bool client_list_changed_ = false;
  std::map<std::string, std::string> host_names_;           // dotted address -> host name
  bool host_names_changed_ = false;                         // never cleared: saved once, at the stop
};

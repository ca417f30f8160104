/*
 * Keeps the visiting clients and the cached reverse lookups in memory and carries both to and from
 * their files. An address becomes a name through GetClientHostName, and a name with its visit time
 * enters through AddClient. AddClientLocked expects the caller to hold mutex_; the other methods
 * that touch the lists take it themselves, so they must not be called with it held, since one
 * thread cannot lock a std::mutex twice. The two saves copy their text under mutex_ and write it
 * after releasing that lock, with save_mutex_ held throughout.
 */
#include "server/client_list.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/atomic_output_file.h"
#include "server/server_strings.h"

namespace {

constexpr int64_t kVisitWindow = 8640000;   // visit times older than 100 days are not believed
constexpr int64_t kHostNameLifetime = 86400;  // a cache older than a day is not loaded

// False when `path` is not a regular file that can be read whole.
bool ReadWholeFile(const std::string& path, std::string* content) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the check below then
  // refuses whatever is not a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat info {};
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  content->clear();
  char buffer[65536];
  while (ok) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // Only a read of 0, the end of the file, counts as success; after an error `content` may
      // hold the part read so far.
      ok = got == 0;
      break;
    }
    content->append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  return ok;
}

// Writes `content` to a new temporary file beside `path` and renames it over `path`, so that a crash
// never leaves half a list.
bool ReplaceFile(const std::string& path, const std::string& content) {
  try {
    platform::AtomicOutputFile out;
    out.Create(path);
    out.file().Write(content.data(), content.size());
    out.Commit();
    return true;
  } catch (const platform::FileException&) {
    return false;
  }
}

// The allowed characters leave out tab, NUL, CR and LF, the separators of the two files, so a
// looked-up name cannot split a record.
bool IsHostName(const std::string& name) {
  if (name.empty() || name.size() > 253) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

bool IsDigitsAndDots(const std::string& text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

}  // namespace

ClientList::ClientList(std::string home, ServerClock& clock, Resolver resolver)
    : home_(std::move(home)), clock_(clock), resolver_(std::move(resolver)) {}

std::string ClientList::ReverseLookup(const std::string& address) {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  if (::inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1) return std::string();
  char host[NI_MAXHOST] = {};
  // NI_NAMEREQD makes the lookup fail for an address without a name instead of giving the address
  // back as text.
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&where), sizeof where, host, sizeof host, nullptr, 0,
                    NI_NAMEREQD) != 0) {
    return std::string();
  }
  return host;
}

// The caller holds mutex_. A name is appended only when it has no visit time yet, so clients_
// holds it once.
void ClientList::AddClientLocked(const std::string& name, int64_t time) {
  if (visit_times_.find(name) == visit_times_.end()) clients_.push_back(name);
  visit_times_[name] = time;
  client_list_changed_ = true;
  ++changes_;
}

bool ClientList::AddClient(const std::string& name, bool save, int64_t time, bool* saved) {
  if (time == 0) time = clock_.Now();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool known = visit_times_.find(name) != visit_times_.end();
    AddClientLocked(name, time);
    if (known || !save) return true;
  }
  // The block above has released mutex_, which SaveClientList takes again after save_mutex_.
  if (!SaveClientList()) {
    if (saved != nullptr) *saved = false;
    return false;
  }
  return true;
}

std::string ClientList::GetClientHostName(const std::string& address) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = host_names_.find(address);
    if (found != host_names_.end()) return found->second;
  }
  std::string name = resolver_ ? resolver_(address) : std::string();
  if (!IsHostName(name)) name.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  if (name.empty()) {
    // emplace leaves an existing entry alone, so a failed lookup does not replace a name that
    // another thread found meanwhile.
    host_names_.emplace(address, address);
    return address;
  }
  host_names_[address] = name;
  host_names_changed_ = true;
  return name;
}

void ClientList::RefreshKnownClient(const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto cached = host_names_.find(address);
  if (cached == host_names_.end()) return;
  const auto visit = visit_times_.find(cached->second);
  if (visit == visit_times_.end()) return;
  visit->second = clock_.Now();
  client_list_changed_ = true;
  ++changes_;
}

bool ClientList::SaveClientList() {
  // Held from the copy to the rename, so that an older copy cannot replace a newer one.
  std::lock_guard<std::mutex> saving(save_mutex_);
  std::string content;
  uint64_t seen = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!client_list_changed_) return true;
    const int64_t now = clock_.Now();
    for (const std::string& name : clients_) {
      const auto visit = visit_times_.find(name);
      content += name;
      content += '\t';
      content += std::to_string(visit == visit_times_.end() ? now : visit->second);
      content += '\0';
    }
    // Example: the text is copied at change 7 and a visit makes it 8 during the write; the numbers
    // differ, so the list stays marked for the next save.
    seen = changes_;
  }
  if (!ReplaceFile(Path(server_strings::kClientListFile), content)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (changes_ == seen) client_list_changed_ = false;  // a change made meanwhile is saved next time
  return true;
}

void ClientList::LoadClientList() {
  std::string content;
  if (!ReadWholeFile(Path(server_strings::kClientListFile), &content)) return;
  const int64_t now = clock_.Now();
  size_t start = 0;
  for (size_t end = content.find('\0'); end != std::string::npos; end = content.find('\0', start)) {
    const std::string record = content.substr(start, end - start);
    start = end + 1;
    std::string name = record;
    int64_t time = now;
    const size_t tab = record.find('\t');
    if (tab != std::string::npos) {
      name = record.substr(0, tab);
      const int64_t stored = std::strtoll(record.c_str() + tab + 1, nullptr, 10);
      // With now at 1700000000, a stored time from 1691360000 to 1700000000 is kept; an older, a
      // future or an unreadable one (read as 0) becomes now.
      if (now - kVisitWindow <= stored && stored <= now) time = stored;
    }
    if (IsDigitsAndDots(record)) name = GetClientHostName(record);
    if (name.empty()) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    AddClientLocked(name, time);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  client_list_changed_ = true;
  ++changes_;
}

void ClientList::SaveHostNames() {
  std::lock_guard<std::mutex> saving(save_mutex_);
  std::string content;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!host_names_changed_ || host_names_.empty()) return;
    // LoadHostNames judges the age of the whole cache by this first line.
    content = std::to_string(clock_.Now()) + "\r\n";
    for (const auto& [address, name] : host_names_) content += address + '\t' + name + "\r\n";
  }
  ReplaceFile(Path(server_strings::kHostNameFile), content);
}

void ClientList::LoadHostNames() {
  std::string content;
  if (ReadWholeFile(Path(server_strings::kHostNameFile), &content)) {
    const size_t first = content.find("\r\n");
    const int64_t saved = first == std::string::npos ? 0 : std::strtoll(content.c_str(), nullptr, 10);
    const int64_t age = clock_.Now() - saved;
    // A saving time in the future gives a negative age and is refused too; an age of exactly 86400
    // is already too old.
    if (first != std::string::npos && age >= 0 && age < kHostNameLifetime) {
      std::lock_guard<std::mutex> lock(mutex_);
      size_t start = first + 2;
      for (size_t end = content.find("\r\n", start); end != std::string::npos; end = content.find("\r\n", start)) {
        const std::string line = content.substr(start, end - start);
        start = end + 2;
        const size_t tab = line.find('\t');
        if (tab != std::string::npos) host_names_[line.substr(0, tab)] = line.substr(tab + 1);
      }
    }
  }
  PruneHostNames();
}

// Drops every address whose name another address shares. The names are counted in full first and
// the counts are not lowered, so with two addresses on one name both go, not just the first.
void ClientList::PruneHostNames() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::map<std::string, int> uses;
  for (const auto& entry : host_names_) ++uses[entry.second];
  for (auto it = host_names_.begin(); it != host_names_.end();) {
    if (uses[it->second] > 1) {
      it = host_names_.erase(it);
      host_names_changed_ = true;
    } else {
      ++it;
    }
  }
}

void ClientList::SaveLists() {
  SaveClientList();
  SaveHostNames();
}

std::vector<std::string> ClientList::GetClientList() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return clients_;
}

std::map<std::string, int64_t> ClientList::GetClientVisitMap() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::map<std::string, int64_t>(visit_times_.begin(), visit_times_.end());
}

std::map<std::string, std::string> ClientList::GetHostNames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return host_names_;
}

bool ClientList::client_list_changed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return client_list_changed_;
}

/*
 * Builds the unit file for a program and later reports that program's state to systemd over a
 * datagram socket. The two halves depend on each other: because the unit says Type=notify, systemd
 * counts the service as started only after NotifySystemd has sent READY=1, and NotifyAccess=main
 * accepts that message from the main process alone. The functions share no state.
 */
#include "platform/systemd.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace platform {

bool SystemdIsRunning() {
  struct stat info {};
  return ::lstat("/run/systemd/system", &info) == 0 && S_ISDIR(info.st_mode);
}

namespace {

// The quotes keep a word with spaces as one argument and make an empty word still count as one: a
// b$c becomes "a b$$c".
std::string QuoteForUnit(const std::string& word) {
  std::string out = "\"";
  for (char c : word) {
    switch (c) {
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default: out += c;
    }
  }
  return out + "\"";
}

}  // namespace

std::string SystemdUnitText(const SystemdUnit& unit) {
  std::string exec;
  for (const std::string& word : unit.exec_start) {
    if (!exec.empty()) exec += ' ';
    exec += QuoteForUnit(word);
  }
  return "[Unit]\n"
         "Description=" + unit.description + "\n"
         "After=network.target\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "NotifyAccess=main\n"
         "ExecStart=" + exec + "\n"
         "KillSignal=SIGTERM\n"
         "TimeoutStopSec=" + std::to_string(unit.stop_timeout_seconds) + "\n"
         "Restart=on-failure\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

bool NotifySystemd(const std::string& state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || path[0] == '\0') return false;
  sockaddr_un address {};
  address.sun_family = AF_UNIX;
  const size_t length = std::strlen(path);
  // A path must leave at least one byte of sun_path free, so the zeroed address still ends it with
  // a NUL.
  if (length >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path, length);
  // A leading '@' names a socket in the abstract namespace.
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Counts only the bytes of the name. In the abstract namespace trailing zeros would belong to
  // the name, so passing the full structure size would address another socket.
  const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  const bool sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
                             size) == static_cast<ssize_t>(state.size());
  ::close(fd);
  return sent;
}

}  // namespace platform

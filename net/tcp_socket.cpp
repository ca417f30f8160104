/*
 * Thin wrappers over the POSIX socket calls, in which descriptors travel from creation to close
 * inside a move-only owner. A server creates the listening socket first, then takes connections
 * from it and passes their raw descriptors to the receive, send and shutdown helpers, which own
 * nothing. Failures come back as an invalid owner, -1, 0 or an empty string. Two of the functions
 * change state of the whole process: the SIGPIPE disposition and the descriptor limit.
 */
#include "net/tcp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>

namespace platform {

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

UniqueFd CreateListenSocket(const std::string& address, int port, int backlog, ListenStep* failed) {
  *failed = ListenStep::kCreate;
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return UniqueFd();
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<uint16_t>(port));
  where.sin_addr.s_addr = htonl(INADDR_ANY);
  // With an empty address the test is skipped and INADDR_ANY stays in force. inet_pton returns 0
  // for malformed text without setting errno, hence the explicit EINVAL.
  if (!address.empty() && ::inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1) {
    errno = EINVAL;
    return UniqueFd();
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) return UniqueFd();
  if (::listen(fd.get(), backlog) != 0) {
    // Closing the descriptor may overwrite errno, so the value from listen is kept across Reset
    // and put back for the caller.
    const int error = errno;
    *failed = ListenStep::kListen;
    fd.Reset();
    errno = error;
    return UniqueFd();
  }
  *failed = ListenStep::kNone;
  return fd;
}

// After a bind to port 0 the kernel picks the port, and this is how the caller learns it.
int LocalPort(int fd) {
  sockaddr_in where{};
  socklen_t length = sizeof where;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length) != 0) return 0;
  return ntohs(where.sin_port);
}

UniqueFd AcceptConnection(int listen_fd) {
  // Linux does not pass the listener's O_NONBLOCK on to accepted sockets, so both flags are
  // requested again here, in the same call that creates the descriptor.
  return UniqueFd(::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
}

std::string PeerAddress(int fd) {
  sockaddr_in where{};
  socklen_t length = sizeof where;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&where), &length) != 0 || where.sin_family != AF_INET) {
    return std::string();
  }
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &where.sin_addr, text, sizeof text) == nullptr) return std::string();
  return text;
}

ssize_t ReceiveSome(int fd, void* buffer, size_t size) {
  ssize_t got;
  do {
    // Only an interruption by a signal is retried; EAGAIN goes back to the caller, which has to
    // wait for readiness itself.
    got = ::recv(fd, buffer, size, 0);
  } while (got < 0 && errno == EINTR);
  return got;
}

ssize_t SendSome(int fd, const void* data, size_t size) {
  ssize_t sent;
  do {
    sent = ::send(fd, data, size, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent;
}

void ShutdownSend(int fd) { ::shutdown(fd, SHUT_WR); }

void IgnoreBrokenPipe() { std::signal(SIGPIPE, SIG_IGN); }

// With a soft limit of 1024 and a hard limit of 4096 the result is 4096, or 1024 if setrlimit
// fails. 1024 is also the answer when the limits cannot be read.
size_t RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<size_t>(limit.rlim_cur);
}

}  // namespace platform

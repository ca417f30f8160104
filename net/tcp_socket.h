// TCP sockets for the HTTP server: a listening socket and the connections it accepts, non-blocking,
// IPv4, closed on exec. Errors are errno values; sends never raise SIGPIPE.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace platform {

// Owns one descriptor and closes it.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Where CreateListenSocket failed.
enum class ListenStep { kNone, kCreate, kListen };

// A non-blocking listening socket on `port` of `address` (dotted IPv4; empty means every interface),
// with SO_REUSEADDR so that a restart is not refused while old connections linger in TIME_WAIT.
// On failure the result is invalid, errno tells why and `*failed` where (creating and binding, or
// listening).
UniqueFd CreateListenSocket(const std::string& address, int port, int backlog, ListenStep* failed);

// The port a socket is bound to (0 when it cannot be read).
int LocalPort(int fd);

// Accepts one pending connection, non-blocking and closed on exec; invalid with errno (EAGAIN when
// none is pending).
UniqueFd AcceptConnection(int listen_fd);

// The peer's address in dotted form ("" when it cannot be read or is not IPv4).
std::string PeerAddress(int fd);

// One recv; the count, 0 at the peer's end of data, -1 with errno.
ssize_t ReceiveSome(int fd, void* buffer, size_t size);
// One send without SIGPIPE; the count or -1 with errno.
ssize_t SendSome(int fd, const void* data, size_t size);
// Shuts down the sending side (the peer reads the end of the answer); the receiving side stays open
// so that unread input can be drained before the close.
void ShutdownSend(int fd);

// Makes SIGPIPE harmless for the whole process (a peer that goes away must never end the server).
void IgnoreBrokenPipe();

// Raises the process's soft limit on open descriptors to its hard limit, and returns the soft limit
// then in force (the old one when it cannot be raised; a very large number when there is none).
size_t RaiseDescriptorLimit();

}  // namespace platform

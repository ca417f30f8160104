// A loopback port held for a server of a test. The port is bound with SO_REUSEADDR but never listened
// on: the kernel gives it to no other socket (no bind to port 0 and no outgoing connection of a test
// running beside this one takes it), while the test's server, which binds with SO_REUSEADDR as well,
// may listen on it, stop and listen on it again. Until a server listens, a connection is refused.
// A port found free and closed again could be taken by a parallel test before its server starts.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

class HeldPort {
 public:
  HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof where;
    if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&where), &length) != 0) {
      std::abort();  // no loopback port at all: no test of a server can run
    }
    port_ = ntohs(where.sin_port);
  }
  ~HeldPort() { ::close(fd_); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

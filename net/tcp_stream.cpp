/*
 * Runs a blocking-style client connection on top of a non-blocking socket: each operation tries
 * the system or OpenSSL call first and polls only when that call would block, until a deadline on
 * the steady clock. Connect must succeed before StartTls, and once the TLS session exists Send and
 * Receive go through it instead of the bare socket. Failures pass through one helper that stores
 * the text and returns the status. Closing releases session, context and descriptor, after which
 * the same object can connect again.
 */
#include "net/tcp_stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstring>
#include <memory>

#include "platform/system_error.h"

namespace platform {
namespace {

long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A zero or negative time-out gives a deadline of now: an operation that can finish at once still
// succeeds, but the first Wait reports kTimeout without polling.
long long DeadlineAfter(int timeoutMs) { return NowMs() + (timeoutMs > 0 ? timeoutMs : 0); }

// Takes the oldest entry of the thread's OpenSSL error queue and drops the rest, so that later
// calls do not pick up stale errors.
std::string OpenSslErrorText() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "TLS failure";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// OpenSSL writes to the socket with write(), which raises SIGPIPE when the peer has gone. While a guard
// lives, SIGPIPE is blocked for the calling thread; one raised meanwhile is taken off the thread's
// pending set before the mask is restored, so a vanished mail server never ends the process.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE already pending before the guard is not ours; remembering it keeps the destructor
    // from swallowing it.
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeGuard() {
    const int savedErrno = errno;  // callers read errno of the guarded call afterwards
    if (!wasPending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const timespec now{0, 0};
        // The zero time-out makes this a poll: it consumes the pending signal or returns at once,
        // and repeats only when interrupted.
        while (sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    errno = savedErrno;
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool wasPending_ = false;
};

bool IsIpLiteral(const std::string& host) {
  unsigned char address[16];
  return inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
}

}  // namespace

TcpStream::~TcpStream() { Close(); }

TcpStream::Status TcpStream::Fail(Status status, std::string text) {
  error_ = std::move(text);
  return status;
}

// The remaining time is recomputed on each turn, so signals cannot stretch the wait. One poll
// lasts at most a minute, which keeps the value within int: 150000 ms left becomes polls of 60000,
// 60000 and 30000.
TcpStream::Status TcpStream::Wait(short events, long long deadline) {
  for (;;) {
    const long long left = deadline - NowMs();
    if (left <= 0) return Fail(Status::kTimeout, "Timed out");
    pollfd p{fd_, events, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left > 60000 ? 60000 : left));
    if (ready > 0) return Status::kOk;  // readiness or an error condition: the next call tells which
    if (ready < 0 && errno != EINTR) return Fail(Status::kIo, ErrnoMessage(errno));
  }
}

// Each address gets a fresh deadline, so a host with three unresponsive addresses and a time-out
// of 5000 ms can take about 15 seconds, plus the lookup. When all fail, status and text are those
// of the last attempt.
TcpStream::Status TcpStream::Connect(const std::string& host, int port, int timeoutMs) {
  Close();
  error_.clear();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int lookup = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (lookup != 0 || found == nullptr) {
    return Fail(Status::kResolve, lookup == EAI_SYSTEM ? ErrnoMessage(errno) : gai_strerror(lookup));
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, freeaddrinfo);
  Status status = Status::kSocket;
  for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
    const int fd = ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                            address->ai_protocol);
    if (fd < 0) {
      status = Fail(Status::kSocket, ErrnoMessage(errno));
      continue;
    }
    // Stored before the connection is established because Wait polls fd_; a failed attempt resets
    // it below, so IsOpen is true only after success.
    fd_ = fd;
    if (::connect(fd, address->ai_addr, address->ai_addrlen) == 0) return Status::kOk;
    if (errno == EINPROGRESS) {
      status = Wait(POLLOUT, DeadlineAfter(timeoutMs));
      if (status == Status::kOk) {
        // The socket also becomes writable when the connection attempt has failed, so SO_ERROR
        // decides between the two.
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) return Status::kOk;
        status = Fail(Status::kConnect, ErrnoMessage(error != 0 ? error : errno));
      }
    } else {
      status = Fail(Status::kConnect, ErrnoMessage(errno));
    }
    ::close(fd);
    fd_ = -1;
  }
  return status;
}

TcpStream::Status TcpStream::Send(const char* data, size_t size, int timeoutMs) {
  if (fd_ < 0) return Fail(Status::kClosed, "Not connected");
  const long long deadline = DeadlineAfter(timeoutMs);
  size_t done = 0;
  while (done < size) {
    if (ssl_ != nullptr) {
      // SSL_write takes an int length, so larger data goes out in pieces of at most 1 GiB. After a
      // WANT result `done` is unchanged, and the retry passes the same pointer and length, as
      // OpenSSL requires.
      const size_t piece = size - done > (1u << 30) ? (1u << 30) : size - done;
      const SigpipeGuard guard;
      const int written = SSL_write(ssl_, data + done, static_cast<int>(piece));
      if (written > 0) {
        done += static_cast<size_t>(written);
        continue;
      }
      const int reason = SSL_get_error(ssl_, written);
      if (reason != SSL_ERROR_WANT_READ && reason != SSL_ERROR_WANT_WRITE) {
        return Fail(Status::kIo, OpenSslErrorText());
      }
      // TLS may need to read before it can write, so the direction to wait for comes from OpenSSL,
      // not from the operation.
      const Status status = Wait(reason == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
      if (status != Status::kOk) return status;
      continue;
    }
    const ssize_t sent = ::send(fd_, data + done, size - done, MSG_NOSIGNAL);
    if (sent >= 0) {
      done += static_cast<size_t>(sent);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(Status::kIo, ErrnoMessage(errno));
    const Status status = Wait(POLLOUT, deadline);
    if (status != Status::kOk) return status;
  }
  return Status::kOk;
}

TcpStream::Status TcpStream::Receive(char* buffer, size_t size, size_t* received, int timeoutMs) {
  *received = 0;
  if (fd_ < 0) return Fail(Status::kClosed, "Not connected");
  // A zero-byte recv returns 0, which would be mistaken below for the peer closing.
  if (size == 0) return Status::kOk;
  const long long deadline = DeadlineAfter(timeoutMs);
  for (;;) {
    if (ssl_ != nullptr) {
      const int piece = size > (1u << 30) ? (1 << 30) : static_cast<int>(size);
      int read = 0;
      {
        const SigpipeGuard guard;  // a read may write (a TLS key update)
        read = SSL_read(ssl_, buffer, piece);
      }
      if (read > 0) {
        *received = static_cast<size_t>(read);
        return Status::kOk;
      }
      const int reason = SSL_get_error(ssl_, read);
      // The peer ended the TLS session. With SSL_OP_IGNORE_UNEXPECTED_EOF, set in StartTls, a
      // connection that ends without a close notice is reported this way too.
      if (reason == SSL_ERROR_ZERO_RETURN) return Fail(Status::kClosed, "Connection closed by the peer");
      if (reason != SSL_ERROR_WANT_READ && reason != SSL_ERROR_WANT_WRITE) {
        if (reason == SSL_ERROR_SYSCALL && errno == 0) return Fail(Status::kClosed, "Connection closed by the peer");
        return Fail(Status::kIo, OpenSslErrorText());
      }
      const Status status = Wait(reason == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
      if (status != Status::kOk) return status;
      continue;
    }
    const ssize_t read = ::recv(fd_, buffer, size, 0);
    if (read > 0) {
      *received = static_cast<size_t>(read);
      return Status::kOk;
    }
    if (read == 0) return Fail(Status::kClosed, "Connection closed by the peer");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(Status::kIo, ErrnoMessage(errno));
    const Status status = Wait(POLLIN, deadline);
    if (status != Status::kOk) return status;
  }
}

TcpStream::Status TcpStream::StartTls(const std::string& host, int timeoutMs) {
  if (fd_ < 0) return Fail(Status::kClosed, "Not connected");
  // A second call keeps the existing session and does not check `host` again.
  if (ssl_ != nullptr) return Status::kOk;
  ERR_clear_error();
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (ctx_ == nullptr) {
    // The text is taken before Close, which empties the OpenSSL error queue.
    Status status = Fail(Status::kTls, OpenSslErrorText());
    Close();
    return status;
  }
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_options(ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // The system's store, or what SSL_CERT_FILE / SSL_CERT_DIR name.
  SSL_CTX_set_default_verify_paths(ctx_);
  ssl_ = SSL_new(ctx_);
  bool ready = ssl_ != nullptr && SSL_set_fd(ssl_, fd_) == 1;
  if (ready) {
    // An address is matched against the certificate's IP entries, a name against its DNS names.
    // Only a name is also sent as SNI, which does not permit address literals.
    if (IsIpLiteral(host)) {
      ready = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str()) == 1;
    } else {
      ready = SSL_set1_host(ssl_, host.c_str()) == 1 && SSL_set_tlsext_host_name(ssl_, host.c_str()) == 1;
    }
  }
  if (!ready) {
    Status status = Fail(Status::kTls, OpenSslErrorText());
    Close();
    return status;
  }
  // One deadline covers the whole handshake, however many round trips it takes.
  const long long deadline = DeadlineAfter(timeoutMs);
  for (;;) {
    int done = 0;
    {
      const SigpipeGuard guard;
      done = SSL_connect(ssl_);
    }
    if (done == 1) return Status::kOk;
    const int reason = SSL_get_error(ssl_, done);
    if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) {
      const Status status = Wait(reason == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
      if (status != Status::kOk) {
        Close();
        return status;
      }
      continue;
    }
    std::string text;
    // A rejected certificate has its own result code, whose text tells more than the general
    // handshake error in the queue.
    const long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK) {
      text = std::string("certificate verification failed: ") + X509_verify_cert_error_string(verify);
      ERR_clear_error();
    } else {
      text = OpenSslErrorText();
    }
    Status status = Fail(Status::kTls, "TLS handshake failed, " + text);
    Close();
    return status;
  }
}

// The session goes first because its close notice still needs the open socket. SSL_set_fd leaves
// the descriptor with the caller, so it is closed separately. Each member is reset as it is
// released, which makes a repeated call harmless.
void TcpStream::Close() {
  if (ssl_ != nullptr) {
    const SigpipeGuard guard;
    SSL_shutdown(ssl_);  // non-blocking: sends the close notice when it can, never waits for the reply
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (ctx_ != nullptr) {
    SSL_CTX_free(ctx_);
    ctx_ = nullptr;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  ERR_clear_error();
}

std::string LocalHostName(size_t maxLength) {
  char name[256] = {};
  // The buffer starts zeroed and its last byte is withheld from gethostname, so the name stays
  // terminated even when it is cut off.
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  std::string text(name);
  if (text.size() > maxLength) text.resize(maxLength);
  return text;
}

}  // namespace platform

// A client TCP connection for line protocols (SMTP): every wait is bounded by a time-out, sends never
// raise SIGPIPE, and the connection can be upgraded to TLS in place (STARTTLS).
//
// Certificates are always verified: against the system's store, which OpenSSL reads from the places
// that SSL_CERT_FILE and SSL_CERT_DIR name when they are set (tests trust their own certificate that
// way), and the certificate must name the host that was asked for (a DNS name, or an IP address
// given as such). A failed verification fails the upgrade; the stream is then closed, never left
// usable in the clear.
//
// One stream belongs to one thread. Name resolution uses the system resolver and its own time-outs.
#pragma once

#include <cstddef>
#include <string>

struct ssl_ctx_st;
struct ssl_st;

namespace platform {

class TcpStream {
 public:
  enum class Status {
    kOk,
    kResolve,  // the host name could not be resolved
    kSocket,   // no socket could be made
    kConnect,  // no address accepted the connection
    kTimeout,  // the wait ran out
    kClosed,   // the peer closed the connection (or the stream is not open)
    kIo,       // a send or receive failed
    kTls,      // the TLS handshake or certificate verification failed
  };

  TcpStream() = default;
  ~TcpStream();
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  // Resolves `host` and connects to its addresses in turn, each attempt bounded by `timeoutMs`.
  Status Connect(const std::string& host, int port, int timeoutMs);
  // Sends all `size` bytes, within `timeoutMs` for the whole.
  Status Send(const char* data, size_t size, int timeoutMs);
  // Receives at most `size` bytes, waiting at most `timeoutMs` for the first; *received is the count
  // (0 unless kOk).
  Status Receive(char* buffer, size_t size, size_t* received, int timeoutMs);
  // Runs the TLS client handshake on the open connection, checking the certificate against `host`.
  // On failure the stream is closed.
  Status StartTls(const std::string& host, int timeoutMs);

  bool IsOpen() const { return fd_ >= 0; }
  bool IsTls() const { return ssl_ != nullptr; }
  // Closes the connection (a TLS close notice is offered, not waited for). Safe to call twice.
  void Close();
  // A readable text for the last failure (system error, resolver or TLS text); empty after success.
  const std::string& LastError() const { return error_; }

 private:
  Status Fail(Status status, std::string text);
  // Waits until the socket is ready for `events` or the deadline passes (milliseconds of the steady
  // clock). kOk, kTimeout or kIo.
  Status Wait(short events, long long deadline);

  int fd_ = -1;
  struct ssl_ctx_st* ctx_ = nullptr;  // owned
  struct ssl_st* ssl_ = nullptr;      // owned
  std::string error_;
};

// The local host's name, cut to `maxLength` bytes; "localhost" when it cannot be read.
std::string LocalHostName(size_t maxLength);

}  // namespace platform

// An HTTP or HTTPS server on a loopback address (127.0.0.1 unless told) for download tests. It records each raw request (the head, and
// the body as long as its Content-Length says) and answers with the bytes its handler returns, then
// closes the connection. Each connection runs on its own thread. Answers can be held part way
// (HoldAnswers), so that a test knows its downloads are under way.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class LocalHttpServer {
 public:
  using Handler = std::function<std::string(const std::string& request)>;

  // Plain HTTP when `certFile` is empty, else TLS with that certificate and key. `host` is an
  // address of 127.0.0.0/8, another host for the client.
  LocalHttpServer(Handler handler, const std::string& certFile = "", const std::string& keyFile = "",
                  const std::string& host = "127.0.0.1")
      : handler_(std::move(handler)), address_(host) {
    signal(SIGPIPE, SIG_IGN);  // a client that hangs up early must not end the test program
    if (!certFile.empty()) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      if (ctx_ == nullptr || SSL_CTX_use_certificate_file(ctx_, certFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
          SSL_CTX_use_PrivateKey_file(ctx_, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        std::abort();
      }
    }
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (inet_pton(AF_INET, address_.c_str(), &address.sin_addr) != 1 || listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_, 16) != 0 || ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::abort();
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~LocalHttpServer() {
    stop_ = true;
    ReleaseAnswers();
    acceptor_.join();
    ::close(listen_);
    for (std::thread& t : workers_) t.join();
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }

  int port() const { return port_; }
  std::string Url(const std::string& path, const char* scheme = nullptr) const {
    return std::string(scheme != nullptr ? scheme : (ctx_ != nullptr ? "https" : "http")) + "://" + address_ + ":" +
           std::to_string(port_) + path;
  }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  // From now on every answer stops after its first `bytes` bytes until ReleaseAnswers (or the end of
  // the server); held() counts the answers waiting there.
  void HoldAnswers(size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = bytes;
  }
  void ReleaseAnswers() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      hold_ = SIZE_MAX;
    }
    released_.notify_all();
  }
  int held() {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
  }

 private:
  void AcceptLoop() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      workers_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  static size_t ContentLength(const std::string& head) {
    std::string lower = head;
    for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    const size_t at = lower.find("\r\ncontent-length:");
    return at == std::string::npos ? 0 : static_cast<size_t>(std::strtoul(head.c_str() + at + 17, nullptr, 10));
  }

  void Serve(int fd) {
    SSL* ssl = nullptr;
    if (ctx_ != nullptr) {
      ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) {  // e.g. the client refused the certificate
        SSL_free(ssl);
        ::close(fd);
        return;
      }
    }
    std::string request;
    char buffer[4096];
    // The head, then as much body as its Content-Length announces.
    size_t wanted = std::string::npos;
    while (request.size() < wanted) {
      const size_t headEnd = request.find("\r\n\r\n");
      if (wanted == std::string::npos && headEnd != std::string::npos) {
        wanted = headEnd + 4 + ContentLength(request.substr(0, headEnd));
        if (request.size() >= wanted) break;
      }
      const int n = ssl != nullptr ? SSL_read(ssl, buffer, sizeof buffer)
                                   : static_cast<int>(::recv(fd, buffer, sizeof buffer, 0));
      if (n <= 0) break;
      request.append(buffer, static_cast<size_t>(n));
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(request);
    }
    const std::string response = handler_(request);
    size_t done = 0;
    while (done < response.size()) {
      size_t piece = std::min<size_t>(response.size() - done, 65536);
      {
        std::unique_lock<std::mutex> lock(mutex_);
        if (done >= hold_) {
          ++held_;
          released_.wait(lock, [&] { return done < hold_; });
          --held_;
        }
        piece = std::min(piece, hold_ - done);
      }
      const int n = ssl != nullptr ? SSL_write(ssl, response.data() + done, static_cast<int>(piece))
                                   : static_cast<int>(::send(fd, response.data() + done, piece, MSG_NOSIGNAL));
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    if (ssl != nullptr) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    } else {
      ::shutdown(fd, SHUT_WR);
    }
    ::close(fd);
  }

  Handler handler_;
  std::string address_;
  SSL_CTX* ctx_ = nullptr;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> workers_;  // touched by the acceptor thread only, joined after it ends
  std::mutex mutex_;
  std::vector<std::string> requests_;
  size_t hold_ = SIZE_MAX;  // answers stop after this many bytes
  int held_ = 0;
  std::condition_variable released_;
};

// The value of header `name` (exact case) in a recorded request, or "<none>".
inline std::string HeaderValue(const std::string& request, const std::string& name) {
  const size_t at = request.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "<none>";
  const size_t start = at + name.size() + 4;
  return request.substr(start, request.find("\r\n", start) - start);
}

// A port on 127.0.0.1 that nothing listens on.
inline int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// "HTTP/1.0 <status>" with an optional Content-Type and the body, with its length.
inline std::string HttpResponse(const std::string& status, const std::string& contentType, const std::string& body,
                                const std::string& extraHeaders = "") {
  std::string text = "HTTP/1.0 " + status + "\r\n";
  if (!contentType.empty()) text += "Content-Type: " + contentType + "\r\n";
  text += extraHeaders;
  text += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  return text + body;
}

// A self-signed certificate made with the openssl command into `dir` as <name>-cert.pem and
// <name>-key.pem, for 127.0.0.1 and localhost unless `altNames` names others; false when the command
// failed.
inline bool MakeTestCertificate(const std::string& dir, std::string& certFile, std::string& keyFile,
                                const std::string& name = "test",
                                const std::string& altNames = "IP:127.0.0.1,DNS:localhost") {
  certFile = dir + "/" + name + "-cert.pem";
  keyFile = dir + "/" + name + "-key.pem";
  const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + keyFile + " -out " + certFile +
                              " -days 2 -subj /CN=" + name + " -addext subjectAltName=" + altNames +
                              " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

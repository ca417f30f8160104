// A scripted SMTP peer on 127.0.0.1 for the client tests: it accepts one connection and plays its
// script, recording every byte the client sends. It never ignores SIGPIPE, so a client that lets a
// send raise it ends the test program.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/tests/wait_until.h"

class FakeSmtpPeer {
 public:
  struct Step {
    // What the peer waits for before it answers: a command line starting with this text (the client's
    // whole line is recorded, whatever it holds), "DATA-END" for the message data up to "\r\n.\r\n",
    // or "" to answer at once (the greeting).
    std::string expect;
    // The answer, sent in these pieces with a pause between them; empty: say nothing.
    std::vector<std::string> reply;
    // After this step: close the connection ("hang up") or stay silent until the client goes.
    enum After { kGoOn, kHangUp, kSilent } after = kGoOn;
  };

  explicit FakeSmtpPeer(std::vector<Step> script) : script_(std::move(script)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_, 4) != 0 || ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::abort();
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~FakeSmtpPeer() {
    Finish();
    ::close(listen_);
  }

  int port() const { return port_; }
  // Everything the client sent. Waits for the peer to finish, so call it once the client has closed.
  std::string received() {
    Finish();
    return received_;
  }
  // Whether every step's expectation was met in order (waits like received()).
  bool followed() {
    Finish();
    return followed_;
  }

 private:
  // Reads until `terminator` is in the unread bytes, or the client closes or the wait's ceiling passes
  // (only a fault reaches it); returns the bytes up to and including it (empty when it never came).
  std::string ReadUntil(int fd, const std::string& terminator) {
    const auto deadline = std::chrono::steady_clock::now() + test_support::kWaitCeiling;
    for (;;) {
      const size_t at = unread_.find(terminator);
      if (at != std::string::npos) {
        std::string text = unread_.substr(0, at + terminator.size());
        unread_.erase(0, at + terminator.size());
        return text;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return "";
      Record(std::string(buffer, static_cast<size_t>(n)));
      unread_.append(buffer, static_cast<size_t>(n));
    }
  }
  void Finish() {
    if (thread_.joinable()) thread_.join();
  }
  void Record(const std::string& text) { received_ += text; }
  void Drain(int fd) {
    // Records what the client still sends until it closes.
    while (!ReadUntil(fd, "\n").empty()) {
    }
  }
  void Run() {
    pollfd p{listen_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(test_support::kWaitCeiling.count())) <= 0) return;
    const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    bool ok = true;
    for (const Step& step : script_) {
      if (step.expect == "DATA-END") {
        ok = !ReadUntil(fd, "\r\n.\r\n").empty();
      } else if (!step.expect.empty()) {
        const std::string line = ReadUntil(fd, "\n");
        ok = line.rfind(step.expect, 0) == 0;
      }
      if (!ok) break;
      for (size_t i = 0; i < step.reply.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
        ::send(fd, step.reply[i].data(), step.reply[i].size(), MSG_NOSIGNAL);
      }
      if (step.after == Step::kHangUp) break;
      if (step.after == Step::kSilent) {
        Drain(fd);
        break;
      }
    }
    if (ok && (script_.empty() || script_.back().after == Step::kGoOn)) Drain(fd);
    followed_ = ok;
    ::close(fd);
  }

  std::vector<Step> script_;
  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string unread_;
  std::string received_;  // written by the peer's thread only, read after it has ended
  bool followed_ = false;
};

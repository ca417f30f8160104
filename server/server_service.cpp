#include "server/server_service.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/program_folder.h"
#include "platform/tcp_socket.h"
#include "server/tabulon_svr_app.h"

namespace {

void Say(const std::string& text) {
  std::fprintf(stderr, "TabulonSvr: %s\n", text.c_str());
  std::fflush(stderr);
}

// How long the main thread waits for the service thread to leave its loop after the stop sequence.
constexpr int kLoopEndWaitMs = 5000;

}  // namespace

ServerSettings ServerSettingsFromEnvironment() {
  ServerSettings settings;
  const char* home = std::getenv("TABULON_SERVER_HOME");
  settings.home = (home != nullptr && home[0] != '\0') ? home : platform::ProgramFolder();
  while (settings.home.size() > 1 && settings.home.back() == '/') settings.home.pop_back();
  const char* bind = std::getenv("TABULON_SERVER_BIND");
  if (bind != nullptr) settings.bind_address = bind;
  return settings;
}

bool ServiceMain(CTabulonSvrApp& app, const std::function<void(ServiceState, const std::string&)>& report) {
  report(ServiceState::kStartPending, "");
  std::string error;
  if (!app.ServiceStart(&error)) {
    report(ServiceState::kStopped, error);
    return false;
  }
  report(ServiceState::kRunning, "");
  app.ServiceRun();
  return true;
}

void RunServerInForeground(ServerSettings settings) {
  platform::IgnoreBrokenPipe();
  // Blocked before any thread exists, so every thread inherits the mask and only the main thread,
  // through its signalfd, ever sees these signals.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  const int signal_fd = ::signalfd(-1, &stop_signals, SFD_CLOEXEC);
  const int ended_fd = ::eventfd(0, EFD_CLOEXEC);
  if (signal_fd < 0 || ended_fd < 0) {
    Say("cannot wait for signals");
    ::_exit(1);
  }

  // Never destroyed: the process ends with _exit while abandoned workers may still run.
  auto* app = new CTabulonSvrApp(std::move(settings));
  app->LoadLists();
  std::atomic<bool> started{false};
  std::thread service([app, ended_fd, &started] {
    started = ServiceMain(*app, [app](ServiceState state, const std::string& error) {
      if (state == ServiceState::kRunning) {
        bool listening = false;
        int port = 0;
        app->GetServerState(&listening, &port);
        Say("serving " + app->doc().root() + " on port " + std::to_string(port));
      } else if (state == ServiceState::kStopped) {
        Say(error);
      }
    });
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(ended_fd, &one, sizeof one);
  });

  pollfd waits[2] = {{signal_fd, POLLIN, 0}, {ended_fd, POLLIN, 0}};
  for (;;) {
    if (::poll(waits, 2, -1) < 0) continue;
    if (waits[1].revents & POLLIN) break;  // the service thread ended by itself (a start failure)
    if (waits[0].revents & POLLIN) {
      signalfd_siginfo info{};
      [[maybe_unused]] ssize_t got = ::read(signal_fd, &info, sizeof info);
      Say("stopping");
      app->StopService();
      pollfd ended = {ended_fd, POLLIN, 0};
      ::poll(&ended, 1, kLoopEndWaitMs);
      break;
    }
  }
  std::fflush(nullptr);
  if (!started) {
    service.join();
    ::_exit(1);
  }
  ::_exit(0);
}

#include "server/server_service.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "common/system_utils.h"
#include "common/tabulon_service.h"
#include "common/work_files.h"
#include "net/tcp_socket.h"
#include "platform/event_log.h"
#include "platform/service_manager.h"
#include "platform/system_error.h"
#include "platform/systemd.h"
#include "server/console_server_adapter.h"
#include "server/tabulon_svr_app.h"

namespace {

void Say(const std::string& text) {
  std::fprintf(stderr, "TabulonSvr: %s\n", text.c_str());
  std::fflush(stderr);
}

// How long the main thread waits for the service thread to leave its loop after the stop sequence.
constexpr int kLoopEndWaitMs = 5000;

// The folder the request engine puts its files into.
std::string CurrentWorkDir() {
  char dir[kMaxPath] = {};
  GetWorkDir(dir, sizeof dir);
  return dir;
}

}  // namespace

ServerSettings ServerSettingsFromEnvironment() {
  ServerSettings settings;
  settings.home = ServerHome();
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

void RunServiceProcess(ServerSettings settings) {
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

  // The objects below are never destroyed: the process ends with _exit while abandoned workers may
  // still run, and the pid lock must be held until the very end.
  auto* instance = new platform::ServiceInstance(ServerServiceManager(settings.home));
  pid_t holder = 0;
  if (!instance->Acquire(&holder)) {
    if (errno == EWOULDBLOCK) {
      Say("the server of " + settings.home + " is already running" +
          (holder > 0 ? " (pid " + std::to_string(holder) + ")" : std::string()));
    } else {
      Say("cannot take the service's pid file: " + platform::ErrnoMessage(errno));
    }
    ::_exit(1);
  }
  auto* log = new platform::EventLog(kServiceName, ServiceLogPath(settings.home));
  instance->Report(platform::ServiceRunState::kStartPending);
  // What servers and programs that are gone left in the work folder (a kill, a crash, a power cut).
  const std::string workDir = CurrentWorkDir();
  RemoveLeftoverWorkFiles(workDir);
  SweepKeptPreviews(workDir, std::time(nullptr));

  // The web console asks the running server for its port, a port change and the client list.
  auto* console = new SvrConsoleServer();
  console->SetEventLog(log);
  if (settings.engine) {
    EngineEntry engine = std::move(settings.engine);
    settings.engine = [engine, console](const EngineCall& call) {
      EngineCall withConsole = call;
      withConsole.console = console;
      engine(withConsole);
    };
  }
  auto* app = new CTabulonSvrApp(std::move(settings));
  console->Attach(app);
  app->LoadLists();
  std::atomic<bool> started{false};
  std::thread service([app, instance, log, ended_fd, &started] {
    started = ServiceMain(*app, [app, instance, log](ServiceState state, const std::string& error) {
      if (state == ServiceState::kStartPending) {
        log->Write(platform::EventLog::kInformation, "Tabulon Service Starting...");
        log->Write(platform::EventLog::kInformation, "About to call StartTabulonServer.");
      } else if (state == ServiceState::kRunning) {
        instance->Report(platform::ServiceRunState::kRunning);
        platform::NotifySystemd("READY=1");
        bool listening = false;
        int port = 0;
        app->GetServerState(&listening, &port);
        Say("serving " + app->doc().root() + " on port " + std::to_string(port));
      } else if (state == ServiceState::kStopped) {
        log->Write(platform::EventLog::kInformation, "After StartTabulonServer. bInitialized is false.");
        log->Write(platform::EventLog::kError, error);
        instance->Report(platform::ServiceRunState::kStopped, kErrorServiceSpecificError, 1, error);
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
      // The control handler's stop: stop pending, the stop sequence, stopped.
      signalfd_siginfo info{};
      [[maybe_unused]] ssize_t got = ::read(signal_fd, &info, sizeof info);
      Say("stopping");
      instance->Report(platform::ServiceRunState::kStopPending);
      platform::NotifySystemd("STOPPING=1");
      app->StopService();
      log->Write(platform::EventLog::kInformation, "Tabulon Service Stoped.");
      pollfd ended = {ended_fd, POLLIN, 0};
      ::poll(&ended, 1, kLoopEndWaitMs);
      // Conversions that were ended by force still run, and their files would stay behind.
      RemoveWorkFilesOf(CurrentWorkDir(), ::getpid());
      instance->Report(platform::ServiceRunState::kStopped);
      break;
    }
  }
  std::fflush(nullptr);
  // `started` is set when ServiceMain returns, so the thread is about to end then; otherwise it is
  // waited for, as before. Either way it is joined: no thread is left unjoined at the end.
  service.join();
  ::_exit(started ? 0 : 1);
}

// A stand-in service for the service manager's tests: takes the pid lock and reports its states as the
// server does, without serving anything.
//
//   service_stub <state folder> <stem>
//
// STUB_MODE=fail reports a failed start (1066 / 1) and ends with 1; otherwise it reports running and
// waits for SIGTERM or SIGINT, then reports stop pending, waits STUB_STOP_MS milliseconds and reports
// stopped.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/service_manager.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  platform::ServiceManager manager(argv[1], argv[2]);
  platform::ServiceInstance instance(manager);
  pid_t holder = 0;
  if (!instance.Acquire(&holder)) {
    std::fprintf(stderr, "service_stub: already running (pid %d)\n", static_cast<int>(holder));
    return 1;
  }
  instance.Report(platform::ServiceRunState::kStartPending);
  const char* mode = std::getenv("STUB_MODE");
  if (mode != nullptr && std::strcmp(mode, "fail") == 0) {
    instance.Report(platform::ServiceRunState::kStopped, 1066, 1, "Port 1 is already in use!\n\nSee above.");
    return 1;
  }
  instance.Report(platform::ServiceRunState::kRunning);
  std::printf("service_stub: running\n");
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  instance.Report(platform::ServiceRunState::kStopPending);
  const char* delay = std::getenv("STUB_STOP_MS");
  if (delay != nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(delay)));
  instance.Report(platform::ServiceRunState::kStopped);
  return 0;
}

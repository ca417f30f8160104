// A stand-in service for the service manager's tests: takes the pid lock and reports its states as the
// server does, without serving anything.
//
//   service_stub <state folder> <stem>
//
// STUB_START_DELAY_MS waits that long before taking the pid lock. STUB_MODE=fail reports a failed start
// (1066 / 1) and ends with 1; otherwise it reports running and waits for SIGTERM or SIGINT, then
// reports stop pending, waits STUB_STOP_MS milliseconds and reports stopped. A stub that finds the
// lock held ends with 1 without a report, as the server does.
//
//   service_stub -svcstop
//
// A stop command that takes its time to work: it counts its calls in "svcstop.calls" of
// TABULON_SERVER_HOME and stops the service "tabulon-server" there only from call STUB_STOP_AFTER
// (default 1) on.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/service_manager.h"

namespace {

int StopCommand() {
  const char* home = std::getenv("TABULON_SERVER_HOME");
  if (home == nullptr) return 2;
  const std::string calls_file = std::string(home) + "/svcstop.calls";
  std::FILE* calls = std::fopen(calls_file.c_str(), "a+");
  if (calls == nullptr) return 2;
  std::fputs("call\n", calls);
  std::fflush(calls);
  std::rewind(calls);
  int count = 0;
  char line[64];
  while (std::fgets(line, sizeof line, calls) != nullptr) ++count;
  std::fclose(calls);
  const char* after = std::getenv("STUB_STOP_AFTER");
  if (count < (after != nullptr ? std::atoi(after) : 1)) return 0;
  return platform::ServiceManager(home, "tabulon-server").SignalService(SIGTERM) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "-svcstop") == 0) return StopCommand();
  if (argc != 3) return 2;
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  if (const char* delay = std::getenv("STUB_START_DELAY_MS")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(delay)));
  }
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

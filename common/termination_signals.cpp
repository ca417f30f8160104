/*
 * Blocks the termination signals and leaves them to a detached thread, which waits for one,
 * removes unfinished files and then ends the process by that signal. The cleanup runs as ordinary
 * thread code, so it is not bound to the few calls a signal handler may make.
 */
#include "common/termination_signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "common/work_files.h"
#include "platform/atomic_output_file.h"

namespace {

constexpr int kTerminationSignals[] = {SIGINT, SIGTERM, SIGHUP};

[[noreturn]] void EndBySignal(int signal) {
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  ::sigaction(signal, &standard, nullptr);
  // The calling thread inherited a mask that blocks this signal; without unblocking it, raise
  // would only leave it pending.
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);  // not reached: the signal's own action ends the process
}

}  // namespace

void RemoveUnfinishedFiles() noexcept {
  platform::RemoveUncommittedOutputFiles();
  RemoveOwnWorkFiles();
}

void StartTerminationSignalHandling() {
  sigset_t handled;
  sigemptyset(&handled);
  for (int signal : kTerminationSignals) {
    struct sigaction current {};
    // An ignored signal stays out of `handled`, so it is neither blocked nor waited for.
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaddset(&handled, signal);
  }
  if (::pthread_sigmask(SIG_BLOCK, &handled, nullptr) != 0) return;
  try {
    std::thread([handled] {
      int signal = 0;
      while (::sigwait(&handled, &signal) != 0) {
      }
      RemoveUnfinishedFiles();
      EndBySignal(signal);
    }).detach();
  } catch (const std::system_error&) {
    // Without the thread the signals keep their own action.
    ::pthread_sigmask(SIG_UNBLOCK, &handled, nullptr);
  }
}

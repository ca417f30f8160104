#include "platform/fault_guard.h"

#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

namespace platform {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};

// One active RunGuarded of a thread; they form a stack through `previous`.
struct GuardFrame {
  sigjmp_buf jump;
  GuardFrame* previous;
};

// Everything the signal handler reads or writes. Trivially constructed and destroyed, so reading it in
// the handler calls no thread-local initialisation routine.
struct GuardState {
  GuardFrame* top;
  FaultRecord fault;
  FaultTranslator translator;
  bool stackKnown;
  std::uintptr_t stackLow;   // lowest usable address of the thread's stack
  std::uintptr_t guardSpan;  // how far below stackLow a fault still counts as a stack overflow
};

__attribute__((tls_model("initial-exec"))) constinit thread_local GuardState tGuard{};

// The thread's alternate signal stack, freed (after being switched off) when the thread ends.
class AlternateStack {
 public:
  void Ensure() {
    if (memory_ != nullptr) return;
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;  // one exists
    std::size_t size = 64 * 1024;
#ifdef _SC_SIGSTKSZ
    const long minimum = sysconf(_SC_SIGSTKSZ);
    if (minimum > 0) size = std::max(size, static_cast<std::size_t>(minimum) * 4);
#endif
    void* memory = std::malloc(size);
    if (memory == nullptr) return;  // the guard still works for every fault but a stack overflow
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = size;
    if (sigaltstack(&stack, nullptr) != 0) {
      std::free(memory);
      return;
    }
    memory_ = memory;
  }
  ~AlternateStack() {
    if (memory_ == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    std::free(memory_);
  }

 private:
  void* memory_ = nullptr;
};

thread_local AlternateStack tAlternateStack;

struct sigaction gPrevious[sizeof kSignals / sizeof kSignals[0]];

int SignalIndex(int signal) {
  for (int i = 0; i < static_cast<int>(sizeof kSignals / sizeof kSignals[0]); ++i) {
    if (kSignals[i] == signal) return i;
  }
  return -1;
}

std::uintptr_t InstructionAddress(const void* context, const siginfo_t* info) {
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  if (uc != nullptr) return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
  if (uc != nullptr) return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_EIP]);
#elif defined(__aarch64__)
  if (uc != nullptr) return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#endif
  (void)uc;
  return reinterpret_cast<std::uintptr_t>(info->si_addr);
}

std::uint32_t CodeOf(int signal, const siginfo_t* info, const GuardState& state) {
  const int code = info->si_code;
  switch (signal) {
    case SIGSEGV: {
      const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
      if (state.stackKnown && address < state.stackLow + 4096 &&
          address + state.guardSpan >= state.stackLow) {
        return kExceptionStackOverflow;
      }
      return kExceptionAccessViolation;
    }
    case SIGBUS:
      return code == BUS_ADRALN ? kExceptionDatatypeMisalignment : kExceptionInPageError;
    case SIGFPE:
      switch (code) {
        case FPE_INTDIV: return kExceptionIntDivideByZero;
        case FPE_INTOVF: return kExceptionIntOverflow;
        case FPE_FLTDIV: return kExceptionFltDivideByZero;
        case FPE_FLTOVF: return kExceptionFltOverflow;
        case FPE_FLTUND: return kExceptionFltUnderflow;
        case FPE_FLTRES: return kExceptionFltInexactResult;
        case FPE_FLTSUB: return kExceptionArrayBoundsExceeded;
        default: return kExceptionFltInvalidOperation;
      }
    case SIGILL:
      return (code == ILL_PRVOPC || code == ILL_PRVREG) ? kExceptionPrivInstruction
                                                        : kExceptionIllegalInstruction;
  }
  return kExceptionAccessViolation;
}

// Gives the signal the treatment it would have had without the guard. Async-signal-safe.
void PassOn(int signal, siginfo_t* info, void* context) {
  const int index = SignalIndex(signal);
  const struct sigaction& previous = gPrevious[index];
  if (previous.sa_flags & SA_SIGINFO) {
    if (previous.sa_sigaction != nullptr) {
      previous.sa_sigaction(signal, info, context);
      return;
    }
  } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(signal);
    return;
  }
  const bool sent = info->si_code <= 0;  // by kill, tgkill or sigqueue: not a fault of this thread
  if (previous.sa_handler == SIG_IGN && sent) return;
  // The default action: the faulting instruction runs again and kills the process; a sent signal is
  // raised again, delivered once this handler returns.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  if (sent) raise(signal);
}

void FaultHandler(int signal, siginfo_t* info, void* context) {
  GuardState& state = tGuard;
  if (state.top == nullptr || info->si_code <= 0) {
    PassOn(signal, info, context);
    return;
  }
  state.fault.code = CodeOf(signal, info, state);
  state.fault.address = InstructionAddress(context, info);
  state.fault.dataAddress = reinterpret_cast<std::uintptr_t>(info->si_addr);
  state.fault.signal = signal;
  state.fault.signalCode = info->si_code;
  siglongjmp(state.top->jump, 1);
}

void InstallHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (int i = 0; i < static_cast<int>(sizeof kSignals / sizeof kSignals[0]); ++i) {
      struct sigaction action {};
      action.sa_sigaction = FaultHandler;
      action.sa_flags = SA_SIGINFO | SA_ONSTACK;
      sigemptyset(&action.sa_mask);
      sigaction(kSignals[i], &action, &gPrevious[i]);
    }
  });
}

void LearnStack(GuardState& state) {
  if (state.stackKnown) return;
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return;
  void* low = nullptr;
  std::size_t size = 0;
  std::size_t guard = 0;
  if (pthread_attr_getstack(&attributes, &low, &size) == 0) {
    pthread_attr_getguardsize(&attributes, &guard);
    state.stackLow = reinterpret_cast<std::uintptr_t>(low);
    // A frame larger than the guard page can skip past it: allow some room below.
    state.guardSpan = std::max<std::size_t>(guard, 64 * 1024);
    state.stackKnown = true;
  }
  pthread_attr_destroy(&attributes);
}

}  // namespace

FaultTranslator SetFaultTranslator(FaultTranslator translator) {
  const FaultTranslator previous = tGuard.translator;
  tGuard.translator = translator;
  return previous;
}

namespace fault_guard_detail {

bool GuardedInvoke(void (*fn)(void*), void* context, FaultRecord* fault) {
  InstallHandlers();
  tAlternateStack.Ensure();
  GuardState& state = tGuard;
  LearnStack(state);
  GuardFrame frame;
  frame.previous = state.top;
  // The saved signal mask is restored by the jump: the fault's signal, blocked while its handler
  // runs, is unblocked again for the next fault.
  if (sigsetjmp(frame.jump, 1) != 0) {
    tGuard.top = frame.previous;
    *fault = tGuard.fault;
    return false;
  }
  state.top = &frame;
  try {
    fn(context);
  } catch (...) {
    tGuard.top = frame.previous;
    throw;
  }
  tGuard.top = frame.previous;
  return true;
}

void RaiseFault(const FaultRecord& fault) {
  if (FaultTranslator translator = tGuard.translator) translator(fault.code, &fault);
  // No translator: die of the signal as an unguarded thread would.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(fault.signal, &fallback, nullptr);
  raise(fault.signal);
  std::abort();
}

}  // namespace fault_guard_detail
}  // namespace platform

// The per-thread fault guard: the stand-in for structured exceptions and their per-thread translator.
//
// Inside RunGuarded, a synchronous SIGSEGV, SIGBUS, SIGFPE or SIGILL raised by the guarded thread itself
// (a fault of its own code, not a signal sent with kill) becomes a call of this thread's fault
// translator with the matching Windows exception code, which throws an ordinary C++ exception out of
// RunGuarded. The signal handler runs on an alternate signal stack of the thread (so a stack overflow
// is caught as well), does only async-signal-safe work (it records the code and the addresses in
// thread-local storage) and jumps back to the innermost RunGuarded of the thread.
//
// Outside any guard, and on threads that never enter one, a fault keeps its default behaviour (the
// process dies), or reaches the handler that was installed before the first guard (a sanitizer's).
//
// What a fault cannot give back: the frames between the fault and the guard are not unwound, so their
// destructors do not run (memory they own leaks, locks they hold stay held). A guard keeps the process
// alive to report the failure; faults are never the plan.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace platform {

// Windows exception codes that the guard produces.
inline constexpr std::uint32_t kExceptionDatatypeMisalignment = 0x80000002;
inline constexpr std::uint32_t kExceptionAccessViolation = 0xC0000005;
inline constexpr std::uint32_t kExceptionInPageError = 0xC0000006;
inline constexpr std::uint32_t kExceptionIllegalInstruction = 0xC000001D;
inline constexpr std::uint32_t kExceptionArrayBoundsExceeded = 0xC000008C;
inline constexpr std::uint32_t kExceptionFltDivideByZero = 0xC000008E;
inline constexpr std::uint32_t kExceptionFltInexactResult = 0xC000008F;
inline constexpr std::uint32_t kExceptionFltInvalidOperation = 0xC0000090;
inline constexpr std::uint32_t kExceptionFltOverflow = 0xC0000091;
inline constexpr std::uint32_t kExceptionFltUnderflow = 0xC0000093;
inline constexpr std::uint32_t kExceptionIntDivideByZero = 0xC0000094;
inline constexpr std::uint32_t kExceptionIntOverflow = 0xC0000095;
inline constexpr std::uint32_t kExceptionPrivInstruction = 0xC0000096;
inline constexpr std::uint32_t kExceptionStackOverflow = 0xC00000FD;

// What the guard knows of one fault.
struct FaultRecord {
  std::uint32_t code = 0;         // the Windows exception code
  std::uintptr_t address = 0;     // the faulting instruction (the exception address)
  std::uintptr_t dataAddress = 0; // the address the kernel reports (si_addr): the memory touched
  int signal = 0;                 // the signal and its si_code
  int signalCode = 0;
};

// The per-thread translator: turns a fault into a C++ exception and throws it. It must not return.
using FaultTranslator = void (*)(unsigned code, const FaultRecord* record);

// Installs `translator` (null: none) for the calling thread only and returns the one it replaces.
FaultTranslator SetFaultTranslator(FaultTranslator translator);

namespace fault_guard_detail {
// Calls fn(context) with the calling thread guarded. Returns true when fn returned, false when a fault
// ended it (*fault then holds the record). C++ exceptions thrown by fn pass through.
bool GuardedInvoke(void (*fn)(void*), void* context, FaultRecord* fault);
// Hands the fault to the thread's translator; without one (or if it returns), the fault takes its
// default course: the process dies of the signal.
[[noreturn]] void RaiseFault(const FaultRecord& fault);
}  // namespace fault_guard_detail

// Runs f() on the calling thread with faults translated by this thread's translator (see
// SetFaultTranslator; install it first, as every caller of this guard does). Returns what f returns
// (a value, not a reference). Guards nest: a fault returns to the innermost one.
template <class F>
auto RunGuarded(F&& f) -> std::invoke_result_t<F&> {
  using Result = std::invoke_result_t<F&>;
  static_assert(!std::is_reference_v<Result>, "RunGuarded returns values, not references");
  FaultRecord fault;
  if constexpr (std::is_void_v<Result>) {
    auto body = [&f] { std::invoke(f); };
    auto call = [](void* context) { (*static_cast<decltype(body)*>(context))(); };
    if (!fault_guard_detail::GuardedInvoke(call, &body, &fault)) fault_guard_detail::RaiseFault(fault);
  } else {
    std::optional<Result> result;
    auto body = [&f, &result] { result.emplace(std::invoke(f)); };
    auto call = [](void* context) { (*static_cast<decltype(body)*>(context))(); };
    if (!fault_guard_detail::GuardedInvoke(call, &body, &fault)) fault_guard_detail::RaiseFault(fault);
    return std::move(*result);
  }
}

}  // namespace platform

// Hardware faults (access violations, divisions by zero, stack overflows) raised on a worker thread,
// turned into an ordinary exception that the worker reports like any other failure.
//
// A thread that wants its faults translated installs SeTranslator with platform::SetFaultTranslator
// and runs its work inside platform::RunGuarded, or simply calls SeGuardedCall, which does both.
// CSeException is thrown by value and caught by reference; the run time owns and destroys it, so there
// is nothing for the catcher to delete.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "platform/fault_guard.h"
#include "platform/framework_exception.h"

class CSeException : public platform::FrameworkException {
 public:
  // `record` (may be null) is copied: the exception outlives the fault that raised it.
  CSeException(unsigned code, const platform::FaultRecord* record);

  // *text = "Exception NAME (0x%08x) at address 0x%08x." for a code of the known table (the address with
  // at least 8 lower-case hex digits, more for a 64-bit address) and returns true; for any other code
  // *text = "Unknown Se exception.Code: %d" (the code as a signed number) and returns false. Sets
  // *helpContext to 0 when it is asked for.
  bool FormatMessage(std::string* text, unsigned* helpContext = nullptr) const;

  using platform::FrameworkException::GetErrorMessage;
  // The FormatMessage text copied into `buffer` when it is shorter than `size` (true); otherwise
  // `buffer` gets "" and the result is false.
  bool GetErrorMessage(char* buffer, unsigned size, unsigned* helpContext) const;

  std::string Message() const override;

  // Writes the text to standard error (the stand-in for a message box) and returns 1, the answer of
  // a box with one OK button.
  int ReportError(unsigned type = 0, unsigned helpId = 0) const;

  unsigned GetSeCode() const { return m_nSeCode; }
  const platform::FaultRecord& GetRecord() const { return m_record; }

 private:
  unsigned m_nSeCode;
  platform::FaultRecord m_record;  // the record of the fault, with the exception address
};

// The translator that a worker thread installs: throws CSeException(code, record). Never returns.
[[noreturn]] void SeTranslator(unsigned code, const platform::FaultRecord* record);

// Runs f() with SeTranslator installed on the calling thread and faults guarded: a fault inside f
// throws CSeException out of this call. The thread's previous translator is restored on the way out.
template <class F>
auto SeGuardedCall(F&& f) -> std::invoke_result_t<F&> {
  struct Restore {
    platform::FaultTranslator previous;
    ~Restore() { platform::SetFaultTranslator(previous); }
  } restore{platform::SetFaultTranslator(&SeTranslator)};
  return platform::RunGuarded(std::forward<F>(f));
}

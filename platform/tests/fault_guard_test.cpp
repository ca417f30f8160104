#include "platform/fault_guard.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <stdexcept>
#include <string>

namespace {

#ifndef TABULON_SANITIZED

// The sanitizers own the fault signals, so the sanitizer build leaves these tests out.

struct Fault {
  unsigned code;
  platform::FaultRecord record;
};

void ThrowFault(unsigned code, const platform::FaultRecord* record) { throw Fault{code, *record}; }

void DivideByZero() {
  volatile int dividend = 1;
  volatile int divisor = 0;
  volatile int quotient = dividend / divisor;
  (void)quotient;
}

class FaultGuardTest : public testing::Test {
 protected:
  void SetUp() override { previous_ = platform::SetFaultTranslator(ThrowFault); }
  void TearDown() override { platform::SetFaultTranslator(previous_); }
  platform::FaultTranslator previous_ = nullptr;
};

TEST_F(FaultGuardTest, NestedGuardsReturnToTheInnermost) {
  int innerFaults = 0;
  try {
    platform::RunGuarded([&] {
      try {
        platform::RunGuarded(DivideByZero);
      } catch (const Fault& fault) {
        EXPECT_EQ(platform::kExceptionIntDivideByZero, fault.code);
        EXPECT_EQ(SIGFPE, fault.record.signal);
        EXPECT_EQ(FPE_INTDIV, fault.record.signalCode);
        ++innerFaults;
      }
      EXPECT_EQ(std::string("ok"), platform::RunGuarded([] { return std::string("ok"); }));
      DivideByZero();  // the outer guard takes this one
    });
    ADD_FAILURE() << "the outer fault was not translated";
  } catch (const Fault& fault) {
    EXPECT_EQ(platform::kExceptionIntDivideByZero, fault.code);
  }
  EXPECT_EQ(1, innerFaults);
}

TEST_F(FaultGuardTest, CppExceptionsPassThroughAndLeaveNoGuardBehind) {
  EXPECT_THROW(platform::RunGuarded([] { throw std::logic_error("x"); }), std::logic_error);
  // With no guard left on the thread, a fault takes its default course.
  EXPECT_EXIT(DivideByZero(), testing::KilledBySignal(SIGFPE), "");
}

TEST_F(FaultGuardTest, ASentSignalIsNotAFault) {
  // kill(2) of SIGSEGV into a guarded region is no fault of the guarded code: default action.
  EXPECT_EXIT(platform::RunGuarded([] { raise(SIGSEGV); }), testing::KilledBySignal(SIGSEGV), "");
}

TEST(FaultGuardDeathTest, WithoutATranslatorTheProcessDiesOfTheSignal) {
  platform::SetFaultTranslator(nullptr);
  EXPECT_EXIT(platform::RunGuarded(DivideByZero), testing::KilledBySignal(SIGFPE), "");
}

#endif  // TABULON_SANITIZED

}  // namespace

/*
 * Checks the texts that CSeException makes from a fault code and an address, then raises real
 * processor faults and catches them as that exception. A function runs under SeGuardedCall; a
 * fault inside it reaches the caller as a CSeException carrying code and record, while ordinary
 * results and C++ exceptions pass through. FaultMessage wraps this for the tests and hands back
 * the code and the record on request.
 */
#include "common/se_exception.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

// Codes and names are pinned as pairs. The address is padded to eight hexadecimal digits: 0x40a1b2
// is printed as 0x0040a1b2.
TEST(CSeException, FormatMessageNamesEveryCodeOfTheTable) {
  const std::pair<unsigned, const char*> cases[] = {
      {0x80000001, "GUARD_PAGE"},          {0x80000002, "DATATYPE_MISALIGNMENT"},
      {0x80000003, "BREAKPOINT"},          {0x80000004, "SINGLE_STEP"},
      {0xC0000005, "ACCESS_VIOLATION"},    {0xC0000006, "IN_PAGE_ERROR"},
      {0xC0000008, "INVALID_HANDLE"},      {0xC000001D, "ILLEGAL_INSTRUCTION"},
      {0xC0000025, "NONCONTINUABLE_EXCEPTION"}, {0xC0000026, "INVALID_DISPOSITION"},
      {0xC000008C, "ARRAY_BOUNDS_EXCEEDED"}, {0xC000008D, "FLT_DENORMAL_OPERAND"},
      {0xC000008E, "FLT_DIVIDE_BY_ZERO"},  {0xC000008F, "FLT_INEXACT_RESULT"},
      {0xC0000090, "FLT_INVALID_OPERATION"}, {0xC0000091, "FLT_OVERFLOW"},
      {0xC0000092, "FLT_STACK_CHECK"},     {0xC0000093, "FLT_UNDERFLOW"},
      {0xC0000094, "INT_DIVIDE_BY_ZERO"},  {0xC0000095, "INT_OVERFLOW"},
      {0xC0000096, "PRIV_INSTRUCTION"},    {0xC00000FD, "STACK_OVERFLOW"},
  };
  platform::FaultRecord record;
  record.address = 0x40a1b2;
  for (const auto& [code, name] : cases) {
    CSeException e(code, &record);
    std::string text;
    unsigned help = 7;
    EXPECT_TRUE(e.FormatMessage(&text, &help));
    EXPECT_EQ(0u, help);
    char expected[100];
    std::snprintf(expected, sizeof expected, "Exception %s (0x%08x) at address 0x0040a1b2.", name, code);
    EXPECT_EQ(expected, text);
  }
  CSeException access(0xC0000005, &record);
  EXPECT_EQ("Exception ACCESS_VIOLATION (0xc0000005) at address 0x0040a1b2.", access.Message());
}

TEST(CSeException, UnknownCodesAndWideAddresses) {
  // The code is printed as a signed 32-bit number: 0xE06D7363 is 3765269347, and less 4294967296
  // that gives -529697949. The text is filled in although the result is false.
  CSeException unknown(0xE06D7363, nullptr);
  std::string text;
  EXPECT_FALSE(unknown.FormatMessage(&text));
  EXPECT_EQ("Unknown Se exception.Code: -529697949", text);
  EXPECT_STREQ("Unknown Se exception.Code: -529697949", unknown.what());

  platform::FaultRecord record;
  record.address = static_cast<std::uintptr_t>(0x7f12345678abULL);
  EXPECT_EQ("Exception INT_DIVIDE_BY_ZERO (0xc0000094) at address 0x7f12345678ab.",
            CSeException(0xC0000094, &record).Message());
}

// The text is delivered whole or not at all: a buffer without room for it and its terminator gets
// an empty string, not a cut text. A null record prints as address zero.
TEST(CSeException, GetErrorMessageNeedsRoomForTheWholeText) {
  CSeException e(0xC0000094, nullptr);
  char small[16];
  std::memset(small, 'x', sizeof small);
  unsigned help = 5;
  EXPECT_FALSE(e.GetErrorMessage(small, sizeof small, &help));
  EXPECT_STREQ("", small);
  EXPECT_EQ(0u, help);
  char large[200];
  EXPECT_TRUE(e.GetErrorMessage(large, sizeof large, nullptr));
  EXPECT_STREQ("Exception INT_DIVIDE_BY_ZERO (0xc0000094) at address 0x00000000.", large);
  const std::string whole = e.Message();
  char exact[100];
  EXPECT_FALSE(e.GetErrorMessage(exact, static_cast<unsigned>(whole.size())));  // no room for the NUL
  EXPECT_TRUE(e.GetErrorMessage(exact, static_cast<unsigned>(whole.size() + 1)));
}

TEST(CSeException, SeTranslatorThrowsByValue) {
  platform::FaultRecord record;
  record.address = 0x1234;
  try {
    SeTranslator(0xC0000005, &record);
  } catch (const platform::FrameworkException& e) {
    const auto* se = dynamic_cast<const CSeException*>(&e);
    ASSERT_NE(nullptr, se);
    EXPECT_EQ(0xC0000005u, se->GetSeCode());
    EXPECT_EQ(0x1234u, se->GetRecord().address);
  }
}

#ifndef TABULON_SANITIZED

// Real faults. The sanitizers own these signals, so the sanitizer build leaves them out.

void NullWrite() {
  // The pointer itself is volatile too, so the compiler can neither foresee the null nor drop the
  // write.
  volatile int* volatile target = nullptr;
  *target = 1;
}

int DivideByZero() {
  volatile int dividend = 7;
  volatile int divisor = 0;
  volatile int quotient = dividend / divisor;  // stored, so the division is never left out
  return quotient;
}

// Stays false throughout; being volatile, it must be read on each call, so the compiler cannot
// treat the recursion as endless.
volatile bool gStopRecursion = false;

// Each call takes at least 1024 bytes of stack. The addition after the inner call keeps it from
// becoming a tail call, which could reuse the frame and never overflow.
int Recurse(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (gStopRecursion) return 0;
  return Recurse(depth + 1) + frame[0];
}

// Runs f under SeGuardedCall and returns the message of the CSeException it threw ("" if none).
template <class F>
std::string FaultMessage(F f, unsigned* code = nullptr, platform::FaultRecord* record = nullptr) {
  try {
    SeGuardedCall(f);
  } catch (const CSeException& e) {
    if (code) *code = e.GetSeCode();
    if (record) *record = e.GetRecord();
    return e.Message();
  }
  return "";
}

// The second round shows that a thread can be guarded again after a fault. Round 0 fills slots 0
// and 1, round 1 slots 2 and 3, with the null write in the even ones.
TEST(FaultGuard, NullWriteAndDivisionByZeroTwiceInAWorkerThread) {
  std::string messages[4];
  unsigned codes[4] = {};
  platform::FaultRecord records[4];
  std::thread worker([&] {
    for (int round = 0; round < 2; ++round) {
      messages[2 * round] = FaultMessage(NullWrite, &codes[2 * round], &records[2 * round]);
      messages[2 * round + 1] = FaultMessage(DivideByZero, &codes[2 * round + 1], &records[2 * round + 1]);
    }
  });
  worker.join();
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(platform::kExceptionAccessViolation, codes[2 * round]);
    EXPECT_EQ(0u, records[2 * round].dataAddress);
    EXPECT_NE(0u, records[2 * round].address);
    EXPECT_EQ(0u, messages[2 * round].find("Exception ACCESS_VIOLATION (0xc0000005) at address 0x"))
        << messages[2 * round];
    EXPECT_EQ(platform::kExceptionIntDivideByZero, codes[2 * round + 1]);
    EXPECT_EQ(0u, messages[2 * round + 1].find("Exception INT_DIVIDE_BY_ZERO (0xc0000094) at address 0x"))
        << messages[2 * round + 1];
    // The address is the faulting instruction, printed in full.
    char address[32];
    // The full stop belongs to the text searched for, so an address with further digits would not
    // match.
    std::snprintf(address, sizeof address, "0x%08" PRIxPTR ".", records[2 * round + 1].address);
    EXPECT_NE(std::string::npos, messages[2 * round + 1].find(address));
  }
}

// A signal handler cannot run on an exhausted stack, so the worker thread needs a separate one for
// it. The second overflow shows that the first left the thread able to catch another.
TEST(FaultGuard, StackOverflowIsCaughtOnTheAlternateStack) {
  unsigned codes[2] = {};
  std::thread worker([&] {
    for (unsigned& code : codes) FaultMessage([] { Recurse(0); }, &code);
  });
  worker.join();
  EXPECT_EQ(platform::kExceptionStackOverflow, codes[0]);
  EXPECT_EQ(platform::kExceptionStackOverflow, codes[1]);
}

TEST(FaultGuard, MainThreadValuesAndExceptionsPassThrough) {
  EXPECT_EQ(42, SeGuardedCall([] { return 42; }));
  EXPECT_THROW(SeGuardedCall([] { throw std::runtime_error("x"); }), std::runtime_error);
  unsigned code = 0;
  FaultMessage(DivideByZero, &code);
  EXPECT_EQ(platform::kExceptionIntDivideByZero, code);
  // The translator is removed again on the way out of SeGuardedCall.
  EXPECT_EQ(nullptr, platform::SetFaultTranslator(nullptr));
}

TEST(FaultGuardDeathTest, UnguardedThreadDiesOfTheFault) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FaultMessage(NullWrite);  // the handlers are installed from here on
  // The guarded fault is caught, so the child must die of the second one, raised in a thread with
  // no guard: the installed handlers may not swallow it.
  EXPECT_EXIT(
      {
        FaultMessage(NullWrite);
        std::thread unguarded(NullWrite);
        unguarded.join();
      },
      testing::KilledBySignal(SIGSEGV), "");
  // The same thread outside its guard dies too.
  EXPECT_EXIT(
      {
        FaultMessage(DivideByZero);
        DivideByZero();
      },
      testing::KilledBySignal(SIGFPE), "");
}

#endif  // TABULON_SANITIZED

}  // namespace

/*
 * Keeps process-wide state of the Excel road in three independent atomics. The limit only drops
 * and the number formats only go off until ResetExcelProcessState restores both and zeroes the
 * count.
 */
#include "output/excel_process_state.h"

#include <atomic>

namespace {

constexpr int kRangeListLimit = 250;

std::atomic<int> g_rangeListLimit{kRangeListLimit};
std::atomic<bool> g_numberFormatsOn{true};
std::atomic<int> g_numberFormatCount{0};

}  // namespace

int RangeListLimit() { return g_rangeListLimit.load(std::memory_order_relaxed); }
void DropRangeListLimit() { g_rangeListLimit.store(1, std::memory_order_relaxed); }

bool NumberFormatsOn() { return g_numberFormatsOn.load(std::memory_order_relaxed); }
void TurnNumberFormatsOff() { g_numberFormatsOn.store(false, std::memory_order_relaxed); }
// The addition returns the old count, so the first caller gets 1.
int CountNumberFormat() { return g_numberFormatCount.fetch_add(1, std::memory_order_relaxed) + 1; }

void ResetExcelProcessState() {
  g_rangeListLimit.store(kRangeListLimit);
  g_numberFormatsOn.store(true);
  g_numberFormatCount.store(0);
}

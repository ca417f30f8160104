// State of the Excel road that outlives a conversion and is shared by every conversion of the
// process (a server converts several at once): the longest address list that Range takes, and the
// number-format switch with its counter. Each value only ever falls or counts up; all are atomic.
#pragma once

// Longest list of addresses handed to one Range call: 250, or 1 for the rest of the process once the
// application refused both list separators.
int RangeListLimit();
void DropRangeListLimit();

// Number formats are set until the first failure to set one turns them off for the process.
bool NumberFormatsOn();
void TurnNumberFormatsOff();
// Counts the number formats set since start; returns the new count.
int CountNumberFormat();

// Back to the state of a new process (tests only).
void ResetExcelProcessState();

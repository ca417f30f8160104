// A count of running console converters in the named shared memory "tabulon" (4096 bytes, the count
// in its first 32-bit word). Nobody reads the count for anything; it is kept for outside tools. The
// object is created with mode 0600, and its content is trusted for nothing but the count. Every
// failure means "not counted"; a run ended by the watchdog or a crash leaves the count raised.
#pragma once

// Adds one to the count (creating the object at 0 when it is new). Returns the descriptor that keeps
// the object open for the rest of the run, or -1 when nothing was counted.
int RaiseInstanceCount();
// Subtracts one when the count is above 0, and closes `handle` when it is not -1.
void LowerInstanceCount(int handle);

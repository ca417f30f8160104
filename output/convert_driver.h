// Test seam of the conversion driver (CReportBook::Convert2xls, declared with the reader).
#pragma once

#include <functional>

class CConvertEngine;
struct tagConvertChunkArgs;

// Called on the file road around each engine call, with the engine, the call's arguments and the
// chunk's number (from 0): `before` right before the call (tests raise the cancel flag or make the
// engine fail there), `after` once it returned (tests collect what the engine produced). Install
// only while no conversion runs; empty functions remove them.
struct ConvertDriverHooks {
  std::function<void(CConvertEngine& engine, tagConvertChunkArgs& args, int chunk)> before;
  std::function<void(CConvertEngine& engine, tagConvertChunkArgs& args, int chunk)> after;
};
void SetConvertDriverHooks(ConvertDriverHooks hooks);

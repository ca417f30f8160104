// What a call threw, for tests of the layout engine's failures.
#pragma once

#include <string>

#include "layout/engine_failure.h"

// The failure's code (0 when the call returned) and its text.
struct EngineThrown {
  int code = 0;
  std::string text;
};

template <typename Call>
EngineThrown EngineThrownBy(Call&& call) {
  try {
    call();
  } catch (const EngineFailure& failure) {
    return {failure.number(), failure.text()};
  }
  return {};
}

// What a call threw, for tests of the failures of the reader and the conversion.
#pragma once

#include <string>

#include "reader/report_failure.h"

// Whether the call threw a ReportFailure, and the failure's code (0 when the call returned), text and
// detail.
struct Thrown {
  bool raised = false;
  int code = 0;
  std::string text;
  std::string detail;
};

template <typename Call>
Thrown ThrownBy(Call&& call) {
  try {
    call();
  } catch (const ReportFailure& failure) {
    return {true, failure.number(), failure.text(), failure.detail()};
  }
  return {};
}

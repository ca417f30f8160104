// ReportFailure: the one way a failure of the report reader or of a conversion travels. The operation
// that fails throws it; every operation between passes it on unchanged; the entry point that drove the
// reader or the conversion (the console converter, the request engine's conversion job and preview)
// catches it and shows text(), deciding by code() where it must. Nothing is returned or stored beside
// it: a reader or a conversion keeps no error of its own.
//
// text() is the whole message, at most kMaxTextLength bytes: for a code, the code's own text, then the
// detail when there is one, then "(Error Code:%d)"; for kSeeErrorText, a text that says it all.
//
// It is no std::exception: the handlers that take faults (catch std::exception) must not take a
// report's failure for one.
#pragma once

#include <cstddef>
#include <string>

#include "reader/report_error.h"

class ReportFailure {
 public:
  // The texts fit the 1024-byte buffers they have always been shown from.
  static constexpr size_t kMaxTextLength = 1023;

  // The failure of `code` (kSeeErrorText: the unknown-reason text), told by the code's text. A
  // `detail` that says what in the report made it fail and where goes between the code's text and
  // "(Error Code:%d)", cut so that the text still ends with the code.
  explicit ReportFailure(ReportError code, std::string detail = std::string());
  // A failure told by `text` alone (code kSeeErrorText), cut to kMaxTextLength bytes; an empty text
  // still says something (the unknown-reason text).
  static ReportFailure OfText(std::string text);

  ReportError code() const { return code_; }
  // The code as users are shown it.
  int number() const { return static_cast<int>(code_); }
  const std::string& text() const { return text_; }
  // The detail given with the code (also inside text()); empty when none.
  const std::string& detail() const { return detail_; }

 private:
  ReportFailure() = default;

  ReportError code_ = ReportError::kSeeErrorText;
  std::string text_;
  std::string detail_;
};

// EngineFailure: how a failure of the layout engine leaves it. The failing operation throws it (the
// engine's Raise functions, layout/convert_engine.h); nothing in the engine catches it to go on,
// except where a pass tries a layout and falls back to another; it reaches the conversion driver,
// which turns it into the conversion's failure (a ReportFailure). The engine keeps no error of its
// own.
//
// text() is the whole message, at most kMaxTextLength bytes: for a code, the code's message, then the
// detail when there is one, then "(Error Code:%d)"; for kSeeErrorText, a text that says it all.
//
// It is no std::exception: the driver tells the engine's failures from its faults (framework and
// other exceptions) by type.
#pragma once

#include <cstddef>
#include <string>

#include "layout/engine_error.h"

class EngineFailure {
 public:
  static constexpr size_t kMaxTextLength = 1023;

  // The failure of `code` (kSeeErrorText: an empty text), told by the code's message. A `detail` that
  // says what in the report made it fail and where goes between the message and "(Error Code:%d)",
  // cut so that the text still ends with the code.
  explicit EngineFailure(EngineError code, const std::string& detail = std::string());
  // A failure told by `text` alone (code kSeeErrorText), cut to kMaxTextLength bytes.
  static EngineFailure OfText(std::string text);

  EngineError code() const { return code_; }
  int number() const { return static_cast<int>(code_); }
  const std::string& text() const { return text_; }

 private:
  EngineFailure() = default;

  EngineError code_ = EngineError::kSeeErrorText;
  std::string text_;
};

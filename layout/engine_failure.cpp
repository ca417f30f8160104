/*
 * Builds the text that an engine failure carries, along one of two paths. A failure made from a
 * code looks its sentence up in CodeMessage, which leaves the shared bug wording to BugMessage,
 * and then has CodedFailureText join sentence, detail and number within the length limit. A
 * failure made by OfText skips the lookup and keeps the caller's text, with no number added.
 */
#include "layout/engine_failure.h"

#include <string>
#include <utility>

#include "build_config.h"
#include "common/failure_text.h"

namespace {

// engineWord brings its own closing punctuation, since the text after it starts with a space:
// "engine." gives "convertion engine. Please download".
std::string BugMessage(const char* engineWord) {
  return std::string("Sorry!The convertion interrupted because of a bug of the current convertion ") +
         engineWord +
         " Please download the latest version and try again, If the problem still exists, Please "
         "contract the author at " +
         build_config::kSupportEmail + ". Thank you for your support";
}

// The message of a result code other than -1 (empty above 1000).
std::string CodeMessage(EngineError code) {
  const std::string support = build_config::kSupportEmail;
  switch (code) {
    case EngineError::kNoError: return "No error!";
    case EngineError::kColumnOrder:
    case EngineError::kColumnOutsideGrid:
    case EngineError::kCellCountMismatch: return BugMessage("engine.");
    case EngineError::kNoTableWidth: return "Fail to get width of table";
    case EngineError::kWrongPageCode: return "Encounter Wrong Page Code";
    case EngineError::kBeyondCapacity:
      return "Exceed the process capability of Tabulon, please contact " + support + " to adjust some parameter";
    case EngineError::kNoTagEnd:
      return "Failed to find the expected character '>'. Please contact " + support + " for more information";
    case EngineError::kNoTableEnd: return "Failed to find the expected string '&lt;/table>'";
    case EngineError::kDivPoolFull:
      return "DIV_INFO_LIST_LENGTH is too small. Please contact " + support + " and report this bug, Thank you!";
    case EngineError::kLayoutPoolFull:
      return "LAYOUT_ELEMENT_INFO_LIST_LENGTH is too small. Please contact " + support +
             " and report this bug, Thank you!";
    case EngineError::kCellTextBuffersFull:
      return "DEFAUlT_CELLTEXTBUFFER_NUMBER is too small. Please contact " + support +
             " and report this bug, Thank you!";
    case EngineError::kNoPageWidth: return "Fail to get width of page";
    case EngineError::kImpossibleCell:
    case EngineError::kContinuationCell: return BugMessage("engine for HTML.");
    case EngineError::kFault: return BugMessage("engine..");
    case EngineError::kNoClosingQuote: return "Can not find the expecting character \" ";
    // Codes without a case, such as kNoColumn (4), leave the switch for the two general answers
    // below.
    default: break;
  }
  // The comparison is strict: 1000 still gets the general sentence, 1001 gets an empty one.
  if (code > EngineError::kLastMessageCode) return std::string();
  return "Unknow reason, Please contact " + support;
}

}  // namespace

EngineFailure::EngineFailure(EngineError code, const std::string& detail) : code_(code) {
  // Returning here leaves text_ empty and drops detail; CodeMessage would otherwise answer -1 with
  // its general sentence.
  if (code == EngineError::kSeeErrorText) return;
  text_ = CodedFailureText(CodeMessage(code), detail, number(), kMaxTextLength);
}

// The private default constructor has already set the code to kSeeErrorText, so only the text is
// filled in; 1024 bytes are cut to 1023.
EngineFailure EngineFailure::OfText(std::string text) {
  EngineFailure failure;
  failure.text_ = std::move(text);
  if (failure.text_.size() > kMaxTextLength) failure.text_.resize(kMaxTextLength);
  return failure;
}

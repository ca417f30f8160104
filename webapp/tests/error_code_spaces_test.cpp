// The three spaces of error codes (the reader's and the conversion's ReportError, the layout engine's
// EngineError, the request engine's RequestError) give the same numbers other meanings. Every function
// that takes a code takes its own space's alone: a code of another space, or a bare number, does not
// compile. Checked here, where all three spaces are seen, when this file compiles.
#include <type_traits>
#include <utility>

#include "layout/convert_engine.h"
#include "layout/engine_failure.h"
#include "output/convert_options.h"
#include "reader/report_book.h"
#include "reader/report_failure.h"
#include "webapp/cgi_input.h"
#include "webapp/failure_status.h"
#include "webapp/request_error.h"

namespace {

// Whether `call(code)` compiles for a code of type Code; `call` is a generic lambda whose return type
// names the call, so that a call that does not compile makes it not invocable.
template <typename Code, typename Call>
constexpr bool Accepts(Call) {
  return std::is_invocable_v<Call, Code>;
}

// Whether `call` takes the codes of the space `Own` and neither another space's nor a bare int.
template <typename Own, typename Call>
constexpr bool TakesOnly(Call call) {
  return Accepts<Own>(call) && Accepts<ReportError>(call) == std::is_same_v<Own, ReportError> &&
         Accepts<EngineError>(call) == std::is_same_v<Own, EngineError> &&
         Accepts<RequestError>(call) == std::is_same_v<Own, RequestError> && !Accepts<int>(call);
}

// The reader and the conversion.
static_assert(TakesOnly<ReportError>([](auto code) -> decltype(CReportBook::Raise(code)) {}));
static_assert(TakesOnly<ReportError>([](auto code) -> decltype(CReportBook::RaiseDetail(code, "%d", 1)) {}));
static_assert(TakesOnly<ReportError>([](auto code) -> decltype(ReportFailure(code)) { return ReportFailure(code); }));

// The layout engine.
static_assert(TakesOnly<EngineError>([](auto code) -> decltype(std::declval<const CConvertEngine&>().Raise(code)) {}));
static_assert(TakesOnly<EngineError>(
    [](auto code) -> decltype(std::declval<const CConvertEngine&>().RaiseDetail(code, "detail")) {}));
static_assert(TakesOnly<EngineError>([](auto code) -> decltype(EngineFailure(code)) { return EngineFailure(code); }));

// The request engine.
static_assert(TakesOnly<RequestError>([](auto code) -> decltype(std::declval<CgiInput&>().SetError(code)) {}));
static_assert(TakesOnly<RequestError>([](auto code) -> decltype(std::declval<ConvertOptions&>().GetErrorText(code)) {
  return false;
}));
static_assert(TakesOnly<RequestError>([](auto code) -> decltype(FormatRequestError(code)) { return {}; }));
static_assert(TakesOnly<RequestError>([](auto code) -> decltype(StatusOfRequestError(code)) { return {}; }));

}  // namespace

// Runs the server's parsers of request text (dates, percent-decoding, the task marker and task
// queries, CGI variable names) over arbitrary bytes, checking the invariants they promise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "server/cgi_env_list.h"
#include "server/http_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  int64_t time = 0;
  if (ParseHttpDate(text, &time)) {
    // A date read back from its own formatting is the same instant.
    int64_t again = 0;
    if (time >= 0 && time < 253402300800 && (!ParseHttpDate(FormatHttpDate(time), &again) || again != time)) {
      std::abort();
    }
  }
  if (UrlDecode(text, false).size() > text.size()) std::abort();
  const std::string encoded = EncodeUrlPath(text);
  if (UrlDecode(encoded, false) != text && text.find('%') == std::string::npos) std::abort();

  std::string query = text;
  uint16_t id = 0;
  std::string key;
  const bool usable = TakeTaskMarker(&query, &id, &key);
  if (query.size() > text.size() || (!key.empty() && (!usable || !IsTaskKey(key)))) std::abort();
  ParseTaskQuery(text, &id, &key);

  CCgiEnvList env;
  env.AddVar(HeaderToCgiVar(text), text);
  env.AddVar("A", "b");
  if (env.MakeEnvBlock().size() != env.byte_count()) std::abort();
  return 0;
}

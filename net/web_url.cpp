/*
 * Splits a URL with libcurl's URL parser, then lower-cases scheme and host, strips IPv6 brackets
 * and turns the port into a number. The caller's WebUrl is assigned only after every check has
 * passed, so a false return leaves it untouched.
 */
#include "net/web_url.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

#include "net/http_client.h"
#include "platform/ascii_text.h"

namespace platform {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

bool GetPart(CURLU* url, CURLUPart part, unsigned flags, std::string* out) {
  char* text = nullptr;
  // libcurl allocates the text, which must go back through curl_free once copied; on failure `out`
  // keeps its value.
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return false;
  *out = text;
  curl_free(text);
  return true;
}

}  // namespace

bool ParseWebUrl(const std::string& url, WebUrl* out) {
  HttpGlobalInit();
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_ALLOW_SPACE) != CURLUE_OK) {
    return false;
  }
  WebUrl result;
  std::string port;
  if (!GetPart(handle.get(), CURLUPART_SCHEME, 0, &result.scheme) ||
      !GetPart(handle.get(), CURLUPART_HOST, 0, &result.host) ||
      !GetPart(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT, &port) ||
      !GetPart(handle.get(), CURLUPART_PATH, 0, &result.path)) {
    return false;
  }
  result.scheme = Lower(std::move(result.scheme));
  result.host = Lower(std::move(result.host));
  if ((result.scheme != "http" && result.scheme != "https") || result.host.empty()) return false;
  // "[::1]" has five characters, so substr(1, 3) leaves "::1".
  if (result.host.size() > 2 && result.host.front() == '[' && result.host.back() == ']') {
    result.host = result.host.substr(1, result.host.size() - 2);
  }
  result.port = std::atoi(port.c_str());
  if (result.path.empty()) result.path = "/";
  *out = std::move(result);
  return true;
}

}  // namespace platform

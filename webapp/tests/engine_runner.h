// Runs CgiEngine::DoConvert in the test process on a request made of CGI variables and a body, and
// returns the whole response, for tests that need what the built program cannot give (a logged-on
// administrator, the task's cancel word).
#pragma once

#include <atomic>
#include <string>

#include "webapp/cgi_engine.h"
#include "webapp/cgi_input.h"
#include "webapp/cgi_output.h"
#include "webapp/tests/cgi_request_support.h"

namespace webapp_test {

class StringSink : public CgiOutputSink {
 public:
  bool Write(const char* data, size_t size) override {
    text.append(data, size);
    return true;
  }
  bool Reset() override {
    text.clear();
    return true;
  }
  std::string text;
};

struct EngineResponse {
  std::string head;  // the header lines
  std::string body;
  std::string whole;
};

inline EngineResponse RunEngine(const Variables& variables, const std::string& body = "", bool loggedOn = false,
                                std::atomic<int32_t>* cancel = nullptr) {
  const std::string block = EnvironmentBlock(variables);
  CgiInputWeb input(block.c_str(), body.data(), static_cast<int64_t>(body.size()));
  StringSink sink;
  CgiEngine engine;
  engine.SetLoggedOnForTesting(loggedOn);
  std::atomic<int32_t> ownCancel{0};
  std::atomic<int32_t> progress{0};
  std::atomic<int32_t> stamp{0};
  char trace[1024] = {};
  engine.DoConvert(false, &sink, &input, cancel != nullptr ? cancel : &ownCancel, &progress, trace, sizeof trace, 1,
                   0, 7, &stamp, 0);
  EngineResponse response;
  response.whole = sink.text;
  size_t split = sink.text.find("\n\n");
  size_t skip = 2;
  const size_t crlf = sink.text.find("\r\n\r\n");
  if (crlf != std::string::npos && (split == std::string::npos || crlf < split)) {
    split = crlf;
    skip = 4;
  }
  if (split != std::string::npos) {
    response.head = sink.text.substr(0, split);
    response.body = sink.text.substr(split + skip);
  }
  return response;
}

// A GET of the converter's numbered path (no inline-download redirect) with `query`.
inline Variables GetRequest(const std::string& query, Variables more = {}) {
  more.insert(more.begin(), {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", query}, {"SCRIPT_NAME", "/tabulon000001"}});
  return more;
}

// A form POST to the converter; the body goes to RunEngine.
inline Variables PostRequest(const std::string& body, Variables more = {}) {
  more.insert(more.begin(), {{"REQUEST_METHOD", "POST"},
                             {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
                             {"CONTENT_LENGTH", std::to_string(body.size())},
                             {"SCRIPT_NAME", "/tabulon.exe"}});
  return more;
}

}  // namespace webapp_test

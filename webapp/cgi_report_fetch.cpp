// Report-server forms: a parameter form that the console rewrote posts (or gets) to the converter with
// its target in `originaction`; the converter forwards the fields there as the browser would have,
// and converts the answer.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/report_download.h"
#include "common/text_scan.h"
#include "net/http_client.h"
#include "net/web_url.h"
#include "webapp/cgi_engine.h"
#include "webapp/report_fetch.h"

namespace {

void PutText(char* buffer, unsigned size, const std::string& text) {
  if (buffer == nullptr || size == 0) return;
  const size_t length = std::min<size_t>(text.size(), size - 1);
  std::memcpy(buffer, text.data(), length);
  buffer[length] = '\0';
}

// A URL for an error text: control bytes are shown as '?', so the text stays one line.
std::string Printable(const std::string& url) {
  std::string text = url;
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return text;
}

// Receives the report server's answer: a status outside 2xx is refused with its text; otherwise the
// body goes into a new download file.
class ReportServerSink : public platform::HttpBodySink {
 public:
  ReportServerSink(char* buffer, unsigned size, const std::string& path)
      : buffer_(buffer), size_(size), path_(path) {}

  bool OnResponse(const platform::HttpResponseInfo& info) override {
    if (info.status < 200 || info.status > 299) {
      char code[32];
      std::snprintf(code, sizeof code, "%ld", info.status);
      Fail("Fail to get valid output from report server (" + Printable(path_) +
           "). Error Message: HTTP Status Code: " + code);
      return false;
    }
    if (!file_.Create(buffer_, size_, DownloadExtension(info), "Runtime exception:", info.contentLength)) {
      failed_ = true;
      return false;
    }
    return true;
  }
  bool OnData(const char* data, size_t length) override {
    std::string error;
    if (file_.Write(data, length, &error)) return true;
    Fail(file_.no_room() ? error : "Runtime exception:" + error);
    return false;
  }
  void Fail(const std::string& text) {
    PutText(buffer_, size_, text);
    failed_ = true;
  }
  bool failed() const { return failed_; }
  DownloadFile& file() { return file_; }

 private:
  char* buffer_;
  unsigned size_;
  std::string path_;
  bool failed_ = false;  // a text is in the buffer
  DownloadFile file_;
};

}  // namespace

std::string RemoveFormField(const std::string& data, const char* name) {
  const std::string key = std::string(name) + "=";
  size_t at = 0;
  for (;;) {
    if (data.compare(at, key.size(), key) == 0) {
      const size_t amp = data.find('&', at);
      if (amp != std::string::npos) return data.substr(0, at) + data.substr(amp + 1);
      // The last field: the data ends with the field before it.
      return data.substr(0, at > 0 ? at - 1 : 0);
    }
    const size_t amp = data.find('&', at);
    if (amp == std::string::npos) return data;
    at = amp + 1;
  }
}

bool FetchFromReportServer(char* buffer, unsigned size, const char* url, const std::string& data,
                           const char* contentType, const char* cookie, const char* cookieHost) {
  std::string address = url != nullptr ? url : "";
  // Only a URL without a scheme gets "http://": an https target is posted as https.
  if (!StartsWithNoCase(address.c_str(), "http://") && !StartsWithNoCase(address.c_str(), "https://")) {
    address = "http://" + address;
  }
  const size_t hostStart = address.find("://") + 3;
  const size_t slash = address.find('/', hostStart);
  platform::WebUrl parsed;
  if (slash == std::string::npos || !platform::ParseWebUrl(address, &parsed)) {
    PutText(buffer, size, "Invalid Redirect URL :" + Printable(address));
    return false;
  }
  const std::string path = address.substr(slash);

  platform::HttpRequest request;
  request.url = address;
  request.userAgent = "Tabulon Agent";
  request.headers = {"Cache-Control: no-cache", "Pragma: no-cache"};
  request.post = true;
  request.postData = data;
  request.postContentType = contentType != nullptr ? contentType : "";
  const ForwardedCookies cookies = ForwardCookies(address.c_str(), cookie, cookieHost);
  request.cookie = cookies.header;
  request.cookieAllowed = [cookies](const std::string& next) { return cookies.Allows(next); };
  request.connectTimeoutMs = 10000;
  request.lowSpeedTimeS = 2400;
  request.totalTimeoutS = 2400;
  request.bufferSize = 128 * 1024;
  request.maxRedirects = 5;
  request.caFile = GetDownloadCaFile();

  ReportServerSink sink(buffer, size, path);
  const platform::HttpResult result = platform::HttpGet(request, sink);
  bool ok = false;
  switch (result.outcome) {
    case platform::HttpOutcome::kOk:
      ok = sink.file().Complete(buffer, size, "Runtime exception:");
      break;
    case platform::HttpOutcome::kStopped:
      if (!sink.failed()) PutText(buffer, size, kDownloadStoppedText);
      break;
    case platform::HttpOutcome::kReadFailed:
      PutText(buffer, size, "Runtime exception:" + result.message);
      break;
    case platform::HttpOutcome::kNotAdmitted:
      PutText(buffer, size, result.message);
      break;
    case platform::HttpOutcome::kSetupFailed:
    case platform::HttpOutcome::kRefusedUrl:
    case platform::HttpOutcome::kTransferFailed:
      PutText(buffer, size,
              "Fail to connect to report server. Please make sure target server (" + parsed.host + ":" +
                  std::to_string(parsed.port) + ") is running. Error message:" + result.message);
      break;
  }
  return ok;  // a file the failure left half written is removed with the sink
}

bool CgiEngine::PostReportForm(char* buffer, unsigned size, const char* target, ConvertOptions* options,
                               const char* cookie) {
  Trace("Before_PostReportForm");
  std::string data;
  options->BuildQueryString(&data);
  data = RemoveFormField(data, "originaction");
  data = RemoveFormField(data, "job");
  const char* method = Env("REQUEST_METHOD");
  bool ok = false;
  if (method != nullptr && std::strcmp(method, "GET") == 0) {
    std::string url = target;
    if (url.empty() || url.back() != '?') url += '?';
    url += data;
    ok = GetHttpFile(buffer, size, url.c_str(), cookie, 1, Env("HTTP_HOST"));
  } else {
    ok = FetchFromReportServer(buffer, size, target, data, "application/x-www-form-urlencoded", cookie,
                               Env("HTTP_HOST"));
  }
  if (!ok && cancel_ != nullptr && cancel_->load() != 0) PutText(buffer, size, kDownloadStoppedText);
  return ok;
}

// Fetching a URL over HTTP or HTTPS: a libcurl transfer for the library and secure routes, and a bare
// TCP exchange for the plain-socket route.
//
// Every call owns its handle and socket; calls may run at once on any number of threads. Nothing is
// shared between calls: no cookie store, no connection cache.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform {

// Initialises libcurl for the process. Call once from main before any thread starts; HttpGet also
// calls it (once) for programs and tests that did not.
void HttpGlobalInit();

struct HttpRequest {
  std::string url;  // http or https only; anything else is refused
  std::string userAgent;
  std::vector<std::string> headers;  // extra request header lines ("Name: value")
  // The Cookie header text. It is sent with the first request and with a redirected request only when
  // `cookieAllowed` accepts the URL of that request (no function: never after a redirect).
  std::string cookie;
  std::function<bool(const std::string& url)> cookieAllowed;
  bool useEnvironmentProxy = false;  // false: a direct connection, whatever the environment says
  long connectTimeoutMs = 0;         // 0: the library's default
  long lowSpeedTimeS = 0;            // abort when under 1 byte/s for this many seconds; 0: never
  long totalTimeoutS = 0;            // abort when the whole fetch, redirects included, takes longer; 0: never
  long bufferSize = 0;               // preferred size of the pieces handed to the sink; 0: default
  int maxRedirects = 10;             // redirects are followed to http and https URLs only, and
                                     // never from https back to http; each one's URL passes the
                                     // thread's URL check (platform::ScopedUrlCheck) as the first
                                     // does, and each address connected its connection check
  // A bundle of certificates to trust instead of the system's store (tests). Verification of the
  // peer and of the host name is always on.
  std::string caFile;
  // With `post`, the first request is a POST of `postData` with the header "Content-Type: " +
  // `postContentType`. A redirect answered 307 or 308 repeats the POST; any other redirect is
  // followed with a GET without the body, as browsers do.
  bool post = false;
  std::string postData;
  std::string postContentType;
};

struct HttpResponseInfo {
  long status = 0;
  bool hasContentType = false;
  std::string contentType;  // as the server sent it, parameters included
  int64_t contentLength = -1;  // the body's length as the server announced it; -1 when it did not
};

// Receives the final response. OnResponse is called exactly once before any body byte, also for an
// empty body; returning false from either function stops the transfer (outcome kStopped).
class HttpBodySink {
 public:
  virtual ~HttpBodySink() = default;
  virtual bool OnResponse(const HttpResponseInfo& info) = 0;
  virtual bool OnData(const char* data, size_t size) = 0;
};

enum class HttpOutcome {
  kOk,
  kSetupFailed,     // no handle could be made
  kRefusedUrl,      // a scheme other than http/https, control bytes, a redirect elsewhere or from https to http
  kTransferFailed,  // no response: name lookup, connection, TLS (certificate) or send failed
  kReadFailed,      // the response began but its body could not be read to the end
  kStopped,         // the sink refused
  kNotAdmitted,     // the thread's URL check refused a request's URL, or its connection check every
                    // address of a request's host; `message` is the refusal's text
};

struct HttpResult {
  HttpOutcome outcome = HttpOutcome::kOk;
  std::string message;  // the library's text for a failure
  long status = 0;      // of the final response, when one was seen
  bool cancelled = false;  // stopped (kStopped) by the thread's cancel word, not by the sink
};

HttpResult HttpGet(const HttpRequest& request, HttpBodySink& sink);

// While an object lives, every HTTP transfer of the calling thread (HttpGet) checks `*cancel` about
// once a second and between pieces, and stops with the outcome kStopped as soon as it is non-zero.
// Nests: the previous word is in force again when the object goes.
class ScopedHttpCancel {
 public:
  explicit ScopedHttpCancel(const std::atomic<int32_t>* cancel);
  ~ScopedHttpCancel();
  ScopedHttpCancel(const ScopedHttpCancel&) = delete;
  ScopedHttpCancel& operator=(const ScopedHttpCancel&) = delete;

 private:
  const std::atomic<int32_t>* previous_;
};

// The plain-socket exchange: resolve `host` (a numeric address is used as it is, never looked up in
// reverse), connect to `port`, send `request` as it stands, call `onSent`, then hand every received
// piece (at most `pieceSize` bytes) to `onData` until the peer closes. A receive that sees no byte for
// `receiveTimeoutS` seconds (0: wait for ever) fails, and so does an exchange that takes more than
// `totalTimeoutS` seconds in all (0: no limit), with the step it was in and ETIMEDOUT. The thread's
// cancel word (ScopedHttpCancel) is checked about once a second while connecting and receiving: a
// non-zero word ends the exchange with kCancelled.
// The thread's connection check sees every address before it is connected: when it refuses every
// address of the host, the step is kNotAdmitted with RefusedAddressText in `refusal`.
struct SocketResult {
  enum Step { kOk, kResolve, kSocket, kConnect, kSend, kReceive, kStopped, kCancelled, kNotAdmitted } step = kOk;
  int error = 0;  // errno, or the getaddrinfo code for kResolve
  std::string refusal;
};
SocketResult SocketExchange(const std::string& host, int port, const std::string& request, size_t pieceSize,
                            int receiveTimeoutS, const std::function<bool()>& onSent,
                            const std::function<bool(const char*, size_t)>& onData, int totalTimeoutS = 0);

}  // namespace platform

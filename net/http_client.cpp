#include "net/http_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "net/connect_policy.h"
#include "net/web_url.h"
#include "platform/ascii_text.h"

namespace platform {
namespace {

bool StartsWithNoCase(const std::string& text, const char* prefix) {
  const size_t length = std::strlen(prefix);
  if (text.size() < length) return false;
  for (size_t i = 0; i < length; ++i) {
    if (Lower(text[i]) != prefix[i]) return false;
  }
  return true;
}

bool IsWebUrl(const std::string& url) {
  return (StartsWithNoCase(url, "http://") || StartsWithNoCase(url, "https://")) && !HasControlBytes(url);
}

struct Transfer {
  CURL* curl = nullptr;
  HttpBodySink* sink = nullptr;
  bool decided = false;     // this hop's response head has been looked at
  bool redirect = false;    // this hop is a redirect whose body is dropped
  bool responded = false;   // the sink has the final response
  bool stopped = false;     // the sink refused, or the cancel word was set
  bool cancelled = false;   // the cancel word was set
  // The thread's connection check (or null), the host of the hop under way, and the text of the
  // first address the check refused in this hop.
  const ConnectCheck* check = nullptr;
  std::string host;
  std::string refusal;
  const std::atomic<int32_t>* cancel = nullptr;  // the thread's cancel word, or null
};

thread_local const std::atomic<int32_t>* t_cancel = nullptr;

// Progress callback: a non-zero cancel word ends the transfer.
int CheckCancel(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(context);
  if (transfer->cancel != nullptr && transfer->cancel->load() != 0) {
    transfer->stopped = true;
    transfer->cancelled = true;
    return 1;
  }
  return 0;
}

// Opens every socket of a transfer: the thread's connection check sees each address before it is
// connected, so a refused address is never reached.
curl_socket_t OpenCheckedSocket(void* context, curlsocktype purpose, struct curl_sockaddr* address) {
  auto* transfer = static_cast<Transfer*>(context);
  if (purpose == CURLSOCKTYPE_IPCXN && transfer->check != nullptr &&
      !(*transfer->check)(transfer->host, &address->addr)) {
    if (transfer->refusal.empty()) transfer->refusal = RefusedAddressText(transfer->host, &address->addr);
    return CURL_SOCKET_BAD;
  }
  const int fd = ::socket(address->family, address->socktype, address->protocol);
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

void CollectInfo(CURL* curl, HttpResponseInfo* info) {
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &info->status);
  const char* type = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr) {
    info->hasContentType = true;
    info->contentType = type;
  }
  curl_off_t length = -1;
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
    info->contentLength = static_cast<int64_t>(length);
  }
}

// A 3xx answer with a Location. While its body arrives the library has not yet resolved the
// redirect URL (it does so once the transfer is done), so the header itself is asked for.
bool IsRedirect(CURL* curl) {
  long status = 0;
  const char* location = nullptr;
  curl_header* header = nullptr;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 300 || status >= 400) return false;
  return (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) ||
         curl_easy_header(curl, "Location", 0, CURLH_HEADER, -1, &header) == CURLHE_OK;
}

bool Respond(Transfer* transfer) {
  HttpResponseInfo info;
  CollectInfo(transfer->curl, &info);
  transfer->responded = true;
  if (!transfer->sink->OnResponse(info)) transfer->stopped = true;
  return !transfer->stopped;
}

size_t WriteBody(char* data, size_t size, size_t count, void* context) {
  auto* transfer = static_cast<Transfer*>(context);
  const size_t bytes = size * count;
  if (!transfer->decided) {
    transfer->decided = true;
    transfer->redirect = IsRedirect(transfer->curl);
    if (!transfer->redirect && !Respond(transfer)) return 0;
  }
  if (transfer->redirect) return bytes;
  if (bytes > 0 && !transfer->sink->OnData(data, bytes)) {
    transfer->stopped = true;
    return 0;
  }
  return bytes;
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

}  // namespace

void HttpGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpResult HttpGet(const HttpRequest& request, HttpBodySink& sink) {
  HttpResult result;
  if (!IsWebUrl(request.url)) {
    result.outcome = HttpOutcome::kRefusedUrl;
    result.message = "Only http and https URLs without control characters can be fetched";
    return result;
  }
  HttpGlobalInit();
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const std::string& line : request.headers) {
    curl_slist* list = curl_slist_append(headers.get(), line.c_str());
    if (list == nullptr) {
      handle.reset();
      break;
    }
    headers.release();  // `list` is the same list, one line longer
    headers.reset(list);
  }
  if (!handle) {
    result.outcome = HttpOutcome::kSetupFailed;
    result.message = "Out of memory";
    return result;
  }
  CURL* curl = handle.get();
  char errorText[CURL_ERROR_SIZE] = "";
  Transfer transfer;
  transfer.curl = curl;
  transfer.sink = &sink;
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, request.caFile.c_str());
  if (!request.userAgent.empty()) curl_easy_setopt(curl, CURLOPT_USERAGENT, request.userAgent.c_str());
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  transfer.check = CurrentConnectCheck();
  if (transfer.check != nullptr) {
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, OpenCheckedSocket);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &transfer);
  }
  // A proxy would hide the address the request goes to from the connection check.
  if (!request.useEnvironmentProxy || transfer.check != nullptr) {
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  }
  if (request.connectTimeoutMs > 0) curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, request.connectTimeoutMs);
  if (request.lowSpeedTimeS > 0) {
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, request.lowSpeedTimeS);
  }
  if (request.bufferSize > 0) curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, request.bufferSize);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  transfer.cancel = t_cancel;
  if (transfer.cancel != nullptr) {
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, CheckCancel);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  }
  // The POST's own header list: the caller's lines and the body's Content-Type.
  std::unique_ptr<curl_slist, SlistDeleter> postHeaders;
  if (request.post) {
    for (const std::string& line : request.headers) {
      curl_slist* list = curl_slist_append(postHeaders.get(), line.c_str());
      if (list == nullptr) break;
      postHeaders.release();
      postHeaders.reset(list);
    }
    curl_slist* list = curl_slist_append(postHeaders.get(), ("Content-Type: " + request.postContentType).c_str());
    if (list != nullptr) {
      postHeaders.release();
      postHeaders.reset(list);
    }
  }
  bool posting = request.post;

  // Redirects are followed here rather than by the library, so that each hop's URL is checked and the
  // cookie goes only where the caller allows it.
  std::string url = request.url;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(request.totalTimeoutS);
  for (int hop = 0;; ++hop) {
    if (request.totalTimeoutS > 0) {
      // What is left of the whole fetch's time (the library counts per transfer, and a redirect is
      // a transfer of its own); at least a millisecond, as 0 would mean no limit.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(left.count(), 1)));
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    if (posting) {
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.postData.size()));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.postData.data());
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, postHeaders.get());
    } else if (request.post) {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    }
    const bool sendCookie =
        !request.cookie.empty() && (hop == 0 || (request.cookieAllowed && request.cookieAllowed(url)));
    curl_easy_setopt(curl, CURLOPT_COOKIE, sendCookie ? request.cookie.c_str() : nullptr);
    // Every request, a redirect's as the first, goes only where the thread's URL check admits it.
    if (const UrlCheck* admit = CurrentUrlCheck()) {
      std::string reason;
      if (!(*admit)(url, &reason)) {
        result.outcome = HttpOutcome::kNotAdmitted;
        result.message = reason;
        return result;
      }
    }
    transfer.decided = false;
    transfer.redirect = false;
    transfer.refusal.clear();
    WebUrl parsed;
    transfer.host = ParseWebUrl(url, &parsed) ? parsed.host : std::string();
    errorText[0] = '\0';
    const CURLcode code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    if (code != CURLE_OK) {
      if (!transfer.refusal.empty() && !transfer.responded) {
        result.outcome = HttpOutcome::kNotAdmitted;
        result.message = transfer.refusal;
      } else if (transfer.stopped) {
        result.outcome = HttpOutcome::kStopped;
        result.cancelled = transfer.cancelled;
      } else {
        result.outcome = transfer.responded ? HttpOutcome::kReadFailed : HttpOutcome::kTransferFailed;
        result.message = errorText[0] != '\0' ? errorText : curl_easy_strerror(code);
      }
      return result;
    }
    if (!transfer.decided && IsRedirect(curl)) transfer.redirect = true;
    if (!transfer.redirect) break;
    const char* location = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
    std::string next = location != nullptr ? location : "";
    // Once on https, a redirect may not lead back to plain http: the report would travel unencrypted.
    const bool downgrade = StartsWithNoCase(url, "https://") && !StartsWithNoCase(next, "https://");
    if (!IsWebUrl(next) || downgrade || hop + 1 > request.maxRedirects) {
      result.outcome = HttpOutcome::kRefusedUrl;
      result.message = hop + 1 > request.maxRedirects ? "Too many redirects"
                       : downgrade                     ? "Redirected from https to plain http"
                                                       : "Redirected to a refused URL";
      return result;
    }
    url = std::move(next);
    if (result.status != 307 && result.status != 308) posting = false;
  }
  if (!transfer.responded && !Respond(&transfer)) {
    result.outcome = HttpOutcome::kStopped;
    return result;
  }
  if (transfer.stopped) result.outcome = HttpOutcome::kStopped;
  return result;
}

ScopedHttpCancel::ScopedHttpCancel(const std::atomic<int32_t>* cancel) : previous_(t_cancel) { t_cancel = cancel; }

ScopedHttpCancel::~ScopedHttpCancel() { t_cancel = previous_; }

SocketResult SocketExchange(const std::string& host, int port, const std::string& request, size_t pieceSize,
                            int receiveTimeoutS, const std::function<bool()>& onSent,
                            const std::function<bool(const char*, size_t)>& onData, int totalTimeoutS) {
  SocketResult result;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline =
      totalTimeoutS > 0 ? Clock::now() + std::chrono::seconds(totalTimeoutS) : Clock::time_point::max();
  const std::atomic<int32_t>* cancel = t_cancel;
  const auto cancelled = [cancel] { return cancel != nullptr && cancel->load() != 0; };
  // Waits up to `limit` for `events` on `fd`, in slices of a second so that the cancel word and the
  // whole exchange's deadline are seen: 1 ready, 0 `limit` passed, -1 cancelled, -2 past the deadline.
  const auto wait = [&](int fd, short events, Clock::time_point limit) {
    for (;;) {
      if (cancelled()) return -1;
      const Clock::time_point now = Clock::now();
      if (now >= deadline) return -2;
      if (now >= limit) return 0;
      const auto slice = std::min({limit, deadline, now + std::chrono::seconds(1)}) - now;
      pollfd ready = {fd, events, 0};
      const int n = ::poll(&ready, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(slice).count()) + 1);
      if (n > 0) return 1;
      if (n < 0 && errno != EINTR) return 1;  // the next call on the socket reports the error
    }
  };
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int lookup = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (lookup != 0 || found == nullptr) {
    result.step = SocketResult::kResolve;
    result.error = lookup == EAI_SYSTEM ? errno : lookup;
    return result;
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, freeaddrinfo);
  int fd = -1;
  result.step = SocketResult::kSocket;
  const ConnectCheck* check = CurrentConnectCheck();
  for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
    if (check != nullptr && !(*check)(host, address->ai_addr)) {
      if (result.refusal.empty()) result.refusal = RefusedAddressText(host, address->ai_addr);
      continue;
    }
    const int candidate =
        ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, address->ai_protocol);
    if (candidate < 0) {
      result.error = errno;
      continue;
    }
    // Connecting without blocking, so that a stop or the deadline is seen while the peer is silent; the
    // kernel's own connect time-out still ends a connection that is never answered.
    int error = ::connect(candidate, address->ai_addr, address->ai_addrlen) == 0 ? 0 : errno;
    if (error == EINPROGRESS) {
      const int ready = wait(candidate, POLLOUT, Clock::time_point::max());
      if (ready < 0) {
        ::close(candidate);
        result.step = ready == -1 ? SocketResult::kCancelled : SocketResult::kConnect;
        result.error = ready == -1 ? ECANCELED : ETIMEDOUT;
        return result;
      }
      socklen_t length = sizeof error;
      if (::getsockopt(candidate, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    }
    if (error == 0) {
      fd = candidate;
      break;
    }
    result.step = SocketResult::kConnect;
    result.error = error;
    ::close(candidate);
  }
  if (fd < 0) {
    // Only refusals: the host has no address this thread may connect to.
    if (!result.refusal.empty() && result.step == SocketResult::kSocket && result.error == 0) {
      result.step = SocketResult::kNotAdmitted;
    }
    return result;
  }
  FdCloser closer(fd);
  result = SocketResult();

  const char* p = request.data();
  size_t left = request.size();
  while (left > 0) {
    const ssize_t sent = ::send(fd, p, left, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        const int ready = wait(fd, POLLOUT, Clock::time_point::max());
        if (ready == -1) return SocketResult{SocketResult::kCancelled, ECANCELED, {}};
        if (ready == -2) return SocketResult{SocketResult::kSend, ETIMEDOUT, {}};
        continue;
      }
      result.step = SocketResult::kSend;
      result.error = errno;
      return result;
    }
    p += sent;
    left -= static_cast<size_t>(sent);
  }
  if (!onSent()) {
    result.step = SocketResult::kStopped;
    return result;
  }
  std::vector<char> piece(pieceSize > 0 ? pieceSize : 512);
  for (;;) {
    const Clock::time_point quiet =
        receiveTimeoutS > 0 ? Clock::now() + std::chrono::seconds(receiveTimeoutS) : Clock::time_point::max();
    const int ready = wait(fd, POLLIN, quiet);
    if (ready == -1) return SocketResult{SocketResult::kCancelled, ECANCELED, {}};
    if (ready <= 0) return SocketResult{SocketResult::kReceive, ETIMEDOUT, {}};
    const ssize_t received = ::recv(fd, piece.data(), piece.size(), 0);
    if (received == 0) return result;
    if (received < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      result.step = SocketResult::kReceive;
      result.error = errno;
      return result;
    }
    if (!onData(piece.data(), static_cast<size_t>(received))) {
      result.step = SocketResult::kStopped;
      return result;
    }
  }
}

}  // namespace platform

/*
 * Fetches a report over HTTP or HTTPS into a temporary file; GetHttpFile gives back either the
 * file's path or an error text in the same caller buffer, and its bool result tells which. It
 * chooses between three routes: a bare socket exchange, a library session that can forward
 * cookies, and a secure one. Each route writes through a DownloadFile, which names the file,
 * applies the size limit and deletes the file on destruction unless Finish succeeded. A sink or
 * callback that returns false stops the transfer after leaving its reason behind, so the route
 * must not overwrite that text. A per-thread flag for claiming room and a mutex-guarded CA file
 * path are the shared state.
 */
#include "common/report_download.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "common/mime_types.h"
#include "common/registry_settings.h"
#include "common/system_utils.h"
#include "common/text_scan.h"
#include "net/connect_policy.h"
#include "net/http_client.h"
#include "platform/ascii_text.h"
#include "platform/file.h"

namespace {

// The text is 82 characters long, and GetHttpFileBySession counts on that number when it tests
// whether the tip still fits; change both together.
constexpr char kTips[] = " Tips: please append &useie=no to the URL or append -useie:no to the command line.";
// GetHttpsFile refuses a length equal to this value, so the longest URL it takes is kMaxUrlLength.
constexpr size_t kUrlWorkBuffer = kMaxUrlLength + 1;  // the secure route's copy of the URL
// Compared before the port is cut off, so "host:8080" counts with its five extra characters.
constexpr size_t kMaxHostLength = 259;
// The request must be shorter than this. "GET " and the two line ends take 8 characters, which
// leaves at most 503 for the path and query.
constexpr size_t kRequestLineBuffer = 512;
// A cookie of this length or more is left out whole, never cut short.
constexpr size_t kCookiePieceBuffer = 2048;
// A report server may pause this long in its answer, and a download may take this long in all (s).
constexpr int kDownloadLimitS = 2400;
constexpr size_t kContentTypeBuffer = 64;

// Whether the downloads of this thread claim their room (ScopedDownloadRoom).
thread_local bool t_claimRoom = false;

// Guards g_caFile, which SetDownloadCaFileForTesting may replace while downloads read it.
std::mutex g_settingsMutex;
std::string g_caFile;

// Returns a copy made under the lock, so a request keeps its own string when the path is replaced
// later.
std::string CaFile() {
  std::lock_guard<std::mutex> lock(g_settingsMutex);
  return g_caFile;
}

// Cuts the text to size - 1 bytes and always ends it with NUL: "Invalid URL" in a buffer of 8
// becomes "Invalid". A null buffer or a size of 0 is left alone, which also keeps size - 1 from
// wrapping.
void PutText(char* buffer, unsigned size, const std::string& text) {
  if (buffer == nullptr || size == 0) return;
  const size_t length = std::min<size_t>(text.size(), size - 1);
  std::memcpy(buffer, text.data(), length);
  buffer[length] = '\0';
}

using platform::HasControlBytes;

// A URL for an error text: control bytes are shown as '?', so the text stays one line.
std::string Printable(const char* url) {
  // A null URL gives an empty text, so InvalidUrl can be called for one.
  std::string text = url != nullptr ? url : "";
  for (char& c : text) {
    // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 text, would be
    // negative there and turn into '?'.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return text;
}

// Always returns false, so a caller can report the bad URL and fail in one return statement.
bool InvalidUrl(char* buffer, unsigned size, const char* url) {
  PutText(buffer, size, "Invalid URL :" + Printable(url));
  return false;
}

// The host of a URL ("scheme://[user@]host[:port]/..."), lower case, without port.
std::string HostOfUrl(const std::string& url) {
  const size_t scheme = url.find("://");
  size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  const size_t at = url.rfind('@', end);
  if (at != std::string::npos && at >= start) start = at + 1;
  std::string host = url.substr(start, end - start);
  const size_t colon = host.find(':');
  if (colon != std::string::npos) host.erase(colon);
  return platform::Lower(host);
}

std::string PathOfUrl(const std::string& url) {
  const size_t scheme = url.find("://");
  const size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return slash == std::string::npos ? std::string("/") : url.substr(slash);
}

// The sink of the library session route: checks the status, names and creates the file, writes.
class SessionSink : public platform::HttpBodySink {
 public:
  SessionSink(char* buffer, unsigned size, time_t start) : buffer_(buffer), size_(size), start_(start) {}

  // Runs before any file exists, so a status outside 200 to 299 leaves nothing on disk. Create
  // puts either the new path or its error text into the buffer.
  bool OnResponse(const platform::HttpResponseInfo& info) override {
    if (info.status < 200 || info.status > 299) {
      char text[96];
      std::snprintf(text, sizeof text, "HTTP Status Codes: %ld; It took %d seconds", info.status,
                    static_cast<int>(std::time(nullptr) - start_));
      PutText(buffer_, size_, text);
      return false;
    }
    const std::string ext = DownloadExtension(info);
    return file_.Create(buffer_, size_, ext, "Runtime exception[GFFI2]:", info.contentLength);
  }
  bool OnData(const char* data, size_t length) override {
    std::string error;
    if (file_.Write(data, length, &error)) return true;
    // Replaces the path that Create left in the buffer. A refusal for lack of room is shown as it
    // is; other failures, the size limit among them, get the prefix.
    PutText(buffer_, size_, file_.no_room() ? error : "Runtime exception[GFFI3]:" + error);
    return false;
  }
  DownloadFile& file() { return file_; }

 private:
  char* buffer_;
  unsigned size_;
  time_t start_;
  DownloadFile file_;
};

// Runs the request through a SessionSink and turns the outcome into the buffer's text. The sink's
// DownloadFile lives as long as this function, so every return without a successful Complete
// removes the partial file.
bool GetHttpFileBySession(char* buffer, unsigned size, const char* url, const char* cookie,
                          const char* cookieHost) {
  platform::HttpRequest request;
  request.url = url;
  // The session route names itself by the program's name.
  request.userAgent = program_invocation_short_name;
  request.useEnvironmentProxy = false;
  request.headers = {"Cache-Control: no-cache", "Pragma: no-cache"};
  const ForwardedCookies cookies = ForwardCookies(url, cookie, cookieHost);
  request.cookie = cookies.header;
  // The lambda holds its own copy of the cookies, so it does not depend on the local variable. It
  // ties the header to the folder of the first URL.
  request.cookieAllowed = [cookies](const std::string& next) { return cookies.Allows(next); };
  // Connecting must succeed within 10 s; a report server may then take up to 40 minutes between two
  // pieces of its answer.
  request.connectTimeoutMs = 10000;
  request.lowSpeedTimeS = kDownloadLimitS;
  request.totalTimeoutS = kDownloadLimitS;
  request.bufferSize = 128 * 1024;
  request.caFile = CaFile();
  const time_t start = std::time(nullptr);

  SessionSink sink(buffer, size, start);
  const platform::HttpResult result = platform::HttpGet(request, sink);
  switch (result.outcome) {
    case platform::HttpOutcome::kOk:
      return sink.file().Complete(buffer, size, "Runtime exception[GFFI3]:");
    case platform::HttpOutcome::kStopped:
      // A cancelled transfer also arrives as kStopped, but there the sink may have written no
      // reason, so the text is set here.
      if (result.cancelled) PutText(buffer, size, kDownloadStoppedText);
      return false;  // else the sink put its text into the buffer
    case platform::HttpOutcome::kReadFailed:
      PutText(buffer, size, "Runtime exception[GFFI3]:" + result.message);
      return false;
    case platform::HttpOutcome::kNotAdmitted:
      PutText(buffer, size, result.message);
      return false;
    case platform::HttpOutcome::kSetupFailed: {
      char system[256];
      GetSystemErrorText(system, sizeof system, ENOMEM);
      // Only the session (handle) could not be made, which is step #0.
      PutText(buffer, size, std::string("Error [M:DLF]{#0}: ") + system);
      return false;
    }
    // These two outcomes share the longer message built below the switch, which adds the elapsed
    // time, the URL and the tip.
    case platform::HttpOutcome::kRefusedUrl:
    case platform::HttpOutcome::kTransferFailed:
      break;
  }
  char head[64];
  std::snprintf(head, sizeof head, "Runtime exception(%d sec)[GFFI1]:", static_cast<int>(std::time(nullptr) - start));
  std::string text = std::string(head) + result.message + "\r\n";
  // Tests for 0 first because size is unsigned and 0 - 1 would wrap to a huge room.
  const size_t room = size > 0 ? size - 1 : 0;
  // The URL fills what is left and is cut there: with a size of 256 and 200 characters so far, 55
  // characters of it fit. It needs no Printable, since GetHttpFile has already refused control
  // bytes.
  if (text.size() < room) text += std::string(url).substr(0, room - text.size());
  // The tip is added whole or not at all. With a size of 1024 the text may be up to 941
  // characters, because 941 + 82 leaves one byte for the NUL.
  if (text.size() + 82 < size) text += kTips;
  PutText(buffer, size, text);
  return false;
}

// The sink of the secure route.
class SecureSink : public platform::HttpBodySink {
 public:
  SecureSink(char* buffer, unsigned size) : buffer_(buffer), size_(size) {}
  bool OnResponse(const platform::HttpResponseInfo& info) override {
    // Unlike in the session sink, a status of 0 passes here and the body is stored.
    if (info.status != 0 && (info.status < 200 || info.status > 299)) {
      char text[64];
      std::snprintf(text, sizeof text, "HTTP Status Codes: %ld", info.status);
      PutText(buffer_, size_, text);
      return false;
    }
    return file_.Create(buffer_, size_, DownloadExtension(info), "Runtime exception[GFFIS2]:", info.contentLength);
  }
  bool OnData(const char* data, size_t length) override {
    std::string error;
    if (file_.Write(data, length, &error)) return true;
    PutText(buffer_, size_, file_.no_room() ? error : "Runtime exception[GFFIS2]:" + error);
    return false;
  }
  DownloadFile& file() { return file_; }

 private:
  char* buffer_;
  unsigned size_;
  DownloadFile file_;
};

}  // namespace

std::string DownloadExtension(const platform::HttpResponseInfo& info) {
  // A missing content type, or one of 64 characters or more, counts as HTML and is not looked up.
  if (!info.hasContentType || info.contentType.size() >= kContentTypeBuffer) return "html";
  return GetExtensionFromContentType(info.contentType.c_str());
}

// Reads the setting anew on each call; a missing value and 0 both mean the default, so 0 does not
// switch the limit off.
uint64_t DownloadByteLimit() {
  uint32_t megabytes = 0;
  if (!ReadRegDword("maxdownloadmb", &megabytes) || megabytes == 0) megabytes = kDefaultDownloadLimitMb;
  // Widened before the shift, because 4096 MiB is already 2^32 bytes and would become 0 in 32
  // bits. A setting of 500 gives 524288000.
  return static_cast<uint64_t>(megabytes) << 20;
}

std::string DownloadLimitText(uint64_t limit) {
  return "The download is larger than the limit of " + std::to_string(limit >> 20) + " MiB (setting maxdownloadmb)";
}

// Saves the earlier flag so that scopes can nest: the inner one's end leaves claiming on for the
// outer. The flag is per thread, so the object must be destroyed on the thread that made it.
ScopedDownloadRoom::ScopedDownloadRoom() : previous_(t_claimRoom) { t_claimRoom = true; }

ScopedDownloadRoom::~ScopedDownloadRoom() { t_claimRoom = previous_; }

// Must succeed before Open or Write, since it sets path_ and limit_. The limit is read once here,
// so a changed setting does not affect a download under way. On failure the callers take the
// buffer's content as the error text.
bool DownloadFile::Name(char* buffer, unsigned size, const std::string& ext, int64_t expected) {
  limit_ = DownloadByteLimit();
  // path_ stays empty on this failure, so the destructor has nothing to delete.
  if (!MakeDownloadFileName(buffer, size, ext.c_str())) return false;
  path_ = buffer;
  std::string refusal;
  // The claim is made for the file's folder, trailing slash included: "/tmp/w/a.html" gives
  // "/tmp/w/". An unknown or negative length is claimed as 0.
  if (t_claimRoom && !room_.Claim(path_.substr(0, path_.rfind('/') + 1), expected > 0 ? static_cast<uint64_t>(expected) : 0,
                                  &refusal)) {
    no_room_ = true;
    PutText(buffer, size, refusal);
    return false;  // the empty file goes with the object
  }
  return true;
}

bool DownloadFile::Open(std::string* error) {
  try {
    file_.Open(path_, platform::File::kWriteExisting);
    return true;
  } catch (const platform::FileException& e) {
    *error = e.Message();
    return false;
  }
}

// Names the file, then opens it. If opening fails, the error text replaces the path that Name put
// into the buffer, and the destructor removes the file.
bool DownloadFile::Create(char* buffer, unsigned size, const std::string& ext, const char* openFailure,
                          int64_t expected) {
  if (!Name(buffer, size, ext, expected)) return false;
  std::string error;
  if (Open(&error)) return true;
  PutText(buffer, size, openFailure + error);
  return false;
}

bool DownloadFile::Write(const char* data, size_t length, std::string* error) {
  // Subtracting avoids an overflow in written_ + length and cannot wrap, as written_ never exceeds
  // limit_. With a limit of 1048576 and 1048000 written, 576 more bytes pass and 577 are refused
  // with none of them stored.
  if (length > limit_ - written_) {
    *error = DownloadLimitText(limit_);
    return false;
  }
  // Asked before the bytes reach the disk. no_room_ lets the routes tell this refusal from a write
  // error and show its text without a prefix.
  if (!room_.Use(length, error)) {
    no_room_ = true;
    return false;
  }
  written_ += length;
  try {
    file_.Write(data, length);
    return true;
  } catch (const platform::FileException& e) {
    *error = e.Message();
    return false;
  }
}

// Deletes a file that was named but never finished. A complete one now belongs to the caller. The
// close error is swallowed because an exception leaving a destructor would end the program.
DownloadFile::~DownloadFile() {
  if (path_.empty() || complete_) return;
  try {
    file_.Close();
  } catch (const platform::FileException&) {
    // The file goes anyway.
  }
  ::unlink(path_.c_str());
}

bool DownloadFile::Finish(std::string* error) {
  try {
    file_.Flush();
    file_.Close();
    // Set only after both flush and close succeed, since a write error may first show there; until
    // then the destructor still deletes the file.
    complete_ = true;
    return true;
  } catch (const platform::FileException& e) {
    *error = e.Message();
    return false;
  }
}

// The last step of the two library routes: the buffer ends up with the path on success, or with
// the prefixed reason on failure.
bool DownloadFile::Complete(char* buffer, unsigned size, const char* failure) {
  std::string error;
  if (!Finish(&error)) {
    PutText(buffer, size, failure + error);
    return false;
  }
  PutText(buffer, size, path_);
  return true;
}

void SetDownloadCaFileForTesting(const std::string& caFile) {
  std::lock_guard<std::mutex> lock(g_settingsMutex);
  g_caFile = caFile;
}

std::string GetDownloadCaFile() { return CaFile(); }

bool MakeDownloadFileName(char* path, unsigned size, const char* ext) {
  char dir[kMaxPath];
  GetWorkDir(dir, sizeof dir);
  return MakeTempFileNameWithExtension(dir, sizeof dir, ext, path, size) != 0;
}

bool ForwardedCookies::Allows(const std::string& url) const {
  const std::string folder = PathOfUrl(cookieUrl);
  return HostOfUrl(url) == HostOfUrl(cookieUrl) && PathOfUrl(url).compare(0, folder.size(), folder) == 0;
}

ForwardedCookies ForwardCookies(const char* url, const char* cookie, const char* cookieHost) {
  ForwardedCookies result;
  if (url == nullptr) return result;
  const std::string address = url;
  const size_t lastSlash = address.rfind('/');
  result.cookieUrl = lastSlash != std::string::npos && lastSlash > 7 ? address.substr(0, lastSlash + 1) : address;
  if (cookie == nullptr || cookie[0] == '\0' || cookieHost == nullptr || cookieHost[0] == '\0') return result;
  // The cookies came from the browser for the converter's own host: they go only back to that host.
  if (HostOfUrl(std::string("http://") + cookieHost) != HostOfUrl(address)) return result;
  const char* piece = cookie;
  while (*piece != '\0') {
    const char* end = std::strchr(piece, ';');
    if (end == nullptr) end = piece + std::strlen(piece);
    std::string text(piece, end);
    // Moves on before the tests below, so each continue goes to the next piece instead of looping
    // on the same one.
    piece = *end == ';' ? end + 1 : end;
    if (text.size() >= kCookiePieceBuffer || HasControlBytes(text.c_str())) continue;
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    text.erase(0, first);
    const size_t equals = text.find('=');
    if (equals == std::string::npos) continue;
    // Cookies whose names begin with either text, in any letter case, are not forwarded: "a=1;
    // TabulontoAuth=x; b=2" becomes "a=1; b=2".
    if (StartsWithNoCase(text.c_str(), "tabulontocookie") || StartsWithNoCase(text.c_str(), "tabulontoauth")) {
      continue;
    }
    if (!result.header.empty()) result.header += "; ";
    result.header += text;
  }
  return result;
}

bool SplitHttpUrl(const char* url, std::string& host, int& port, std::string& path) {
  host.clear();
  path.clear();
  port = 80;
  if (url == nullptr) return false;
  const char* rest = StartsWithNoCase(url, "http://") ? url + 7 : url;
  const char* slash = std::strchr(rest, '/');
  std::string hostPart = slash != nullptr ? std::string(rest, slash) : std::string(rest);
  if (slash != nullptr) path = slash;
  if (hostPart.size() > kMaxHostLength) return false;
  const size_t colon = hostPart.find(':');
  if (colon != std::string::npos) {
    const std::string digits = hostPart.substr(colon + 1);
    // At most five digits keeps std::stoi within int, so it cannot throw; values such as 99999 are
    // left to the range test.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    port = std::stoi(digits);
    if (port < 1 || port > 65535) return false;
    hostPart.erase(colon);
  }
  host = hostPart;
  return true;
}

// Fetches over a plain socket. On success ok is true and the buffer holds the path; otherwise
// error holds the reason, and the buffer may still hold the name of a file that is being deleted.
void DownloadBySocket(bool& ok, std::string& error, const char* url, char* buffer, unsigned size) {
  ok = false;
  error.clear();
  std::string host;
  std::string path;
  int port = 80;
  if (!SplitHttpUrl(url, host, port, path) || host.empty()) {
    error = "Invalid URL :" + Printable(url);
    return;
  }
  if (path.empty()) path = "/";  // nothing after the host: ask for the root
  const std::string requestLine = "GET " + path + "\r\n\r\n";
  if (requestLine.size() >= kRequestLineBuffer) {
    error = "Invalid URL :" + Printable(url);
    return;
  }
  // This route follows no redirect: its one URL is the one the thread's URL check sees.
  if (const platform::UrlCheck* admit = platform::CurrentUrlCheck()) {
    if (!(*admit)(url, &error)) return;
    // Must be empty again, because the kStopped case takes a non-empty error as a reason already
    // given by onSent.
    error.clear();
  }
  DownloadFile file;
  std::string writeError;
  // The file is named and opened in this callback, not up front, so a failed lookup or connection
  // has no file to clean up. The extension is fixed because this route looks at no content type.
  const auto onSent = [&]() {
    if (!file.Name(buffer, size, "htm")) {
      error = buffer;
      return false;
    }
    std::string openError;
    if (!file.Open(&openError)) {
      char failure[1024];
      std::snprintf(failure, sizeof failure, "Failed to open file %s. More info: %.512s", file.path().c_str(),
                    openError.c_str());
      error = failure;
      return false;
    }
    return true;
  };
  // Keeps the reason in writeError, apart from error, so that kStopped can add the file's name to
  // it.
  const auto onData = [&](const char* data, size_t length) { return file.Write(data, length, &writeError); };
  // A server that sends nothing for 40 minutes has failed, as on the session route, and so has one
  // whose answer takes longer than that in all.
  const platform::SocketResult result =
      platform::SocketExchange(host, port, requestLine, 512, kDownloadLimitS, onSent, onData, kDownloadLimitS);
  char text[1024];
  // Cases that break leave their message in text, which becomes the error after the switch; those
  // that return have set the outcome themselves.
  switch (result.step) {
    case platform::SocketResult::kOk:
      if (!file.Finish(&writeError)) {
        std::snprintf(text, sizeof text, "Failed to write file %s. More info: %.512s", file.path().c_str(),
                      writeError.c_str());
        error = text;
        return;
      }
      PutText(buffer, size, file.path());
      ok = true;
      return;
    case platform::SocketResult::kResolve:
      std::snprintf(text, sizeof text,
                    "Failed to retrieve the host information corresponding to a network address. server :- %s. "
                    "Error code:%d",
                    host.c_str(), result.error);
      break;
    case platform::SocketResult::kSocket:
      std::snprintf(text, sizeof text, "Failed to call socket. Error code:%d", result.error);
      break;
    case platform::SocketResult::kConnect:
      std::snprintf(text, sizeof text, "Failed to connect to server :- %s. Error code:%d", host.c_str(), result.error);
      break;
    case platform::SocketResult::kSend:
      std::snprintf(text, sizeof text, "Failed to send request to server :- %s. Error code:%d", host.c_str(),
                    result.error);
      break;
    case platform::SocketResult::kReceive:
      std::snprintf(text, sizeof text, "Failed to receive data from server :- %s. Error code:%d", host.c_str(),
                    result.error);
      break;
    case platform::SocketResult::kCancelled:
      error = kDownloadStoppedText;
      return;
    case platform::SocketResult::kNotAdmitted:
      error = result.refusal;
      return;
    case platform::SocketResult::kStopped:
      // A reason from onSent stands as it is. Otherwise the write failed: lack of room is passed
      // on unchanged, and other errors are wrapped with the file name.
      if (error.empty() && file.no_room()) {
        error = writeError;
      } else if (error.empty()) {
        std::snprintf(text, sizeof text, "Failed to write file %s. More info: %.512s", file.path().c_str(),
                      writeError.c_str());
        error = text;
      }
      return;
  }
  error = text;
}

bool GetFileBySocket(char* buffer, unsigned size, const char* url) {
  bool ok = false;
  std::string error;
  DownloadBySocket(ok, error, url, buffer, size);
  // Overwrites any temporary name that the attempt left in the buffer.
  if (!ok) PutText(buffer, size, error);
  return ok;
}

bool GetHttpsFile(char* buffer, unsigned size, const char* url) {
  if (url == nullptr || std::strlen(url) >= kUrlWorkBuffer || HasControlBytes(url)) {
    return InvalidUrl(buffer, size, url);
  }
  const char* hostStart = std::strlen(url) >= 8 ? url + 8 : url + std::strlen(url);
  const char* slash = std::strchr(hostStart, '/');
  if (slash == nullptr) return InvalidUrl(buffer, size, url);
  std::string host(hostStart, slash);
  if (host.empty() || host.size() > kMaxHostLength) return InvalidUrl(buffer, size, url);
  int port = 443;
  const size_t colon = host.find(':');
  if (colon != std::string::npos) {
    const std::string digits = host.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(digits) < 1 || std::stoi(digits) > 65535) {
      return InvalidUrl(buffer, size, url);
    }
    port = std::stoi(digits);
    host.erase(colon);
  }
  platform::HttpRequest request;
  request.url = "https://" + host + ":" + std::to_string(port) + slash;
  request.userAgent = "iexplorer";
  // This route follows the environment's proxy settings, while the session route turns them off.
  request.useEnvironmentProxy = true;
  request.headers = {"Pragma: no-cache"};
  request.caFile = CaFile();
  request.totalTimeoutS = kDownloadLimitS;
  SecureSink sink(buffer, size);
  const platform::HttpResult result = platform::HttpGet(request, sink);
  switch (result.outcome) {
    case platform::HttpOutcome::kOk:
      return sink.file().Complete(buffer, size, "Runtime exception[GFFIS2]:");
    case platform::HttpOutcome::kStopped:
      if (result.cancelled) PutText(buffer, size, kDownloadStoppedText);
      // Without a cancel, the sink has already put its reason into the buffer.
      return false;
    case platform::HttpOutcome::kSetupFailed: {
      char system[256];
      GetSystemErrorText(system, sizeof system, ENOMEM);
      PutText(buffer, size, std::string("Runtime exception[GFFIS:InternetOpen]:") + system);
      return false;
    }
    case platform::HttpOutcome::kReadFailed:
      PutText(buffer, size, "Runtime exception[GFFIS:InternetReadFile]:" + result.message);
      return false;
    case platform::HttpOutcome::kNotAdmitted:
      PutText(buffer, size, result.message);
      return false;
    case platform::HttpOutcome::kRefusedUrl:
    case platform::HttpOutcome::kTransferFailed:
      PutText(buffer, size, "Runtime exception[GFFIS:HttpSendRequest]:" + result.message);
      return false;
  }
  return false;
}

bool GetHttpFile(char* buffer, unsigned size, const char* url, const char* cookie, unsigned char useLib,
                 const char* cookieHost) {
  // Has to come first: the prefix tests need a non-null text, and a CR or LF in the URL would
  // otherwise end the socket route's request line early.
  if (url == nullptr || url[0] == '\0' || HasControlBytes(url)) return InvalidUrl(buffer, size, url);
  // Tested before useLib, which therefore has no effect on https URLs; cookies are not passed on
  // there either.
  if (StartsWithNoCase(url, "https://")) return GetHttpsFile(buffer, size, url);
  const bool isHttp = StartsWithNoCase(url, "http://");
  if (useLib == 0 && isHttp) return GetFileBySocket(buffer, size, url);
  // The session route fetches http only: the library would also read file:// and ftp:// URLs.
  if (!isHttp) return InvalidUrl(buffer, size, url);
  return GetHttpFileBySession(buffer, size, url, cookie, cookieHost);
}

// URL mapping, static files, folder listings and the head of the engine's answer.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <strings.h>
#include <vector>

#include "platform/ascii_text.h"
#include "platform/path.h"
#include "server/http_svr_doc.h"
#include "server/http_text.h"
#include "server/request_socket.h"
#include "server/server_strings.h"
#include "common/text_escape.h"
#include "webapp/cgi_output.h"
#include "webapp/page_text.h"

namespace {

// The longest full path that a URL may map to.
constexpr size_t kMaxFullPath = 259;
// Bytes read from a file (or the engine's output) per refill of the send buffer.
constexpr size_t kFileChunk = 64 * 1024;
// The engine's header block is read up to this size; what follows counts as body.
constexpr size_t kMaxEngineHead = 1024 * 1024;

bool EndsWithNoCase(const std::string& text, const char* suffix) {
  const size_t length = std::char_traits<char>::length(suffix);
  return text.size() >= length && strcasecmp(text.c_str() + text.size() - length, suffix) == 0;
}

using platform::Trim;

// The engine's own paths: ".../tabulon.exe", "/tabulon" + up to six characters at the end (its
// numbered inline-download form), and the two task requests.
bool IsEnginePath(const std::string& url) {
  if (EndsWithNoCase(url, "/tabulon.exe")) return true;
  const std::string tail = url.size() > 14 ? url.substr(url.size() - 14) : url;
  if (strncasecmp(tail.c_str(), "/tabulon", 8) == 0) return true;
  return url == "/gettaskstatus" || url == "/stopthistask";
}

// Lexical normalisation of an absolute path: '\' is a separator as '/', "." and empty components go,
// ".." removes the component before it. False when ".." would climb above "/".
bool NormalisePath(const std::string& path, std::string* normal) {
  std::vector<std::string> parts;
  size_t start = 0;
  std::string text = path;
  std::replace(text.begin(), text.end(), '\\', '/');
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    const std::string part = text.substr(start, end - start);
    if (part == "..") {
      if (parts.empty()) return false;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  normal->clear();
  for (const std::string& part : parts) *normal += "/" + part;
  if (normal->empty()) *normal = "/";
  return true;
}

// Linux has no hidden attribute: a name that starts with '.' is hidden, and so is all below it.
bool HasHiddenComponent(const std::string& relative) {
  size_t start = 0;
  while (start < relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    if (end > start && relative[start] == '.') return true;
    start = end + 1;
  }
  return false;
}

std::string FormatSize(const struct stat& info) {
  if (S_ISDIR(info.st_mode)) return "  Folder";
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  if (size > 0xFFFFFFFFull) return "   &gt; 4GB";
  if (size >= 1024) {
    char text[32];
    std::snprintf(text, sizeof text, "%7dK", static_cast<int>(size / 1024));
    return text;
  }
  return "    &lt; 1K";
}

}  // namespace

// --- Writers of the send buffer ----------------------------------------------------------------------

void CRequestSocket::AddStatusLine(const std::string& text) {
  AddToBuffer(server_strings::kStatusLinePrefix + text + "\r\n");
  AddHeader("Server", server_strings::kServerSoftware);
  AddHeader("Date", FormatHttpDate(doc_->Now()));
}

void CRequestSocket::SetStatus(int code) {
  request_->status = code;
  AddStatusLine(StatusText(code));
}

void CRequestSocket::SendError(int code) {
  SetStatus(code);
  AddToBuffer("\r\n");
}

void CRequestSocket::AddHeader(const std::string& name, const std::string& value) {
  AddToBuffer(name + ": " + value + "\r\n");
}

// --- Mapping -----------------------------------------------------------------------------------------

bool CRequestSocket::MapUrl() {
  CRequest& request = *request_;
  if (IsEnginePath(request.url)) {
    request.engine_request = true;
    return true;
  }
  if (request.engine_request) {  // a query or a POST for a path that is not the engine's
    SendError(404);
    return false;
  }
  std::string path;
  if (!UrlToPath(&path)) {
    SendError(400);
    return false;
  }
  // A path that does not exist is cut back until something does: "/page.html/more" serves page.html,
  // while a folder found that way means the target is missing.
  struct stat info {};
  bool cut = false;
  while (::stat(path.c_str(), &info) != 0) {
    if (path.size() <= doc_->root().size()) {
      SendError(404);
      return false;
    }
    path.resize(path.rfind('/'));
    cut = true;
  }
  if (cut && S_ISDIR(info.st_mode)) {
    SendError(404);
    return false;
  }
  // Symbolic links may point anywhere; what they lead to must lie in the root as well.
  if (!platform::IsPathInsideFolder(doc_->resolved_root(), path)) {
    SendError(400);
    return false;
  }
  request.local_path = path;
  request.target = S_ISDIR(info.st_mode) ? CRequest::Target::kFolder : CRequest::Target::kFile;
  request.hidden = HasHiddenComponent(path.substr(doc_->root().size()));
  if (request.target == CRequest::Target::kFolder && !request.hidden) {
    if (!FindDefaultDocument(server_strings::kDefaultDocuments, std::size(server_strings::kDefaultDocuments), false)) {
      FindDefaultDocument(server_strings::kDefaultPrograms, std::size(server_strings::kDefaultPrograms), true);
    }
  }
  return true;
}

bool CRequestSocket::UrlToPath(std::string* path) const {
  const std::string& root = doc_->root();
  std::string full;
  if (!NormalisePath(root + "/" + request_->url, &full) || full.size() > kMaxFullPath) return false;
  if (full != root && full.compare(0, root.size() + 1, root + "/") != 0) return false;
  *path = full;
  return true;
}

bool CRequestSocket::FindDefaultDocument(const char* const* names, size_t count, bool append_question_mark) {
  for (size_t i = 0; i < count; ++i) {
    const std::string candidate = request_->local_path + "/" + names[i];
    struct stat info {};
    if (::stat(candidate.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) continue;
    std::string url = MakeRedirectUrl(candidate);
    if (append_question_mark) url += '?';
    SetStatus(302);
    AddHeader("Location", url);
    AddToBuffer("\r\n");
    return true;
  }
  return false;
}

std::string CRequestSocket::MakeRedirectUrl(const std::string& path) const {
  std::string url = path.substr(std::min(path.size(), doc_->root().size()));
  if (url.empty()) url = "/";
  return EncodeUrlPath(url);
}

// --- Answers -----------------------------------------------------------------------------------------

bool CRequestSocket::StartResponse() {
  if (output_) return StartEngineResponse();
  CRequest& request = *request_;
  if (request.hidden) {
    SendError(403);
    return false;
  }
  if (request.target == CRequest::Target::kFolder) {
    SetStatus(200);
    // A listing shows the names of files, which anybody who may write the folder chooses.
    AddHeader("Content-Security-Policy", kNoScriptPolicy);
    AddToBuffer("\r\n");
    listing_pending_ = true;
    return true;
  }
  // Non-blocking, so that a named pipe planted in the root cannot stall the server; only regular files
  // are sent.
  platform::UniqueFd fd(::open(request.local_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat info {};
  if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    SendError(503);
    return false;
  }
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  file_ = std::move(fd);
  int64_t since = 0;
  const std::string if_modified_since = request.GetHeader("If-Modified-Since");
  if (!if_modified_since.empty() && ParseHttpDate(if_modified_since, &since) && !FileModifiedSince(since)) {
    SetStatus(304);
    file_.Reset();
    AddToBuffer("\r\n");
    return false;
  }
  SetStatus(200);
  const std::string type = doc_->content_types().ForFileName(request.local_path);
  if (!type.empty()) AddHeader("Content-type", type);
  AddHeader("Content-length", std::to_string(static_cast<uint64_t>(info.st_size)));
  AddHeader("Last-Modified", FormatHttpDate(info.st_mtime));
  AddToBuffer("\r\n");
  return true;
}

bool CRequestSocket::FileModifiedSince(int64_t time) const {
  struct stat info {};
  if (::fstat(file_.get(), &info) != 0) return true;
  return static_cast<int64_t>(info.st_mtime) > time;
}

bool CRequestSocket::StartEngineResponse() {
  std::string status_text;
  std::string passed;
  std::string line;
  uint64_t offset = 0;
  bool ended = false;
  char chunk[1024];
  while (!ended && offset < kMaxEngineHead) {
    const ssize_t got = output_->ReadAt(offset, chunk, sizeof chunk);
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      const char c = chunk[i];
      if (c == '\r') continue;
      if (c != '\n') {
        line += c;
        continue;
      }
      if (line.empty()) {
        ended = true;
        offset += static_cast<uint64_t>(i) + 1;
        break;
      }
      const size_t colon = line.find(':');
      if (colon != std::string::npos && strcasecmp(Trim(line.substr(0, colon)).c_str(), "Status") == 0) {
        status_text = Trim(line.substr(colon + 1));
      } else {
        if (colon != std::string::npos && strcasecmp(Trim(line.substr(0, colon)).c_str(), "Location") == 0) {
          status_text = StatusText(302);
        }
        passed += line + "\r\n";
      }
      line.clear();
    }
    if (!ended) offset += static_cast<uint64_t>(got);
  }
  if (status_text.empty()) {
    SetStatus(200);
  } else {
    request_->status = std::atoi(status_text.c_str());
    AddStatusLine(status_text);
  }
  // The body's length, so that a client can tell an answer cut short from a whole one.
  if (ended) AddHeader("Content-Length", std::to_string(std::max<int64_t>(output_->Size() - static_cast<int64_t>(offset), 0)));
  AddToBuffer(passed);
  AddToBuffer("\r\n");
  output_offset_ = offset;
  if (!ended) output_.reset();  // no empty line: the head is all there is
  return ended;
}

bool CRequestSocket::FillSendBuffer() {
  if (file_.valid()) {
    const size_t start = send_buffer_.size();
    send_buffer_.resize(start + kFileChunk);
    const ssize_t got = ::read(file_.get(), send_buffer_.data() + start, kFileChunk);
    send_buffer_.resize(start + static_cast<size_t>(std::max<ssize_t>(got, 0)));
    if (got <= 0) file_.Reset();
    return got >= 0;
  }
  if (output_) {
    const size_t start = send_buffer_.size();
    send_buffer_.resize(start + kFileChunk);
    const ssize_t got = output_->ReadAt(static_cast<int64_t>(output_offset_), send_buffer_.data() + start, kFileChunk);
    send_buffer_.resize(start + static_cast<size_t>(std::max<ssize_t>(got, 0)));
    if (got <= 0) {
      output_.reset();
    } else {
      output_offset_ += static_cast<uint64_t>(got);
    }
    return got >= 0;
  }
  if (listing_pending_) {
    listing_pending_ = false;
    ListFolder();
  }
  return true;
}

void CRequestSocket::ListFolder() {
  const CRequest& request = *request_;
  const bool icons = doc_->listing_icons();
  // The heading and the links come from the folder found, not from the request's own text, so a URL
  // that resolves to a folder in a roundabout way cannot put its own markup into the page.
  std::string folder_url = MakeRedirectUrl(request.local_path);
  const bool is_root = folder_url == "/";
  std::string heading = folder_url;
  if (!is_root && !request.url.empty() && request.url.back() == '/') heading += '/';
  if (folder_url.back() != '/') folder_url += '/';

  char text[4096];
  AddToBuffer(server_strings::kListingHeadingStart);
  AddToBuffer(HtmlEscape("http://" + doc_->host_name() + heading));
  AddToBuffer(server_strings::kListingHeadingEnd);
  if (is_root) AddToBuffer(server_strings::kListingRootText);
  std::snprintf(text, sizeof text, server_strings::kListingColumns, icons ? server_strings::kIconBlank : "");
  AddToBuffer(text);

  std::vector<std::string> names;
  if (DIR* dir = ::opendir(request.local_path.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);  // also "." and ".."
    }
    ::closedir(dir);
  }
  // Listings come in a stable order, whatever order the file system keeps.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    const int order = strcasecmp(a.c_str(), b.c_str());
    return order != 0 ? order < 0 : a < b;
  });
  int listed = 0;
  for (const std::string& name : names) {
    struct stat info {};
    if (::stat((request.local_path + "/" + name).c_str(), &info) != 0) continue;
    const char* icon = !icons ? "" : S_ISDIR(info.st_mode) ? server_strings::kIconFolder : server_strings::kIconFile;
    const std::string link = HtmlEscape(EncodeUrlPath(folder_url + name));
    const std::string date = FormatListingDate(info.st_mtime);
    const std::string shown = HtmlEscape(name);
    const std::string size = FormatSize(info);
    const int length = std::snprintf(nullptr, 0, server_strings::kListingLine, date.c_str(), size.c_str(),
                                     link.c_str(), icon, shown.c_str());
    std::string line(static_cast<size_t>(std::max(length, 0)) + 1, '\0');
    std::snprintf(line.data(), line.size(), server_strings::kListingLine, date.c_str(), size.c_str(), link.c_str(),
                  icon, shown.c_str());
    line.pop_back();
    AddToBuffer(line);
    ++listed;
  }
  if (listed == 0) AddToBuffer(server_strings::kListingEmpty);
  AddToBuffer(server_strings::kListingLinesEnd);
  if (!is_root) {
    std::snprintf(text, sizeof text, server_strings::kListingParent, icons ? server_strings::kIconParent : "");
    AddToBuffer(text);
  }
  AddToBuffer(server_strings::kListingFoot);
  AddToBuffer("\r\n");
}

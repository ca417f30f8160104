// Resources that a report names (images, style sheets): where they may come from, their local
// copies, the download cache, and the rewriting of a page's image references.
//
// A report is outside input. A reference it makes may only reach:
//  - for a local base: a file inside the base folder (after normalisation and after following
//    symbolic links);
//  - for a remote resource: an http or https URL that passes the administrator's allowed path
//    prefixes (the `filepathprefix` setting), the same test a requested report passes.
// Anything else is treated like a resource that could not be fetched.

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "reader/report_book.h"
#include "common/html_entities.h"
#include "common/report_download.h"
#include "common/resource_downloader.h"
#include "common/text_scan.h"
#include "net/connect_policy.h"
#include "platform/code_page.h"

namespace {

class HttpFileDownloader : public ResourceDownloader {
 public:
  bool FetchToFile(const std::string& url, std::string* local_path, std::string* error_text) override {
    char result[512] = {};
    if (GetHttpFile(result, sizeof result, url.c_str(), nullptr, 1)) {
      *local_path = result;
      return true;
    }
    *error_text = result;
    return false;
  }
};

// Removes "." and ".." segments from the path of an absolute URL, so that a prefix test sees the
// path the server will serve. The query and fragment stay as they are.
std::string NormaliseUrl(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const size_t path_start = url.find('/', scheme + 3);
  if (path_start == std::string::npos) return url;
  size_t path_end = url.find_first_of("?#", path_start);
  if (path_end == std::string::npos) path_end = url.size();
  std::vector<std::string> segments;
  size_t p = path_start + 1;
  while (true) {
    const size_t slash = url.find('/', p);
    const size_t end = (slash == std::string::npos || slash > path_end) ? path_end : slash;
    const std::string segment = url.substr(p, end - p);
    const bool last = end == path_end;
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (segment == ".") {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(segment);
    }
    if (last) break;
    p = end + 1;
  }
  std::string out = url.substr(0, path_start);
  for (const std::string& segment : segments) out += "/" + segment;
  if (segments.empty()) out += "/";
  return out + url.substr(path_end);
}

bool IsRemoteLocation(const char* location) {
  return StartsWithNoCase(location, "http://") || StartsWithNoCase(location, "https://");
}

// An address as the report writes it in an attribute (an image's source, a style sheet's href), with
// its character references decoded as a link target's are: named references (lt, gt, quot, amp and
// nbsp also with their first two letters in capitals), decimal and hexadecimal ones; a non-breaking
// space is a blank. Characters are written in the report's code page; a reference whose character
// it lacks stays as written.
std::string DecodeAddress(const char* text, size_t length, unsigned codePage) {
  std::string out;
  const char* end = text + length;
  for (const char* p = text; p < end;) {
    char32_t code = 0;
    size_t taken = 0;
    if (*p == '&' && p + 1 < end && p[1] == '#') {
      code = HtmlNumericReference(p + 2, end - 1, &taken);
      taken += 2;
    } else if (*p == '&') {
      const char* q = p + 1;
      while (q < end && q - p <= 10 && std::isalnum(static_cast<unsigned char>(*q))) ++q;
      if (q < end && *q == ';' && q > p + 1) {
        std::string name(p + 1, q);
        code = HtmlEntityCodePoint(name.data(), name.size());
        if (code == 0 && name.size() >= 2) {
          for (size_t i = 0; i < 2; ++i) name[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
          if (name == "lt" || name == "gt" || name == "quot" || name == "amp" || name == "nbsp") {
            code = HtmlEntityCodePoint(name.data(), name.size());
          }
        }
        taken = static_cast<size_t>(q - p) + 1;
      }
    }
    if (code == 0xA0) code = ' ';
    std::string bytes;
    if (code != 0 && (code < 0x80 ? (bytes = std::string(1, static_cast<char>(code)), true)
                                  : platform::CodePointToCodePage(codePage, code, &bytes))) {
      out += bytes;
      p += taken;
    } else {
      out += *p++;
    }
  }
  return out;
}

// The scheme, host and port of a remote base ("http://host:8080"), without the path.
std::string SiteRoot(const std::string& base) {
  const size_t scheme = base.find("://");
  const size_t path = scheme == std::string::npos ? std::string::npos : base.find('/', scheme + 3);
  return base.substr(0, path);
}

// Where a reference leads from a remote base: an absolute address as it is, a path from the root
// of the base's site, a scheme-relative address with the base's scheme, anything else after the base
// (its folder).
std::string RemoteAddress(const std::string& base, const std::string& reference) {
  if (IsRemoteLocation(reference.c_str())) return reference;
  if (reference.compare(0, 2, "//") == 0) return base.substr(0, base.find(':') + 1) + reference;
  if (!reference.empty() && reference[0] == '/') return SiteRoot(base) + reference;
  return base + reference;
}

// The path of `reference` (relative, '/' or '\\' separated) inside `folder`, or false when it would
// lead out of it: an absolute reference, a ".." above the folder, or a symbolic link pointing out.
// A resource that does not exist is refused too.
bool ResolveInsideFolder(const std::string& folder, const char* reference, int length, std::string* path) {
  path->clear();
  if (reference == nullptr || length <= 0 || folder.empty()) return false;
  std::string relative(reference, static_cast<size_t>(length));
  if (relative.find('\0') != std::string::npos) return false;
  for (char& c : relative) {
    if (c == '\\') c = '/';
  }
  if (relative[0] == '/') return false;
  std::vector<std::string> segments;
  size_t p = 0;
  while (p <= relative.size()) {
    size_t slash = relative.find('/', p);
    if (slash == std::string::npos) slash = relative.size();
    const std::string segment = relative.substr(p, slash - p);
    if (segment == "..") {
      if (segments.empty()) return false;
      segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    p = slash + 1;
  }
  if (segments.empty()) return false;
  std::string joined = folder;
  for (char& c : joined) {
    if (c == '\\') c = '/';
  }
  if (joined.back() != '/') joined += '/';
  for (size_t i = 0; i < segments.size(); ++i) joined += (i ? "/" : "") + segments[i];

  std::error_code error;
  const std::filesystem::path real_folder = std::filesystem::canonical(folder, error);
  if (error) return false;
  const std::filesystem::path real_file = std::filesystem::canonical(joined, error);
  if (error) return false;
  const std::string inside = real_folder.string() == "/" ? "/" : real_folder.string() + "/";
  if (real_file.string().compare(0, inside.size(), inside) != 0) return false;
  *path = joined;
  return true;
}

}  // namespace

ResourceDownloader& HttpResourceDownloader() {
  static HttpFileDownloader downloader;
  return downloader;
}

bool CReportBook::DownloadResource(const std::string& url, std::string* local_path, std::string* error) {
  const auto refusal = [](const std::string& refused) { return " The address is not allowed: " + refused; };
  if (!IsAllowedRemoteUrl(url.c_str())) {
    *error = refusal(url);
    return false;
  }
  platform::ScopedUrlCheck hops([this, &refusal](const std::string& next, std::string* reason) {
    if (IsAllowedRemoteUrl(next.c_str())) return true;
    *reason = refusal(next);
    return false;
  });
  ResourceDownloader& downloader = downloader_ != nullptr ? *downloader_ : HttpResourceDownloader();
  return downloader.FetchToFile(url, local_path, error);
}

void CReportBook::RemoveDownloads() {
  for (const auto& [url, path] : download_cache_) {
    if (!path.empty()) std::remove(path.c_str());
  }
  download_cache_.clear();
}

bool CReportBook::FetchRemoteResource(const std::string& url, std::string* local_path) {
  local_path->clear();
  const std::string target = NormaliseUrl(url);
  const auto cached = download_cache_.find(target);
  if (cached != download_cache_.end()) {
    *local_path = cached->second;
    return !local_path->empty();
  }
  std::string path, error;
  if (!DownloadResource(target, &path, &error)) path.clear();
  download_cache_[target] = path;
  *local_path = path;
  return !path.empty();
}

bool CReportBook::GetResourceFile(const char* reference, int length, char* out, int size) {
  if (out == nullptr || size <= 0) return false;
  out[0] = '\0';
  if (reference == nullptr || length <= 0) return false;
  const std::string address = DecodeAddress(reference, static_cast<size_t>(length), code_page_);
  std::string path;
  if (IsRemoteLocation(address.c_str())) {
    // An absolute address is fetched as it is, whatever the base: under the prefixes and the
    // address rule like any resource.
    if (!FetchRemoteResource(address, &path)) return false;
  } else if (!base_set_) {
    return false;
  } else if (!IsRemoteLocation(base_)) {
    if (!ResolveInsideFolder(base_, address.c_str(), static_cast<int>(address.size()), &path)) return false;
  } else {
    if (!FetchRemoteResource(RemoteAddress(base_, address), &path)) return false;
  }
  if (path.size() >= static_cast<size_t>(size)) return false;
  std::memcpy(out, path.c_str(), path.size() + 1);
  return true;
}

void CReportBook::CheckImageLinks() {
  if (!IsRemoteLocation(base_)) return;
  const std::string base = base_;
  const std::string site_root = SiteRoot(base);

  size_t pos = 0;
  while (true) {
    char* text = copy_.chars();
    const size_t length = static_cast<size_t>(copy_length_);
    if (pos >= length) break;
    const char* last = text + length - 1;
    const char* img = FindTextNoCase(text + pos, last, "<img");
    if (img == nullptr) break;
    pos = static_cast<size_t>(img - text) + 4;
    if (img + 4 > last || !IsBlank(img[4])) continue;
    const char* gt = FindChar(img, '>', last);
    if (gt == nullptr) break;
    const char* src = FindNameNoCase(img + 4, gt, "src=");
    if (src == nullptr) continue;
    const char* value = src + 4;
    while (value < gt && IsBlank(*value)) ++value;
    const char* replace_from = value;
    const bool quoted = value < gt && *value == '"';
    if (quoted) ++value;
    const char* value_end = value;
    while (value_end < gt && !IsBlank(*value_end) && *value_end != '"') ++value_end;
    const char* replace_to = (quoted && value_end < gt && *value_end == '"') ? value_end + 1 : value_end;
    if (value_end == value) continue;

    const std::string url =
        RemoteAddress(base, DecodeAddress(value, static_cast<size_t>(value_end - value), code_page_));
    // Only the report server's own images are fetched.
    if (url.compare(0, site_root.size(), site_root) != 0) continue;
    if (url.size() > site_root.size() && url[site_root.size()] != '/') continue;
    std::string local;
    if (!FetchRemoteResource(url, &local)) continue;

    const std::string replacement = "\"" + local + "\"";
    const size_t from = static_cast<size_t>(replace_from - text);
    const size_t old_width = static_cast<size_t>(replace_to - replace_from);
    if (replacement.size() > old_width) {
      const size_t grow = replacement.size() - old_width;
      if (length + grow + 1 > static_cast<size_t>(INT32_MAX)) Raise(ReportError::kBeyondAbility);
      GrowCopy(static_cast<int64_t>(length + grow + 1), "CILGL1");
      text = copy_.chars();
      std::memmove(text + from + replacement.size(), text + from + old_width, length - from - old_width);
      copy_length_ = static_cast<int>(length + grow);
      text[copy_length_] = '\0';
      std::memcpy(text + from, replacement.data(), replacement.size());
    } else {
      std::memcpy(text + from, replacement.data(), replacement.size());
      std::memset(text + from + replacement.size(), ' ', old_width - replacement.size());
    }
    pos = from + std::max(replacement.size(), old_width);
  }
}

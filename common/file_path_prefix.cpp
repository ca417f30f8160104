/*
 * Decides whether a requested path or URL may be opened, judged by the prefixes stored in
 * `filepathprefix`. ReadAllowedPrefixes loads them, and IsRequestPathAllowed sorts the request
 * into web URL, server path or local file: the first two are compared segment by segment, the last
 * by canonical folder. For web URLs, MakeRequestConnectCheck and CheckUrlAddresses apply a
 * separate rule to network addresses, admitting an internal one only for a host and port that are
 * named. Settings that cannot be read make the path checks refuse everything.
 */
#include "common/file_path_prefix.h"

#include <netdb.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "common/registry_settings.h"
#include "common/system_utils.h"
#include "common/text_scan.h"
#include "common/work_files.h"
#include "net/web_url.h"
#include "platform/ascii_text.h"
#include "platform/path.h"
#include "platform/settings_store.h"

namespace {

// The console's settings job stores four prefixes; the value is read whole whatever its size.
constexpr uint32_t kMaxPrefixValue = 64 * 1024;

using platform::HexValue;
using platform::Lower;
using platform::Trim;

// The segments of a URL path as a server would reach them: the query and fragment cut off, percent
// escapes decoded, '\' read as '/', empty and "." segments dropped, ".." taking one back; in lower
// case (prefixes compare ignoring ASCII case).
std::vector<std::string> PathSegments(const std::string& path) {
  // Decoding comes before splitting, so an escaped dot or slash acts like a plain one:
  // "/a/%2E%2E/B//c?x" becomes "/a/../B//c" and yields {"b", "c"}.
  const std::string decoded = DecodeUrlPath(path);
  std::vector<std::string> segments;
  size_t start = 0;
  while (start <= decoded.size()) {
    size_t end = decoded.find_first_of("/\\", start);
    if (end == std::string::npos) end = decoded.size();
    const std::string segment = decoded.substr(start, end - start);
    if (segment == "..") {
      // At the root ".." has nothing to take back and is ignored: "/a/../../x" yields {"x"}.
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(Lower(segment));
    }
    start = end + 1;
  }
  return segments;
}

// Whole segments are compared, so "/rep" does not admit "/reports/a.htm". A prefix without
// segments, such as "/", admits every path. The size test must come first, as std::equal reads as
// many elements of `path` as `prefix` has.
bool SegmentsContinue(const std::vector<std::string>& prefix, const std::vector<std::string>& path) {
  return prefix.size() <= path.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// The folder of a "file:" entry, or empty.
std::string FolderOfEntry(const std::string& entry) {
  std::string folder;
  if (ClassifyRequestPath(entry.c_str(), &folder) != RequestPathKind::kLocalFile) return std::string();
  return folder;
}

// The hosts and ports that http(s) prefixes name.
std::vector<std::pair<std::string, int>> NamedHosts(const AllowedPrefixes& prefixes) {
  std::vector<std::pair<std::string, int>> hosts;
  for (const std::string& entry : prefixes.entries) {
    platform::WebUrl url;
    if (platform::ParseWebUrl(entry, &url)) hosts.emplace_back(url.host, url.port);
  }
  return hosts;
}

bool AddressAllowed(const std::vector<std::pair<std::string, int>>& named, const std::string& host,
                    const sockaddr* address) {
  // Addresses that are not internal pass whatever the host. An internal one needs its host and
  // port named together: an entry for port 8080 of a host does not open port 80 of it.
  if (!platform::IsInternalAddress(address)) return true;
  const std::string lower = Lower(host);
  const int port = platform::AddressPort(address);
  return std::any_of(named.begin(), named.end(),
                     [&](const std::pair<std::string, int>& entry) { return entry.first == lower && entry.second == port; });
}

}  // namespace

std::string DecodeUrlPath(const std::string& path) {
  std::string decoded;
  for (size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    // The cut looks at the raw text, so an escaped "%3F" becomes a '?' inside the path instead of
    // ending it.
    if (c == '?' || c == '#') break;
    // A '%' without two hex digits after it is copied as it stands. Decoding runs once only:
    // "%252e" gives "%2e", not a dot.
    if (c == '%' && i + 2 < path.size() && HexValue(path[i + 1]) >= 0 && HexValue(path[i + 2]) >= 0) {
      decoded += static_cast<char>(HexValue(path[i + 1]) * 16 + HexValue(path[i + 2]));
      i += 2;
    } else {
      decoded += c;
    }
  }
  return decoded;
}

RequestPathKind ClassifyRequestPath(const char* path, std::string* localPath) {
  if (path == nullptr || path[0] == '\0') return RequestPathKind::kInvalid;
  if (StartsWithNoCase(path, "file:")) {
    const char* rest = path + 5;
    if (rest[0] == '/' && rest[1] == '/' && rest[2] == '/') rest += 2;  // file:///srv/a.htm
    if (rest[0] != '/' || rest[1] == '/') return RequestPathKind::kInvalid;
    // Handed over as written, with escapes and ".." still in it; callers resolve it before
    // comparing.
    if (localPath != nullptr) *localPath = rest;
    return RequestPathKind::kLocalFile;
  }
  if (StartsWithNoCase(path, "http://") || StartsWithNoCase(path, "https://")) return RequestPathKind::kWebUrl;
  if (path[0] == '/') return RequestPathKind::kServerPath;
  return RequestPathKind::kInvalid;
}

bool HasReportExtension(const std::string& path) {
  // With the last dot in a folder name the rest of the path joins the extension ("/a.htm/c" gives
  // ".htm/c"), so nothing matches.
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string extension = Lower(path.substr(dot));
  return extension == ".html" || extension == ".htm" || extension == ".gif";
}

AllowedPrefixes ReadAllowedPrefixes() {
  AllowedPrefixes prefixes;
  platform::SettingsKey key;
  const platform::SettingsResult opened = OpenRegistryKey(key, platform::SettingsKey::kQuery, false);
  // A missing key, like a missing value below, means that no prefixes are set. Any other failure
  // must set `unreadable`, or it would pass for an empty list, which restricts less.
  if (opened == platform::SettingsResult::kNotFound) return prefixes;
  if (opened != platform::SettingsResult::kOk) {
    prefixes.unreadable = true;
    return prefixes;
  }
  // The extra byte is not offered to QueryValue and stays zero, so the loop below finds an end
  // even in a value that fills the whole size.
  std::vector<char> value(kMaxPrefixValue + 1, '\0');
  uint32_t size = kMaxPrefixValue;
  platform::SettingType type;
  const platform::SettingsResult read = key.QueryValue("filepathprefix", &type, value.data(), &size);
  if (read == platform::SettingsResult::kNotFound) return prefixes;
  if (read != platform::SettingsResult::kOk || type != platform::SettingType::kString) {
    prefixes.unreadable = true;
    return prefixes;
  }
  std::string line;
  for (const char* p = value.data();; ++p) {
    // The final NUL also closes a line, so a last entry without a line break is kept. CR LF closes
    // two lines, the second one empty and dropped.
    if (*p == '\r' || *p == '\n' || *p == '\0') {
      const std::string entry = Trim(line);
      if (!entry.empty()) prefixes.entries.push_back(entry);
      line.clear();
      if (*p == '\0') break;
    } else {
      line += *p;
    }
  }
  return prefixes;
}

bool IsInsideFolder(const std::string& canonicalFolder, const std::string& canonicalPath) {
  if (canonicalFolder.empty() || canonicalPath.empty()) return false;
  if (canonicalPath == canonicalFolder) return true;
  // The closing slash keeps "/srv/rep" from admitting "/srv/reports/a.htm"; the root folder
  // already has its own.
  const std::string folder = canonicalFolder.back() == '/' ? canonicalFolder : canonicalFolder + "/";
  return canonicalPath.compare(0, folder.size(), folder) == 0;
}

bool UrlMatchesPrefix(const std::string& prefix, const std::string& url) {
  platform::WebUrl allowed;
  platform::WebUrl target;
  if (!platform::ParseWebUrl(prefix, &allowed) || !platform::ParseWebUrl(url, &target)) return false;
  return allowed.scheme == target.scheme && allowed.host == target.host && allowed.port == target.port &&
         SegmentsContinue(PathSegments(allowed.path), PathSegments(target.path));
}

bool ServerPathMatchesPrefix(const std::string& prefix, const std::string& path) {
  // Entries that start with "http:" or "file:" fail here, so only entries written as server paths
  // can admit one.
  if (prefix.empty() || prefix[0] != '/' || path.empty() || path[0] != '/') return false;
  return SegmentsContinue(PathSegments(prefix), PathSegments(path));
}

namespace {

// Whether the prefixes (or, with none, the canonical work folder `work`) admit the canonical local
// path `real`.
bool AdmitsLocalPath(const AllowedPrefixes& prefixes, const std::string& work, const std::string& real) {
  // The work folder is open only while no prefixes are set; after that an entry has to cover it
  // like any other folder.
  if (!work.empty() && prefixes.none() && IsInsideFolder(work, real)) return true;
  return std::any_of(prefixes.entries.begin(), prefixes.entries.end(), [&](const std::string& entry) {
    const std::string entryFolder = FolderOfEntry(entry);
    // The entry is resolved too, since `real` is canonical and the comparison is plain text. An
    // entry that resolves to nothing admits nothing.
    return !entryFolder.empty() && IsInsideFolder(platform::ResolvePath(entryFolder), real);
  });
}

}  // namespace

// `canonical` is set only for an admitted local file; for web URLs and server paths it stays
// untouched. `issued` names the one engine file that this request may open, or is empty.
bool IsRequestPathAllowed(const AllowedPrefixes& prefixes, const std::string& path, const std::string& workDir,
                          std::string* canonical, const std::string& issued) {
  if (prefixes.unreadable) return false;
  std::string local;
  switch (ClassifyRequestPath(path.c_str(), &local)) {
    case RequestPathKind::kInvalid:
      return false;
    case RequestPathKind::kWebUrl:
      return prefixes.none() ||
             std::any_of(prefixes.entries.begin(), prefixes.entries.end(),
                         [&](const std::string& entry) { return UrlMatchesPrefix(entry, path); });
    case RequestPathKind::kServerPath:
      return prefixes.none() ||
             std::any_of(prefixes.entries.begin(), prefixes.entries.end(),
                         [&](const std::string& entry) { return ServerPathMatchesPrefix(entry, path); });
    case RequestPathKind::kLocalFile:
      break;
  }
  const std::string real = platform::ResolvePath(local);
  if (real.empty()) return false;
  const std::string work = workDir.empty() ? std::string() : platform::ResolvePath(workDir);
  // The engine's own files (other requests' downloads, uploads and workbooks, kept previews), in the
  // folder they are made in, are opened only through what the engine hands over itself, whatever the
  // prefixes admit.
  char madeIn[kMaxPath] = {};
  GetWorkDir(madeIn, sizeof madeIn);
  const size_t slash = real.rfind('/');
  // For "/a.htm" the slash is at 0 and the cut would give an empty string, so the root is named
  // directly.
  const std::string folder = slash == 0 ? "/" : real.substr(0, slash);
  if ((folder == work || folder == platform::ResolvePath(madeIn)) && IsEngineFileName(real.substr(slash + 1))) {
    // Both sides are resolved, so a different spelling of the issued path still matches. Returning
    // here skips the prefixes both ways: an issued file needs none.
    const bool own = !issued.empty() && platform::ResolvePath(issued) == real;
    if (own && canonical != nullptr) *canonical = real;
    return own;
  }
  const bool allowed = AdmitsLocalPath(prefixes, work, real);
  if (allowed && canonical != nullptr) *canonical = real;
  return allowed;
}

// True only when the file does not exist and its folder is one whose files would be admitted. A
// missing file elsewhere gives false, just as an existing one does.
bool IsMissingFileInAllowedFolder(const AllowedPrefixes& prefixes, const std::string& path, const std::string& workDir) {
  if (prefixes.unreadable) return false;
  std::string local;
  if (ClassifyRequestPath(path.c_str(), &local) != RequestPathKind::kLocalFile) return false;
  const size_t slash = local.rfind('/');
  if (slash == std::string::npos || slash + 1 == local.size()) return false;
  const std::string name = local.substr(slash + 1);
  // A dot name would make the path joined below mean another folder, and engine file names are not
  // reported as missing.
  if (name == "." || name == ".." || IsEngineFileName(name)) return false;
  struct stat st;
  // lstat does not follow links, so a link whose target is gone counts as present. Errors other
  // than ENOENT, such as a denied folder, do not prove absence.
  if (::lstat(local.c_str(), &st) == 0 || errno != ENOENT) return false;
  const std::string folder = platform::ResolvePath(slash == 0 ? "/" : local.substr(0, slash));
  if (folder.empty()) return false;
  const std::string work = workDir.empty() ? std::string() : platform::ResolvePath(workDir);
  return AdmitsLocalPath(prefixes, work, (folder == "/" ? "" : folder) + "/" + name);
}

platform::ConnectCheck MakeRequestConnectCheck(const AllowedPrefixes& prefixes, const std::string& ownHost,
                                               int ownPort) {
  std::vector<std::pair<std::string, int>> named = NamedHosts(prefixes);
  if (!ownHost.empty()) named.emplace_back(Lower(ownHost), ownPort);
  // The check owns its list of hosts, so it may outlive `prefixes`.
  return [named = std::move(named)](const std::string& host, const sockaddr* address) {
    return AddressAllowed(named, host, address);
  };
}

bool CheckUrlAddresses(const AllowedPrefixes& prefixes, const std::string& url, std::string* reason,
                       const std::string& ownHost, int ownPort) {
  platform::WebUrl parsed;
  if (!platform::ParseWebUrl(url, &parsed)) return true;  // the download reports a malformed URL itself
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(parsed.port);
  // A host that does not resolve leaves no address to judge and is not refused here.
  if (getaddrinfo(parsed.host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) return true;
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, freeaddrinfo);
  std::vector<std::pair<std::string, int>> named = NamedHosts(prefixes);
  if (!ownHost.empty()) named.emplace_back(Lower(ownHost), ownPort);
  for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
    // One admitted address is enough; the refusal text names the first address found.
    if (AddressAllowed(named, parsed.host, address->ai_addr)) return true;
  }
  if (reason != nullptr) *reason = platform::RefusedAddressText(parsed.host, found->ai_addr);
  return false;
}

// The paths and URLs a request may name, and the administrator's allowed prefixes (`filepathprefix`).
//
// A request names a report in one of three forms:
//   - "file:" followed by an absolute path (also "file://" + absolute path): a file on this machine;
//   - an http:// or https:// URL: a report fetched from that server;
//   - a path beginning with "/": a page that this server itself serves, fetched from its own listener.
// Anything else is refused.
//
// A prefix entry is one of the same three kinds, and admits:
//   - "file:<folder>": local files whose canonical path (links, "." and ".." resolved) is the canonical
//     folder or lies below it, compared component by component, so "file:/srv/rep" does not admit
//     "/srv/reports2/a.htm";
//   - an http(s) URL: URLs of the same scheme, host and port whose path continues the prefix's path
//     segment by segment (ASCII case ignored, percent escapes and dot segments resolved on both
//     sides first);
//   - a "/" path: server paths that continue it segment by segment, the same way.
// With no prefix stored, local files are limited to the work directory, and every URL and server path
// is admitted (the address rule below still applies to what is fetched). Files the engine itself
// made directly in the work directory, or in the folder GetWorkDir gives (common/work_files.h:
// downloaded copies, uploads, workbooks, kept previews), are never admitted, whatever the prefixes say: a request opens only the file the
// engine hands it (its own upload, a preview's source by its id). A stored value that cannot be read
// admits nothing.
//
// The address rule: a download made for a request may connect to a loopback, private or link-local
// address, or to an address of this machine (platform::IsInternalAddress), only when an http(s) prefix
// names that host and port.
#pragma once

#include <string>
#include <vector>

#include "net/connect_policy.h"

enum class RequestPathKind { kLocalFile, kWebUrl, kServerPath, kInvalid };

// The kind of `path`; for a local file *localPath (may be null) receives the absolute path without
// its "file:" or "file://".
RequestPathKind ClassifyRequestPath(const char* path, std::string* localPath);

// Whether a local report path ends in ".html", ".htm" or ".gif" (the text from its last '.', ASCII
// case ignored): the only files a request may have the engine open.
bool HasReportExtension(const std::string& path);

struct AllowedPrefixes {
  std::vector<std::string> entries;  // as stored, blanks trimmed, empty lines dropped
  bool unreadable = false;            // a value exists but could not be read: nothing is admitted

  bool none() const { return entries.empty() && !unreadable; }
};

// The stored prefixes (any number of lines; the console stores at most four).
AllowedPrefixes ReadAllowedPrefixes();

// Whether the prefixes admit `path` (any of the three forms). `workDir` is the work directory (may
// be empty: then no local file is admitted without a prefix). `issued` (may be empty) is the one
// engine file of the work directory that the request may name: its own upload. For a local file that
// is admitted, *canonical (may be null) receives its canonical path, the one to open.
bool IsRequestPathAllowed(const AllowedPrefixes& prefixes, const std::string& path, const std::string& workDir,
                          std::string* canonical = nullptr, const std::string& issued = "");

// Whether `path` is a local file that does not exist, named in an existing folder that the prefixes
// admit (a misspelt name, not a refused place). Engine file names never count: those are refused.
bool IsMissingFileInAllowedFolder(const AllowedPrefixes& prefixes, const std::string& path, const std::string& workDir);

// One URL against one prefix entry (false when the entry is not an http(s) URL).
bool UrlMatchesPrefix(const std::string& prefix, const std::string& url);
// One server path ("/...", a query allowed) against one "/" prefix entry.
bool ServerPathMatchesPrefix(const std::string& prefix, const std::string& path);
// The path part of a URL path as a server reads it: cut at '?' or '#', percent escapes decoded.
std::string DecodeUrlPath(const std::string& path);
// The canonical form of an existing absolute path, and whether it lies at or below `folder`
// (canonical too), component by component.
bool IsInsideFolder(const std::string& canonicalFolder, const std::string& canonicalPath);

// The address rule for one request, as the thread check of the download layer. `ownHost`/`ownPort`,
// when given, are admitted too: the server's own listener, for its "/" fetch.
platform::ConnectCheck MakeRequestConnectCheck(const AllowedPrefixes& prefixes, const std::string& ownHost = "",
                                               int ownPort = 0);
// The same rule as a question, for a clear refusal before a download starts: false with the reason
// (platform::RefusedAddressText) in *reason when the URL's host resolves and every address it
// resolves to is refused. (The check installed for the download still judges the address actually
// connected, at every redirect.)
bool CheckUrlAddresses(const AllowedPrefixes& prefixes, const std::string& url, std::string* reason,
                       const std::string& ownHost = "", int ownPort = 0);

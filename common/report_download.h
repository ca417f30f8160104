// Downloading a report (or a resource it links) into a new file in the work directory.
//
// GetHttpFile picks one of three routes:
//   - a URL starting "https://" (any case): the secure route (GetHttpsFile), whatever `useLib` says;
//   - `useLib` off and a URL starting "http://" (any case): the plain-socket route (GetFileBySocket),
//     which sends the bare request line "GET <path>\r\n\r\n" with no version and no headers, saves
//     whatever the server answers (error pages included) as "rep<hex>.htm", and never checks a status;
//   - otherwise: the library session route (http only; other schemes are refused), with the program's
//     name as agent, no cache, fixed time-outs and the request's cookies.
// Only http and https are fetched, redirects included; certificates are always verified. A URL that
// holds control characters is refused before any route.
//
// Every route stops when the thread's cancel word is set (kDownloadStoppedText), gives up on a
// download that takes more than 2400 seconds in all, and stops a download that would write more than
// DownloadByteLimit() bytes (DownloadLimitText). While the thread holds a ScopedDownloadRoom, a
// download that the work folder has no room for is refused or stopped with NoRoomText alone in the
// buffer (common/work_space.h). Every URL a route requests, the first and each
// redirect's, passes the thread's URL check (platform::ScopedUrlCheck), and every address it connects
// to the thread's connection check (platform::ScopedConnectCheck); a refusal ends the download with
// the check's own text, as it stands, in the buffer.
//
// Result: true with the new file's full path in `buffer`; false with an error text there (cut to
// `size`; every caller passes 512 bytes). The buffer may hold the path while the download runs. The
// file is created exclusively under its final name "rep<hex>.<ext>", mode 0600: an existing file is
// never replaced. A download that fails once its file exists (a transfer cut short, a write that
// fails) removes the file: a false result never leaves a partial copy behind.
//
// Every call owns its handles, socket and file; downloads may run at once on any threads. Call
// platform::HttpGlobalInit() from main before starting threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/work_space.h"
#include "net/http_client.h"
#include "platform/file.h"

// The text of a download that the thread's cancel word (platform::ScopedHttpCancel) stopped.
inline constexpr char kDownloadStoppedText[] = "The task has been stopped.";

// The most bytes one download may write: the setting `maxdownloadmb` (a dword, in MiB; missing or 0:
// kDefaultDownloadLimitMb, 1 GiB), read when the download's file is made.
inline constexpr uint32_t kDefaultDownloadLimitMb = 1024;
uint64_t DownloadByteLimit();
// "The download is larger than the limit of <n> MiB (setting maxdownloadmb)".
std::string DownloadLimitText(uint64_t limit);

// While an object lives, every download of the calling thread claims its room in the work folder
// (WorkSpaceClaim): the response's Content-Length when it has one, nothing at first when it has none,
// and then whatever the download writes beyond that. A download that the room cannot take is refused
// before it writes, or stopped before a write that would go past the room, and its file is removed.
// The request programs hold one for each request; the console converter, a user's own tool, holds
// none. Objects nest.
class ScopedDownloadRoom {
 public:
  ScopedDownloadRoom();
  ~ScopedDownloadRoom();
  ScopedDownloadRoom(const ScopedDownloadRoom&) = delete;
  ScopedDownloadRoom& operator=(const ScopedDownloadRoom&) = delete;

 private:
  bool previous_;
};

// The longest URL that every route fetches (the secure route's limit); callers that keep a report's
// URL keep this many characters.
inline constexpr size_t kMaxUrlLength = 1023;

// `cookie` is the browser's Cookie header text (or null). Its cookies are forwarded only when
// `cookieHost` (the host this request came to, HTTP_HOST; a port is ignored) names the same host as
// the URL, and never the system's own "tabulontocookie" and "tabulontoauth" cookies.
bool GetHttpFile(char* buffer, unsigned size, const char* url, const char* cookie, unsigned char useLib,
                 const char* cookieHost = nullptr);
bool GetHttpsFile(char* buffer, unsigned size, const char* url);
bool GetFileBySocket(char* buffer, unsigned size, const char* url);
// The plain-socket download: `ok` and, on failure, the error text in `error`.
void DownloadBySocket(bool& ok, std::string& error, const char* url, char* buffer, unsigned size);

// Splits an http URL: a leading "http://" (any case) is dropped, the host runs to the first '/', the
// path is the rest from that '/' on (empty when there is none); a ':' in the host part separates a
// decimal port (default 80). False when the port is not a number from 1 to 65535 or the host is
// longer than 259 characters. IPv6 literals are not supported.
bool SplitHttpUrl(const char* url, std::string& host, int& port, std::string& path);

// The cookies of `cookie` that may go with a download of `url`: "name=value" pieces joined by "; ",
// without pieces lacking '=', pieces with control characters, pieces of 2048 bytes or more, and the
// system's own cookies. Empty unless `cookieHost` is the URL's host. `cookieUrl` is the URL's folder
// (up to its last '/' when that lies past the scheme), which a redirected request must stay within to
// carry the cookies.
struct ForwardedCookies {
  std::string header;
  std::string cookieUrl;
  // Whether a redirected request to `url` may carry the cookies: same host as `cookieUrl`, and a path
  // within its folder.
  bool Allows(const std::string& url) const;
};
ForwardedCookies ForwardCookies(const char* url, const char* cookie, const char* cookieHost);

// Creates a fresh empty file "rep<hex>.<ext>" in the work directory (GetWorkDir, with the fallbacks
// of MakeTempFileName) and puts its path into `path`. False with MakeTempFileName's error text.
bool MakeDownloadFileName(char* path, unsigned size, const char* ext);

// Trust the certificates in `caFile` instead of the system's store (tests only; empty: the store).
void SetDownloadCaFileForTesting(const std::string& caFile);
// The certificates set by SetDownloadCaFileForTesting (empty: the system's store), for other fetches
// that must trust the same.
std::string GetDownloadCaFile();

// The extension a response's Content-Type gives its download file: "html" when the header is missing
// or does not fit 64 bytes, else GetExtensionFromContentType of it (which may be empty).
std::string DownloadExtension(const platform::HttpResponseInfo& info);

// The file a download writes: created fresh in the work directory (MakeDownloadFileName), written,
// then flushed and closed. Failures come back as texts for the caller's error buffer. A file that is
// not complete when the object ends (any failure after it was named) is removed. A write that would
// take the file past DownloadByteLimit() (read by Name) fails with DownloadLimitText, and one that the
// work folder has no room for (under a ScopedDownloadRoom) with NoRoomText, writing nothing.
class DownloadFile {
 public:
  DownloadFile() = default;
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;
  ~DownloadFile();

  // Names the new (empty) file into `buffer`, and under a ScopedDownloadRoom claims `expected` bytes
  // (the announced length; -1 when there is none) of the work folder's room. False with
  // MakeTempFileName's text, or NoRoomText, in `buffer`.
  bool Name(char* buffer, unsigned size, const std::string& ext, int64_t expected = -1);
  // Opens the named file for writing. False with the file exception's message in `*error`.
  bool Open(std::string* error);
  // Name and Open; an open failure puts `openFailure` and the message into `buffer`.
  bool Create(char* buffer, unsigned size, const std::string& ext, const char* openFailure, int64_t expected = -1);
  bool Write(const char* data, size_t length, std::string* error);
  // Whether Name or Write failed for want of room: their text (NoRoomText) then stands alone, without
  // a route's words for a failed write around it.
  bool no_room() const { return no_room_; }
  bool Finish(std::string* error);
  // Finish; then the path, or `failure` and the message, goes into `buffer`.
  bool Complete(char* buffer, unsigned size, const char* failure);
  // The file's path once named (empty before).
  const std::string& path() const { return path_; }

 private:
  WorkSpaceClaim room_;
  platform::File file_;
  std::string path_;
  bool complete_ = false;
  bool no_room_ = false;
  uint64_t limit_ = 0;
  uint64_t written_ = 0;
};

// Operating-system services in the forms the rest of the system needs. No function here keeps state,
// throws or shows anything: failures come back as values or texts. All are safe to call from any
// thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

// The size of every path buffer the system passes around (directory and file-name buffers).
inline constexpr unsigned kMaxPath = 260;

// Fills `buffer` with "Error (%d): " and the system's message for errno value `code` (0 means the
// calling thread's errno), ended by CR LF as system messages are; cut to `size` and NUL-terminated.
void GetSystemErrorText(char* buffer, unsigned size, int code);

// Form encoding: a blank becomes '+', A-Z a-z 0-9 are kept, every other byte becomes "%XX" (upper
// case). `dst` must hold GetUrlEncodedLength(src) + 1 bytes; the result is NUL-terminated. The
// 32-bit length is meant for texts of URL size (under 1 GiB); the std::string form has no such limit.
void UrlEncode(const char* src, char* dst);
unsigned GetUrlEncodedLength(const char* src);
std::string UrlEncode(const std::string& src);

// The time `*time` as short local text: "%I:%M %p ,Today", "%I:%M %p ,Yesterday" or
// "%a %b %d  %H:%M", always in the C locale. FormatFileTimeAt takes the current time as an argument.
void FormatFileTime(const int64_t* time, char* buffer, unsigned size);
void FormatFileTimeAt(const int64_t* time, int64_t now, char* buffer, unsigned size);

// `time` (seconds since the epoch) in local time, formatted by strftime's `format` in the C locale
// (English day and month names whatever the environment says). Empty when the time cannot be
// converted or the text would exceed 255 bytes.
std::string FormatLocalTime(int64_t time, const char* format);

// Whether this process may keep machine-wide settings: its effective user id is 0.
bool IsUserAdmin();

// The work directory for downloads and results, always ended usable as a prefix: the stored `basedir`
// exactly as stored (it may lack a trailing '/'), else $TMP + '/', else $TEMP + '/', else $TMPDIR or
// the system temporary folder + '/'. A candidate that does not fit `size`, or an environment value
// longer than 1023 bytes, is skipped. Always true.
bool GetWorkDir(char* buffer, unsigned size);

// Creates an empty file "rep<hex>-<pid>.tmp" (exclusive, 0600, never through a symbolic link) and
// returns a non-zero number, with the full path in `fileName`. Tries `dir` (in, kMaxPath bytes assumed
// unless `dirSize` says otherwise) and, only while SetWorkFolderFallback is on, then the user's cache
// folder ($XDG_CACHE_HOME or ~/.cache) and the program's own folder, writing the folder used back into
// `dir` (with a trailing '/'). On failure returns 0 with "Runtime exception [ED%d]: Failed to get cache
// dir" in `fileName`.
unsigned MakeTempFileName(char* dir, unsigned dirSize, char* fileName, unsigned fileNameSize = kMaxPath);

// MakeTempFileName with another extension: the new file is "rep<hex>-<pid>.<ext>" (a bare dot for an
// empty `ext`), created under the final name, so no placeholder is deleted and re-created. Same
// fallbacks, result and error text.
unsigned MakeTempFileNameWithExtension(char* dir, unsigned dirSize, const char* ext, char* fileName,
                                       unsigned fileNameSize = kMaxPath);

// Whether MakeTempFileName may put a file into another folder when the one it is given cannot take
// it. Off by default: a server keeps every file of a request in its work folder, and a request whose
// work folder fails, fails. The console converter, a user's own tool, turns it on at start.
void SetWorkFolderFallback(bool on);

// Creates a new empty file "rep<32 hex digits>-<pid>.<ext>" in `dir` (a '/' is inserted when `dir`
// lacks one) with O_CREAT|O_EXCL|O_NOFOLLOW and mode 0600, so an existing file, another download's or
// a planted link, is never opened or replaced. The 32 digits are 128 bits from the system's random
// source, so no client can guess the name of another's file; the pid tells a later start whether the
// file's process is gone (common/work_files.h). An empty `ext` gives a name ending in a bare dot; ext
// "tmp" gives MakeTempFileName's names. Returns a non-zero number and the path in `path`, or 0 with
// errno set (ENAMETOOLONG when the path does not fit `pathSize`).
unsigned MakeUniqueFile(const char* dir, const char* ext, char* path, unsigned pathSize);

// Tests that a file can be created in `dir` by creating and deleting a probe file of a fresh name.
// 0 success; -1 access denied; -2 bad path; otherwise the positive platform::FileException cause.
int TestDirWritable(const char* dir);

// The account name of the process (effective user); empty when it cannot be read.
std::string GetCurrentUserName();

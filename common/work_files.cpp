/*
 * Recognises, keeps and removes files in work folders, with the file name as the only record of
 * what a file is. "rep", 32 hex digits, "-", a pid and a dot mark a work file of that process;
 * ".prv." after the digits marks a kept preview, which has no owner and expires by its
 * modification time. KeepForPreview gives a file such a preview name, and FindKeptPreview finds it
 * again by its id. The clean-up functions walk a folder through ForEachPlainFile and unlink what
 * the name, the owner's state or the age condemns.
 */
#include "common/work_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/ascii_text.h"
#include "platform/process.h"
#include "platform/random.h"

namespace {

constexpr size_t kIdDigits = 32;
constexpr char kKeptMark[] = ".prv.";

using platform::IsHexDigit;

// "rep" followed by exactly `digits` hexadecimal digits; the position after them, or npos.
size_t AfterRandomPart(const std::string& name, size_t from, size_t digits) {
  if (name.compare(from, 3, "rep") != 0) return std::string::npos;
  size_t at = from + 3;
  for (size_t i = 0; i < digits; ++i, ++at) {
    if (at >= name.size() || !IsHexDigit(name[at])) return std::string::npos;
  }
  return at;
}

std::string WithSlash(const std::string& dir) { return !dir.empty() && dir.back() == '/' ? dir : dir + "/"; }

// Calls `visit` with the name of every entry of `dir` that is a plain file (not a link).
void ForEachPlainFile(const std::string& dir, const std::function<void(const std::string& name, const struct stat&)>& visit) {
  DIR* folder = ::opendir(dir.c_str());
  if (folder == nullptr) return;
  const std::string prefix = WithSlash(dir);
  while (const dirent* entry = ::readdir(folder)) {
    const std::string name = entry->d_name;
    // Drops "." and ".." and other names no caller looks for before the cost of an lstat.
    if (name.size() < 4 || (name[0] != 'r' && name[0] != '.')) continue;
    struct stat info {};
    if (::lstat((prefix + name).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    visit(name, info);
  }
  ::closedir(folder);
}

bool EndsWith(const std::string& text, const char* tail) {
  const size_t length = std::strlen(tail);
  return text.size() >= length && text.compare(text.size() - length, length, tail) == 0;
}

}  // namespace

// Looser than WorkFileOwner: one hex digit is enough and no pid is needed, so "rep1f.x" passes
// while "rep.x" does not.
bool IsEngineFileName(const std::string& name) {
  size_t at = 3;
  if (name.compare(0, 3, "rep") != 0) return false;
  while (at < name.size() && IsHexDigit(name[at])) ++at;
  return at > 3 && at < name.size() && (name[at] == '-' || name[at] == '.');
}

// Returns 0 for a name that carries no owner. "rep<32 digits>-123.html" and ".rep<32
// digits>-123.html.<random>.tmp" both give 123.
pid_t WorkFileOwner(const std::string& name) {
  // An output temporary is the hidden name of the file it becomes, with ".<random>.tmp" after it.
  const size_t from = !name.empty() && name[0] == '.' && EndsWith(name, ".tmp") ? 1 : 0;
  size_t at = AfterRandomPart(name, from, kIdDigits);
  if (at == std::string::npos || at >= name.size() || name[at] != '-') return 0;
  long long pid = 0;
  size_t digits = 0;
  // Ten digits hold every pid up to 0x7FFFFFFF; an eleventh stops the loop short of the dot, and
  // the name is refused.
  for (++at; at < name.size() && name[at] >= '0' && name[at] <= '9' && digits < 10; ++at, ++digits) {
    pid = pid * 10 + (name[at] - '0');
  }
  if (digits == 0 || at >= name.size() || name[at] != '.' || pid <= 0 || pid > 0x7FFFFFFF) return 0;
  return static_cast<pid_t>(pid);
}

// `pid` must be positive: 0 is WorkFileOwner's answer for names without an owner, so it would
// match those files too.
void RemoveWorkFilesOf(const std::string& dir, pid_t pid) {
  const std::string prefix = WithSlash(dir);
  ForEachPlainFile(dir, [&](const std::string& name, const struct stat&) {
    if (WorkFileOwner(name) == pid) ::unlink((prefix + name).c_str());
  });
}

namespace {

// The folders this process made work files in: one or two (the work folder and a fallback).
std::mutex g_ownFoldersMutex;
// Guarded by g_ownFoldersMutex. Entries end in a slash, so "/w" and "/w/" count as one folder.
std::vector<std::string> g_ownFolders;

}  // namespace

void NoteOwnWorkFolder(const char* dir) {
  try {
    const std::string folder = WithSlash(dir);
    std::lock_guard<std::mutex> lock(g_ownFoldersMutex);
    for (const std::string& known : g_ownFolders) {
      if (known == folder) return;
    }
    g_ownFolders.push_back(folder);
  } catch (...) {
    // Without memory the folder goes unnoted; its files are then a later start's leftovers.
  }
}

void RemoveOwnWorkFiles() noexcept {
  try {
    std::lock_guard<std::mutex> lock(g_ownFoldersMutex);
    for (const std::string& folder : g_ownFolders) RemoveWorkFilesOf(folder, ::getpid());
  } catch (...) {
  }
}

// A file bearing this process's own pid counts as left by an earlier process with the same number,
// so call this only while the process has no work files in `dir` that it still needs.
void RemoveLeftoverWorkFiles(const std::string& dir) {
  const std::string prefix = WithSlash(dir);
  const pid_t self = ::getpid();
  ForEachPlainFile(dir, [&](const std::string& name, const struct stat& info) {
    const pid_t owner = WorkFileOwner(name);
    if (owner == 0) return;
    bool leftover = owner == self || !platform::ProcessExists(owner);
    platform::ProcessStart start;
    // A living owner may have inherited the pid. A file last modified before that process started,
    // less the slack, cannot be its own; when the start time is unreadable the file stays.
    if (!leftover && platform::ReadProcessStart(owner, &start)) {
      leftover = info.st_mtime < start.time - kPidReuseSlack;
    }
    if (leftover) ::unlink((prefix + name).c_str());
  });
}

// The stamp file's modification time records the last sweep, shared by every process using the
// folder. A stamp dated after `now` does not hold the sweep back, nor does one that cannot be
// opened.
void SweepWorkFolderNowAndThen(const std::string& dir, time_t now) {
  const std::string stamp = WithSlash(dir) + kWorkFolderSweepStamp;
  int fd = ::open(stamp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) {
    // O_NONBLOCK keeps the open from hanging if the name belongs to a FIFO.
    fd = ::open(stamp.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    struct stat info {};
    if (fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
        info.st_mtime <= now && now - info.st_mtime < kWorkFolderSweepInterval) {
      ::close(fd);
      return;
    }
  }
  if (fd >= 0) {
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid()) {
      // Stamped before the sweep starts, so that another process arriving meanwhile finds it fresh
      // and returns.
      const timespec times[2] = {{now, 0}, {now, 0}};
      ::futimens(fd, times);
    }
    ::close(fd);
  }
  RemoveLeftoverWorkFiles(dir);
  SweepKeptPreviews(dir, now);
}

void SweepKeptPreviews(const std::string& dir, time_t now) {
  const std::string prefix = WithSlash(dir);
  ForEachPlainFile(dir, [&](const std::string& name, const struct stat& info) {
    const size_t kept = AfterRandomPart(name, 0, kIdDigits);
    const bool preview = kept != std::string::npos && name.compare(kept, sizeof kKeptMark - 1, kKeptMark) == 0;
    const size_t old = AfterRandomPart(name, 0, 16);
    // The length test demands exactly 16 digits and then the nine characters of ".tmp.html", 28 in
    // all.
    const bool oldUpload = old != std::string::npos && name.size() == old + 9 && EndsWith(name, ".tmp.html");
    if ((preview || oldUpload) && now - info.st_mtime > kKeptPreviewLifetime) ::unlink((prefix + name).c_str());
  });
}

// Never replaces an existing `to`. On failure errno tells why, and KeepForPreview relies on EEXIST
// for a taken name.
bool MoveToNewName(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the no-replace rename: a link cannot replace either.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

// Lower case only, as KeepForPreview writes its ids. A passing id holds no slash or dot, so it
// cannot alter the file name built from it.
bool IsPreviewId(const std::string& id) {
  if (id.size() != kIdDigits) return false;
  for (const char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// "/w/rep<digits>-12.html" becomes "/w/rep<new digits>.prv.html". Without the "-pid" part
// WorkFileOwner gives 0, so the file outlives its process. *id is set only on success.
bool KeepForPreview(const std::string& path, std::string* id) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.find('.');
  // Everything after the first dot is kept, so "a.tmp.html" yields "tmp.html".
  const std::string extension = dot == std::string::npos ? std::string() : name.substr(dot + 1);
  for (int tries = 0; tries < 4; ++tries) {
    unsigned char random[kIdDigits / 2];
    if (!platform::RandomBytes(random, sizeof random)) return false;
    char digits[kIdDigits + 1];
    for (size_t i = 0; i < sizeof random; ++i) std::snprintf(digits + 2 * i, 3, "%02x", random[i]);
    const std::string kept = folder + "rep" + digits + kKeptMark + extension;
    if (!MoveToNewName(path, kept)) {
      // Only a name collision is worth new random digits; any other error would recur.
      if (errno == EEXIST) continue;
      return false;
    }
    // The hour counts from now, not from when the file was written.
    ::utimensat(AT_FDCWD, kept.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
    *id = digits;
    return true;
  }
  return false;
}

// The age is not checked: an expired preview is still found until a sweep removes it. *path is
// unchanged when nothing matches.
bool FindKeptPreview(const std::string& dir, const std::string& id, std::string* path) {
  if (!IsPreviewId(id)) return false;
  const std::string start = "rep" + id + kKeptMark;
  bool found = false;
  ForEachPlainFile(dir, [&](const std::string& name, const struct stat&) {
    if (!found && name.compare(0, start.size(), start) == 0) {
      *path = WithSlash(dir) + name;
      found = true;
    }
  });
  return found;
}

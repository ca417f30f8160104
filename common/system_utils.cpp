/*
 * Wraps system calls for error texts, form encoding, local times, folder choice and the creation
 * of new files. For a temporary file, a caller can take the folder from GetWorkDir and pass it to
 * MakeTempFileName, which has MakeUniqueFile create the file and tries other folders only while
 * the shared fallback flag is on. The cause of a failure travels up that chain in errno until it
 * is put into the error text.
 */
#include "common/system_utils.h"

#include <fcntl.h>
#include <locale.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/registry_settings.h"
#include "common/work_files.h"
#include "platform/file.h"
#include "platform/random.h"
#include "platform/system_error.h"

namespace {

// The zero-size test must come first, because size - 1 would wrap around. With size 8, a text of
// 10 bytes keeps 7 and the NUL.
void CopyText(char* buffer, unsigned size, const char* text, size_t length) {
  if (buffer == nullptr || size == 0) return;
  if (length > size - 1) length = size - 1;
  std::memcpy(buffer, text, length);
  buffer[length] = '\0';
}

// Explicit ASCII ranges keep the encoding independent of the process locale, which isalnum would
// follow.
bool IsKept(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// An environment value as the system's 1024-byte read would give it: unset, empty or too long reads
// as absent.
const char* EnvValue(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] == '\0' || std::strlen(value) > 1023) return nullptr;
  return value;
}

// Writes `dir` followed by a '/' (unless it ends with one) into `buffer`; false when it does not fit.
bool PutDirWithSeparator(char* buffer, unsigned size, const char* dir) {
  size_t length = std::strlen(dir);
  const bool needSeparator = length == 0 || dir[length - 1] != '/';
  // The last 1 is for the NUL: "/tmp" and "/tmp/" both need 6 bytes. Nothing is written before
  // this test, so a failed call leaves the buffer as it was.
  if (length + (needSeparator ? 1 : 0) + 1 > size) return false;
  std::memcpy(buffer, dir, length);
  if (needSeparator) buffer[length++] = '/';
  buffer[length] = '\0';
  return true;
}

// Created once, on first use, and kept for the life of the process, since later strftime_l calls
// go on using it. The process's own locale is not touched.
locale_t CLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

}  // namespace

void GetSystemErrorText(char* buffer, unsigned size, int code) {
  if (buffer == nullptr || size == 0) return;
  // errno is read before any other call can change it.
  if (code == 0) code = errno;
  const std::string message = platform::ErrnoMessage(code);
  std::string text;
  if (message.empty()) {
    char failed[128];
    std::snprintf(failed, sizeof failed, "Error Code (%d): But fail to get details bacause of error %d.", code,
                  EINVAL);
    text = failed;
  } else {
    text = platform::SystemErrorText(code);
  }
  CopyText(buffer, size, text.data(), text.size());
}

unsigned GetUrlEncodedLength(const char* src) {
  unsigned length = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(src); *p != 0; ++p) {
    // Must count exactly what UrlEncode writes, since callers size their buffer by it: "a b&"
    // gives 1 + 1 + 1 + 3 = 6, without the NUL.
    length += (*p == ' ' || IsKept(*p)) ? 1 : 3;
  }
  return length;
}

void UrlEncode(const char* src, char* dst) {
  static const char kHex[] = "0123456789ABCDEF";
  // Bytes are read as unsigned so that the shift below gives an index from 0 to 15. Byte 0xE9
  // becomes "%E9"; as a negative char it would index outside the digits.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(src); *p != 0; ++p) {
    if (*p == ' ') {
      *dst++ = '+';
    } else if (IsKept(*p)) {
      *dst++ = static_cast<char>(*p);
    } else {
      *dst++ = '%';
      *dst++ = kHex[*p >> 4];
      *dst++ = kHex[*p & 0x0F];
    }
  }
  *dst = '\0';
}

std::string UrlEncode(const std::string& src) {
  // Sized here in size_t: the 32-bit count of GetUrlEncodedLength is for texts of URL size.
  std::string out;
  for (const char c : src) {
    if (c == '\0') break;  // encoding stops at the first NUL, as the text form does
    const char one[2] = {c, '\0'};
    // Room for the longest result of one byte, "%XX", and its NUL.
    char encoded[4];
    UrlEncode(one, encoded);
    out += encoded;
  }
  return out;
}

void FormatFileTimeAt(const int64_t* time, int64_t now, char* buffer, unsigned size) {
  if (buffer == nullptr || size == 0) return;
  buffer[0] = '\0';
  if (time == nullptr) return;
  const time_t when = static_cast<time_t>(*time);
  const time_t current = static_cast<time_t>(now);
  struct tm whenTm;
  struct tm nowTm;
  if (localtime_r(&when, &whenTm) == nullptr || localtime_r(&current, &nowTm) == nullptr) return;
  // The key stands for a local calendar day, not for elapsed hours. A time on 1 March 2024
  // (tm_yday 60) has the key 2024060, so at any hour of 2 March, key 2024061, it counts as
  // yesterday.
  const long whenKey = (whenTm.tm_year + 1900L) * 1000 + whenTm.tm_yday;
  const long todayKey = (nowTm.tm_year + 1900L) * 1000 + nowTm.tm_yday;
  const char* format = "%a %b %d  %H:%M";
  if (whenKey == todayKey) {
    format = "%I:%M %p ,Today";
  } else if (whenKey == todayKey - 1) {
    format = "%I:%M %p ,Yesterday";
  }
  // When strftime_l returns 0 the buffer's contents are undefined, so it is emptied again.
  if (strftime_l(buffer, size, format, &whenTm, CLocale()) == 0) buffer[0] = '\0';
}

std::string FormatLocalTime(int64_t time, const char* format) {
  const time_t when = static_cast<time_t>(time);
  struct tm local;
  if (localtime_r(&when, &local) == nullptr) return "";
  char text[256];
  if (strftime_l(text, sizeof text, format, &local, CLocale()) == 0) return "";
  return text;
}

void FormatFileTime(const int64_t* time, char* buffer, unsigned size) {
  FormatFileTimeAt(time, static_cast<int64_t>(std::time(nullptr)), buffer, size);
}

bool IsUserAdmin() { return geteuid() == 0; }

bool GetWorkDir(char* buffer, unsigned size) {
  if (buffer == nullptr || size == 0) return true;
  if (GetBaseDirFromReg(buffer, size)) return true;
  for (const char* name : {"TMP", "TEMP", "TMPDIR"}) {
    const char* value = EnvValue(name);
    if (value != nullptr && PutDirWithSeparator(buffer, size, value)) return true;
  }
  // An empty buffer is the only sign that no folder fitted, as the result is true either way.
  if (!PutDirWithSeparator(buffer, size, P_tmpdir)) buffer[0] = '\0';
  return true;
}

unsigned MakeUniqueFile(const char* dir, const char* ext, char* path, unsigned pathSize) {
  // The index dirLength - 1 below needs a non-empty `dir`, and a '/' in `ext` would move the file
  // into another folder.
  if (dir == nullptr || dir[0] == '\0' || ext == nullptr || std::strchr(ext, '/') != nullptr ||
      path == nullptr || pathSize == 0) {
    errno = EINVAL;
    return 0;
  }
  const size_t dirLength = std::strlen(dir);
  const char* separator = dir[dirLength - 1] == '/' ? "" : "/";
  // A clash of 128 random bits does not happen; the few tries only guard against a broken source.
  for (int tries = 0; tries < 4; ++tries) {
    unsigned char random[16];
    if (!platform::RandomBytes(random, sizeof random)) {
      path[0] = '\0';
      return 0;
    }
    char digits[33];
    // Each call writes two digits and a NUL that the next call overwrites; the last NUL lands in
    // digits[32].
    for (size_t i = 0; i < sizeof random; ++i) std::snprintf(digits + 2 * i, 3, "%02x", random[i]);
    const int length = std::snprintf(path, pathSize, "%s%srep%s-%d.%s", dir, separator, digits,
                                     static_cast<int>(getpid()), ext);
    // snprintf returns the length it needed, so a value of pathSize or more means the name was
    // cut. It is refused before a file with a shortened name can be created.
    if (length < 0 || static_cast<unsigned>(length) >= pathSize) {
      path[0] = '\0';
      errno = ENAMETOOLONG;
      return 0;
    }
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      NoteOwnWorkFolder(dir);
      // The first four random bytes form the number: 01 02 03 04 gives 0x01020304. Zero is turned
      // into 1 because 0 means failure to the callers.
      const unsigned number = static_cast<unsigned>(random[0]) << 24 | static_cast<unsigned>(random[1]) << 16 |
                              static_cast<unsigned>(random[2]) << 8 | random[3];
      return number != 0 ? number : 1;
    }
    // Only a name clash is worth another try with new digits; other errors go to the caller with
    // errno as open left it.
    if (errno != EEXIST) {
      const int error = errno;
      path[0] = '\0';
      errno = error;
      return 0;
    }
  }
  path[0] = '\0';
  errno = EEXIST;
  return 0;
}

namespace {

// Atomic because one thread may set it while others are creating files.
std::atomic<bool> g_workFolderFallback{false};

// The fallback folders of MakeTempFileName: the user's cache folder, then the program's own folder.
unsigned MakeFileInFallbackFolder(char* dir, unsigned dirSize, const char* ext, char* fileName,
                                  unsigned fileNameSize) {
  char candidate[kMaxPath];
  candidate[0] = '\0';
  const char* cache = EnvValue("XDG_CACHE_HOME");
  const char* home = EnvValue("HOME");
  // $HOME is looked at only when XDG_CACHE_HOME reads as absent. The 8 below is the length of
  // "/.cache/", and the strict comparison leaves room for the NUL.
  if (cache != nullptr) {
    PutDirWithSeparator(candidate, sizeof candidate, cache);
  } else if (home != nullptr && std::strlen(home) + 8 < sizeof candidate) {
    std::snprintf(candidate, sizeof candidate, "%s/.cache/", home);
  }
  // The folder's length is checked against `dirSize` before a file is created, so the path copied
  // back into `dir` is never cut. `dir` changes only on success.
  if (candidate[0] != '\0' && std::strlen(candidate) < dirSize) {
    const unsigned number = MakeUniqueFile(candidate, ext, fileName, fileNameSize);
    if (number != 0) {
      CopyText(dir, dirSize, candidate, std::strlen(candidate));
      return number;
    }
  }
  char exe[kMaxPath];
  // readlink adds no NUL, so one byte is held back for it.
  const ssize_t length = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (length > 0) {
    exe[length] = '\0';
    char* slash = std::strrchr(exe, '/');
    if (slash != nullptr && static_cast<unsigned>(slash - exe + 1) < dirSize) {
      // Cutting after the slash leaves the program's folder with its separator.
      slash[1] = '\0';
      const unsigned number = MakeUniqueFile(exe, ext, fileName, fileNameSize);
      if (number != 0) {
        CopyText(dir, dirSize, exe, std::strlen(exe));
        return number;
      }
    }
  }
  return 0;
}

}  // namespace

void SetWorkFolderFallback(bool on) { g_workFolderFallback = on; }

unsigned MakeTempFileName(char* dir, unsigned dirSize, char* fileName, unsigned fileNameSize) {
  return MakeTempFileNameWithExtension(dir, dirSize, "tmp", fileName, fileNameSize);
}

unsigned MakeTempFileNameWithExtension(char* dir, unsigned dirSize, const char* ext, char* fileName,
                                       unsigned fileNameSize) {
  if (dir == nullptr || dirSize == 0) {
    errno = EINVAL;
  } else {
    unsigned number = MakeUniqueFile(dir, ext, fileName, fileNameSize);
    if (number == 0 && g_workFolderFallback) number = MakeFileInFallbackFolder(dir, dirSize, ext, fileName, fileNameSize);
    if (number != 0) return number;
  }
  // Saved before snprintf can change it. After a fallback it tells of the last attempt, not of the
  // first folder.
  const int error = errno;
  if (fileName != nullptr && fileNameSize > 0) {
    std::snprintf(fileName, fileNameSize, "Runtime exception [ED%d]: Failed to get cache dir", error);
  }
  return 0;
}

int TestDirWritable(const char* dir) {
  if (dir == nullptr || dir[0] == '\0') return -2;
  char probe[1024];
  const size_t length = std::strlen(dir);
  const int written = std::snprintf(probe, sizeof probe, "%s%stestfilecreatedbytabulonXXXXXX", dir,
                                    dir[length - 1] == '/' ? "" : "/");
  if (written < 0 || static_cast<size_t>(written) >= sizeof probe) return -2;
  // mkstemp replaces the six X's in `probe` itself, so the unlink below removes the very file that
  // was created.
  const int fd = ::mkstemp(probe);
  if (fd >= 0) {
    ::close(fd);
    ::unlink(probe);
    return 0;
  }
  switch (errno) {
    case EACCES:
    case EPERM:
    case EROFS:
      return -1;
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return -2;
    default: {
      // Causes that would mean success, denied access or a bad path are folded into kGeneric, as
      // those outcomes have their own return values.
      const auto cause = platform::FileException::CauseFromErrno(errno);
      return cause == platform::FileException::kNone || cause == platform::FileException::kAccessDenied ||
                     cause == platform::FileException::kBadPath
                 ? static_cast<int>(platform::FileException::kGeneric)
                 : static_cast<int>(cause);
    }
  }
}

std::string GetCurrentUserName() {
  struct passwd pw;
  struct passwd* found = nullptr;
  char buffer[1024];
  // getpwuid_r returns 0 with `found` null when the user has no entry, so both are tested. The
  // name points into `buffer` and is copied into the returned string before that goes away.
  if (getpwuid_r(geteuid(), &pw, buffer, sizeof buffer, &found) != 0 || found == nullptr ||
      found->pw_name == nullptr || std::strlen(found->pw_name) > 511) {
    return std::string();
  }
  return found->pw_name;
}

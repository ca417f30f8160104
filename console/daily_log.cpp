/*
 * Appends text unchanged to a file named after the current local date. AppendDailyLog supplies the
 * program folder, and AppendDailyLogIn makes the log folder if needed, then opens, writes and
 * closes the file. No descriptor outlives a call, so the first entry after midnight starts the new
 * day's file.
 */
#include "console/daily_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/program_folder.h"

std::string GetLogFolder() { return platform::ProgramFolder() + "/Log"; }

std::string GetLogFileName() {
  const time_t now = std::time(nullptr);
  struct tm local {};
  if (localtime_r(&now, &local) == nullptr) return "unknown.log";
  char name[64];
  if (std::strftime(name, sizeof name, "%Y-%m-%d.log", &local) == 0) return "unknown.log";
  return name;
}

bool AppendDailyLog(const std::string& entry) { return AppendDailyLogIn(platform::ProgramFolder(), entry); }

bool AppendDailyLogIn(const std::string& programFolder, const std::string& entry) {
  const std::string folder = programFolder + "/Log";
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) {
    // Other errors, such as EEXIST when another process has just made the folder, fall through and
    // let the open decide.
    if (::mkdir(folder.c_str(), 0777) != 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
      return false;
    }
  }
  const std::string path = folder + "/" + GetLogFileName();
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return false;
  const char* data = entry.data();
  size_t left = entry.size();
  bool ok = true;
  while (left > 0) {
    // A write may take only part: if 60 of 100 bytes go out, the next round sends the last 40.
    const ssize_t written = ::write(fd, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      ok = false;
      break;
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
  if (::close(fd) != 0) ok = false;
  return ok;
}

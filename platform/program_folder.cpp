/*
 * Finds the running executable through /proc/self/exe and cuts its name off to get the folder,
 * unless the environment names one.
 */
#include "platform/program_folder.h"

#include <unistd.h>

#include <cstdlib>

namespace platform {

std::string ProgramPath() {
  char exe[4096];
  // readlink writes no terminator, so the string is built from the length it returns.
  const ssize_t length = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (length <= 0) return std::string();
  return std::string(exe, static_cast<size_t>(length));
}

std::string ProgramFolder() {
  const char* override_dir = std::getenv("TABULON_PROGRAM_DIR");
  std::string folder;
  if (override_dir != nullptr && override_dir[0] != '\0') {
    folder = override_dir;
  } else {
    folder = ProgramPath();
    const size_t slash = folder.rfind('/');
    if (slash == std::string::npos) return std::string();
    // "/opt/app/tool" becomes "/opt/app", and "/tool" becomes "".
    folder.resize(slash);
  }
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  return folder;
}

}  // namespace platform

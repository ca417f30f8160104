#include "platform/atomic_output_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <set>
#include <string>

namespace platform {
namespace {

// Room left in a name of at most 255 bytes for the dot, the random part and ".tmp".
constexpr size_t kMaxNameStemInTempName = 200;
constexpr int kCreateAttempts = 100;

// The temporary files not yet committed or discarded, for RemoveUncommittedOutputFiles. Never
// destroyed, so that objects that outlive static destruction still find it.
struct PendingFiles {
  std::mutex mutex;
  std::set<std::string> paths;
};
PendingFiles& Pending() {
  static PendingFiles* pending = new PendingFiles;
  return *pending;
}

void Register(const std::string& path) {
  std::lock_guard<std::mutex> lock(Pending().mutex);
  Pending().paths.insert(path);
}

void Unregister(const std::string& path) {
  std::lock_guard<std::mutex> lock(Pending().mutex);
  Pending().paths.erase(path);
}

uint32_t RandomWord() {
  uint32_t value = 0;
  if (::getrandom(&value, sizeof value, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof value)) return value;
  static std::atomic<uint32_t> counter{0};
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<uint32_t>(now.tv_nsec) ^ (static_cast<uint32_t>(::getpid()) << 12) ^
         (counter.fetch_add(1) * 2654435761u);
}

[[noreturn]] void Fail(FileException::Cause cause, int error, const std::string& path, const char* operation) {
  throw FileException(cause, error, path, operation);
}

[[noreturn]] void Fail(int error, const std::string& path, const char* operation) {
  Fail(FileException::CauseFromErrno(error), error, path, operation);
}

// Refuses a final name that is a symbolic link or a folder, or that cannot be looked at (too long,
// a folder on the way that is none or may not be searched); a name that does not exist yet is fine.
void CheckFinalName(const std::string& path, const char* operation) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return;
    Fail(errno, path, operation);
  }
  if (S_ISLNK(info.st_mode)) Fail(FileException::kSymbolicLink, ELOOP, path, operation);
  if (S_ISDIR(info.st_mode)) Fail(EISDIR, path, operation);
}

// Unnamed files are linked into their folder through /proc/self/fd (a link from the descriptor
// itself would need a capability a program does not have); without /proc every file is named.
bool UnnamedFilesUsable() {
  static const bool usable = ::access("/proc/self/fd", X_OK) == 0;
  return usable;
}

std::string DescriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The hidden name of a file that becomes `name`, in `folder` (ending with '/', or empty).
std::string HiddenName(const std::string& folder, const std::string& name) {
  char random[16];
  std::snprintf(random, sizeof random, "%08x", RandomWord());
  return folder + "." + name.substr(0, kMaxNameStemInTempName) + "." + random + ".tmp";
}

}  // namespace

AtomicOutputFile::~AtomicOutputFile() { Discard(); }

void AtomicOutputFile::Create(const std::string& finalPath) {
  Discard();
  const size_t slash = finalPath.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : finalPath.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? finalPath : finalPath.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") Fail(EISDIR, finalPath, "write");
  CheckFinalName(finalPath, "write");
  const std::string folderName = folder.empty() ? "." : folder.size() == 1 ? folder : folder.substr(0, folder.size() - 1);

  if (UnnamedFilesUsable()) {
    bool opened = false;
    try {
      opened = file_.OpenUnnamed(folderName, finalPath);
    } catch (const FileException& e) {
      Fail(e.cause(), e.error(), finalPath, "create");
    }
    if (opened) {
      temp_path_ = DescriptorPath(file_.fd_);
      final_path_ = finalPath;
      folder_ = folderName;
      unnamed_ = true;
      return;
    }
  }

  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    const std::string candidate = HiddenName(folder, name);
    try {
      file_.Open(candidate, File::kCreateNew);
    } catch (const FileException& e) {
      if (e.error() == EEXIST) continue;
      Fail(e.cause(), e.error(), finalPath, "create");
    }
    // Errors of later writes name the output, not its hidden name.
    file_.path_ = finalPath;
    temp_path_ = candidate;
    final_path_ = finalPath;
    folder_ = folderName;
    unnamed_ = false;
    Register(temp_path_);
    return;
  }
  Fail(EEXIST, finalPath, "create");
}

std::string AtomicOutputFile::LinkToHiddenName() {
  const size_t slash = final_path_.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : final_path_.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? final_path_ : final_path_.substr(slash + 1);
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    const std::string candidate = HiddenName(folder, name);
    // Registered before it exists: a process ended between the link and the rename leaves nothing.
    Register(candidate);
    if (::linkat(AT_FDCWD, temp_path_.c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) return candidate;
    const int error = errno;
    Unregister(candidate);
    if (error != EEXIST) Fail(error, final_path_, "replace");
  }
  Fail(EEXIST, final_path_, "replace");
}

void AtomicOutputFile::Commit() {
  if (!IsCreated()) Fail(EBADF, final_path_, "write");
  std::string named = unnamed_ ? std::string() : temp_path_;
  try {
    file_.Flush();
    CheckFinalName(final_path_, "replace");
    if (unnamed_) named = LinkToHiddenName();
    file_.Close();
    if (::rename(named.c_str(), final_path_.c_str()) != 0) Fail(errno, final_path_, "replace");
  } catch (...) {
    if (unnamed_ && !named.empty()) {
      ::unlink(named.c_str());
      Unregister(named);
    }
    Discard();
    throw;
  }
  Unregister(named);
  temp_path_.clear();
  unnamed_ = false;
  // The rename lasts once the folder is on disk too; a folder that cannot be synced changes nothing.
  const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

void AtomicOutputFile::Discard() noexcept {
  if (!IsCreated()) return;
  try {
    file_.Close();
  } catch (const FileException&) {
    // The file goes anyway.
  }
  if (!unnamed_) {
    ::unlink(temp_path_.c_str());
    Unregister(temp_path_);
  }
  temp_path_.clear();
  unnamed_ = false;
}

void RemoveUncommittedOutputFiles() noexcept {
  PendingFiles& pending = Pending();
  // The lock is only ever held for a set operation: a short wait, never an endless one.
  std::unique_lock<std::mutex> lock(pending.mutex, std::defer_lock);
  for (int attempt = 0; attempt < 200 && !lock.try_lock(); ++attempt) {
    const timespec pause{0, 1'000'000};
    ::nanosleep(&pause, nullptr);
  }
  if (!lock.owns_lock()) return;
  for (const std::string& path : pending.paths) ::unlink(path.c_str());
  pending.paths.clear();
}

}  // namespace platform

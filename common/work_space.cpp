#include "common/work_space.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/process.h"

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr char kNoRoomStart[] = "The work folder's disk is nearly full: ";
// A ledger holds a line per running process; anything longer than this is not a ledger of ours.
constexpr size_t kMaxLedgerBytes = 1 << 20;

// The space a test sets in place of statvfs's (total 0: none). Two words, set together before the
// request under test runs.
std::atomic<uint64_t> g_testAvailable{0};
std::atomic<uint64_t> g_testTotal{0};

std::atomic<bool> g_shared{false};

// This process's claims on one file system.
struct FileSystemClaims {
  uint64_t unwritten = 0;  // claimed and not yet written, over all claims
  uint64_t published = 0;  // what the shared ledger holds for this process
};

// Guards g_claims and every claim's fields; a shared ledger is locked only while this is held.
std::mutex g_mutex;
std::map<dev_t, FileSystemClaims> g_claims;

bool FolderDevice(const std::string& dir, dev_t* device) {
  struct stat info {};
  if (dir.empty() || ::stat(dir.c_str(), &info) != 0) return false;
  *device = info.st_dev;
  return true;
}

// The space this process may use in the file system of `dir`, and its size; false when it cannot be
// asked.
bool FileSystemSpace(const std::string& dir, uint64_t* available, uint64_t* total) {
  *available = g_testAvailable;
  *total = g_testTotal;
  if (*total != 0) return true;
  struct statvfs info {};
  if (dir.empty() || ::statvfs(dir.c_str(), &info) != 0) return false;
  *available = static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
  *total = static_cast<uint64_t>(info.f_blocks) * info.f_frsize;
  return true;
}

// Whether `bytes` more fit above the floor of `dir`'s file system while `unwritten` bytes of running
// claims are still to come; else the refusal into *error (may be null).
bool Fits(const std::string& dir, uint64_t unwritten, uint64_t bytes, std::string* error) {
  uint64_t available = 0;
  uint64_t total = 0;
  if (!FileSystemSpace(dir, &available, &total)) return true;
  const uint64_t floor = WorkFolderSpaceFloor(total);
  const uint64_t free = available > unwritten ? available - unwritten : 0;
  if (free >= floor && free - floor >= bytes) return true;
  if (error != nullptr) *error = NoRoomText(free, floor + bytes);
  return false;
}

// This process as a ledger names it.
struct LedgerLine {
  long long pid = 0;
  unsigned long long ticks = 0;
  unsigned long long bytes = 0;
};

LedgerLine Self() {
  LedgerLine self;
  self.pid = ::getpid();
  platform::ProcessStart start;
  if (platform::ReadProcessStart(::getpid(), &start)) self.ticks = start.ticks;
  return self;
}

// Whether the process of a line still runs: its pid lives and, where that can be read, started at
// the line's ticks.
bool Lives(const LedgerLine& line) {
  if (line.pid <= 0 || line.pid > 0x7FFFFFFF) return false;
  const pid_t pid = static_cast<pid_t>(line.pid);
  if (!platform::ProcessExists(pid)) return false;
  platform::ProcessStart start;
  return !platform::ReadProcessStart(pid, &start) || start.ticks == line.ticks;
}

// A folder's ledger, locked while the object lives. Unusable (no file) when it cannot be opened and
// locked, or is not a plain file of this account that no other account may write.
class Ledger {
 public:
  explicit Ledger(const std::string& folder) : self_(Self()) {
    const std::string path = folder + (!folder.empty() && folder.back() == '/' ? "" : "/") + kWorkSpaceLedgerName;
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    struct stat info {};
    if (fd_ >= 0 && (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
                     (info.st_mode & 022) != 0 || info.st_nlink != 1)) {
      Close();
    }
    while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) Close();
    }
    if (fd_ >= 0) Read();
  }
  ~Ledger() { Close(); }
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  // The unwritten bytes of the other processes that still run.
  uint64_t Others() const {
    uint64_t sum = 0;
    for (const LedgerLine& line : others_) sum += line.bytes;
    return sum;
  }

  // Rewrites the ledger: the lines of the other processes that still run, and this process's `bytes`
  // (no line for 0). The text is written over the old from its start and then cut to its length, so a
  // reader (who takes the lock) never sees it half written.
  void Publish(uint64_t bytes) {
    if (fd_ < 0) return;
    std::string text;
    char line[80];
    std::vector<LedgerLine> lines = others_;
    if (bytes > 0) {
      LedgerLine mine = self_;
      mine.bytes = bytes;
      lines.push_back(mine);
    }
    for (const LedgerLine& entry : lines) {
      std::snprintf(line, sizeof line, "%lld %llu %llu\n", entry.pid, entry.ticks, entry.bytes);
      text += line;
    }
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::pwrite(fd_, text.data() + done, text.size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
    [[maybe_unused]] const int cut = ::ftruncate(fd_, static_cast<off_t>(text.size()));
  }

 private:
  void Close() {
    if (fd_ >= 0) ::close(fd_);  // the lock goes with the descriptor
    fd_ = -1;
  }

  // The lines of other processes that still run; lines that do not parse are dropped.
  void Read() {
    std::string text;
    char block[4096];
    for (off_t at = 0; text.size() < kMaxLedgerBytes;) {
      const ssize_t n = ::pread(fd_, block, sizeof block, at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(block, static_cast<size_t>(n));
      at += n;
    }
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      LedgerLine line;
      char rest = 0;
      const std::string one = text.substr(start, end - start);
      start = end + 1;
      if (std::sscanf(one.c_str(), "%lld %llu %llu%c", &line.pid, &line.ticks, &line.bytes, &rest) != 3) continue;
      if (line.pid == self_.pid && line.ticks == self_.ticks) continue;  // this process's, replaced
      if (Lives(line)) others_.push_back(line);
    }
  }

  LedgerLine self_;
  int fd_ = -1;
  std::vector<LedgerLine> others_;
};

}  // namespace

uint64_t WorkFolderSpaceFloor(uint64_t fileSystemBytes) {
  // The per cent taken in two parts, so that neither overflows nor loses the remainder.
  const uint64_t share =
      fileSystemBytes / 100 * kWorkFolderFloorPercent + fileSystemBytes % 100 * kWorkFolderFloorPercent / 100;
  return std::min<uint64_t>(kWorkFolderFloorCap, share);
}

std::string NoRoomText(uint64_t free, uint64_t needed) {
  char text[200];
  std::snprintf(text, sizeof text, "%s%llu MiB free, new work needs at least %llu MiB free. Please try again later",
                kNoRoomStart, static_cast<unsigned long long>(free / kMiB),
                static_cast<unsigned long long>((needed + kMiB - 1) / kMiB));
  return text;
}

bool IsNoRoomText(const char* text) {
  return text != nullptr && std::strncmp(text, kNoRoomStart, sizeof kNoRoomStart - 1) == 0;
}

void SetWorkFolderSpaceForTesting(uint64_t availableBytes, uint64_t totalBytes) {
  g_testAvailable = availableBytes;
  g_testTotal = totalBytes;
}

void ShareWorkSpaceClaims() { g_shared = true; }

bool WorkFolderHasRoom(const std::string& dir, std::string* error) {
  dev_t device = 0;
  if (!FolderDevice(dir, &device)) return true;
  std::lock_guard<std::mutex> lock(g_mutex);
  uint64_t unwritten = g_claims[device].unwritten;
  if (g_shared) unwritten += Ledger(dir).Others();
  return Fits(dir, unwritten, 0, error);
}

bool WorkSpaceClaim::Claim(const std::string& dir, uint64_t bytes, std::string* error) {
  dev_t device = 0;
  if (active_ || !FolderDevice(dir, &device)) return true;
  std::lock_guard<std::mutex> lock(g_mutex);
  FileSystemClaims& mine = g_claims[device];
  std::optional<Ledger> ledger;
  if (g_shared) ledger.emplace(dir);
  if (!Fits(dir, mine.unwritten + (ledger ? ledger->Others() : 0), bytes, error)) return false;
  active_ = true;
  device_ = device;
  folder_ = dir;
  claimed_ = bytes;
  mine.unwritten += bytes;
  if (ledger) {
    ledger->Publish(mine.unwritten);
    mine.published = mine.unwritten;
  }
  return true;
}

bool WorkSpaceClaim::Use(uint64_t bytes, std::string* error) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!active_) return true;
  FileSystemClaims& mine = g_claims[device_];
  std::optional<Ledger> ledger;
  const uint64_t left = claimed_ - used_;
  if (bytes > left) {
    const uint64_t growth = std::max(bytes - left, kClaimGrowth);
    if (g_shared) ledger.emplace(folder_);
    if (!Fits(folder_, mine.unwritten + (ledger ? ledger->Others() : 0), growth, error)) return false;
    claimed_ += growth;
    mine.unwritten += growth;
  }
  used_ += bytes;
  mine.unwritten -= bytes;
  // Others learn of what was written a step at a time, and at once of a claim that grew.
  if (g_shared && (ledger || mine.published >= mine.unwritten + kClaimGrowth)) {
    if (!ledger) ledger.emplace(folder_);
    ledger->Publish(mine.unwritten);
    mine.published = mine.unwritten;
  }
  return true;
}

void WorkSpaceClaim::Release() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!active_) return;
  FileSystemClaims& mine = g_claims[device_];
  mine.unwritten -= claimed_ - used_;
  active_ = false;
  claimed_ = used_ = 0;
  if (g_shared && mine.published != mine.unwritten) {
    Ledger(folder_).Publish(mine.unwritten);
    mine.published = mine.unwritten;
  }
}

WorkSpaceClaim::~WorkSpaceClaim() {
  try {
    Release();
  } catch (...) {
    // Without memory for the ledger's text the line stays until this process has ended.
  }
}

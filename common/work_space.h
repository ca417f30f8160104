// Room in the work folder's file system, and how the requests that write there share it.
//
// The floor. A request that makes files in the work folder (a download, an upload, a workbook) is
// refused while the folder's file system has less free space than a floor: the smaller of 1 GiB and
// 5 % of the file system's size. Anonymous clients can then not fill the disk that the server, its
// logs and the system share; the floor leaves room for the work already running to finish (the
// workbooks it writes, the answers it keeps until they are sent) and for everything else.
//
// Claims. Free space alone admits work faster than work writes: a dozen uploads that each declare
// 15 MiB all see the same free space before the first has written a byte. So the bytes that admitted
// work is known to write count against the floor before they are written. A WorkSpaceClaim holds them
// (a body's declared length, a download's Content-Length, and whatever a piece of work writes beyond
// its claim), and the free space that new work is measured by is the file system's, less what the
// running claims have not written yet. Work that would take that below the floor is refused, and work
// that grows past its claim is stopped there, with NoRoomText; the work admitted before it finishes.
//
// Sharing. The claims of one process are kept in its memory. Processes that each run one request on
// the same work folder (tabulon-cgi) share theirs once they call ShareWorkSpaceClaims: the folder's
// ledger file (kWorkSpaceLedgerName) holds a line "<pid> <start ticks> <bytes not yet written>" for
// every process with claims there, read and rewritten under an exclusive flock whenever a process
// claims, ends a claim, or has written another kClaimGrowth bytes of one. A line whose process is gone,
// or whose pid now names a process that started at other ticks (platform::ReadProcessStart), counts for
// nothing and goes at the next rewrite: the claims of a killed process end with it. A ledger that is
// not a plain file of this process's account that only that account may write, or that cannot be
// opened, is not used: each process then counts its own claims alone.
//
// All functions are thread-safe. A folder whose file system cannot be asked (missing, no access)
// counts as having room: the work that follows meets that failure and reports it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

inline constexpr uint64_t kWorkFolderFloorCap = uint64_t{1} << 30;
inline constexpr unsigned kWorkFolderFloorPercent = 5;

// The floor for a file system of `fileSystemBytes`: min(1 GiB, 5 % of it).
uint64_t WorkFolderSpaceFloor(uint64_t fileSystemBytes);

// The ledger file of a work folder shared by processes (ShareWorkSpaceClaims).
inline constexpr char kWorkSpaceLedgerName[] = ".tabulon-claims";

// The refusal of work that needs `needed` bytes free where `free` are: "The work folder's disk is
// nearly full: <free> MiB free, new work needs at least <needed> MiB free. Please try again later".
// It names no path.
std::string NoRoomText(uint64_t free, uint64_t needed);
// Whether `text` is such a refusal (its start), so that a request that met one answers 507.
bool IsNoRoomText(const char* text);

// Whether the file system that holds `dir` has room for new work: the space this process may use
// there (statvfs: f_bavail blocks), less the bytes that running claims have not written yet, is at
// least WorkFolderSpaceFloor of its size. False with NoRoomText in *error (may be null).
bool WorkFolderHasRoom(const std::string& dir, std::string* error);

// From now on this process's claims are shared through the ledger file of their folder, and the
// claims of other processes found there count. For programs that run one request each (tabulon-cgi).
void ShareWorkSpaceClaims();

// The room that one piece of work (a request body, an upload, a download) has claimed in a work
// folder, and how much of it the work has written. Ends with the object. The object may be handed
// from one thread to another; its calls are serialised with every other claim's.
class WorkSpaceClaim {
 public:
  // A claim that must grow grows by at least this much, and a shared ledger learns of the bytes
  // written after each such step.
  static constexpr uint64_t kClaimGrowth = uint64_t{1} << 20;

  WorkSpaceClaim() = default;
  ~WorkSpaceClaim();
  WorkSpaceClaim(const WorkSpaceClaim&) = delete;
  WorkSpaceClaim& operator=(const WorkSpaceClaim&) = delete;

  // Claims `bytes` (0 for work of unknown size, which then grows by Use) in the file system of `dir`
  // for work about to write them there. False, with NoRoomText in *error (may be null) and nothing
  // claimed, when the free space less every running claim's unwritten bytes, less `bytes`, would fall
  // below the floor. Called at most once on an object; a folder that cannot be asked gives true and a
  // claim that never refuses.
  bool Claim(const std::string& dir, uint64_t bytes, std::string* error);
  // The work is about to write `bytes` more: they come out of the claim, and what goes beyond it is
  // claimed first (at least kClaimGrowth at a time), checked as Claim checks. False with the refusal
  // when there is no room: nothing was taken, the bytes must not be written, and the work stops. True
  // on an object that holds no claim.
  bool Use(uint64_t bytes, std::string* error);
  // Ends the claim: what it has not written no longer counts. The destructor calls it.
  void Release();

 private:
  bool active_ = false;
  dev_t device_ = 0;
  std::string folder_;
  uint64_t claimed_ = 0;
  uint64_t used_ = 0;
};

// Tests: every folder's file system reports `availableBytes` free of `totalBytes` instead of what
// statvfs says; `totalBytes` 0 asks statvfs again.
void SetWorkFolderSpaceForTesting(uint64_t availableBytes, uint64_t totalBytes);

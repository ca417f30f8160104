/*
 * Keeps one count shared between processes in a named memory object. Raising creates or opens the
 * object, adds one through a brief mapping and returns the open descriptor; lowering opens the
 * object again by name, subtracts one and closes that descriptor. The updates are atomic, so
 * simultaneous ones are not lost.
 */
#include "console/instance_counter.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace {

constexpr char kName[] = "/tabulon";
constexpr size_t kSize = 4096;

// Maps the object and applies `change` to the count atomically.
template <class Change>
bool UpdateCount(int fd, Change change) {
  void* view = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) return false;
  std::atomic_ref<int32_t> count(*static_cast<int32_t*>(view));
  change(count);
  ::munmap(view, kSize);
  return true;
}

}  // namespace

int RaiseInstanceCount() {
  bool created = true;
  int fd = ::shm_open(kName, O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd < 0) {
    created = false;
    fd = ::shm_open(kName, O_RDWR, 0600);
    if (fd < 0) return -1;
  }
  struct stat info {};
  // The creator sets the size, while a later opener only checks it, because touching a mapped page
  // past the object's end raises SIGBUS.
  if (created ? ::ftruncate(fd, kSize) != 0 : (::fstat(fd, &info) != 0 || info.st_size < static_cast<off_t>(kSize))) {
    ::close(fd);
    return -1;
  }
  // A new object is zero-filled by ftruncate, which is the count's start value.
  if (!UpdateCount(fd, [](std::atomic_ref<int32_t>& count) { count.fetch_add(1); })) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void LowerInstanceCount(int handle) {
  const int fd = ::shm_open(kName, O_RDWR, 0600);
  if (fd >= 0) {
    struct stat info {};
    if (::fstat(fd, &info) == 0 && info.st_size >= static_cast<off_t>(kSize)) {
      UpdateCount(fd, [](std::atomic_ref<int32_t>& count) {
        int32_t value = count.load();
        // A failed exchange reloads `value`, so the test is repeated on the latest count and
        // cannot take it below 0.
        while (value > 0 && !count.compare_exchange_weak(value, value - 1)) {
        }
      });
    }
    ::close(fd);
  }
  if (handle >= 0) ::close(handle);
}

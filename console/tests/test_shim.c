/* Preloaded (LD_PRELOAD) into the built tabulon by black-box tests, to catch a save in the middle
 * whatever the speed of the machine, or to make the system refuse what it seldom refuses:
 *   TABULON_SHIM_STOP_AFTER_PACKAGE=1  the process stops (SIGSTOP) once the first package it saves is
 *                                      complete: after minizip's zipClose, through which libxlsxwriter
 *                                      finishes the file, and before the program reads it back;
 *   TABULON_SHIM_NO_UNNAMED_FILES=1    open() refuses O_TMPFILE as a file system without unnamed
 *                                      files does (EOPNOTSUPP);
 *   TABULON_SHIM_DISK_FULL_IN=FOLDER   write() and copy_file_range() to a file of FOLDER fail as on a
 *                                      full disk (ENOSPC);
 *   TABULON_SHIM_DISK_SIZE=BYTES       with TABULON_SHIM_DISK_FULL_IN, only once BYTES have been
 *                                      written to that folder in all: a small disk that fills (files
 *                                      removed give nothing back; stdio's own writes are not seen).
 * Everything else goes to the real functions. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

static int Enabled(const char* name) {
  const char* value = getenv(name);
  return value != NULL && value[0] == '1';
}

int zipClose(void* file, const char* comment) {
  static int (*real)(void*, const char*);
  static int stopped;
  if (real == NULL) real = (int (*)(void*, const char*))dlsym(RTLD_NEXT, "zipClose");
  const int result = real(file, comment);
  if (!stopped && Enabled("TABULON_SHIM_STOP_AFTER_PACKAGE")) {
    stopped = 1;
    raise(SIGSTOP);
  }
  return result;
}

static int OpenThrough(const char* name, const char* path, int flags, mode_t mode) {
  int (*real)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, name);
  if ((flags & O_TMPFILE) == O_TMPFILE && Enabled("TABULON_SHIM_NO_UNNAMED_FILES")) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return real(path, flags, mode);
}

static mode_t ModeOf(int flags, va_list arguments) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(arguments, int) : 0;
}

int open(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = ModeOf(flags, arguments);
  va_end(arguments);
  return OpenThrough("open", path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = ModeOf(flags, arguments);
  va_end(arguments);
  return OpenThrough("open64", path, flags, mode);
}

/* True when descriptor `fd` is open on a file of the folder that TABULON_SHIM_DISK_FULL_IN names. */
static int OnFullDisk(int fd) {
  const char* folder = getenv("TABULON_SHIM_DISK_FULL_IN");
  if (folder == NULL || folder[0] == '\0') return 0;
  char link[64], target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(link, target, sizeof target - 1);
  if (length <= 0) return 0;
  target[length] = '\0';
  const size_t prefix = strlen(folder);
  return strncmp(target, folder, prefix) == 0 && target[prefix] == '/';
}

/* How many of `count` bytes still fit on the disk of TABULON_SHIM_DISK_FULL_IN (all of them without
 * TABULON_SHIM_DISK_SIZE); takes them. */
static size_t Room(size_t count) {
  static unsigned long long used;
  const char* size = getenv("TABULON_SHIM_DISK_SIZE");
  if (size == NULL || size[0] == '\0') return 0;
  const unsigned long long limit = strtoull(size, NULL, 10);
  unsigned long long before = __atomic_load_n(&used, __ATOMIC_RELAXED);
  for (;;) {
    const unsigned long long room = before < limit ? limit - before : 0;
    const size_t taken = count < room ? count : (size_t)room;
    if (__atomic_compare_exchange_n(&used, &before, before + taken, 0, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
      return taken;
    }
  }
}

ssize_t write(int fd, const void* data, size_t count) {
  static ssize_t (*real)(int, const void*, size_t);
  if (real == NULL) real = (ssize_t (*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
  if (OnFullDisk(fd)) {
    const size_t room = Room(count);
    if (room == 0 && count > 0) {
      errno = ENOSPC;
      return -1;
    }
    return real(fd, data, room);
  }
  return real(fd, data, count);
}

ssize_t copy_file_range(int in, off64_t* inOffset, int out, off64_t* outOffset, size_t count, unsigned flags) {
  static ssize_t (*real)(int, off64_t*, int, off64_t*, size_t, unsigned);
  if (real == NULL) real = (ssize_t (*)(int, off64_t*, int, off64_t*, size_t, unsigned))dlsym(RTLD_NEXT, "copy_file_range");
  if (OnFullDisk(out)) {
    const size_t room = Room(count);
    if (room == 0 && count > 0) {
      errno = ENOSPC;
      return -1;
    }
    return real(in, inOffset, out, outOffset, room, flags);
  }
  return real(in, inOffset, out, outOffset, count, flags);
}

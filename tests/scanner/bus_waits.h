// Counts, from outside the library, the waits for a card's bus lock that the
// library begins in this process: each wait announces itself by taking the
// card's wait file shared ("mrz400-<place>.wait", scanner/card_lock.h), and
// nothing else takes that file so. For that this file defines flock for its
// program, in place of the C library's (it passes every call on to the
// kernel): include it in one file of a program only. A program that loads
// the library with dlopen exports it (-Wl,--export-dynamic-symbol=flock), so
// that the library's calls reach it.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace mrz_test {

inline std::atomic<uint64_t> g_bus_waits{0};

// The waits for a bus lock begun so far in this process.
inline uint64_t bus_waits() { return g_bus_waits.load(); }

// True when fd is open on a card's wait file.
inline bool is_wait_file(int fd) {
  char link[64], path[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  const char* name = std::strrchr(path, '/');
  const size_t length = std::strlen(path);
  return name != nullptr && std::strncmp(name + 1, "mrz400-", 7) == 0 && length > 5 &&
         std::strcmp(path + length - 5, ".wait") == 0;
}

}  // namespace mrz_test

extern "C" __attribute__((visibility("default"))) int flock(int fd, int operation) noexcept {
  const int r = static_cast<int>(::syscall(SYS_flock, fd, operation));
  if (r == 0 && operation == (LOCK_SH | LOCK_NB) && mrz_test::is_wait_file(fd)) ++mrz_test::g_bus_waits;
  return r;
}

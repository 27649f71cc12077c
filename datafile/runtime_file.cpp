#include "datafile/runtime_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/fs/fs.h"

namespace datafile::rt {

namespace {

int g_last_error = 0;
IoHooks g_hooks{};

ssize_t do_read(int fd, void* b, size_t n) { return g_hooks.read ? g_hooks.read(fd, b, n) : ::read(fd, b, n); }
ssize_t do_write(int fd, const void* b, size_t n) {
  return g_hooks.write ? g_hooks.write(fd, b, n) : ::write(fd, b, n);
}
int do_close(int fd) { return g_hooks.close ? g_hooks.close(fd) : ::close(fd); }
int do_rename(const char* from, const char* to) {
  return g_hooks.rename ? g_hooks.rename(from, to) : ::rename(from, to);
}

int fail(int error) {
  g_last_error = error;
  return -1;
}

}  // namespace

int CVI_OpenFile(const char* path, int read_write_mode, int action, int /*file_type*/) {
  if (path == nullptr || path[0] == '\0') return fail(ENOENT);
  const std::string native = platform::fs::native_path(path);
  int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  bool writable = true;
  switch (read_write_mode) {
    case kReadWrite:
      flags |= O_RDWR;
      break;
    case kWriteOnly:
      flags |= O_WRONLY;
      break;
    default:
      flags |= O_RDONLY;
      writable = false;
      break;
  }
  const bool truncate = writable && action == kTruncate;
  const bool create_new = writable && action == kCreateNew;
  const bool create = truncate || create_new || (writable && action == kCreateAsIs);
  if (create) flags |= O_CREAT;
  if (create_new) flags |= O_EXCL;
  // Anything but a regular file is refused before it is opened (opening a
  // device can have effects of its own) and again after (the name may have
  // changed in between). O_NONBLOCK keeps a FIFO from blocking the open.
  struct stat st;
  if (::stat(native.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return fail(S_ISDIR(st.st_mode) ? EISDIR : ENXIO);
    if (create_new) return fail(EEXIST);
  } else if (errno != ENOENT || !create) {
    return fail(errno);
  }
  int fd = g_hooks.open ? g_hooks.open(path, flags) : platform::fs::open_file(path, flags, 0666);
  if (fd < 0) return fail(errno);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int e = S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
    ::close(fd);
    return fail(e);
  }
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) < 0 || (truncate && ::ftruncate(fd, 0) != 0) ||
      (writable && action == kAppend && ::lseek(fd, 0, SEEK_END) < 0)) {
    const int e = errno;
    ::close(fd);
    return fail(e);
  }
  g_last_error = 0;
  return fd;
}

namespace {

// Eight characters of a file name no other program can foresee.
std::string random_name_part() {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  uint8_t bytes[8] = {};
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    // No random source: the name is still taken with O_EXCL, so it is never
    // another program's file.
    static std::atomic<uint64_t> counter{0};
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t x = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 30) ^
                 (static_cast<uint64_t>(::getpid()) << 12) ^ (++counter * 0x9E3779B97F4A7C15ull);
    for (auto& b : bytes) {
      x ^= x >> 33;
      x *= 0xFF51AFD7ED558CCDull;
      b = static_cast<uint8_t>(x >> 24);
    }
  }
  std::string out;
  for (const uint8_t b : bytes) out += kChars[b % (sizeof kChars - 1)];
  return out;
}

// A new file under a fresh name beside `target` (a path the system takes as
// it stands), opened read/write with no rights for others yet: its
// descriptor and *name, or -1 with errno.
int create_beside(const std::string& target, std::string* name) {
  const size_t slash = target.rfind('/');
  const std::string dir = target.substr(0, slash + 1);
  // The name keeps a recognisable part of the file's name, short enough
  // for every file system's limit.
  const std::string base = target.substr(slash + 1).substr(0, 64);
  for (int attempt = 0; attempt < 100; ++attempt) {
    *name = dir + "." + base + "." + random_name_part();
    const int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
    int fd;
    do {
      fd = g_hooks.open ? g_hooks.open(name->c_str(), flags) : ::open(name->c_str(), flags, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

int ReplaceFile(int old, const char* path) {
  if (path == nullptr || path[0] == '\0') return fail(ENOENT);
  struct stat was;
  if (::fstat(old, &was) != 0) return fail(errno);
  // The file the path names, its links resolved; what follows uses that path
  // as the system gives it.
  char* resolved = ::realpath(platform::fs::native_path(path).c_str(), nullptr);
  if (resolved == nullptr) return fail(errno == ENOENT ? ESTALE : errno);
  const std::string target = resolved;
  std::free(resolved);
  struct stat named;
  if (::stat(target.c_str(), &named) != 0 || named.st_dev != was.st_dev || named.st_ino != was.st_ino)
    return fail(ESTALE);
  std::string name;
  const int fd = create_beside(target, &name);
  if (fd < 0) return fail(errno);
  // The owner and group first (a change of owner clears the set-id bits),
  // where the process may set them: else the group alone, else neither.
  if (::fchown(fd, was.st_uid, was.st_gid) != 0) (void)!::fchown(fd, static_cast<uid_t>(-1), was.st_gid);
  int error = 0;
  if (::fchmod(fd, was.st_mode & 07777) != 0 || do_rename(name.c_str(), target.c_str()) != 0)
    error = errno != 0 ? errno : EIO;
  if (error != 0) {
    ::unlink(name.c_str());
    ::close(fd);
    return fail(error);
  }
  g_last_error = 0;
  return fd;
}

bool HandleIdentity(int handle, FileId* id) {
  struct stat st;
  if (handle < 0 || ::fstat(handle, &st) != 0) return false;
  *id = FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  return true;
}

bool PathIdentity(const char* path, FileId* id) {
  if (path == nullptr || path[0] == '\0') return false;
  struct stat st;
  if (::stat(platform::fs::native_path(path).c_str(), &st) != 0) return false;
  *id = FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  return true;
}

int CVI_CloseFile(int handle) {
  if (handle < 0) return fail(EBADF);
  // Linux releases the descriptor even when close reports an error.
  if (do_close(handle) != 0) return fail(errno != 0 ? errno : EIO);
  return 0;
}

int64_t CVI_ReadFile(int handle, void* buffer, int64_t count) {
  if (count < 0 || buffer == nullptr) return fail(EINVAL);
  for (;;) {
    errno = 0;
    const ssize_t r = do_read(handle, buffer, static_cast<size_t>(count));
    if (r >= 0) return r;
    if (errno != EINTR) return fail(errno != 0 ? errno : EIO);
  }
}

int64_t CVI_WriteFile(int handle, const void* buffer, int64_t count) {
  if (count < 0 || buffer == nullptr) return fail(EINVAL);
  for (;;) {
    errno = 0;
    const ssize_t r = do_write(handle, buffer, static_cast<size_t>(count));
    if (r >= 0) return r;
    if (errno != EINTR) return fail(errno != 0 ? errno : EIO);
  }
}

int64_t SetFilePtr(int handle, int64_t offset, int origin) {
  int whence;
  switch (origin) {
    case kFromStart:
      whence = SEEK_SET;
      break;
    case kFromCurrent:
      whence = SEEK_CUR;
      break;
    case kFromEnd:
      whence = SEEK_END;
      break;
    default:
      return fail(EINVAL);
  }
  const off_t r = ::lseek(handle, static_cast<off_t>(offset), whence);
  if (r < 0) return fail(errno);
  return r;
}

int SetFileSize(int handle, int64_t size) {
  if (size < 0) return fail(EINVAL);
  for (;;) {
    if (::ftruncate(handle, static_cast<off_t>(size)) == 0) return 0;
    if (errno != EINTR) return fail(errno);
  }
}

int GetFileAttrs(const char* path, int* read_only) {
  if (path == nullptr) return -1;
  struct stat st;
  if (::stat(platform::fs::native_path(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  if (read_only != nullptr) *read_only = (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 ? 1 : 0;
  return 0;
}

bool IsRegularFile(const char* path) { return GetFileAttrs(path, nullptr) == 0; }

int GetFmtIOError() { return g_last_error; }

const char* GetFmtIOErrorString(int error) { return error == 0 ? "" : std::strerror(error); }

void set_io_hooks(const IoHooks* hooks) { g_hooks = hooks != nullptr ? *hooks : IoHooks{}; }

}  // namespace datafile::rt

#include "datafile/runtime_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
  const bool create = truncate || (writable && action == kCreateAsIs);
  if (create) flags |= O_CREAT;
  // Anything but a regular file is refused before it is opened (opening a
  // device can have effects of its own) and again after (the name may have
  // changed in between). O_NONBLOCK keeps a FIFO from blocking the open.
  struct stat st;
  if (::stat(native.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return fail(S_ISDIR(st.st_mode) ? EISDIR : ENXIO);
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

// 64-bit file offsets and sizes in the 32-bit builds too.
#define _FILE_OFFSET_BITS 64

#include "support/large_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/dialogs/dialogs.h"
#include "platform/fs/fs.h"
#include "platform/runtime/forks.h"

static_assert(sizeof(off_t) == 8, "large-file positions need 64-bit offsets");

namespace util {
namespace {

constexpr std::size_t kTextSize = 256;

int g_last_error = 0;
char g_operation[128] = "";
char g_error_text[kTextSize] = "";

void record(int error, const char* operation) {
  g_last_error = error;
  if (operation != nullptr) std::snprintf(g_operation, sizeof g_operation, "%s", operation);
}

// The text names the recorded operation and error number, with the system's
// message for `message_of`.
void format_error(char* out, std::size_t size, int message_of) {
  char message[kTextSize];
  const char* text = ::strerror_r(message_of, message, sizeof message);
  std::snprintf(out, size, "%s failed with error %d: %s", g_operation, g_last_error, text);
}

int close_fd(int fd) { return ::close(fd); }

// The lock of this layer is taken on a descriptor of its own: an open of the
// file a handle refers to (through /proc/self/fd, so it is that file whatever
// its path names now), apart from the handle's open file. A flock belongs to
// an open file and lasts while any process holds that open file, so the lock
// descriptor must never reach another process that lives on: it is
// close-on-exec, and the fork handler closes every one in the child of
// fork(). The lock thus ends when the opener gives it back or ends, however
// it ends, and no child's close of a handle touches it.
//
// The lock descriptor of each handle that holds the lock, by the handle's
// descriptor. A lock descriptor is opened and put here, and taken out and
// closed, under the mutex, so no fork comes in between.
struct LockDescriptors {
  std::mutex mutex;
  std::unordered_map<int, int> by_handle;
};
LockDescriptors g_locks;

bool take_locks(void* l) { return static_cast<LockDescriptors*>(l)->mutex.try_lock(); }
void release_locks(void* l) { static_cast<LockDescriptors*>(l)->mutex.unlock(); }
// In the child of fork(): the locks are the parent's.
void drop_locks_in_child(void* l) {
  auto* locks = static_cast<LockDescriptors*>(l);
  for (const auto& [handle, lock_fd] : locks->by_handle) close_fd(lock_fd);
  locks->by_handle.clear();
  locks->mutex.unlock();
}
platform::ForkGuard g_locks_fork_guard{&g_locks, {&take_locks, &release_locks, &drop_locks_in_child}};

// The handle's lock descriptor, opened when it has none: the descriptor, or
// -1 with *error. `*fresh` tells an opened one. The file is opened for
// reading where its permissions allow, else for writing (a handle opened
// write-only); without blocking on a FIFO.
int lock_descriptor(int handle, bool* fresh, int* error) {
  std::lock_guard<std::mutex> hold(g_locks.mutex);
  const auto it = g_locks.by_handle.find(handle);
  *fresh = it == g_locks.by_handle.end();
  if (!*fresh) return it->second;
  char self[32];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", handle);
  int fd = platform::fs::open_file(self, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 && (errno == EACCES || errno == EPERM))
    fd = platform::fs::open_file(self, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *error = errno;
    if (::fcntl(handle, F_GETFD) < 0) *error = EBADF;  // no such handle
    return -1;
  }
  g_locks.by_handle[handle] = fd;
  return fd;
}

// Closes the handle's lock descriptor, which gives its lock back: false when
// it has none.
bool drop_lock_descriptor(int handle) {
  std::lock_guard<std::mutex> hold(g_locks.mutex);
  const auto it = g_locks.by_handle.find(handle);
  if (it == g_locks.by_handle.end()) return false;
  close_fd(it->second);
  g_locks.by_handle.erase(it);
  return true;
}

// Opens an existing path for reading without waiting on a pipe or device, and
// refuses directories.
int open_for_size(const char* fileName) {
  const int fd = platform::fs::open_file(fileName, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    close_fd(fd);
    return -1;
  }
  return fd;
}

}  // namespace

LargeFileHandle OpenLargeFile(const char* filename, int rd_wrt, int action, int /*file_type*/) {
  const bool writable = rd_wrt == 0 || rd_wrt == 2;
  int flags = O_NONBLOCK | O_CLOEXEC;
  if (rd_wrt == 0) {
    flags |= O_RDWR | O_CREAT;
  } else if (rd_wrt == 2) {
    flags |= O_WRONLY | O_CREAT;
  } else {
    flags |= O_RDONLY;
  }
  if (filename == nullptr) {
    record(EINVAL, "OpenLargeFile");
    return kInvalidLargeFileHandle;
  }
  const int fd = platform::fs::open_file(filename, flags, 0666);
  if (fd < 0) {
    record(errno, "OpenLargeFile");
    return kInvalidLargeFileHandle;
  }
  struct stat st {};
  int error = 0;
  if (::fstat(fd, &st) != 0) {
    error = errno;
  } else if (S_ISDIR(st.st_mode)) {
    error = EISDIR;
  } else {
    // A lock descriptor still listed for this descriptor is left from a
    // handle closed by other means than CloseLargeFile: its lock goes.
    drop_lock_descriptor(fd);
    error = LockLargeFile(fd, writable, 0);
  }
  if (error == 0) {
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  }
  if (error != 0) {
    close_fd(fd);
    record(error, "OpenLargeFile");
    return kInvalidLargeFileHandle;
  }
  record(0, "OpenLargeFile");

  const bool at_end = rd_wrt != 1 && action == 1;
  if (::lseek(fd, 0, at_end ? SEEK_END : SEEK_SET) < 0) record(errno, nullptr);
  if (rd_wrt != 1 && action == 0) {
    // A read-only handle refuses the truncation; the handle is still returned.
    if (::ftruncate(fd, 0) != 0) {
      record(errno, nullptr);
    }
  }
  return static_cast<LargeFileHandle>(fd);
}

int CloseLargeFile(LargeFileHandle fhandle) {
  if (fhandle < 0 || fhandle > std::numeric_limits<int>::max()) return -1;
  const int fd = static_cast<int>(fhandle);
  drop_lock_descriptor(fd);
  return close_fd(fd) == 0 ? 0 : -1;
}

namespace {

// Moves count bytes in as many system calls as the system needs; records 0 on
// success, the system's error with the operation name on failure.
template <class Buffer, class Call>
int transfer(LargeFileHandle handle, Buffer buf, int count, const char* operation, Call call) {
  if (handle < 0 || handle > std::numeric_limits<int>::max() || count < 0 || (buf == nullptr && count > 0)) {
    record(handle < 0 ? EBADF : EINVAL, operation);
    return -1;
  }
  const int fd = static_cast<int>(handle);
  int done = 0;
  while (done < count) {
    const ssize_t n = call(fd, buf + done, static_cast<std::size_t>(count - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      record(errno, operation);
      return -1;
    }
    if (n == 0) break;  // end of the file
    done += static_cast<int>(n);
  }
  record(0, nullptr);
  return done;
}

}  // namespace

int ReadLargeFile(LargeFileHandle handle, char* buf, int count) {
  return transfer(handle, buf, count, "ReadLargeFile", [](int fd, char* p, std::size_t n) { return ::read(fd, p, n); });
}

int WriteLargeFile(LargeFileHandle handle, const char* buf, int count) {
  return transfer(handle, buf, count, "WriteLargeFile",
                  [](int fd, const char* p, std::size_t n) { return ::write(fd, p, n); });
}

int SetFilePtr64(LargeFileHandle handle, uint32_t no_of_el, int el_size, int origin) {
  int whence;
  switch (origin) {
    case 0:
      whence = SEEK_SET;
      break;
    case 1:
      whence = SEEK_CUR;
      break;
    case 2:
      whence = SEEK_END;
      break;
    default:
      record(EINVAL, "SetFilePtr64");
      return -1;
  }
  if (handle < 0 || handle > std::numeric_limits<int>::max()) {
    record(EBADF, "SetFilePtr64");
    return -1;
  }
  const int64_t offset = static_cast<int64_t>(no_of_el) * static_cast<int64_t>(el_size);
  if (::lseek(static_cast<int>(handle), static_cast<off_t>(offset), whence) < 0) {
    record(errno, "SetFilePtr64");
    return -1;
  }
  record(0, nullptr);
  return 0;
}

int LockLargeFile(LargeFileHandle handle, bool exclusive, int wait_ms) {
  if (handle < 0 || handle > std::numeric_limits<int>::max()) return EBADF;
  const int fd = static_cast<int>(handle);
  bool fresh = false;
  int error = 0;
  const int lock_fd = lock_descriptor(fd, &fresh, &error);
  if (lock_fd < 0) return error;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms < 0 ? 0 : wait_ms);
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    if (::flock(lock_fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return 0;
    error = errno;
    if (error == EINTR) continue;
    const auto now = std::chrono::steady_clock::now();
    if (error != EWOULDBLOCK || now >= deadline) break;
    // Short pauses first (a block write holds the lock for milliseconds), then
    // up to 20 ms.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::microseconds(20000));
  }
  if (fresh) drop_lock_descriptor(fd);
  return error;
}

int UnlockLargeFile(LargeFileHandle handle) {
  if (handle < 0 || handle > std::numeric_limits<int>::max()) return EBADF;
  const int fd = static_cast<int>(handle);
  if (drop_lock_descriptor(fd) || ::fcntl(fd, F_GETFD) >= 0) return 0;
  return errno;
}

int GetLastLargeFileErr() { return g_last_error; }

char* GetLargeFileErrorString(int err_type) {
  if (err_type == 0) {
    g_error_text[0] = '\0';
  } else {
    format_error(g_error_text, sizeof g_error_text, err_type);
  }
  return g_error_text;
}

int CheckLastLargeFileErr() {
  if (g_last_error == 0) return 0;
  char text[kTextSize];
  format_error(text, sizeof text, g_last_error);
  platform::dialogs::MessagePopup("File Access Error", text);
  g_last_error = 0;
  return 0;
}

int GetFileSize64(const char* fileName, int64_t* fileSize) {
  if (fileSize != nullptr) *fileSize = 0;
  if (fileName == nullptr) return -1;
  const int fd = open_for_size(fileName);
  if (fd < 0) return -1;
  if (fileSize == nullptr) {
    close_fd(fd);
    return 0;
  }
  struct stat st {};
  const bool ok = ::fstat(fd, &st) == 0;
  close_fd(fd);
  if (!ok) return -1;
  *fileSize = static_cast<int64_t>(st.st_size);
  return 0;
}

int FileExists64(const char* fileName, int64_t* fileSize) { return GetFileSize64(fileName, fileSize) == 0 ? 1 : 0; }

}  // namespace util

// 64-bit file offsets and sizes in the 32-bit builds too.
#define _FILE_OFFSET_BITS 64

#include "platform/fs/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/runtime/forks.h"

namespace platform::fs {
namespace {

std::mutex g_project_mutex;
platform::ForkGuard g_project_mutex_fork_guard{g_project_mutex};
std::string g_project_override;

bool stat_native(std::string_view path, struct stat* st) {
  const std::string p = native_path(path);
  return ::stat(p.c_str(), st) == 0;
}

}  // namespace

// True for a letter followed by a colon, as in "C:" or "c:\\dir".
bool has_drive(std::string_view path) {
  return path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0])) != 0;
}

char separator_for(std::string_view path) {
  // "C:dir" or "a\\b" get a backslash; every other path gets a slash.
  if (has_drive(path) || path.find('\\') != std::string_view::npos) return '\\';
  return '/';
}

void append_separator(std::string& path) {
  if (path.empty() || is_separator(path.back())) return;
  path.push_back(separator_for(path));
}

// Returns true without change for an empty path or one already ending in a separator. Otherwise it
// needs room for the separator and the NUL: length 8 needs a capacity of at least 10.
bool append_separator(char* path, std::size_t capacity) {
  if (path == nullptr) return false;
  const std::size_t len = std::strlen(path);
  if (len == 0 || is_separator(path[len - 1])) return true;
  if (len + 2 > capacity) return false;
  path[len] = separator_for(std::string_view(path, len));
  path[len + 1] = '\0';
  return true;
}

std::string native_path(std::string_view path) {
  std::string out(path);
  // Only backslashes change; a drive prefix such as "C:" stays as it is.
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

void fold_path_case(char*) {}
void fold_path_case(std::string&) {}

bool current_dir(std::string& out) {
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      out = buf.data();
      return true;
    }
    // The buffer doubles from 4096 bytes on ERANGE; the last try is at 2 MiB, after which it gives
    // up.
    if (errno != ERANGE || buf.size() > (1u << 20)) return false;
    buf.resize(buf.size() * 2);
  }
}

int open_file(std::string_view path, int flags, unsigned mode) {
  const std::string p = native_path(path);
  int fd;
  do {
    fd = ::open(p.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int open_regular_file(const std::string& path) {
  struct stat st {};
  // The stat and the first check give EISDIR for a directory and ENXIO for any other non-regular
  // file.
  if (::stat(path.c_str(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
    return -1;
  }
  int fd;
  do {
    // O_NONBLOCK keeps the open from blocking if the path became a FIFO or device after the stat;
    // the fstat below checks the file actually opened.
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  int error = 0;
  if (::fstat(fd, &st) != 0) {
    error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    error = S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
  } else {
    const int fl = ::fcntl(fd, F_GETFL);
    // Blocking mode is restored so later reads behave normally.
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) < 0) error = errno;
  }
  if (error != 0) {
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

std::FILE* fopen_regular_file(const std::string& path) {
  const int fd = open_regular_file(path);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "rb");
  if (f == nullptr) {
    // The descriptor is closed on failure, with fdopen's errno kept.
    const int error = errno;
    ::close(fd);
    errno = error;
  }
  return f;
}

bool read_regular_file(const std::string& path, std::size_t max_bytes, std::string& out) {
  out.clear();
  const int fd = open_regular_file(path);
  if (fd < 0) return false;
  // Read to the end rather than by the size stat gave: the file may change
  // while it is read, and the bound holds either way.
  std::string text;
  char buf[8192];
  int error = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    if (n == 0) break;
    // Exactly `max_bytes` is accepted; one byte more fails with EFBIG and leaves `out` empty.
    if (text.size() + static_cast<std::size_t>(n) > max_bytes) {
      error = EFBIG;
      break;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (error != 0) {
    errno = error;
    return false;
  }
  out = std::move(text);
  return true;
}

bool is_regular_file(std::string_view path) {
  struct stat st {};
  return stat_native(path, &st) && S_ISREG(st.st_mode);
}

bool is_directory(std::string_view path) {
  struct stat st {};
  return stat_native(path, &st) && S_ISDIR(st.st_mode);
}

int remove_file(std::string_view path) {
  const std::string p = native_path(path);
  return ::unlink(p.c_str()) == 0 ? 0 : -1;
}

int IsDriveReady(const char* driveName, int* ready) {
  if (driveName == nullptr || ready == nullptr) return 0;
  std::string_view name(driveName);
  // A drive letter names no file system on Linux: nothing can be asked.
  if (has_drive(name)) return 0;
  // An empty name checks the root file system.
  const std::string p = name.empty() ? std::string("/") : native_path(name);
  struct statvfs sv {};
  *ready = ::statvfs(p.c_str(), &sv) == 0 ? 1 : 0;
  return 0;
}

int GetProjectDir(char* dir, std::size_t capacity) {
  if (dir == nullptr) return -1;
  std::string result;
  {
    std::lock_guard<std::mutex> lock(g_project_mutex);
    result = g_project_override;
  }
  if (result.empty()) {
    std::vector<char> buf(4096);
    // A link that fills the buffer may have been cut short, so it is refused.
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0 || static_cast<std::size_t>(n) >= buf.size() - 1) return -1;
    result.assign(buf.data(), static_cast<std::size_t>(n));
    const std::size_t slash = result.rfind('/');
    if (slash == std::string::npos) return -1;
    // "/usr/bin/prog" gives "/usr/bin"; "/prog" gives "/".
    result.resize(slash == 0 ? 1 : slash);
  }
  // Trailing separators are trimmed, but a lone "/" and a drive root such as "C:\\" are kept.
  while (result.size() > 1 && is_separator(result.back()) && !(result.size() == 3 && has_drive(result))) {
    result.pop_back();
  }
  // Fails when the directory and its NUL do not fit, leaving `dir` unwritten.
  if (result.size() + 1 > capacity) return -1;
  std::memcpy(dir, result.c_str(), result.size() + 1);
  return 0;
}

void set_project_dir_override(std::string dir) {
  std::lock_guard<std::mutex> lock(g_project_mutex);
  // An empty string restores the executable's directory.
  g_project_override = std::move(dir);
}

}  // namespace platform::fs

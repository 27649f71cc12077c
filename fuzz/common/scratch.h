// A private scratch directory for one fuzzing process, and whole-file writes
// into it. The readers under test take file names and streams, so each input
// becomes a file there; the directory lives in memory where the system offers
// one (/dev/shm) and is removed when the process ends.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace mrz_fuzz {

inline const std::string& scratch_dir() {
  // Never destroyed: the removal at exit runs after static destructors.
  static const std::string* const dir = [] {
    std::string base = "/tmp";
    if (const char* t = std::getenv("TMPDIR"); t != nullptr && *t != '\0') base = t;
    std::error_code ec;
    if (std::filesystem::is_directory("/dev/shm", ec)) base = "/dev/shm";
    std::string templ = base + "/mrz-fuzz-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    return new std::string(templ);
  }();
  static const bool cleanup = [] {
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(*dir, ignored);
    });
    return true;
  }();
  (void)cleanup;
  return *dir;
}

// The path of a file `name` in the scratch directory.
inline std::string scratch_file(const char* name) { return scratch_dir() + "/" + name; }

// Replaces the file's contents with the bytes; aborts when it cannot (the
// harness, not the code under test, would be broken).
inline void write_whole_file(const std::string& path, const uint8_t* data, size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace mrz_fuzz

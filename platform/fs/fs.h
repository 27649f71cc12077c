// The file-system boundary.
//
// The support library speaks Windows-style path text: '\\' and '/' are both
// separators, "X:" is a drive, two leading separators a share. Everything that
// opens, stats, creates or removes a file goes through this layer, and the one
// place where such text becomes a Linux path is native_path().
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace platform::fs {

// Most bytes a caller's path buffer holds (including the terminating NUL).
inline constexpr std::size_t kMaxPath = 260;

inline bool is_separator(char c) { return c == '\\' || c == '/'; }

// True when the text starts with a drive ("X:" with X a letter).
bool has_drive(std::string_view path);

// The separator to add to a path: '\\' when it has a drive or already holds a
// '\\', otherwise '/'.
char separator_for(std::string_view path);

// Appends separator_for(path) unless the path is empty or already ends in a
// separator. On a C buffer of `capacity` bytes the text is left unchanged and
// false returned when the result would not fit.
void append_separator(std::string& path);
bool append_separator(char* path, std::size_t capacity);

// The Linux path for a path text: every '\\' becomes '/'.
std::string native_path(std::string_view path);

// Directories are compared and stored as given: a case-sensitive file system
// must never see a lower-cased directory. Does nothing on Linux.
void fold_path_case(char* path);
void fold_path_case(std::string& path);

// The process's current directory; false when it cannot be read.
bool current_dir(std::string& out);

// Thin wrappers over the system calls; the path is mapped by native_path(),
// close-on-exec is always set, errno tells the failure.
int open_file(std::string_view path, int flags, unsigned mode = 0);

// Opens an existing regular file for reading. Anything else is refused before
// it is opened (opening a device can have effects of its own) and again after
// (the name may have changed in between), and the open never waits for a
// FIFO's writer. The path is taken as it stands (no native_path mapping).
// Returns a descriptor with blocking reads and close-on-exec, or -1 with
// errno (EISDIR for a directory, ENXIO for any other file that is not
// regular).
int open_regular_file(const std::string& path);

// The same as a stdio stream opened "rb"; nullptr with errno on failure.
std::FILE* fopen_regular_file(const std::string& path);

// The whole content of a regular file (open_regular_file) of at most
// max_bytes into out. False with errno on failure, EFBIG for a longer file;
// out is then empty.
bool read_regular_file(const std::string& path, std::size_t max_bytes, std::string& out);
bool is_regular_file(std::string_view path);
bool is_directory(std::string_view path);
int remove_file(std::string_view path);  // 0 or -1

// Drive readiness (the volume query behind GetValidPath): *ready := 1 when the
// file system holding the path can be queried, 0 when it cannot (a path that
// does not exist); unchanged when the question cannot be asked: either pointer
// NULL, or a drive letter ("C:", "C:\\"), which names nothing on Linux.
// Callers preset *ready. An empty name means the root file system. Always
// returns 0.
int IsDriveReady(const char* driveName, int* ready);

// The directory of the running executable, without a trailing separator, into
// a buffer of `capacity` bytes. 0, or -1 when it cannot be found or does not
// fit (the buffer is then unchanged).
int GetProjectDir(char* dir, std::size_t capacity);

// Test seam: GetProjectDir() reports this directory instead (empty text: back
// to the executable's own directory).
void set_project_dir_override(std::string dir);

}  // namespace platform::fs

// The run time's binary file calls, over POSIX file descriptors.
//
// Only regular files are opened: a FIFO, a device or a directory named like a
// data file is refused without blocking. Paths go through the file-system
// boundary (platform::fs), which maps '\\' to '/'. The I/O hooks are the seam through which tests make reads,
// writes and closes fail in ways a real file cannot (a write that writes
// nothing, a close that fails).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace datafile::rt {

// Read/write modes and actions of CVI_OpenFile.
inline constexpr int kReadWrite = 0;
inline constexpr int kReadOnly = 1;
inline constexpr int kWriteOnly = 2;
inline constexpr int kTruncate = 0;    // created when missing, emptied otherwise
inline constexpr int kAppend = 1;      // position at the end
inline constexpr int kOpenAsIs = 2;    // position at the start
inline constexpr int kCreateAsIs = 3;  // created when missing, kept as it is otherwise; position at the start
inline constexpr int kCreateNew = 4;   // created; refused (EEXIST) when the path names anything already
inline constexpr int kBinary = 0;

// Origins of SetFilePtr.
inline constexpr int kFromStart = 0;
inline constexpr int kFromCurrent = 1;
inline constexpr int kFromEnd = 2;

// Handle of the opened file, or -1.
int CVI_OpenFile(const char* path, int read_write_mode, int action, int file_type);
// 0, or -1. The handle is released in both cases.
int CVI_CloseFile(int handle);
// Bytes transferred (0 at the end of the file), or -1.
int64_t CVI_ReadFile(int handle, void* buffer, int64_t count);
int64_t CVI_WriteFile(int handle, const void* buffer, int64_t count);
// The new position, or -1 (also for a position that would be negative).
int64_t SetFilePtr(int handle, int64_t offset, int origin);
// Cuts or extends the file to size bytes: 0, or -1.
int SetFileSize(int handle, int64_t size);

// Which file an open handle refers to, and which file a path names now
// (symbolic links followed): true with *id, or false.
struct FileId {
  uint64_t device;
  uint64_t inode;
};
bool HandleIdentity(int handle, FileId* id);
bool PathIdentity(const char* path, FileId* id);

// Puts a new, empty file in place of the file open as `old`, which `path`
// names (symbolic links followed: the file they lead to is replaced, the
// links stay). The new file is made in that file's directory under a name
// that no other program can take or foresee (O_EXCL, random), given the old
// file's permission bits and, where the process may set them, its owner and
// group, and renamed over it; the old file's other hard links keep the old
// contents. The handle of the new file (read and write, at 0), or -1 with the
// error recorded: ESTALE when `path` no longer names `old`, else the system's
// reason the new file could not be made or moved into place. On every failure
// the new name is removed again and the old file is untouched. A process
// killed between the making and the renaming leaves the new name behind
// (".<name>.<random>" beside the file).
int ReplaceFile(int old, const char* path);

// 0 and *read_only (1 when the mode has no write bit) for an existing regular
// file; -1 for anything else. read_only may be null.
int GetFileAttrs(const char* path, int* read_only);
// True for an existing regular file (symbolic links followed).
bool IsRegularFile(const char* path);

// The error number of the last failed call of this layer (errno values) and
// its text.
int GetFmtIOError();
const char* GetFmtIOErrorString(int error);

struct IoHooks {
  // Called with the system's open flags; returns a descriptor or -1 with errno.
  int (*open)(const char* path, int flags);
  ssize_t (*read)(int fd, void* buffer, size_t count);
  ssize_t (*write)(int fd, const void* buffer, size_t count);
  int (*close)(int fd);
  // ReplaceFile's move of the new file over the old one: 0, or -1 with errno.
  int (*rename)(const char* from, const char* to);
};
// Installs hooks for the opens (ReplaceFile's new file included), the
// transfers, the close and the rename (null members and a null argument mean
// the system calls).
void set_io_hooks(const IoHooks* hooks);

}  // namespace datafile::rt

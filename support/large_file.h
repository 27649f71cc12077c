// Large-file I/O: plain functions over system file handles with 64-bit file
// positions and sizes, one shared last-error state and a readable error text.
//
// Error numbers are the system's (errno) values: 2 is "file not found".
// A handle shares the file for reading only: while it is open no other handle
// (in this or another process using these functions) may open the file for
// writing, and a writing handle admits no other handle at all. The data file
// writers take the same lock (LockLargeFile): any open handle of this layer,
// one opened for reading as well, keeps them out.
//
// The lock is the opener's: it ends when the opener closes the handle (or
// gives the lock back) or when the opener ends, however it ends (exit, a
// kill), whatever children it made live on. It is held on a descriptor of the
// layer's own, a second open of the handle's file (the same file, through
// /proc/self/fd, whatever its path names by then), which no other process
// keeps: the descriptor is close-on-exec, and the fork handlers close it in
// the child of fork(), which so holds no lock; the child's close of a handle
// it inherited ends nothing of the parent's. A child made without the fork
// handlers (glibc's _Fork(), the fork or clone system call) keeps the lock
// descriptors it inherited, and with them the lock, until it closes the
// handles (CloseLargeFile, which then gives back only its share), executes a
// program or ends. Handles are not passed on to programs the process starts
// (close-on-exec).
//
// A locked handle takes two descriptors; the lock needs /proc mounted, and
// is refused (the system's error) when the file's permissions no longer let
// the process open it for reading or for writing.
// The functions share their error state without a lock: one thread at a time.
#pragma once

#include <cstdint>

namespace util {

using LargeFileHandle = std::intptr_t;
inline constexpr LargeFileHandle kInvalidLargeFileHandle = -1;

// rd_wrt: 0 read and write, 2 write only (both create a missing file), any
// other value read only (1 for reading; the file must exist).
// action: 0 truncates a writable file to empty, 1 positions at the end, any
// other value at the start. file_type is not used.
LargeFileHandle OpenLargeFile(const char* filename, int rd_wrt, int action, int file_type);

// 0, or -1 when the handle cannot be closed (the error state is not touched).
int CloseLargeFile(LargeFileHandle fhandle);

// Bytes transferred (0 at the end of the file for a read), or -1 with the
// error recorded. A negative count or a NULL buffer is an error.
int ReadLargeFile(LargeFileHandle handle, char* buf, int count);
int WriteLargeFile(LargeFileHandle handle, const char* buf, int count);

// Moves the position by no_of_el * el_size bytes (a negative el_size moves
// backward) from origin 0 (start), 1 (current position) or 2 (end). 0 or -1.
int SetFilePtr64(LargeFileHandle handle, uint32_t no_of_el, int el_size, int origin);

// Takes the lock the handles of this layer hold on their file (flock: shared
// for reading, exclusive for writing) on an open handle or any descriptor of
// the caller's, waiting up to wait_ms milliseconds while another handle holds
// a lock that excludes it: 0, or the system's error number (EWOULDBLOCK when
// the wait ran out). On a handle that holds the lock already, the lock
// changes to the kind asked for (flock's conversion). Locks belong to the
// opened file, not to the process: two opens of one file in one process
// exclude each other too. The lock is held as the opener's lock above. A
// descriptor that is not a handle of this layer is given back with
// UnlockLargeFile before it is closed. Records no error.
int LockLargeFile(LargeFileHandle handle, bool exclusive, int wait_ms);
// Gives the lock back (closes the lock's descriptor): 0, or the system's error
// number.
int UnlockLargeFile(LargeFileHandle handle);

// The last recorded error; 0 after a successful open, read, write or seek.
int GetLastLargeFileErr();

// For err_type 0 an empty text; otherwise "<operation> failed with error <n>:
// <message>" with the recorded operation and error number and the system's
// message for err_type (pass GetLastLargeFileErr() for a matching pair). The text lives in a
// module buffer of 256 bytes, valid until the next call.
char* GetLargeFileErrorString(int err_type);

// When an error is recorded: shows its text to the user (title "File Access
// Error") and clears it. Returns 0.
int CheckLastLargeFileErr();

// 0 when the file can be opened for reading, with *fileSize (when given) set
// to its size; -1 otherwise (missing file, directory, no read access), with
// *fileSize 0. Records no error.
int GetFileSize64(const char* fileName, int64_t* fileSize);

// 1 when GetFileSize64 gives 0, else 0.
int FileExists64(const char* fileName, int64_t* fileSize);

}  // namespace util

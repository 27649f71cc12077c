// Path helpers for Windows-style path text.
//
// '\\' and '/' are both separators, "X:" at the start is a drive and two
// leading separators a network share, so Windows paths and Linux paths
// ("/home/u/x.ini") split alike. There is no current drive: a rooted path
// without a drive is absolute as it stands, and the current directory is the
// process's working directory. A separator that a function adds follows the
// path's own style (platform::fs::separator_for).
//
// Caller buffers are those of the prototypes: path buffers hold 260 bytes
// (kMaxPath, NUL included). A result that would not fit is refused: the
// buffer keeps its contents and the function reports failure where its
// result can say so.
#pragma once

#include <cstddef>

#include "platform/fs/fs.h"

namespace util {

inline constexpr std::size_t kMaxPath = platform::fs::kMaxPath;

// fnsplit result flags.
inline constexpr int kSplitWildcards = 0x01;
inline constexpr int kSplitExtension = 0x02;
inline constexpr int kSplitFileName = 0x04;
inline constexpr int kSplitDirectory = 0x08;
inline constexpr int kSplitDrive = 0x10;

// Sizes of the fnsplit outputs (NUL included); longer parts are cut.
inline constexpr std::size_t kSplitDriveSize = 3;
inline constexpr std::size_t kSplitDirSize = 256;
inline constexpr std::size_t kSplitNameSize = 256;
inline constexpr std::size_t kSplitExtSize = 32;

// Splits a path into drive, directory (with its separators), name and
// extension (with its dot). Leading spaces are skipped and only the first 260
// characters are examined. Every output may be NULL; every other one is
// cleared first. Returns the kSplit flags.
int fnsplit(const char* pathP, char* driveP, char* dirP, char* nameP, char* extP);

// The absolute form of a path with "." and ".." steps removed. With buffer
// NULL the result is a new block that the caller frees with free(); otherwise
// it is copied to buffer when it fits maxlen bytes (NUL included). NULL when
// the path is NULL, memory is short, the current directory cannot be read,
// ".." climbs above a root (drive, "/" or a share's server) or the result does
// not fit. "D:name" is taken relative to the root of D:.
char* _fullpath(char* buffer, const char* pathname, std::size_t maxlen);

// Makes file_path a full file path and dir_path its drive and directory,
// taking dir_path as the directory of a name given without one; name (may be
// NULL) receives the name with its extension. file_path and dir_path hold 260
// bytes each; nothing happens when either is NULL, and a combination that
// would not fit leaves them as they are at that point.
void get_dir(char* file_path, char* dir_path, char* name);

// 1 when the file exists, when the path has neither drive nor directory, or
// when a file can be created in its directory; else 0. The probe never
// touches a file that existed before.
int IsPathValid(const char* path);

// 0 when a file can be created in orig_path's directory (valid_path :=
// orig_path) or orig_path is a bare file name (valid_path := default_path
// followed by it); 1 when the directory cannot be written or its drive is not
// ready (valid_path := default_path followed by orig_path's file name).
// valid_path (260 bytes) may be NULL; a result that does not fit leaves it
// unchanged.
int GetValidPath(const char* orig_path, const char* default_path, char* valid_path);

// Returns 0; *isWritable := 1 when the file could be written, else 0. An
// existing file is opened without truncation; a missing one is created
// exclusively and removed again. Nothing of the user's is ever changed.
int MyGetFileWritability(const char* pathName, int* isWritable);

// Drive, directory and file name (name with extension) of a path; outputs may
// be NULL. Sizes: drive 3, directory 256, file name 288 bytes.
void SplitPath(const char* path, char* drive, char* dir, char* fileName);

// The full path of a file of the program: file names without drive or
// directory and relative paths are taken in the program's directory. 0, or a
// negative result when the program directory is unknown or the path does not
// fit `capacity` bytes.
int GetFullPathFromProject(const char* fileName, char* fullPath, std::size_t capacity = kMaxPath);

}  // namespace util

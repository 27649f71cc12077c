// File objects: a file of the run time wrapped with its path (kept while the
// file is closed, so it can be reopened on demand) and the code of the last
// operation's outcome.
//
// Every operation reports failure as -1 (or 0 where noted) and leaves a code in
// the object's error field; error_file() reads it. File positions and
// transfer sizes are 64-bit.
//
// An object remembers which file it opened (open_file, create_file,
// create_file_class: device and inode) and stays with that file: reopen_file
// and dup_file go on only while the path still names that file, and refuse
// with QWFILE_REOPEN once it names another one (renamed over, replaced by a
// link, started anew by create_file); so does reopen_file on an object that
// holds its file open (it stays open). Every reader and writer of the data
// file goes through reopen_file before it reads anything of the file, the
// header included, and the writers (the block writers of blocks.h and the
// section writers of qw_file.h) make the check again under their lock. A
// program that wants the file the path names now gives the object's file up
// and opens the path anew (unlink_qwfile, open_qwfile). While such a writer
// writes it holds an exclusive flock on its own open of the file, the lock
// the large-file layer takes (support/large_file.h): other objects, in this
// process or another, wait for it, and so do they while any handle of that
// layer is open on the file, one opened only for reading as well as one
// opened for writing. A writer that waited in vain fails with QWFILE_LOCKED,
// which no failed transfer gives.
//
// A file started anew is a new file. create_file (and create_qwfile through
// it) never empties an existing file: where the path names nothing it creates
// the file there; where it names a file, a new empty file is made beside it
// (in the same folder, under a name no other program can take or foresee)
// and renamed over it, under the old file's writers' lock, waited for as a
// writer waits, and only while the path still names the file it opened once
// the lock is held (else it opens the path again; after three files gone that
// way it fails with QWFILE_REOPEN). The new file takes the old one's
// permission bits and, where the process may set them, its owner and group
// (not its other attributes or access lists). A path that is a symbolic link
// keeps the link: the file it leads to is replaced. So every object of the
// old file, in this process or another, whatever it holds of the file (its
// header, its listing, an open handle), finds its path naming another file
// and refuses its next step (QWFILE_REOPEN), whatever the new file's layout;
// a writer of the old file inside its write finishes it first, into the old
// file. Other hard links of the old file keep the old file and its contents,
// and objects that opened it under such a link go on with it. The old file
// must be one the process may open for writing, as before (else QWFILE_OPEN,
// nothing changed).
// Where the new file cannot be made beside the old one (the folder takes no
// new file: no write permission, a full or read-only folder) or cannot be
// moved over it, create_file fails with QWFILE_CREATE, the old file as it
// was, its objects going on with it, and no other name left in the folder:
// emptying the old file in place instead would let every object of it take
// the new contents for its own file. When the lock's wait runs out
// create_file fails with QWFILE_LOCKED, the file as it was and the object
// without a file. A process killed between making the new file and renaming
// it leaves the new file under its own name (".<name>.<8 random characters>")
// beside the old one, which it does not change.
//
// Nothing of the library empties or shortens a file in place without the
// writers' lock: the writers cut a file back (blocks no writer reported,
// their own failed write, the old sections behind a shorter front) only while
// they hold it. The other functions of this file take no lock: write_file and
// the text writers write wherever the caller has positioned the file.
//
// Forks. The writers take the lock and give it back within each call, and a
// child forked meanwhile (by another thread) gets no share of it: the lock
// ends with the writer's call or its process, however that ends, as a handle
// of the large-file layer holds its lock for its opener alone (large_file.h;
// a child made without the fork handlers keeps it until it ends).
// An object that is open (state 1) at a fork shares its open file, position
// included, with the child: the child closes it (close_file) before it uses
// the object, and its next call opens the file for the child alone.
#pragma once

#include <cstddef>
#include <cstdint>

#include "datafile/records.h"

namespace datafile {

inline constexpr size_t kPathCapacity = 260;  // bytes of a path with its NUL

// file_state
inline constexpr int32_t kNoFile = 0;
inline constexpr int32_t kOpen = 1;
inline constexpr int32_t kClosed = 2;  // closed, path kept

// Error codes (index into file_error_strings).
enum FileError : int32_t {
  QWFILE_CLOSED = 0,
  QWFILE_EXIST = 1,
  // A block reader did not find the block: its walk of the chain ended
  // without it (blocks.h).
  QWFILE_NOTEXIST = 2,
  QWFILE_OVERFLOW = 3,
  QWFILE_EMPTY = 4,
  QWFILE_NOTEMPTY = 5,
  QWFILE_OPEN = 6,
  // create_file could not make the new file beside the old one or move it
  // over the old one (see above); the old file is as it was.
  QWFILE_CREATE = 7,
  QWFILE_REMOVE = 8,
  QWFILE_EOF = 9,
  QWFILE_REOPEN = 10,
  QWFILE_CLOSE = 11,
  QWFILE_TELL = 12,
  QWFILE_SEEK = 13,
  QWFILE_READ = 14,
  QWFILE_WRITE = 15,
  IO_ERR_USCMD = 16,
  // A data file writer found the file held by another writer or by a handle
  // of the large-file layer and gave up after its wait (blocks.h).
  QWFILE_LOCKED = 17,
  // A data file reader or writer refused the call: the object holds no header
  // that passed its test, the record is of a kind the call does not take, a
  // section or area would move in front of bytes behind it, the counted chain
  // cannot be walked to its end, or an argument the call needs is missing
  // (blocks.h and qw_file.h say which and how to go on). Nothing was changed.
  QWFILE_REFUSED = 18,
  // A block writer found bytes behind the counted blocks that are no block of
  // the format and appended nothing (blocks.h).
  QWFILE_TAIL = 19,
};
// QWFILE_OVERFLOW: a data file reader or writer refused a length that is
// larger than the caller's buffer holds by what this object last told its
// caller (blocks.h), or larger than the field or offset that would hold it.
extern const char* const file_error_strings[20];

// The run time's error number and text of the first failed write_file of the
// process (0 and empty while none).
extern int GenWrFileErr;
extern char GenWrFileErrStr[256];

// A file object; the caller allocates it (with malloc when delete_file is to
// free it) and runs create_empty_file on it.
struct _file_class {
  int32_t handle;
  int32_t error;
  int32_t state;
  char fname[kPathCapacity];
  _qwfile_header* header;  // owned by the data file functions; NULL when none
  // The file the object opened (device and inode; 0 and 0 before a file was
  // opened): its readers and writers work only on that file, not on another
  // one that has taken its path since.
  uint64_t device;
  uint64_t inode;
};

int create_empty_file(_file_class* fileptr);
// 1 when the file exists (also when it could not be opened), else 0. Paths of
// 260 bytes or more are refused (0, error 6).
int create_file_class(_file_class* fileptr, const char* fname);
int exist_file(const char* fname);
// Closes an open file and frees the object and its header record.
void delete_file(_file_class* fileptr);
// The stored file name from its last separator on, without extension; fname
// holds kPathCapacity bytes (get_filename_n: capacity bytes, -1 when too small).
int get_filename(_file_class* fileptr, char* fname);
int get_filename_n(_file_class* fileptr, char* fname, size_t capacity);
// A second handle on the object's file (the caller closes it), or -1
// (QWFILE_REOPEN when the path names another file than the object opened).
int dup_file(_file_class* fileptr);
int open_file(_file_class* fileptr, const char* fname);
// Creates the file, or puts a new one in place of an existing one under the
// writers' lock (see above): the handle, or -1 (error 6; QWFILE_CREATE when
// the new file could not be made beside the old one or moved over it;
// QWFILE_LOCKED when the lock stayed held; QWFILE_REOPEN when the path went on
// naming other files).
int create_file(_file_class* fileptr, const char* fname);
// Opens the stored path again when the object is closed: the handle, or -1
// (QWFILE_REOPEN when it cannot be opened or names another file than the one
// the object opened). On an open object: its handle while the path still
// names its file, else -1 with QWFILE_REOPEN (the object stays open).
int reopen_file(_file_class* fileptr);
int close_file(_file_class* fileptr);
int close_and_free(_file_class* fileptr);
int unlink_file(_file_class* fileptr);

int32_t read_compressed(_file_class* fileptr, char* s, int32_t size);
int64_t read_file(_file_class* fileptr, void* ptr, int64_t size);
// One text line without its CR LF into s (size bytes): length + 1, -3 when the
// line does not fit, or -1.
int read_file_c(_file_class* fileptr, char* s, int size);
int writef(_file_class* fileptr, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Writes s with a CR put before every LF: the bytes written, or -1.
int write_file_c(_file_class* fileptr, const char* s);
int64_t write_file(_file_class* fileptr, const void* ptr, int64_t size);

int64_t tell_file(_file_class* fileptr);
int64_t rewind_file(_file_class* fileptr);
int64_t seek_file(_file_class* fileptr, int64_t offset, int fromwhere);
int64_t size_file(_file_class* fileptr);
int64_t end_file(_file_class* fileptr);
int error_file(_file_class* fileptr);
int state_file(_file_class* fileptr);

// Bounded number of attempts of a write that writes nothing before it counts
// as failed.
inline constexpr int kZeroWriteAttempts = 8;

}  // namespace datafile

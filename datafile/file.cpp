#include "datafile/file.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "datafile/blocks.h"
#include "datafile/runtime_file.h"
#include "support/large_file.h"

namespace datafile {

const char* const file_error_strings[20] = {
    "QWFILE_CLOSED",   "QWFILE_EXIST", "QWFILE_NOTEXIST", "QWFILE_OVERFLOW", "QWFILE_EMPTY",
    "QWFILE_NOTEMPTY", "QWFILE_OPEN",  "QWFILE_CREATE",   "QWFILE_REMOVE",   "QWFILE_EOF",
    "QWFILE_REOPEN",   "QWFILE_CLOSE", "QWFILE_TELL",     "QWFILE_SEEK",     "QWFILE_READ",
    "QWFILE_WRITE",    "IO_ERR_USCMD", "QWFILE_LOCKED",   "QWFILE_REFUSED",  "QWFILE_TAIL",
};

int GenWrFileErr = 0;
char GenWrFileErrStr[256] = "";

namespace {

constexpr int64_t kMaxCall = 0x7FFFFFFF;   // bytes per run-time transfer
constexpr int64_t kReadPiece = 0x2000000;  // second try of a large read that failed
// Files create_file opens under a path that goes on naming another file by
// the time it holds the lock, before it gives up.
constexpr int kCreateAttempts = 3;

bool path_fits(const char* fname) { return fname != nullptr && std::strlen(fname) < kPathCapacity; }

void store_path(_file_class* f, const char* fname) {
  std::memset(f->fname, 0, sizeof f->fname);
  std::memcpy(f->fname, fname, std::strlen(fname));
}

// Remembers which file the object's fresh handle opened (nothing known
// without a handle).
void remember_file(_file_class* f, int handle) {
  rt::FileId id{0, 0};
  if (handle >= 0 && !rt::HandleIdentity(handle, &id)) id = rt::FileId{0, 0};
  f->device = id.device;
  f->inode = id.inode;
}

// True when a handle opened on the object's path is the file the object
// opened (an object that knows no file takes any).
bool same_file(const _file_class* f, int handle) {
  if (f->device == 0 && f->inode == 0) return true;
  rt::FileId id{};
  return rt::HandleIdentity(handle, &id) && id.device == f->device && id.inode == f->inode;
}

// True when the object's path names the file the object opened (an object
// that knows no file takes any).
bool path_names_file(const _file_class* f) {
  if (f->device == 0 && f->inode == 0) return true;
  rt::FileId id{};
  return rt::PathIdentity(f->fname, &id) && id.device == f->device && id.inode == f->inode;
}

// Takes the handle of a fresh open of fname into the object: -1 with error 6
// when the open failed.
int attach(_file_class* f, int handle, const char* fname) {
  if (handle < 0) {
    f->error = QWFILE_OPEN;
    return -1;
  }
  f->handle = handle;
  f->error = QWFILE_CLOSED;
  f->state = kOpen;
  store_path(f, fname);
  remember_file(f, handle);
  return handle;
}

// Transfers and positions need an open file: -1 with error 4 without a file,
// with error 0 on a closed object.
bool usable(_file_class* f) {
  if (f == nullptr) return false;
  if (f->state == kOpen) return true;
  f->error = f->state == kNoFile ? QWFILE_EMPTY : QWFILE_CLOSED;
  return false;
}

// Opens an existing file read/write, or read only when it has no write bit or
// the read/write open fails.
int open_existing(const char* path) {
  int read_only = 0;
  const int attrs = rt::GetFileAttrs(path, &read_only);
  int h = -1;
  if (attrs == 0 && !read_only) h = rt::CVI_OpenFile(path, rt::kReadWrite, rt::kOpenAsIs, rt::kBinary);
  if (h < 0) h = rt::CVI_OpenFile(path, rt::kReadOnly, rt::kOpenAsIs, rt::kBinary);
  return h;
}

// Writes all bytes: the count, or -1 (also after kZeroWriteAttempts writes in a
// row that wrote nothing).
int64_t write_all(int handle, const uint8_t* p, int64_t size, bool latch) {
  int64_t done = 0;
  int zero_writes = 0;
  while (done < size) {
    const int64_t r = rt::CVI_WriteFile(handle, p + done, std::min(size - done, kMaxCall));
    if (r < 0) {
      if (latch && GenWrFileErr == 0) {
        GenWrFileErr = rt::GetFmtIOError();
        if (GenWrFileErr != 0)
          std::snprintf(GenWrFileErrStr, sizeof GenWrFileErrStr, "%s", rt::GetFmtIOErrorString(GenWrFileErr));
      }
      return -1;
    }
    if (r == 0) {
      if (++zero_writes >= kZeroWriteAttempts) return -1;
      continue;
    }
    zero_writes = 0;
    done += r;
  }
  return done;
}

}  // namespace

int create_empty_file(_file_class* fileptr) {
  if (fileptr == nullptr) return 0;
  fileptr->handle = -1;
  fileptr->error = QWFILE_CLOSED;
  fileptr->state = kNoFile;
  std::memset(fileptr->fname, 0, sizeof fileptr->fname);
  fileptr->header = nullptr;
  fileptr->device = 0;
  fileptr->inode = 0;
  return 1;
}

int exist_file(const char* fname) {
  // A FIFO or a device "exists" for the size test but is no data file.
  if (fname == nullptr || !rt::IsRegularFile(fname)) return 0;
  return util::FileExists64(fname, nullptr);
}

int create_file_class(_file_class* fileptr, const char* fname) {
  if (fileptr == nullptr) return 0;
  fileptr->header = nullptr;
  fileptr->handle = -1;
  remember_file(fileptr, -1);
  if (!path_fits(fname) || !exist_file(fname)) {
    fileptr->state = kNoFile;
    fileptr->error = QWFILE_OPEN;
    std::memset(fileptr->fname, 0, sizeof fileptr->fname);
    return 0;
  }
  int read_only = 0;
  rt::GetFileAttrs(fname, &read_only);
  const int h = rt::CVI_OpenFile(fname, read_only ? rt::kReadOnly : rt::kReadWrite, rt::kOpenAsIs, rt::kBinary);
  if (h < 0) {
    fileptr->state = kNoFile;
    fileptr->error = QWFILE_OPEN;
  } else {
    fileptr->handle = h;
    fileptr->state = kOpen;
    fileptr->error = QWFILE_CLOSED;
    remember_file(fileptr, h);
  }
  store_path(fileptr, fname);
  return 1;
}

void delete_file(_file_class* fileptr) {
  if (fileptr == nullptr) return;
  if (fileptr->state == kOpen) rt::CVI_CloseFile(fileptr->handle);
  blocks::forget_record(fileptr->header);
  std::free(fileptr->header);
  std::free(fileptr);
}

int get_filename_n(_file_class* fileptr, char* fname, size_t capacity) {
  if (fileptr == nullptr) return -1;
  if (fileptr->state == kNoFile) {
    fileptr->error = QWFILE_EMPTY;
    return -1;
  }
  const char* path = fileptr->fname;
  const size_t len = strnlen(path, sizeof fileptr->fname);
  size_t start = 0;
  for (size_t i = 0; i < len; ++i)
    if (path[i] == '\\' || path[i] == '/') start = i;
  size_t end = len;
  for (size_t i = start; i < len; ++i)
    if (path[i] == '.') end = i;
  const size_t n = end - start;
  if (fname == nullptr || capacity < n + 1) return -1;
  std::memcpy(fname, path + start, n);
  fname[n] = '\0';
  return 0;
}

int get_filename(_file_class* fileptr, char* fname) { return get_filename_n(fileptr, fname, kPathCapacity); }

int dup_file(_file_class* fileptr) {
  if (fileptr == nullptr) return -1;
  if (fileptr->state == kNoFile) {
    fileptr->error = QWFILE_EMPTY;
    return -1;
  }
  int read_only = 0;
  if (rt::GetFileAttrs(fileptr->fname, &read_only) != 0) return -1;
  const int h =
      rt::CVI_OpenFile(fileptr->fname, read_only ? rt::kReadOnly : rt::kReadWrite, rt::kOpenAsIs, rt::kBinary);
  if (h >= 0 && !same_file(fileptr, h)) {
    rt::CVI_CloseFile(h);
    fileptr->error = QWFILE_REOPEN;
    return -1;
  }
  return h;
}

int open_file(_file_class* fileptr, const char* fname) {
  if (fileptr == nullptr) return -1;
  if (fileptr->state != kNoFile) {
    fileptr->error = QWFILE_NOTEMPTY;
    return -1;
  }
  if (!path_fits(fname) || !exist_file(fname)) {
    fileptr->state = kNoFile;
    fileptr->error = QWFILE_OPEN;
    return -1;
  }
  return attach(fileptr, open_existing(fname), fname);
}

int create_file(_file_class* fileptr, const char* fname) {
  if (fileptr == nullptr) return -1;
  if (fileptr->state != kNoFile) {
    fileptr->error = QWFILE_NOTEMPTY;
    return -1;
  }
  if (!path_fits(fname)) return attach(fileptr, -1, fname);
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    // A path that names nothing gets the new file itself.
    const int made = rt::CVI_OpenFile(fname, rt::kReadWrite, rt::kCreateNew, rt::kBinary);
    if (made >= 0 || rt::GetFmtIOError() != EEXIST) return attach(fileptr, made, fname);
    // An existing file (or the target of a link that leads nowhere, created
    // here) is not emptied: a new file takes its place under its writers'
    // lock, while the path still names it, so that every object of the old
    // file finds its path naming another file. A writer of another object or
    // process inside its write finishes it first; a file renamed away
    // meanwhile is not the one to replace (the path is opened again).
    const int old = rt::CVI_OpenFile(fname, rt::kReadWrite, rt::kCreateAsIs, rt::kBinary);
    if (old < 0) return attach(fileptr, -1, fname);
    int fresh = -1;
    const int code = blocks::replace_under_lock(old, fname, &fresh);
    rt::CVI_CloseFile(old);
    if (code == QWFILE_CLOSED) return attach(fileptr, fresh, fname);
    if (code != QWFILE_REOPEN) {
      fileptr->error = code == QWFILE_LOCKED || code == QWFILE_CREATE ? code : QWFILE_OPEN;
      return -1;
    }
  }
  fileptr->error = QWFILE_REOPEN;
  return -1;
}

int reopen_file(_file_class* fileptr) {
  if (fileptr == nullptr) return -1;
  if (fileptr->state == kOpen) {
    // The object's handle is its own file; the path must still name it.
    if (!path_names_file(fileptr)) {
      fileptr->error = QWFILE_REOPEN;
      return -1;
    }
    fileptr->error = QWFILE_CLOSED;
    return fileptr->handle;
  }
  if (fileptr->state == kNoFile) {
    fileptr->error = QWFILE_EMPTY;
    return -1;
  }
  const int h = open_existing(fileptr->fname);
  if (h < 0 || !same_file(fileptr, h)) {
    if (h >= 0) rt::CVI_CloseFile(h);
    fileptr->error = QWFILE_REOPEN;
    return -1;
  }
  fileptr->handle = h;
  fileptr->error = QWFILE_CLOSED;
  fileptr->state = kOpen;
  return h;
}

int close_file(_file_class* fileptr) {
  if (fileptr == nullptr) return -1;
  if (fileptr->state == kClosed) {
    fileptr->error = QWFILE_CLOSED;
    return 0;
  }
  if (fileptr->state == kNoFile) {
    fileptr->error = QWFILE_EMPTY;
    return -1;
  }
  const int r = rt::CVI_CloseFile(fileptr->handle);
  // The descriptor is gone even when the close reported an error (unwritten
  // data may be lost): the object never keeps a handle that may name another
  // file later.
  fileptr->handle = -1;
  fileptr->state = kClosed;
  if (r != 0) {
    fileptr->error = QWFILE_CLOSE;
    return -1;
  }
  fileptr->error = QWFILE_CLOSED;
  return 0;
}

int close_and_free(_file_class* fileptr) {
  if (close_file(fileptr) != 0) return -1;
  fileptr->state = kNoFile;
  std::memset(fileptr->fname, 0, sizeof fileptr->fname);
  remember_file(fileptr, -1);
  return 0;
}

int unlink_file(_file_class* fileptr) { return close_and_free(fileptr); }

int64_t tell_file(_file_class* fileptr) { return seek_file(fileptr, 0, rt::kFromCurrent); }

int64_t seek_file(_file_class* fileptr, int64_t offset, int fromwhere) {
  if (!usable(fileptr)) return -1;
  const int64_t r = rt::SetFilePtr(fileptr->handle, offset, fromwhere);
  fileptr->error = r < 0 ? QWFILE_TELL : QWFILE_CLOSED;
  return r;
}

int64_t rewind_file(_file_class* fileptr) { return seek_file(fileptr, 0, rt::kFromStart); }

int64_t end_file(_file_class* fileptr) { return seek_file(fileptr, 0, rt::kFromEnd); }

int64_t size_file(_file_class* fileptr) {
  const int64_t pos = tell_file(fileptr);
  if (pos < 0) return -1;
  if (rewind_file(fileptr) < 0) return -1;
  const int64_t size = end_file(fileptr);
  if (size < 0) return -1;
  if (seek_file(fileptr, pos, rt::kFromStart) < 0) return -1;
  return size;
}

int64_t read_file(_file_class* fileptr, void* ptr, int64_t size) {
  if (!usable(fileptr)) return -1;
  if (size <= 0 || ptr == nullptr) {
    fileptr->error = QWFILE_EOF;
    return 0;
  }
  auto* p = static_cast<uint8_t*>(ptr);
  int64_t total = 0;
  int64_t last = 0;
  while (total < size) {
    const int64_t ask = std::min(size - total, kMaxCall);
    last = rt::CVI_ReadFile(fileptr->handle, p + total, ask);
    if (last < 0 && ask > kReadPiece) {
      // Second try in smaller pieces into the same place.
      int64_t got = 0;
      while (got < ask) {
        const int64_t r = rt::CVI_ReadFile(fileptr->handle, p + total + got, std::min(ask - got, kReadPiece));
        if (r < 0) {
          got = -1;
          break;
        }
        if (r == 0) break;
        got += r;
      }
      last = got;
    }
    if (last <= 0) break;
    total += last;
    fileptr->error = QWFILE_CLOSED;
  }
  if (last < 0) {
    fileptr->error = QWFILE_READ;
    return -1;
  }
  fileptr->error = last == 0 ? QWFILE_EOF : QWFILE_CLOSED;
  return total;
}

int read_file_c(_file_class* fileptr, char* s, int size) {
  if (!usable(fileptr)) return -1;
  if (s == nullptr || size <= 0) {
    fileptr->error = QWFILE_EOF;
    return -1;
  }
  const int64_t pos = tell_file(fileptr);
  if (pos < 0) return -1;
  const int64_t n = read_file(fileptr, s, size);
  if (n < 0) {
    fileptr->error = QWFILE_READ;
    return -1;
  }
  if (n == 0) {
    fileptr->error = QWFILE_EOF;
    return -1;
  }
  // Only the bytes delivered are looked at: the last line of a file may end
  // without a CR at the end of the file.
  int64_t i = 0;
  while (i < n && s[i] != '\r') ++i;
  int result;
  int64_t advance;
  if (i < n) {
    s[i] = '\0';
    advance = i + 2;  // past the CR and the LF taken to follow it
    result = static_cast<int>(i + 1);
  } else if (n < size) {
    s[n] = '\0';
    advance = n;
    result = static_cast<int>(n + 1);
  } else {
    s[size - 1] = '\0';
    advance = size - 1;  // the byte under the NUL is read again by the next call
    result = -3;
  }
  if (seek_file(fileptr, pos + advance, rt::kFromStart) < 0) return -1;
  fileptr->error = QWFILE_CLOSED;
  return result;
}

int64_t write_file(_file_class* fileptr, const void* ptr, int64_t size) {
  if (!usable(fileptr)) return -1;
  if (size <= 0) {
    fileptr->error = QWFILE_CLOSED;
    return 0;
  }
  if (ptr == nullptr) {
    fileptr->error = QWFILE_WRITE;
    return -1;
  }
  const int64_t r = write_all(fileptr->handle, static_cast<const uint8_t*>(ptr), size, true);
  fileptr->error = r < 0 ? QWFILE_WRITE : QWFILE_CLOSED;
  return r;
}

int write_file_c(_file_class* fileptr, const char* s) {
  if (!usable(fileptr)) return -1;
  std::string text;
  if (s != nullptr) {
    for (; *s != '\0'; ++s) {
      if (*s == '\n') text.push_back('\r');
      text.push_back(*s);
    }
  }
  if (text.size() > static_cast<size_t>(kMaxCall)) {
    fileptr->error = QWFILE_WRITE;
    return -1;
  }
  const int64_t r = write_all(fileptr->handle, reinterpret_cast<const uint8_t*>(text.data()),
                              static_cast<int64_t>(text.size()), false);
  if (r < 0) {
    fileptr->error = QWFILE_WRITE;
    return -1;
  }
  fileptr->error = QWFILE_CLOSED;
  return static_cast<int>(r);
}

int writef(_file_class* fileptr, const char* format, ...) {
  if (format == nullptr) return write_file_c(fileptr, "");
  va_list ap;
  va_start(ap, format);
  va_list copy;
  va_copy(copy, ap);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n < 0) {
    va_end(ap);
    return -1;
  }
  std::vector<char> text(static_cast<size_t>(n) + 1);
  std::vsnprintf(text.data(), text.size(), format, ap);
  va_end(ap);
  return write_file_c(fileptr, text.data());
}

int32_t read_compressed(_file_class* fileptr, char* s, int32_t size) {
  const int64_t n = read_file(fileptr, s, size);
  if (n < 0) return -1;
  // Only the delivered bytes count.
  if (std::strstr(fileptr->fname, ".CFG") != nullptr || std::strstr(fileptr->fname, ".cfg") != nullptr)
    for (int64_t i = 0; i < n; ++i) s[i] = static_cast<char>(~static_cast<unsigned char>(s[i]));
  int32_t stored = 0;
  for (int64_t i = 0; i < n; ++i) {
    const char c = s[i];
    const char last = stored > 0 ? s[stored - 1] : '\0';
    if (c == ' ' || c == '\t') {
      if (stored > 0 && last == ' ') continue;
      s[stored++] = ' ';
    } else if (c == '\r') {
      continue;
    } else if (c == '\n') {
      if (stored > 0 && last == '\n') continue;
      s[stored++] = '\n';
    } else {
      s[stored++] = c;
    }
  }
  if (stored < size) s[stored] = '\x01';
  return stored;
}

int error_file(_file_class* fileptr) { return fileptr != nullptr ? fileptr->error : -1; }

int state_file(_file_class* fileptr) { return fileptr != nullptr ? fileptr->state : kNoFile; }

}  // namespace datafile

/*
 * Splits, resolves and checks Windows-style path text on top of the platform file layer. fnsplit
 * is the base parser: split wraps its parts into strings, and get_dir, SplitPath, IsPathValid and
 * GetValidPath build on those parts. _fullpath turns a path into an absolute one without "." and
 * ".." steps; full_path wraps it for string callers, and get_dir and GetFullPathFromProject rely
 * on it. Writability is tested by creating files with O_EXCL and removing them at once
 * (probe_directory, MyGetFileWritability), so a file that existed before is never created over or
 * removed. Results reach caller buffers only through length-checked copies.
 */
#include "support/paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/fs/fs.h"
#include "support/large_file.h"

namespace util {
namespace {

using platform::fs::is_separator;

// The number of path characters fnsplit copies and examines; the rest of a longer path is ignored.
constexpr std::size_t kExamined = 260;

// Copies at most `limit` characters of [from, from + n) into out (when given).
void store_part(char* out, const char* from, std::size_t n, std::size_t limit) {
  // A null output means the caller does not want this part. out must hold limit + 1 bytes, because
  // a longer part is cut rather than refused.
  if (out == nullptr) return;
  if (n > limit) n = limit;
  std::memcpy(out, from, n);
  out[n] = '\0';
}

// Copies text into a caller buffer of `capacity` bytes; false (buffer
// unchanged) when it does not fit.
bool store_text(char* out, std::string_view text, std::size_t capacity = kMaxPath) {
  // A null buffer counts as success, so optional outputs need no separate test. The size test
  // includes the NUL: a 259-character text fits the default 260 bytes, a 260-character one does
  // not.
  if (out == nullptr) return true;
  if (text.size() + 1 > capacity) return false;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return true;
}

// Two leading separators of either kind, as in "//srv/x" or "\\srv\x", mark a network share.
bool starts_with_share(std::string_view p) { return p.size() >= 2 && is_separator(p[0]) && is_separator(p[1]); }

struct Split {
  int flags = 0;
  std::string drive, dir, name, ext;
};

// Runs fnsplit into buffers of its largest part sizes and returns the parts as strings together
// with the flags, so callers can join them freely.
Split split(const char* path) {
  char drive[kSplitDriveSize], dir[kSplitDirSize], name[kSplitNameSize], ext[kSplitExtSize];
  Split s;
  s.flags = fnsplit(path, drive, dir, name, ext);
  s.drive = drive;
  s.dir = dir;
  s.name = name;
  s.ext = ext;
  return s;
}

// Asks _fullpath for a newly allocated result, copies it and frees the block; on failure ok is
// false and the result is empty.
std::string full_path(const std::string& path, bool& ok) {
  char* p = _fullpath(nullptr, path.c_str(), 0);
  ok = p != nullptr;
  std::string out = ok ? std::string(p) : std::string();
  std::free(p);
  return out;
}

// Creates a file in the directory `prefix` (drive and directory text) and
// removes it again. Only a file that this probe created itself is removed: an
// existing "temp01.$$$" is passed over for the next free number.
bool probe_directory(const std::string& prefix) {
  // Tries temp01.$$$ to temp99.$$$ in turn, and O_EXCL makes the open fail with EEXIST on any
  // existing file. prefix must end with a separator, as fnsplit's directory part does ("C:\data\"
  // + "temp01.$$$"). Any other error, such as a missing or unwritable directory, ends the probe
  // with false, and so does finding all 99 names taken.
  for (int i = 1; i <= 99; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "temp%02d.$$$", i);
    const std::string probe = prefix + name;
    const int fd = platform::fs::open_file(probe, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
      ::close(fd);
      platform::fs::remove_file(probe);
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

}  // namespace

// Clearing every output first means that a part that is not found, and every output when the path
// is null, reads as an empty string.
int fnsplit(const char* pathP, char* driveP, char* dirP, char* nameP, char* extP) {
  for (char* out : {driveP, dirP, nameP, extP}) {
    if (out != nullptr) *out = '\0';
  }
  if (pathP == nullptr) return 0;
  while (*pathP == ' ') ++pathP;

  // A NUL stands in front of the path so that the backward scan meets it.
  char buffer[kExamined + 2];
  buffer[0] = '\0';
  std::size_t len = 0;
  // Copies at most kExamined characters, so a longer path is split as if it ended there.
  while (len < kExamined && pathP[len] != '\0') {
    buffer[len + 1] = pathP[len];
    ++len;
  }
  buffer[len + 1] = '\0';
  char* const p = buffer + 1;

  // Only a colon right after the first character marks a drive: "C:x" has one, "ab:c" does not.
  auto is_drive_colon = [&](std::ptrdiff_t i) { return i == 1 && p[1] == ':'; };
  // A trailing "." or ".." that is a whole path step names a directory.
  auto step_starts_at = [&](std::ptrdiff_t i) { return i == 0 || is_separator(p[i - 1]) || (i == 2 && p[1] == ':'); };

  // Scans from right to left, and end marks the end of the text not yet assigned. Until a
  // separator is met (name_done false) the scan looks for the extension's dot, wildcards and the
  // start of the name; after that only the drive colon or the start matters. Example
  // "C:\dir\file.txt": the dot at 11 gives ".txt" and end 11, the separator at 6 gives the name
  // "file" and end 7, and the colon gives the drive "C:" and the directory "\dir\".
  int flags = 0;
  bool name_done = false;
  bool ext_done = false;
  std::size_t end = len;
  for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(len) - 1;; --i) {
    const bool at_start = i < 0;
    const bool at_colon = !at_start && is_drive_colon(i);
    if (at_start || at_colon) {
      // At the start or at the drive colon the remaining text goes to the name when no separator
      // was seen (as in "C:file"), else to the directory, which keeps its trailing separator.
      const std::size_t from = static_cast<std::size_t>(i + 1);
      const std::size_t n = end - from;
      if (!name_done) {
        store_part(nameP, p + from, n, kSplitNameSize - 1);
        if (n != 0) flags |= kSplitFileName;
      } else {
        store_part(dirP, p + from, n, kSplitDirSize - 1);
        if (n != 0) flags |= kSplitDirectory;
      }
      if (at_colon) {
        store_part(driveP, p, 2, kSplitDriveSize - 1);
        if (p[0] != '\0') flags |= kSplitDrive;
      }
      break;
    }
    // The directory text is copied whole, so wildcards in it set no flag and dots in it never
    // start an extension.
    if (name_done) continue;
    const char c = p[i];
    if (c == '.') {
      // A dot that ends the unassigned text and forms a whole "." or ".." step, as in "a\.." or
      // "C:..", sets name_done without storing a name, so the final store sends that whole text to
      // the directory.
      const bool last = static_cast<std::size_t>(i) == end - 1;
      const bool dir_ref = last && (step_starts_at(i) || (i >= 1 && p[i - 1] == '.' && step_starts_at(i - 1)));
      if (dir_ref) {
        name_done = true;
      } else if (!ext_done) {
        // Only the rightmost dot starts the extension ("a.b.c" gives the name "a.b" and the
        // extension ".c"); the NUL written at the dot and the new end keep the extension out of
        // the name.
        store_part(extP, p + i, end - static_cast<std::size_t>(i), kSplitExtSize - 1);
        p[i] = '\0';
        end = static_cast<std::size_t>(i);
        ext_done = true;
        flags |= kSplitExtension;
      }
    } else if (c == '*' || c == '?') {
      flags |= kSplitWildcards;
    } else if (is_separator(c)) {
      // A separator ends the name: the text after it up to end becomes the name (empty for
      // "dir\"), and the separator itself stays with the directory.
      const std::size_t from = static_cast<std::size_t>(i + 1);
      const std::size_t n = end - from;
      store_part(nameP, p + from, n, kSplitNameSize - 1);
      if (n != 0) flags |= kSplitFileName;
      p[from] = '\0';
      end = from;
      name_done = true;
    }
  }
  return flags;
}

char* _fullpath(char* buffer, const char* pathname, std::size_t maxlen) {
  if (pathname == nullptr) return nullptr;
  const std::string_view path(pathname);
  std::string work;
  // Nothing before start is ever removed or searched; for a share the two leading separators are
  // kept, so ".." cannot climb above the server.
  std::size_t start = 0;  // normalisation starts here
  const bool drive = platform::fs::has_drive(path);
  const bool share = !drive && starts_with_share(path);
  if (drive) {
    // "D:name" is taken relative to the root of D:.
    const std::string_view rest = path.substr(2);
    // The drive and the rest are kept as given; only a missing separator after "D:" is added, so
    // "D:x\y" becomes "D:\x\y".
    work.assign(path.substr(0, 2));
    if (rest.empty() || !is_separator(rest.front())) work.push_back('\\');
    work.append(rest);
  } else if (share) {
    work.assign(path);
    start = 2;
  } else if (!path.empty() && is_separator(path.front())) {
    work.assign(path);
  } else {
    // A relative path is joined onto the process's working directory; if that cannot be read, the
    // call fails.
    if (!platform::fs::current_dir(work)) return nullptr;
    platform::fs::append_separator(work);
    work.append(path);
  }

  std::string out = work.substr(0, start);
  // Ends a path step: drops a "." step, or a ".." step with the step before
  // it. True when the step was dropped (out then ends in a separator).
  bool failed = false;
  auto end_step = [&]() -> bool {
    const std::size_t n = out.size();
    if (n >= start + 2 && out[n - 1] == '.' && is_separator(out[n - 2])) {
      out.pop_back();
      return true;
    }
    if (n >= start + 3 && out[n - 1] == '.' && out[n - 2] == '.' && is_separator(out[n - 3])) {
      const std::size_t sep = n - 3;
      std::size_t prev = std::string::npos;
      // Searches back from the separator in front of ".." for the separator that starts the
      // preceding step, stopping at start. "/a/b/.." finds the slash at 2 and keeps "/a/"; when no
      // such separator exists, as in "/.." or "C:\..", the path climbs above its root and the call
      // fails.
      for (std::size_t k = sep; k > start; --k) {
        if (is_separator(out[k - 1])) {
          prev = k - 1;
          break;
        }
      }
      if (prev == std::string::npos) {
        failed = true;
        return true;
      }
      out.resize(prev + 1);
      return true;
    }
    return false;
  };
  for (std::size_t i = start; i < work.size(); ++i) {
    const char c = work[i];
    // At a separator that closes a "." or ".." step this separator is dropped as well, since out
    // already ends in one, so "/a/./b" becomes "/a/b".
    if (is_separator(c) && end_step()) {
      if (failed) return nullptr;
      continue;
    }
    out.push_back(c);
  }
  // The last step has no separator after it and is checked once more here, so "/a/.." ends as "/".
  end_step();
  if (failed) return nullptr;

  // A trailing separator is dropped unless it is part of a root: "C:\" (3 characters), "/" (1
  // character) or a share's leading pair. So "/a/b/" gives "/a/b".
  if (!out.empty() && is_separator(out.back())) {
    const bool root = drive ? out.size() == 3 : share ? out.size() <= 2 : out.size() == 1;
    if (!root) out.pop_back();
  }

  if (buffer == nullptr) {
    char* block = static_cast<char*>(std::malloc(out.size() + 1));
    if (block == nullptr) return nullptr;
    std::memcpy(block, out.c_str(), out.size() + 1);
    return block;
  }
  // maxlen counts the NUL, so a result of n characters needs maxlen of at least n + 1.
  if (maxlen < out.size() + 1) return nullptr;
  std::memcpy(buffer, out.c_str(), out.size() + 1);
  return buffer;
}

void get_dir(char* file_path, char* dir_path, char* name) {
  if (file_path == nullptr || dir_path == nullptr) return;
  // The name is stored first; if it does not fit, the call ends with nothing else changed.
  Split s = split(file_path);
  if (!store_text(name, s.name + s.ext)) return;

  // Takes a full path: file_path := it, dir_path := its drive and directory,
  // name := its name and extension.
  auto take = [&](const std::string& full) {
    const Split f = split(full.c_str());
    const std::string dir = f.drive + f.dir;
    const std::string name_ext = f.name + f.ext;
    // All three results are checked before any of them is written, so file_path, dir_path and name
    // change together or not at all.
    if (full.size() + 1 > kMaxPath || dir.size() + 1 > kMaxPath ||
        (name != nullptr && name_ext.size() + 1 > kMaxPath)) {
      return;
    }
    store_text(file_path, full);
    store_text(dir_path, dir);
    store_text(name, name_ext);
  };

  // The path has a directory or a drive: it is made absolute (a relative directory is first joined
  // onto dir_path) and then split again into the three outputs.
  if ((s.flags & (kSplitDirectory | kSplitDrive)) != 0) {
    const std::string_view given(file_path);
    const bool share = starts_with_share(given);
    if ((s.flags & kSplitDrive) == 0 && !share && !given.empty() && !is_separator(given.front())) {
      // A relative directory lies below dir_path.
      const std::string dir = std::string(dir_path) + s.dir;
      const std::string file = dir + s.name + s.ext;
      if (dir.size() + 1 > kMaxPath || file.size() + 1 > kMaxPath) return;
      store_text(dir_path, dir);
      store_text(file_path, file);
    }
    if ((s.flags & kSplitWildcards) != 0) return;
    std::string full;
    // Share paths are taken as they stand and never go through _fullpath.
    if (share) {
      full = file_path;
    } else {
      bool ok = false;
      full = full_path(file_path, ok);
      if (!ok) return;
    }
    // _fullpath drops a trailing separator. A path that named only a directory gets it back here,
    // so that the split in take puts all of it into dir_path and leaves the name empty.
    if (s.name.empty()) platform::fs::append_separator(full);
    take(full);
    return;
  }

  // A bare name with an extension and no wildcards is resolved against the working directory, or
  // joined onto a share dir_path, and is taken when that file exists; otherwise it is joined onto
  // dir_path. A bare name without an extension changes nothing but name.
  if ((s.flags & (kSplitWildcards | kSplitExtension | kSplitFileName)) == (kSplitExtension | kSplitFileName)) {
    std::string candidate;
    if (starts_with_share(dir_path)) {
      candidate = std::string(dir_path) + file_path;
    } else {
      bool ok = false;
      candidate = full_path(file_path, ok);
      if (!ok) return;
    }
    if (candidate.size() + 1 <= kMaxPath && FileExists64(candidate.c_str(), nullptr) != 0) {
      take(candidate);
      return;
    }
    store_text(file_path, std::string(dir_path) + s.name + s.ext);
  }
}

void SplitPath(const char* path, char* drive, char* dir, char* fileName) {
  char n[kSplitNameSize], e[kSplitExtSize];
  fnsplit(path, drive, dir, n, e);
  if (fileName != nullptr) {
    // snprintf cuts the joined name and extension to kSplitNameSize + kSplitExtSize bytes and
    // always ends it with a NUL.
    std::snprintf(fileName, kSplitNameSize + kSplitExtSize, "%s%s", n, e);
  }
}

int IsPathValid(const char* path) {
  if (path == nullptr) return 0;
  // An existing file is accepted before any probe, so a file in a read-only directory still gives
  // 1.
  if (FileExists64(path, nullptr) != 0) return 1;
  const Split s = split(path);
  if (s.drive.empty() && s.dir.empty()) return 1;
  return probe_directory(s.drive + s.dir) ? 1 : 0;
}

int GetValidPath(const char* orig_path, const char* default_path, char* valid_path) {
  if (orig_path == nullptr) return 1;
  store_text(valid_path, orig_path);
  const Split s = split(orig_path);
  const bool bare = s.drive.empty() && s.dir.empty();
  bool usable = false;
  if (!bare) {
    int ready = 0;
    // The drive must report ready (ready == 1) before the directory is probed. For a path without
    // a drive letter, the empty drive text is passed as it is.
    platform::fs::IsDriveReady(s.drive.c_str(), &ready);
    usable = ready == 1 && probe_directory(s.drive + s.dir);
  }
  if (!usable || bare) {
    const std::string def = default_path != nullptr ? default_path : "";
    store_text(valid_path, def + s.name + s.ext);
  }
  return (usable || bare) ? 0 : 1;
}

int MyGetFileWritability(const char* pathName, int* isWritable) {
  if (isWritable == nullptr) return 0;
  *isWritable = 0;
  if (pathName == nullptr) return 0;
  int fd;
  // An existing file is opened read-write without O_CREAT or O_TRUNC, so its contents are not
  // changed.
  if (FileExists64(pathName, nullptr) != 0) {
    fd = platform::fs::open_file(pathName, O_RDWR | O_NONBLOCK);
  } else {
    fd = platform::fs::open_file(pathName, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
      ::close(fd);
      platform::fs::remove_file(pathName);
      *isWritable = 1;
      return 0;
    }
    // It exists after all but cannot be read: ask for writing alone, never
    // truncating or removing it.
    if (errno == EEXIST) fd = platform::fs::open_file(pathName, O_WRONLY | O_NONBLOCK);
  }
  // Any other open failure leaves *isWritable at 0; the return value is 0 in every case.
  if (fd >= 0) {
    ::close(fd);
    *isWritable = 1;
  }
  return 0;
}

int GetFullPathFromProject(const char* fileName, char* fullPath, std::size_t capacity) {
  if (fileName == nullptr || fullPath == nullptr) return -1;
  std::string path(fileName);
  // Only a path with neither a drive nor a leading separator is joined onto the project directory;
  // rooted paths and shares are resolved as they are.
  if (!platform::fs::has_drive(path) && !(path.size() >= 1 && is_separator(path.front()))) {
    char dir[4096];
    if (platform::fs::GetProjectDir(dir, sizeof dir) != 0) return -1;
    std::string base(dir);
    platform::fs::append_separator(base);
    path = base + path;
  }
  bool ok = false;
  const std::string full = full_path(path, ok);
  // capacity counts the NUL; a result that does not fit also gives -1.
  if (!ok || !store_text(fullPath, full, capacity)) return -1;
  return 0;
}

}  // namespace util

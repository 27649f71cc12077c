// The path helpers over arbitrary path text. The input holds up to three
// NUL-separated texts: a path, a second (default or directory) path and a
// capacity byte. Every output buffer has exactly the size its function's
// contract names, on the heap. The helpers that create probe files run only on
// relative paths confined to the process's scratch directory.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "common/scratch.h"
#include "platform/fs/fs.h"
#include "support/paths.h"

namespace {

using Buffer = std::unique_ptr<char[]>;
Buffer buffer(size_t n) {
  Buffer b = std::make_unique<char[]>(n);
  std::memset(b.get(), 'Z', n);
  b[n - 1] = '\0';
  return b;
}

// Text that fits a caller's 260-byte path buffer.
std::string fitted(std::string_view s) { return std::string(s.substr(0, util::kMaxPath - 1)); }

// A relative path of plain names that stays inside the current directory.
bool confined(std::string_view p) {
  if (p.empty() || platform::fs::is_separator(p.front())) return false;
  for (char c : p) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '_' || c == '-' || platform::fs::is_separator(c);
    if (!plain) return false;
  }
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = start;
    while (end < p.size() && !platform::fs::is_separator(p[end])) ++end;
    if (p.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

void must_be_terminated(const char* b, size_t n) {
  if (std::memchr(b, '\0', n) == nullptr) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return -1;
  static const bool init = [] {
    // Relative paths resolve inside the scratch directory; the program's own
    // directory is a fixed text.
    if (::chdir(mrz_fuzz::scratch_dir().c_str()) != 0) std::abort();
    platform::fs::set_project_dir_override("/opt/mrz/bin");
    return true;
  }();
  (void)init;

  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t cut1 = input.find('\0');
  const std::string a = input.substr(0, cut1);
  const std::string rest = cut1 == std::string::npos ? std::string() : input.substr(cut1 + 1);
  const size_t cut2 = rest.find('\0');
  const std::string b = rest.substr(0, cut2);
  const size_t capacity = cut2 == std::string::npos || cut2 + 1 >= rest.size()
                              ? util::kMaxPath
                              : static_cast<uint8_t>(rest[cut2 + 1]) * 2 + 1;

  {
    Buffer drive = buffer(util::kSplitDriveSize), dir = buffer(util::kSplitDirSize),
           name = buffer(util::kSplitNameSize), ext = buffer(util::kSplitExtSize);
    util::fnsplit(a.c_str(), drive.get(), dir.get(), name.get(), ext.get());
    must_be_terminated(drive.get(), util::kSplitDriveSize);
    must_be_terminated(dir.get(), util::kSplitDirSize);
    must_be_terminated(name.get(), util::kSplitNameSize);
    must_be_terminated(ext.get(), util::kSplitExtSize);
    util::fnsplit(a.c_str(), nullptr, nullptr, nullptr, nullptr);
    Buffer file_name = buffer(util::kSplitNameSize + util::kSplitExtSize);
    util::SplitPath(a.c_str(), drive.get(), dir.get(), file_name.get());
  }
  {
    std::free(util::_fullpath(nullptr, a.c_str(), 0));
    Buffer full = buffer(capacity);
    if (char* r = util::_fullpath(full.get(), a.c_str(), capacity)) must_be_terminated(r, capacity);
    Buffer project = buffer(capacity);
    util::GetFullPathFromProject(a.c_str(), project.get(), capacity);
  }
  {
    Buffer file_path = buffer(util::kMaxPath), dir_path = buffer(util::kMaxPath), name = buffer(util::kMaxPath);
    std::strcpy(file_path.get(), fitted(a).c_str());
    std::strcpy(dir_path.get(), fitted(b).c_str());
    util::get_dir(file_path.get(), dir_path.get(), name.get());
    must_be_terminated(file_path.get(), util::kMaxPath);
    must_be_terminated(dir_path.get(), util::kMaxPath);
  }
  {
    int ready = 7;
    platform::fs::IsDriveReady(a.c_str(), &ready);
    if (ready != 7 && ready != 0 && ready != 1) std::abort();
  }
  if (confined(a)) {
    util::IsPathValid(a.c_str());
    Buffer valid = buffer(util::kMaxPath);
    util::GetValidPath(a.c_str(), b.c_str(), valid.get());
    must_be_terminated(valid.get(), util::kMaxPath);
    int writable = 0;
    util::MyGetFileWritability(a.c_str(), &writable);
  }
  return 0;
}

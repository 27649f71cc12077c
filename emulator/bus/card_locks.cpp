// Where the library finds the machine-wide locks of the emulated cards: named
// after the state file for a shared bus (every process attached to it finds
// the same locks), or in a directory of the bus's own for a bus of one
// process, removed with the bus or at the process's end.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "emulator/bus/bus.h"
#include "emulator/bus/bus_impl.h"
#include "platform/runtime/forks.h"

namespace emu {
namespace {

// The lock directories of the buses of this process, removed at its end
// (not at the end of a forked child, which shares them).
class OwnLockDirectories {
 public:
  static OwnLockDirectories& get() {
    static auto* dirs = new OwnLockDirectories;  // used by the exit handler
    return *dirs;
  }
  void add(const std::string& dir) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!registered_) {
      registered_ = true;
      std::atexit([] { get().remove_all(); });
    }
    dirs_.emplace_back(dir, getpid());
  }
  void remove(const std::string& dir) {
    std::lock_guard<std::mutex> lock(mutex_);
    dirs_.erase(std::remove_if(dirs_.begin(), dirs_.end(), [&](const auto& d) { return d.first == dir; }), dirs_.end());
    erase(dir);
  }
  void remove_all() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [dir, pid] : dirs_)
      if (pid == getpid()) erase(dir);
    dirs_.clear();
  }

 private:
  static void erase(const std::string& dir) {
    if (DIR* d = opendir(dir.c_str())) {
      while (const dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
          unlink((dir + "/" + e->d_name).c_str());
      }
      closedir(d);
    }
    rmdir(dir.c_str());
  }
  std::mutex mutex_;
  platform::ForkGuard fork_guard_{mutex_};
  std::vector<std::pair<std::string, pid_t>> dirs_;  // with the process that made each
  bool registered_ = false;
};

}  // namespace

void Bus::Impl::note_file(uint64_t device, uint64_t inode) {
  shared = true;
  file_device = device;
  file_inode = inode;
}

// The directory for the locks of a bus of this process alone, made at the
// first request (in $TMPDIR or /tmp, only this user's) and removed with the
// bus, or at the end of the process (the kit keeps its bus to the end). When
// it cannot be made, a directory that does not exist: the locks then cannot
// be had, which the library reports.
std::string Bus::Impl::own_lock_directory() {
  if (lock_directory.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        (tmp != nullptr && tmp[0] == '/' ? std::string(tmp) : std::string("/tmp")) + "/mrzemu-locks-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return "/nonexistent/mrzemu-locks";
    lock_directory = pattern;
    OwnLockDirectories::get().add(lock_directory);
  }
  return lock_directory;
}

void Bus::Impl::remove_lock_directory() {
  if (lock_directory.empty()) return;
  OwnLockDirectories::get().remove(lock_directory);
}

platform::kit::CardLockPlace Bus::card_lock_place(const PciCardSlot& slot) {
  char where[40];
  std::snprintf(where, sizeof where, "%02x:%02x.%x", slot.bus, slot.slot, slot.function);
  Lock lock(*impl_);
  if (!impl_->shared) return {impl_->own_lock_directory(), where};
  char name[96];
  std::snprintf(name, sizeof name, "emu-%llx-%llx-%s", static_cast<unsigned long long>(impl_->file_device),
                static_cast<unsigned long long>(impl_->file_inode), where);
  return {"", name};
}

}  // namespace emu

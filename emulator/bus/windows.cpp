#include "emulator/bus/windows.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/runtime/forks.h"

namespace emu {
namespace {

constexpr uint64_t kGranule = 0x10000;
// Low placements: above the usual program and heap, below the upper end of
// the application range that address sanitizers leave to the program.
constexpr uintptr_t kLowFirst = 0x38000000;
constexpr uintptr_t kLowEnd = 0x7FFF0000;

struct Pool {
  std::mutex mutex;
  platform::ForkGuard fork_guard{mutex};
  std::multimap<uint64_t, uintptr_t> free;  // size -> base
  uintptr_t next_low = kLowFirst;
};

Pool& pool() {
  static Pool* p = new Pool;  // reservations outlive every bus of the process
  return *p;
}

uint64_t round_up(uint64_t size) { return (size + kGranule - 1) / kGranule * kGranule; }

void* map_at(uintptr_t hint, uint64_t size) {
  int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
  if (hint != 0) flags |= MAP_FIXED_NOREPLACE;
  void* p = mmap(reinterpret_cast<void*>(hint), size, PROT_NONE, flags, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  if (hint != 0 && reinterpret_cast<uintptr_t>(p) != hint) {  // kernel without the no-replace flag
    munmap(p, size);
    return nullptr;
  }
  return p;
}

}  // namespace

uintptr_t reserve_window(uint64_t size) {
  size = round_up(size);
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  if (auto it = p.free.find(size); it != p.free.end()) {
    uintptr_t base = it->second;
    p.free.erase(it);
    return base;
  }
  while (p.next_low + size + kGranule <= kLowEnd) {
    uintptr_t hint = p.next_low;
    p.next_low += size + kGranule;  // a gap between windows: overruns fault too
    if (void* at = map_at(hint, size)) return reinterpret_cast<uintptr_t>(at);
  }
  if (void* at = map_at(0, size)) return reinterpret_cast<uintptr_t>(at);
  std::fprintf(stderr, "emulated bus: cannot reserve a window of %llu bytes (errno %d)\n",
               static_cast<unsigned long long>(size), errno);
  std::abort();
}

void release_window(uintptr_t base, uint64_t size) {
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  p.free.emplace(round_up(size), base);
}

}  // namespace emu

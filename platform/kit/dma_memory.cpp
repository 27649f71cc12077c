#include "platform/kit/dma_memory.h"

#include <atomic>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>

#include "platform/runtime/forks.h"
#include "platform/runtime/ranges.h"

namespace platform::kit {
namespace {

struct Range {
  unsigned char* user;
  uint32_t bytes;
};

// Regions of made-up bus addresses: below 4 GB (clear of the cards' own
// windows from 0xE0000000 on) and above it.
constexpr uint64_t kLowStart = 0x1000'0000, kLowEnd = 0xD000'0000;
constexpr uint64_t kHighStart = 0x1'8000'0000ull, kHighEnd = 0x80'0000'0000ull;

struct Table {
  std::mutex mutex;
  platform::ForkGuard fork_guard{mutex};
  std::map<uint64_t, Range> ranges;  // by bus address
  uint64_t next_low = kLowStart;
  uint64_t next_high = kHighStart;
  DmaCounters counters;
};

Table& table() {
  static Table* t = new Table;
  return *t;
}

constexpr uint64_t kPage = 4096;
// Gap left between two ranges: the next range never follows on directly.
constexpr uint64_t kGap = 3 * kPage;

// Finds the range holding [address, address + bytes); caller holds the lock.
const Range* find(Table& t, uint64_t address, size_t bytes, uint64_t* offset) {
  auto it = t.ranges.upper_bound(address);
  if (it == t.ranges.begin()) return nullptr;
  --it;
  const uint64_t off = address - it->first;
  if (off >= it->second.bytes || bytes > it->second.bytes - off) return nullptr;
  *offset = off;
  return &it->second;
}

}  // namespace

uint64_t dma_map(void* user, uint32_t bytes, bool high) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  uint64_t& next = high ? t.next_high : t.next_low;
  const uint64_t first = high ? kHighStart : kLowStart;
  const uint64_t limit = high ? kHighEnd : kLowEnd;
  // Keep the offset within the page of the user address, as a real page
  // table does.
  const uint64_t in_page = reinterpret_cast<uintptr_t>(user) % kPage;
  const uint64_t span = (in_page + bytes + kPage - 1) / kPage * kPage;
  // Addresses run on from the last one, wrap at the end of the region and
  // skip what live ranges still hold.
  bool wrapped = false;
  for (;;) {
    if (!platform::RunInside(next, span + kGap, limit)) {
      if (wrapped || !platform::RunInside(first, span + kGap, limit)) return 0;
      wrapped = true;
      next = first;
    }
    auto it = t.ranges.lower_bound(next);
    if (it != t.ranges.begin()) {
      auto before = std::prev(it);
      const uint64_t before_end = before->first + before->second.bytes;
      if (before_end + kGap > next) {
        next = (before_end + kGap + kPage - 1) / kPage * kPage;
        continue;
      }
    }
    if (it != t.ranges.end() && it->first < next + span + kGap) {
      next = (it->first + it->second.bytes + kGap + kPage - 1) / kPage * kPage;
      continue;
    }
    break;
  }
  const uint64_t bus = next + in_page;
  next += span + kGap;
  t.ranges[bus] = Range{static_cast<unsigned char*>(user), bytes};
  ++t.counters.live;
  return bus;
}

void dma_unmap(uint64_t bus_address) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  if (t.ranges.erase(bus_address) != 0) --t.counters.live;
}

bool dma_read(uint64_t bus_address, void* out, size_t bytes) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  uint64_t off = 0;
  const Range* r = find(t, bus_address, bytes, &off);
  if (r == nullptr) return false;
  std::memcpy(out, r->user + off, bytes);
  return true;
}

bool dma_write(uint64_t bus_address, const void* in, size_t bytes) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  uint64_t off = 0;
  const Range* r = find(t, bus_address, bytes, &off);
  if (r == nullptr) return false;
  std::memcpy(r->user + off, in, bytes);
  return true;
}

DmaCounters dma_counters() {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  return t.counters;
}

void dma_count_sync(bool cpu) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  ++(cpu ? t.counters.sync_cpu : t.counters.sync_io);
}

void dma_count_lock(bool made) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  ++(made ? t.counters.locks : t.counters.unlocks);
}

}  // namespace platform::kit

namespace platform::kit {
namespace {
std::atomic<bool> g_always_high{false};
}
void dma_set_always_high(bool on) { g_always_high = on; }
bool dma_always_high() { return g_always_high; }
}  // namespace platform::kit

#include "platform/kit/dma_memory.h"

#include <atomic>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>

namespace platform::kit {
namespace {

struct Range {
  unsigned char* user;
  uint32_t bytes;
};

struct Table {
  std::mutex mutex;
  std::map<uint64_t, Range> ranges;  // by bus address
  uint64_t next_low = 0x1000'0000;
  uint64_t next_high = 0x1'8000'0000ull;
  DmaCounters counters;
  uint32_t fail_locks = 0;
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
  const uint64_t limit = high ? UINT64_MAX - (1ull << 32) : 0xF000'0000ull;
  // Keep the offset within the page of the user address, as a real page
  // table does.
  const uint64_t in_page = reinterpret_cast<uintptr_t>(user) % kPage;
  const uint64_t span = (in_page + bytes + kPage - 1) / kPage * kPage;
  if (next + span + kGap > limit) return 0;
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

void dma_fail_locks(uint32_t count) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  t.fail_locks = count;
}

bool dma_take_lock_failure() {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  if (t.fail_locks == 0) return false;
  --t.fail_locks;
  return true;
}

}  // namespace platform::kit

namespace platform::kit {
namespace {
std::atomic<bool> g_always_high{false};
}
void dma_set_always_high(bool on) { g_always_high = on; }
bool dma_always_high() { return g_always_high; }
}  // namespace platform::kit

/*
 * Keeps one arming per fault point in an array indexed by the enum, all behind one mutex. Each
 * `fails` pass uses up the skip count first and then the fail count.
 */
#include "platform/fault/fault.h"

#include <array>
#include <mutex>

#include "platform/runtime/forks.h"

namespace platform::fault {
namespace {

struct Arming {
  uint32_t skip = 0;   // passes that still succeed
  uint32_t count = 0;  // passes that fail after them (kEveryPass: no end)
};

std::mutex g_mutex;
platform::ForkGuard g_mutex_fork_guard{g_mutex};
std::array<Arming, kPointCount> g_points{};

// Ties the array size to the last enumerator, so a point added to the enum must also raise
// kPointCount.
static_assert(static_cast<int>(Point::kDmaContiguousBuffer) + 1 == kPointCount, "one arming per point");

Arming& arming(Point point) { return g_points[static_cast<std::size_t>(point)]; }

}  // namespace

void arm(Point point, uint32_t count, uint32_t skip) {
  std::lock_guard lock(g_mutex);
  arming(point) = Arming{skip, count};
}

void disarm(Point point) { arm(point, 0); }

void reset_all() {
  std::lock_guard lock(g_mutex);
  g_points.fill(Arming{});
}

bool fails(Point point) {
  std::lock_guard lock(g_mutex);
  Arming& a = arming(point);
  // A count of 0 is disarmed even if a skip remains. E.g. arm(p, 2, 1): pass 1 succeeds, passes 2
  // and 3 fail, pass 4 succeeds.
  if (a.count == 0) return false;
  if (a.skip > 0) {
    --a.skip;
    return false;
  }
  // kEveryPass is never decremented, so that arming lasts until disarmed.
  if (a.count != kEveryPass) --a.count;
  return true;
}

}  // namespace platform::fault

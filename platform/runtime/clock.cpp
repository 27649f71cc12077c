/*
 * Gives the run time a monotonic clock and a wait, both switchable process-wide to a virtual
 * nanosecond counter held in two atomics. While the flag is set, Timer() reads the counter, and
 * Delay() and advance() add to it instead of sleeping. VirtualScope saves the flag and the counter
 * and restores both when it ends.
 */
#include "platform/runtime/clock.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <ctime>

namespace platform {
namespace {

std::atomic<bool> g_virtual{false};
std::atomic<int64_t> g_virtual_ns{0};

int64_t seconds_to_ns(double seconds) {
  if (!(seconds > 0.0)) return 0;  // negative or NaN
  const double ns = seconds * 1e9;
  // Products near the int64_t limit would overflow the cast, so they clamp to INT64_MAX / 2; e.g.
  // 1e10 seconds gives INT64_MAX / 2.
  if (ns >= 9.2e18) return INT64_MAX / 2;
  return static_cast<int64_t>(ns);
}

}  // namespace

double Timer() {
  if (g_virtual.load(std::memory_order_relaxed)) {
    return static_cast<double>(g_virtual_ns.load(std::memory_order_relaxed)) * 1e-9;
  }
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void Delay(double seconds) {
  const int64_t ns = seconds_to_ns(seconds);
  if (ns == 0) return;
  if (g_virtual.load(std::memory_order_relaxed)) {
    g_virtual_ns.fetch_add(ns, std::memory_order_relaxed);
    return;
  }
  // Splits the nanoseconds for nanosleep, e.g. 1.5 s gives {1, 500000000}.
  timespec req{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  timespec rem{};
  while (::nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

namespace clock {

void use_virtual(bool on) { g_virtual.store(on, std::memory_order_relaxed); }
bool is_virtual() { return g_virtual.load(std::memory_order_relaxed); }
int64_t virtual_ns() { return g_virtual_ns.load(std::memory_order_relaxed); }

void advance_ns(int64_t ns) {
  if (ns > 0 && is_virtual()) g_virtual_ns.fetch_add(ns, std::memory_order_relaxed);
}

void advance(double seconds) { advance_ns(seconds_to_ns(seconds)); }
void reset_virtual(int64_t ns) { g_virtual_ns.store(ns, std::memory_order_relaxed); }

VirtualScope::VirtualScope() : was_(is_virtual()), saved_ns_(virtual_ns()) { use_virtual(true); }
VirtualScope::~VirtualScope() {
  use_virtual(was_);
  reset_virtual(saved_ns_);
}

}  // namespace clock
}  // namespace platform

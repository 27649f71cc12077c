/*
 * Formats the local date and time into two static buffers, from the system clock or from a fixed
 * time that tests set. One mutex guards the fixed time. Its ForkGuard means a fork never leaves
 * the mutex held in the child.
 */
#include "platform/runtime/datetime.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>

#include "platform/runtime/forks.h"

namespace platform {
namespace {

std::mutex g_mutex;
ForkGuard g_mutex_fork_guard{g_mutex};
std::optional<datetime::LocalTime> g_fixed;

// Room for the texts even if a field ever held an out-of-range value.
char g_date[48];
char g_time[48];

datetime::LocalTime now() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_fixed) return *g_fixed;
  }
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

}  // namespace

char* DateStr() {
  const datetime::LocalTime t = now();
  // Month first, e.g. 3 July 2026 gives "07-03-2026".
  std::snprintf(g_date, sizeof g_date, "%02d-%02d-%04d", t.month, t.day, t.year);
  return g_date;
}

char* TimeStr() {
  const datetime::LocalTime t = now();
  std::snprintf(g_time, sizeof g_time, "%02d:%02d:%02d", t.hour, t.minute, t.second);
  return g_time;
}

namespace datetime {

void use_fixed_time(const LocalTime& t) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_fixed = t;
}

void use_real_time() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_fixed.reset();
}

}  // namespace datetime
}  // namespace platform

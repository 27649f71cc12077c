#include "scanner/library_call.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>

#include "platform/runtime/process_own.h"

namespace mrz {

namespace {

// The calls of this process, in its own records: a child, whose other
// threads did not come with it, is inside none.
struct Calls {
  std::atomic<int32_t> inside;  // outermost calls in progress, every thread
  std::atomic<bool> ending;     // the end of the program has begun
};

// The calls this thread is inside, nested ones counted.
__attribute__((tls_model("initial-exec"))) thread_local int t_depth = 0;

int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void nap(long ns) {
  timespec t{0, ns};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

}  // namespace

LibraryCall::LibraryCall() {
  if (t_depth++ > 0) return;
  // Where the kernel does not wipe this process's records in a child, this
  // is where a child made without the fork handlers finds out.
  static const bool check = !platform::own_records_wiped_by_kernel();
  if (check) platform::own_records_check();
  Calls& calls = platform::process_own<Calls>();
  for (;;) {
    // Counted first, then the end looked at; the end says it has begun,
    // then counts: one of the two sees the other.
    calls.inside.fetch_add(1);
    if (!calls.ending.load()) return;
    calls.inside.fetch_sub(1);
    while (calls.ending.load()) nap(10'000'000);
  }
}

LibraryCall::~LibraryCall() {
  if (--t_depth > 0) return;
  platform::process_own<Calls>().inside.fetch_sub(1);
}

bool end_other_calls(double seconds) {
  Calls& calls = platform::process_own<Calls>();
  calls.ending.store(true);
  const int32_t own = t_depth > 0 ? 1 : 0;
  const int64_t deadline = monotonic_ns() + static_cast<int64_t>(seconds * 1e9);
  while (calls.inside.load() > own) {
    if (monotonic_ns() >= deadline) return false;
    nap(1'000'000);
  }
  return true;
}

void reopen_calls_after_end() { platform::process_own<Calls>().ending.store(false); }

}  // namespace mrz

// Timing of single runs, for benchmarks that time a piece and its floor
// alternately within one iteration (manual time).
#pragma once

#include <chrono>

namespace mrz_bench {

// Seconds that f takes.
template <typename F>
double seconds(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace mrz_bench

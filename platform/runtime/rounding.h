// Float-to-integer conversions of the run time. Every place that rounds uses
// RoundRealToNearestInteger; every place that truncates uses TruncateToInt32.
#pragma once

#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform {

namespace detail {
// The whole rule, out of line: what the inline form leaves to it.
int32_t round_nearest_full(double x);
}  // namespace detail

// Nearest 32-bit integer; exact halves go to the even neighbour (the IEEE
// default). Saturates outside the 32-bit range; NaN gives 0. Inline, and
// independent of the floating-point rounding mode a host may have set: the
// curve computations round once per point.
inline int32_t RoundRealToNearestInteger(double x) {
  if (x > -2147483647.0 && x < 2147483647.0) {  // NaN is neither
    // The conversion truncates whatever the rounding mode; the fraction it
    // leaves is exact, so the tie rule is decided on exact values. Bitwise
    // rather than short-circuit operators: no branch on the data.
    const auto whole = static_cast<int32_t>(x);
    const double fraction = x - static_cast<double>(whole);
    const int32_t odd = whole & 1;
    const int32_t up = static_cast<int32_t>(fraction > 0.5) | (static_cast<int32_t>(fraction == 0.5) & odd);
    const int32_t down = static_cast<int32_t>(fraction < -0.5) | (static_cast<int32_t>(fraction == -0.5) & odd);
    return whole + up - down;
  }
  return detail::round_nearest_full(x);
}

// True when the calling thread rounds to nearest, halves to even: the
// default floating-point mode, which a host may have changed.
bool RoundsToNearest();

// RoundRealToNearestInteger for a caller that found RoundsToNearest() true:
// the processor's own conversion, which rounds by the thread's mode. For
// loops over many points that ask for the mode once, before the loop, not
// per point (reading the mode waits for every earlier write of it, and
// libm's sine sets and restores the mode on every call).
inline int32_t RoundInNearestMode(double x) {
#if defined(__SSE2__)
  if (x > -2147483647.0 && x < 2147483647.0) return _mm_cvtsd_si32(_mm_set_sd(x));
#endif
  return RoundRealToNearestInteger(x);
}

// Truncation toward zero, saturating outside the 32-bit range; NaN gives 0.
// A plain cast is undefined behaviour there, and callers pass any float.
int32_t TruncateToInt32(double x);

}  // namespace platform

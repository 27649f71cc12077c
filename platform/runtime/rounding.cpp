#include "platform/runtime/rounding.h"

#include <cfenv>
#include <cmath>

namespace platform {
namespace {

int32_t saturate(double whole) {
  if (std::isnan(whole)) return 0;
  if (whole >= 2147483647.0) return INT32_MAX;
  if (whole <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(whole);
}

}  // namespace

namespace detail {

int32_t round_nearest_full(double x) {
  // nearbyint honours the current rounding mode, which is round-to-nearest-even
  // unless a host changed it; do the tie rule by hand so it cannot move.
  if (std::isnan(x)) return 0;
  double fl = std::floor(x);
  const double diff = x - fl;
  double r;
  if (diff > 0.5) {
    r = fl + 1.0;
  } else if (diff < 0.5) {
    r = fl;
  } else {
    r = (std::fmod(fl, 2.0) == 0.0) ? fl : fl + 1.0;
  }
  return saturate(r);
}

}  // namespace detail

bool RoundsToNearest() { return std::fegetround() == FE_TONEAREST; }

int32_t TruncateToInt32(double x) { return saturate(std::trunc(x)); }

}  // namespace platform

// Float-to-integer conversions of the run time. Every place that rounds uses
// RoundRealToNearestInteger; every place that truncates uses TruncateToInt32.
#pragma once

#include <cstdint>

namespace platform {

// Nearest 32-bit integer; exact halves go to the even neighbour (the IEEE
// default). Saturates outside the 32-bit range; NaN gives 0.
int32_t RoundRealToNearestInteger(double x);

// Truncation toward zero, saturating outside the 32-bit range; NaN gives 0.
// A plain cast is undefined behaviour there, and callers pass any float.
int32_t TruncateToInt32(double x);

}  // namespace platform

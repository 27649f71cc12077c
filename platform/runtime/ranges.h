// Bound checks of a run of bytes against a size or a limit, made without the
// run's end: offset + bytes wraps (past 2^32 in 32-bit arithmetic, past 2^64
// in 64-bit), and a check of offset + bytes > size then passes a run that
// lies far outside.
#pragma once

#include <cstdint>

namespace platform {

// True when [offset, offset + bytes) lies inside [0, size); an empty run
// at most at the end.
constexpr bool RunInside(uint64_t offset, uint64_t bytes, uint64_t size) {
  return offset <= size && bytes <= size - offset;
}

// True when [start, start + bytes) lies below 4 GB: what 32-bit addresses
// reach.
constexpr bool RunBelow4G(uint64_t start, uint64_t bytes) { return RunInside(start, bytes, uint64_t{1} << 32); }

}  // namespace platform

#include "datafile/curve_pack.h"

#include <cstring>

namespace datafile {

namespace {

constexpr uint8_t kFullValue = 0x00;
constexpr uint8_t kMinusFlag = 0x40;
constexpr uint8_t kRepeatFlag = 0x80;
constexpr unsigned kShortLimit = 64;    // deltas below this take one byte
constexpr unsigned kRepeatLimit = 128;  // repeat counts below this take one byte

enum class Kind { Full, Short, Repeat };

}  // namespace

uint16_t compress_curve(const uint16_t* src, uint8_t* dst, uint16_t bytes) {
  const unsigned count = bytes / 2u;
  const auto raw = [&]() -> uint16_t {
    if (count != 0) std::memcpy(dst, src, count * 2u);
    return bytes;
  };
  unsigned run = 0;  // repeats not yet emitted
  unsigned out = 0;
  // Every emission is checked against the room left, so a full value that
  // follows a long repeat can never run past dst; such data falls back to the
  // raw samples, as the room test of the next step would do anyway.
  const auto fits = [&](unsigned n) { return out + n <= bytes; };

  for (unsigned k = 0; k <= count; ++k) {
    const bool finishing = k == count;
    Kind kind = Kind::Full;
    uint8_t short_code = 0;
    if (!finishing && k != 0) {
      const unsigned p = src[k - 1];
      const unsigned v = src[k];
      if (v == p) {
        kind = Kind::Repeat;
      } else if (v < p && p - v < kShortLimit) {
        kind = Kind::Short;
        short_code = static_cast<uint8_t>(kMinusFlag | (p - v));
      } else if (v > p && v - p < kShortLimit) {
        kind = Kind::Short;
        short_code = static_cast<uint8_t>(v - p);
      }
    }

    if (out + 3 >= bytes) return raw();
    if (!finishing && kind == Kind::Repeat) {
      ++run;
      continue;
    }
    if (run != 0) {
      if (run < kRepeatLimit) {
        if (!fits(1)) return raw();
        dst[out++] = static_cast<uint8_t>(kRepeatFlag | run);
      } else {
        if (!fits(3)) return raw();
        dst[out++] = kRepeatFlag;
        dst[out++] = static_cast<uint8_t>(run & 0xFFu);
        dst[out++] = static_cast<uint8_t>(run >> 8);
      }
      run = 0;
    }
    if (finishing) return static_cast<uint16_t>(out);
    if (kind == Kind::Short) {
      if (!fits(1)) return raw();
      dst[out++] = short_code;
    } else {
      if (!fits(3)) return raw();
      dst[out++] = kFullValue;
      dst[out++] = static_cast<uint8_t>(src[k] & 0xFFu);
      dst[out++] = static_cast<uint8_t>(src[k] >> 8);
    }
  }
  return raw();  // not reached: the finishing step returns
}

}  // namespace datafile

// Curve packing: a curve of 16-bit samples as a byte code of deltas, repeats
// and full values.
//
// The packed stream:
//   0x00 lo hi     a full sample value (little-endian); always the first form
//   0x01 .. 0x3F   the previous sample plus this value
//   0x41 .. 0x7F   the previous sample minus (code AND 0x3F)
//   0x81 .. 0xFF   the previous sample repeated (code AND 0x7F) more times
//   0x80 lo hi     the previous sample repeated (lo + 256 * hi) more times
//                  (128 or more)
// The code 0x40 never occurs. Packing stops, and the samples are copied to the
// output unchanged, as soon as fewer than four bytes of room would be left.
#pragma once

#include <cstdint>

namespace datafile {

// Packs the bytes / 2 samples of src into dst, which has room for bytes bytes.
// The number of bytes in dst: below bytes when packed; bytes when dst holds
// the raw samples instead (for an odd count the last byte of dst is not
// written). src is read only as far as its whole samples.
uint16_t compress_curve(const uint16_t* src, uint8_t* dst, uint16_t bytes);

}  // namespace datafile

// Curve packing over arbitrary curves: the input's bytes are the samples
// (an odd last byte belongs to no sample). The output has exactly the room
// the packer is given, and every packed result must unpack to the curve.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "datafile/curve_pack.h"

namespace {

// Unpacks a packed stream; false for a stream that breaks the code.
bool unpack(const uint8_t* in, size_t n, std::vector<uint16_t>& out) {
  size_t i = 0;
  while (i < n) {
    const uint8_t c = in[i++];
    if (c == 0x00 || c == 0x80) {
      if (i + 2 > n) return false;
      const unsigned value = in[i] | (in[i + 1] << 8);
      i += 2;
      if (c == 0x00) {
        out.push_back(static_cast<uint16_t>(value));
      } else {
        if (out.empty() || value < 128) return false;
        out.insert(out.end(), value, out.back());
      }
    } else if (out.empty() || c == 0x40) {
      return false;
    } else if (c & 0x80) {
      out.insert(out.end(), c & 0x7Fu, out.back());
    } else if (c & 0x40) {
      out.push_back(static_cast<uint16_t>(out.back() - (c & 0x3F)));
    } else {
      out.push_back(static_cast<uint16_t>(out.back() + c));
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFF) return -1;
  const auto bytes = static_cast<uint16_t>(size);
  const size_t count = size / 2;
  // Exactly the whole samples and exactly `bytes` of output, so the sanitizer
  // sees a read or write past either.
  auto src = std::make_unique<uint16_t[]>(count);
  if (count != 0) std::memcpy(src.get(), data, count * 2);
  auto dst = std::make_unique<uint8_t[]>(size);
  const uint16_t r = datafile::compress_curve(src.get(), dst.get(), bytes);
  if (r > bytes) std::abort();
  if (r == bytes) {
    if (count != 0 && std::memcmp(dst.get(), data, count * 2) != 0) std::abort();
    return 0;
  }
  std::vector<uint16_t> back;
  if (!unpack(dst.get(), r, back) || back.size() != count ||
      (count != 0 && std::memcmp(back.data(), src.get(), count * 2) != 0))
    std::abort();
  return 0;
}

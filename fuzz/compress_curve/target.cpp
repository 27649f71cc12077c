// Curve packing over arbitrary curves: the input's bytes are the samples
// (an odd last byte belongs to no sample). The output has exactly the room
// the packer is given, and every packed result must unpack to the curve.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "datafile/curve_pack.h"
#include "tests/datafile/curve_unpack.h"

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
  const auto back = datafile_test::unpack_curve(dst.get(), r);
  if (!back || back->size() != count || (count != 0 && std::memcmp(back->data(), src.get(), count * 2) != 0))
    std::abort();
  return 0;
}

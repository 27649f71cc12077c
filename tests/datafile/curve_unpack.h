// An unpacker of packed curves, for the tests and the fuzz target of the
// packer (the system itself has none).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace datafile_test {

// The samples of a packed stream; nullopt for a stream that breaks the code
// (a code before the first full value, the code 0x40, a long repeat below 128
// or a value cut off at the end).
inline std::optional<std::vector<uint16_t>> unpack_curve(const uint8_t* in, std::size_t n) {
  std::vector<uint16_t> out;
  std::size_t i = 0;
  while (i < n) {
    const uint8_t c = in[i++];
    if (c == 0x00 || c == 0x80) {
      if (i + 2 > n) return std::nullopt;
      const unsigned value = in[i] | (in[i + 1] << 8);
      i += 2;
      if (c == 0x00) {
        out.push_back(static_cast<uint16_t>(value));
      } else {
        if (out.empty() || value < 128) return std::nullopt;
        out.insert(out.end(), value, out.back());
      }
    } else if (out.empty() || c == 0x40) {
      return std::nullopt;
    } else if (c & 0x80) {
      out.insert(out.end(), c & 0x7Fu, out.back());
    } else if (c & 0x40) {
      out.push_back(static_cast<uint16_t>(out.back() - (c & 0x3F)));
    } else {
      out.push_back(static_cast<uint16_t>(out.back() + c));
    }
  }
  return out;
}

}  // namespace datafile_test

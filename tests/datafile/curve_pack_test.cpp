// Curve packing: the byte code of each form, the room test and its raw
// fall-back, odd byte counts, and round trips through an unpacker of the code.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "datafile/curve_pack.h"
#include "tests/datafile/curve_unpack.h"

namespace {

using datafile::compress_curve;
using Samples = std::vector<uint16_t>;
using Bytes = std::vector<uint8_t>;

std::optional<Samples> unpack(const Bytes& in) { return datafile_test::unpack_curve(in.data(), in.size()); }

// Packs into an output of exactly `bytes` bytes on the heap (so the address
// sanitizer sees any write past it) from exactly the whole samples.
struct Packed {
  uint16_t result;
  Bytes out;
};
Packed pack(const Samples& curve, uint16_t bytes) {
  const std::size_t count = bytes / 2u;
  auto src = std::make_unique<uint16_t[]>(count == 0 ? 1 : count);
  std::copy(curve.begin(), curve.begin() + static_cast<std::ptrdiff_t>(count), src.get());
  auto dst = std::make_unique<uint8_t[]>(bytes == 0 ? 1 : bytes);
  std::memset(dst.get(), 0xEE, bytes);
  const uint16_t r = compress_curve(src.get(), dst.get(), bytes);
  return {r, Bytes(dst.get(), dst.get() + bytes)};
}
Packed pack(const Samples& curve) { return pack(curve, static_cast<uint16_t>(curve.size() * 2)); }

Bytes raw_bytes(const Samples& curve, std::size_t count) {
  Bytes b;
  for (std::size_t k = 0; k < count; ++k) {
    b.push_back(static_cast<uint8_t>(curve[k] & 0xFF));
    b.push_back(static_cast<uint8_t>(curve[k] >> 8));
  }
  return b;
}

// The packer as first written, with its room test alone and an output with
// room to spare: what every result must stay.
uint16_t reference_pack(const Samples& src, uint16_t bytes, Bytes& dst) {
  const unsigned count = bytes / 2u;
  dst.assign(bytes + 8u, 0);
  unsigned run = 0, out = 0;
  for (unsigned k = 0; k <= count; ++k) {
    int kind = 0;  // 0 full, 1 short, 2 repeat
    uint8_t code = 0;
    if (k < count && k > 0) {
      const unsigned p = src[k - 1], v = src[k];
      if (v == p)
        kind = 2;
      else if (v < p && p - v < 64)
        kind = 1, code = static_cast<uint8_t>(0x40 | (p - v));
      else if (v > p && v - p < 64)
        kind = 1, code = static_cast<uint8_t>(v - p);
    }
    if (out + 3 >= bytes) {
      if (count != 0) std::memcpy(dst.data(), src.data(), count * 2u);
      dst.resize(bytes);
      return bytes;
    }
    if (k < count && kind == 2) {
      ++run;
      continue;
    }
    if (run) {
      if (run < 128)
        dst[out++] = static_cast<uint8_t>(0x80 | run);
      else
        dst[out++] = 0x80, dst[out++] = static_cast<uint8_t>(run), dst[out++] = static_cast<uint8_t>(run >> 8);
      run = 0;
    }
    if (k == count) {
      dst.resize(out);
      return static_cast<uint16_t>(out);
    }
    if (kind == 1)
      dst[out++] = code;
    else
      dst[out++] = 0, dst[out++] = static_cast<uint8_t>(src[k]), dst[out++] = static_cast<uint8_t>(src[k] >> 8);
  }
  return 0;
}

TEST(CurvePack, ConstantCurvePacksIntoOneValueAndOneLongRepeat) {
  const Packed p = pack(Samples(1000, 0x1234));
  ASSERT_EQ(p.result, 6);
  EXPECT_EQ(Bytes(p.out.begin(), p.out.begin() + 6), (Bytes{0x00, 0x34, 0x12, 0x80, 999 & 0xFF, 999 >> 8}));
}

TEST(CurvePack, RisingCurveTakesOneBytePerStepAfterTheFirstValue) {
  Samples rise(500);
  for (std::size_t k = 0; k < rise.size(); ++k) rise[k] = static_cast<uint16_t>(0x1000 + k);
  const Packed r = pack(rise);
  ASSERT_EQ(r.result, 3 + 499);
  EXPECT_EQ(Bytes(r.out.begin(), r.out.begin() + 3), (Bytes{0x00, 0x00, 0x10}));
  EXPECT_EQ(Bytes(r.out.begin() + 3, r.out.begin() + r.result), Bytes(499, 0x01));

  Samples ramp(500);
  for (std::size_t k = 0; k < ramp.size(); ++k) ramp[k] = static_cast<uint16_t>(0xFFF0 + k);  // wraps past 0xFFFF
  const Packed p = pack(ramp);
  ASSERT_EQ(p.result, 3 + 15 + 3 + 483);
  EXPECT_EQ(p.out[0], 0x00);
  EXPECT_EQ(p.out[1], 0xF0);
  EXPECT_EQ(p.out[2], 0xFF);
  // 0xFFFF to 0x0000 is a jump downwards, not a step of 1: a full value.
  EXPECT_EQ(p.out[3 + 14], 0x01);
  EXPECT_EQ(p.out[3 + 15], 0x00);
  EXPECT_EQ(unpack(Bytes(p.out.begin(), p.out.begin() + p.result)), ramp);
}

TEST(CurvePack, ShortOrSteepCurvesFallBackToTheRawSamples) {
  const std::vector<Samples> curves = {
      {10, 11, 12},                         // packing would need 5 of 6 bytes
      {0, 64, 0, 64, 0, 64, 0, 64, 0, 64},  // every neighbour 64 apart
      {0x8000, 0x7FC0, 0x8000, 0x7FC0},     // 64 downwards
  };
  for (const Samples& c : curves) {
    const Packed p = pack(c);
    EXPECT_EQ(p.result, c.size() * 2);
    EXPECT_EQ(p.out, raw_bytes(c, c.size()));
  }
}

TEST(CurvePack, TinyCountsGiveZeroOrTheRawCopy) {
  struct Case {
    uint16_t bytes;
    Bytes expected;  // dst afterwards (0xEE untouched)
  };
  const Samples c = {0xA1B2, 0xC3D4};
  for (const Case& t : {Case{0, {}}, Case{1, {0xEE}}, Case{2, {0xB2, 0xA1}}, Case{3, {0xB2, 0xA1, 0xEE}}}) {
    const Packed p = pack(c, t.bytes);
    EXPECT_EQ(p.result, t.bytes);
    EXPECT_EQ(p.out, t.expected) << t.bytes;
  }
}

TEST(CurvePack, OddCountsReadAndCopyOnlyTheWholeSamples) {
  // Packed: the last byte is neither read nor written.
  Samples flat(200, 7);
  Packed p = pack(flat, 401);
  ASSERT_EQ(p.result, 6);
  EXPECT_EQ(p.out[400], 0xEE);
  EXPECT_EQ(unpack(Bytes(p.out.begin(), p.out.begin() + 6)), flat);
  // Raw: the whole samples are copied, the result still says 401.
  Samples steep(200);
  for (std::size_t k = 0; k < steep.size(); ++k) steep[k] = static_cast<uint16_t>(k % 2 ? 9000 : 100);
  p = pack(steep, 401);
  EXPECT_EQ(p.result, 401);
  EXPECT_EQ(Bytes(p.out.begin(), p.out.begin() + 400), raw_bytes(steep, 200));
  EXPECT_EQ(p.out[400], 0xEE);
}

TEST(CurvePack, EdgesOfEachCode) {
  struct Case {
    Samples curve;
    Bytes packed_tail;  // the bytes behind the first full value
  };
  const Samples pad(40, 0);  // room enough for the room test
  const std::vector<Case> cases = {
      {{100, 163}, {0x3F}},       {{100, 37}, {0x7F}},       {{100, 164}, {0x00, 164, 0}},
      {{100, 36}, {0x00, 36, 0}}, {Samples(128, 5), {0xFF}}, {Samples(129, 5), {0x80, 128, 0}},
  };
  for (const Case& t : cases) {
    Samples curve = t.curve;
    curve.insert(curve.end(), pad.begin(), pad.end());
    const Packed p = pack(curve);
    ASSERT_LT(p.result, curve.size() * 2);
    const Bytes packed(p.out.begin(), p.out.begin() + p.result);
    EXPECT_EQ(Bytes(packed.begin() + 3, packed.begin() + 3 + static_cast<std::ptrdiff_t>(t.packed_tail.size())),
              t.packed_tail);
    EXPECT_EQ(unpack(packed), curve);
  }
}

TEST(CurvePack, FullValueBehindALongRepeatNeverRunsPastTheOutput) {
  // 254 steep samples fill 762 of 766 bytes; the 128 repeats pass the room
  // test; the jump then needs 3 bytes for the repeat and 3 for the value.
  Samples c;
  for (int k = 0; k < 254; ++k) c.push_back(k % 2 ? 1000 : 0);
  c.insert(c.end(), 128, c.back());
  c.push_back(static_cast<uint16_t>(c.back() + 5000));
  ASSERT_EQ(c.size() * 2, 766u);
  const Packed p = pack(c);  // the sanitizer reports any write past the 766 bytes
  EXPECT_EQ(p.result, 766);
  EXPECT_EQ(p.out, raw_bytes(c, c.size()));
}

TEST(CurvePack, EveryResultMatchesThePackerWithRoomToSpareAndRoundTrips) {
  std::mt19937 rng(20261214);
  for (int trial = 0; trial < 4000; ++trial) {
    const std::size_t count = rng() % 600;
    Samples c(count);
    uint16_t v = static_cast<uint16_t>(rng());
    for (auto& s : c) {
      switch (rng() % 4) {
        case 0:
          break;  // repeat
        case 1:
          v = static_cast<uint16_t>(v + rng() % 70 - 35);
          break;
        case 2:
          v = static_cast<uint16_t>(rng());
          break;
        default:
          if (rng() % 8 == 0) v = static_cast<uint16_t>(v + 64);
          break;
      }
      s = v;
    }
    // Long repeats now and then, some of them behind steep samples.
    if (count > 300 && rng() % 3 == 0) std::fill(c.begin() + 100, c.begin() + 260, c[99]);
    const uint16_t bytes = static_cast<uint16_t>(count * 2 + rng() % 2);
    Bytes ref;
    const uint16_t expected = reference_pack(c, bytes, ref);
    const Packed p = pack(c, bytes);
    ASSERT_EQ(p.result, expected) << "trial " << trial;
    if (p.result < bytes) {
      const Bytes packed(p.out.begin(), p.out.begin() + p.result);
      EXPECT_EQ(packed, ref);
      EXPECT_EQ(unpack(packed), Samples(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(bytes / 2)));
    } else {
      EXPECT_EQ(Bytes(p.out.begin(), p.out.begin() + count * 2), raw_bytes(c, count));
    }
  }
}

}  // namespace

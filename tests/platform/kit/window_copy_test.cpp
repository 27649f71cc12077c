// Window copies keep the window's access widths: 32-bit accesses on the
// 4-aligned part, a 16-bit and an 8-bit one only at an unaligned start or end.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "platform/kit/window_copy.h"

namespace {

// One recorded access: the offset from the window's base, its width in bytes, and whether it was a
// write. The defaulted == lets the test compare records.
struct Access {
  uintptr_t offset;
  unsigned width;
  bool write;
  bool operator==(const Access&) const = default;
};

// A window of plain memory that records every access.
struct RecordingWindow {
  // The backing array. Each access maps address a to memory[a - base], so the copy routines see
  // real addresses while the log keeps offsets.
  unsigned char* memory;
  uintptr_t base;
  std::vector<Access>* log;
  template <class T>
  T load(uintptr_t a) const {
    // The access is logged before the bytes move, and memcpy copies them without relying on the
    // host's alignment rules.
    log->push_back({a - base, sizeof(T), false});
    T v;
    std::memcpy(&v, memory + (a - base), sizeof v);
    return v;
  }
  template <class T>
  void store(uintptr_t a, T v) const {
    log->push_back({a - base, sizeof(T), true});
    std::memcpy(memory + (a - base), &v, sizeof v);
  }
  uint8_t read8(uintptr_t a) const { return load<uint8_t>(a); }
  uint16_t read16(uintptr_t a) const { return load<uint16_t>(a); }
  uint32_t read32(uintptr_t a) const { return load<uint32_t>(a); }
  void write8(uintptr_t a, uint8_t v) const { store(a, v); }
  void write16(uintptr_t a, uint16_t v) const { store(a, v); }
  void write32(uintptr_t a, uint32_t v) const { store(a, v); }
};

struct Case {
  const char* name;
  uintptr_t start;  // offset in the window
  size_t bytes;
  // The widths expected in order, for the read and for the write alike.
  std::vector<unsigned> widths;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class WindowCopy : public ::testing::TestWithParam<Case> {};

TEST_P(WindowCopy, KeepsTheWindowsWidthsAndMovesEveryByte) {
  const Case& c = GetParam();
  alignas(8) unsigned char window[64];
  alignas(8) unsigned char buffer[64];
  for (int i = 0; i < 64; ++i) window[i] = static_cast<unsigned char>(i + 1);
  // The window's base is 4-aligned: the offsets are the alignment.
  const auto base = reinterpret_cast<uintptr_t>(window);
  std::vector<Access> log;
  RecordingWindow w{window, base, &log};

  std::memset(buffer, 0, sizeof buffer);
  // Only the window's address decides the widths, so the buffer starts at an odd address on
  // purpose.
  platform::kit::copy_from_window(buffer + 1, base + c.start, c.bytes, w);  // an odd buffer is no matter
  EXPECT_EQ(std::memcmp(buffer + 1, window + c.start, c.bytes), 0);
  std::vector<unsigned> widths;
  uintptr_t expected_offset = c.start;
  for (const Access& a : log) {
    widths.push_back(a.width);
    EXPECT_FALSE(a.write);
    // Each access starts where the previous one ended, so the log covers the range once, in order,
    // with no gap.
    EXPECT_EQ(a.offset, expected_offset);
    EXPECT_EQ(a.offset % a.width, 0u) << "unaligned access";
    expected_offset += a.width;
  }
  EXPECT_EQ(widths, c.widths);

  log.clear();
  // The buffer holds 0xA0 and up, unlike the window's 1 to 64, so memcmp shows that the bytes
  // really moved.
  for (int i = 0; i < 64; ++i) buffer[i] = static_cast<unsigned char>(0xA0 + i);
  platform::kit::copy_to_window(base + c.start, buffer + 3, c.bytes, w);
  EXPECT_EQ(std::memcmp(window + c.start, buffer + 3, c.bytes), 0);
  widths.clear();
  for (const Access& a : log) {
    widths.push_back(a.width);
    EXPECT_TRUE(a.write);
  }
  EXPECT_EQ(widths, c.widths);
}

// OddStartAndEnd traced: from offset 1 with 8 bytes, a byte at 1, a half-word at 2, a word at 4,
// and one byte left at 8 give {1, 2, 4, 1}. HalfWordEnd: a word at 4, then 2 bytes at 8.
INSTANTIATE_TEST_SUITE_P(Shapes, WindowCopy,
                         ::testing::Values(Case{"AlignedWords", 8, 16, {4, 4, 4, 4}}, Case{"OneWord", 0, 4, {4}},
                                           Case{"HalfWordStart", 2, 10, {2, 4, 4}},
                                           Case{"OddStartAndEnd", 1, 8, {1, 2, 4, 1}},
                                           Case{"HalfWordEnd", 4, 6, {4, 2}}, Case{"ThreeBytesOdd", 3, 3, {1, 2}},
                                           Case{"OneByte", 5, 1, {1}}, Case{"Nothing", 4, 0, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// Curve memory stores: two points per 32-bit word, the earlier point in the
// low half, and nothing beyond the word of the last point.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "scanner/curve_memory.h"

namespace {

TEST(CurveMemory, StoresPointPairsAsLittleEndianWords) {
    std::vector<uint32_t> memory(8, 0xDEADBEEF);
    const uint16_t points[] = {0x1111, 0x2222, 0x3333, 0x4444};
    mrz::store_curve_points(memory.data(), 4, points, 4);
    EXPECT_EQ(memory[0], 0xDEADBEEFu);
    EXPECT_EQ(memory[1], 0x22221111u);
    EXPECT_EQ(memory[2], 0x44443333u);
    EXPECT_EQ(memory[3], 0xDEADBEEFu);
}

TEST(CurveMemory, OddCountEndsWithOneMoreWord) {
    std::vector<uint32_t> memory(4, 0xDEADBEEF);
    const uint16_t points[] = {0x1111, 0x2222, 0x3333};
    mrz::store_curve_points(memory.data(), 0, points, 3);
    EXPECT_EQ(memory[0], 0x22221111u);
    EXPECT_EQ(memory[1] & 0xFFFF, 0x3333u);
    EXPECT_EQ(memory[2], 0xDEADBEEFu);
}

}  // namespace

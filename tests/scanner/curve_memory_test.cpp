// Curve memory stores: the words of a curve land in order from the area's
// byte offset, and nothing beyond the last word is touched.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "scanner/curve_memory.h"

namespace {

TEST(CurveMemory, StoresTheWordsInOrderAndNothingBeyond) {
  std::vector<uint32_t> memory(8, 0xDEADBEEF);
  const uint32_t words[] = {0x22221111, 0x44443333, 0x00005555};
  mrz::store_curve_words(memory.data(), 4, words, 3);
  EXPECT_EQ(memory[0], 0xDEADBEEFu);
  EXPECT_EQ(memory[1], 0x22221111u);
  EXPECT_EQ(memory[2], 0x44443333u);
  EXPECT_EQ(memory[3], 0x00005555u);
  EXPECT_EQ(memory[4], 0xDEADBEEFu);
  mrz::store_curve_words(memory.data(), 0, words, 0);
  EXPECT_EQ(memory[0], 0xDEADBEEFu) << "an empty curve stores nothing";
}

TEST(CurveMemory, TwoPointsAWordAndOneMoreWordForAnOddCount) {
  EXPECT_EQ(mrz::curve_words(0), 0u);
  EXPECT_EQ(mrz::curve_words(1), 1u);
  EXPECT_EQ(mrz::curve_words(4), 2u);
  EXPECT_EQ(mrz::curve_words(5667), 2834u);
  EXPECT_EQ(mrz::curve_words(65535), 32768u);
}

}  // namespace

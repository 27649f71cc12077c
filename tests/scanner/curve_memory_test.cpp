// Curve memory stores: the words of a curve land in order from the area's
// byte offset of the card's curve memory, and nothing beyond the last word
// is touched.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "scanner/curve_memory.h"
#include "tests/scanner/emulated_cards.h"

namespace {

class CurveMemory : public mrz_test::EmulatedCards {};

TEST_F(CurveMemory, StoresTheWordsInOrderAndNothingBeyond) {
  start({mrz_test::mrz_card()});
  WdcDeviceHandle card = handles_[0];
  auto* memory = reinterpret_cast<volatile uint8_t*>(card->spaces[1].user_addr);
  for (uint32_t i = 0; i < 8; ++i) WdWindowWrite32(memory + 4 * i, 0xDEADBEEF);
  const uint32_t words[] = {0x22221111, 0x44443333, 0x00005555};
  mrz::store_curve_words(card, memory, 4, words, 3);
  EXPECT_EQ(WdWindowRead32(memory), 0xDEADBEEFu);
  EXPECT_EQ(WdWindowRead32(memory + 4), 0x22221111u);
  EXPECT_EQ(WdWindowRead32(memory + 8), 0x44443333u);
  EXPECT_EQ(WdWindowRead32(memory + 12), 0x00005555u);
  EXPECT_EQ(WdWindowRead32(memory + 16), 0xDEADBEEFu);
  mrz::store_curve_words(card, memory, 0, words, 0);
  EXPECT_EQ(WdWindowRead32(memory), 0xDEADBEEFu) << "an empty curve stores nothing";
}

TEST(CurveWords, TwoPointsAWordAndOneMoreWordForAnOddCount) {
  EXPECT_EQ(mrz::curve_words(0), 0u);
  EXPECT_EQ(mrz::curve_words(1), 1u);
  EXPECT_EQ(mrz::curve_words(4), 2u);
  EXPECT_EQ(mrz::curve_words(5667), 2834u);
  EXPECT_EQ(mrz::curve_words(65535), 32768u);
}

}  // namespace

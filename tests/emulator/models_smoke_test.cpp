/*
 * Checks that the card model's state type is trivially copyable and standard-layout, so it copies
 * as plain bytes.
 */
#include <memory>

#include <gtest/gtest.h>

#include "emulator/models/mrz400.h"

TEST(Mrz400Layout, StateIsPlainData) {
  EXPECT_TRUE(std::is_trivially_copyable_v<emu::Mrz400State>);
  EXPECT_TRUE(std::is_standard_layout_v<emu::Mrz400State>);
}

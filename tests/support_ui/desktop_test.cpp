// The desktop of two monitors one above the other (the screen configuration
// of this test program).
#include <gtest/gtest.h>

#include "support_ui/panel_settings.h"

namespace {

TEST(DesktopStacked, LeftColumnMakesTheHeight) {
  int h = 0, w = 0, top = -1, left = -1;
  ASSERT_EQ(util::GetDesktopSizeAndPosition(&h, &w, &top, &left), 0);
  EXPECT_EQ(h, 1080 + 900);
  EXPECT_EQ(w, 1920);
  EXPECT_EQ(top, 0);
  EXPECT_EQ(left, 0);
}

}  // namespace

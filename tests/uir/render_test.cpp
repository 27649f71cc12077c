/*
 * Checks how panels are drawn. One test sets up the test program's main and module panels as a run
 * would, saves a screenshot and checks that the PNG is 640 by 480. The other compares the
 * brightness of pixels of a dimmed and an undimmed button.
 */
#include <QImage>
#include <filesystem>

#include "uir/test_driver.h"
#include "uir/testing.h"
#include "uir_fixture.h"

namespace uirtest {
namespace {

using namespace uir;

// Brightness from 0 to 255 of a packed 0xRRGGBB value, using the Rec. 601 weights scaled by 1000
// so the sum stays an integer. Pure red 0xFF0000 gives 255*299/1000 = 76, and white gives 255.
int Luma(int64_t rgb) {
  return static_cast<int>(((rgb >> 16) & 0xFF) * 299 + ((rgb >> 8) & 0xFF) * 587 + (rgb & 0xFF) * 114) / 1000;
}

class Rendering : public UirTest {};

TEST_F(Rendering, TestPanelScreenshotIsWritten) {
  const int main_panel = LoadPanel(0, "test_pl.uir", 2);
  const int module_panel = LoadPanel(main_panel, "test_pl.uir", 1);
  ASSERT_GT(module_panel, 0);
  ASSERT_EQ(SetCtrlVal(module_panel, 2, 1), 0);
  ASSERT_EQ(SetCtrlVal(module_panel, 8, "M1 -  MRZ-400  No errors"), 0);
  ASSERT_EQ(SetCtrlAttribute(module_panel, 8, kAttrTextColor, kColorDarkGreen), 0);
  ASSERT_EQ(SetCtrlVal(module_panel, 7, "M2 -  Not found"), 0);
  ASSERT_EQ(SetCtrlAttribute(module_panel, 3, kAttrCtrlMode, kModeIndicator), 0);
  ASSERT_EQ(SetCtrlVal(main_panel, 9, "\n Register test ok\n"), 0);
  ASSERT_EQ(SetCtrlAttribute(main_panel, 16, kAttrVisible, 0), 0);
  ASSERT_EQ(DisplayPanel(module_panel), 0);
  ASSERT_EQ(DisplayPanel(main_panel), 0);
  const std::string path = std::string(UIR_TEST_OUTPUT_DIR) + "/test_panel.png";
  // An older file is removed first, so a failed save cannot pass on a leftover image.
  std::filesystem::remove(path);
  ASSERT_EQ(test::SavePanelImage(main_panel, path), 0);
  QImage img(QString::fromStdString(path));
  ASSERT_FALSE(img.isNull());
  EXPECT_EQ(img.width(), 640);
  EXPECT_EQ(img.height(), 480);
}

TEST_F(Rendering, ADimmedButtonIsDrawnLighterThanAnUndimmedOne) {
  const int p = Load(3);
  const int w = test::ControlWidth(p, 1);
  const int h = test::ControlHeight(p, 1);
  ASSERT_GT(w, 0);
  ASSERT_EQ(test::ControlWidth(p, 2), w);
  // The darkest pixel of the undimmed button lies in its label text.
  int dark_x = -1, dark_y = -1, dark = 256;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int l = Luma(test::ControlPixel(p, 1, x, y));
      if (l < dark) dark = l, dark_x = x, dark_y = y;
    }
  }
  ASSERT_GE(dark_x, 0);
  // Button 2 has the same width, so the darkest-pixel coordinates of button 1 address the same
  // spot on it.
  const int dimmed = Luma(test::ControlPixel(p, 2, dark_x, dark_y));
  EXPECT_LT(dark, 100);
  // The label must be darker than 100, and the same spot on the dimmed button at least 40 levels
  // lighter.
  EXPECT_GT(dimmed, dark + 40) << "pixel " << dark_x << "," << dark_y;
  // Undimming draws it like the other one.
  ASSERT_EQ(SetCtrlAttribute(p, 2, kAttrDimmed, 0), 0);
  EXPECT_EQ(Luma(test::ControlPixel(p, 2, dark_x, dark_y)), dark);
}

}  // namespace
}  // namespace uirtest

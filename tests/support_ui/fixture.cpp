/*
 * Resets the panel test layer before and after each test, loads panels of the test resource with
 * failures reported, and counts a panel's controls by probing.
 */
#include "fixture.h"

#include <cstdlib>

#include "uir/testing.h"
#include "uir/userint.h"

namespace support_ui_test {

void PanelTest::SetUp() { uir::test::Reset(); }

void PanelTest::TearDown() { uir::test::Reset(); }

int PanelTest::Load(int id, bool show, int parent) {
  const int h = LoadPanel(parent, kResource, id);
  EXPECT_GT(h, 0) << uir::LastResourceError();
  if (h > 0 && show) {
    EXPECT_EQ(DisplayPanel(h), 0);
  }
  return h;
}

int PanelTest::ControlCount(int panel) {
  int n = 0;
  for (int c = 1; c <= 200; ++c) {
    int v = 0;
    // A number counts when either attribute can be read, so controls numbered above 200 are never
    // counted.
    n += GetCtrlAttribute(panel, c, uir::kAttrTop, &v) == 0 || GetCtrlAttribute(panel, c, uir::kAttrEnabled, &v) == 0;
  }
  return n;
}

std::string PanelTest::OutPath(const std::string& name) { return std::string(SUPPORT_UI_TEST_OUTPUT_DIR) + "/" + name; }

}  // namespace support_ui_test

// The test panel on the offscreen platform, driven through real clicks and
// timer ticks of the virtual clock.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "testpanel/test_program.h"

namespace testpanel_test {

class PanelTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Loads, initialises and shows the panels as the program does.
  void open();
  // Ticks of the panel timer (0.1 s each).
  void tick(int n = 1);
  void click(int panel, int control);
  int value(int panel, int control);
  std::string text_of(int panel, int control);
  int attribute(int panel, int control, int attr);
  std::string label(int control);
  std::string title();
  std::string messages() { return text_of(testpanel::main_panel, testpanel::kMessages); }
  int selector_value(int m) { return value(testpanel::module_panel, testpanel::module_selector(m)); }
};

}  // namespace testpanel_test

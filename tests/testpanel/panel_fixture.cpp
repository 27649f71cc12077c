/*
 * Implements the fixture's setup and teardown and the helpers that drive the test panel and read
 * its controls back. SetUp resets the UI test driver, switches the program to a virtual clock at
 * zero, resets the library's test state and installs a fresh scripted scanner, then enables all
 * three test parts. TearDown closes the panel and undoes the same steps. open() copies the fake's
 * mode into the program before the panel is shown, so a test must set fake().mode before it calls
 * open(). A reader that fails records a failed expectation and returns -1 or an empty string.
 */
#include "panel_fixture.h"

#include <cstdlib>

#include "fake_scanner.h"
#include "platform/runtime/clock.h"
#include "uir/test_driver.h"
#include "uir/testing.h"
#include "uir/userint.h"

namespace testpanel_test {
namespace {
// No display is needed: the widgets render offscreen unless a platform was
// chosen explicitly.
[[maybe_unused]] const bool kOffscreen = ::setenv("QT_QPA_PLATFORM", "offscreen", 0) == 0;
}  // namespace

void PanelTest::SetUp() {
  uir::test::Reset();
  platform::clock::use_virtual(true);
  platform::clock::reset_virtual(0);
  mrz::reset_test_state();
  install_fake();
  testpanel::set_start_values();
  // Each part is enabled together with its checkbox control, in the order register, memory, speed,
  // so the speed part also starts enabled here.
  testpanel::test_part[0] = {1, testpanel::kRegisterPart};
  testpanel::test_part[1] = {1, testpanel::kMemoryPart};
  testpanel::test_part[2] = {1, testpanel::kSpeedPart};
  // Only a default; open() replaces it with the fake's mode.
  testpanel::current_mode = MRZ_MODE_HARDWARE;
}

void PanelTest::TearDown() {
  testpanel::close_test_panel();
  uir::test::Reset();
  platform::clock::use_virtual(false);
  uninstall_fake();
  mrz::reset_test_state();
}

void PanelTest::open() {
  testpanel::current_mode = fake().mode;
  ASSERT_EQ(testpanel::show_test_panel(), 0);
}

// tick(5), for example, advances the virtual clock by 0.5 s.
void PanelTest::tick(int n) { uir::test::AdvanceTimers(0.1 * n); }

// An ASSERT inside a helper returns from the helper only, so the calling test goes on after a
// failed click; the control id is added to the failure message.
void PanelTest::click(int panel, int control) { ASSERT_EQ(uir::test::Click(panel, control), 0) << control; }

int PanelTest::value(int panel, int control) {
  int v = -1;
  EXPECT_EQ(GetCtrlVal(panel, control, &v), 0) << control;
  return v;
}

std::string PanelTest::text_of(int panel, int control) {
  std::string s;
  EXPECT_EQ(GetCtrlVal(panel, control, &s), 0) << control;
  return s;
}

int PanelTest::attribute(int panel, int control, int attr) {
  int v = -1;
  EXPECT_EQ(GetCtrlAttribute(panel, control, attr, &v), 0) << control << " " << attr;
  return v;
}

std::string PanelTest::label(int control) {
  std::string s;
  EXPECT_EQ(GetCtrlAttribute(testpanel::main_panel, control, uir::kAttrLabelText, &s), 0);
  return s;
}

std::string PanelTest::title() {
  std::string s;
  EXPECT_EQ(GetPanelAttribute(testpanel::main_panel, uir::kAttrTitle, &s), 0);
  return s;
}

}  // namespace testpanel_test

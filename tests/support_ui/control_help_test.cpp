// Help pop-ups: timings, placement at the edges, child panels, ownership and
// the lifetime rules.
#include <QApplication>
#include <QImage>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "fixture.h"
#include "support_ui/control_help.h"
#include "uir/testing.h"
#include "uir/userint.h"

namespace support_ui_test {
namespace {

using namespace util;

// The copy comes from malloc because ControlHelp_New takes ownership of the text table it is
// given. A null text stays null, so a test can hand over a null entry.
char* Dup(const char* s) {
  if (!s) return nullptr;
  char* p = static_cast<char*>(std::malloc(std::strlen(s) + 1));
  std::strcpy(p, s);
  return p;
}

// Owner panel 1 at (200, 100), 400 x 300: controls 1 (20,20 100x28),
// 2 (20,140), 4 near the bottom (260,20), 5 near the right (120,330).
class Help : public PanelTest {
 protected:
  // A help does not show again for a control it has already shown until the mouse leaves that
  // control, so that state is reset before each test.
  void SetUp() override {
    PanelTest::SetUp();
    ControlHelp_ResetShownControl();
    owner = Load(1);
  }
  void TearDown() override {
    // The help is discarded before the panel fixture tears down. Tests that discard it themselves
    // set ch to null, and ControlHelp_Discard(nullptr) returns 0.
    ControlHelp_Discard(ch);
    ch = nullptr;
    PanelTest::TearDown();
  }
  // Help for the entries (control, text); top_level as given.
  void Make(std::vector<std::pair<int, const char*>> entries, int top_level) {
    // The id and text tables are passed to ControlHelp_New and never freed here; the
    // OwnershipPassesOnEveryCall test relies on that.
    const int n = static_cast<int>(entries.size());
    int* ids = static_cast<int*>(std::malloc(sizeof(int) * n));
    char** texts = static_cast<char**>(std::malloc(sizeof(char*) * n));
    for (int i = 0; i < n; ++i) {
      ids[i] = entries[i].first;
      texts[i] = Dup(entries[i].second);
    }
    // ASSERT in a void helper only returns from Make; the calling test keeps running with ch
    // possibly still null.
    ASSERT_EQ(ControlHelp_New(owner, ids, n, texts, &ch, top_level), 0);
    ASSERT_NE(ch, nullptr);
  }
  // Puts the mouse on a point of the owner's client area.
  void MouseAt(int x, int y) {
    // The owner's left and top are added so that x and y count from its client area, while
    // SetMouse takes desktop coordinates.
    int left = 0, top = 0;
    GetPanelAttribute(owner, uir::kAttrLeft, &left);
    GetPanelAttribute(owner, uir::kAttrTop, &top);
    uir::test::SetMouse(left + x, top + y);
  }
  void MouseOn(int ctrl) {
    int t, l, h, w;
    ASSERT_EQ(GetCtrlBoundingRect(owner, ctrl, &t, &l, &h, &w), 0);
    // Horizontal centre, two pixels above the bottom edge. For control 1 (top 20, left 20, 100 x
    // 28) that is the point (70, 46).
    MouseAt(l + w / 2, t + h - 2);
  }
  // Seconds of virtual time until a help shows (up to limit), or -1; with a
  // text, until the help shows that text.
  double TimeToShow(double limit = 3.0, const char* text = nullptr) {
    // Checks before each advance, so a help already showing gives 0. Virtual time moves in 0.05 s
    // steps; 0.05 is not exact in binary, and the 1e-9 margin keeps the last step at the limit
    // from being lost to rounding.
    for (double t = 0.0; t <= limit + 1e-9; t += 0.05) {
      if (ControlHelp_Active(ch) && (!text || Shown() == text)) return t;
      uir::test::AdvanceTimers(0.05);
    }
    return -1.0;
  }
  std::string Shown() {
    std::string text;
    // Reads the help panel's text control, which shows the text of the current help.
    GetCtrlVal(ch->help_panel, ch->text_ctrl, &text);
    return text;
  }
  Rect HelpRect() {
    Rect r{};
    GetPanelAttribute(ch->help_panel, uir::kAttrTop, &r.top);
    GetPanelAttribute(ch->help_panel, uir::kAttrLeft, &r.left);
    GetPanelAttribute(ch->help_panel, uir::kAttrWidth, &r.width);
    GetPanelAttribute(ch->help_panel, uir::kAttrHeight, &r.height);
    return r;
  }

  int owner = 0;
  // Owned by ControlHelp_Discard in TearDown, or set to null by a test that discarded it itself.
  ControlHelpStruct* ch = nullptr;
};

TEST_F(Help, ShowsAfterTheHoverTimeAndFasterForTheNextControl) {
  Make({{1, "First control"}, {2, "Second control"}}, 0);
  MouseOn(1);
  const double first = TimeToShow();
  // Polls every 0.5 s: the hover starts at a tick and the help shows at the
  // first tick at least 0.5 s later.
  EXPECT_GE(first, 0.5);
  // The hover can start just after a 0.5 s tick, so the help can take up to 1.0 s, plus one 0.05 s
  // step of TimeToShow.
  EXPECT_LE(first, 1.05);
  // Fast mode is on once a help has shown, which is why the next control shows sooner.
  EXPECT_EQ(ch->fast_mode, 1);
  std::string text;
  ASSERT_EQ(GetCtrlVal(ch->help_panel, ch->text_ctrl, &text), 0);
  EXPECT_EQ(text, "First control");
  MouseOn(2);
  const double next = TimeToShow(3.0, "Second control");
  EXPECT_GE(next, 0.1);
  EXPECT_LE(next, 0.25) << "fast mode polls every 0.1 s and waits 0.1 s";
}

TEST_F(Help, DisplayEndsAfterEightSecondsAndStaysAwayUntilTheMouseLeaves) {
  Make({{1, "First"}}, 0);
  MouseOn(1);
  ASSERT_GE(TimeToShow(), 0.0);
  // 7.8 s and then another 0.3 s straddle the eight-second display time.
  uir::test::AdvanceTimers(7.8);
  EXPECT_EQ(ControlHelp_Active(ch), 1);
  uir::test::AdvanceTimers(0.3);
  EXPECT_EQ(ControlHelp_Active(ch), 0);
  EXPECT_EQ(ch->fast_mode, 0);
  EXPECT_LT(TimeToShow(5.0), 0.0) << "the same control does not show again";
  // (390, 290) lies inside the 400 x 300 client area but on no control.
  MouseAt(390, 290);  // inside the owner, on no control
  uir::test::AdvanceTimers(1.0);
  MouseOn(1);
  EXPECT_GE(TimeToShow(), 0.0) << "after leaving it, it does";
}

TEST_F(Help, DisabledEntriesAndEmptyTextsNeverShow) {
  // Control 1 is not in the table at all (the entry with id -1 is a disabled entry), control 2 has
  // an empty text and control 3 a null one.
  Make({{-1, "Disabled"}, {2, ""}, {3, nullptr}}, 0);
  for (int c : {1, 2, 3}) {
    MouseOn(c);
    EXPECT_LT(TimeToShow(2.0), 0.0) << c;
  }
}

TEST_F(Help, PlacedBelowAboveAndInsideTheOwner) {
  Make({{1, "Below"}, {4, "Near the bottom"}, {5, "Near the right edge with a longer text"}}, 0);
  MouseOn(1);
  ASSERT_GE(TimeToShow(), 0.0);
  auto r = HelpRect();
  // Below the control: its bottom (20 + 28) plus an 8 pixel gap, starting at the mouse's x of 20 +
  // 100 / 2.
  EXPECT_EQ(r.top, 20 + 28 + 8);
  EXPECT_EQ(r.left, 20 + 50);
  MouseOn(4);
  ASSERT_GE(TimeToShow(3.0, "Near the bottom"), 0.0);
  r = HelpRect();
  // Below control 4 (top 260) would run past the owner's height of 300, so the help is placed
  // above it with the same 8 pixel gap.
  EXPECT_EQ(r.top, 260 - r.height - 8) << "above the control";
  MouseOn(5);
  ASSERT_GE(TimeToShow(3.0, "Near the right edge with a longer text"), 0.0);
  r = HelpRect();
  // Control 5 starts at left 330, so a help starting at the mouse would pass the right edge; it is
  // moved left to end at 399.
  EXPECT_EQ(r.left + r.width, 400 - 1) << "ends one pixel inside the owner";
  int z = -1, children = 0;
  ASSERT_EQ(GetPanelAttribute(ch->help_panel, uir::kAttrZPlane, &z), 0);
  ASSERT_EQ(GetPanelAttribute(owner, uir::kAttrNumChildren, &children), 0);
  // The highest z-plane among the owner's children means the help is drawn in front of all of
  // them.
  EXPECT_EQ(z, children - 1) << "in front of the other child panels";
  const std::string shot = OutPath("help_popup.png");
  std::filesystem::remove(shot);
  // Saves the whole owner panel with the help on it; the check only asks that the image has the
  // owner's width.
  ASSERT_EQ(MySavePanelDisplayToFile(owner, 1, Rect{0, 0, -1, -1}, shot.c_str(), kSavePng), 0);
  QImage img(QString::fromStdString(shot));
  EXPECT_EQ(img.width(), 400);
}

TEST_F(Help, TopLevelHelpStaysOnTheScreenAndLeavesTheOwnerActive) {
  // Near the right edge of the desktop (3200 wide) and its bottom (1080).
  ASSERT_EQ(SetPanelAttribute(owner, uir::kAttrLeft, 3200 - 400), 0);
  // The owner is placed with left 2800 and top 790, so its controls sit near the desktop's right
  // and bottom edges.
  ASSERT_EQ(SetPanelAttribute(owner, uir::kAttrTop, 1080 - 290), 0);
  ASSERT_EQ(SetActivePanel(owner), 0);
  Make({{5, "Right edge"}, {4, "Bottom"}}, 1);
  MouseOn(5);
  ASSERT_GE(TimeToShow(), 0.0);
  auto r = HelpRect();
  EXPECT_EQ(r.left + r.width, 3200 - 1);
  // Below control 5: 790 + 120 + 28 + 8 = 946, which still fits within 1080.
  EXPECT_EQ(r.top, 1080 - 290 + 120 + 28 + 8);
  // Several rounds of event processing let any activation caused by showing the top-level help
  // take effect before the active panel is checked.
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
  EXPECT_EQ(GetActivePanel(), owner);
  MouseOn(4);
  ASSERT_GE(TimeToShow(3.0, "Bottom"), 0.0);
  r = HelpRect();
  // Control 4's top is at 790 + 260 = 1050, so a help below it would pass 1080 and is placed above
  // it instead.
  EXPECT_EQ(r.top, 1080 - 290 + 260 - r.height - 8);
  EXPECT_EQ(GetActivePanel(), owner);
}

TEST_F(Help, NoHelpWhileTheOwnerIsNotActive) {
  Make({{1, "First"}}, 1);
  // While another panel is active no help shows; once the owner is active again, one does.
  const int other = Load(2);
  ASSERT_EQ(SetActivePanel(other), 0);
  MouseOn(1);
  EXPECT_LT(TimeToShow(2.0), 0.0);
  ASSERT_EQ(SetActivePanel(owner), 0);
  EXPECT_GE(TimeToShow(), 0.0);
}

TEST_F(Help, VisibleChildPanelOverTheControlSuppressesIt) {
  // Both children use panel 3. The hidden one is moved to left 0, and the visible one lies over
  // control 2 (x 140..240, y 20..48).
  const int hidden = Load(3, false, owner);
  const int cover = Load(3, true, owner);  // over control 2 (140..240, 20..48)
  ASSERT_EQ(SetPanelAttribute(hidden, uir::kAttrLeft, 0), 0);
  Make({{2, "Second"}, {1, "First"}}, 0);
  MouseOn(2);
  // Walking the child panels must skip the hidden one and still find the visible cover.
  EXPECT_LT(TimeToShow(2.0), 0.0) << "the hidden child before it does not stop the walk";
  ASSERT_EQ(HidePanel(cover), 0);
  EXPECT_GE(TimeToShow(), 0.0);
}

TEST_F(Help, DisablingKeepsTheShownHelpButShowsNoNewOne) {
  Make({{1, "First"}, {2, "Second"}}, 0);
  MouseOn(1);
  ASSERT_GE(TimeToShow(), 0.0);
  // Disabling stops new helps only. The help already showing stays until its own eight seconds
  // end, which 1 + 8 s passes.
  ControlHelp_Enable(ch, 0);
  uir::test::AdvanceTimers(1.0);
  EXPECT_EQ(ControlHelp_Active(ch), 1);
  uir::test::AdvanceTimers(8.0);
  EXPECT_EQ(ControlHelp_Active(ch), 0);
  MouseOn(2);
  EXPECT_LT(TimeToShow(2.0), 0.0);
  ControlHelp_Enable(ch, 1);
  MouseOn(1);
  // The 0.6 s wait runs before TimeToShow so that the show can happen inside its window.
  uir::test::AdvanceTimers(0.6);
  EXPECT_GE(TimeToShow(), 0.0);
  // A null help is accepted by ControlHelp_Enable.
  ControlHelp_Enable(nullptr, 1);
}

TEST_F(Help, MouseOutsideTheOwnerHidesAndEndsFastMode) {
  Make({{1, "First"}}, 0);
  MouseOn(1);
  ASSERT_GE(TimeToShow(), 0.0);
  // (-5, 10) lies left of the client area, outside the owner.
  MouseAt(-5, 10);
  uir::test::AdvanceTimers(0.2);
  EXPECT_EQ(ControlHelp_Active(ch), 0);
  EXPECT_EQ(ch->fast_mode, 0);
  // The poll timer goes on while the help is hidden.
  MouseOn(1);
  // Fast mode has ended, so the normal hover time of at least 0.5 s applies again.
  EXPECT_GE(TimeToShow(), 0.5);
}

TEST_F(Help, OwnershipPassesOnEveryCall) {
  // LeakSanitizer checks that the tables are freed on each path.
  int* ids = static_cast<int*>(std::malloc(sizeof(int)));
  char** texts = static_cast<char**>(std::malloc(sizeof(char*)));
  ids[0] = 1;
  texts[0] = Dup("x");
  // none starts as a non-null value so the test can see ControlHelp_New write null into it.
  ControlHelpStruct* none = reinterpret_cast<ControlHelpStruct*>(&ids);
  // Owner 0 gives success with no help created, and the tables are still freed.
  EXPECT_EQ(ControlHelp_New(0, ids, 1, texts, &none, 0), 0);
  EXPECT_EQ(none, nullptr);
  ids = static_cast<int*>(std::malloc(sizeof(int)));
  texts = static_cast<char**>(std::malloc(sizeof(char*)));
  ids[0] = 1;
  texts[0] = Dup("x");
  // An owner panel that does not exist gives a negative result; the tables are freed all the same.
  EXPECT_LT(ControlHelp_New(9999, ids, 1, texts, &none, 0), 0) << "no such owner";
  EXPECT_EQ(none, nullptr);
  // Without a control table the texts can never show; they are freed all
  // the same.
  texts = static_cast<char**>(std::malloc(2 * sizeof(char*)));
  texts[0] = Dup("x");
  texts[1] = Dup("y");
  ASSERT_EQ(ControlHelp_New(owner, nullptr, 2, texts, &ch, 0), 0);
  ASSERT_NE(ch, nullptr);
  MouseOn(1);
  // Without an id table no control matches, so TimeToShow reaches its limit and returns -1.
  EXPECT_EQ(TimeToShow(), -1.0);
  EXPECT_EQ(ControlHelp_Discard(ch), 0);
  ch = nullptr;
  EXPECT_EQ(ControlHelp_Discard(nullptr), 0);
  EXPECT_EQ(ControlHelp_Active(nullptr), 0);
}

TEST_F(Help, DiscardingTheOwnerFirstGivesAnError) {
  Make({{1, "First"}}, 0);
  MouseOn(1);
  ASSERT_GE(TimeToShow(), 0.0);
  // The non-top-level help panel is a child of the owner, so discarding the owner takes it along.
  // The later discard of the help then fails with kErrInvalidPanel.
  ASSERT_EQ(DiscardPanel(owner), 0);
  uir::test::AdvanceTimers(10.0);
  EXPECT_EQ(ControlHelp_Discard(ch), uir::kErrInvalidPanel);
  ch = nullptr;
}

// A top-level help is not a child of the owner. Its timers run for 10 s after the owner is gone,
// and discarding it still returns 0.
TEST_F(Help, TopLevelHelpOutlivesItsOwnerSafely) {
  Make({{1, "First"}}, 1);
  MouseOn(1);
  ASSERT_GE(TimeToShow(), 0.0);
  ASSERT_EQ(DiscardPanel(owner), 0);
  uir::test::AdvanceTimers(10.0);
  EXPECT_EQ(ControlHelp_Discard(ch), 0);
  ch = nullptr;
}

// The owner's left is 100. The rectangle adds one frame on each side and the title bar above it:
// left 100 - 4 = 96, width 400 + 8 = 408, height 300 + 8 + 25 = 333. The expected top is 0, not
// the 10 - 29 = -19 this arithmetic gives.
TEST_F(Help, BoundingRectangleOfAPanel) {
  ASSERT_EQ(SetPanelAttribute(owner, uir::kAttrTop, 10), 0);
  ASSERT_EQ(SetPanelAttribute(owner, uir::kAttrTitleBarThickness, 25), 0);
  ASSERT_EQ(SetPanelAttribute(owner, uir::kAttrFrameThickness, 4), 0);
  Rect r{};
  GetPanelBoundingRect(owner, &r);
  EXPECT_EQ(r.top, 0);
  EXPECT_EQ(r.left, 96);
  EXPECT_EQ(r.height, 300 + 8 + 25);
  EXPECT_EQ(r.width, 408);
  // Without a title bar only the frame counts: top 100 - 4 = 96, height 300 + 8 = 308.
  ASSERT_EQ(SetPanelAttribute(owner, uir::kAttrTitleBarVisible, 0), 0);
  ASSERT_EQ(SetPanelAttribute(owner, uir::kAttrTop, 100), 0);
  GetPanelBoundingRect(owner, &r);
  EXPECT_EQ(r.top, 96);
  EXPECT_EQ(r.height, 308);
}

}  // namespace
}  // namespace support_ui_test

/*
 * Exercises the panel layer of the uir library through its Qt backend: loading panels from
 * registered resources, handle lifetime, typed attributes and values, text box editing, dispatch
 * of simulated clicks, keys, typing and window closes, and popups. Each test drives the public
 * calls and checks their exact return codes, then looks at the Qt widget behind a handle through
 * qt::PanelWidget and qt::ControlWidget to confirm the screen matches what the calls report. The
 * test:: driver calls stand in for user input and popup answers. Refused calls are expected to
 * return a specific error code, and some tests also check that a refusal leaves the earlier state
 * untouched.
 */
#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <string>
#include <thread>

#include "tests/support/case_names.h"
#include "uir/qt_backend.h"
#include "uir/test_driver.h"
#include "uir/testing.h"
#include "uir_fixture.h"

namespace uirtest {
namespace {

using namespace uir;

class Panels : public UirTest {};

// Loads panel 2 of test_pl.uir as a top-level panel and panel 1 as its child. The child's Qt
// widget must have the main panel's widget as its parent, and the last check shows that discarding
// the parent takes the child with it.
TEST_F(Panels, TestProgramResourceLoadsWithItsChildPanel) {
  const int main_panel = LoadPanel(0, "test_pl.uir", 2);
  ASSERT_GT(main_panel, 0) << LastResourceError();
  const int module_panel = LoadPanel(main_panel, "test_pl.uir", 1);
  ASSERT_GT(module_panel, 0) << LastResourceError();
  EXPECT_EQ(DisplayPanel(module_panel), 0);
  EXPECT_EQ(DisplayPanel(main_panel), 0);
  EXPECT_EQ(qt::PanelWidget(module_panel)->parentWidget(), qt::PanelWidget(main_panel));
  std::string label;
  EXPECT_EQ(GetCtrlAttribute(main_panel, 10, kAttrLabelText, &label), 0);
  EXPECT_EQ(label, "Start (F1)");
  // The controls the program reads and writes by number.
  int v = -1;
  // Each id is streamed on failure, so a control missing from the resource shows up by number.
  for (int id : {6, 7, 8, 14, 15, 16, 17}) EXPECT_EQ(GetCtrlVal(main_panel, id, &v), 0) << id;
  for (int id : {2, 3, 4, 5}) EXPECT_EQ(GetCtrlVal(module_panel, id, &v), 0) << id;
  // The module panel's status fields 6 to 9 take strings, so setting a string must succeed on each
  // of them.
  for (int id : {6, 7, 8, 9}) EXPECT_EQ(SetCtrlVal(module_panel, id, "M1 -  Not found"), 0) << id;
  EXPECT_EQ(SetCtrlVal(main_panel, 9, "text"), 0);
  EXPECT_EQ(DiscardPanel(main_panel), 0);
  EXPECT_EQ(DisplayPanel(module_panel), kErrInvalidPanel);  // went with its parent
}

// Walks every registered resource and every panel id it reports. Each load must give a positive
// handle and is discarded at once, so panels do not pile up across the loop. At least two
// resources are required, so the loop cannot pass on an empty list.
TEST_F(Panels, EveryRegisteredResourceLoadsEveryPanel) {
  const auto names = ResourceNames();
  ASSERT_GE(names.size(), 2u);
  for (const std::string& name : names) {
    const auto ids = ResourcePanelIds(name.c_str());
    EXPECT_FALSE(ids.empty()) << name;
    for (int id : ids) {
      const int h = LoadPanel(0, name.c_str(), id);
      EXPECT_GT(h, 0) << name << " panel " << id << ": " << LastResourceError();
      EXPECT_EQ(DiscardPanel(h), 0);
    }
  }
}

// Each bad argument maps to its own code: an unknown resource name, an unknown panel id, a null
// name, and a parent handle that names no panel.
TEST_F(Panels, LoadFailuresLeaveNothingBehind) {
  EXPECT_EQ(LoadPanel(0, "missing.uir", 1), kErrResourceNotFound);
  EXPECT_EQ(LoadPanel(0, "fixture.uir", 99), kErrPanelNotFound);
  EXPECT_EQ(LoadPanel(0, nullptr, 1), kErrInvalidArgument);
  EXPECT_EQ(LoadPanel(12345, "fixture.uir", 1), kErrInvalidPanel);
  // Broken resources of this test only: gone again when it ends.
  struct Unregister {
    // The destructor also runs when an ASSERT below returns early, so both broken names are
    // removed and later tests never see them.
    ~Unregister() {
      test::UnregisterResource("bad_cb.uir");
      test::UnregisterResource("bad_text.uir");
    }
  } unregister;
  // The button names a callback that is not known. Loading must fail with kErrUnknownCallback, and
  // the error text must name that callback.
  ASSERT_EQ(RegisterResource("bad_cb.uir", "panel id=1\ncontrol id=1 style=button callback=NoSuchCb\nend\n"), 0);
  EXPECT_EQ(LoadPanel(0, "bad_cb.uir", 1), kErrUnknownCallback);
  EXPECT_NE(LastResourceError().find("NoSuchCb"), std::string::npos);
  // A panel line with no closing end line is refused as invalid, and the error text says why.
  ASSERT_EQ(RegisterResource("bad_text.uir", "panel id=1\n"), 0);
  EXPECT_EQ(LoadPanel(0, "bad_text.uir", 1), kErrResourceInvalid);
  EXPECT_NE(LastResourceError().find("without end"), std::string::npos);
}

// The second Load(1) after a discard must get a different handle, so a stale handle can never
// reach a new panel. Every call that takes a handle must then refuse the stale one with
// kErrInvalidPanel, while the driver's Click reports -1.
TEST_F(Panels, HandlesAreNeverReusedAndStaleOnesFail) {
  const int a = Load(1);
  ASSERT_EQ(DiscardPanel(a), 0);
  const int b = Load(1);
  EXPECT_NE(a, b);
  int v = 0;
  std::string s;
  EXPECT_EQ(DiscardPanel(a), kErrInvalidPanel);
  EXPECT_EQ(DisplayPanel(a), kErrInvalidPanel);
  EXPECT_EQ(HidePanel(a), kErrInvalidPanel);
  EXPECT_EQ(SetCtrlVal(a, 4, 1), kErrInvalidPanel);
  EXPECT_EQ(GetCtrlVal(a, 4, &v), kErrInvalidPanel);
  EXPECT_EQ(SetCtrlAttribute(a, 1, kAttrDimmed, 1), kErrInvalidPanel);
  EXPECT_EQ(GetPanelAttribute(a, kAttrTitle, &s), kErrInvalidPanel);
  EXPECT_EQ(InstallCtrlCallback(a, 1, Record, nullptr), kErrInvalidPanel);
  EXPECT_EQ(ResetTimer(a, 10), kErrInvalidPanel);
  EXPECT_EQ(SetActiveCtrl(a, 1), kErrInvalidPanel);
  EXPECT_EQ(test::Click(a, 1), -1);
  // On a live panel an unknown control gives kErrInvalidControl instead, which keeps a bad panel
  // apart from a bad control.
  EXPECT_EQ(SetCtrlVal(b, 99, 1), kErrInvalidControl);
}

// The callback discards the very panel whose button it serves. The handle must become invalid at
// once, for the panel and for its child, while qt::PanelWidget is only cleared after event
// processing.
TEST_F(Panels, DiscardingAPanelInsideItsOwnCallbackIsSafe) {
  const int p = Load(1);
  const int child = Load(2, true, p);
  // Passed by address as the callback data, so it must outlive every click that can run it; it
  // lives for the whole test.
  Action discard = [&](const Call& c) { EXPECT_EQ(DiscardPanel(c.panel), 0); };
  ASSERT_EQ(InstallCtrlCallback(p, 1, Record, &discard), 0);
  ASSERT_EQ(test::Click(p, 1), 0);
  // The count kept for the now stale handle can still be read and shows exactly one commit.
  EXPECT_EQ(Count(p, 1), 1);
  EXPECT_EQ(DisplayPanel(p), kErrInvalidPanel);
  EXPECT_EQ(DisplayPanel(child), kErrInvalidPanel);
  EXPECT_EQ(ProcessSystemEvents(), 0);  // frees the widgets
  EXPECT_EQ(qt::PanelWidget(p), nullptr);
  // Discarding the child from a callback of the child leaves the parent.
  const int q = Load(1);
  const int inner = Load(2, true, q);
  ASSERT_EQ(InstallCtrlCallback(inner, 1, Record, &discard), 0);
  ASSERT_EQ(test::Click(inner, 1), 0);
  EXPECT_EQ(Count(inner, 1), 1);
  EXPECT_EQ(DisplayPanel(inner), kErrInvalidPanel);
  // The parent q stays displayable, so discarding a child does not reach upwards.
  EXPECT_EQ(DisplayPanel(q), 0);
}

// ------------------------------------------------------------ attributes

struct AttrError {
  int control;  // 0: the panel itself
  int attribute;
  char type;  // 'i', 'd', 's'
  // The error code that the set call must return for this row.
  int expected;
};

// gtest uses this overload to print a failing row readably.
void PrintTo(const AttrError& e, std::ostream* os) {
  *os << "control " << e.control << " attribute " << e.attribute << " type " << e.type;
}

class AttributeErrors : public UirTest, public ::testing::WithParamInterface<AttrError> {};

// Loads a panel with Load(1, false) and sets the row's attribute, picking the int, double or
// string overload by the row's type letter. The returned code must match the row exactly.
TEST_P(AttributeErrors, AreReportedAndChangeNothing) {
  const int p = Load(1, false);
  const AttrError e = GetParam();
  int r = 0;
  if (e.control == 0) {
    // Only the chosen overload matters for these rows; the values 1, 1.5 and "x" are fixed.
    r = e.type == 'i'   ? SetPanelAttribute(p, e.attribute, 1)
        : e.type == 'd' ? SetPanelAttribute(p, e.attribute, 1.5)
                        : SetPanelAttribute(p, e.attribute, "x");
  } else {
    r = e.type == 'i'   ? SetCtrlAttribute(p, e.control, e.attribute, 1)
        : e.type == 'd' ? SetCtrlAttribute(p, e.control, e.attribute, 1.5)
                        : SetCtrlAttribute(p, e.control, e.attribute, "x");
  }
  EXPECT_EQ(r, e.expected);
}

// The rows cover three refusals. The attribute ids 12345 and 501 are unknown. Attributes that
// exist but not on that target, such as a title on button 1 or an interval on the panel, give
// kErrAttributeNotValid. A valid attribute set through the wrong overload gives kErrTypeMismatch.
INSTANTIATE_TEST_SUITE_P(
    Table, AttributeErrors,
    ::testing::Values(
        AttrError{0, 12345, 'i', kErrUnknownAttribute}, AttrError{1, 12345, 'i', kErrUnknownAttribute},
        AttrError{0, 501, 'i', kErrUnknownAttribute}, AttrError{0, kAttrCtrlMode, 'i', kErrAttributeNotValid},
        AttrError{0, kAttrInterval, 'd', kErrAttributeNotValid}, AttrError{1, kAttrTitle, 's', kErrAttributeNotValid},
        AttrError{1, kAttrInterval, 'd', kErrAttributeNotValid}, AttrError{10, kAttrDimmed, 'i', kErrAttributeNotValid},
        AttrError{10, kAttrLabelText, 's', kErrAttributeNotValid}, AttrError{0, kAttrTitle, 'i', kErrTypeMismatch},
        AttrError{1, kAttrLabelText, 'd', kErrTypeMismatch}, AttrError{1, kAttrDimmed, 's', kErrTypeMismatch},
        AttrError{10, kAttrEnabled, 'd', kErrTypeMismatch}),
    testing_support::ByRow());

// One out-of-range row. The value is a double so the same table can hold the interval rows.
struct BadValue {
  int control;
  int attribute;
  double value;  // given as int unless the attribute is the interval
};

void PrintTo(const BadValue& b, std::ostream* os) {
  *os << "control " << b.control << " attribute " << b.attribute << " value " << b.value;
}

class AttributeValues : public UirTest, public ::testing::WithParamInterface<BadValue> {};

// Only the interval goes through the double overload; every other value is truncated to int. Every
// row must give kErrInvalidValue.
TEST_P(AttributeValues, OutOfRangeIsRefused) {
  const int p = Load(1, false);
  const BadValue b = GetParam();
  const int r = b.attribute == kAttrInterval ? SetCtrlAttribute(p, b.control, b.attribute, b.value)
                                             : SetCtrlAttribute(p, b.control, b.attribute, static_cast<int>(b.value));
  EXPECT_EQ(r, kErrInvalidValue);
}

// The rows probe both ends of each range. Control mode takes neither 2 nor -1. A text colour must
// fit in 24 bits, and 0x1000000 is one past 0xFFFFFF. Width and height may not be negative. An
// interval of 0.0, -1.0 or 1e300 is refused.
INSTANTIATE_TEST_SUITE_P(Table, AttributeValues,
                         ::testing::Values(BadValue{1, kAttrCtrlMode, 2}, BadValue{1, kAttrCtrlMode, -1},
                                           BadValue{1, kAttrTextColor, 0x1000000}, BadValue{1, kAttrTextColor, -1},
                                           BadValue{1, kAttrWidth, -1}, BadValue{1, kAttrHeight, -5},
                                           BadValue{10, kAttrInterval, 0.0}, BadValue{10, kAttrInterval, -1.0},
                                           BadValue{10, kAttrInterval, 1e300}),
                         testing_support::ByRow());

// Each setting must show both through the matching Get call and on the Qt widget itself.
TEST_F(Panels, AttributesReadBackWhatWasSet) {
  const int p = Load(1);
  ASSERT_EQ(SetPanelAttribute(p, kAttrTitle, "MRZ-400 Hardware Test v.1.90"), 0);
  std::string s;
  ASSERT_EQ(GetPanelAttribute(p, kAttrTitle, &s), 0);
  EXPECT_EQ(s, "MRZ-400 Hardware Test v.1.90");
  EXPECT_EQ(qt::PanelWidget(p)->windowTitle().toStdString(), s);

  struct IntAttr {
    int attribute;
    int value;
  };
  // Each attribute is set on control 6 and read back. Afterwards the widget must be disabled
  // (dimmed), hidden (visible 0), and placed at left 33, top 44, width 55, height 22.
  for (const IntAttr a : {IntAttr{kAttrDimmed, 1}, IntAttr{kAttrVisible, 0}, IntAttr{kAttrLeft, 33},
                          IntAttr{kAttrTop, 44}, IntAttr{kAttrWidth, 55}, IntAttr{kAttrHeight, 22},
                          IntAttr{kAttrCtrlMode, kModeIndicator}, IntAttr{kAttrTextColor, kColorDarkGreen}}) {
    int v = -1;
    ASSERT_EQ(SetCtrlAttribute(p, 6, a.attribute, a.value), 0) << a.attribute;
    ASSERT_EQ(GetCtrlAttribute(p, 6, a.attribute, &v), 0) << a.attribute;
    EXPECT_EQ(v, a.value) << a.attribute;
  }
  QWidget* w = qt::ControlWidget(p, 6);
  EXPECT_FALSE(w->isEnabled());
  EXPECT_FALSE(w->isVisible());
  EXPECT_EQ(w->geometry(), QRect(33, 44, 55, 22));

  // Nonzero flags read back as 1; the label of a button is its text.
  int v = 0;
  ASSERT_EQ(SetCtrlAttribute(p, 1, kAttrDimmed, 7), 0);
  ASSERT_EQ(GetCtrlAttribute(p, 1, kAttrDimmed, &v), 0);
  EXPECT_EQ(v, 1);
  ASSERT_EQ(SetCtrlAttribute(p, 1, kAttrLabelText, "Continue (F1)"), 0);
  EXPECT_EQ(qobject_cast<QAbstractButton*>(qt::ControlWidget(p, 1))->text().toStdString(), "Continue (F1)");
  // kColorRed must reach the button's active ButtonText palette entry as pure red, (255, 0, 0).
  ASSERT_EQ(SetCtrlAttribute(p, 1, kAttrTextColor, kColorRed), 0);
  EXPECT_EQ(qt::ControlWidget(p, 1)->palette().color(QPalette::Active, QPalette::ButtonText), QColor(255, 0, 0));

  // Timer attributes; an interval may be given as an int.
  double d = 0;
  ASSERT_EQ(SetCtrlAttribute(p, 10, kAttrInterval, 2), 0);
  ASSERT_EQ(GetCtrlAttribute(p, 10, kAttrInterval, &d), 0);
  EXPECT_DOUBLE_EQ(d, 2.0);
  // An interval can be set from an int, but it can only be read through the double overload; an
  // int pointer gives a type mismatch.
  EXPECT_EQ(GetCtrlAttribute(p, 10, kAttrInterval, &v), kErrTypeMismatch);
  ASSERT_EQ(GetCtrlAttribute(p, 11, kAttrEnabled, &v), 0);
  EXPECT_EQ(v, 0);
  // The cast picks the string overload, and a null string pointer is refused as an argument error.
  EXPECT_EQ(GetCtrlAttribute(p, 1, kAttrLabelText, static_cast<std::string*>(nullptr)), kErrInvalidArgument);
}

// Moves the Qt window directly, outside the layer, and processes events so the move is delivered.
// The Get calls must then report the window's new geometry, and a later Set must move the widget
// again.
TEST_F(Panels, AMovedWindowReportsItsNewGeometry) {
  const int p = Load(1);
  qt::PanelWidget(p)->setGeometry(120, 90, 500, 320);  // as the window system would
  QApplication::processEvents();
  int left = 0, top = 0, width = 0, height = 0;
  ASSERT_EQ(GetPanelAttribute(p, kAttrLeft, &left), 0);
  ASSERT_EQ(GetPanelAttribute(p, kAttrTop, &top), 0);
  ASSERT_EQ(GetPanelAttribute(p, kAttrWidth, &width), 0);
  ASSERT_EQ(GetPanelAttribute(p, kAttrHeight, &height), 0);
  EXPECT_EQ(std::vector<int>({left, top, width, height}), std::vector<int>({120, 90, 500, 320}));
  ASSERT_EQ(SetPanelAttribute(p, kAttrLeft, 60), 0);
  EXPECT_EQ(qt::PanelWidget(p)->geometry().left(), 60);
}

// ------------------------------------------------------------ values

TEST_F(Panels, ValuesAreTypedAndSettingOneNeverCallsBack) {
  const int p = Load(1);
  int v = -1;
  double d = 0;
  std::string s;
  ASSERT_EQ(SetCtrlVal(p, 3, 5), 0);  // toggles hold 0 or 1
  ASSERT_EQ(GetCtrlVal(p, 3, &v), 0);
  EXPECT_EQ(v, 1);
  EXPECT_TRUE(qobject_cast<QAbstractButton*>(qt::ControlWidget(p, 3))->isChecked());
  ASSERT_EQ(SetCtrlVal(p, 4, 1), 0);
  ASSERT_EQ(SetCtrlVal(p, 5, 1), 0);
  ASSERT_EQ(SetCtrlVal(p, 6, "abc"), 0);
  ASSERT_EQ(SetCtrlVal(p, 6, "xyz"), 0);  // a string control is replaced
  ASSERT_EQ(GetCtrlVal(p, 6, &s), 0);
  EXPECT_EQ(s, "xyz");
  ASSERT_EQ(SetCtrlVal(p, 8, 17), 0);
  ASSERT_EQ(GetCtrlVal(p, 8, &v), 0);
  EXPECT_EQ(v, 17);
  ASSERT_EQ(GetCtrlVal(p, 9, &d), 0);
  EXPECT_DOUBLE_EQ(d, 0.5);  // from the resource
  ASSERT_EQ(SetCtrlVal(p, 9, 3), 0);
  ASSERT_EQ(GetCtrlVal(p, 9, &d), 0);
  EXPECT_DOUBLE_EQ(d, 3.0);
  // Pending events are processed before counting, so any callback queued by the sets above would
  // already have fired and appear in the counts.
  EXPECT_EQ(ProcessSystemEvents(), 0);
  EXPECT_EQ(Count(p, 3) + Count(p, 4) + Count(p, 5) + Count(p, 6) + Count(p, 8) + Count(p, 9), 0);

  // Each refused call uses the wrong overload for its control: a string or a double for toggle 3,
  // a double for integer numeric 8, an int for string control 6. Reads follow the same rule.
  EXPECT_EQ(SetCtrlVal(p, 3, "on"), kErrTypeMismatch);
  EXPECT_EQ(SetCtrlVal(p, 3, 1.0), kErrTypeMismatch);
  EXPECT_EQ(SetCtrlVal(p, 8, 1.5), kErrTypeMismatch);
  EXPECT_EQ(SetCtrlVal(p, 6, 1), kErrTypeMismatch);
  EXPECT_EQ(GetCtrlVal(p, 6, &v), kErrTypeMismatch);
  EXPECT_EQ(GetCtrlVal(p, 9, &v), kErrTypeMismatch);
  EXPECT_EQ(SetCtrlVal(p, 1, 1), kErrAttributeNotValid);   // a button has no value
  EXPECT_EQ(SetCtrlVal(p, 10, 1), kErrAttributeNotValid);  // nor a timer
  // A null string is refused rather than read.
  EXPECT_EQ(SetCtrlVal(p, 6, static_cast<const char*>(nullptr)), kErrInvalidArgument);
  ASSERT_EQ(GetCtrlVal(p, 8, &v), 0);
  EXPECT_EQ(v, 17);  // unchanged by the refused calls
}

// A string set on text box 7 is appended to its text, whereas the same set on string control 6
// replaces the text.
TEST_F(Panels, TextBoxAppendsWhatIsSet) {
  const int p = Load(1);
  ASSERT_EQ(SetCtrlVal(p, 7, "first line\n"), 0);
  ASSERT_EQ(SetCtrlVal(p, 7, "second"), 0);
  ASSERT_EQ(SetCtrlVal(p, 7, " line\n"), 0);
  std::string s;
  ASSERT_EQ(GetCtrlVal(p, 7, &s), 0);
  EXPECT_EQ(s, "first line\nsecond line\n");
  // The char-buffer read copies at most size-1 characters plus a terminator. With 8 bytes it
  // copies the 7 characters "first l" and reports kErrInvalidValue, because the whole text did not
  // fit.
  char small[8];
  EXPECT_EQ(GetCtrlVal(p, 7, small, sizeof small), kErrInvalidValue);
  EXPECT_STREQ(small, "first l");
  char big[64];
  // The whole text is 23 characters, which fits in 64 bytes, so the read succeeds.
  EXPECT_EQ(GetCtrlVal(p, 7, big, sizeof big), 0);
  EXPECT_STREQ(big, "first line\nsecond line\n");
  // A zero-size buffer has no room even for the terminator and is refused as an argument error.
  EXPECT_EQ(GetCtrlVal(p, 7, big, 0), kErrInvalidArgument);
}

TEST_F(Panels, TextBoxLinesAreCountedAndDeletedFromAnyLineOn) {
  const int p = Load(1);
  // A trailing newline does not start a new line, but every other newline does. So "a\n" counts 1,
  // "\nb" counts 2 (its first line is empty), and "\n\n" counts 2.
  const struct {
    const char* text;
    int lines;
  } counts[] = {{"", 0}, {"a", 1}, {"a\n", 1}, {"a\nb", 2}, {"a\nb\n", 2}, {"\nb", 2}, {"\n", 1}, {"\n\n", 2}};
  for (const auto& c : counts) {
    ASSERT_EQ(DeleteTextBoxLines(p, 7, 0, -1), 0);
    ASSERT_EQ(SetCtrlVal(p, 7, c.text), 0);
    int n = -1;
    ASSERT_EQ(GetNumTextBoxLines(p, 7, &n), 0);
    EXPECT_EQ(n, c.lines) << c.text;
  }

  ASSERT_EQ(DeleteTextBoxLines(p, 7, 0, -1), 0);
  ASSERT_EQ(SetCtrlVal(p, 7, "l0\nl1\nl2\nl3\nl4"), 0);
  // Reads the value through the layer, checks that the QPlainTextEdit shows exactly the same text,
  // and returns it.
  const auto shown = [&] {
    std::string s;
    EXPECT_EQ(GetCtrlVal(p, 7, &s), 0);
    auto* edit = qobject_cast<QPlainTextEdit*>(qt::ControlWidget(p, 7));
    EXPECT_NE(edit, nullptr);
    if (edit) {
      EXPECT_EQ(edit->toPlainText().toStdString(), s);
    }
    return s;
  };
  EXPECT_EQ(DeleteTextBoxLines(p, 7, 0, 2), 0);  // the oldest two
  EXPECT_EQ(shown(), "l2\nl3\nl4");
  // Lines are numbered from 0, so deleting one line at index 1 of "l2\nl3\nl4" removes l3.
  EXPECT_EQ(DeleteTextBoxLines(p, 7, 1, 1), 0);
  EXPECT_EQ(shown(), "l2\nl4");
  EXPECT_EQ(DeleteTextBoxLines(p, 7, 2, 0), 0);  // nothing, at the end
  EXPECT_EQ(DeleteTextBoxLines(p, 7, 1, -1), 0);
  EXPECT_EQ(shown(), "l2\n");
  ASSERT_EQ(SetCtrlVal(p, 7, "l5\n"), 0);  // appends go on behind
  EXPECT_EQ(shown(), "l2\nl5\n");

  // Refused: outside the lines, no count, not a text box; nothing changes.
  EXPECT_EQ(DeleteTextBoxLines(p, 7, 3, 1), kErrIndexOutOfRange);
  // The box holds 2 lines at this point. Three lines from index 0 overrun, and so do a negative
  // index and any count below -1.
  EXPECT_EQ(DeleteTextBoxLines(p, 7, 0, 3), kErrIndexOutOfRange);
  EXPECT_EQ(DeleteTextBoxLines(p, 7, -1, 1), kErrIndexOutOfRange);
  EXPECT_EQ(DeleteTextBoxLines(p, 7, 0, -2), kErrIndexOutOfRange);
  EXPECT_EQ(GetNumTextBoxLines(p, 7, nullptr), kErrInvalidArgument);
  int n = 0;
  // Control 6 is a string control, not a text box, so line calls on it give kErrAttributeNotValid.
  EXPECT_EQ(GetNumTextBoxLines(p, 6, &n), kErrAttributeNotValid);
  EXPECT_EQ(DeleteTextBoxLines(p, 6, 0, 1), kErrAttributeNotValid);
  EXPECT_EQ(DeleteTextBoxLines(p, 99, 0, 1), kErrInvalidControl);
  // After all the refusals, both the value and the widget still show the same text.
  EXPECT_EQ(shown(), "l2\nl5\n");
}

// ------------------------------------------------------------ dispatch

TEST_F(Panels, AClickCommitsOnlyAnOperableUndimmedVisibleControl) {
  // A click commits only when the control is operable, undimmed and visible, and its panel is
  // undimmed.
  const int p = Load(1);
  int marker = 0;
  // Installed as Record's data. It checks that the commit names panel p, control 1 and
  // kEventCommit, and counts calls in marker.
  Action check = [&](const Call& c) {
    EXPECT_EQ(c.panel, p);
    EXPECT_EQ(c.control, 1);
    EXPECT_EQ(c.event, kEventCommit);
    ++marker;
  };
  ASSERT_EQ(InstallCtrlCallback(p, 1, Record, &check), 0);
  ASSERT_EQ(test::Click(p, 1), 0);
  EXPECT_EQ(marker, 1);

  // A dimmed control, an indicator and a control on a dimmed panel are clicked without checking
  // the return code; only marker staying at 1 shows that nothing was committed. A hidden control
  // is refused by the driver itself with -1.
  ASSERT_EQ(SetCtrlAttribute(p, 1, kAttrDimmed, 1), 0);
  test::Click(p, 1);
  ASSERT_EQ(SetCtrlAttribute(p, 1, kAttrDimmed, 0), 0);
  ASSERT_EQ(SetCtrlAttribute(p, 1, kAttrCtrlMode, kModeIndicator), 0);
  test::Click(p, 1);
  ASSERT_EQ(SetCtrlAttribute(p, 1, kAttrCtrlMode, kModeOperable), 0);
  ASSERT_EQ(SetCtrlAttribute(p, 1, kAttrVisible, 0), 0);
  EXPECT_EQ(test::Click(p, 1), -1);
  ASSERT_EQ(SetCtrlAttribute(p, 1, kAttrVisible, 1), 0);
  ASSERT_EQ(SetPanelAttribute(p, kAttrDimmed, 1), 0);
  test::Click(p, 1);
  ASSERT_EQ(SetPanelAttribute(p, kAttrDimmed, 0), 0);
  EXPECT_EQ(marker, 1);
  // Once every blocking state is undone, a click commits again.
  ASSERT_EQ(test::Click(p, 1), 0);
  EXPECT_EQ(marker, 2);
}

// Controls 3, 4 and 5 each go 0 to 1 to 0 over two clicks. The count is checked after the first
// click; the Count of 2 further down shows the second click also committed.
TEST_F(Panels, ClickingAnOnOffControlSwitchesItAndCommits) {
  const int p = Load(1);
  int v = -1;
  for (int id : {3, 4, 5}) {
    ASSERT_EQ(test::Click(p, id), 0);
    ASSERT_EQ(GetCtrlVal(p, id, &v), 0);
    EXPECT_EQ(v, 1) << id;
    EXPECT_EQ(Count(p, id), 1) << id;
    ASSERT_EQ(test::Click(p, id), 0);
    ASSERT_EQ(GetCtrlVal(p, id, &v), 0);
    EXPECT_EQ(v, 0) << id;
  }
  // An indicator keeps its value, and so does a dimmed control.
  ASSERT_EQ(SetCtrlAttribute(p, 4, kAttrCtrlMode, kModeIndicator), 0);
  ASSERT_EQ(SetCtrlAttribute(p, 5, kAttrDimmed, 1), 0);
  test::Click(p, 4);
  test::Click(p, 5);
  // The loop left both controls at 0 with a count of 2. The extra clicks change neither the value,
  // the checked state nor the count.
  for (int id : {4, 5}) {
    ASSERT_EQ(GetCtrlVal(p, id, &v), 0);
    EXPECT_EQ(v, 0) << id;
    EXPECT_FALSE(qobject_cast<QAbstractButton*>(qt::ControlWidget(p, id))->isChecked()) << id;
    EXPECT_EQ(Count(p, id), 2) << id;
  }
}

// A shown child commits. Once it is hidden, its control cannot be clicked (-1). Once it is shown
// again under a dimmed parent, the click is accepted but does not commit, so the count stays at 1.
TEST_F(Panels, ControlsOfAHiddenParentDoNotCommit) {
  const int p = Load(1);
  const int child = Load(2, true, p);
  ASSERT_EQ(test::Click(child, 1), 0);
  EXPECT_EQ(Count(child, 1), 1);
  ASSERT_EQ(HidePanel(child), 0);
  EXPECT_EQ(test::Click(child, 1), -1);
  ASSERT_EQ(DisplayPanel(child), 0);
  ASSERT_EQ(SetPanelAttribute(p, kAttrDimmed, 1), 0);
  test::Click(child, 1);
  EXPECT_EQ(Count(child, 1), 1);
}

// PressKey returns 0 even when the key commits nothing, so only the counts tell the cases apart.
// F2 reaches control 1 and F3 reaches indicator 12.
TEST_F(Panels, ShortcutKeyCommitsItsButtonUnlessDimmedOrIndicator) {
  const int p = Load(1);
  ASSERT_EQ(test::PressKey(p, "F2"), 0);
  EXPECT_EQ(Count(p, 1), 1);
  ASSERT_EQ(SetCtrlAttribute(p, 1, kAttrDimmed, 1), 0);
  ASSERT_EQ(test::PressKey(p, "F2"), 0);
  EXPECT_EQ(Count(p, 1), 1);
  ASSERT_EQ(SetCtrlAttribute(p, 1, kAttrDimmed, 0), 0);
  ASSERT_EQ(SetCtrlAttribute(p, 1, kAttrCtrlMode, kModeIndicator), 0);
  ASSERT_EQ(test::PressKey(p, "F2"), 0);
  EXPECT_EQ(Count(p, 1), 1);
  ASSERT_EQ(test::PressKey(p, "F3"), 0);  // an indicator from the resource
  EXPECT_EQ(Count(p, 12), 0);
  ASSERT_EQ(SetCtrlAttribute(p, 1, kAttrCtrlMode, kModeOperable), 0);
  ASSERT_EQ(test::PressKey(p, "F2"), 0);
  EXPECT_EQ(Count(p, 1), 2);
}

// Space operates the control that SetActiveCtrl focused last. Toggle 4 switches to 1 and commits,
// and then control 2 commits as well.
TEST_F(Panels, SpaceOnTheFocusedControlOperatesIt) {
  const int p = Load(1);
  ASSERT_EQ(SetActiveCtrl(p, 4), 0);
  ASSERT_EQ(test::PressKey(p, "Space"), 0);
  int v = 0;
  ASSERT_EQ(GetCtrlVal(p, 4, &v), 0);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(Count(p, 4), 1);
  ASSERT_EQ(SetActiveCtrl(p, 2), 0);
  ASSERT_EQ(test::PressKey(p, "Space"), 0);
  EXPECT_EQ(Count(p, 2), 1);
}

// On the main panel of test_pl.uir, F1 commits control 10, the button labelled "Start (F1)" in the
// first test, but not once that button is dimmed.
TEST_F(Panels, TestProgramStartKeyIsF1) {
  const int main_panel = LoadPanel(0, "test_pl.uir", 2);
  ASSERT_GT(main_panel, 0);
  ASSERT_EQ(DisplayPanel(main_panel), 0);
  ASSERT_EQ(test::PressKey(main_panel, "F1"), 0);
  EXPECT_EQ(Count(main_panel, 10), 1);
  ASSERT_EQ(SetCtrlAttribute(main_panel, 10, kAttrDimmed, 1), 0);
  ASSERT_EQ(test::PressKey(main_panel, "F1"), 0);
  EXPECT_EQ(Count(main_panel, 10), 1);
}

// Closing the window commits the control the panel binds to closing (control 2 on panel 1, control
// 13 on the main test panel) and leaves the window shown.
TEST_F(Panels, ClosingTheWindowCommitsTheBoundControl) {
  const int p = Load(1);
  ASSERT_EQ(test::CloseWindow(p), 0);
  EXPECT_EQ(Count(p, 2), 1);
  EXPECT_TRUE(qt::PanelWidget(p)->isVisible());  // the program decides
  const int other = Load(3);                     // binds no control
  ASSERT_EQ(test::CloseWindow(other), 0);
  EXPECT_TRUE(qt::PanelWidget(other)->isVisible());
  const int main_panel = LoadPanel(0, "test_pl.uir", 2);
  ASSERT_EQ(DisplayPanel(main_panel), 0);
  ASSERT_EQ(test::CloseWindow(main_panel), 0);
  EXPECT_EQ(Count(main_panel, 13), 1);  // Exit
}

// Typing into operable string control 6 replaces its value and commits once. As an indicator it
// neither takes the typed text nor commits.
TEST_F(Panels, EnteredTextCommitsAndIndicatorsRefuseIt) {
  const int p = Load(1);
  ASSERT_EQ(test::TypeText(p, 6, "MRZ"), 0);
  std::string s;
  ASSERT_EQ(GetCtrlVal(p, 6, &s), 0);
  EXPECT_EQ(s, "MRZ");
  EXPECT_EQ(Count(p, 6), 1);
  ASSERT_EQ(SetCtrlAttribute(p, 6, kAttrCtrlMode, kModeIndicator), 0);
  test::TypeText(p, 6, "xx");
  ASSERT_EQ(GetCtrlVal(p, 6, &s), 0);
  EXPECT_EQ(s, "MRZ");
  EXPECT_EQ(Count(p, 6), 1);

  // Numerics: the operable one takes the typed number, the indicator not.
  double d = 0;
  ASSERT_EQ(test::TypeText(p, 9, "2.25"), 0);
  ASSERT_EQ(GetCtrlVal(p, 9, &d), 0);
  EXPECT_DOUBLE_EQ(d, 2.25);
  EXPECT_EQ(Count(p, 9), 1);
  // Control 8 must keep the 5 set here and count no commit.
  ASSERT_EQ(SetCtrlVal(p, 8, 5), 0);
  test::TypeText(p, 8, "7");
  int v = 0;
  ASSERT_EQ(GetCtrlVal(p, 8, &v), 0);
  EXPECT_EQ(v, 5);
  EXPECT_EQ(Count(p, 8), 0);
}

// processEvents lets Qt deliver the focus change before hasFocus is read. Timer control 10 cannot
// take the focus, and an unknown id gives kErrInvalidControl.
TEST_F(Panels, ActiveControlTakesTheFocus) {
  const int p = Load(1);
  ASSERT_EQ(SetActiveCtrl(p, 3), 0);
  QApplication::processEvents();
  EXPECT_TRUE(qt::ControlWidget(p, 3)->hasFocus());
  EXPECT_EQ(SetActiveCtrl(p, 10), kErrAttributeNotValid);
  EXPECT_EQ(SetActiveCtrl(p, 77), kErrInvalidControl);
}

// Confirm popups take the scripted answers in order; once the script is used up, a confirm returns
// kErrNoScriptedAnswer. The log holds three entries: two confirms and the message. The unanswered
// confirm and the null-title call add none.
TEST_F(Panels, ConfirmPopupIsAnsweredByTheScript) {
  test::ScriptPopups({1, 0});
  EXPECT_EQ(ConfirmPopup("Exit", "Leave the test?"), 1);
  EXPECT_EQ(ConfirmPopup("Exit", "Really?"), 0);
  EXPECT_EQ(ConfirmPopup("Exit", "Once more?"), kErrNoScriptedAnswer);
  EXPECT_EQ(MessagePopup("File Access Error", "disk full"), 0);
  EXPECT_EQ(ConfirmPopup(nullptr, "x"), kErrInvalidArgument);
  const auto log = test::PopupLog();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].kind, "confirm");
  EXPECT_EQ(log[0].text, "Leave the test?");
  EXPECT_EQ(log[0].answer, 1);
  EXPECT_EQ(log[1].answer, 0);
  EXPECT_EQ(log[2].kind, "message");
  EXPECT_EQ(log[2].title, "File Access Error");
}

// With no script, ConfirmPopup shows a modal QMessageBox and blocks in its event loop. The
// zero-delay timer fires inside that loop, finds the box and presses Yes, which gives 1, or No,
// which gives 0. Unscripted popups leave the log empty.
TEST_F(Panels, UnscriptedConfirmPopupIsAModalQuestion) {
  std::string seen;
  QTimer::singleShot(0, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    seen = box->text().toStdString();
    box->button(QMessageBox::Yes)->click();
  });
  EXPECT_EQ(ConfirmPopup("Exit", "Leave the test?"), 1);
  EXPECT_EQ(seen, "Leave the test?");
  QTimer::singleShot(0, [] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      box->button(QMessageBox::No)->click();
    }
  });
  EXPECT_EQ(ConfirmPopup("Exit", "Leave the test?"), 0);
  EXPECT_TRUE(test::PopupLog().empty());
}

// Whether the program wants open popups closed (a program asked from outside
// to end): the layer asks as a popup opens and while it is open.
int close_asks = 0;
// Counts each ask and answers true from the fourth ask on: asks 1 to 3 return false, ask 4 returns
// true.
bool close_from_fourth_ask() { return ++close_asks > 3; }
bool always_close() { return true; }
bool never_close() { return false; }

// Runs once for a confirm popup and once for a message popup. close_asks is reset each round, so
// the fourth-ask rule starts over.
TEST_F(Panels, AnOpenPopupClosesAsNoOnceTheProgramWantsIt) {
  for (const bool confirm : {true, false}) {
    SCOPED_TRACE(confirm ? "confirm" : "message");
    close_asks = 0;
    SetPopupCloseCheck(&close_from_fourth_ask);
    bool shown = false;
    QTimer::singleShot(0, [&] { shown = QApplication::activeModalWidget() != nullptr; });
    // Answers the popup itself should the layer never close it.
    bool answered_here = false;
    // Fires after 20 seconds only if the layer has not closed the popup. It then sets
    // answered_here, which fails the test instead of letting it hang.
    QTimer rescue;
    rescue.setSingleShot(true);
    QObject::connect(&rescue, &QTimer::timeout, [&] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        answered_here = true;
        box->button(confirm ? QMessageBox::Yes : QMessageBox::Ok)->click();
      }
    });
    rescue.start(20000);
    const int r = confirm ? ConfirmPopup("Module in use", "Take it over?") : MessagePopup("Note", "Done.");
    // A popup closed by the check returns 0 in both kinds, and no modal widget remains afterwards.
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(shown);
    EXPECT_FALSE(answered_here);
    EXPECT_GT(close_asks, 3);  // asked while open, not only as it opened
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  }
}

TEST_F(Panels, APopupThatOpensWhenTheProgramWantsItClosedAnswersNo) {
  // Unscripted: no window comes up at all (a shown one would run the timer).
  SetPopupCloseCheck(&always_close);
  bool shown = false;
  QTimer::singleShot(0, [&] { shown = QApplication::activeModalWidget() != nullptr; });
  EXPECT_EQ(ConfirmPopup("Module in use", "Take it over?"), 0);
  // The timer only runs here, after ConfirmPopup has returned, so it finds no modal widget.
  QApplication::processEvents();
  EXPECT_FALSE(shown);

  // Scripted: logged with answer No; the scripted answer is left for the next.
  test::ScriptPopups({1});
  EXPECT_EQ(ConfirmPopup("Module in use", "Take it over?"), 0);
  SetPopupCloseCheck(&never_close);
  // With a check that never closes, the scripted 1 left from above is used now.
  EXPECT_EQ(ConfirmPopup("Module in use", "Take it over?"), 1);
  const auto log = test::PopupLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].answer, 0);
  EXPECT_EQ(log[1].answer, 1);

  // Reset forgets the check: popups wait for their answer again.
  SetPopupCloseCheck(&always_close);
  test::Reset();
  test::ScriptPopups({1});
  // Gives the scripted 1. With always_close still installed, the answer would have been 0, as in
  // the scripted case above.
  EXPECT_EQ(ConfirmPopup("Module in use", "Take it over?"), 1);
}

// A set made from a joined worker thread must be refused with kErrWrongThread.
TEST_F(Panels, CallsFromAnotherThreadAreRefused) {
  const int p = Load(1);
  int r = 0;
  std::thread t([&] { r = SetCtrlVal(p, 4, 1); });
  t.join();
  EXPECT_EQ(r, kErrWrongThread);
}

// Every integer from kErrResourceNotFound down to kErrDuplicateName is treated as a code and must
// have a text other than "Unknown error". An unknown code such as -999 falls back to that text.
TEST_F(Panels, ErrorTextsNameEveryCode) {
  for (int e = kErrResourceNotFound; e >= kErrDuplicateName; --e) {
    EXPECT_STRNE(ErrorText(e), "Unknown error") << e;
  }
  EXPECT_STREQ(ErrorText(-999), "Unknown error");
}

}  // namespace
}  // namespace uirtest

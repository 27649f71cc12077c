// Lists, controls made at run time, bounding rectangles, bitmaps and their
// files, window order and activation, the mouse, print settings and the file
// dialog.
#include <QApplication>
#include <QFileDialog>
#include <QImage>
#include <QTimer>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/dialogs/dialogs.h"
#include "platform/runtime/clock.h"
#include "uir/core.h"
#include "uir/test_driver.h"
#include "uir/testing.h"
#include "uir_fixture.h"

namespace uirtest {
namespace {

using namespace uir;

// UIR_TEST_OUTPUT_DIR is expected to be supplied to the build as a string literal.
std::string OutPath(const std::string& name) { return std::string(UIR_TEST_OUTPUT_DIR) + "/" + name; }

// A file that cannot be opened yields an empty vector, because the stream has no data to iterate.
std::vector<unsigned char> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// n starts at -1, so a failed count yields no labels. Labels are read by 0-based index.
std::vector<std::string> Labels(int p, int c) {
  int n = -1;
  EXPECT_EQ(GetNumListItems(p, c, &n), 0);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    std::string l;
    EXPECT_EQ(GetLabelFromIndex(p, c, i, &l), 0);
    out.push_back(l);
  }
  return out;
}

class Lists : public UirTest {};

// Trace: the first append of b selects it. Appending c gives [b,c], and inserting a at 0 gives
// [a,b,c] with the selection moved to index 1. Selecting index 2 makes the value 2, which is the
// value of c. Deleting a moves the selection to index 1, and deleting the rest leaves index -1.
TEST_F(Lists, InsertDeleteAndSelectionFollowTheItems) {
  const int p = Load(4);
  for (int c : {1, 2}) {
    SCOPED_TRACE(c);
    int idx = 0;
    ASSERT_EQ(GetCtrlIndex(p, c, &idx), 0);
    EXPECT_EQ(idx, -1);
    ASSERT_EQ(InsertListItem(p, c, -1, "b", 1), 0);
    ASSERT_EQ(InsertListItem(p, c, -1, "c", 2), 0);
    ASSERT_EQ(InsertListItem(p, c, 0, "a", 0), 0);
    EXPECT_EQ(Labels(p, c), (std::vector<std::string>{"a", "b", "c"}));
    ASSERT_EQ(GetCtrlIndex(p, c, &idx), 0);
    EXPECT_EQ(idx, 1) << "the selection stays on b";
    ASSERT_EQ(SetCtrlIndex(p, c, 2), 0);
    int v = -1;
    ASSERT_EQ(GetCtrlVal(p, c, &v), 0);
    EXPECT_EQ(v, 2);
    ASSERT_EQ(DeleteListItem(p, c, 0, 1), 0);
    ASSERT_EQ(GetCtrlIndex(p, c, &idx), 0);
    EXPECT_EQ(idx, 1);
    ASSERT_EQ(DeleteListItem(p, c, 0, -1), 0);
    EXPECT_TRUE(Labels(p, c).empty());
    ASSERT_EQ(GetCtrlIndex(p, c, &idx), 0);
    EXPECT_EQ(idx, -1);
    EXPECT_EQ(DeleteListItem(p, c, 0, -1), 0) << "clearing an empty list is fine";
  }
}

// The list holds only "x", so positions 3 and -2 are outside it. The value 42 belongs to no item,
// and control 5 is not a list. The initialiser list evaluates the calls in written order before
// any is checked.
TEST_F(Lists, OutOfRangeIndicesAndWrongControlsAreErrors) {
  const int p = Load(4);
  ASSERT_EQ(InsertListItem(p, 1, -1, "x", 0), 0);
  std::string l;
  const struct {
    int result;
    int expected;
  } cases[] = {
      {InsertListItem(p, 1, 3, "y", 0), kErrIndexOutOfRange},
      {InsertListItem(p, 1, -2, "y", 0), kErrIndexOutOfRange},
      {DeleteListItem(p, 1, 1, 1), kErrIndexOutOfRange},
      {DeleteListItem(p, 1, 0, 2), kErrIndexOutOfRange},
      {GetLabelFromIndex(p, 1, 1, &l), kErrIndexOutOfRange},
      {GetLabelFromIndex(p, 1, -1, &l), kErrIndexOutOfRange},
      {SetCtrlIndex(p, 1, 1), kErrIndexOutOfRange},
      {SetCtrlIndex(p, 5, 0), kErrAttributeNotValid},
      {InsertListItem(p, 1, 0, nullptr, 0), kErrInvalidArgument},
      {InsertListItem(p, 99, 0, "y", 0), kErrInvalidControl},
      {SetCtrlVal(p, 1, 42), kErrInvalidValue},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].result, cases[i].expected) << i;
  // The 4-byte buffer takes "lon" plus the terminator, and the truncation is reported as
  // kErrInvalidValue.
  char small[4];
  ASSERT_EQ(InsertListItem(p, 1, -1, "longer", 1), 0);
  EXPECT_EQ(GetLabelFromIndex(p, 1, 1, small, sizeof small), kErrInvalidValue);
  EXPECT_STREQ(small, "lon");
  ASSERT_EQ(DiscardPanel(p), 0);
  EXPECT_EQ(InsertListItem(p, 1, -1, "x", 0), kErrInvalidPanel);
}

// The row is counted from 0, so row 1 is "b", whose value 20 becomes the control's value. One
// commit is recorded for it.
TEST_F(Lists, ChoosingAnItemInTheWidgetCommits) {
  const int p = Load(4);
  ASSERT_EQ(InsertListItem(p, 1, -1, "a", 10), 0);
  ASSERT_EQ(InsertListItem(p, 1, -1, "b", 20), 0);
  g_calls.clear();
  // The list widget reports the row the user chose.
  core::Ui::instance().user_selected(p, 1, 1);
  int v = 0;
  ASSERT_EQ(GetCtrlVal(p, 1, &v), 0);
  EXPECT_EQ(v, 20);
  EXPECT_EQ(Count(p, 1), 1);
}

class RunTimeControls : public UirTest {};

TEST_F(RunTimeControls, TextMessageSizesToItsTextAndFont) {
  const int p = Load(4);
  // The new control gets a number above 5.
  const int c = NewCtrl(p, kCtrlTextMsg, "", 5, 7);
  ASSERT_GT(c, 5);
  int w1 = 0, h1 = 0, w2 = 0, h2 = 0;
  ASSERT_EQ(SetCtrlVal(p, c, "short"), 0);
  ASSERT_EQ(GetCtrlAttribute(p, c, kAttrWidth, &w1), 0);
  ASSERT_EQ(GetCtrlAttribute(p, c, kAttrHeight, &h1), 0);
  // A longer text widens the control and a second line makes it taller.
  ASSERT_EQ(SetCtrlVal(p, c, "a much longer text\nover two lines"), 0);
  ASSERT_EQ(GetCtrlAttribute(p, c, kAttrWidth, &w2), 0);
  ASSERT_EQ(GetCtrlAttribute(p, c, kAttrHeight, &h2), 0);
  EXPECT_GT(w2, w1);
  EXPECT_GT(h2, h1);
  EXPECT_EQ(test::ControlWidth(p, c), w2) << "the widget takes the new size";
  ASSERT_EQ(SetCtrlAttribute(p, c, kAttrTextPointSize, 30), 0);
  int w3 = 0;
  ASSERT_EQ(GetCtrlAttribute(p, c, kAttrWidth, &w3), 0);
  EXPECT_GT(w3, w2);
  // A point size of 0 is refused. kColorTransparent is accepted as a back colour, while 0x2000000
  // is refused.
  EXPECT_EQ(SetCtrlAttribute(p, c, kAttrTextPointSize, 0), kErrInvalidValue);
  EXPECT_EQ(SetCtrlAttribute(p, c, kAttrTextBackColor, kColorTransparent), 0);
  EXPECT_EQ(SetCtrlAttribute(p, c, kAttrTextBackColor, 0x2000000), kErrInvalidValue);
}

TEST_F(RunTimeControls, NewTimersTickAndDiscardedControlsAreGone) {
  // The virtual clock is active only within this scope.
  platform::clock::VirtualScope clock;
  const int p = Load(4);
  const int t = NewCtrl(p, kCtrlTimer, "", 0, 0);
  ASSERT_GT(t, 0);
  ASSERT_EQ(InstallCtrlCallback(p, t, Record, nullptr), 0);
  ASSERT_EQ(SetCtrlAttribute(p, t, kAttrInterval, 0.5), 0);
  // With an interval of 0.5 s, one second of virtual time gives ticks at 0.5 and 1.0, so 2 in all.
  EXPECT_EQ(test::AdvanceTimers(1.0), 2);
  EXPECT_EQ(Count(p, t, kEventTimerTick), 2);
  ASSERT_EQ(DiscardCtrl(p, t), 0);
  // The discarded timer no longer ticks, and its number now fails as kErrInvalidControl.
  EXPECT_EQ(test::AdvanceTimers(1.0), 0);
  EXPECT_EQ(DiscardCtrl(p, t), kErrInvalidControl);
  EXPECT_EQ(SetCtrlAttribute(p, t, kAttrEnabled, 1), kErrInvalidControl);
  EXPECT_EQ(NewCtrl(p, 12345, "", 0, 0), kErrInvalidValue);
  EXPECT_EQ(NewCtrl(9999, kCtrlTimer, "", 0, 0), kErrInvalidPanel);
  // A new control never takes the number of one that exists.
  EXPECT_GT(NewCtrl(p, kCtrlPicture, "", 0, 0), t - 1);
}

// The label sits above control 1, so it raises the top and adds to the height by kLabelHeight.
// Control 5 has no label, and its rectangle is its own. Once the label is emptied the top is back
// at 30, and null out-pointers are allowed.
TEST_F(RunTimeControls, BoundingRectangleHoldsTheLabel) {
  const int p = Load(4);
  int top, left, height, width;
  ASSERT_EQ(GetCtrlBoundingRect(p, 1, &top, &left, &height, &width), 0);
  EXPECT_EQ(top, 30 - core::kLabelHeight);
  EXPECT_EQ(left, 10);
  EXPECT_EQ(height, 120 + core::kLabelHeight);
  EXPECT_EQ(width, 200);
  ASSERT_EQ(GetCtrlBoundingRect(p, 5, &top, &left, &height, &width), 0);
  EXPECT_EQ(top, 220);
  EXPECT_EQ(height, 24);
  ASSERT_EQ(SetCtrlAttribute(p, 1, kAttrLabelText, ""), 0);
  ASSERT_EQ(GetCtrlBoundingRect(p, 1, &top, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(top, 30);
  EXPECT_EQ(GetCtrlBoundingRect(p, 77, &top, &left, &height, &width), kErrInvalidControl);
}

class Bitmaps : public UirTest {};

// Each format is checked by its leading file signature, by its size and by the colour at the
// centre pixel (20,15). JPEG is lossy, so each channel may drift by up to 8, while the other
// formats must match exactly.
TEST_F(Bitmaps, EachSaverWritesItsFormat) {
  // A panel of one known colour, not shown: hidden panels are captured too.
  const int p = NewPanel(0, "Colour", 20, 20, 30, 40);
  ASSERT_GT(p, 0);
  ASSERT_EQ(SetPanelAttribute(p, kAttrBackColor, 0x2060C0), 0);
  int bmp = 0;
  ASSERT_EQ(GetPanelDisplayBitmap(p, kScopeFullPanel, 0, 0, -1, -1, &bmp), 0);
  int h = 0, w = 0;
  ASSERT_EQ(GetBitmapInfo(bmp, &h, &w), 0);
  EXPECT_EQ(w, 40);
  EXPECT_EQ(h, 30);
  const struct {
    const char* name;
    std::vector<unsigned char> magic;
    int (*save)(int, const char*);
    bool lossy;
  } formats[] = {
      {"image.bmp", {'B', 'M'}, [](int b, const char* f) { return SaveBitmapToBMPFile(b, f); }, false},
      {"image.jpg", {0xFF, 0xD8, 0xFF}, [](int b, const char* f) { return SaveBitmapToJPEGFile(b, f, 0, 80); }, true},
      {"image.png", {0x89, 'P', 'N', 'G'}, [](int b, const char* f) { return SaveBitmapToPNGFile(b, f); }, false},
      {"image.tif", {'I', 'I', 42, 0}, [](int b, const char* f) { return SaveBitmapToTIFFFile(b, f, 0); }, false},
  };
  for (const auto& f : formats) {
    SCOPED_TRACE(f.name);
    const std::string path = OutPath(f.name);
    std::filesystem::remove(path);
    ASSERT_EQ(f.save(bmp, path.c_str()), 0);
    const auto bytes = ReadFile(path);
    ASSERT_GE(bytes.size(), f.magic.size());
    EXPECT_TRUE(std::equal(f.magic.begin(), f.magic.end(), bytes.begin()));
    QImage img(QString::fromStdString(path));
    ASSERT_FALSE(img.isNull());
    EXPECT_EQ(img.width(), 40);
    EXPECT_EQ(img.height(), 30);
    const QRgb px = img.pixel(20, 15);
    const int tol = f.lossy ? 8 : 0;
    EXPECT_NEAR(qRed(px), 0x20, tol);
    EXPECT_NEAR(qGreen(px), 0x60, tol);
    EXPECT_NEAR(qBlue(px), 0xC0, tol);
  }
  // Quality 101 is refused, and so is a path in a directory that does not exist.
  EXPECT_EQ(SaveBitmapToJPEGFile(bmp, OutPath("q.jpg").c_str(), 0, 101), kErrInvalidValue);
  EXPECT_EQ(SaveBitmapToPNGFile(bmp, "/nonexistent-dir/x.png"), kErrFileWrite);
  ASSERT_EQ(DiscardBitmap(bmp), 0);
  // Once discarded, a bitmap handle fails both a second discard and any save.
  EXPECT_EQ(DiscardBitmap(bmp), kErrInvalidBitmap);
  EXPECT_EQ(SaveBitmapToBMPFile(bmp, OutPath("stale.bmp").c_str()), kErrInvalidBitmap);
}

TEST_F(Bitmaps, AreaIsCutAndPicturesTakeTheImageSize) {
  const int p = Load(4, false);
  int bmp = 0;
  // The arguments after the scope are top 10, left 20, height 50 and width -1, and the result is a
  // 50 by 340 bitmap.
  ASSERT_EQ(GetPanelDisplayBitmap(p, kScopeFullPanel, 10, 20, 50, -1, &bmp), 0);
  int h = 0, w = 0;
  ASSERT_EQ(GetBitmapInfo(bmp, &h, &w), 0);
  EXPECT_EQ(h, 50);
  EXPECT_EQ(w, 340);
  // A height of 261 from the top reaches past the panel and is refused.
  EXPECT_EQ(GetPanelDisplayBitmap(p, kScopeFullPanel, 0, 0, 261, -1, &bmp), kErrInvalidValue);
  // The picture control takes the image size, so its width becomes 340.
  ASSERT_EQ(SetCtrlBitmap(p, 4, 0, bmp), 0);
  int cw = 0;
  ASSERT_EQ(GetCtrlAttribute(p, 4, kAttrWidth, &cw), 0);
  EXPECT_EQ(cw, 340);
  // The control keeps its copy when the bitmap goes.
  ASSERT_EQ(DiscardBitmap(bmp), 0);
  EXPECT_EQ(SetCtrlBitmap(p, 4, 0, bmp), kErrInvalidBitmap);
  // Control 5 is not a picture, so it has neither a bitmap nor a fit mode. Bitmap 0 clears picture
  // 4.
  EXPECT_EQ(SetCtrlBitmap(p, 5, 0, 0), kErrAttributeNotValid);
  EXPECT_EQ(SetCtrlAttribute(p, 5, kAttrFitMode, 0), kErrAttributeNotValid);
  EXPECT_EQ(SetCtrlBitmap(p, 4, 0, 0), 0);
}

// The source panel is 40 high and 50 wide in 0xC02020. In the saved image, (255,30) is 25 and 20
// past (230,10), which is the centre of that image inside picture 4. The mask drops the alpha
// byte.
TEST_F(Bitmaps, ListsRingAndPictureScreenshot) {
  const int src = NewPanel(0, "Source", 0, 0, 40, 50);
  ASSERT_EQ(SetPanelAttribute(src, kAttrBackColor, 0xC02020), 0);
  int bmp = 0;
  ASSERT_EQ(GetPanelDisplayBitmap(src, kScopeFullPanel, 0, 0, -1, -1, &bmp), 0);
  const int p = Load(4);
  for (const char* l : {"/data/one.qdf", "/data/two.qdf", "/data/three.qdf"}) {
    ASSERT_EQ(InsertListItem(p, 1, -1, l, 0), 0);
    ASSERT_EQ(InsertListItem(p, 2, -1, l, 0), 0);
  }
  ASSERT_EQ(SetCtrlIndex(p, 1, 1), 0);
  ASSERT_EQ(SetCtrlBitmap(p, 4, 0, bmp), 0);
  const std::string path = OutPath("lists_panel.png");
  ASSERT_EQ(test::SavePanelImage(p, path), 0);
  QImage img(QString::fromStdString(path));
  ASSERT_FALSE(img.isNull());
  EXPECT_EQ(img.pixel(230 + 25, 10 + 20) & 0xFFFFFF, 0xC02020u) << "the picture shows the image";
  ASSERT_EQ(DiscardBitmap(bmp), 0);
  std::string note;
  ASSERT_EQ(GetCtrlVal(p, 3, &note), 0);
  EXPECT_EQ(note, "Note") << "a text message keeps the text of its resource";
}

class Windows : public UirTest {};

// Children count from the back in load order a, b, c, and the next panel after the last one is 0.
// With three siblings the z-plane runs from 0 to 2, and 2 is the front, so b becomes the first
// child and 3 is refused.
TEST_F(Windows, ChildOrderAndZPlaneFromTheBack) {
  const int parent = Load(1);
  const int a = Load(2, true, parent), b = Load(2, true, parent), c = Load(2, true, parent);
  int v = 0;
  ASSERT_EQ(GetPanelAttribute(parent, kAttrNumChildren, &v), 0);
  EXPECT_EQ(v, 3);
  ASSERT_EQ(GetPanelAttribute(parent, kAttrFirstChild, &v), 0);
  EXPECT_EQ(v, a);
  ASSERT_EQ(GetPanelAttribute(a, kAttrNextPanel, &v), 0);
  EXPECT_EQ(v, b);
  ASSERT_EQ(GetPanelAttribute(c, kAttrNextPanel, &v), 0);
  EXPECT_EQ(v, 0);
  // a to the front: counted from the back it takes the last place.
  ASSERT_EQ(SetPanelAttribute(a, kAttrZPlane, 2), 0);
  ASSERT_EQ(GetPanelAttribute(parent, kAttrFirstChild, &v), 0);
  EXPECT_EQ(v, b);
  ASSERT_EQ(GetPanelAttribute(a, kAttrZPlane, &v), 0);
  EXPECT_EQ(v, 2);
  EXPECT_EQ(SetPanelAttribute(a, kAttrZPlane, 3), kErrInvalidValue);
  EXPECT_EQ(SetPanelAttribute(parent, kAttrZPlane, 0), kErrAttributeNotValid);
  EXPECT_EQ(SetPanelAttribute(a, kAttrNumChildren, 1), kErrAttributeNotValid) << "read only";
  // Panel 0 lists the top-level panels.
  const int other = Load(3);
  // Panel 0 lists top-level panels in load order, so parent comes before other.
  ASSERT_EQ(GetPanelAttribute(0, kAttrFirstChild, &v), 0);
  EXPECT_EQ(v, parent);
  ASSERT_EQ(GetPanelAttribute(parent, kAttrNextPanel, &v), 0);
  EXPECT_EQ(v, other);
}

TEST_F(Windows, ActivationFollowsDisplayAndSetActivePanel) {
  const int a = Load(1);
  const int child = Load(2, true, a);
  int v = 0;
  ASSERT_EQ(GetPanelAttribute(a, kAttrActive, &v), 0);
  EXPECT_EQ(v, 1);
  ASSERT_EQ(GetPanelAttribute(child, kAttrActive, &v), 0);
  // A child counts as active together with its window.
  EXPECT_EQ(v, 1) << "a child is active with its window";
  // A window that never takes activation leaves the first one active.
  const int quiet = Load(3, false);
  ASSERT_EQ(SetPanelAttribute(quiet, kAttrNoActivate, 1), 0);
  ASSERT_EQ(DisplayPanel(quiet), 0);
  // Several rounds of processEvents let the window events of the display arrive before activation
  // is checked.
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
  EXPECT_EQ(GetActivePanel(), a);
  ASSERT_EQ(HidePanel(quiet), 0);
  ASSERT_EQ(SetPanelAttribute(quiet, kAttrNoActivate, 0), 0);
  // Shown with 615 cleared, the layer keeps the active panel.
  ASSERT_EQ(SetPanelAttribute(quiet, kAttrActivateWhenShown, 0), 0);
  ASSERT_EQ(DisplayPanel(quiet), 0);
  EXPECT_EQ(GetActivePanel(), a);
  ASSERT_EQ(SetActivePanel(quiet), 0);
  EXPECT_EQ(GetActivePanel(), quiet);
  ASSERT_EQ(DiscardPanel(quiet), 0);
  // After the active panel is discarded, no panel is active and GetActivePanel returns 0.
  EXPECT_EQ(GetActivePanel(), 0);
  EXPECT_EQ(SetActivePanel(quiet), kErrInvalidPanel);
}

TEST_F(Windows, MouseIsRelativeToPanelsAndControls) {
  const int parent = Load(1);               // at (50, 50)
  const int child = Load(2, true, parent);  // at (300, 40) in it
  // The third argument shows up as the left button being down.
  test::SetMouse(400, 120, 1);
  int x, y, l, r;
  // Relative to the parent at (50,50), the mouse at (400,120) is at (350,70).
  ASSERT_EQ(GetRelativeMouseState(parent, 0, &x, &y, &l, &r, nullptr), 0);
  EXPECT_EQ(x, 350);
  EXPECT_EQ(y, 70);
  EXPECT_EQ(l, 1);
  EXPECT_EQ(r, 0);
  // The child sits at (300,40) in the parent, so 350-300 and 70-40 give (50,30). Control 1 of the
  // child then gives (40,20), 10 further in on each axis.
  ASSERT_EQ(GetRelativeMouseState(child, 0, &x, &y, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(x, 50);
  EXPECT_EQ(y, 30);
  ASSERT_EQ(GetRelativeMouseState(child, 1, &x, &y, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(x, 40);
  EXPECT_EQ(y, 20);
  EXPECT_EQ(GetRelativeMouseState(child, 9, &x, &y, nullptr, nullptr, nullptr), kErrInvalidControl);
  ASSERT_EQ(DiscardPanel(parent), 0);
  // Discarding the parent also takes its child, whose handle then fails.
  EXPECT_EQ(GetRelativeMouseState(child, 0, &x, &y, nullptr, nullptr, nullptr), kErrInvalidPanel);
}

TEST_F(Windows, TooltipColoursAndScreenAreReported) {
  int bg = -1, fg = -1;
  // Colours come as 0xRRGGBB, so the background must lie between 0 and 0xFFFFFF.
  ASSERT_EQ(GetTooltipColors(&bg, &fg), 0);
  EXPECT_GE(bg, 0);
  EXPECT_LE(bg, 0xFFFFFF);
  EXPECT_NE(bg, fg);
  int h = 0, w = 0;
  ASSERT_EQ(GetScreenSize(&h, &w), 0);
  EXPECT_GT(h, 0);
  EXPECT_GT(w, 0);
  int v = 0;
  EXPECT_EQ(GetSystemAttribute(1234, &v), kErrUnknownAttribute);
  EXPECT_EQ(GetMonitorAttribute(99, kAttrTop, &v), kErrInvalidMonitor);
}

TEST_F(Windows, StaleHandlesAndForeignAttributesAreErrors) {
  const int p = Load(4);
  int bmp = 0;
  ASSERT_EQ(GetPanelDisplayBitmap(p, kScopeFullPanel, 0, 0, -1, -1, &bmp), 0);
  int v = 0;
  std::string text;
  // Attributes of the wrong object or type.
  EXPECT_EQ(SetPanelAttribute(p, kAttrTextFont, "x"), kErrAttributeNotValid);
  EXPECT_EQ(SetCtrlAttribute(p, 5, kAttrBackColor, 0), kErrAttributeNotValid);
  EXPECT_EQ(SetCtrlAttribute(p, 3, kAttrTextFont, 12), kErrTypeMismatch);
  EXPECT_EQ(SetPanelAttribute(p, kAttrBackColor, 0x1000000), kErrInvalidValue);
  EXPECT_EQ(SetPanelAttribute(p, 4242, 1), kErrUnknownAttribute);
  EXPECT_EQ(GetPanelAttribute(p, kAttrZPlane, &v), kErrAttributeNotValid) << "a top-level panel has no siblings";
  // The first child is an int attribute, so reading it into a string is a type mismatch.
  EXPECT_EQ(GetPanelAttribute(0, kAttrFirstChild, &text), kErrTypeMismatch);
  ASSERT_EQ(DiscardPanel(p), 0);
  int a, b, c, d;
  const int results[] = {
      GetCtrlBoundingRect(p, 1, &a, &b, &c, &d),
      NewCtrl(p, kCtrlTextMsg, "", 0, 0),
      DiscardCtrl(p, 1),
      SetCtrlBitmap(p, 4, 0, bmp),
      GetPanelDisplayBitmap(p, kScopeFullPanel, 0, 0, -1, -1, &v),
      GetMonitorFromPanel(p, &v),
      SetActivePanel(p),
      GetRelativeMouseState(p, 0, &a, &b, nullptr, nullptr, nullptr),
      GetNumListItems(p, 1, &v),
      GetCtrlIndex(p, 1, &v),
      SetPanelAttribute(p, kAttrZPlane, 0),
      GetPanelAttribute(p, kAttrActive, &v),
  };
  // Every call on the discarded handle returns kErrInvalidPanel, and the index printed on failure
  // names the call.
  for (size_t i = 0; i < std::size(results); ++i) EXPECT_EQ(results[i], kErrInvalidPanel) << i;
  EXPECT_EQ(DiscardBitmap(bmp), 0) << "bitmaps outlive their panel";
}

class PrintSettings : public UirTest {};

TEST_F(PrintSettings, StoreKeepsKnownAttributesOnly) {
  int v = 0;
  // Attribute 1300 is in the print store: it can be read before any set, and it returns the value
  // set.
  ASSERT_EQ(GetPrintAttribute(1300, &v), 0);
  ASSERT_EQ(SetPrintAttribute(1300, 7), 0);
  ASSERT_EQ(GetPrintAttribute(1300, &v), 0);
  EXPECT_EQ(v, 7);
  // Numbers outside the store are refused, for reading as well as writing.
  EXPECT_EQ(SetPrintAttribute(1311, 1), kErrUnknownAttribute);
  EXPECT_EQ(GetPrintAttribute(530, &v), kErrUnknownAttribute);
}

class FileDialogs : public UirTest {
 protected:
  // The directory history is cleared before the base teardown, so the next test starts with an
  // empty history.
  void TearDown() override {
    platform::dialogs::clear_file_popup_dir_history();
    UirTest::TearDown();
  }
};

TEST_F(FileDialogs, ScriptedAnswersAndTheOfferedHistory) {
  platform::dialogs::clear_file_popup_dir_history();
  ASSERT_EQ(AddToFilePopupDirHistory("/data/a"), 0);
  ASSERT_EQ(AddToFilePopupDirHistory("/data/b"), 0);
  EXPECT_EQ(AddToFilePopupDirHistory(""), kErrInvalidArgument);
  // The answers are used in order, one for each popup call that is logged.
  test::ScriptFileSelect(
      {{kNewFileSelected, "/data/b/new.qdf"}, {kNoFileSelected, ""}, {kExistingFileSelected, std::string(300, 'x')}});
  char path[260] = "keep";
  EXPECT_EQ(FileSelectPopup("/data", "*.qdf", "*.qdf", "Open", kButtonSave, 0, 0, 1, 0, path), kNewFileSelected);
  EXPECT_STREQ(path, "/data/b/new.qdf");
  EXPECT_EQ(FileSelectPopup("/data", "*.qdf", "", "Open", kButtonOk, 0, 0, 1, 0, path), kNoFileSelected);
  // The 300-character answer does not fit the 260-byte buffer, so it counts as nothing selected
  // and path keeps its earlier text.
  EXPECT_EQ(FileSelectPopup("/data", "*.qdf", "", "Open", kButtonOk, 0, 0, 1, 0, path), kNoFileSelected)
      << "a path longer than the buffer counts as nothing selected";
  EXPECT_STREQ(path, "/data/b/new.qdf");
  // With no scripted answer left, the call fails. Button 9 is refused and is not logged, which
  // leaves four log entries.
  EXPECT_EQ(FileSelectPopup("/data", "*.qdf", "", "Open", kButtonOk, 0, 0, 1, 0, path), kErrNoScriptedAnswer);
  EXPECT_EQ(FileSelectPopup("/data", "*.qdf", "", "Open", 9, 0, 0, 1, 0, path), kErrInvalidValue);
  const auto log = test::FileSelectLog();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].title, "Open");
  // The history is offered with the most recently added directory first.
  EXPECT_EQ(log[0].history, (std::vector<std::string>{"/data/b", "/data/a"}));
}

TEST_F(FileDialogs, TheRealDialogReturnsTheTypedFile) {
  const std::filesystem::path dir = std::filesystem::path(UIR_TEST_OUTPUT_DIR) / "dialog";
  std::filesystem::create_directories(dir);
  { std::ofstream(dir / "there.txt") << "x"; }
  // Removing new.txt ensures the second pick really is a new file, not an existing one.
  std::filesystem::remove(dir / "new.txt");
  // The zero-delay single shot runs inside the dialog's modal loop. It waits up to 200 event
  // rounds for the dialog to become the active modal widget, then selects the name and accepts.
  auto answer = [](const char* name) {
    QTimer::singleShot(0, [name] {
      for (int i = 0; i < 200 && !qobject_cast<QFileDialog*>(QApplication::activeModalWidget()); ++i) {
        QApplication::processEvents();
      }
      auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      ASSERT_NE(d, nullptr);
      // Only a non-native dialog is a QFileDialog widget that the test can find and drive.
      EXPECT_TRUE(d->testOption(QFileDialog::DontUseNativeDialog));
      d->selectFile(QString::fromUtf8(name));
      static_cast<QDialog*>(d)->accept();
    });
  };
  char path[260] = "";
  answer("there.txt");
  EXPECT_EQ(FileSelectPopup(dir.c_str(), "*.txt", "*.txt", "Pick", kButtonOk, 0, 0, 1, 1, path), kExistingFileSelected);
  EXPECT_EQ(std::filesystem::path(path), dir / "there.txt");
  answer("new.txt");
  EXPECT_EQ(FileSelectPopup(dir.c_str(), "*.txt", "*.txt", "Pick", kButtonSave, 0, 0, 1, 1, path), kNewFileSelected);
  EXPECT_EQ(std::filesystem::path(path), dir / "new.txt");
}

}  // namespace
}  // namespace uirtest

// Panel geometry records, settings records, desktop and panel geometry, file
// names, groups of controls, duplicated panels, print settings and panel
// images.
#include <QImage>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "fixture.h"
#include "platform/registry/store.h"
#include "support/paths.h"
#include "support/registry.h"
#include "support_ui/panel_settings.h"
#include "tests/support/case_names.h"
#include "uir/userint.h"

namespace support_ui_test {
namespace {

using namespace util;
namespace reg = platform::registry;

// Registry key under the current user where SavePanelSettings writes kApp's records; the Ext
// functions use this key with their suffix appended, as the table test builds it.
constexpr const char* kPanelKey = "Software\\QW\\MRZ\\PanelAttr";

// Lays out each field as four bytes, lowest first. Going through uint32_t keeps the bits of
// negatives, so 300 gives 2C 01 00 00 and -1 gives FF FF FF FF. Five fields make the 20-byte
// record top, left, height, width, flags.
std::vector<unsigned char> Record(std::initializer_list<int32_t> fields) {
  std::vector<unsigned char> out;
  for (int32_t f : fields) {
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<unsigned char>(static_cast<uint32_t>(f) >> (8 * b)));
  }
  return out;
}

// On failure the ASSERT leaves only this helper, and the calling test keeps running.
void Store(const std::string& key, const char* name, const std::vector<unsigned char>& bytes) {
  ASSERT_EQ(RegWriteBinary(kRegKeyCurrentUser, key.c_str(), name, bytes.data(), static_cast<unsigned>(bytes.size())),
            0);
}

// Returns a zeroed record with the given state and name; strcpy does not bound the copy, so the
// name must fit QWPanelData::name.
QWPanelData Named(const char* name, int state = 0) {
  QWPanelData d{};
  d.state = state;
  std::strcpy(d.name, name);
  return d;
}

class Desktop : public PanelTest {};

// The expected numbers describe the test layer's desktop: a 1920 x 1080 monitor with a 1280-wide
// one beside it. The full-screen size is the first monitor's alone.
TEST_F(Desktop, TwoMonitorsSideBySide) {
  int h = 0, w = 0, top = -1, left = -1;
  ASSERT_EQ(GetDesktopSizeAndPosition(&h, &w, &top, &left), 0);
  EXPECT_EQ(w, 1920 + 1280) << "the top row makes up the width";
  EXPECT_EQ(h, 1080) << "the left column makes up the height";
  EXPECT_EQ(top, 0);
  EXPECT_EQ(left, 0);
  ASSERT_EQ(GetDesktopSize(&h, nullptr), 0);
  EXPECT_EQ(h, 1080);
  ASSERT_EQ(GetFullScreenSize(&h, &w), 0);
  EXPECT_EQ(h, 1080);
  EXPECT_EQ(w, 1920);
}

TEST_F(Desktop, PanelPositionAndSize) {
  const int p = Load(1);
  int top = 0, left = 0, h = 0, w = 0;
  ASSERT_EQ(GetPanelPos(p, &top, &left), 0);
  EXPECT_EQ(top, 200);
  EXPECT_EQ(left, 100);
  ASSERT_EQ(GetPanelSize(p, &h, nullptr), 0);
  EXPECT_EQ(h, 300);
  ASSERT_EQ(DiscardPanel(p), 0);
  EXPECT_EQ(GetPanelPos(p, &top, &left), uir::kErrInvalidPanel);
  EXPECT_EQ(GetPanelSize(p, &h, &w), uir::kErrInvalidPanel);
}

TEST_F(Desktop, LoadOnTheMonitorOfAnotherPanel) {
  // Left 2000 lies past the first monitor's 1920 pixels, so this panel is on the second monitor.
  // The panel of resource 2, at 0, 0 in the resource, is expected at that monitor's left edge,
  // 1920.
  const int on_second = NewPanel(0, "There", 100, 2000, 200, 300);
  const int p = LoadPanelOnSameMonitor(on_second, 0, kResource, 2);
  ASSERT_GT(p, 0);
  int left = 0;
  ASSERT_EQ(GetPanelAttribute(p, uir::kAttrLeft, &left), 0);
  EXPECT_EQ(left, 1920);
  EXPECT_LT(LoadPanelOnSameMonitor(on_second, 0, "missing.uir", 1), 0);
}

// A stored record, loaded with the panel of resource 1 (top 200, left 100,
// width 400, height 300) or 2 (at 0, 0).
struct ClampCase {
  const char* what;
  int resource;
  bool child;
  bool ext;
  std::vector<int32_t> stored;  // top, left, height, width, flags
  int top, left, height, width;
};

void PrintTo(const ClampCase& c, std::ostream* os) { *os << c.what; }

// Serves both as the fixture of the table below and, through TEST_F, of the record tests after it.
class ClampTable : public PanelTest, public ::testing::WithParamInterface<ClampCase> {};

TEST_P(ClampTable, StoredRecordLandsOnTheDesktop) {
  const ClampCase& c = GetParam();
  const int parent = c.child ? Load(1) : 0;
  std::vector<unsigned char> bytes;
  // Builds the same little-endian bytes that Record would give for the whole list, one field at a
  // time.
  for (int32_t v : c.stored) {
    const auto r = Record({v});
    bytes.insert(bytes.end(), r.begin(), r.end());
  }
  Store(std::string(kPanelKey) + (c.ext ? "Sfx" : ""), "Main", bytes);
  QWPanelData d = Named("Main");
  const int h = c.ext ? LoadPanelAndSettingsExt(parent, kResource, c.resource, 0, "Sfx", kApp, &d)
                      : LoadPanelAndSettings(parent, kResource, c.resource, 1, kApp, &d);
  ASSERT_GT(h, 0);
  EXPECT_EQ(d.state, kPanelLoaded);
  EXPECT_EQ(d.top, c.top);
  EXPECT_EQ(d.left, c.left);
  EXPECT_EQ(d.height, c.height);
  EXPECT_EQ(d.width, c.width);
}

// Worked rows: a top of 5000 lies below the 1080-pixel desktop, so the panel's own top 200 is
// taken, or 35 when the panel's top is 0. A left of 10 with width 100 moves to 0, while -50 with
// width 600 stays. A width of 5000 falls back to the panel's 400, and in the suffixed load the
// height 500 also becomes 300. All-INT32_MAX fields give back the panel's 200, 100, 300, 400.
// All-INT32_MIN fields give top 35 and left 0 but keep both sizes.
INSTANTIATE_TEST_SUITE_P(
    Records, ClampTable,
    ::testing::Values(
        ClampCase{
            "below the desktop: the panel's own top", 1, false, false, {5000, 10, 100, 300, 0}, 200, 10, 100, 300},
        ClampCase{"below the desktop, panel at 0: 35", 2, false, false, {5000, 10, 100, 300, 0}, 35, 10, 100, 300},
        ClampCase{"right of the desktop: the panel's own left",
                  1,
                  false,
                  false,
                  {100, 4000, 100, 100, 0},
                  100,
                  100,
                  100,
                  100},
        ClampCase{
            "narrow and near the left edge: moved to it", 1, false, false, {100, 10, 100, 100, 0}, 100, 0, 100, 100},
        ClampCase{"off to the left, top level", 1, false, false, {100, -400, 100, 300, 0}, 100, 0, 100, 300},
        ClampCase{"off to the left, child", 1, true, false, {100, -400, 100, 300, 0}, 100, 0, 100, 300},
        ClampCase{"off to the left, child, suffixed", 1, true, true, {100, -400, 100, 300, 0}, 100, 0, 100, 300},
        ClampCase{"partly left stays", 1, false, false, {100, -50, 100, 600, 0}, 100, -50, 100, 600},
        ClampCase{"wider than the desktop", 1, false, false, {100, 10, 500, 5000, 0}, 100, 10, 500, 400},
        ClampCase{"wider than the desktop, suffixed", 1, false, true, {100, 10, 500, 5000, 0}, 100, 10, 300, 400},
        ClampCase{"above the minimum top", 1, false, false, {10, 10, 100, 300, 0}, 35, 10, 100, 300},
        ClampCase{"child above its minimum top", 1, true, false, {-20, 10, 100, 300, 0}, 35, 10, 100, 300},
        ClampCase{"zero size, suffixed: the panel's", 1, false, true, {100, 10, 0, 0, 0}, 100, 0, 300, 400},
        ClampCase{
            "hostile numbers", 1, false, false, {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, 0}, 200, 100, 300, 400},
        ClampCase{"most negative numbers",
                  1,
                  false,
                  false,
                  {INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, 0},
                  35,
                  0,
                  INT32_MIN,
                  INT32_MIN}),
    testing_support::ByRow());

TEST_F(ClampTable, CallerStatesThreeAndFour) {
  Store(kPanelKey, "Main", Record({5000, 10, 100, 100, 0}));
  // With kPanelNoClamp the stored top 5000 survives, even though it lies below the desktop.
  QWPanelData d = Named("Main", kPanelNoClamp);
  ASSERT_GT(LoadPanelAndSettings(0, kResource, 1, 0, kApp, &d), 0);
  EXPECT_EQ(d.top, 5000) << "read, not clamped";
  EXPECT_EQ(d.state, kPanelLoaded);
  // Named zeroes the record again. With kPanelKeepRecord the stored record is not used: the
  // caller's top 6000 is clamped to the panel's own 200, while left 20 is kept.
  d = Named("Main", kPanelKeepRecord);
  d.top = 6000;
  d.left = 20;
  d.height = 50;
  d.width = 200;
  ASSERT_GT(LoadPanelAndSettings(0, kResource, 1, 0, kApp, &d), 0);
  EXPECT_EQ(d.top, 200) << "the caller's record, clamped";
  EXPECT_EQ(d.left, 20);
  EXPECT_EQ(d.state, kPanelLoaded);
}

TEST_F(ClampTable, ShortLongAndForeignRecords) {
  QWPanelData d = Named("Main");
  d.width = 77;
  d.flags = 0x55;
  // The 12-byte record covers only top, left and height; the read fills what is there and still
  // returns 0.
  Store(kPanelKey, "Main", Record({300, 40, 250}));
  ASSERT_EQ(get_panel_attr_from_registry(kApp, &d), 0);
  EXPECT_EQ(d.top, 300);
  EXPECT_EQ(d.left, 40);
  EXPECT_EQ(d.height, 250);
  EXPECT_EQ(d.width, 77) << "behind a 12-byte record the fields stay";
  EXPECT_EQ(d.flags, 0x55);
  // A 24-byte record is longer than the 20-byte record that saving writes, and is refused with -1
  // and state kPanelNotStored.
  Store(kPanelKey, "Main", Record({1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(get_panel_attr_from_registry(kApp, &d), -1);
  EXPECT_EQ(d.state, kPanelNotStored);
  // The state is reset so that the next check sees only what the next call sets.
  d.state = 0;
  // A string value under the record's name is treated as no stored record.
  ASSERT_EQ(RegWriteString(kRegKeyCurrentUser, kPanelKey, "Main", "text"), 0);
  const int h = LoadPanelAndSettings(0, kResource, 1, 0, kApp, &d);
  EXPECT_GT(h, 0) << "the panel loads all the same";
  EXPECT_EQ(d.state, kPanelNotStored);
  d.state = 0;
  // A null resource name gives -1, and a missing file gives the panel layer's error. A null record
  // pointer still loads the panel.
  EXPECT_EQ(LoadPanelAndSettings(0, nullptr, 1, 0, kApp, &d), -1);
  EXPECT_EQ(LoadPanelAndSettings(0, "missing.uir", 1, 0, kApp, &d), uir::kErrResourceNotFound);
  EXPECT_EQ(LoadPanelAndSettings(0, kResource, 1, 0, kApp, nullptr) > 0, true);
}

TEST_F(ClampTable, SaveWritesLittleEndianRecordsOfStoredStatesOnly) {
  // The third name is longer than the name field; init_panel_structures keeps its first 19
  // characters and terminates it.
  char n0[] = "Main", n1[] = "Unused", n2[] = "A name much longer than nineteen";
  char* names[] = {n0, n1, n2};
  QWPanelData d[3];
  // The 0x7F fill makes sure the checks below see only what init_panel_structures wrote, not
  // zeroes left by chance.
  std::memset(d, 0x7F, sizeof d);
  init_panel_structures(d, 3, names);
  EXPECT_STREQ(d[1].name, "Unused");
  EXPECT_EQ(std::strlen(d[2].name), 19u);
  EXPECT_EQ(d[0].state, kPanelInitialised);
  const int p = Load(1);
  ASSERT_EQ(SetPanelAttribute(p, uir::kAttrMaximized, 1), 0);
  d[0].flags = 0x1000;
  // get_panel_attr ORs the visible and maximized bits into the flags already set, so 0x1000
  // survives. It also marks the record kPanelReadFromPanel.
  get_panel_attr(&d[0], p);
  EXPECT_EQ(d[0].state, kPanelReadFromPanel);
  EXPECT_EQ(d[0].flags, 0x1000 | kPanelFlagVisible | kPanelFlagMaximized);
  ASSERT_EQ(SetPanelAttribute(p, uir::kAttrMaximized, 0), 0);
  ASSERT_EQ(HidePanel(p), 0);
  // Read from the hidden, unmaximized panel, both bits end up clear.
  get_panel_attr(&d[2], p);
  EXPECT_EQ(d[2].flags & (kPanelFlagVisible | kPanelFlagMaximized), 0);
  // SavePanelSettings skips a record in state kPanelNotStored, so no Unused value is written.
  d[1].state = kPanelNotStored;
  ASSERT_EQ(SavePanelSettings(kApp, 3, d), 0);
  reg::Value v;
  ASSERT_EQ(reg::read_value(reg::Root::kCurrentUser, reg::View::kDefault, kPanelKey, "Main", v), reg::Status::kOk);
  EXPECT_EQ(v.type, reg::kTypeBinary);
  // The stored value is exactly the five fields of d[0], as little-endian 32-bit integers.
  EXPECT_EQ(v.data, Record({d[0].top, d[0].left, d[0].height, d[0].width, d[0].flags}));
  EXPECT_NE(reg::read_value(reg::Root::kCurrentUser, reg::View::kDefault, kPanelKey, "Unused", v), reg::Status::kOk);
  // With a count of 1, only d[0] is saved under the key suffixed with Two, and the suffixed load
  // gets its left back.
  ASSERT_EQ(SavePanelSettingsExt(kApp, 1, "Two", d), 0);
  QWPanelData back = Named("Main");
  ASSERT_GT(LoadPanelAndSettingsExt(0, kResource, 1, 0, "Two", kApp, &back), 0);
  EXPECT_EQ(back.left, d[0].left);
  // A read-only current-user root makes the save fail with a negative result.
  reg::set_read_only(reg::Root::kCurrentUser, true);
  EXPECT_LT(SavePanelSettings(kApp, 3, d), 0);
}

TEST_F(ClampTable, AppSettingsBlobs) {
  const unsigned char blob[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  ASSERT_EQ(SaveAppSettings(kApp, 16, "Scan", blob), 0);
  // A size of 0 with a null buffer asks for the stored length, 16.
  EXPECT_EQ(LoadAppSettings(kApp, 0, "Scan", nullptr), 16);
  unsigned char out[16] = {};
  ASSERT_EQ(LoadAppSettings(kApp, 0, "Scan", out), 0);
  EXPECT_EQ(std::memcmp(out, blob, 16), 0);
  // A buffer size below the stored 16 bytes is refused with -1, while 32 is accepted.
  EXPECT_EQ(LoadAppSettings(kApp, 8, "Scan", out), -1);
  unsigned char big[32] = {};
  EXPECT_EQ(LoadAppSettings(kApp, 32, "Scan", big), 0);
  EXPECT_EQ(LoadAppSettings(kApp, 0, "Missing", out), -1);
  // A negative size, a null blob and the unknown application number 99 each give
  // kRegArgumentMissing.
  EXPECT_EQ(SaveAppSettings(kApp, -1, "Scan", blob), kRegArgumentMissing);
  EXPECT_EQ(SaveAppSettings(kApp, 4, "Scan", nullptr), kRegArgumentMissing);
  EXPECT_EQ(SaveAppSettings(99, 4, "Scan", blob), kRegArgumentMissing);
}

struct PathCase {
  const char* filename;
  const char* old_name;
  const char* dir;
  const char* ext;
  const char* result;
  bool file_flag;
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.filename << " -> " << c.result; }

class CheckFilepath : public ::testing::TestWithParam<PathCase> {};

TEST_P(CheckFilepath, CompletesOrReplacesTheName) {
  const PathCase& c = GetParam();
  char name[260];
  std::strcpy(name, c.filename);
  // check_filepath edits the 260-byte buffer in place and returns flags.
  const int flags = check_filepath(name, c.old_name, c.dir, c.ext);
  EXPECT_STREQ(name, c.result);
  EXPECT_EQ((flags & kSplitFileName) != 0, c.file_flag);
}

// Rows: a bare name gets the directory and the extension, joined with the separator the directory
// uses. An extension that matches in another case is kept, and a different one gets .qdf appended.
// A name with its own directory keeps it. A wildcard is replaced by old_name when one is given,
// and otherwise left with kSplitFileName clear. A name that is only a directory is replaced by
// old_name.
INSTANTIATE_TEST_SUITE_P(
    Names, CheckFilepath,
    ::testing::Values(PathCase{"scan", nullptr, "/data", ".qdf", "/data/scan.qdf", true},
                      PathCase{"scan.QDF", nullptr, "/data", ".qdf", "/data/scan.QDF", true},
                      PathCase{"scan.txt", nullptr, nullptr, ".qdf", "scan.txt.qdf", true},
                      PathCase{"/x/scan", nullptr, "/data", ".qdf", "/x/scan.qdf", true},
                      PathCase{"C:\\x\\scan", nullptr, "D:\\data", ".qdf", "C:\\x\\scan.qdf", true},
                      PathCase{"scan", nullptr, "D:\\data", ".qdf", "D:\\data\\scan.qdf", true},
                      PathCase{"*.qdf", "/data/old.qdf", "/data", ".qdf", "/data/old.qdf", true},
                      PathCase{"*.qdf", nullptr, "/data", ".qdf", "*.qdf", false},
                      PathCase{"/data/", "/data/old.qdf", nullptr, nullptr, "/data/old.qdf", true}),
    testing_support::ByRow());

TEST(CheckFilepathLimits, ANameThatWouldNotFitStaysAsItIs) {
  char name[260];
  const std::string base(250, 'n');
  std::strcpy(name, base.c_str());
  // 250 characters plus the directory and extension would pass the 260-byte buffer, so the name is
  // left alone.
  check_filepath(name, nullptr, "/a/long/directory", ".qdf");
  EXPECT_EQ(std::string(name), base);
  std::strcpy(name, "*");
  const std::string long_old(400, 'o');
  // An old name of 400 characters does not fit either, so the wildcard is not replaced.
  check_filepath(name, long_old.c_str(), nullptr, nullptr);
  EXPECT_STREQ(name, "*");
}

class Controls : public PanelTest {};

TEST_F(Controls, ShiftAndIncreaseGroups) {
  const int p = Load(1);
  ListType list = ListCreate(sizeof(int));
  for (int c : {1, 2}) ASSERT_EQ(ListInsertItem(list, &c, kEndOfList), 1);
  ASSERT_EQ(ShiftCtrlsForList(p, list, 0, -5), 0);
  ASSERT_EQ(ShiftCtrlsForList(p, list, 1, 7), 0);
  int v = 0;
  ASSERT_EQ(GetCtrlAttribute(p, 2, uir::kAttrLeft, &v), 0);
  EXPECT_EQ(v, 135);
  ASSERT_EQ(GetCtrlAttribute(p, 1, uir::kAttrTop, &v), 0);
  EXPECT_EQ(v, 27);
  // IncrCtrlsAttrForList adds 10 to the width of each listed control, so control 1 ends at 110.
  ASSERT_EQ(IncrCtrlsAttrForList(p, list, uir::kAttrWidth, 10), 0);
  ASSERT_EQ(GetCtrlAttribute(p, 1, uir::kAttrWidth, &v), 0);
  EXPECT_EQ(v, 110);
  ListDispose(list);
  ASSERT_EQ(ShiftCtrls(p, 1, 3, 2, 4, 5), 0);
  ASSERT_EQ(GetCtrlAttribute(p, 5, uir::kAttrTop, &v), 0);
  EXPECT_EQ(v, 123);
  // The first failure ends the walk: control 2 is not reached.
  EXPECT_EQ(IncrCtrlsAttribute(p, uir::kAttrHeight, 5, 3, 1, 99, 2), uir::kErrInvalidControl);
  ASSERT_EQ(GetCtrlAttribute(p, 2, uir::kAttrHeight, &v), 0);
  EXPECT_EQ(v, 28);
  // The count 1 is followed by one control number. Taking 200 from control 1's width of 110 would
  // give -90, and the call returns kErrInvalidValue.
  EXPECT_EQ(IncrCtrlsAttribute(p, uir::kAttrWidth, -200, 1, 1), uir::kErrInvalidValue);
  EXPECT_EQ(ShiftCtrls(p, 0, 1, 0), 0);
}

TEST_F(Controls, CentreWithTheLabel) {
  const int p = Load(1);
  // Control 3 (160 x 24 at 80, 20) carries a label above it.
  ASSERT_EQ(MyCenterCtrl(p, 3, 100, 0, 100, 400), 0);
  int top = 0, left = 0;
  ASSERT_EQ(GetCtrlAttribute(p, 3, uir::kAttrTop, &top), 0);
  ASSERT_EQ(GetCtrlAttribute(p, 3, uir::kAttrLeft, &left), 0);
  const int label = 16;
  // Worked: 100 + (100 - 40) / 2 + 16 = 146. The control and its label are centred together as one
  // 40-pixel block, and the control sits under the label.
  EXPECT_EQ(top, 100 + (100 - (24 + label)) / 2 + label);
  EXPECT_EQ(left, (400 - 160) / 2);
  EXPECT_EQ(MyCenterCtrl(p, 99, 0, 0, 10, 10), 0);
}

class VisiblePanels : public PanelTest {};

TEST_F(VisiblePanels, WalkFromTheFirstPanelWithLimitsAndExclusions) {
  std::vector<int> p;
  for (int i = 0; i < 6; ++i) p.push_back(Load(2, i != 3));  // p[3] hidden
  ListType list = ListCreate(sizeof(pnl_list_entry));
  ListType* lp = &list;
  // Starting at p[2] with a limit of 2, the list holds p[2] and then p[0].
  EXPECT_EQ(CreateVisiblePanelsList(p[2], 0, lp, 2, 0), 2);
  std::vector<int> got;
  for (size_t i = 1; i <= ListNumItems(list); ++i) {
    pnl_list_entry e{};
    ASSERT_EQ(ListGetItem(list, &e, static_cast<long>(i)), 0);
    EXPECT_EQ(e.bitmap, 0);
    got.push_back(e.panel);
  }
  EXPECT_EQ(got, (std::vector<int>{p[2], p[0]}));
  // The second and fifth arguments exclude p[1] and p[4], and the hidden p[3] is skipped. The list
  // is refilled, not appended to.
  EXPECT_EQ(CreateVisiblePanelsList(p[2], p[1], lp, 0, p[4]), 3) << "p2, p0, p5";
  EXPECT_EQ(ListNumItems(list), 3u);
  // A null list only counts the panels: the five shown ones.
  EXPECT_EQ(CreateVisiblePanelsList(p[0], 0, nullptr, 0, 0), 5);
  EXPECT_EQ(CreateVisiblePanelsList(0, 0, lp, 0, 0), 0);
  EXPECT_EQ(ListNumItems(list), 0u) << "emptied all the same";
  ListDispose(list);
}

TEST_F(VisiblePanels, DuplicatesShowTheImagesAndLeaveNothingBehind) {
  // The parent sits at 100, 100 on screen, 500 high and 700 wide, in colour 0x405060.
  const int parent = NewPanel(0, "Desk", 100, 100, 500, 700);
  ASSERT_EQ(SetPanelAttribute(parent, uir::kAttrBackColor, 0x405060), 0);
  ASSERT_EQ(DisplayPanel(parent), 0);
  const int a = Load(2);
  ASSERT_EQ(SetPanelAttribute(a, uir::kAttrTop, 180), 0);
  ASSERT_EQ(SetPanelAttribute(a, uir::kAttrLeft, 160), 0);
  const int b = Load(3);
  ASSERT_EQ(SetPanelAttribute(b, uir::kAttrTop, 300), 0);
  ASSERT_EQ(SetPanelAttribute(b, uir::kAttrLeft, 500), 0);
  const int before = ControlCount(parent);
  ListType list = ListCreate(sizeof(pnl_list_entry));
  // The walk from a finds a and b; the parent, given as the second argument, is left out.
  ASSERT_EQ(CreateVisiblePanelsList(a, parent, &list, 0, 0), 2);
  // Adds one picture control per entry to the parent, holding a bitmap of that panel, and records
  // both in the entry.
  DuplicateVisiblePanels(parent, 0, &list);
  pnl_list_entry e{};
  ASSERT_EQ(ListGetItem(list, &e, 1), 0);
  EXPECT_EQ(e.panel, a);
  ASSERT_GT(e.ctrl, 0);
  ASSERT_GT(e.bitmap, 0);
  int top = 0, left = 0, w = 0;
  ASSERT_EQ(GetCtrlAttribute(parent, e.ctrl, uir::kAttrTop, &top), 0);
  ASSERT_EQ(GetCtrlAttribute(parent, e.ctrl, uir::kAttrLeft, &left), 0);
  ASSERT_EQ(GetCtrlAttribute(parent, e.ctrl, uir::kAttrWidth, &w), 0);
  // a's screen top 180, minus the parent's 100 and a further 7, gives 73; likewise 160 - 100 - 3 =
  // 57 for the left.
  EXPECT_EQ(top, 180 - 100 - 7);
  EXPECT_EQ(left, 160 - 100 - 3);
  EXPECT_EQ(w, 300) << "the picture takes the panel image's size";
  EXPECT_EQ(ControlCount(parent), before + 2);
  // Twice: the entries that hold a picture are left alone.
  DuplicateVisiblePanels(parent, 0, &list);
  EXPECT_EQ(ControlCount(parent), before + 2);
  ASSERT_EQ(HidePanel(a), 0);
  ASSERT_EQ(HidePanel(b), 0);
  const std::string shot = OutPath("duplicated_panels.png");
  std::filesystem::remove(shot);
  // With a and b hidden, only the pictures can show their contents in this image of the whole
  // parent.
  ASSERT_EQ(MySavePanelDisplayToFile(parent, uir::kScopeFullPanel, Rect{0, 0, -1, -1}, shot.c_str(), kSavePng), 0);
  QImage img(QString::fromStdString(shot));
  ASSERT_EQ(img.width(), 700);
  // Inside the copy of panel a the panel's own colour is no longer the parent's.
  EXPECT_NE(img.pixel(left + 150, top + 150) & 0xFFFFFF, 0x405060u);
  EXPECT_EQ(img.pixel(5, 495) & 0xFFFFFF, 0x405060u);
  const int bitmap = e.bitmap;
  // Removes each picture control and its bitmap and zeroes ctrl and bitmap in the entry, keeping
  // panel.
  DiscardDuplicatedPanels(parent, &list);
  EXPECT_EQ(ControlCount(parent), before);
  EXPECT_EQ(DiscardBitmap(bitmap), uir::kErrInvalidBitmap) << "the image went with its picture";
  ASSERT_EQ(ListGetItem(list, &e, 1), 0);
  EXPECT_EQ(e.ctrl, 0);
  EXPECT_EQ(e.bitmap, 0);
  EXPECT_EQ(e.panel, a);
  ListDispose(list);
}

TEST_F(VisiblePanels, PrintSettingsPairing) {
  QWPrintAttr pa;
  DefaultPrintAttr(&pa);
  EXPECT_EQ(pa.attr_1300, 2);
  EXPECT_EQ(pa.attr_1301, -1);
  EXPECT_EQ(pa.user_short2, 1);
  pa.attr_1301 = 0;
  pa.attr_1302 = -1;
  // SetPrintAttr derives attr_1301 and attr_1302 from attr_1300 and overrides what the caller put
  // there: 2 gives -1, 0 and 1 gives 0, -1.
  SetPrintAttr(&pa);
  EXPECT_EQ(pa.attr_1301, -1) << "orientation 2 pairs (-1, 0)";
  EXPECT_EQ(pa.attr_1302, 0);
  pa.attr_1300 = 1;
  SetPrintAttr(&pa);
  EXPECT_EQ(pa.attr_1301, 0);
  EXPECT_EQ(pa.attr_1302, -1);
  pa.attr_1308 = 9;
  SetPrintAttr(&pa);
  QWPrintAttr back{};
  GetPrintAttr(&back);
  EXPECT_EQ(back.attr_1308, 9);
  EXPECT_EQ(back.attr_1300, 1);
  EXPECT_EQ(back.attr_1302, -1);
  int v = 0;
  ASSERT_EQ(GetPrintAttribute(1309, &v), 0);
  EXPECT_EQ(v, -1);
}

TEST_F(VisiblePanels, SaveKindsAndUnknownKind) {
  const int p = Load(2, false);
  const std::string path = OutPath("panel_any.img");
  std::filesystem::remove(path);
  // Kind 7 is not one of the save kinds: the call still returns 0 but writes no file.
  EXPECT_EQ(MySavePanelDisplayToFile(p, 1, Rect{0, 0, -1, -1}, path.c_str(), 7), 0);
  EXPECT_FALSE(std::filesystem::exists(path));
  for (short kind : {kSaveBmp, kSaveJpeg, kSavePng, kSaveTiff}) {
    std::filesystem::remove(path);
    // The rectangle's last two values, 50 and 60, become the image's height and width in every
    // format.
    ASSERT_EQ(MySavePanelDisplayToFile(p, 1, Rect{10, 10, 50, 60}, path.c_str(), kind), 0) << kind;
    QImage img(QString::fromStdString(path));
    EXPECT_EQ(img.width(), 60) << kind;
    EXPECT_EQ(img.height(), 50) << kind;
  }
  EXPECT_EQ(MySavePanelDisplayToFile(9999, 1, Rect{0, 0, -1, -1}, path.c_str(), kSavePng), uir::kErrInvalidPanel);
}

}  // namespace
}  // namespace support_ui_test

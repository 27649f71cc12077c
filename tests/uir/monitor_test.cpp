// Monitors as the window system reports them. The test runs once per screen
// layout of the offscreen platform (MONITOR_LAYOUT 1: two monitors side by
// side, 2: one above the other), chosen through its environment.
#include <algorithm>
#include <cstdlib>
#include <tuple>
#include <vector>
#include <string>

#include "uir_fixture.h"

namespace uirtest {
namespace {

using namespace uir;

struct Mon {
  int top, left, width, height;
};

#if MONITOR_LAYOUT == 1
constexpr Mon kMonitors[] = {{0, 0, 1920, 1080}, {0, 1920, 1280, 1024}};
#else
constexpr Mon kMonitors[] = {{0, 0, 1920, 1080}, {1080, 0, 1600, 900}};
#endif

// The handle of the monitor whose top-left corner is (top, left), 0 if none.
int MonitorAt(int top, int left) {
  for (int m = 1; m <= 2; ++m) {
    int t = -1, l = -1;
    if (GetMonitorAttribute(m, kAttrTop, &t) == 0 && GetMonitorAttribute(m, kAttrLeft, &l) == 0 && t == top &&
        l == left) {
      return m;
    }
  }
  return 0;
}

class Monitors : public UirTest {};

TEST_F(Monitors, EveryEnvironmentEntryArrives) {
  const char* qpa = std::getenv("QT_QPA_PLATFORM");
  const char* lsan = std::getenv("LSAN_OPTIONS");
  ASSERT_NE(qpa, nullptr);
  ASSERT_NE(lsan, nullptr);
  EXPECT_NE(std::string(qpa).find("configfile="), std::string::npos) << qpa;
  EXPECT_NE(std::string(lsan).find("suppressions="), std::string::npos) << lsan;
}

TEST_F(Monitors, ListWalkedFromTheFirstMonitor) {
  int n = 0, m = 0;
  ASSERT_EQ(GetSystemAttribute(kSysAttrNumMonitors, &n), 0);
  ASSERT_EQ(n, 2);
  ASSERT_EQ(GetSystemAttribute(kSysAttrFirstMonitor, &m), 0);
  // The window system decides which monitor is the primary one and comes first.
  std::vector<std::tuple<int, int, int, int>> got;
  for (int i = 0; i < n; ++i) {
    ASSERT_GT(m, 0);
    Mon g{};
    ASSERT_EQ(GetMonitorAttribute(m, kAttrTop, &g.top), 0);
    ASSERT_EQ(GetMonitorAttribute(m, kAttrLeft, &g.left), 0);
    ASSERT_EQ(GetMonitorAttribute(m, kAttrWidth, &g.width), 0);
    ASSERT_EQ(GetMonitorAttribute(m, kAttrHeight, &g.height), 0);
    got.emplace_back(g.top, g.left, g.width, g.height);
    ASSERT_EQ(GetMonitorAttribute(m, kAttrNextMonitor, &m), 0);
  }
  EXPECT_EQ(m, 0);
  std::vector<std::tuple<int, int, int, int>> want;
  for (const Mon& w : kMonitors) want.emplace_back(w.top, w.left, w.width, w.height);
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  int primary = 0, v = 0;
  ASSERT_EQ(GetSystemAttribute(kSysAttrPrimaryMonitor, &primary), 0);
  EXPECT_EQ(primary, 1);
  EXPECT_EQ(GetMonitorAttribute(1, kAttrTitle, &v), kErrAttributeNotValid);
}

TEST_F(Monitors, PanelLiesOnTheMonitorOfItsCentre) {
  const int p = NewPanel(0, "Second", kMonitors[1].top + 100, kMonitors[1].left + 100, 200, 300);
  ASSERT_GT(p, 0);
  int m = 0;
  ASSERT_EQ(GetMonitorFromPanel(p, &m), 0);
  EXPECT_EQ(m, MonitorAt(kMonitors[1].top, kMonitors[1].left));
  ASSERT_EQ(SetPanelAttribute(p, kAttrTop, 10), 0);
  ASSERT_EQ(SetPanelAttribute(p, kAttrLeft, 10), 0);
  ASSERT_EQ(GetMonitorFromPanel(p, &m), 0);
  EXPECT_EQ(m, MonitorAt(0, 0));
  int h = 0, w = 0, top = 0;
  ASSERT_EQ(GetScreenSize(&h, &w), 0);
  ASSERT_EQ(GetMonitorAttribute(1, kAttrHeight, &top), 0);
  EXPECT_EQ(h, top) << "the screen size is the primary monitor's";
}

}  // namespace
}  // namespace uirtest

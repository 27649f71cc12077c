/*
 * Provides the shared fixture for the panel tests. Record appends each callback call, stamped with
 * the run-time clock, to the global log g_calls and then runs any Action passed as callback data;
 * Count queries that log. UirTest binds Record under every callback name the resources use, resets
 * the layer and the log around each test, and turns the virtual clock off afterwards. Load loads
 * panels from fixture.uir.
 */
#include "uir_fixture.h"

#include <cstdlib>

#include "platform/runtime/clock.h"
#include "uir/testing.h"

namespace uirtest {

// Cleared in both SetUp and TearDown, so each test sees only its own calls.
std::vector<Call> g_calls;

namespace {
// No display is needed: the widgets render offscreen unless a platform was
// chosen explicitly.
[[maybe_unused]] const bool kOffscreen = ::setenv("QT_QPA_PLATFORM", "offscreen", 0) == 0;
}  // namespace

// The call is logged before the Action runs, so the Action sees its own call in g_calls, and
// callbacks nested inside the Action are logged after it.
int Record(int panel, int control, int event, void* data, int, int) {
  const Call call{panel, control, event, platform::Timer()};
  g_calls.push_back(call);
  if (data) (*static_cast<Action*>(data))(call);
  return 0;
}

int Count(int panel, int control, int event) {
  int n = 0;
  for (const Call& c : g_calls) n += c.panel == panel && c.control == control && c.event == event;
  return n;
}

// Binding Record to an already bound name returns 0, so this runs unchanged before every test.
void UirTest::SetUp() {
  for (const char* name :
       {"Record", "TestControlCallback", "TimerCallback", "ExitCallback", "PauseCallback", "StopCallback"}) {
    ASSERT_EQ(uir::RegisterCallback(name, Record), 0);
  }
  uir::test::Reset();
  // Cleared after Reset, so nothing Reset triggers is counted in the test.
  g_calls.clear();
}

void UirTest::TearDown() {
  uir::test::Reset();
  // Turned off here so a test that switched to the virtual clock does not leave it on for the next
  // one.
  platform::clock::use_virtual(false);
  g_calls.clear();
}

// A failed load yields a handle of 0 or below, and the assertion prints the last resource error.
// Such a handle is returned as it is and never displayed.
int UirTest::Load(int id, bool show, int parent) {
  const int h = LoadPanel(parent, "fixture.uir", id);
  EXPECT_GT(h, 0) << uir::LastResourceError();
  if (h > 0 && show) {
    EXPECT_EQ(DisplayPanel(h), 0);
  }
  return h;
}

}  // namespace uirtest

#include <QApplication>
#include <QMetaObject>
#include <cmath>
#include <vector>

#include "platform/runtime/clock.h"
#include "uir/test_driver.h"
#include "uir/testing.h"
#include "uir_fixture.h"

namespace uirtest {
namespace {

using namespace uir;
namespace vclock = platform::clock;

class Timers : public UirTest {
 protected:
  void SetUp() override {
    UirTest::SetUp();
    vclock::use_virtual(true);
    vclock::reset_virtual(0);
  }
  // Times of the ticks of a timer in milliseconds of the virtual clock.
  std::vector<int64_t> Ticks(int panel, int control) {
    std::vector<int64_t> t;
    for (const Call& c : g_calls) {
      if (c.panel == panel && c.control == control) {
        EXPECT_EQ(c.event, kEventTimerTick);
        t.push_back(std::llround(c.time * 1000.0));
      }
    }
    return t;
  }
};

TEST_F(Timers, TickExactlyOnTheirIntervalOnTheVirtualClock) {
  const int p = Load(1, false);  // timers run on hidden panels too
  EXPECT_EQ(test::AdvanceTimers(0.05), 0);
  EXPECT_EQ(test::AdvanceTimers(1.0), 10);
  const auto t = Ticks(p, 10);
  ASSERT_EQ(t.size(), 10u);
  for (size_t i = 0; i < t.size(); ++i) EXPECT_EQ(t[i], 100 * static_cast<int64_t>(i + 1)) << i;
  EXPECT_TRUE(Ticks(p, 11).empty());  // disabled in the resource
  EXPECT_DOUBLE_EQ(platform::Timer(), 1.05);
}

TEST_F(Timers, EnableIntervalAndResetRestartFromNow) {
  const int p = Load(1, false);
  ASSERT_EQ(SetCtrlAttribute(p, 10, kAttrEnabled, 0), 0);
  vclock::reset_virtual(300000000);  // 0.3 s
  ASSERT_EQ(SetCtrlAttribute(p, 11, kAttrEnabled, 1), 0);
  EXPECT_EQ(test::AdvanceTimers(0.6), 2);
  EXPECT_EQ(Ticks(p, 11), (std::vector<int64_t>{550, 800}));
  // Enabling an enabled timer keeps its phase.
  ASSERT_EQ(SetCtrlAttribute(p, 11, kAttrEnabled, 1), 0);
  EXPECT_EQ(test::AdvanceTimers(0.15), 1);  // 1.05
  g_calls.clear();
  vclock::reset_virtual(1200000000);  // 1.2
  ASSERT_EQ(ResetTimer(p, 11), 0);
  EXPECT_EQ(test::AdvanceTimers(0.3), 1);
  EXPECT_EQ(Ticks(p, 11), (std::vector<int64_t>{1450}));
  ASSERT_EQ(SetCtrlAttribute(p, 11, kAttrInterval, 0.5), 0);  // at 1.5
  EXPECT_EQ(test::AdvanceTimers(0.5), 1);
  EXPECT_EQ(Ticks(p, 11).back(), 2000);
  EXPECT_EQ(ResetTimer(p, 1), kErrAttributeNotValid);
  EXPECT_EQ(ResetTimer(p, 0), 0);
}

TEST_F(Timers, MissedTicksAreDroppedAndThePhaseKept) {
  const int p = Load(1, false);
  vclock::reset_virtual(350000000);  // 3.5 intervals late
  EXPECT_EQ(ProcessSystemEvents(), 0);
  EXPECT_EQ(Ticks(p, 10).size(), 1u);
  EXPECT_EQ(test::AdvanceTimers(0.1), 1);
  EXPECT_EQ(Ticks(p, 10).back(), 400);
}

TEST_F(Timers, ATimerIsNeverReenteredButOthersRun) {
  const int p = Load(1, false);
  ASSERT_EQ(SetCtrlAttribute(p, 11, kAttrInterval, 0.1), 0);
  ASSERT_EQ(SetCtrlAttribute(p, 11, kAttrEnabled, 1), 0);  // due 0.1 like timer 10
  int depth = 0;
  int max_depth = 0;
  int inner_ticks_of_11 = 0;
  Action long_part = [&](const Call&) {
    ++depth;
    max_depth = std::max(max_depth, depth);
    // A long test part: time passes and events are processed meanwhile.
    for (int i = 0; i < 5; ++i) {
      platform::Delay(0.1);
      const size_t before = g_calls.size();
      ProcessSystemEvents();
      for (size_t k = before; k < g_calls.size(); ++k) inner_ticks_of_11 += g_calls[k].control == 11;
    }
    --depth;
  };
  ASSERT_EQ(InstallCtrlCallback(p, 10, Record, &long_part), 0);
  test::AdvanceTimers(0.1);
  EXPECT_EQ(max_depth, 1);
  EXPECT_GE(inner_ticks_of_11, 4);
  EXPECT_EQ(Ticks(p, 10).size(), 1u);
}

TEST_F(Timers, ATimerMayDiscardItsOwnPanel) {
  const int p = Load(1, false);
  Action discard = [&](const Call& c) { EXPECT_EQ(DiscardPanel(c.panel), 0); };
  ASSERT_EQ(InstallCtrlCallback(p, 10, Record, &discard), 0);
  ASSERT_EQ(SetCtrlAttribute(p, 11, kAttrEnabled, 1), 0);
  EXPECT_EQ(test::AdvanceTimers(1.0), 1);  // timer 11 went with the panel
  EXPECT_EQ(DisplayPanel(p), kErrInvalidPanel);
}

// An idle loop wakes for the next timer or an event, never in between: with
// one timer of 0.1 s it waits the rest of the interval each round.
TEST_F(Timers, TheIdleLoopWaitsUntilTheNextTimerIsDue) {
  const int p = Load(1, false);  // timer 10: 0.1 s; timer 11 disabled
  for (int policy : {kSleepSome, kSleepMore}) {
    SCOPED_TRACE(policy);
    ASSERT_EQ(SetSleepPolicy(policy), 0);
    vclock::reset_virtual(0);
    ASSERT_EQ(ResetTimer(p, 0), 0);
    EXPECT_DOUBLE_EQ(test::LoopWait(), 0.1);
    vclock::reset_virtual(30000000);
    EXPECT_DOUBLE_EQ(test::LoopWait(), 0.07);
    vclock::reset_virtual(250000000);  // overdue: no wait
    EXPECT_DOUBLE_EQ(test::LoopWait(), 0.0);
    ASSERT_EQ(ProcessSystemEvents(), 0);  // the tick; the next one at 0.3
    EXPECT_DOUBLE_EQ(test::LoopWait(), 0.05);
    // Without a running timer only an event ends the wait.
    ASSERT_EQ(SetCtrlAttribute(p, 10, kAttrEnabled, 0), 0);
    EXPECT_EQ(test::LoopWait(), -1.0);
    ASSERT_EQ(SetCtrlAttribute(p, 10, kAttrEnabled, 1), 0);
  }
  ASSERT_EQ(SetSleepPolicy(kSleepNever), 0);
  EXPECT_EQ(test::LoopWait(), 0.0);
}

TEST_F(Timers, AdvanceNeedsTheVirtualClock) {
  vclock::use_virtual(false);
  EXPECT_EQ(test::AdvanceTimers(1.0), kErrInvalidArgument);
}

// ------------------------------------------------------------ loop

class Loop : public Timers {};

TEST_F(Loop, QuitBeforeTheLoopEndsItAtOnce) {
  EXPECT_EQ(QuitUserInterface(7), 0);
  EXPECT_EQ(RunUserInterface(), 7);
  // The quit is used up: the next loop runs until its own quit.
  int rounds = 0;
  test::SetLoopHook([&] {
    if (++rounds == 3) QuitUserInterface(2);
  });
  EXPECT_EQ(RunUserInterface(), 2);
  EXPECT_EQ(rounds, 3);
}

TEST_F(Loop, QuitFromACallbackInsideProcessSystemEventsEndsTheLoop) {
  const int p = Load(1);
  // A timer tick runs a long part that processes events; the user's click
  // arrives meanwhile and its callback quits.
  bool inside_tick = false;
  bool clicked_inside_tick = false;
  Action long_part = [&](const Call&) {
    inside_tick = true;
    QMetaObject::invokeMethod(
        qApp, [&] { test::Click(p, 1); }, Qt::QueuedConnection);
    ProcessSystemEvents();
    inside_tick = false;
  };
  Action quit = [&](const Call&) {
    clicked_inside_tick = inside_tick;
    QuitUserInterface(42);
  };
  ASSERT_EQ(InstallCtrlCallback(p, 10, Record, &long_part), 0);
  ASSERT_EQ(InstallCtrlCallback(p, 1, Record, &quit), 0);
  int rounds = 0;
  test::SetLoopHook([&] {
    ++rounds;
    test::AdvanceTimers(0.05);
    if (rounds > 100) QuitUserInterface(-1);
  });
  EXPECT_EQ(RunUserInterface(), 42);
  EXPECT_TRUE(clicked_inside_tick);
  EXPECT_EQ(Count(p, 1), 1);
  EXPECT_EQ(Ticks(p, 10).size(), 1u);  // the loop ended before the next tick
}

TEST_F(Loop, ANestedLoopIsRefused) {
  const int p = Load(1);
  int nested = 0;
  Action run_again = [&](const Call&) {
    nested = RunUserInterface();
    QuitUserInterface(0);
  };
  ASSERT_EQ(InstallCtrlCallback(p, 1, Record, &run_again), 0);
  test::SetLoopHook([&] { test::Click(p, 1); });
  EXPECT_EQ(RunUserInterface(), 0);
  EXPECT_EQ(nested, kErrLoopRunning);
}

TEST_F(Loop, TheExitButtonOfTheTestProgramQuitsAndDiscardsInsideTheLoop) {
  const int main_panel = LoadPanel(0, "test_pl.uir", 2);
  const int module_panel = LoadPanel(main_panel, "test_pl.uir", 1);
  ASSERT_EQ(DisplayPanel(module_panel), 0);
  ASSERT_EQ(DisplayPanel(main_panel), 0);
  Action exit_now = [&](const Call&) { QuitUserInterface(0); };
  ASSERT_EQ(InstallCtrlCallback(main_panel, 13, Record, &exit_now), 0);
  int rounds = 0;
  test::SetLoopHook([&] {
    if (++rounds == 2) test::Click(main_panel, 13);
    test::AdvanceTimers(0.1);
  });
  EXPECT_EQ(RunUserInterface(), 0);
  EXPECT_EQ(Count(main_panel, 13), 1);
  EXPECT_GE(Ticks(main_panel, 18).size(), 1u);
  EXPECT_EQ(DiscardPanel(main_panel), 0);
  EXPECT_EQ(DiscardPanel(module_panel), kErrInvalidPanel);
}

TEST_F(Loop, SleepPolicyIsChecked) {
  for (int policy : {kSleepNever, kSleepSome, kSleepMore}) EXPECT_EQ(SetSleepPolicy(policy), 0);
  EXPECT_EQ(SetSleepPolicy(3), kErrInvalidValue);
  EXPECT_EQ(SetSleepPolicy(-1), kErrInvalidValue);
}

// One real-time run per timer feature: the loop waits for the real clock.
class RealTime : public UirTest {};

TEST_F(RealTime, TimerTicksDriveTheLoopOnTheRealClock) {
  for (int policy : {kSleepSome, kSleepMore}) {
    SCOPED_TRACE(policy);
    g_calls.clear();
    ASSERT_EQ(SetSleepPolicy(policy), 0);
    const int p = Load(1, false);
    ASSERT_EQ(SetCtrlAttribute(p, 10, kAttrInterval, 0.01), 0);
    int ticks = 0;
    Action count = [&](const Call&) {
      if (++ticks == 3) QuitUserInterface(3);
    };
    ASSERT_EQ(InstallCtrlCallback(p, 10, Record, &count), 0);
    EXPECT_EQ(RunUserInterface(), 3);
    const auto t = [&] {
      std::vector<double> v;
      for (const Call& c : g_calls)
        if (c.control == 10) v.push_back(c.time);
      return v;
    }();
    ASSERT_EQ(t.size(), 3u);
    EXPECT_LT(t[0], t[1]);
    EXPECT_LT(t[1], t[2]);
    EXPECT_EQ(DiscardPanel(p), 0);
  }
}

// The timer ticks in a ProcessSystemEvents once its interval has passed
// since it was set, never before: a first call that comes sooner (however
// long a busy machine takes between the two steps, it may come later) runs
// no tick, and the tick that comes carries a time at least one interval
// after the set.
TEST_F(RealTime, ProcessSystemEventsRunsADueTimer) {
  const int p = Load(1, false);
  const double set = platform::Timer();
  ASSERT_EQ(SetCtrlAttribute(p, 10, kAttrInterval, 0.01), 0);
  ASSERT_EQ(ProcessSystemEvents(), 0);
  if (platform::Timer() - set < 0.01) {
    EXPECT_EQ(Count(p, 10, kEventTimerTick), 0) << "a tick before its interval had passed";
  }
  const double until = platform::Timer() + 60.0;  // bound only for a broken build
  while (Count(p, 10, kEventTimerTick) == 0 && platform::Timer() < until) ProcessSystemEvents();
  ASSERT_EQ(Count(p, 10, kEventTimerTick), 1);
  for (const Call& c : g_calls) {
    if (c.panel == p && c.control == 10) {
      EXPECT_GE(c.time - set, 0.01 - 1e-6) << "a tick before its interval had passed";
    }
  }
}

}  // namespace
}  // namespace uirtest

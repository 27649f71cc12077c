// The test panel against a scripted scanner: module status lines, the choice
// of the module under test, and the test sequence driven through clicks and
// timer ticks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "fake_scanner.h"
#include "panel_fixture.h"
#include "tests/support/case_names.h"
#include "uir/test_driver.h"
#include "uir/testing.h"
#include "uir/userint.h"

namespace testpanel_test {
namespace {

using namespace testpanel;
using Calls = std::vector<std::string>;

// Joins the logged part calls in the order they were made, so "part(0,0)part(0,1)" means module 0
// ran part 0 and then part 1.
std::string part_calls() {
  std::string s;
  for (const std::string& c : fake().calls_of("part(")) s += c;
  return s;
}

// ---- Status lines ------------------------------------------------------------------

struct StatusCase {
  // One row describes module index 1 (M2): its init status, the fake's mode, its in_use value and
  // base address, and the status line text, text colour and selector mode expected for it.
  int init_status;
  short mode;
  int in_use;
  uint16_t base_adr;
  const char* text;
  int colour;
  int selector_mode;
};
// Prints the expected line as the row's name, so a failure shows which row failed.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.text; }

class StatusLines : public PanelTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusLines, ShowTheInitStatusOfEveryModule) {
  const StatusCase& c = GetParam();
  fake().mode = c.mode;
  fake().card(1, c.in_use, c.init_status);
  // card(1, ...) gives base 0xE000 + 0x100 = 0xE100; rows that use 0 check the line without the
  // serial and address part.
  fake().mods[1].base_adr = c.base_adr;
  open();
  EXPECT_EQ(text_of(module_panel, module_status_line(1)), c.text);
  EXPECT_EQ(attribute(module_panel, module_status_line(1), uir::kAttrTextColor), c.colour);
  EXPECT_EQ(attribute(module_panel, module_selector(1), uir::kAttrCtrlMode), c.selector_mode);
  // The modules without a card.
  for (int m : {0, 2, 3}) {
    // A fresh fake has zeroed records for modules 0, 2 and 3, which show as "Not found" in black,
    // with a selector that is only an indicator and reads 0.
    EXPECT_EQ(text_of(module_panel, module_status_line(m)), "M" + std::to_string(m + 1) + " -  Not found");
    EXPECT_EQ(attribute(module_panel, module_status_line(m), uir::kAttrTextColor), uir::kColorBlack);
    EXPECT_EQ(attribute(module_panel, module_selector(m), uir::kAttrCtrlMode), uir::kModeIndicator);
    EXPECT_EQ(selector_value(m), 0);
  }
}

constexpr int kGreen = uir::kColorDarkGreen;
constexpr int kRed = uir::kColorRed;
constexpr int kBlack = uir::kColorBlack;
constexpr int kOperable = uir::kModeOperable;
constexpr int kIndicator = uir::kModeIndicator;

// Status 0 gives a green line with an operable selector. Any negative status turns the line red,
// except -1 (Init not done), which stays black. Rows -5, -9, -1 and -3 leave the selector an
// indicator, so those modules cannot be chosen. Serial and address are added only when base_adr is
// not zero, as the two -1 rows show. The -9 row shows the slot without them, and the -3 row shows
// them without the slot. An in_use of -1 reads "already in use" and -2 reads "held by a program
// that has ended".
INSTANTIATE_TEST_SUITE_P(
    Panel, StatusLines,
    ::testing::Values(
        StatusCase{0, 0, 1, 0xE100, "M2 -  MRZ-400   S/N 1002 - B3, addr. e100 (hex), slot 5", kGreen, kOperable},
        StatusCase{0, 120, 1, 0, "M2 -  MRZ-400  No errors", kGreen, kOperable},
        StatusCase{-6, 0, -1, 0xE100, "M2 -  MRZ-400  already in use, S/N 1002 - B3, addr. e100 (hex), slot 5", kRed,
                   kOperable},
        StatusCase{-6, 0, -2, 0xE100,
                   "M2 -  MRZ-400  held by a program that has ended, S/N 1002 - B3, addr. e100 (hex), slot 5", kRed,
                   kOperable},
        StatusCase{-7, 0, 1, 0xE100,
                   "M2 -  MRZ-400 Calibration lost (defaults used), S/N 1002 - B3, addr. e100 (hex), slot 5", kRed,
                   kOperable},
        StatusCase{-8, 0, 1, 0xE100,
                   "M2 -  MRZ-400 Factory calibration damaged, S/N 1002 - B3, addr. e100 (hex), slot 5", kRed,
                   kOperable},
        StatusCase{-5, 0, 1, 0, "M2 -  Windriver init. error", kRed, kIndicator},
        StatusCase{-9, 0, 0, 0, "M2 -  MRZ-400  Not identified (cannot be opened or read), slot 5", kRed, kIndicator},
        StatusCase{-4, 0, 1, 0xE100, "M2 -  MRZ-400 Hardware test failed, S/N 1002 - B3, addr. e100 (hex), slot 5",
                   kRed, kOperable},
        StatusCase{-2, 0, 1, 0xE100, "M2 -  MRZ-400 Wrong EEPROM checksum, S/N 1002 - B3, addr. e100 (hex), slot 5",
                   kRed, kOperable},
        StatusCase{-1, 0, 0, 0, "M2 -  MRZ-400  Init not done", kBlack, kIndicator},
        StatusCase{-1, 0, 0, 0xE100, "M2 -  MRZ-400  Init not done, S/N 1002 - B3, addr. e100 (hex), slot 5", kBlack,
                   kIndicator},
        StatusCase{-3, 0, 1, 0xE100, "M2 -  MRZ-400  Unknown init. error, S/N 1002 - B3, addr. e100 (hex)", kRed,
                   kIndicator}),
    testing_support::ByRow());

// ---- Start of the panel -------------------------------------------------------------

TEST_F(PanelTest, AModuleOfThisProcessIsChosenAndNamedInTheTitle) {
  // Both cards are already held by this process (in_use 1). The first one, M1, is chosen without
  // any set_mode call, and the program's in_use array marks only M1.
  fake().card(0, 1, 0);
  fake().card(1, 1, 0);
  open();
  EXPECT_EQ(act_mod, 0);
  EXPECT_EQ(selector_value(0), 1);
  EXPECT_EQ(selector_value(1), 0);
  EXPECT_EQ(title(), "M1  MRZ-400 Hardware Test v.1.90");
  EXPECT_EQ(attribute(main_panel, kStart, uir::kAttrDimmed), 0);
  EXPECT_EQ(attribute(main_panel, kPause, uir::kAttrDimmed), 1);
  EXPECT_EQ(attribute(main_panel, kStop, uir::kAttrDimmed), 1);
  EXPECT_TRUE(fake().calls_of("set_mode").empty());
  EXPECT_EQ(in_use[0], 1);
  EXPECT_EQ(in_use[1], 0);
  // Opening the panel leaves the sequence in its initial state, not idle.
  EXPECT_EQ(mrz::test_status, mrz::TEST_INITIAL);
}

TEST_F(PanelTest, TheLastFreeModuleIsClaimedWhenNoneIsInUse) {
  fake().card(0, 0, 0);
  fake().card(2, 0, 0);
  mrz::standalone = 0;
  mrz::break_on_error = 0;
  open();
  // With no card in use, one set_mode claims only the last free card (index 2, mask [0 0 1 0]).
  // Claiming also sets standalone and break_on_error to 1 and ticks the Break-on-error box.
  EXPECT_EQ(fake().calls_of("set_mode"), Calls{"set_mode(0,1,[0 0 1 0])"});
  EXPECT_EQ(act_mod, 2);
  EXPECT_EQ(selector_value(2), 1);
  EXPECT_EQ(mrz::standalone, 1);
  EXPECT_EQ(mrz::break_on_error, 1);
  EXPECT_EQ(value(main_panel, kBreakOnError), 1);
}

TEST_F(PanelTest, ACardHeldByAnotherProgramIsNeverClaimedAtStart) {
  fake().card(0, 0, MRZ_INIT_NOT_DONE);
  fake().card(1, -1, MRZ_INIT_IN_USE_ELSEWHERE);
  // M1 is free but its init is not done, and M2 belongs to another program, so nothing is claimed.
  // act_mod stays -1, the title names no module and Start stays dimmed.
  open();
  EXPECT_TRUE(fake().calls_of("set_mode").empty());
  EXPECT_EQ(act_mod, -1);
  EXPECT_EQ(title(), "Unknown MRZ - Hardware Test v.1.90");
  EXPECT_EQ(attribute(main_panel, kStart, uir::kAttrDimmed), 1);
}

TEST_F(PanelTest, SimulationNeedsTheSpeedOptionForStart) {
  fake().mode = MRZ_MODE_SIMULATION;
  fake().card(0, 1, 0);
  open();
  EXPECT_EQ(title(), "M1  MRZ-400 Hardware Test v.1.90 - Simulation mode");
  // In simulation mode, Start stays dimmed unless test_speed is set.
  EXPECT_EQ(attribute(main_panel, kStart, uir::kAttrDimmed), 1);
  // The panel is closed and opened again so that test_speed, set after the first open, takes
  // effect.
  close_test_panel();
  test_speed = 1;
  open();
  EXPECT_EQ(attribute(main_panel, kStart, uir::kAttrDimmed), 0);
}

TEST_F(PanelTest, PartsWithoutAndWithTheSpeedOptions) {
  fake().card(0, 1, 0);
  speed_test_only = 1;  // without -qw it is dropped
  open();
  // Without test_speed only two parts are counted, speed_test_only is cleared, part selection is
  // off and its three boxes are hidden.
  EXPECT_EQ(mrz::no_of_parts, 2);
  EXPECT_EQ(speed_test_only, 0);
  EXPECT_EQ(value(main_panel, kPartSelection), 0);
  for (int c : {kRegisterPart, kMemoryPart, kSpeedPart}) EXPECT_EQ(attribute(main_panel, c, uir::kAttrVisible), 0);
  close_test_panel();

  test_speed = 1;
  speed_test_only = 1;
  open();
  // With test_speed there are three parts, repeat is forced on, and part selection opens with only
  // the speed box ticked.
  EXPECT_EQ(mrz::no_of_parts, 3);
  EXPECT_EQ(repeat, 1);
  EXPECT_EQ(value(main_panel, kRepeat), 1);
  EXPECT_EQ(value(main_panel, kPartSelection), 1);
  for (int c : {kRegisterPart, kMemoryPart, kSpeedPart}) EXPECT_EQ(attribute(main_panel, c, uir::kAttrVisible), 1);
  EXPECT_EQ(value(main_panel, kRegisterPart), 0);
  EXPECT_EQ(value(main_panel, kMemoryPart), 0);
  EXPECT_EQ(value(main_panel, kSpeedPart), 1);

  // Only the speed test runs, cycle after cycle.
  click(main_panel, kStart);
  // The click passes over part 0, tick 1 passes over part 1 and tick 2 runs part 2, which ends
  // cycle 1; ticks 3 to 5 do the same for cycle 2.
  tick(5);  // parts 0 and 1 are passed over, one tick each
  EXPECT_EQ(part_calls(), "part(0,2)part(0,2)");
  EXPECT_EQ(value(main_panel, kCycles), 2);

  // Part selection off: the default parts again, boxes hidden.
  click(main_panel, kStop);
  // The tick after Stop brings the sequence to idle before part selection is switched.
  tick();
  // Switching part selection off hides the boxes and restores the default parts: register and
  // memory on, speed off.
  click(main_panel, kPartSelection);
  EXPECT_EQ(attribute(main_panel, kRegisterPart, uir::kAttrVisible), 0);
  EXPECT_EQ(test_part[0].enabled, 1);
  EXPECT_EQ(test_part[1].enabled, 1);
  EXPECT_EQ(test_part[2].enabled, 0);
}

// ---- The test sequence ----------------------------------------------------------------

class Sequence : public PanelTest {
 protected:
  // Both cards are held by this process, so every Sequence test opens with M1 chosen.
  void SetUp() override {
    PanelTest::SetUp();
    fake().card(0, 1, 0);
    fake().card(1, 1, 0);
  }
};

TEST_F(Sequence, ACycleRunsOnePartPerTickAndStops) {
  open();
  click(main_panel, kStart);
  // Start runs part 0 inside the click itself.
  EXPECT_EQ(part_calls(), "part(0,0)");
  EXPECT_EQ(label(kStart), "Continue (F1)");
  EXPECT_EQ(attribute(main_panel, kStart, uir::kAttrDimmed), 1);
  // While the sequence runs, Start becomes Continue and is dimmed, and the other module's selector
  // is dimmed too.
  EXPECT_EQ(attribute(module_panel, module_selector(1), uir::kAttrDimmed), 1);
  tick();
  // The next tick runs the last part. That ends the cycle, so the count and the Cycles box become
  // 1, and with repeat off the status becomes stopped.
  EXPECT_EQ(part_calls(), "part(0,0)part(0,1)");
  EXPECT_EQ(mrz::test_count, 1);
  EXPECT_EQ(value(main_panel, kCycles), 1);
  EXPECT_EQ(mrz::test_status, mrz::TEST_STOPPED);
  tick();
  // One more tick brings the sequence to idle and restores Start, Stop and the selector.
  EXPECT_EQ(mrz::test_status, mrz::TEST_IDLE);
  EXPECT_EQ(label(kStart), "Start (F1)");
  EXPECT_EQ(attribute(main_panel, kStart, uir::kAttrDimmed), 0);
  EXPECT_EQ(attribute(main_panel, kStop, uir::kAttrDimmed), 1);
  EXPECT_EQ(attribute(module_panel, module_selector(1), uir::kAttrDimmed), 0);
  // Once idle, further ticks run no parts.
  tick(3);
  EXPECT_EQ(part_calls(), "part(0,0)part(0,1)");
}

TEST_F(Sequence, AFailureWithBreakOnErrorPausesAndContinueResumesThePart) {
  int calls = 0;
  uint16_t resumed_reg = 0, resumed_pat = 0;
  // On its first call, part 0 fails with a mismatch message and leaves the counters at register 3,
  // pattern 8. The second call records the counters it finds on resuming.
  fake().part = [&](short, short part) -> short {
    if (part != 0) return 0;
    if (++calls == 1) {
      std::strcpy(mrz::message, "\n  Error - reg. address 0x8    Pattern - 0x80    Read value - 0x0   ");
      mrz::reg_count = 3;
      mrz::pat_count = 8;
      return -1;
    }
    resumed_reg = mrz::reg_count;
    resumed_pat = mrz::pat_count;
    return 0;
  };
  open();
  click(main_panel, kStart);
  // Right after the click the failure is only recorded. The first tick shows the message and
  // pauses, and the second offers Continue with Stop enabled.
  EXPECT_EQ(mrz::test_status, mrz::TEST_ERROR);
  tick();
  EXPECT_EQ(messages(), "\n  Error - reg. address 0x8    Pattern - 0x80    Read value - 0x0   ");
  EXPECT_EQ(mrz::test_status, mrz::TEST_PAUSED);
  tick();
  EXPECT_EQ(attribute(main_panel, kStart, uir::kAttrDimmed), 0);
  EXPECT_EQ(label(kStart), "Continue (F1)");
  EXPECT_EQ(attribute(main_panel, kPause, uir::kAttrDimmed), 1);
  EXPECT_EQ(attribute(main_panel, kStop, uir::kAttrDimmed), 0);

  click(main_panel, kStart);  // Continue: the same part, at its stored position
  // Continue runs part 0 again inside the click, with the stored counters 3 and 8 kept.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(resumed_reg, 3);
  EXPECT_EQ(resumed_pat, 8);
  tick();
  // After the rerun of part 0, one tick runs part 1 and completes the single cycle.
  EXPECT_EQ(part_calls(), "part(0,0)part(0,0)part(0,1)");
  EXPECT_EQ(mrz::test_count, 1);
}

TEST_F(Sequence, AFreshStartAfterStopBeginsTheTestsAtTheirStart) {
  int calls = 0;
  // The value 99 would reveal a counter that the second call never recorded.
  uint16_t reg = 99, pat = 99, curve = 99;
  fake().part = [&](short, short part) -> short {
    if (part != 0) return 0;
    if (++calls == 1) {
      mrz::reg_count = 3;
      mrz::pat_count = 8;
      mrz::curve_count = 5;
      mrz::was_err = 1;
      return -1;
    }
    reg = mrz::reg_count;
    pat = mrz::pat_count;
    curve = mrz::curve_count;
    return 0;
  };
  open();
  click(main_panel, kStart);
  // The first tick shows the failure and pauses; Stop and a further tick then bring the sequence
  // to idle.
  tick(2);
  click(main_panel, kStop);
  tick();
  EXPECT_EQ(mrz::test_status, mrz::TEST_IDLE);
  click(main_panel, kStart);
  EXPECT_EQ(calls, 2);
  // A fresh Start zeroes the register, pattern and curve counters that the failed run left at 3, 8
  // and 5.
  EXPECT_EQ(reg, 0);
  EXPECT_EQ(pat, 0);
  EXPECT_EQ(curve, 0);
}

TEST_F(Sequence, PauseInsideALongPartStopsItAndContinueRunsItAgain) {
  int depth = 0, max_depth = 0;
  int memory_runs = 0;
  fake().part = [&](short, short part) -> short {
    ++depth;
    max_depth = std::max(max_depth, depth);
    short r = 0;
    if (part == 1 && ++memory_runs == 1) {
      // A stale request for the next part must not start one inside this
      // part while it lets the panel run.
      next_cycle = 1;
      // Advancing timers inside the part runs the panel's timer while the part is still active,
      // and max_depth records whether that started another part.
      uir::test::AdvanceTimers(0.3);
      uir::test::Click(main_panel, kPause);
      uir::test::AdvanceTimers(0.3);
      // Pause clicked inside the part sets test_exit, so the part is told to leave.
      EXPECT_EQ(mrz::test_exit, 1);
    }
    --depth;
    return r;
  };
  open();
  click(main_panel, kStart);  // part 0
  tick();                     // part 1, paused inside
  // The paused part is neither finished nor repeated: act_part stays 1, the stale request is
  // cleared and no cycle is counted.
  EXPECT_EQ(max_depth, 1);
  EXPECT_EQ(part_calls(), "part(0,0)part(0,1)");
  EXPECT_EQ(mrz::test_status, mrz::TEST_PAUSED);
  EXPECT_EQ(act_part, 1);
  EXPECT_EQ(mrz::test_count, 0);
  EXPECT_EQ(next_cycle, 0);
  tick();
  EXPECT_EQ(label(kStart), "Continue (F1)");
  click(main_panel, kStart);
  // Continue runs part 1 again from the start inside the click, which completes the cycle.
  EXPECT_EQ(part_calls(), "part(0,0)part(0,1)part(0,1)");
  EXPECT_EQ(mrz::test_count, 1);
}

TEST_F(Sequence, ContinueAfterAPauseBetweenPartsRunsNoPartInsideAnother) {
  int depth = 0, max_depth = 0;
  fake().part = [&](short, short part) -> short {
    ++depth;
    max_depth = std::max(max_depth, depth);
    // While part 1 runs, 0.5 s of timer ticks pass, and these must not start part 0 of the next
    // cycle.
    if (part == 1) uir::test::AdvanceTimers(0.5);  // the memory test lets the panel run
    --depth;
    return 0;
  };
  // With repeat on, a finished cycle would request the next one, so a wrong start would show in
  // the part log.
  repeat = 1;
  open();
  click(main_panel, kStart);  // part 0 done, the next one requested
  click(main_panel, kPause);  // before the timer runs it
  // Pause clears the request that part 0 left pending.
  EXPECT_EQ(next_cycle, 0);
  tick();
  click(main_panel, kStart);  // Continue runs part 1 inside the click
  EXPECT_EQ(max_depth, 1);
  EXPECT_EQ(part_calls(), "part(0,0)part(0,1)");
  EXPECT_EQ(mrz::test_count, 1);
}

// A part never runs inside another: while one runs (here part 0, started by
// Start, letting the panel run) a request to run the next part is refused,
// whether Continue or a timer tick makes it.
TEST_F(Sequence, NoRequestRunsAPartInsideARunningOne) {
  int depth = 0, max_depth = 0;
  bool asked = false;
  std::vector<int> results;
  fake().part = [&](short, short part) -> short {
    ++depth;
    max_depth = std::max(max_depth, depth);
    if (part == 0 && !asked) {
      asked = true;
      // set_status is called from inside the running part twice, before and after Pause, the way a
      // tick and a Continue would call it.
      results.push_back(set_status(mrz::TEST_RUNNING));  // as a tick would
      uir::test::Click(main_panel, kPause);
      results.push_back(set_status(mrz::TEST_RUNNING));  // as Continue would
    }
    --depth;
    return 0;
  };
  open();
  click(main_panel, kStart);
  // Both calls return 0 and no part starts, yet the Pause still takes effect, leaving act_part at
  // 0.
  EXPECT_EQ(results, (std::vector<int>{0, 0}));
  EXPECT_EQ(max_depth, 1);
  EXPECT_EQ(part_calls(), "part(0,0)");
  EXPECT_EQ(mrz::test_status, mrz::TEST_PAUSED);
  EXPECT_EQ(act_part, 0);
}

// While a part runs the timer only updates the controls: it leaves a request
// for the next part pending, offers neither Continue after a Pause nor Start
// after a Stop, and keeps the module selectors dimmed; the part's end lets it
// go on.
struct InsideCase {
  // The name of the row; next_cycle and status as read inside part 0 after 0.3 s of ticks; and
  // status_after and label_after as read two ticks after the part has ended.
  const char* what;
  int press;  // 0 none (a request for the next part is pending), else the button
  int next_cycle;
  int status;
  int status_after;
  const char* label_after;
};
void PrintTo(const InsideCase& c, std::ostream* os) { *os << c.what; }

class WhileAPartRuns : public Sequence, public ::testing::WithParamInterface<InsideCase> {};

TEST_P(WhileAPartRuns, TheTimerOnlyUpdatesTheControls) {
  const InsideCase& c = GetParam();
  struct {
    // -1 marks a value that was never captured, and status == -1 also limits the capture to the
    // first call of part 0.
    int next_cycle = -1, status = -1, start_dimmed = -1, selector_dimmed = -1;
    uint16_t curve_count = 0;
  } inside;
  int depth = 0, max_depth = 0;
  fake().part = [&](short, short part) -> short {
    ++depth;
    max_depth = std::max(max_depth, depth);
    if (part == 0 && inside.status == -1) {
      // A counter set inside the part, read again after the ticks to show that the timer resets
      // nothing while a part runs.
      mrz::curve_count = 7;  // where a memory test stands
      if (c.press != 0)
        uir::test::Click(main_panel, c.press);
      else
        next_cycle = 1;
      uir::test::AdvanceTimers(0.3);
      inside.next_cycle = next_cycle;
      inside.status = mrz::test_status;
      inside.start_dimmed = attribute(main_panel, kStart, uir::kAttrDimmed);
      inside.selector_dimmed = attribute(module_panel, module_selector(1), uir::kAttrDimmed);
      inside.curve_count = mrz::curve_count;
    }
    --depth;
    return 0;
  };
  open();
  click(main_panel, kStart);
  EXPECT_EQ(max_depth, 1);
  EXPECT_EQ(inside.next_cycle, c.next_cycle);
  EXPECT_EQ(inside.status, c.status);
  EXPECT_EQ(inside.start_dimmed, 1);
  EXPECT_EQ(inside.selector_dimmed, 1);
  EXPECT_EQ(inside.curve_count, 7) << "nothing is reset under the part";
  // After the part ends, two ticks take the request row through part 1 to idle and the Stop row to
  // idle, while the Pause row stays paused with Continue offered.
  tick(2);
  EXPECT_EQ(mrz::test_status, c.status_after);
  EXPECT_EQ(label(kStart), c.label_after);
  if (c.press == 0) {
    EXPECT_EQ(part_calls(), "part(0,0)part(0,1)");
  } else {
    EXPECT_EQ(attribute(main_panel, kStart, uir::kAttrDimmed), 0);
    EXPECT_EQ(part_calls(), "part(0,0)");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Panel, WhileAPartRuns,
    ::testing::Values(InsideCase{"request", 0, 1, mrz::TEST_RUNNING, mrz::TEST_IDLE, "Start (F1)"},
                      InsideCase{"pause", kPause, 0, mrz::TEST_PAUSED, mrz::TEST_PAUSED, "Continue (F1)"},
                      InsideCase{"stop", kStop, 0, mrz::TEST_STOPPED, mrz::TEST_IDLE, "Start (F1)"}),
    [](const ::testing::TestParamInfo<InsideCase>& i) { return std::string(i.param.what); });

TEST_F(Sequence, WithoutBreakOnErrorAFailingPartShowsItsMismatchAndGoesOn) {
  fake().part = [&](short, short part) -> short {
    // The part writes a mismatch only when break on error is off, and it still reports success.
    if (part == 0 && mrz::break_on_error == 0)
      std::strcpy(mrz::message, "\n  Error - reg. address 0x6    Pattern - 0x1     Read value - 0x0   ");
    return 0;
  };
  open();
  click(main_panel, kBreakOnError);
  EXPECT_EQ(mrz::break_on_error, 0);
  click(main_panel, kRepeat);
  EXPECT_EQ(repeat, 1);
  // Break on error off and repeat on, so a failure neither pauses nor ends the run.
  click(main_panel, kStart);
  // The click runs part 0, tick 1 runs part 1 (cycle 1), tick 2 runs part 0 and tick 3 runs part 1
  // (cycle 2). That gives a count of 2, two message lines, and a status that is still running.
  tick(3);
  EXPECT_EQ(mrz::test_count, 2);
  EXPECT_EQ(messages(),
            "\n  Error - reg. address 0x6    Pattern - 0x1     Read value - 0x0   "
            "\n  Error - reg. address 0x6    Pattern - 0x1     Read value - 0x0   ");
  EXPECT_EQ(mrz::test_status, mrz::TEST_RUNNING);
}

TEST_F(Sequence, DisabledPartsAreSkipped) {
  open();
  click(main_panel, kPartSelection);
  EXPECT_EQ(attribute(main_panel, kMemoryPart, uir::kAttrVisible), 1);
  // Part selection opens with the default boxes visible, and unticking the register part disables
  // part 0.
  click(main_panel, kRegisterPart);  // off
  EXPECT_EQ(test_part[0].enabled, 0);
  click(main_panel, kStart);
  tick();
  // The click passes over the disabled part 0 without a library call, and the tick runs part 1,
  // completing a cycle.
  EXPECT_EQ(part_calls(), "part(0,1)");
  EXPECT_EQ(mrz::test_count, 1);
}

// A long run (the speed test repeated for hours) keeps adding lines: the box
// keeps the newest ones, so a failure that comes late is still shown.
TEST_F(Sequence, TheMessageBoxKeepsItsNewestLinesWithinItsBound) {
  open();
  const auto show = [](int n) {
    std::snprintf(mrz::message, sizeof mrz::message, "\n  Error - Address - 0x%-8x Pattern - 0xffff", n);
    disp_mes();
  };
  const int total = kMaxMessageLines + 200;
  for (int i = 0; i < total; ++i) show(i);
  std::string box = messages();
  int lines = 0;
  for (char ch : box) lines += ch == '\n';
  EXPECT_LE(lines, kMaxMessageLines);
  EXPECT_EQ(box.find("Address - 0x0 "), std::string::npos) << "the oldest lines went";
  EXPECT_NE(box.find("Address - 0x4af "), std::string::npos) << "the newest line is there";
  // The box ends with exactly the last message shown: the last "\n  Error - Address - 0x4af"
  // starts at the box size minus that message's length.
  EXPECT_EQ(box.rfind("\n  Error - Address - 0x4af", box.size() - 1), box.size() - std::strlen(mrz::message));
  // message_lines counts every line shown, including those the box has dropped.
  EXPECT_EQ(message_lines(), total);

  // A failure long after the box filled up.
  fake().part = [](short, short part) -> short {
    if (part != 0) return 0;
    std::strcpy(mrz::message, "\n  Error - reg. address 0x8    Pattern - 0x80    Read value - 0x0   ");
    return -1;
  };
  // Break on error is on here, so the failure is shown at the next tick even though the box was
  // full.
  click(main_panel, kStart);
  tick();
  box = messages();
  EXPECT_NE(box.find("Error - reg. address 0x8"), std::string::npos);
  lines = 0;
  for (char ch : box) lines += ch == '\n';
  EXPECT_LE(lines, kMaxMessageLines);
}

// ---- Choosing the module --------------------------------------------------------------

TEST_F(Sequence, TheModuleUnderTestStaysChosen) {
  open();
  click(module_panel, module_selector(0));
  EXPECT_EQ(selector_value(0), 1);
  EXPECT_EQ(act_mod, 0);
  // Clicking the module that is already chosen makes no library call at all.
  EXPECT_TRUE(fake().calls.empty());
}

TEST_F(Sequence, AnotherModuleIsTakenAndTheSequenceStartsAfresh) {
  fake().mods[1].in_use = 0;  // free
  open();
  click(main_panel, kStart);
  tick(2);
  EXPECT_EQ(mrz::test_count, 1);
  click(main_panel, kBreakOnError);  // off
  mrz::standalone = 0;
  click(module_panel, module_selector(1));
  // Choosing M2 releases M1 with in_use_bit(0,0) and claims M2 with a set_mode mask holding only
  // M2. The cycle count and Cycles box return to 0, and standalone is set to 1 again.
  EXPECT_EQ(fake().calls_of("in_use_bit"), Calls{"in_use_bit(0,0)"});
  EXPECT_EQ(fake().calls_of("set_mode"), Calls{"set_mode(0,1,[0 1 0 0])"});
  EXPECT_EQ(act_mod, 1);
  EXPECT_EQ(selector_value(0), 0);
  EXPECT_EQ(selector_value(1), 1);
  EXPECT_EQ(title(), "M2  MRZ-400 Hardware Test v.1.90");
  EXPECT_EQ(mrz::test_count, 0);
  EXPECT_EQ(value(main_panel, kCycles), 0);
  EXPECT_EQ(mrz::standalone, 1);
  // Unlike the first claim at start, this take-over leaves break_on_error as the user set it.
  EXPECT_EQ(mrz::break_on_error, 0);
  EXPECT_EQ(in_use[0], 0);
  EXPECT_EQ(in_use[1], 1);
}

TEST_F(Sequence, AModuleThatCannotBeTakenRevertsToThePreviousOne) {
  fake().mods[1].in_use = 0;
  fake().held_elsewhere_for_good[1] = true;
  open();
  click(module_panel, module_selector(1));
  // The fake refuses M2, so a second set_mode reclaims M1 (mask [1 0 0 0]) and the selectors and
  // in_use return to M1.
  EXPECT_EQ(fake().calls_of("set_mode"), (Calls{"set_mode(0,1,[0 1 0 0])", "set_mode(0,1,[1 0 0 0])"}));
  EXPECT_EQ(act_mod, 0);
  EXPECT_EQ(selector_value(0), 1);
  EXPECT_EQ(selector_value(1), 0);
  EXPECT_EQ(in_use[0], 1);
  EXPECT_EQ(in_use[1], 0);
}

TEST_F(Sequence, ACardOfAnotherProgramIsTakenOnlyAfterConfirmation) {
  fake().card(1, -1, MRZ_INIT_IN_USE_ELSEWHERE);
  open();
  // The scripted answers are No for the first question and Yes for the second.
  uir::test::ScriptPopups({0, 1});
  click(module_panel, module_selector(1));
  ASSERT_EQ(uir::test::PopupLog().size(), 1u);
  EXPECT_EQ(uir::test::PopupLog()[0].kind, "confirm");
  EXPECT_NE(uir::test::PopupLog()[0].text.find("M2"), std::string::npos);
  EXPECT_NE(uir::test::PopupLog()[0].text.find("another program"), std::string::npos);
  // After No there is one confirm popup naming M2, no library call is made and M1 stays chosen.
  EXPECT_TRUE(fake().calls.empty());
  EXPECT_EQ(act_mod, 0);
  EXPECT_EQ(selector_value(1), 0);

  click(module_panel, module_selector(1));  // yes
  // After Yes, M2 is claimed with a single set_mode.
  EXPECT_EQ(fake().calls_of("set_mode"), Calls{"set_mode(0,1,[0 1 0 0])"});
  EXPECT_EQ(act_mod, 1);
}

// The status lines follow a selection: the card taken over turns green, the
// one released shows that it is no longer initialised, and its selector stays
// operable so that it can be chosen again.
TEST_F(Sequence, AfterASelectionTheStatusLinesShowWhatTheModulesAreNow) {
  fake().card(1, -1, MRZ_INIT_IN_USE_ELSEWHERE);
  open();
  ASSERT_EQ(attribute(module_panel, module_status_line(1), uir::kAttrTextColor), uir::kColorRed);
  // Yes to the take-over question.
  uir::test::ScriptPopups({1});
  click(module_panel, module_selector(1));
  ASSERT_EQ(act_mod, 1);
  EXPECT_EQ(text_of(module_panel, module_status_line(1)), "M2 -  MRZ-400   S/N 1002 - B3, addr. e100 (hex), slot 5");
  EXPECT_EQ(attribute(module_panel, module_status_line(1), uir::kAttrTextColor), uir::kColorDarkGreen);
  // The released M1 reads "Init not done" in black, with its serial, address and slot, and its
  // selector stays operable.
  EXPECT_EQ(text_of(module_panel, module_status_line(0)),
            "M1 -  MRZ-400  Init not done, S/N 1001 - B3, addr. e000 (hex), slot 4");
  EXPECT_EQ(attribute(module_panel, module_status_line(0), uir::kAttrTextColor), uir::kColorBlack);
  EXPECT_EQ(attribute(module_panel, module_selector(0), uir::kAttrCtrlMode), uir::kModeOperable);
  EXPECT_EQ(text_of(module_panel, module_status_line(2)), "M3 -  Not found");

  // Going back to M1 claims it again and turns its line green, and M2 now reads "Init not done".
  click(module_panel, module_selector(0));  // and back
  EXPECT_EQ(act_mod, 0);
  EXPECT_EQ(text_of(module_panel, module_status_line(0)), "M1 -  MRZ-400   S/N 1001 - B3, addr. e000 (hex), slot 4");
  EXPECT_EQ(attribute(module_panel, module_status_line(0), uir::kAttrTextColor), uir::kColorDarkGreen);
  EXPECT_EQ(text_of(module_panel, module_status_line(1)),
            "M2 -  MRZ-400  Init not done, S/N 1002 - B3, addr. e100 (hex), slot 5");
  EXPECT_EQ(title(), "M1  MRZ-400 Hardware Test v.1.90");
}

TEST_F(PanelTest, WithNoModuleChosenATakeOverThatFailsLeavesNoneChosen) {
  fake().card(0, -1, MRZ_INIT_IN_USE_ELSEWHERE);
  fake().held_elsewhere_for_good[0] = true;
  open();
  ASSERT_EQ(act_mod, -1);
  uir::test::ScriptPopups({1});
  click(module_panel, module_selector(0));
  EXPECT_EQ(fake().calls_of("in_use_bit"), Calls{});
  // With no previous module, no in_use_bit call is made. The refused claim of M1 is followed by a
  // set_mode with an empty mask, and the program is left with no module chosen and an unknown
  // title.
  EXPECT_EQ(fake().calls_of("set_mode"), (Calls{"set_mode(0,1,[1 0 0 0])", "set_mode(0,1,[0 0 0 0])"}));
  EXPECT_EQ(act_mod, -1);
  EXPECT_EQ(selector_value(0), 0);
  EXPECT_EQ(title(), "Unknown MRZ - Hardware Test v.1.90");
}

// ---- Exit -------------------------------------------------------------------------------

TEST_F(Sequence, ExitAndTheCloseBoxReleaseTheModuleAndEndTheLoop) {
  // The same run is done twice, once with the Exit button (control 13) and once with the window's
  // close box; the call log is cleared and the panel reopened each time.
  for (bool close_box : {false, true}) {
    fake().calls.clear();
    open();
    click(main_panel, kStart);
    if (close_box)
      ASSERT_EQ(uir::test::CloseWindow(main_panel), 0);
    else
      click(main_panel, 13);
    EXPECT_EQ(mrz::test_exit, 1);
    // Both ways set test_exit, drop any pending request and release M1 with in_use_bit(0,0).
    EXPECT_EQ(next_cycle, 0);
    EXPECT_EQ(fake().calls_of("in_use_bit"), Calls{"in_use_bit(0,0)"});
    EXPECT_EQ(RunUserInterface(), 0);  // the quit ends the loop at once
    close_test_panel();
  }
}

// A signal (the program's SIGTERM, SIGHUP, SIGINT) asks for the end: the
// next timer tick does what Exit does, also under a running part.
TEST_F(Sequence, AnExitRequestEndsThePanelAsExitDoesAtTheNextTick) {
  open();
  click(main_panel, kStart);
  // Only a flag is set here; the Exit work is done by the next tick.
  request_exit();
  EXPECT_TRUE(exit_requested());
  tick();
  // The flag is cleared once the tick has acted on it.
  clear_exit_request();
  EXPECT_EQ(mrz::test_exit, 1);
  EXPECT_EQ(next_cycle, 0);
  EXPECT_EQ(fake().calls_of("in_use_bit"), Calls{"in_use_bit(0,0)"});
  EXPECT_EQ(RunUserInterface(), 0);
  close_test_panel();
}

// A request to end while the take-over question would be asked: the
// question closes as No (the scripted Yes is not used), nothing is taken
// over, and the next tick ends the panel.
TEST_F(Sequence, AnExitRequestAnswersTheTakeOverQuestionNo) {
  fake().card(1, -1, MRZ_INIT_IN_USE_ELSEWHERE);
  open();
  // A Yes is scripted, but the pending exit request makes the question close with answer 0.
  uir::test::ScriptPopups({1});
  request_exit();
  click(module_panel, module_selector(1));
  tick();
  clear_exit_request();
  ASSERT_EQ(uir::test::PopupLog().size(), 1u);
  EXPECT_EQ(uir::test::PopupLog()[0].answer, 0);
  EXPECT_EQ(act_mod, 0);
  EXPECT_EQ(selector_value(1), 0);
  EXPECT_EQ(fake().calls_of("set_mode"), Calls{});
  // Nothing is taken over; the tick then ends the panel and releases M1.
  EXPECT_EQ(fake().calls_of("in_use_bit"), Calls{"in_use_bit(0,0)"});
  EXPECT_EQ(RunUserInterface(), 0);
  close_test_panel();
}

TEST_F(Sequence, APanelThatCannotBeLoadedEndsTheProgram) {
  // The resource text is read first so that it can be registered again after the failed load.
  std::ifstream in(TESTPANEL_RESOURCE);
  std::stringstream text;
  text << in.rdbuf();
  uir::test::UnregisterResource("test_pl.uir");
  ::testing::internal::CaptureStderr();
  // With the resource unregistered, manage_test_panel returns -1 and prints "Unable to load" on
  // stderr.
  EXPECT_EQ(manage_test_panel(), -1);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("Unable to load"), std::string::npos);
  // Static, so the pointer passed to RegisterResource stays valid after the test returns.
  static const std::string kept = text.str();
  ASSERT_EQ(uir::RegisterResource("test_pl.uir", kept.c_str()), 0);
}

}  // namespace
}  // namespace testpanel_test

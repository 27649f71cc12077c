// Scanning on emulated MRZ-400 cards, through I/O-port and memory-mapped
// register windows: the curve registers and curve memory as the card holds
// them, the widths of the curve stores, the order of the register writes and
// of the curve strobe, start/stop/park/release as the card's beam sees them,
// the card's status faults, and the parameters that reach the card (serial
// DAC, multiplex steps).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "card_window.h"
#include "emulated_cards.h"
#include "expected_curves.h"
#include "mrz400.h"
#include "scanner/curve_memory.h"
#include "scanner/register_map.h"
#include "scanner/registers.h"
#include "scanner/state.h"

namespace {

using emu::AccessEntry;
using emu::AccessKind;
using emu::Mrz400State;
using emu::RegWindowKind;

using mrz::kCtrlCurveStrobe;
using mrz_test::kPi;
using mrz_test::rnd;
using mrz_test::rotated;
using mrz_test::x_ramp;
using mrz_test::x_sine;
using mrz_test::y_raw;

// ---- Expected curves -----------------------------------------------------------

// The worked example of the default parameters: 22050 X points from raw
// index 21387, 6178 Y points from raw index 6177.
std::vector<uint16_t> worked_x() { return rotated(x_ramp(16384, 5666), 21387, 0x8000); }
// The 0x8000 passed to rotated matches the 0x8000 added to each signed raw value in the line-ramp
// check further down, so the expected curves hold unsigned card codes.
std::vector<uint16_t> worked_y() { return rotated(y_raw(512, 64, 5666), 6177, 0x8000); }

// ---- Fixture -------------------------------------------------------------------

class ScanHardware : public mrz_test::EmulatedCards, public ::testing::WithParamInterface<RegWindowKind> {
 protected:
  // Calls the virtual fpga(), so a fixture that overrides it, such as HwOldFpga, opens its card
  // with its own FPGA version before any test body runs.
  void SetUp() override { open_card(fpga()); }
  // FPGA 0x203 is the default; HwOldFpga uses 0x107, and the two take different multiplex paths.
  virtual uint16_t fpga() const { return 0x203; }

  // Module 0 with the default parameters on one emulated card, its curve
  // memory reached through the card's second address space.
  void open_card(uint16_t version) {
    // The card spec comes from the test parameter, so every test runs twice: once through I/O
    // ports and once through a memory-mapped window.
    emu::CardSpec c = mrz_test::mrz_card(GetParam());
    // The version is set both on the emulated card and in the library state below, so both sides
    // agree on which FPGA they are handling.
    c.options.fpga_version = version;
    start({c});
    s.mrz_hardware = MRZ_MODE_HARDWARE;
    mrz_test::default_module(0);
    s.MRZ_FPGA_ver[0] = version;
    // Checked before spaces[1] is read. An ASSERT inside a helper returns only from the helper, so
    // the test goes on but is marked failed.
    ASSERT_GT(handles_[0]->num_spaces, 1u);
    // The library writes the curve memory through this pointer, which is the card's second address
    // space.
    priv().curve_user_adr = reinterpret_cast<void*>(handles_[0]->spaces[1].user_addr);
    // Resets the trace, counters and beam record, so accesses made during setup never show in a
    // test's checks.
    clear_probes(0);
  }

  // par() and priv() are shortcuts into module 0's public parameters and private card state in the
  // library's global state.
  MRZdata& par() { return s.mrz[0]; }
  mrz::MRZpriv& priv() { return s.mrz_priv[0]; }

  // Reads through the emulator's latch path, as the library's own reads do. Status checks that
  // must not disturb a latched bit use peek instead.
  uint16_t reg(uint32_t offset) {
    return on_card(0, [offset](Mrz400State& st) { return emu::mrz400_latch(st, offset); });
  }
  // What the card answers now, without side effects.
  uint16_t peek(uint32_t offset) {
    return on_card(0, [offset](Mrz400State& st) { return emu::mrz400_peek(st, offset); });
  }
  bool running() {
    return on_card(0, [](Mrz400State& st) { return emu::mrz400_running(st); });
  }
  template <typename F>
  void fault(F set) {
    // Runs the caller's lambda on the card's fault flags, so a test can make the emulated card
    // misbehave from that point on.
    on_card(0, [&](Mrz400State& st) { set(st.faults); });
  }

  std::vector<uint16_t> curve(uint32_t area, std::size_t n) {
    return on_card(0, [area, n](Mrz400State& st) {
      std::vector<uint16_t> v(n);
      // Copies 2*n bytes, that is n 16-bit points, starting at the given curve area. The caller
      // must not ask for more points than the area holds.
      std::memcpy(v.data(), st.curve + area, 2 * n);
      return v;
    });
  }
  // REG_CURVE_POINTS holds the point count minus one (22049 for 22050 points), so one is added to
  // get the length.
  std::vector<uint16_t> x_curve() { return curve(mrz::kCurveX, reg(mrz::REG_CURVE_POINTS) + 1u); }

  std::vector<AccessEntry> trace() {
    return on_card(0, [](Mrz400State& st) {
      std::vector<AccessEntry> v;
      for (uint32_t k = 0; k < st.trace.size(); ++k) v.push_back(st.trace.at(k));
      // The emulator's trace has a fixed size. If more accesses happened than it holds, the
      // returned list is incomplete, and this fails the test instead of passing silently.
      EXPECT_EQ(st.trace.total, st.trace.size()) << "the trace overflowed";
      return v;
    });
  }
  // Values written to one register, oldest first.
  std::vector<uint16_t> writes_to(uint32_t offset) {
    std::vector<uint16_t> v;
    for (const AccessEntry& e : trace())
      if (e.kind == AccessKind::Write && e.offset == offset) v.push_back(static_cast<uint16_t>(e.value));
    return v;
  }
  // The curve strobe bit of each control-register write.
  std::vector<int> strobe_writes() {
    std::vector<int> v;
    // Maps each control-register write to 1 or 0 by its strobe bit, so a sequence such as {0, 1,
    // 0} describes a strobe pulse.
    for (uint16_t w : writes_to(mrz::REG_CONTROL)) v.push_back((w & kCtrlCurveStrobe) != 0);
    return v;
  }
  // Exactly one beam position shown since the last probe reset, at (x, y).
  void expect_beam_at(uint16_t x, uint16_t y) {
    // beam() gives every position the card showed since clear_probes, one per strobe rise.
    // Requiring exactly one makes a second rise fail the check.
    const auto b = beam();
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].x, x);
    EXPECT_EQ(b[0].y, y);
  }
  std::vector<emu::BeamPosition> beam() {
    return on_card(0, [](Mrz400State& st) {
      std::vector<emu::BeamPosition> v;
      for (uint32_t k = 0; k < st.beam.size(); ++k) v.push_back(st.beam.at(k));
      return v;
    });
  }
  std::vector<emu::ProtocolError> protocol_errors() {
    return on_card(0, [](Mrz400State& st) {
      std::vector<emu::ProtocolError> v;
      for (uint32_t k = 0; k < st.protocol_errors.size(); ++k) v.push_back(st.protocol_errors.at(k));
      return v;
    });
  }
  emu::Mrz400Counters counters() {
    return on_card(0, [](Mrz400State& st) { return st.counters; });
  }

  // A park at the offsets (center 0).
  short park_at(float x, float y) { return MRZ_park_beam(0, 1, 0, &x, &y); }

  // A reference to the library's single global state; each test's SetUp sets module 0 back to the
  // defaults.
  mrz::LibraryState& s = mrz::state();
};

// Every suite below is instantiated with both window kinds; window_name turns each into a readable
// test-name suffix.
const auto kWindows = ::testing::Values(RegWindowKind::Io, RegWindowKind::Memory);
std::string window_name(const ::testing::TestParamInfo<RegWindowKind>& info) {
  return info.param == RegWindowKind::Io ? "ports" : "mapped";
}

// ---- 1. The curves and registers as the card holds them ----------------------

using HwCardCurve = ScanHardware;

TEST_P(HwCardCurve, DefaultParametersGiveTheWorkedExample) {
  ASSERT_EQ(MRZ_prepare_scan_curve(0), 0);
  EXPECT_EQ(reg(mrz::REG_TIME_CODE), 3);
  EXPECT_EQ(reg(mrz::REG_STEPS_PER_PIXEL), 30);
  // 22050 X points minus one.
  EXPECT_EQ(reg(mrz::REG_CURVE_POINTS), 22049);
  EXPECT_EQ(reg(mrz::REG_MULTIPLEX_STEPS), 14);
  EXPECT_EQ(reg(mrz::REG_X_START), 1083);
  EXPECT_EQ(reg(mrz::REG_X_LINE_START), 662);
  EXPECT_EQ(reg(mrz::REG_X_LINE_END), 17469);
  // Y_INDEX_1 holds the raw index the Y curve starts from (6177, as in worked_y), and Y_INDEX_4
  // holds 512.
  EXPECT_EQ(reg(mrz::REG_Y_INDEX_1), 6177);
  EXPECT_EQ(reg(mrz::REG_Y_INDEX_4), 512);
  EXPECT_EQ(reg(mrz::REG_Y_INDEX_2), 0);
  EXPECT_EQ(reg(mrz::REG_Y_INDEX_3), 0);
  EXPECT_TRUE(reg(mrz::REG_CONTROL) & kCtrlCurveStrobe) << "curve strobe set after loading";

  // The whole X curve and the first 6178 Y points must match the expected curves point for point.
  EXPECT_EQ(x_curve(), worked_x());
  EXPECT_EQ(curve(mrz::kCurveY, 6178), worked_y());
}

TEST_P(HwCardCurve, SteppedWaveformHoldsEachLevelForItsPixel) {
  par().SCAN_TYPE = 2;
  ASSERT_EQ(MRZ_prepare_scan_curve(0), 0);
  EXPECT_EQ(reg(mrz::REG_TIME_CODE), 17);
  EXPECT_EQ(reg(mrz::REG_STEPS_PER_PIXEL), 30);
  // 16384 stair points plus 1000 return points, minus one.
  EXPECT_EQ(reg(mrz::REG_CURVE_POINTS), 16384 + 1000 - 1);
  EXPECT_EQ(reg(mrz::REG_X_LINE_START), 0) << "the return never goes below the first level";

  // Plain stairs (32 steps per pixel, below 60: no edges) and the
  // half-cosine return; the curve starts at the last return point.
  const int P = 16384, F = 1000, S = 32, hs = S / 2;
  std::vector<int> x;
  // Each level is held for S = 32 points at the middle of its pixel, doubled and centred. For
  // example, i = 0 gives (16 + 0) * 2 - 16384 = -16352, and i = 32 gives -16288.
  for (int i = 0; i < P; ++i) x.push_back((hs + (i / S) * S) * 2 - P);
  // At j = 0 the return gives 2 * (16 + 8176 * 2) - 16384 = 16352, the last stair level. As j
  // nears F it falls toward -16352, the first level, which is why X_LINE_START is 0.
  for (int j = 0; j < F; ++j) x.push_back(rnd(2 * (hs + ((P - S) / 2.0) * (1 + std::cos(j * kPi / F))) - P));
  // The card's curve begins at raw index 17383 (P + F - 1), the last return point.
  EXPECT_EQ(x_curve(), rotated(x, P + F - 1, 0x8000));
}

TEST_P(HwCardCurve, SineWaveformHasNoLineReturn) {
  par().SCAN_TYPE = 4;
  ASSERT_EQ(MRZ_prepare_scan_curve(0), 0);
  EXPECT_EQ(reg(mrz::REG_TIME_CODE), 4);
  EXPECT_EQ(reg(mrz::REG_CURVE_POINTS), 16383);
  EXPECT_EQ(reg(mrz::REG_X_LINE_START), 0);
  // The line end is capped at 16383, the last index of the 16384-point sine.
  EXPECT_EQ(reg(mrz::REG_X_LINE_END), 16383) << "limited to the last index";
  // 512 + 4250 - 1 = 4761.
  EXPECT_EQ(reg(mrz::REG_Y_INDEX_1), 512 + 4250 - 1) << "the Y return comes from the frame flyback";

  EXPECT_EQ(x_curve(), rotated(x_sine(16384), 16383, 0x8000));
}

TEST_P(HwCardCurve, SingleLineHoldsTheYCurveAtTheCentre) {
  par().SCAN_TYPE = 1;
  par().OFFSET_Y = 10;
  par().FRAME_SIZE = 0x8000 | 0x0A9;  // rectangular, treated as square
  ASSERT_EQ(MRZ_prepare_scan_curve(0), 0);
  // A single line writes Y_INDEX_1 exactly once, with 0.
  EXPECT_EQ(writes_to(mrz::REG_Y_INDEX_1), std::vector<uint16_t>{0});
  EXPECT_EQ(reg(mrz::REG_Y_INDEX_1), 0);
  EXPECT_EQ(reg(mrz::REG_Y_INDEX_2), 1);
  EXPECT_EQ(reg(mrz::REG_Y_INDEX_3), 0);
  EXPECT_EQ(reg(mrz::REG_Y_INDEX_4), 1);
  // Same length as the worked frame curve (22049), and the X curve below matches worked_x.
  EXPECT_EQ(reg(mrz::REG_CURVE_POINTS), 16384 + 5666 - 1);
  EXPECT_EQ(x_curve(), worked_x());
  // 10 * 0.01 * 16384 = 1638.4, which static_cast cuts to 1638, so every Y point is 0x8000 + 1638.
  const uint16_t centre = 0x8000 + static_cast<uint16_t>(10 * 0.01 * 16384);
  EXPECT_EQ(curve(mrz::kCurveY, 5667), std::vector<uint16_t>(5667, centre));
}

INSTANTIATE_TEST_SUITE_P(Windows, HwCardCurve, kWindows, window_name);

// Frames and zooms the computation has to adjust: the steps per pixel, the
// curve length and the line ramp as the card holds them.
struct AdjustCase {
  const char* name;
  uint16_t frame_size;
  float zoom;
  // The increment between consecutive points of the line ramp, set in the adjust state below.
  uint16_t dac_step;
  int16_t scan_rate;
  int time_code;  // -1: not checked
  uint16_t steps_reg;
  int curve_points;  // -1: not checked
  // The number of consecutive line points checked, starting one past X_LINE_START.
  int line_points;
  int first;  // raw value of the first line point
};

class HwFrameAdjust : public ScanHardware {};

TEST_P(HwFrameAdjust, RegistersAndLineRampOnTheCard) {
  for (const AdjustCase& c :
       {AdjustCase{"zoom 10, 4096 pixels, dac_step 8: 2048 pixels at zoom 1", 12, 10, 8, 0, -1, 0, -1, 4096, -16384},
        AdjustCase{"dac_step 3, 4096 pixels: three steps per pixel", 12, 1, 3, 0, -1, 1, -1, 12288, -18432},
        AdjustCase{"line time below the minimum: two rounds", 4, 1.5f, 2, 1, 3, 681, 10928 + 4112 - 1, 10928,
                   -10928}}) {
    SCOPED_TRACE(c.name);
    // Each case starts again from the default parameters, so nothing set by an earlier case
    // carries over.
    mrz_test::default_module(0);
    par().FRAME_SIZE = c.frame_size;
    par().ZOOM_FACTOR = c.zoom;
    par().SCAN_RATE = c.scan_rate;
    par().LINE_TIME = 0;
    s.mrz_adj[0].dac_step = c.dac_step;
    ASSERT_EQ(MRZ_prepare_scan_curve(0), 0);
    if (c.time_code >= 0) {
      EXPECT_EQ(reg(mrz::REG_TIME_CODE), c.time_code);
    }
    EXPECT_EQ(reg(mrz::REG_STEPS_PER_PIXEL), c.steps_reg);
    if (c.curve_points >= 0) {
      EXPECT_EQ(reg(mrz::REG_CURVE_POINTS), c.curve_points);
    }
    const auto xo = x_curve();
    // The first line point sits one past the index held in X_LINE_START.
    const std::size_t a = reg(mrz::REG_X_LINE_START) + 1u;
    // Makes sure every index read in the loop is inside the curve.
    ASSERT_GE(xo.size(), a + static_cast<std::size_t>(c.line_points));
    for (int i = 0; i < c.line_points; ++i)
      ASSERT_EQ(xo[a + static_cast<std::size_t>(i)], static_cast<uint16_t>(0x8000 + c.first + i * c.dac_step)) << i;
    EXPECT_TRUE(protocol_errors().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Windows, HwFrameAdjust, kWindows, window_name);

// ---- 2. Curve stores are 32 bits wide ------------------------------------------

struct StoreCase {
  const char* name;
  int16_t scan_type;
  // Each store carries two 16-bit points: 22050 / 2 = 11025 for X and 6178 / 2 = 3089 for Y. The
  // odd 5667 Y points need 2834, and the last of these holds one point.
  uint64_t stores;  // 32-bit stores of both curves
};

class HwCurveStores : public ScanHardware {};

TEST_P(HwCurveStores, AreWholeAlignedDwordsAndRegisterAccessesWholeWords) {
  for (const StoreCase& c : {StoreCase{"frame: 22050 X and 6178 Y points", 0, 11025 + 3089},
                             StoreCase{"single line: 5667 Y points, one odd store", 1, 11025 + 2834}}) {
    SCOPED_TRACE(c.name);
    par().SCAN_TYPE = c.scan_type;
    // Marks the curve invalid so the second case computes and stores it again instead of keeping
    // the first case's curve.
    s.sc_info[0].curve_valid = 0;
    clear_probes(0);
    ASSERT_EQ(MRZ_prepare_scan_curve(0), 0);
    const emu::Mrz400Counters n = counters();
    EXPECT_EQ(n.mem_writes, c.stores) << "a byte or 16-bit store would count more";
    EXPECT_EQ(n.mem_reads, 0u) << "a byte store reads its word first";
    EXPECT_EQ(n.block_bytes_written, 0u) << "no block copies";
    EXPECT_EQ(n.narrow_wide_accesses, 0u);
    EXPECT_TRUE(protocol_errors().empty());
    // Every register access must be a whole 16-bit word at an even offset.
    for (const AccessEntry& e : trace()) {
      EXPECT_EQ(e.width, 2) << "register 0x" << std::hex << e.offset;
      EXPECT_EQ(e.offset % 2, 0u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Windows, HwCurveStores, kWindows, window_name);

// ---- 3. Write order and the curve strobe ---------------------------------------

using HwWriteOrder = ScanHardware;

TEST_P(HwWriteOrder, CurveLoadClearsTheStrobeFirstAndSetsItAfterTheYIndices) {
  ASSERT_EQ(MRZ_prepare_scan_curve(0), 0);
  std::vector<uint32_t> order;
  std::size_t time_code = 0, last_y = 0, first_control = 0;
  const auto t = trace();
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i].kind != AccessKind::Write) continue;
    // Gathers every write whose offset lies between Y_INDEX_1 and Y_INDEX_4, and records the trace
    // position of the last one.
    if (t[i].offset >= mrz::REG_Y_INDEX_1 && t[i].offset <= mrz::REG_Y_INDEX_4) {
      order.push_back(t[i].offset);
      last_y = i;
    }
    if (t[i].offset == mrz::REG_TIME_CODE && time_code == 0) time_code = i;
    if (t[i].offset == mrz::REG_CONTROL && first_control == 0) first_control = i;
  }
  // The Y indices are written in the order 1, 4, 2, 3.
  EXPECT_EQ(order,
            (std::vector<uint32_t>{mrz::REG_Y_INDEX_1, mrz::REG_Y_INDEX_4, mrz::REG_Y_INDEX_2, mrz::REG_Y_INDEX_3}));
  // The first control write, which clears the strobe, comes before the time code, the first curve
  // register.
  ASSERT_LT(first_control, time_code);
  EXPECT_EQ(t[first_control].value & kCtrlCurveStrobe, 0u) << "strobe cleared before loading";
  // No control write sets the strobe while the registers load; the first
  // after the Y indices does.
  bool set_after = false;
  for (std::size_t i = first_control; i < t.size(); ++i) {
    if (t[i].kind != AccessKind::Write || t[i].offset != mrz::REG_CONTROL) continue;
    if (i < last_y) {
      EXPECT_EQ(t[i].value & kCtrlCurveStrobe, 0u) << "write " << i;
    }
    if (i > last_y && !set_after) {
      EXPECT_NE(t[i].value & kCtrlCurveStrobe, 0u);
      set_after = true;
    }
  }
  EXPECT_TRUE(set_after);
  // The one strobe rise shows the new curve's first points on the beam.
  expect_beam_at(worked_x()[0], worked_y()[0]);
}

TEST_P(HwWriteOrder, ParkClearsSetsAndClearsTheStrobe) {
  ASSERT_EQ(MRZ_prepare_scan_curve(0), 0);
  clear_probes(0);
  ASSERT_EQ(park_at(150, -100), 0);
  // The park pulses the strobe once, low then high, and ends with it low, so the parked position
  // is shown once and then held.
  EXPECT_EQ(strobe_writes(), (std::vector<int>{0, 1, 0}));
  EXPECT_EQ(reg(mrz::REG_CONTROL) & kCtrlCurveStrobe, 0) << "left clear while parked";
  // The park writes just the first X and first Y point, one 32-bit store each.
  EXPECT_EQ(counters().mem_writes, 2u) << "one word of each curve";
  EXPECT_TRUE(protocol_errors().empty());
}

TEST_P(HwWriteOrder, ReleaseClearsThenSetsTheStrobeAndPutsTheCurveBack) {
  ASSERT_EQ(MRZ_prepare_scan_curve(0), 0);
  ASSERT_EQ(park_at(50, 50), 0);
  clear_probes(0);
  ASSERT_EQ(MRZ_park_beam(0, 0, 0, nullptr, nullptr), 0);
  // A release clears and then sets the strobe, ending with it high as after a normal curve load.
  EXPECT_EQ(strobe_writes(), (std::vector<int>{0, 1}));
  expect_beam_at(worked_x()[0], worked_y()[0]);
  // The park position written over the first points has been replaced by the curve's own first
  // points.
  EXPECT_EQ(curve(mrz::kCurveX, 1)[0], worked_x()[0]);
  EXPECT_EQ(curve(mrz::kCurveY, 1)[0], worked_y()[0]);
  EXPECT_FALSE(running()) << "a release does not restart the scan";
}

TEST_P(HwWriteOrder, StopPulsesTheStrobe) {
  ASSERT_EQ(MRZ_prepare_scan_curve(0), 0);
  ASSERT_EQ(MRZ_start_scan(0), 0);
  ASSERT_TRUE(running());
  clear_probes(0);
  ASSERT_EQ(MRZ_stop_scan(0), 0);
  const auto w = writes_to(mrz::REG_CONTROL);
  // Four control writes: the start bit cleared, the strobe low, the strobe high, and then the
  // final value v.
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(w[0] & 1, 0) << "start bit cleared first";
  const uint16_t v = w[3];
  // Because v already has the strobe set, w[2] and w[3] are the same value.
  EXPECT_EQ(w[1], v & ~kCtrlCurveStrobe);
  EXPECT_EQ(w[2], v | kCtrlCurveStrobe);
  EXPECT_NE(v & kCtrlCurveStrobe, 0) << "back to its level, set after loading";
  EXPECT_FALSE(running());
  EXPECT_EQ(beam().size(), 1u) << "one rise while stopped";
}

INSTANTIATE_TEST_SUITE_P(Windows, HwWriteOrder, kWindows, window_name);

// ---- 4. A computation keeps the scan state ---------------------------------------

using HwScanState = ScanHardware;

TEST_P(HwScanState, RunningScanIsStoppedReloadedAndRestarted) {
  ASSERT_EQ(MRZ_prepare_scan_curve(0), 0);
  ASSERT_EQ(MRZ_start_scan(0), 0);
  clear_probes(0);
  par().SCAN_TYPE = 4;  // a new curve: the sine
  ASSERT_EQ(MRZ_prepare_scan_curve(0), 0);
  EXPECT_TRUE(running());
  const emu::Mrz400Counters n = counters();
  EXPECT_EQ(n.stops, 1u);
  EXPECT_EQ(n.starts, 1u);
  // Stopped before the first curve register, started after the last.
  const auto t = trace();
  // stop begins at t.size() and start at 0 as markers, so a missing stop or start write makes the
  // comparisons below fail.
  std::size_t stop = t.size(), start = 0, first_curve = t.size(), last_curve = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i].kind != AccessKind::Write) continue;
    // The first control write with the start bit clear is the stop, and the last with it set is
    // the restart.
    if (t[i].offset == mrz::REG_CONTROL && (t[i].value & mrz::kCtrlScanStart) == 0 && stop == t.size()) stop = i;
    if (t[i].offset == mrz::REG_CONTROL && (t[i].value & mrz::kCtrlScanStart) != 0) start = i;
    // Curve registers are every offset from TIME_CODE up to Y_INDEX_4.
    if (t[i].offset >= mrz::REG_TIME_CODE && t[i].offset <= mrz::REG_Y_INDEX_4) {
      first_curve = std::min(first_curve, i);
      last_curve = i;
    }
  }
  EXPECT_LT(stop, first_curve);
  EXPECT_GT(start, last_curve);
  EXPECT_EQ(reg(mrz::REG_CURVE_POINTS), 16383);
  // The strobe rose while stopped, on the new curve.
  const auto b = beam();
  ASSERT_FALSE(b.empty());
  // The last position shown is the first point of the sine curve that is now loaded.
  EXPECT_EQ(b.back().x, x_curve()[0]);
}

TEST_P(HwScanState, ParkedBeamStaysParkedThroughAComputation) {
  ASSERT_EQ(MRZ_prepare_scan_curve(0), 0);
  ASSERT_EQ(park_at(150, -100), 0);
  clear_probes(0);
  par().SCAN_TYPE = 4;
  s.sc_info[0].curve_valid = 0;
  ASSERT_EQ(MRZ_prepare_scan_curve(0), 0);
  // The only strobe rise is the re-park's, at the park position.
  expect_beam_at(0xC000, 0x4000);
  const auto sw = strobe_writes();
  ASSERT_GE(sw.size(), 3u);
  // The last three control writes are the re-park's pulse, and it is the only rise in the whole
  // computation.
  EXPECT_EQ(std::vector<int>(sw.end() - 3, sw.end()), (std::vector<int>{0, 1, 0}));
  EXPECT_EQ(std::count(sw.begin(), sw.end(), 1), 1);
  EXPECT_EQ(reg(mrz::REG_CONTROL) & kCtrlCurveStrobe, 0);
  EXPECT_FALSE(running());
  EXPECT_NE(priv().card_status & mrz::kCardStatusParked, 0);
  // The parked mark is kept both in the private card status and in PARK_CENTER.
  EXPECT_NE(par().PARK_CENTER & mrz::kCardStatusParked, 0);
  // The new curve is loaded behind the park position.
  const auto xo = x_curve();
  // The first X point has been overwritten with the park code, while REG_CURVE_POINTS already
  // shows the sine's 16384 points.
  EXPECT_EQ(xo[0], 0xC000);
  EXPECT_EQ(reg(mrz::REG_CURVE_POINTS), 16383);
  // x_first keeps the sine's value at raw index 16383, where the curve starts. It is the point a
  // release puts back in place of the park code.
  EXPECT_EQ(priv().x_first, 0x8000 + rnd(2 * (8192.0 + 8192.0 * std::sin(2 * kPi * 16383 / 16384)) - 16384));
}

TEST_P(HwScanState, ParkingARunningScanStopsItAndReleasingDoesNotRestart) {
  ASSERT_EQ(MRZ_prepare_scan_curve(0), 0);
  ASSERT_EQ(MRZ_start_scan(0), 0);
  clear_probes(0);
  ASSERT_EQ(park_at(-100, 150), 0);
  EXPECT_FALSE(running());
  EXPECT_EQ(counters().stops, 1u);
  const auto b = beam();
  // Stopping pulses the strobe, showing the curve's first point, and then the park shows its
  // position. Here -100 gives 0x4000, and 150, clamped to 100, gives 0xC000.
  ASSERT_EQ(b.size(), 2u) << "the stop's strobe pulse, then the park";
  EXPECT_EQ(b[0].x, worked_x()[0]);
  EXPECT_EQ(b[1].x, 0x4000);
  EXPECT_EQ(b[1].y, 0xC000);
  ASSERT_EQ(MRZ_park_beam(0, 0, 0, nullptr, nullptr), 0);
  EXPECT_FALSE(running());
  // No start is counted: the release after a park stops short of scanning again.
  EXPECT_EQ(counters().starts, 0u);
}

INSTANTIATE_TEST_SUITE_P(Windows, HwScanState, kWindows, window_name);

// ---- 5. The card's status ---------------------------------------------------------

using HwCardStatus = ScanHardware;

TEST_P(HwCardStatus, StartWithInvalidCurveLoadsItFirst) {
  // No curve was prepared after setup, so the start has to compute and load the worked curve
  // itself before it starts.
  ASSERT_EQ(MRZ_start_scan(0), 0);
  EXPECT_TRUE(running());
  EXPECT_EQ(s.sc_info[0].curve_valid, 1);
  EXPECT_EQ(reg(mrz::REG_CURVE_POINTS), 22049);
  EXPECT_EQ(x_curve(), worked_x());
  EXPECT_EQ(priv().card_status & mrz::kStatusBits, mrz::kStatusRunning);
}

TEST_P(HwCardStatus, BusyCardRefusesTheStartWithoutWriting) {
  ASSERT_EQ(MRZ_prepare_scan_curve(0), 0);
  fault([](emu::Mrz400Faults& f) { f.status_busy = 1; });
  clear_probes(0);
  s.mrz_err = 0;
  EXPECT_EQ(MRZ_start_scan(0), MRZ_ERR_START_SCAN);
  EXPECT_EQ(s.mrz_err, MRZ_ERR_START_SCAN);
  // Every access is a read: the busy status is seen before any write is made.
  for (const AccessEntry& e : trace()) EXPECT_EQ(e.kind, AccessKind::Read) << std::hex << e.offset;
  EXPECT_FALSE(running());
}

TEST_P(HwCardStatus, StartWithoutStatusBitFailsAndLeavesTheStartBit) {
  ASSERT_EQ(MRZ_prepare_scan_curve(0), 0);
  fault([](emu::Mrz400Faults& f) { f.start_no_status = 1; });
  s.mrz_err = 0;
  EXPECT_EQ(MRZ_start_scan(0), MRZ_ERR_START_SCAN);
  EXPECT_EQ(s.mrz_err, MRZ_ERR_START_SCAN);
  // After the failed start the start bit is still set on the card; the start does not undo it.
  EXPECT_EQ(reg(mrz::REG_CONTROL) & mrz::kCtrlScanStart, mrz::kCtrlScanStart);
}

// The "ended" bit a stop latches stays set until the caller clears it: a
// start is judged by the bits the start itself set, never by that one.
TEST_P(HwCardStatus, LatchedEndedBitDoesNotPassForAStart) {
  ASSERT_EQ(MRZ_prepare_scan_curve(0), 0);
  ASSERT_EQ(MRZ_start_scan(0), 0);
  ASSERT_EQ(MRZ_stop_scan(0), 0);
  // Read with peek so that checking does not touch the latched bit.
  ASSERT_EQ(peek(mrz::REG_STATUS) & mrz::kStatusBits, mrz::kStatusEnded);
  EXPECT_EQ(MRZ_start_scan(0), 0) << "a card that starts shows its running bit";
  EXPECT_TRUE(running());
  ASSERT_EQ(MRZ_stop_scan(0), 0);

  fault([](emu::Mrz400Faults& f) { f.start_no_status = 1; });
  clear_probes(0);
  s.mrz_err = 0;
  EXPECT_EQ(MRZ_start_scan(0), MRZ_ERR_START_SCAN);
  EXPECT_EQ(s.mrz_err, MRZ_ERR_START_SCAN);
  EXPECT_FALSE(running());
  EXPECT_TRUE(writes_to(mrz::REG_STATUS).empty()) << "the latched bit is the caller's to clear";
  // The library keeps the ended bit it read, instead of treating the failed start as running.
  EXPECT_EQ(priv().card_status & mrz::kStatusBits, mrz::kStatusEnded);
}

// A park needs the scan stopped: when the stop fails, the park fails with
// its status and leaves the running curve, the offsets and the marks alone.
TEST_P(HwCardStatus, ParkOfAScanThatDoesNotStopFailsAndParksNothing) {
  ASSERT_EQ(MRZ_prepare_scan_curve(0), 0);
  ASSERT_EQ(MRZ_start_scan(0), 0);
  fault([](emu::Mrz400Faults& f) { f.stuck_running = 1; });
  // Set beforehand so the check below can show the failed park left the offsets untouched.
  par().PARK_OFFS_X = 12;
  const std::vector<uint16_t> x = x_curve();
  clear_probes(0);
  s.mrz_err = 0;
  EXPECT_EQ(park_at(50, 50), MRZ_ERR_STOP_SCAN);
  EXPECT_EQ(s.mrz_err, MRZ_ERR_STOP_SCAN);
  EXPECT_TRUE(running());
  EXPECT_EQ(x_curve(), x);
  // The stop's clear of the start bit is the only control write; no strobe pulse and no park
  // writes follow.
  EXPECT_EQ(writes_to(mrz::REG_CONTROL).size(), 1u) << "only the stop's write";
  EXPECT_EQ(priv().card_status & mrz::kCardStatusParked, 0);
  EXPECT_EQ(par().PARK_CENTER & mrz::kCardStatusParked, 0);
  EXPECT_EQ(par().PARK_OFFS_X, 12);
  // A centre park fails the same way and leaves the curve as it was.
  EXPECT_EQ(MRZ_park_beam(0, 1, 1, nullptr, nullptr), MRZ_ERR_STOP_SCAN);
  EXPECT_EQ(x_curve(), x);
}

// The whole status register, upper bits included, is kept after a start.
TEST_P(HwCardStatus, StartKeepsTheWholeStatus) {
  ASSERT_EQ(MRZ_prepare_scan_curve(0), 0);
  // The emulator's upper status value 0x010 shows up as 0x0100 in card_status once the library
  // reads it.
  on_card(0, [](Mrz400State& st) { st.status_upper = 0x010; });
  par().PARK_CENTER = mrz::kCardStatusParked | 1;
  EXPECT_EQ(MRZ_start_scan(0), 0);
  EXPECT_EQ(priv().card_status, 0x0100 | mrz::kStatusRunning);
  // The start clears the parked mark in PARK_CENTER and keeps bit 0.
  EXPECT_EQ(par().PARK_CENTER, 1);
}

TEST_P(HwCardStatus, CardStillRunningAfterStopFailsWithoutStrobePulse) {
  ASSERT_EQ(MRZ_prepare_scan_curve(0), 0);
  ASSERT_EQ(MRZ_start_scan(0), 0);
  fault([](emu::Mrz400Faults& f) { f.stuck_running = 1; });
  clear_probes(0);
  s.mrz_err = 0;
  EXPECT_EQ(MRZ_stop_scan(0), MRZ_ERR_STOP_SCAN);
  EXPECT_EQ(s.mrz_err, MRZ_ERR_STOP_SCAN);
  const auto w = writes_to(mrz::REG_CONTROL);
  // After the failed stop there is no strobe pulse, so the beam records nothing and card_status
  // still shows running.
  ASSERT_EQ(w.size(), 1u) << "only the start bit cleared";
  EXPECT_EQ(w[0] & mrz::kCtrlScanStart, 0);
  EXPECT_TRUE(beam().empty());
  EXPECT_EQ(priv().card_status & mrz::kStatusRunning, mrz::kStatusRunning);
}

TEST_P(HwCardStatus, ClearFlagsWritesTheReadBitsBack) {
  ASSERT_EQ(MRZ_prepare_scan_curve(0), 0);
  ASSERT_EQ(MRZ_start_scan(0), 0);
  ASSERT_EQ(MRZ_stop_scan(0), 0);  // the card latches "ended" (bit 1)
  clear_probes(0);
  short word = 0;
  // With the last argument 0 the status is only read: there is no write, and the card keeps its
  // latched bit.
  ASSERT_EQ(MRZ_test_state(0, &word, 0), 0);
  EXPECT_EQ(word & mrz::kStatusBits, mrz::kStatusEnded);
  EXPECT_TRUE(writes_to(mrz::REG_STATUS).empty());
  EXPECT_EQ(peek(mrz::REG_STATUS) & mrz::kStatusBits, mrz::kStatusEnded) << "reading keeps the latched bit";
  ASSERT_EQ(MRZ_test_state(0, &word, 1), 0);
  EXPECT_EQ(word & mrz::kStatusBits, mrz::kStatusEnded);
  // With 1 the bits just read are written back, which clears the latched ended bit on the emulated
  // card. The next read shows no status bits.
  EXPECT_EQ(writes_to(mrz::REG_STATUS), std::vector<uint16_t>{mrz::kStatusEnded});
  EXPECT_EQ(peek(mrz::REG_STATUS) & mrz::kStatusBits, 0);
  ASSERT_EQ(MRZ_test_state(0, &word, 0), 0);
  EXPECT_EQ(word & mrz::kStatusBits, 0);
}

INSTANTIATE_TEST_SUITE_P(Windows, HwCardStatus, kWindows, window_name);

// ---- 6. Park positions on the beam ---------------------------------------------------

struct ParkCase {
  // The requested offset, the value PARK_OFFS_X and PARK_OFFS_Y hold after clamping to ±100, and
  // the expected DAC code for both axes.
  float offset;
  float stored;
  uint16_t code;
};

using HwParkPosition = ScanHardware;

TEST_P(HwParkPosition, OffsetsBecomeDacCodes) {
  ASSERT_EQ(MRZ_prepare_scan_curve(0), 0);
  for (const ParkCase& c :
       {ParkCase{150, 100, 0xC000}, ParkCase{-100, -100, 0x4000}, ParkCase{0, 0, 0x8000}, ParkCase{-25, -25, 0x7000}}) {
    SCOPED_TRACE(c.offset);
    clear_probes(0);
    ASSERT_EQ(park_at(c.offset, c.offset), 0);
    EXPECT_EQ(par().PARK_OFFS_X, c.stored);
    EXPECT_EQ(par().PARK_OFFS_Y, c.stored);
    expect_beam_at(c.code, c.code);
  }
}

TEST_P(HwParkPosition, CentreParkIncludesTheOffset) {
  par().ZOOM_FACTOR = 2;
  par().OFFSET_X = 25;
  par().OFFSET_Y = -25;
  ASSERT_EQ(MRZ_prepare_scan_curve(0), 0);
  clear_probes(0);
  ASSERT_EQ(MRZ_park_beam(0, 1, 1, nullptr, nullptr), 0);
  // 25 * 0.01 * 16384 = 4096 = 0x1000, the same scale as the Y centre above, so the centre is
  // 0x9000, 0x7000 even at zoom 2.
  expect_beam_at(0x9000, 0x7000);
  // A centre park stores the centre's offset as the park offset.
  EXPECT_EQ(par().PARK_OFFS_X, 25.0f);
}

// The module's centre starts at the middle of the field: a centre park
// before any curve holds the mirrors there, not at DAC code 0.
TEST_P(HwParkPosition, CentreParkBeforeAnyCurveHoldsTheMiddle) {
  ASSERT_EQ(MRZ_park_beam(0, 1, 1, nullptr, nullptr), 0);
  // The default centre gives 0x8000 on both axes.
  expect_beam_at(0x8000, 0x8000);
  EXPECT_EQ(par().PARK_OFFS_X, 0.0f);
}

// With PARK_CENTER bit 0 a parked beam is parked again at the centre of the
// new curve; without it, at the park offsets (here those of the old centre).
TEST_P(HwParkPosition, CentreParkFollowsTheNewCurveThroughAComputation) {
  ASSERT_EQ(MRZ_prepare_scan_curve(0), 0);
  ASSERT_EQ(MRZ_set_parameter(0, MRZ_PARK_CENTER, 1), 0);
  ASSERT_EQ(MRZ_park_beam(0, 1, 1, nullptr, nullptr), 0);
  par().ZOOM_FACTOR = 2;
  par().OFFSET_X = 25;
  par().OFFSET_Y = -25;
  s.sc_info[0].curve_valid = 0;
  clear_probes(0);
  ASSERT_EQ(MRZ_prepare_scan_curve(0), 0);
  // The re-park after the computation follows the new curve's centre, and the strobe is left low.
  expect_beam_at(0x9000, 0x7000);
  EXPECT_EQ(reg(mrz::REG_CONTROL) & kCtrlCurveStrobe, 0);
  EXPECT_EQ(par().PARK_OFFS_X, 25.0f);

  // Bit 0 cleared: the next computation parks at the stored offsets.
  ASSERT_EQ(MRZ_set_parameter(0, MRZ_PARK_CENTER, 0), 0);
  par().OFFSET_X = 0;
  par().OFFSET_Y = 0;
  s.sc_info[0].curve_valid = 0;
  clear_probes(0);
  ASSERT_EQ(MRZ_prepare_scan_curve(0), 0);
  // With bit 0 cleared the beam goes to the stored offsets 25 and -25, so the codes are the same
  // even though the new centre is back at 0x8000.
  expect_beam_at(0x9000, 0x7000);
  EXPECT_EQ(priv().x_center, 0x8000);
}

// Releasing while the curve is invalid loads a new curve and shows its first
// points instead of the old ones.
TEST_P(HwParkPosition, ReleaseWithInvalidCurveLoadsTheNewCurve) {
  ASSERT_EQ(MRZ_prepare_scan_curve(0), 0);
  ASSERT_EQ(park_at(150, 150), 0);
  par().SCAN_TYPE = 4;
  s.sc_info[0].curve_valid = 0;
  clear_probes(0);
  ASSERT_EQ(MRZ_park_beam(0, 0, 0, nullptr, nullptr), 0);
  EXPECT_EQ(reg(mrz::REG_CURVE_POINTS), 16383);
  EXPECT_NE(reg(mrz::REG_CONTROL) & kCtrlCurveStrobe, 0);
  const auto xo = x_curve();
  // The first X point is the new sine's, not the 0xC000 park code.
  EXPECT_NE(xo[0], 0xC000);
  const auto b = beam();
  ASSERT_FALSE(b.empty());
  EXPECT_EQ(b.back().x, xo[0]);
  // The release clears the parked mark and does not start a scan.
  EXPECT_EQ(priv().card_status & mrz::kCardStatusParked, 0);
  EXPECT_FALSE(running());
}

INSTANTIATE_TEST_SUITE_P(Windows, HwParkPosition, kWindows, window_name);

// ---- 7. Parameters that reach the card -----------------------------------------------

struct DacCase {
  short id;
  float value;
  unsigned channel;
  uint8_t code;
};

using HwCardParameters = ScanHardware;

TEST_P(HwCardParameters, LaserPowerLoadsTheSerialDac) {
  // 50 gives 127, 0 gives 0, and 100 or more gives 255, so 150 is clamped.
  for (const DacCase& c : {DacCase{MRZ_L1_POWER, 50, 8, 127}, DacCase{MRZ_L1_POWER, 0, 8, 0},
                           DacCase{MRZ_L2_POWER, 100, 10, 255}, DacCase{MRZ_L2_POWER, 150, 10, 255}}) {
    SCOPED_TRACE(c.value);
    clear_probes(0);
    ASSERT_EQ(MRZ_set_parameter(0, c.id, c.value), 0);
    // The lambda returns three things: the channel's current value, the last well-formed serial
    // load (a default load if there is none), and the number of malformed loads.
    const auto [channel, load, malformed] = on_card(0, [&](Mrz400State& st) {
      const emu::DacLoad* l = emu::mrz400_last_good_dac_load(st);
      uint32_t bad = 0;
      for (uint32_t k = 0; k < st.dac_loads.size(); ++k) bad += st.dac_loads.at(k).malformed;
      return std::tuple<int, emu::DacLoad, uint32_t>{emu::mrz400_dac_channel(st, c.channel), l ? *l : emu::DacLoad{},
                                                     bad};
    });
    EXPECT_EQ(channel, c.code);
    EXPECT_EQ(load.channel, c.channel);
    EXPECT_EQ(load.value, c.code);
    EXPECT_EQ(malformed, 0u);
    // The probes were cleared for each case, so exactly one serial load per set is expected.
    EXPECT_EQ(on_card(0, [](Mrz400State& st) { return st.dac_loads.total; }), 1u) << "one load per set";
  }
}

TEST_P(HwCardParameters, MultiplexOnFpga203MovesByAtLeastOneStep) {
  // Marked valid so the set works with the register written just below instead of recomputing the
  // curve.
  s.sc_info[0].curve_valid = 1;
  mrz::mrz_wr_word(0, mrz::REG_STEPS_PER_PIXEL, 2);  // S = 4
  ASSERT_EQ(MRZ_set_parameter(0, MRZ_MULTIPLEX, 20000), 0);
  EXPECT_EQ(par().MULTIPLEX, 20000);
  // On FPGA 0x203, 20000 is kept and gives 0 steps; 22000 is moved up to 30000 and gives 1 step.
  // The multiplex mode bits stay 0.
  EXPECT_EQ(reg(mrz::REG_MULTIPLEX_STEPS), 0);
  ASSERT_EQ(MRZ_set_parameter(0, MRZ_MULTIPLEX, 22000), 0);
  EXPECT_EQ(par().MULTIPLEX, 30000);
  EXPECT_EQ(reg(mrz::REG_MULTIPLEX_STEPS), 1);
  EXPECT_EQ(reg(mrz::REG_CONTROL) & mrz::kCtrlMultiplexMode, 0);
}

INSTANTIATE_TEST_SUITE_P(Windows, HwCardParameters, kWindows, window_name);

class HwOldFpga : public ScanHardware {
 protected:
  uint16_t fpga() const override { return 0x107; }
};

TEST_P(HwOldFpga, MultiplexKeepsHalfAPixelAndLeavesTheStepRegister) {
  s.sc_info[0].curve_valid = 1;
  mrz::mrz_wr_word(0, mrz::REG_STEPS_PER_PIXEL, 6);  // S = 8
  // A marker value: the step register must still hold it after the set.
  mrz::mrz_wr_word(0, mrz::REG_MULTIPLEX_STEPS, 0x1234);
  clear_probes(0);
  ASSERT_EQ(MRZ_set_parameter(0, MRZ_MULTIPLEX, 33001), 0);
  // On FPGA 0x107, 33001 becomes 20001, the step register is never written, and the mode bits in
  // the control register are set to 1.
  EXPECT_EQ(par().MULTIPLEX, 20001);
  EXPECT_TRUE(writes_to(mrz::REG_MULTIPLEX_STEPS).empty());
  EXPECT_EQ(reg(mrz::REG_MULTIPLEX_STEPS), 0x1234);
  EXPECT_EQ(reg(mrz::REG_CONTROL) & mrz::kCtrlMultiplexMode, 1 << mrz::kCtrlMultiplexModeShift)
      << "the mode bits follow MULTIPLEX";
}

INSTANTIATE_TEST_SUITE_P(Windows, HwOldFpga, kWindows, window_name);

}  // namespace

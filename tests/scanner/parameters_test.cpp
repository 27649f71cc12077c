// Scan parameters: limits and conversions per id, invalidation of the curve,
// the multiplex re-quantisation, the register bits in hardware mode, and the
// guards of the exported calls.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "mrz400.h"
#include "scanner/adjust.h"
#include "scanner/parameters.h"
#include "scanner/register_map.h"
#include "scanner/state.h"

namespace {

using namespace mrz::register_map;

// Fixture over the library's global state: every test starts from a reset with all four modules on
// default calibration and zoom 1, only module 0 active, and simulation mode unless hardware()
// switches it.
class Parameters : public ::testing::Test {
 protected:
  void SetUp() override {
    mrz::reset_library_state();
    s.mrz_hardware = MRZ_MODE_SIMULATION;
    for (short m = 0; m < 4; ++m) {
      s.mrz[static_cast<std::size_t>(m)].ZOOM_FACTOR = 1;
      // Zoom is set before the adjust defaults so the minimum line time they derive uses zoom 1.
      mrz::mrz_default_adjust_parameters(m);
    }
    s.mrz[0].ACTIVE = 1;
    s.active_modules = 1;
  }
  void TearDown() override { mrz::reset_library_state(); }

  // Hardware mode on a card whose registers are mapped into regs.
  void hardware(uint16_t fpga) {
    s.mrz_hardware = MRZ_MODE_HARDWARE;
    s.MRZ_FPGA_ver[0] = fpga;
    s.mrz_priv[0].mem_mapped = 1;
    s.mrz_priv[0].reg_window = regs.data();
  }
  // Register offsets are byte offsets while regs holds 16-bit words, so the index is offset / 2.
  uint16_t reg(int offset) const { return regs[static_cast<std::size_t>(offset / 2)]; }
  float get(short id) {
    // The -999 start value makes a get that returns 0 without writing v show up as a wrong value.
    float v = -999;
    EXPECT_EQ(MRZ_get_parameter(0, id, &v), 0) << id;
    return v;
  }
  short set(short id, float v) { return MRZ_set_parameter(0, id, v); }

  // A reference to the live state: d, s.sc_info and s.mrz_priv show exactly what the exported
  // calls changed.
  mrz::LibraryState& s = mrz::state();
  MRZdata& d = s.mrz[0];
  std::array<uint16_t, 16> regs{};
};

TEST_F(Parameters, FrameSizeIsNormalised) {
  const struct {
    float in;
    uint16_t stored;
  } cases[] = {{9, 0x0999}, {3, 0x0444}, {0x8F53, 0x8E54}, {32777.0f, 0x8999}, {0x0C5D, 0x0C5C}, {0, 0x0444}};
  for (const auto& c : cases) {
    ASSERT_EQ(set(MRZ_FRAME_SIZE, c.in), 0);
    EXPECT_EQ(d.FRAME_SIZE, c.stored) << c.in;
    // The float comes from the unsigned word, so a word with the top bit set, such as 0x8E54,
    // reads back as a positive number.
    EXPECT_EQ(get(MRZ_FRAME_SIZE), static_cast<float>(c.stored));  // read back unsigned
  }
}

TEST_F(Parameters, FrameSizeInvalidatesOnlyWhenItChanges) {
  set(MRZ_FRAME_SIZE, 9);
  // The curve is marked valid by hand; 0x0999 is the stored form of 9, so the second set changes
  // nothing and must not invalidate.
  s.sc_info[0].curve_valid = 1;
  set(MRZ_FRAME_SIZE, 0x0999);
  EXPECT_EQ(s.sc_info[0].curve_valid, 1);
  set(MRZ_FRAME_SIZE, 10);
  EXPECT_EQ(s.sc_info[0].curve_valid, 0);
}

TEST_F(Parameters, ShapeChangeReappliesTheZoomOfTheNewShape) {
  set(MRZ_FRAME_SIZE, 9);
  set(MRZ_RECT_ZOOM_X, 2);  // square frame: only stored
  // With zoom 1 on a square frame the minimum line time stays at 0.0024; the rect zoom of 2 is
  // kept for later.
  EXPECT_DOUBLE_EQ(s.mrz_priv[0].min_line_time, 0.0024);
  set(MRZ_FRAME_SIZE, 0x8999);
  // Switching to the rectangular frame applies the stored rect zoom: 0.0004 + 0.002 / 2 = 0.0014.
  EXPECT_DOUBLE_EQ(s.mrz_priv[0].min_line_time, 0.0004 + 0.002 / 2);
  EXPECT_DOUBLE_EQ(s.sc_info[0].line_flyback, 0.00015 + 0.0007 / 2);
  set(MRZ_ZOOM_FACTOR, 4);  // rectangular frame: only stored
  EXPECT_DOUBLE_EQ(s.mrz_priv[0].min_line_time, 0.0004 + 0.002 / 2);
  set(MRZ_FRAME_SIZE, 0x0999);
  // Back on the square frame the zoom of 4 applies: 0.0004 + 0.002 / 4 = 0.0009.
  EXPECT_DOUBLE_EQ(s.mrz_priv[0].min_line_time, 0.0004 + 0.002 / 4);
}

// Each case is input then expected read-back; NaN and values far out of range must land on a limit
// rather than wrap.
TEST_F(Parameters, IntegerFieldsTruncateAndLimit) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    short id;
    float in;
    float out;
  } cases[] = {
      {MRZ_FRAME_COUNTER, 0, 1},
      {MRZ_FRAME_COUNTER, -3, 1},
      {MRZ_FRAME_COUNTER, 70000, 65535},
      {MRZ_FRAME_COUNTER, 2.9f, 2},
      {MRZ_FRAME_COUNTER, nan, 1},
      {MRZ_FRAME_COUNTER, 1e10f, 65535},
      {MRZ_SCAN_TRIGGER, 5, 1},
      {MRZ_SCAN_POLAR, 7.9f, 7},
      {MRZ_SCAN_POLAR, 1e10f, 7},
      {MRZ_SCAN_POLAR, nan, 0},
      {MRZ_SCAN_POLAR, -2.5f, 0},
      {MRZ_LIMIT_SCAN, 3, 2},
      {MRZ_LASERS_ACTIVE, 0xFFFF, 0x107},
      {MRZ_SCAN_TYPE, 16, 15},
      {MRZ_SCAN_TYPE, -1.5f, 0},
      {MRZ_SCAN_RATE, 2, 1},
      {MRZ_PARK_CENTER, 3, 1},
      {MRZ_MULTIPLEX, 70000, 65535},
      {MRZ_MULTIPLEX, -5, 0},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(set(c.id, c.in), 0) << c.id;
    if (c.id == MRZ_SCAN_TRIGGER)
      EXPECT_EQ(d.SCAN_TRIGGER, c.out);  // can be set but not read back
    else
      EXPECT_EQ(get(c.id), c.out) << c.id << " " << c.in;
  }
}

TEST_F(Parameters, FloatFieldsAreLimited) {
  const struct {
    short id;
    float in;
    float out;
  } cases[] = {
      {MRZ_OFFSET_X, 150, 100},  {MRZ_OFFSET_Y, -150, -100}, {MRZ_PARK_OFFS_X, 101, 100}, {MRZ_PARK_OFFS_Y, -30, -30},
      {MRZ_L1_POWER, -1, 0},     {MRZ_L2_POWER, 150, 100},   {MRZ_ZOOM_FACTOR, 0.5f, 1},  {MRZ_ZOOM_FACTOR, 50, 32},
      {MRZ_RECT_ZOOM_X, 40, 32},  // simulation: maximum zoom 32
      {MRZ_RECT_ZOOM_Y, 3, 3},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(set(c.id, c.in), 0) << c.id;
    EXPECT_EQ(get(c.id), c.out) << c.id << " " << c.in;
  }
}

TEST_F(Parameters, LineTimeLiesBetweenTheMinimumAndTheCalibratedMaximum) {
  // Changes only the calibrated maximum line time on a copy of module 0's calibration and writes
  // the copy back.
  MRZadjust a = s.mrz_adj[0];
  a.max_line_time = 0.5;
  ASSERT_EQ(MRZ_set_adjust_parameters(0, &a, 0), 0);
  set(MRZ_ZOOM_FACTOR, 1);
  set(MRZ_LINE_TIME, 0.001f);
  // 0.001 lies below the zoom-1 minimum of 0.0024, so it is raised to that minimum.
  EXPECT_EQ(d.LINE_TIME, 0.0024f);
  set(MRZ_LINE_TIME, 2);
  // 2 lies above the calibrated maximum of 0.5 and is capped there.
  EXPECT_EQ(d.LINE_TIME, 0.5f);
  // Outside single-line mode the curve stays valid; inside it does not.
  s.sc_info[0].curve_valid = 1;
  set(MRZ_LINE_TIME, 0.1f);
  EXPECT_EQ(s.sc_info[0].curve_valid, 1);
  set(MRZ_SCAN_TYPE, 1);
  s.sc_info[0].curve_valid = 1;
  set(MRZ_LINE_TIME, 0.2f);
  EXPECT_EQ(s.sc_info[0].curve_valid, 0);
}

// Each case re-marks the curve valid; repeating the same value right after an invalidating set
// must leave it valid.
TEST_F(Parameters, InvalidationPerId) {
  const struct {
    short id;
    float value;
    bool invalidates;
  } cases[] = {
      {MRZ_OFFSET_X, 5, true},      {MRZ_OFFSET_X, 5, false},      {MRZ_OFFSET_Y, 7, true},
      {MRZ_SCAN_RATE, 1, true},     {MRZ_SCAN_RATE, 1, false},     {MRZ_SCAN_TYPE, 4, true},
      {MRZ_ZOOM_FACTOR, 2, true},   {MRZ_ZOOM_FACTOR, 2, false},   {MRZ_RECT_ZOOM_X, 3, false},
      {MRZ_PARK_OFFS_X, 50, false}, {MRZ_L1_POWER, 30, false},     {MRZ_FRAME_COUNTER, 9, false},
      {MRZ_LIMIT_SCAN, 1, false},   {MRZ_LASERS_ACTIVE, 1, false},
  };
  for (const auto& c : cases) {
    s.sc_info[0].curve_valid = 1;
    set(c.id, c.value);
    EXPECT_EQ(s.sc_info[0].curve_valid, c.invalidates ? 0 : 1) << c.id << " " << c.value;
  }
}

TEST_F(Parameters, ParkCenterKeepsTheParkedMark) {
  // With the parked status set, the park-centre word keeps that mark on top of the value written.
  s.mrz_priv[0].card_status = kCardStatusParked;
  set(MRZ_PARK_CENTER, 1);
  EXPECT_EQ(d.PARK_CENTER, kCardStatusParked | 1);
  // The getter returns the whole stored word, mark included.
  EXPECT_EQ(get(MRZ_PARK_CENTER), 17.0f);
  s.mrz_priv[0].card_status = 0;
  set(MRZ_PARK_CENTER, 2);
  // Value 2 is limited to 1, yet 0 is stored once the card is no longer parked.
  EXPECT_EQ(d.PARK_CENTER, 0);
}

TEST_F(Parameters, UnknownIdsAreRefused) {
  // Every refused set returns -14 and also leaves -14 in mrz_err.
  for (short id : {short(0), short(18), short(22), short(-1), short(100)}) {
    s.mrz_err = 0;
    EXPECT_EQ(set(id, 1), -14) << id;
    EXPECT_EQ(s.mrz_err, -14);
  }
  float v = 0;
  // The getter also refuses id 19.
  for (short id : {short(0), short(18), short(19), short(22)}) {
    s.mrz_err = 0;
    EXPECT_EQ(MRZ_get_parameter(0, id, &v), -14) << id;
    EXPECT_EQ(s.mrz_err, -14);
  }
  EXPECT_EQ(MRZ_get_parameter(0, 99, nullptr), 0);  // nothing done, the id not even checked
}

TEST_F(Parameters, ModuleGuards) {
  // Module numbers outside 0..3 give -6; module 1 exists but is not active, which gives -8.
  for (short m : {short(-2), short(4), short(-32768)}) {
    s.mrz_err = 0;
    EXPECT_EQ(MRZ_set_parameter(m, MRZ_OFFSET_X, 1), -6) << m;
    EXPECT_EQ(s.mrz_err, -6);
  }
  EXPECT_EQ(MRZ_set_parameter(1, MRZ_OFFSET_X, 1), -8);
  EXPECT_EQ(s.mrz_err, -8);
  float v;
  EXPECT_EQ(MRZ_get_parameter(1, MRZ_OFFSET_X, &v), -8);
  MRZdata rec{};
  EXPECT_EQ(MRZ_get_parameters(-1, &rec), -6);
  EXPECT_EQ(MRZ_set_parameters(2, &rec), -8);
  s.mrz_err = 0;
  // A null record gives -15 for both the get and the MRZstd set.
  EXPECT_EQ(MRZ_get_parameters(0, nullptr), -15);
  EXPECT_EQ(s.mrz_err, -15);
  EXPECT_EQ(MRZstd_set_parameters(0, nullptr), -15);

  // With no module active, -1 (all modules) has nothing to set and returns -5.
  s.active_modules = 0;
  s.mrz_err = 0;
  EXPECT_EQ(MRZ_set_parameter(-1, MRZ_OFFSET_X, 1), -5);
  EXPECT_EQ(s.mrz_err, -5);
}

TEST_F(Parameters, MinusOneSetsEveryActiveModule) {
  s.mrz[2].ACTIVE = 1;
  s.active_modules = 2;
  // Module -1 writes to each active module (0 and 2) and leaves inactive module 1 as it was.
  EXPECT_EQ(MRZ_set_parameter(-1, MRZ_OFFSET_Y, 12.5f), 0);
  EXPECT_EQ(s.mrz[0].OFFSET_Y, 12.5f);
  EXPECT_EQ(s.mrz[1].OFFSET_Y, 0.0f);
  EXPECT_EQ(s.mrz[2].OFFSET_Y, 12.5f);
  EXPECT_EQ(MRZstd_set_parameter(-1, 18, 1), -14);
}

TEST_F(Parameters, SetParametersAppliesZoomBeforeLineTimeAndStoresEachStep) {
  // The record starts as a copy of the live one, so fields not set below keep their current
  // values.
  MRZdata rec = d;
  rec.FRAME_SIZE = 9;
  rec.FRAME_COUNTER = 3;
  rec.ZOOM_FACTOR = 2;
  // The line time is accepted only because zoom 2 is applied first; applied in the other order it
  // would be raised to 0.0024.
  rec.LINE_TIME = 0.0015f;  // above the minimum at zoom 2 (1.4 ms), below that at zoom 1
  rec.SCAN_RATE = 1;
  rec.MULTIPLEX = 20000;
  rec.ACTIVE = 0;  // ignored
  // A stale error code is planted to show that a successful call clears mrz_err.
  s.mrz_err = -12;
  EXPECT_EQ(MRZ_set_parameters(0, &rec), 0);
  EXPECT_EQ(s.mrz_err, 0);
  EXPECT_EQ(d.LINE_TIME, 0.0015f);
  EXPECT_EQ(d.ACTIVE, 1);
  EXPECT_EQ(d.FRAME_SIZE, 0x999);
  EXPECT_EQ(d.FRAME_COUNTER, 3);
  MRZdata back{};
  EXPECT_EQ(MRZ_get_parameters(0, &back), 0);
  // After the set, get returns the stored record byte for byte, with limits and normalisation
  // included.
  EXPECT_EQ(std::memcmp(&back, &d, sizeof back), 0);
  // The live record itself may be passed.
  d.OFFSET_X = 300;
  // Source and destination are the same record; the out-of-range offset is still limited to 100.
  EXPECT_EQ(MRZ_set_parameters(0, &d), 0);
  EXPECT_EQ(d.OFFSET_X, 100.0f);
}

TEST_F(Parameters, LaserDacCodes) {
  // The DAC code maps 0..100 per cent onto 0..255; these cases fix the ends and two points between
  // them.
  EXPECT_EQ(mrz::laser_dac_code(0), 0);
  EXPECT_EQ(mrz::laser_dac_code(50), 127);
  EXPECT_EQ(mrz::laser_dac_code(100), 255);
  EXPECT_EQ(mrz::laser_dac_code(1), 3);
}

// --- MULTIPLEX --------------------------------------------------------------

TEST_F(Parameters, MultiplexWithoutValidCurveIsStoredAndSaved) {
  set(MRZ_MULTIPLEX, 22001);
  // With no valid curve the value is taken as given and also kept as the saved word.
  EXPECT_EQ(d.MULTIPLEX, 22001);
  EXPECT_EQ(s.mrz_priv[0].saved_multiplex, 22001);
  // While the curve computation re-applies it, the saved word is kept.
  s.mrz_priv[0].curve_loaded = 1;
  set(MRZ_MULTIPLEX, 30000);
  // curve_loaded set means the curve computation is applying the value, so the saved word stays as
  // it was and the flag is cleared.
  EXPECT_EQ(s.mrz_priv[0].saved_multiplex, 22001);
  EXPECT_EQ(s.mrz_priv[0].curve_loaded, 0);
}

TEST_F(Parameters, MultiplexOnFpga203MovesByAtLeastOneStep) {
  hardware(0x203);
  s.sc_info[0].curve_valid = 1;
  regs[REG_STEPS_PER_PIXEL / 2] = 2;  // S = 4
  set(MRZ_MULTIPLEX, 20000);
  // With S = 4 one step is 40000 / 4 = 10000; 20000 is two steps, so no re-quantisation and a
  // steps register of 0.
  EXPECT_EQ(d.MULTIPLEX, 20000);
  EXPECT_EQ(reg(REG_MULTIPLEX_STEPS), 0);
  set(MRZ_MULTIPLEX, 22000);  // x = 2.2 rounds to the step in force: moved on by one
  // 22000 would round back to the two steps in force, so it moves to three: 3 * 10000 = 30000.
  EXPECT_EQ(d.MULTIPLEX, 30000);
  EXPECT_EQ(reg(REG_MULTIPLEX_STEPS), 1);
  EXPECT_EQ(s.mrz_priv[0].saved_multiplex, 30000);
  set(MRZ_MULTIPLEX, 29000 | 2);  // mode 2, x = 2.9 -> 3, the step in force: down by one
  // The low bits carry the mode and are kept: 2 steps give 20000, ORed with 2 gives 20002.
  EXPECT_EQ(d.MULTIPLEX, 20002);
  EXPECT_EQ(reg(REG_MULTIPLEX_STEPS), 0);
  EXPECT_EQ(reg(REG_CONTROL) & kCtrlMultiplexMode, 2 << kCtrlMultiplexModeShift);
  set(MRZ_SCAN_TYPE, 1);  // single line with mode 2 sets both mode bits
  EXPECT_EQ(reg(REG_CONTROL) & (kCtrlModeBit11 | kCtrlMultiplexMode), kCtrlMultiplexMode);
  EXPECT_EQ(reg(REG_AUX_CONTROL) & kAuxSingleLine, kAuxSingleLine);
}

TEST_F(Parameters, MultiplexOnFpga107KeepsHalfAPixel) {
  hardware(0x107);
  s.sc_info[0].curve_valid = 1;
  regs[REG_STEPS_PER_PIXEL / 2] = 6;  // S = 8
  regs[REG_MULTIPLEX_STEPS / 2] = 0x1234;
  set(MRZ_MULTIPLEX, 33001);
  // On this FPGA the value becomes half a pixel, 20000, with the mode bit 1 kept, whatever the
  // requested position.
  EXPECT_EQ(d.MULTIPLEX, 20001);
  EXPECT_EQ(reg(REG_MULTIPLEX_STEPS), 0x1234);                                     // not written
  EXPECT_EQ(reg(REG_CONTROL) & kCtrlMultiplexMode, 1 << kCtrlMultiplexModeShift);  // the mode bits follow MULTIPLEX
  set(MRZ_SCAN_TYPE, 3);
  // but not SCAN_TYPE below 0x203
  EXPECT_EQ(reg(REG_CONTROL) & (kCtrlModeBit11 | kCtrlMultiplexMode), 1 << kCtrlMultiplexModeShift);
  EXPECT_EQ(reg(REG_AUX_CONTROL) & kAuxSingleLine, 0);
}

TEST_F(Parameters, MultiplexInSimulationUsesTheLastCurve) {
  s.sc_info[0].curve_valid = 1;
  s.sc_info[0].steps_per_pixel = 10;
  d.MULTIPLEX = 20000;        // 5 steps in force
  set(MRZ_MULTIPLEX, 21000);  // x = 5.25: one step on
  // With 10 steps per pixel one step is 4000; 21000 gives x = 5.25, which rounds back to the 5 in
  // force, so it becomes 6 * 4000 = 24000.
  EXPECT_EQ(d.MULTIPLEX, 24000);
  set(MRZ_MULTIPLEX, 4 * 8000 + 1);  // x = 8
  // x = 8 differs from the 5 in force, so 8 * 4000 = 32000 is kept along with the mode bit.
  EXPECT_EQ(d.MULTIPLEX, 32001);
}

TEST_F(Parameters, MultiplexPointBeyondOnePixelDoesNotWrap) {
  s.sc_info[0].curve_valid = 1;
  s.sc_info[0].steps_per_pixel = 3;
  d.MULTIPLEX = 20000;
  set(MRZ_MULTIPLEX, 65535);  // x = 4.91 -> 5 steps: 16667 would not fit 14 bits
  // Five steps of 40000 / 3 exceed 65535; the result is held at 65535 rather than wrapped.
  EXPECT_EQ(d.MULTIPLEX, 65535);
}

// --- Register bits in hardware mode ------------------------------------------

TEST_F(Parameters, HardwareRegisterBits) {
  hardware(0x203);
  // Bits that no parameter writes; each read-modify-write must leave them set.
  constexpr uint16_t kUnusedControl = 1u << 3, kUnusedAux = 1u << 7;  // kept
  regs[REG_CONTROL / 2] = kUnusedControl;
  regs[REG_AUX_CONTROL / 2] = kUnusedAux | kAuxSerialLines;  // the lines cleared by limit scan and trigger
  set(MRZ_LASERS_ACTIVE, 0x107);
  // Laser mask 0x107 sets two control bits and the laser-2 bit in the auxiliary register.
  EXPECT_EQ(reg(REG_CONTROL), kCtrlLaser8 | kCtrlLasers01 | kUnusedControl);
  EXPECT_EQ(reg(REG_AUX_CONTROL) & kAuxLaser2, kAuxLaser2);
  set(MRZ_LIMIT_SCAN, 2);
  EXPECT_EQ(reg(REG_CONTROL) & kCtrlLimitScan, kCtrlLimitScan);
  EXPECT_EQ(reg(REG_AUX_CONTROL) & (kAuxLimitScan2 | kAuxSerialLines), kAuxLimitScan2);
  EXPECT_EQ(reg(REG_AUX_CONTROL) & kUnusedAux, kUnusedAux);
  set(MRZ_SCAN_POLAR, 5);
  EXPECT_EQ(reg(REG_CONTROL) & kCtrlPolarity, 5 << kCtrlPolarityShift);
  set(MRZ_SCAN_TRIGGER, 5);
  // Trigger values 5 and 2 give different bit pairs in the auxiliary register.
  EXPECT_EQ(reg(REG_AUX_CONTROL) & (kAuxTrigger | kAuxTriggerBit1), kAuxTrigger);
  set(MRZ_SCAN_TRIGGER, 2);
  EXPECT_EQ(reg(REG_AUX_CONTROL) & (kAuxTrigger | kAuxTriggerBit1), kAuxTrigger | kAuxTriggerBit1);
  set(MRZ_FRAME_COUNTER, 70000);
  // The frame counter is limited to 65535 before it is written to the register.
  EXPECT_EQ(reg(REG_FRAME_COUNTER), 65535);
  set(MRZ_LIMIT_SCAN, 0);
  EXPECT_EQ(reg(REG_CONTROL) & kCtrlLimitScan, 0);
  EXPECT_EQ(reg(REG_AUX_CONTROL) & kAuxLimitScan2, 0);
}

TEST_F(Parameters, SimulationWritesNoRegister) {
  s.mrz_priv[0].mem_mapped = 1;
  s.mrz_priv[0].reg_window = regs.data();
  // Value 3 is sent to ids 1 to 21, including ones that are refused; with the window mapped but
  // simulation mode set, no register may change.
  for (short id = 1; id <= 21; ++id) set(id, 3);
  for (uint16_t r : regs) EXPECT_EQ(r, 0);
}

}  // namespace

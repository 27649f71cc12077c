// Scanning, status and beam parking: the simulated status sequence, the
// status register on a card with mapped registers, park positions and the
// strobe, the release, and the scan information record.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>

#include "card_window.h"
#include "mrz400.h"
#include "scanner/curve_computation.h"
#include "scanner/register_map.h"
#include "scanner/state.h"

namespace {

using namespace mrz::register_map;

// A control bit that starting, stopping and parking leave alone (a scan
// polarity bit).
constexpr uint16_t kOtherControl = 1u << kCtrlPolarityShift;

class Scanning : public mrz_test::CardModuleTest {
 protected:
  // Reads module 0's status word through MRZ_test_state with the clear flag at 0. The start value
  // -1 shows up if the call never writes the word, and a nonzero result fails the test without
  // stopping it.
  short status() {
    short v = -1;
    EXPECT_EQ(MRZ_test_state(0, &v, 0), 0);
    return v;
  }
};

// ---- Simulation ----------------------------------------------------------------

TEST_F(Scanning, SimulatedStatusFollowsStartStopParkAndRelease) {
  // In simulation mode the status comes from the driver's simulated sequence (priv().sim_running
  // and the park mark), not from the card's status register that the later tests set by hand.
  use_mode(MRZ_MODE_SIMULATION);
  ASSERT_EQ(MRZ_start_scan(0), 0);
  EXPECT_EQ(status(), kStatusRunning);
  EXPECT_EQ(priv().sim_running, 1);
  EXPECT_EQ(s.sc_info[0].curve_valid, 1) << "start computes an invalid curve first";
  ASSERT_EQ(MRZ_stop_scan(0), 0);
  EXPECT_EQ(status(), kStatusEnded);
  EXPECT_EQ(priv().sim_running, 0);
  // A park with the centre flag 0 and no offsets puts kCardStatusParked into the status word next
  // to the latched ended bit. It also stores the same mark in PARK_CENTER.
  ASSERT_EQ(MRZ_park_beam(0, 1, 0, nullptr, nullptr), 0);
  EXPECT_EQ(status(), kCardStatusParked | kStatusEnded);
  EXPECT_EQ(par().PARK_CENTER & kCardStatusParked, kCardStatusParked);
  // The release (second argument 0) drops the mark from both the status word and PARK_CENTER.
  ASSERT_EQ(MRZ_park_beam(0, 0, 0, nullptr, nullptr), 0);
  EXPECT_EQ(status(), kStatusEnded);
  EXPECT_EQ(par().PARK_CENTER & kCardStatusParked, 0);
}

TEST_F(Scanning, ParkingARunningScanStopsItAndTheReleaseDoesNotRestart) {
  use_mode(MRZ_MODE_SIMULATION);
  ASSERT_EQ(MRZ_start_scan(0), 0);
  // Parking a running simulated scan stops it. The release then leaves sim_running at 0, so only
  // MRZ_start_scan runs the scan again.
  ASSERT_EQ(MRZ_park_beam(0, 1, 1, nullptr, nullptr), 0);
  EXPECT_EQ(priv().sim_running, 0);
  EXPECT_EQ(status(), kCardStatusParked | kStatusEnded);
  ASSERT_EQ(MRZ_park_beam(0, 0, 1, nullptr, nullptr), 0);
  EXPECT_EQ(priv().sim_running, 0);
  EXPECT_EQ(status(), kStatusEnded);
}

TEST_F(Scanning, SimulatedStartFromParkClearsTheMarkOnlyInTheStatusWord) {
  use_mode(MRZ_MODE_SIMULATION);
  ASSERT_EQ(MRZ_park_beam(0, 1, 0, nullptr, nullptr), 0);
  ASSERT_EQ(MRZ_start_scan(0), 0);
  EXPECT_EQ(status(), kStatusRunning);
  // After the start the status word shows only kStatusRunning, while PARK_CENTER still keeps the
  // mark that the park stored.
  EXPECT_EQ(par().PARK_CENTER & kCardStatusParked, kCardStatusParked);
}

TEST_F(Scanning, StartFailsWhenTheCurveCannotBeComputed) {
  use_mode(MRZ_MODE_SIMULATION);
  // The fault stays armed for the scope of no_buffers, so the curve computation that the start
  // runs first cannot get its work buffers.
  const platform::fault::Armed no_buffers(platform::fault::Point::kCurveWorkBuffers);
  EXPECT_EQ(MRZ_start_scan(0), MRZ_ERR_START_SCAN);
  EXPECT_EQ(s.mrz_err, MRZ_ERR_START_SCAN) << "replaces the computation's own code";
  EXPECT_EQ(priv().sim_running, 0);
}

// ---- Status register ---------------------------------------------------------

TEST_F(Scanning, StartIsRefusedWhileTheCardRunsOrBlocks) {
  // Each busy value gets a fresh control register and last error. Control still holding only
  // kOtherControl, with curve_valid still 0, shows that the refusal comes before any register
  // write and before any curve computation.
  for (uint16_t busy : {kStatusRunning, kStatusBlocked}) {
    card.set_reg(mrz::REG_STATUS, busy);
    card.set_reg(mrz::REG_CONTROL, kOtherControl);
    s.mrz_err = 0;
    EXPECT_EQ(MRZ_start_scan(0), MRZ_ERR_START_SCAN) << busy;
    EXPECT_EQ(s.mrz_err, MRZ_ERR_START_SCAN);
    EXPECT_EQ(card.reg(mrz::REG_CONTROL), kOtherControl) << "nothing written";
    EXPECT_EQ(s.sc_info[0].curve_valid, 0) << "no computation";
  }
}

// A bit that was set before the start (here the latched "ended" bit) does
// not confirm it; the start bit stays set and the whole status is kept.
TEST_F(Scanning, StartWithOnlyABitSetBeforeItFails) {
  ASSERT_EQ(MRZ_prepare_scan_curve(0), 0);
  // PARK_CENTER holds the mark plus a low bit. After the failed start only the mark is gone, so
  // the value 1 is left.
  par().PARK_CENTER = kCardStatusParked | 1;
  // card_status afterwards holds this whole value, the 0x0100 bit included, not only the low bits.
  card.set_reg(mrz::REG_STATUS, 0x0100 | kStatusEnded);
  EXPECT_EQ(MRZ_start_scan(0), MRZ_ERR_START_SCAN);
  EXPECT_EQ(card.reg(mrz::REG_CONTROL) & kCtrlScanStart, kCtrlScanStart);
  EXPECT_EQ(priv().card_status, 0x0100 | kStatusEnded);
  EXPECT_EQ(par().PARK_CENTER, 1);
}

TEST_F(Scanning, StartWithoutAnyStatusBitFailsAndLeavesTheStartBit) {
  ASSERT_EQ(MRZ_prepare_scan_curve(0), 0);
  card.set_reg(mrz::REG_STATUS, 0x0008);  // bit 3 only: no start sets it
  EXPECT_EQ(MRZ_start_scan(0), MRZ_ERR_START_SCAN);
  EXPECT_EQ(s.mrz_err, MRZ_ERR_START_SCAN);
  EXPECT_EQ(card.reg(mrz::REG_CONTROL) & kCtrlScanStart, kCtrlScanStart);
}

TEST_F(Scanning, StopClearsTheStartBitAndPulsesTheStrobe) {
  // With a status register of 0 the stop succeeds and card_status becomes 0. The strobe was set
  // beforehand, so after the pulse it ends set.
  card.set_reg(mrz::REG_CONTROL, kOtherControl | kCtrlCurveStrobe | kCtrlScanStart);
  EXPECT_EQ(MRZ_stop_scan(0), 0);
  EXPECT_EQ(card.reg(mrz::REG_CONTROL), kOtherControl | kCtrlCurveStrobe) << "strobe back at its level";
  EXPECT_EQ(priv().card_status, 0);
}

TEST_F(Scanning, StopFailsWhileTheCardStillRuns) {
  card.set_reg(mrz::REG_CONTROL, kOtherControl | kCtrlScanStart);  // strobe clear
  card.set_reg(mrz::REG_STATUS, kStatusRunning);
  // The parked mark already in card_status survives the failed stop, and the running bit read from
  // the card is added to it: kCardStatusParked | kStatusRunning.
  priv().card_status = kCardStatusParked;
  EXPECT_EQ(MRZ_stop_scan(0), MRZ_ERR_STOP_SCAN);
  EXPECT_EQ(s.mrz_err, MRZ_ERR_STOP_SCAN);
  EXPECT_EQ(card.reg(mrz::REG_CONTROL), kOtherControl) << "start bit cleared, no strobe pulse";
  EXPECT_EQ(priv().card_status, kCardStatusParked | kStatusRunning);
}

TEST_F(Scanning, TestStateReadsTheLowBitsAndClearsThemOnRequest) {
  // Worked example: the register's low four bits 0xB are merged into card_status 0x0130, giving
  // 0x013B. The 0x20 bit of the register above those four is not reported.
  priv().card_status = 0x0130;
  card.set_reg(mrz::REG_STATUS, 0x2B);
  short v = 0;
  EXPECT_EQ(MRZ_test_state(0, &v, 0), 0);
  EXPECT_EQ(v, 0x013B);
  EXPECT_EQ(card.reg(mrz::REG_STATUS), 0x2B) << "nothing written";
  // Clearing writes back the four bits read, 0xB. The register then reads 0x0B, so the 0x20 bit is
  // gone too.
  EXPECT_EQ(MRZ_test_state(0, &v, 1), 0);
  EXPECT_EQ(card.reg(mrz::REG_STATUS), 0x0B) << "the four bits read are written back";
}

TEST_F(Scanning, TestStateWithoutAStateWordStillReads) {
  // A null word pointer still refreshes card_status, here to 5. With clearing asked, the register
  // still reads 5 afterwards.
  card.set_reg(mrz::REG_STATUS, 0x5);
  EXPECT_EQ(MRZ_test_state(0, nullptr, 1), 0);
  EXPECT_EQ(priv().card_status, 5);
  EXPECT_EQ(card.reg(mrz::REG_STATUS), 5);
}

// ---- Parking ----------------------------------------------------------------

struct ParkPositionCase {
  const char* name;
  // Passed as x; y gets its negation, so one case checks both axes with opposite signs.
  float offset;
  // The expected PARK_OFFS_X after limiting. It is clamped to ±100, and NaN is stored as -100.
  float stored;
  // The expected first X curve point. Centre is 0x8000 and each 100 of offset moves it by 0x4000,
  // so 50 gives 0xA000 and -100 gives 0x4000.
  uint16_t code;
};
// Prints only the case name, so failure messages stay readable with a NaN offset.
void PrintTo(const ParkPositionCase& c, std::ostream* os) { *os << c.name; }

class ParkPosition : public Scanning, public ::testing::WithParamInterface<ParkPositionCase> {};

TEST_P(ParkPosition, IsLimitedAndWrittenAsTheFirstCurvePoint) {
  const ParkPositionCase& c = GetParam();
  float x = c.offset, y = -c.offset;
  card.set_reg(mrz::REG_CONTROL, kOtherControl | kCtrlCurveStrobe);
  ASSERT_EQ(MRZ_park_beam(0, 1, 0, &x, &y), 0);
  EXPECT_EQ(par().PARK_OFFS_X, c.stored);
  // y was -offset, so its stored value is the negated expectation. The exception is NaN, whose
  // negation is still NaN and is also stored as -100.
  EXPECT_EQ(par().PARK_OFFS_Y, std::isnan(c.offset) ? c.stored : -c.stored);
  EXPECT_EQ(card.x(0), c.code);
  EXPECT_EQ(card.reg(mrz::REG_CONTROL), kOtherControl) << "strobe left clear while parked";
  EXPECT_EQ(priv().card_status & kCardStatusParked, kCardStatusParked);
  EXPECT_EQ(par().PARK_CENTER & kCardStatusParked, kCardStatusParked);
}

// The generator lambda turns each case name into the test name suffix.
INSTANTIATE_TEST_SUITE_P(
    Table, ParkPosition,
    ::testing::Values(ParkPositionCase{"above_range", 150, 100, 0xC000},
                      ParkPositionCase{"full_negative", -100, -100, 0x4000}, ParkPositionCase{"centre", 0, 0, 0x8000},
                      ParkPositionCase{"half", 50, 50, 0xA000}, ParkPositionCase{"huge", 1e10f, 100, 0xC000},
                      ParkPositionCase{"not_a_number", std::numeric_limits<float>::quiet_NaN(), -100, 0x4000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Scanning, ParkWithoutOffsetsKeepsTheStoredOnes) {
  // Stored offsets -50 and 25 map to 0x8000 - 0x2000 = 0x6000 and 0x8000 + 0x1000 = 0x9000.
  par().PARK_OFFS_X = -50;
  par().PARK_OFFS_Y = 25;
  ASSERT_EQ(MRZ_park_beam(0, 1, 0, nullptr, nullptr), 0);
  EXPECT_EQ(card.x(0), 0x6000);
  EXPECT_EQ(card.y(0), 0x9000);
  EXPECT_EQ(par().PARK_OFFS_X, -50);
}

TEST_F(Scanning, CentreParkBeforeAnyCurveHoldsTheFieldCentre) {
  // Without a prepared curve a centre park writes 0x8000 on both axes and reports an offset of 0.
  ASSERT_EQ(MRZ_park_beam(0, 1, 1, nullptr, nullptr), 0);
  EXPECT_EQ(card.x(0), 0x8000);
  EXPECT_EQ(card.y(0), 0x8000);
  EXPECT_EQ(par().PARK_OFFS_X, 0);
}

TEST_F(Scanning, CentreParkReportsTheCentreWithItsOffset) {
  // With zoom 2 and OFFSET_X 25 the centre park reports 25 and writes 0x9000. That is the same
  // 0x4000-per-100 scale as an offset of 25 with no zoom.
  par().ZOOM_FACTOR = 2;
  par().OFFSET_X = 25;
  ASSERT_EQ(MRZ_prepare_scan_curve(0), 0);
  ASSERT_EQ(MRZ_park_beam(0, 1, 1, nullptr, nullptr), 0);
  EXPECT_EQ(par().PARK_OFFS_X, 25.0f);
  EXPECT_EQ(par().PARK_OFFS_Y, 0.0f);
  EXPECT_EQ(card.x(0), 0x9000);
}

TEST_F(Scanning, ReleaseOfANotParkedBeamChangesNothing) {
  par().PARK_OFFS_X = 12;
  card.set_reg(mrz::REG_CONTROL, kOtherControl);
  float x = 80;
  // A release while not parked ignores the offsets passed in, writes no register and no curve
  // point, and keeps the stored PARK_OFFS_X of 12.
  ASSERT_EQ(MRZ_park_beam(0, 0, 0, &x, &x), 0);
  EXPECT_EQ(par().PARK_OFFS_X, 12);
  EXPECT_EQ(card.reg(mrz::REG_CONTROL), kOtherControl);
  EXPECT_EQ(card.x(0), 0);
}

TEST_F(Scanning, ReleasePutsTheCurvesFirstPointsBackAndSetsTheStrobe) {
  ASSERT_EQ(MRZ_prepare_scan_curve(0), 0);
  float x = 100, y = 100;
  // Parking at 100,100 overwrites the first curve point with 0xC000. The release then restores
  // x_first and y_first, which come from the curve preparation.
  ASSERT_EQ(MRZ_park_beam(0, 1, 0, &x, &y), 0);
  ASSERT_EQ(card.x(0), 0xC000);
  ASSERT_EQ(MRZ_park_beam(0, 0, 0, nullptr, nullptr), 0);
  EXPECT_EQ(card.x(0), priv().x_first);
  EXPECT_EQ(card.y(0), priv().y_first);
  EXPECT_EQ(card.reg(mrz::REG_CONTROL) & (kCtrlCurveStrobe | kCtrlScanStart), kCtrlCurveStrobe)
      << "strobe set, scan not restarted";
  EXPECT_EQ(priv().card_status & kCardStatusParked, 0);
  EXPECT_EQ(par().PARK_CENTER & kCardStatusParked, 0);
}

TEST_F(Scanning, ReleaseWithAnInvalidCurveComputesANewOne) {
  // Parking without a prepared curve leaves curve_valid at 0. The release computes a curve from
  // the fixture's parameters, here with 22049 points, and loads that curve's first point.
  ASSERT_EQ(MRZ_park_beam(0, 1, 0, nullptr, nullptr), 0);
  ASSERT_EQ(s.sc_info[0].curve_valid, 0);
  ASSERT_EQ(MRZ_park_beam(0, 0, 0, nullptr, nullptr), 0);
  EXPECT_EQ(s.sc_info[0].curve_valid, 1);
  EXPECT_EQ(card.reg(mrz::REG_CURVE_POINTS), 22049);
  EXPECT_EQ(card.x(0), priv().x_first);
  EXPECT_EQ(card.reg(mrz::REG_CONTROL) & kCtrlCurveStrobe, kCtrlCurveStrobe);
}

// ---- Guards and scan information --------------------------------------------

TEST_F(Scanning, GuardsRefuseBadAndInactiveModules) {
  // Used below with non-null pointers, to show that the inactive-module refusal also holds when
  // the output pointers are given.
  short v = 0;
  float f = 0;
  using Call = short (*)(short);
  // The MRZ_ and MRZstd_ entry points are wrapped to one short(short) shape so a single loop
  // checks every guard. Lambdas without captures convert to plain function pointers.
  const Call calls[] = {
      [](short m) { return MRZ_start_scan(m); },
      [](short m) { return MRZ_stop_scan(m); },
      [](short m) { return MRZ_test_state(m, nullptr, 0); },
      [](short m) { return MRZ_park_beam(m, 1, 0, nullptr, nullptr); },
      [](short m) { return MRZstd_start_scan(m); },
      [](short m) { return MRZstd_stop_scan(m); },
      [](short m) { return MRZstd_test_state(m, nullptr, 0); },
      [](short m) { return MRZstd_park_beam(m, 1, 0, nullptr, nullptr); },
  };
  for (Call c : calls) {
    s.mrz_err = 0;
    // Module numbers 4 and -1 are out of range. Module 2 is in range but not active in this
    // fixture.
    EXPECT_EQ(c(4), MRZ_ERR_MODULE_NUMBER);
    EXPECT_EQ(s.mrz_err, MRZ_ERR_MODULE_NUMBER);
    EXPECT_EQ(c(-1), MRZ_ERR_MODULE_NUMBER);
    s.mrz_err = 0;
    EXPECT_EQ(c(2), MRZ_ERR_NOT_ACTIVE);
    EXPECT_EQ(s.mrz_err, MRZ_ERR_NOT_ACTIVE);
  }
  EXPECT_EQ(MRZ_test_state(2, &v, 0), MRZ_ERR_NOT_ACTIVE);
  EXPECT_EQ(MRZ_park_beam(2, 1, 0, &f, &f), MRZ_ERR_NOT_ACTIVE);
  // The refused calls leave module 0's card_status untouched.
  EXPECT_EQ(priv().card_status, 0);
}

TEST_F(Scanning, ScanInfoIsCopiedForAnyModuleWithoutTheActiveCheck) {
  ASSERT_EQ(MRZ_prepare_scan_curve(0), 0);
  // Copying module 0's information into slot 3 shows that MRZ_get_scan_info reads sc_info for
  // module 3 without checking whether it is active.
  s.sc_info[3] = s.sc_info[0];
  MRZScanInfo info{};
  s.mrz_err = 0;
  EXPECT_EQ(MRZ_get_scan_info(3, &info), 0);
  EXPECT_EQ(info.phase_delay, 421);
  EXPECT_EQ(info.curve_valid, 1);
  EXPECT_EQ(MRZstd_get_scan_info(0, &info), 0);
  EXPECT_EQ(info.steps_per_pixel, 32);
  EXPECT_EQ(s.mrz_err, 0);
  // A null destination gives MRZ_ERR_PARAMETER_VALUE, and 4 stays out of range even for this call.
  EXPECT_EQ(MRZ_get_scan_info(0, nullptr), MRZ_ERR_PARAMETER_VALUE);
  EXPECT_EQ(s.mrz_err, MRZ_ERR_PARAMETER_VALUE);
  EXPECT_EQ(MRZ_get_scan_info(4, &info), MRZ_ERR_MODULE_NUMBER);
  EXPECT_EQ(s.mrz_err, MRZ_ERR_MODULE_NUMBER);
}

TEST_F(Scanning, SuccessLeavesTheLastErrorAsItWas) {
  use_mode(MRZ_MODE_SIMULATION);
  // The sentinel -99 shows that every call in this sequence, when it succeeds, leaves mrz_err as
  // it was. Only failures set it.
  s.mrz_err = -99;
  short v = 0;
  EXPECT_EQ(MRZ_start_scan(0), 0);
  EXPECT_EQ(MRZ_test_state(0, &v, 1), 0);
  EXPECT_EQ(MRZ_park_beam(0, 1, 0, nullptr, nullptr), 0);
  EXPECT_EQ(MRZ_park_beam(0, 0, 0, nullptr, nullptr), 0);
  EXPECT_EQ(MRZ_stop_scan(0), 0);
  EXPECT_EQ(s.mrz_err, -99);
}

}  // namespace

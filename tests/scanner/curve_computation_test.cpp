// Scan curve and timing computation: the time quantiser, the worked example
// of the default parameters, each waveform, the frame and zoom adjustments,
// offsets, the line-time rounds, and the registers and curve memory as a
// card with mapped registers receives them.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <vector>

#include "card_window.h"
#include "expected_curves.h"
#include "mrz400.h"
#include "scanner/curve_computation.h"
#include "scanner/register_map.h"
#include "scanner/state.h"

namespace {

using mrz_test::kPi;
using mrz_test::rnd;
using mrz_test::rotated;
using mrz_test::y_raw;

// ---- Time quantiser --------------------------------------------------------

struct QuantCase {
  const char* name;
  // in is the time handed to the quantiser, which overwrites it in place with the card time out.
  // round_up, when nonzero, asks for one count more than the nearest. code is the count, ORed with
  // a time-unit flag above the 50 ns range.
  double in;
  short round_up;
  double out;
  unsigned short code;
};
// Lets gtest name each row by its name in failure output instead of dumping the struct bytes.
void PrintTo(const QuantCase& c, std::ostream* os) { *os << c.name; }

class Quantiser : public ::testing::TestWithParam<QuantCase> {};

TEST_P(Quantiser, GivesTheNearestCardTimeAndItsCode) {
  const QuantCase& c = GetParam();
  double t = c.in;
  // Starts as 0xFFFF, which no row expects, so a quantiser that never writes the code fails every
  // row.
  unsigned short code = 0xFFFF;
  mrz::mrz_quantize_time(&t, &code, c.round_up);
  EXPECT_EQ(t, c.out);
  EXPECT_EQ(code, c.code);
}

// Worked row: 2.75e-3 / 16384 is about 167.8 ns. That lies between 3 and 4 counts of 50 ns and is
// nearer 150 ns, so code 3, or 4 when rounding up. 1e-3 s no longer fits 14 bits of 50 ns, so it
// becomes 500 counts of 2 µs. Counts never exceed 16383, so 81.915 s (16383 × 5 ms) is the largest
// time.
INSTANTIATE_TEST_SUITE_P(
    Table, Quantiser,
    ::testing::Values(QuantCase{"nearest_50ns", 2.75e-3 / 16384, 0, 5e-8 * 3, 3},
                      QuantCase{"one_count_more", 2.75e-3 / 16384, 1, 5e-8 * 4, 4},
                      QuantCase{"below_100ns_is_raised", 1e-9, 0, 5e-8 * 2, 2},
                      QuantCase{"negative_is_raised", -1, 0, 5e-8 * 2, 2},
                      QuantCase{"top_of_50ns_range", 0.00081915, 0, 5e-8 * 16383, 16383},
                      QuantCase{"two_microsecond_range", 1e-3, 0, 2e-6 * 500, mrz::kTimeUnit2us | 500},
                      QuantCase{"hundred_microsecond_range", 0.05, 0, 0.0001 * 500, mrz::kTimeUnit100us | 500},
                      QuantCase{"five_millisecond_range", 2.0, 0, 0.005 * 400, mrz::kTimeUnit5ms | 400},
                      QuantCase{"above_81_915s_is_lowered", 100.0, 0, 0.005 * 16383, mrz::kTimeUnit5ms | 16383},
                      QuantCase{"no_count_beyond_14_bits", 81.915, 1, 0.005 * 16383, mrz::kTimeUnit5ms | 16383}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Fixture ---------------------------------------------------------------

class ScanCurve : public mrz_test::CardModuleTest {
 protected:
  // Module 0 is the active module of the fixture; GuardsAndErrors shows module 1 is not active.
  short prepare() { return MRZ_prepare_scan_curve(0); }

  // The X and Y curves as the card holds them.
  std::vector<uint16_t> x_curve() const { return area(mrz::kCurveX, card.reg(mrz::REG_CURVE_POINTS) + 1u); }
  // The lengths come from the registers, which hold last indices. In the worked example
  // REG_CURVE_POINTS is 22049 = 16384 + 5666 − 1, and REG_Y_INDEX_1 is 6177 = 512 + 5666 − 1.
  std::vector<uint16_t> y_curve() const { return area(mrz::kCurveY, card.reg(mrz::REG_Y_INDEX_1) + 1u); }
  std::vector<uint16_t> area(uint32_t base, std::size_t n) const {
    std::vector<uint16_t> v(n);
    // Reads exactly n points, so nothing behind the last point (such as the pad of an odd count)
    // is compared.
    for (std::size_t i = 0; i < n; ++i) v[i] = card.point(base, i);
    return v;
  }
};

// ---- The worked example -----------------------------------------------------

TEST_F(ScanCurve, DefaultParametersGiveTheWorkedExample) {
  // Default numbers traced: 512 pixels × 32 steps gives 16384 ramp points at code 3 (150 ns). With
  // the 5666-point return the line is 22050 × 150 ns = 3.3075 ms. The frame is 512 lines plus a
  // 5666-point frame flyback: 1.69344 + 0.00085 ≈ 1.6943 s.
  ASSERT_EQ(prepare(), 0);

  EXPECT_EQ(info().curve_valid, 1);
  EXPECT_EQ(info().pixels_per_line, 512);
  EXPECT_EQ(info().lines_per_frame, 512);
  EXPECT_EQ(info().steps_per_pixel, 32);
  const double t = 5e-8 * 3;
  EXPECT_EQ(info().point_time, t);
  EXPECT_EQ(priv().time_step, t);
  EXPECT_EQ(info().pixel_time, 32 * t);
  EXPECT_EQ(info().line_flyback, 5666 * t);
  // LINE_TIME is a float, so the expectation is the float of the sum. info().line_time is that
  // float widened back, so the caller's parameter and the module field agree bit for bit.
  EXPECT_EQ(par().LINE_TIME, static_cast<float>(16384 * t + 5666 * t));
  EXPECT_EQ(info().line_time, static_cast<double>(par().LINE_TIME));
  EXPECT_NEAR(info().line_time, 3.3075e-3, 1e-9);
  EXPECT_DOUBLE_EQ(priv().min_line_time, 0.0024);
  EXPECT_EQ(info().frame_flyback, 5666 * t);
  EXPECT_NEAR(info().frame_time, 1.6943, 1e-4);
  EXPECT_EQ(info().phase_delay, 421);
  EXPECT_EQ(par().ZOOM_FACTOR, 1.0f);

  EXPECT_EQ(card.reg(mrz::REG_TIME_CODE), 3);
  // The register holds steps per pixel minus two: 32 is written as 30, and 2 as 0 in the zoom-ten
  // test.
  EXPECT_EQ(card.reg(mrz::REG_STEPS_PER_PIXEL), 30);
  EXPECT_EQ(card.reg(mrz::REG_CURVE_POINTS), 22049);
  // Multiplex 20000 is point 5000, i.e. 16 of 32 steps, written minus two as 14 (compare the 22000
  // test below).
  EXPECT_EQ(card.reg(mrz::REG_MULTIPLEX_STEPS), 14);
  // X start is the line start plus the phase delay: 662 + 421 = 1083.
  EXPECT_EQ(card.reg(mrz::REG_X_START), 1083);
  EXPECT_EQ(card.reg(mrz::REG_X_LINE_START), 662);
  EXPECT_EQ(card.reg(mrz::REG_X_LINE_END), 17469);
  EXPECT_EQ(card.reg(mrz::REG_Y_INDEX_1), 6177);
  EXPECT_EQ(card.reg(mrz::REG_Y_INDEX_4), 512);
  EXPECT_EQ(card.reg(mrz::REG_Y_INDEX_2), 0);
  EXPECT_EQ(card.reg(mrz::REG_Y_INDEX_3), 0);
  EXPECT_TRUE(card.reg(mrz::REG_CONTROL) & mrz::kCtrlCurveStrobe) << "curve strobe set after loading";

  // X: a ramp of 2 codes per point, then the return; the card's curve starts
  // at the lowest return point, raw index 21387.
  const auto xo = x_curve();
  // The expected raw ramp-and-return curve is rotated so raw index 21387 comes first and shifted
  // onto the 0x8000 centre. Index 663 is then the line start 662 + 1.
  ASSERT_EQ(xo, rotated(mrz_test::x_ramp(16384, 5666), 21387, 0x8000));
  EXPECT_EQ(xo[22050 - 21387], 0x8000 - 16384) << "the line starts at the line-start index + 1";
  EXPECT_EQ(priv().x_first, xo[0]);
  EXPECT_EQ(priv().x_center, 0x8000);

  // Y: 64 codes per line, a return of 5666 points that ends on the first line.
  const auto yo = y_curve();
  // Rotating by 6177, the last Y index, puts the raw curve's last return point first, so yo[1] is
  // the first line at −16384.
  ASSERT_EQ(yo, rotated(y_raw(512, 64, 5666), 6177, 0x8000));
  EXPECT_EQ(yo[1], 0x8000 - 16384);
  EXPECT_EQ(priv().y_first, yo[0]);
  EXPECT_EQ(priv().y_center, 0x8000);
}

TEST_F(ScanCurve, SimulationComputesEverythingButWritesNoCard) {
  use_mode(MRZ_MODE_SIMULATION);
  ASSERT_EQ(prepare(), 0);
  EXPECT_EQ(info().curve_valid, 1);
  EXPECT_EQ(info().phase_delay, 421);
  EXPECT_EQ(info().steps_per_pixel, 32);
  // Simulation must leave every register and the first 30000 curve-memory words at the zero the
  // fixture started with.
  for (uint16_t r : card.regs) EXPECT_EQ(r, 0);
  for (std::size_t i = 0; i < 30000; ++i) ASSERT_EQ(card.memory[i], 0u);
}

// ---- Waveforms ---------------------------------------------------------------

TEST_F(ScanCurve, SteppedWaveformHoldsEachLevelForItsPixel) {
  // 2 sets the waveform bits (1–3) to 1, the stepped waveform.
  par().SCAN_TYPE = 2;
  ASSERT_EQ(prepare(), 0);
  EXPECT_DOUBLE_EQ(priv().min_line_time, 0.0096);
  EXPECT_EQ(card.reg(mrz::REG_TIME_CODE), 17);
  // Code 17 is 850 ns. A pixel is 32 × 850 ns = 27.2 µs, and the line is (16384 + 1000) × 850 ns =
  // 14.7764 ms.
  const double t = 5e-8 * 17;
  EXPECT_EQ(info().point_time, t);
  EXPECT_EQ(info().pixel_time, 32 * t);
  EXPECT_NEAR(info().pixel_time, 27.2e-6, 1e-15);
  EXPECT_EQ(info().line_flyback, 1000 * t);
  EXPECT_NEAR(info().line_time, 14.7764e-3, 1e-9);
  EXPECT_EQ(card.reg(mrz::REG_CURVE_POINTS), 16384 + 1000 - 1);
  EXPECT_EQ(card.reg(mrz::REG_X_LINE_START), 0) << "the return never goes below the first level";

  // Below 60 steps per pixel: plain stairs, no edges, after the one rotated
  // point (the last return point).
  const auto xo = x_curve();
  // Each pixel holds its centre step (16 + 32·px) times the DAC step 2, less 16384 so the span is
  // centred. The +1 skips the rotated last return point at xo[0].
  for (int px = 0; px < 512; ++px)
    for (int k = 0; k < 32; ++k)
      ASSERT_EQ(xo[1 + px * 32 + k], static_cast<uint16_t>(0x8000 + (16 + px * 32) * 2 - 16384)) << px;
  // Half-cosine return from the last level back to the first.
  const int P = 16384, F = 1000, S = 32;
  // At j = 0 the cosine gives the last level 16 + (P − S), falling toward the first level 16 as j
  // nears F. F − 1 points are checked because the F-th is the one rotated to xo[0].
  for (int j = 0; j < F - 1; ++j)
    ASSERT_EQ(xo[1 + P + j],
              static_cast<uint16_t>(0x8000 + rnd(2 * (16 + ((P - S) / 2.0) * (1 + std::cos(j * kPi / F))) - 16384)));
}

// Frame of 16 pixels at zoom 1.5: 683 steps per pixel (odd) with edges of 34
// points between the levels.
TEST_F(ScanCurve, SteppedEdgesRiseExactlyFromOneLevelToTheNextForOddSteps) {
  par().SCAN_TYPE = 2;
  par().FRAME_SIZE = 4;
  par().ZOOM_FACTOR = 1.5f;
  ASSERT_EQ(prepare(), 0);
  ASSERT_EQ(info().steps_per_pixel, 683);
  // S·p = 683 × 16 = 10928 points, and h = 10928 is half the span in codes (10928 × 2 / 2). S / 2
  // is integer 341, so level(x) = (341 + 683x)·2 − 10928.
  const int S = 683, E = 34, d = 2, p = 16, h = 10928;
  auto level = [&](int x) { return (S / 2 + x * S) * d - h; };
  std::vector<int> line;
  // The line is (S − E) points of level 0, then 15 × (E edge + S − E level) points, then E points
  // of the last level: 16 × 683 = 10928 in all.
  for (int k = 0; k < S - E; ++k) line.push_back(level(0));
  for (int x = 1; x < p; ++x) {
    for (int k = 1; k <= E; ++k)
      line.push_back(rnd(d * (S / 2.0) * (1 + std::sin(k * kPi / E - kPi / 2))) + level(x - 1));
    for (int k = 0; k < S - E; ++k) line.push_back(level(x));
  }
  for (int k = 0; k < E; ++k) line.push_back(level(p - 1));
  ASSERT_EQ(line.size(), 10928u);

  const auto xo = x_curve();
  // The line begins one index after REG_X_LINE_START, as in the worked example.
  const int a = card.reg(mrz::REG_X_LINE_START) + 1;
  for (std::size_t i = 0; i < line.size(); ++i) ASSERT_EQ(xo[a + i], static_cast<uint16_t>(line[i] + 0x8000)) << i;
  // The last edge point of each rise is the next level itself.
  for (int x = 1; x < p; ++x) EXPECT_EQ(line[static_cast<std::size_t>(S - E + (x - 1) * S + E - 1)], level(x));
}

TEST_F(ScanCurve, SineWaveformHasNoLineReturn) {
  par().SCAN_TYPE = 4;
  ASSERT_EQ(prepare(), 0);
  EXPECT_EQ(info().line_flyback, 0.0);
  EXPECT_EQ(card.reg(mrz::REG_TIME_CODE), 4);
  EXPECT_EQ(info().point_time, 5e-8 * 4);
  EXPECT_NEAR(info().line_time, 3.2768e-3, 1e-10);
  EXPECT_EQ(card.reg(mrz::REG_CURVE_POINTS), 16383);
  EXPECT_EQ(card.reg(mrz::REG_X_LINE_START), 0);
  EXPECT_EQ(card.reg(mrz::REG_X_LINE_END), 16383) << "limited to the last index";

  // The Y return comes from the frame flyback of 0.85 ms.
  const int G = static_cast<int>(0.00085 / (5e-8 * 4));
  EXPECT_EQ(G, 4250);
  EXPECT_EQ(card.reg(mrz::REG_Y_INDEX_1), 512 + G - 1);
  EXPECT_EQ(info().frame_flyback, G * (5e-8 * 4));

  EXPECT_EQ(x_curve(), rotated(mrz_test::x_sine(16384), 16383, 0x8000));
}

TEST_F(ScanCurve, SingleLineHoldsTheYCurveAtTheCentre) {
  // Bit 0 selects single line; the waveform bits stay 0, the ramp.
  par().SCAN_TYPE = 1;
  par().OFFSET_Y = 10;
  par().FRAME_SIZE = 0x8000 | 0x0A9;  // rectangular, treated as square
  ASSERT_EQ(prepare(), 0);
  EXPECT_EQ(info().lines_per_frame, 1);
  EXPECT_EQ(info().pixels_per_line, 512);
  EXPECT_EQ(info().frame_flyback, 0.0);
  EXPECT_EQ(info().frame_time, info().line_time);
  EXPECT_EQ(card.reg(mrz::REG_Y_INDEX_1), 0);
  EXPECT_EQ(card.reg(mrz::REG_Y_INDEX_2), 1);
  EXPECT_EQ(card.reg(mrz::REG_Y_INDEX_3), 0);
  EXPECT_EQ(card.reg(mrz::REG_Y_INDEX_4), 1);
  // The X curve is 16384 ramp points plus the same 5666-point return as the default.
  const int F = card.reg(mrz::REG_CURVE_POINTS) + 1 - 16384;
  EXPECT_EQ(F, 5666);
  // Offset 10 is 10 × 0.01 × 16384 = 1638 codes above the centre. All F + 1 Y points hold it.
  const uint16_t centre = 0x8000 + static_cast<uint16_t>(10 * 0.01 * 16384);
  for (int i = 0; i <= F; ++i) ASSERT_EQ(card.y(static_cast<std::size_t>(i)), centre) << i;
  EXPECT_EQ(priv().y_center, centre);
}

TEST_F(ScanCurve, SingleLineSineHasOnePointOfY) {
  // 5 is single line plus waveform bits 2, the sine.
  par().SCAN_TYPE = 5;
  ASSERT_EQ(prepare(), 0);
  EXPECT_EQ(card.reg(mrz::REG_CURVE_POINTS), 16383);
  EXPECT_EQ(info().frame_flyback, 0.0);
  EXPECT_EQ(info().frame_time, info().line_time);
  EXPECT_EQ(card.y(0), 0x8000);
  EXPECT_EQ(priv().y_first, 0x8000);
  EXPECT_EQ(card.reg(mrz::REG_Y_INDEX_4), 1);
}

// ---- Frame and zoom adjustment ------------------------------------------------

TEST_F(ScanCurve, ZoomTenWith4096PixelsAndStep8LowersZoomThenHalvesTheFrame) {
  // At step 8 even zoom 1 gives only 32768 / 8 = 4096 points. 4096 pixels need at least 2 each, so
  // the frame exponent drops to 11 (2048 pixels) with 2 steps, written as 2 − 2 = 0.
  par().FRAME_SIZE = 12;
  par().ZOOM_FACTOR = 10;
  adj().dac_step = 8;
  ASSERT_EQ(prepare(), 0);
  EXPECT_EQ(par().ZOOM_FACTOR, 1.0f);
  EXPECT_EQ(par().FRAME_SIZE, 11);
  EXPECT_EQ(info().pixels_per_line, 2048);
  EXPECT_EQ(info().lines_per_frame, 2048);
  EXPECT_EQ(info().steps_per_pixel, 2);
  EXPECT_EQ(card.reg(mrz::REG_STEPS_PER_PIXEL), 0);
}

TEST_F(ScanCurve, ZoomLoweringStopsAtOne) {
  par().FRAME_SIZE = 12;
  par().ZOOM_FACTOR = 1.05f;
  adj().dac_step = 4;  // 7802 points at 1.05, 8192 needed
  ASSERT_EQ(prepare(), 0);
  EXPECT_EQ(par().ZOOM_FACTOR, 1.0f);
  EXPECT_EQ(par().FRAME_SIZE, 12);
  EXPECT_EQ(info().steps_per_pixel, 2);
  const auto xo = x_curve();
  const int a = card.reg(mrz::REG_X_LINE_START) + 1;
  for (int i = 0; i < 8192; ++i) ASSERT_EQ(xo[a + i], static_cast<uint16_t>(0x8000 + i * 4 - 16384)) << i;
}

// 4096 pixels × 3 steps = 12288 points × 3 codes = 36864 codes, wider than 32768. The zoom 32768 /
// 36864 is raised to 1, and the ramp starts at −36864 / 2 = −18432.
TEST_F(ScanCurve, DacStepThreeRoundsTheStepsPerPixelUp) {
  par().FRAME_SIZE = 12;
  adj().dac_step = 3;
  ASSERT_EQ(prepare(), 0);
  EXPECT_EQ(info().steps_per_pixel, 3);
  EXPECT_EQ(par().ZOOM_FACTOR, 1.0f) << "32768 / 36864 raised to 1 by the limit";
  const auto xo = x_curve();
  const int a = card.reg(mrz::REG_X_LINE_START) + 1;
  for (int i = 0; i < 12288; ++i) ASSERT_EQ(xo[a + i], static_cast<uint16_t>(0x8000 + i * 3 - 18432)) << i;
}

TEST_F(ScanCurve, RectangularFrameUsesItsOwnZoomsAndWritesThemBack) {
  // Rectangular word: bit 15 set, Y exponent 6 in bits 8–11, X exponent 10 in bits 4–7.
  par().FRAME_SIZE = 0x8000 | (6 << 8) | (10 << 4) | 9;  // 1024 x 64
  par().RECT_ZOOM_X = 1.0f;
  par().RECT_ZOOM_Y = 3.0f;
  ASSERT_EQ(prepare(), 0);
  EXPECT_EQ(info().pixels_per_line, 1024);
  EXPECT_EQ(info().lines_per_frame, 64);
  EXPECT_EQ(info().steps_per_pixel, 16);
  // Y: 10923 codes, 171 per line, span 10944.
  EXPECT_EQ(par().RECT_ZOOM_Y, static_cast<float>(32768.0 / 10944));
  const double t = info().point_time;
  // The frame flyback runs from 0.15 ms plus 0.7 ms divided by the zoom; at zoom 1 this is the
  // 0.85 ms of the sine test.
  const double fb = 0.00015 + (0.00085 - 0.00015) / (32768.0 / 10944);
  const int G = static_cast<int>(fb / t);
  EXPECT_EQ(card.reg(mrz::REG_Y_INDEX_1), 64 + G - 1);
  EXPECT_EQ(info().frame_flyback, G * t);
}

TEST_F(ScanCurve, FrameThatCannotHoldTwoPointsPerPixelFails) {
  par().FRAME_SIZE = 4;
  par().ZOOM_FACTOR = 3;
  // 32768 / 2048 = 16 points at zoom 1, but 16 pixels need 32. Nothing is left to lower, so the
  // call fails with MRZ_ERR_PARAMETER_VALUE.
  adj().dac_step = 2048;  // beyond the calibration limit: 16 points at zoom 1
  s.sc_info[0].curve_valid = 1;
  s.mrz_err = 0;
  EXPECT_EQ(prepare(), MRZ_ERR_PARAMETER_VALUE);
  EXPECT_EQ(s.mrz_err, MRZ_ERR_PARAMETER_VALUE);
  EXPECT_EQ(par().ZOOM_FACTOR, 1.0f) << "the lowered zoom stays stored";
  EXPECT_EQ(info().curve_valid, 1) << "the failing computation keeps the flag";
  for (uint16_t r : card.regs) EXPECT_EQ(r, 0);
}

// ---- Offsets ----------------------------------------------------------------

struct OffsetCase {
  const char* name;
  float zoom;
  uint16_t dac_step;
  uint16_t frame_size;
  float offset;
  // kept is the offset expected back in both OFFSET_X and the centre after limiting.
  float kept;
};
void PrintTo(const OffsetCase& c, std::ostream* os) { *os << c.name; }

class Offset : public ScanCurve, public ::testing::WithParamInterface<OffsetCase> {};

// One offset unit is 1% of 16384 codes. At zoom 2 the ramp spans ±8192 codes, leaving 8192 codes
// (50 units) before the zoom-1 field edge. At zoom 1, or when the span exceeds the field, none is
// left.
TEST_P(Offset, IsLimitedToWhatTheSpanLeavesOfTheField) {
  const OffsetCase& c = GetParam();
  par().ZOOM_FACTOR = c.zoom;
  par().FRAME_SIZE = c.frame_size;
  adj().dac_step = c.dac_step;
  par().OFFSET_X = c.offset;
  par().OFFSET_Y = c.offset;
  ASSERT_EQ(prepare(), 0);
  EXPECT_EQ(par().OFFSET_X, c.kept);
  // The cast through int16_t makes a negative offset wrap, so adding it to 0x8000 moves the centre
  // down.
  const auto o = static_cast<uint16_t>(static_cast<int16_t>(c.kept * 0.01 * 16384));
  EXPECT_EQ(priv().x_center, static_cast<uint16_t>(0x8000 + o));
  // The line is one rising ramp: the offset never wraps the curve.
  const auto xo = x_curve();
  const int a = card.reg(mrz::REG_X_LINE_START) + 1;
  const int P = info().steps_per_pixel * info().pixels_per_line;
  // A strictly rising line proves no point wrapped past 0xFFFF or 0.
  for (int i = 1; i < P; ++i) ASSERT_GT(xo[a + i], xo[a + i - 1]) << i;
}

INSTANTIATE_TEST_SUITE_P(Table, Offset,
                         ::testing::Values(OffsetCase{"kept_at_zoom_2", 2, 2, 9, 30, 30},
                                           OffsetCase{"negative_kept_at_zoom_2", 2, 2, 9, -30, -30},
                                           OffsetCase{"limited_to_50_at_zoom_2", 2, 2, 9, 80, 50},
                                           OffsetCase{"none_at_zoom_1", 1, 2, 9, 30, 0},
                                           OffsetCase{"none_when_span_exceeds_field", 1, 3, 12, 100, 0},
                                           OffsetCase{"negative_none_when_span_exceeds_field", 1, 3, 12, -100, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScanCurve, CentreIncludesTheOffset) {
  par().ZOOM_FACTOR = 2;
  par().OFFSET_X = 25;
  par().OFFSET_Y = -25;
  ASSERT_EQ(prepare(), 0);
  // 25 × 0.01 × 16384 = 4096 = 0x1000, so the centres are 0x8000 ± 0x1000.
  EXPECT_EQ(priv().x_center, 0x9000);
  EXPECT_EQ(priv().y_center, 0x7000);
}

// ---- Line time ---------------------------------------------------------------

TEST_F(ScanCurve, LineTimeBelowTheMinimumTakesASecondRound) {
  par().FRAME_SIZE = 4;
  par().ZOOM_FACTOR = 1.5f;
  par().SCAN_RATE = 1;
  par().LINE_TIME = 0;
  ASSERT_EQ(prepare(), 0);
  EXPECT_EQ(info().steps_per_pixel, 683);
  // The X span is 10928 points × 2 codes = 21856, and the zoom is written back as 32768 / 21856.
  EXPECT_EQ(par().ZOOM_FACTOR, static_cast<float>(32768.0 / 21856));
  EXPECT_NEAR(priv().min_line_time, 1.734e-3, 1e-6);
  // Round one: 100 ns, 6168 return points, a line of 1.710 ms below the
  // minimum; round two: 150 ns and the return recomputed from round one's.
  const double t = 5e-8 * 3;
  EXPECT_EQ(info().point_time, t);
  EXPECT_EQ(card.reg(mrz::REG_TIME_CODE), 3);
  // Round two keeps round one's return time: 6168 × 100 ns / 150 ns = 4112 points. The line is
  // then (10928 + 4112) × 150 ns = 2.256 ms, above the 1.734 ms minimum.
  const int F = static_cast<int>(6168 * 1e-7 / t);
  EXPECT_EQ(F, 4112);
  EXPECT_EQ(card.reg(mrz::REG_CURVE_POINTS), 10928 + F - 1);
  EXPECT_EQ(info().line_flyback, F * t);
  EXPECT_NEAR(info().line_time, 2.256e-3, 1e-6);
}

TEST_F(ScanCurve, LineTimeAboveTheMaximumIsLowered) {
  par().SCAN_RATE = 1;
  par().LINE_TIME = 5;
  adj().max_line_time = 0.01;
  ASSERT_EQ(prepare(), 0);
  // The tolerance allows for the line time being quantised after it is lowered to max_line_time.
  EXPECT_NEAR(info().line_time, 0.01, 3e-4);
}

// ---- Phase delay and multiplex register --------------------------------------

TEST_F(ScanCurve, PhaseDelayIsLimitedToHalfTheCurveBeforeNarrowing) {
  par().FRAME_SIZE = 12;
  adj().delay_constant = 1000;
  adj().delay_exponent = 2;  // 56888 points unlimited
  ASSERT_EQ(prepare(), 0);
  const int N = card.reg(mrz::REG_CURVE_POINTS) + 1;
  // The delay is capped at N / 2, so X start (line start + delay) stays below N, as the next check
  // shows.
  EXPECT_EQ(info().phase_delay, N / 2);
  EXPECT_EQ(card.reg(mrz::REG_X_START), card.reg(mrz::REG_X_LINE_START) + N / 2);
  EXPECT_LT(card.reg(mrz::REG_X_START), N);
}

TEST_F(ScanCurve, MultiplexStepsBelowTwoWriteZero) {
  // Both the parameter and the saved word are cleared, because the saved word is the one
  // requantised for the curve (see the test below).
  par().MULTIPLEX = 0;
  priv().saved_multiplex = 0;
  ASSERT_EQ(prepare(), 0);
  EXPECT_EQ(card.reg(mrz::REG_MULTIPLEX_STEPS), 0);
}

// ---- Through the parameter interface --------------------------------------------

TEST_F(ScanCurve, AdjustedParametersAreVisibleToTheCaller) {
  // Setting through the parameter interface checks that the lowered exponent and zoom written back
  // are what MRZ_get_parameter returns.
  ASSERT_EQ(MRZ_set_parameter(0, MRZ_FRAME_SIZE, 12), 0);
  ASSERT_EQ(MRZ_set_parameter(0, MRZ_ZOOM_FACTOR, 10), 0);
  adj().dac_step = 8;
  ASSERT_EQ(MRZ_prepare_scan_curve(0), 0);
  float v = 0;
  ASSERT_EQ(MRZ_get_parameter(0, MRZ_FRAME_SIZE, &v), 0);
  EXPECT_EQ(v, 0x0CCB) << "the square exponent drops to 11; the stored X and Y exponents stay";
  ASSERT_EQ(MRZ_get_parameter(0, MRZ_ZOOM_FACTOR, &v), 0);
  EXPECT_EQ(v, 1);
  ASSERT_EQ(MRZ_get_parameter(0, MRZ_LINE_TIME, &v), 0);
  EXPECT_EQ(v, static_cast<float>(info().line_time));
}

TEST_F(ScanCurve, MultiplexIsRequantisedForTheNewStepsPerPixel) {
  // 17.6 steps rounds to 18, written minus two as 16. Eighteen of 32 steps is point 5625, reported
  // back as 4 × 5625. At 16 steps, 8.8 rounds to 9, also point 5625, written as 7.
  priv().saved_multiplex = 22000;  // point 5500: 17.6 of 32 steps
  par().MULTIPLEX = 22000;
  ASSERT_EQ(prepare(), 0);
  EXPECT_EQ(card.reg(mrz::REG_MULTIPLEX_STEPS), 16);
  EXPECT_EQ(par().MULTIPLEX, 4 * 5625);
  EXPECT_EQ(priv().curve_loaded, 0);
  EXPECT_EQ(priv().saved_multiplex, 22000) << "the caller's word is kept for the next curve";

  par().ZOOM_FACTOR = 2;  // 16 steps per pixel: 8.8 steps, 9
  ASSERT_EQ(prepare(), 0);
  EXPECT_EQ(card.reg(mrz::REG_MULTIPLEX_STEPS), 7);
  EXPECT_EQ(par().MULTIPLEX, 4 * 5625);
}

// ---- Status and errors -------------------------------------------------------

TEST_F(ScanCurve, GuardsAndErrorsAreStoredSuccessIsNot) {
  // A successful call leaves the stored error alone; only failures overwrite it.
  s.mrz_err = -99;
  EXPECT_EQ(prepare(), 0);
  EXPECT_EQ(s.mrz_err, -99);
  EXPECT_EQ(MRZ_prepare_scan_curve(4), MRZ_ERR_MODULE_NUMBER);
  EXPECT_EQ(s.mrz_err, MRZ_ERR_MODULE_NUMBER);
  EXPECT_EQ(MRZ_prepare_scan_curve(-1), MRZ_ERR_MODULE_NUMBER);
  EXPECT_EQ(MRZ_prepare_scan_curve(1), MRZ_ERR_NOT_ACTIVE);
  EXPECT_EQ(s.mrz_err, MRZ_ERR_NOT_ACTIVE);
  EXPECT_EQ(MRZstd_prepare_scan_curve(0), 0);
}

TEST_F(ScanCurve, WithoutWorkBuffersAStoppedScanStaysStopped) {
  use_mode(MRZ_MODE_SIMULATION);
  // Starting the scan computes a valid curve, so curve_valid is 1 before the buffer fault is
  // armed.
  ASSERT_EQ(MRZ_start_scan(0), 0);  // computes the curve first
  const platform::fault::Armed no_buffers(platform::fault::Point::kCurveWorkBuffers);
  par().ZOOM_FACTOR = 2;
  EXPECT_EQ(prepare(), MRZ_ERR_MEMORY);
  EXPECT_EQ(s.mrz_err, MRZ_ERR_MEMORY);
  EXPECT_EQ(priv().card_status, 2) << "stopped and not restarted";
  EXPECT_EQ(info().curve_valid, 1);
  // The timing fields are written before the buffers are taken, so they already show zoom 2 when
  // the buffer step fails.
  EXPECT_EQ(info().steps_per_pixel, 16) << "timing already written keeps its new value";
}

TEST_F(ScanCurve, RunningScanIsRestartedWithTheNewCurve) {
  use_mode(MRZ_MODE_SIMULATION);
  ASSERT_EQ(MRZ_start_scan(0), 0);
  par().ZOOM_FACTOR = 2;
  ASSERT_EQ(prepare(), 0);
  EXPECT_EQ(info().steps_per_pixel, 16);
  // The simulated scan is stopped for the new curve and started again with it.
  EXPECT_EQ(priv().sim_running, 1);
  EXPECT_EQ(priv().card_status, mrz::kStatusRunning);
}

TEST_F(ScanCurve, ParkedBeamStaysParkedWithTheStrobeClear) {
  float px = 50, py = -50;
  // The park position is 50 and −50 units, i.e. ±8192 codes, giving card points 0xA000 and 0x6000.
  ASSERT_EQ(MRZ_park_beam(0, 1, 0, &px, &py), 0);
  par().ZOOM_FACTOR = 2;
  ASSERT_EQ(prepare(), 0);
  EXPECT_EQ(info().steps_per_pixel, 16);
  EXPECT_EQ(card.reg(mrz::REG_CONTROL) & mrz::kCtrlCurveStrobe, 0);
  EXPECT_EQ(card.x(0), 0xA000) << "the park position, not the new curve's first point";
  EXPECT_EQ(card.y(0), 0x6000);
  EXPECT_TRUE(priv().card_status & mrz::kCardStatusParked);
  EXPECT_TRUE(par().PARK_CENTER & mrz::kCardStatusParked);
  // The new curve's first point is stored but not loaded over the park position.
  EXPECT_NE(priv().x_first, 0xA000);
}

TEST_F(ScanCurve, ParkedAtTheCentreIsReparkedAtTheNewCentre) {
  use_mode(MRZ_MODE_SIMULATION);
  ASSERT_EQ(MRZ_park_beam(0, 1, 1, nullptr, nullptr), 0);
  par().PARK_CENTER |= 1;
  par().ZOOM_FACTOR = 2;
  par().OFFSET_X = 25;
  ASSERT_EQ(prepare(), 0);
  EXPECT_EQ(priv().card_status, mrz::kCardStatusParked);
  // The park offset follows the new OFFSET_X, so the beam is re-parked at the shifted centre.
  EXPECT_EQ(par().PARK_OFFS_X, 25.0f);
}

}  // namespace

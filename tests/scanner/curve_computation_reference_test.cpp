// The scan-curve computation against the reference copy of its previous
// implementation (reference_curve_computation.h), over a table of frames, waveforms,
// zooms, calibrations, line times and offsets, in both modes: every curve
// point as the card receives it (both curves as curve-memory words, the pad
// of an odd count included), every register it writes, every timing field,
// every parameter it writes back and the module's curve-derived fields must
// be the same bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfenv>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "card_window.h"
#include "mrz400.h"
#include "reference_curve_computation.h"
#include "scanner/curve_computation.h"
#include "scanner/curve_memory.h"
#include "scanner/register_map.h"
#include "scanner/state.h"

namespace {

constexpr uint16_t rect(int x_exponent, int y_exponent) {
  return static_cast<uint16_t>(0x8000 | (y_exponent << 8) | (x_exponent << 4));
}

struct Case {
  const char* name;
  uint16_t frame_size;
  int16_t scan_type = 0;  // bit 0 single line; bits 1-3 waveform (0 ramp, 1 stepped, 2 sine)
  float zoom = 1, rect_zoom_x = 1, rect_zoom_y = 1;
  uint16_t dac_step = 2;  // the built-in calibration's
  int16_t scan_rate = 0;
  float line_time = 0;
  float offset_x = 0, offset_y = 0;
  int32_t multiplex = 20000;
  uint16_t delay_constant = 130;  // the built-in calibration's
  double delay_exponent = 1.2;
};

const Case kCases[] = {
    // The largest curves: 4096 pixels, one DAC step per point, shortest line.
    {.name = "ramp_4096_step1", .frame_size = 12, .dac_step = 1, .scan_rate = 1},
    {.name = "stepped_4096_step1", .frame_size = 12, .scan_type = 2, .dac_step = 1, .scan_rate = 1},
    {.name = "sine_4096_step1", .frame_size = 12, .scan_type = 4, .dac_step = 1, .scan_rate = 1},
    {.name = "rect_4096x16384_step1", .frame_size = rect(12, 14), .dac_step = 1, .scan_rate = 1},
    {.name = "stepped_edges_256_step1", .frame_size = 8, .scan_type = 2, .dac_step = 1},
    // The built-in parameters, each waveform, single line.
    {.name = "defaults", .frame_size = 9},
    {.name = "stepped_defaults", .frame_size = 9, .scan_type = 2},
    {.name = "sine_defaults", .frame_size = 9, .scan_type = 4},
    {.name = "ramp_type_6", .frame_size = 11, .scan_type = 12},
    {.name = "single_line_ramp_offset", .frame_size = 9, .scan_type = 1, .offset_y = 10},
    {.name = "single_line_stepped", .frame_size = 10, .scan_type = 3},
    {.name = "single_line_sine", .frame_size = 9, .scan_type = 5},
    {.name = "single_line_rect_as_square", .frame_size = 0x8000 | 0x0A9, .scan_type = 1},
    // Zoom lowering, frame halving, spans beyond the field, exact halves.
    {.name = "zoom_10_step8_halves_the_frame", .frame_size = 12, .zoom = 10, .dac_step = 8},
    {.name = "zoom_1_05_step4_stops_at_1", .frame_size = 12, .zoom = 1.05f, .dac_step = 4},
    {.name = "step3_span_beyond_field", .frame_size = 12, .dac_step = 3, .offset_x = 100, .offset_y = -100},
    {.name = "step3_sine_1024", .frame_size = 10, .scan_type = 4, .zoom = 1.7f, .dac_step = 3},
    {.name = "stepped_16_zoom_1_5_odd_steps", .frame_size = 4, .scan_type = 2, .zoom = 1.5f},
    {.name = "stepped_64_zoom_1_3_step5", .frame_size = 6, .scan_type = 2, .zoom = 1.3f, .dac_step = 5},
    // 21841 codes: 10920.5 points, then 682.5 steps per pixel, both exact
    // halves that go to the even neighbour.
    {.name = "halves_to_even", .frame_size = 4, .zoom = 1.5003f},
    {.name = "zoom_3_7_offsets", .frame_size = 9, .zoom = 3.7f, .offset_x = 30, .offset_y = -45},
    {.name = "zoom_2_offsets_limited", .frame_size = 9, .scan_type = 2, .zoom = 2, .offset_x = 80, .offset_y = -80},
    {.name = "zoom_beyond_max", .frame_size = 9, .zoom = 100},
    {.name = "sine_1024_zoom_7_3", .frame_size = 10, .scan_type = 4, .zoom = 7.3f, .offset_x = -12.5f},
    // Rectangular frames.
    {.name = "rect_1024x64_zoom_y_3", .frame_size = rect(10, 6), .rect_zoom_y = 3},
    {.name = "rect_16x4096_stepped",
     .frame_size = rect(4, 12),
     .scan_type = 2,
     .rect_zoom_x = 2.5f,
     .rect_zoom_y = 1.3f},
    {.name = "rect_4096x16_sine", .frame_size = rect(12, 4), .scan_type = 4, .rect_zoom_x = 1.2f, .rect_zoom_y = 8},
    {.name = "rect_512x16384_y_zoom_lowered", .frame_size = rect(9, 14), .rect_zoom_y = 5},
    {.name = "rect_4096x1024_x_halved", .frame_size = rect(12, 10), .rect_zoom_x = 10, .dac_step = 8},
    {.name = "rect_2048x512_offsets",
     .frame_size = rect(11, 9),
     .scan_type = 2,
     .rect_zoom_x = 1.6f,
     .rect_zoom_y = 2.2f,
     .offset_x = 15,
     .offset_y = 20},
    // Line times: below the minimum (two rounds), in each time unit, above
    // the maximum.
    {.name = "line_time_below_minimum", .frame_size = 4, .zoom = 1.5f, .scan_rate = 1},
    {.name = "line_time_2us_unit", .frame_size = 9, .scan_rate = 1, .line_time = 0.01f},
    {.name = "line_time_100us_unit", .frame_size = 9, .scan_rate = 1, .line_time = 0.1f},
    {.name = "line_time_5ms_unit", .frame_size = 9, .scan_rate = 1, .line_time = 3.0f},
    {.name = "line_time_above_maximum", .frame_size = 9, .scan_rate = 1, .line_time = 5000.0f},
    {.name = "sine_slow_line", .frame_size = 8, .scan_type = 4, .scan_rate = 1, .line_time = 0.05f},
    {.name = "stepped_slow_line_edges",
     .frame_size = 5,
     .scan_type = 2,
     .zoom = 1.1f,
     .scan_rate = 1,
     .line_time = 0.02f},
    // Phase delay at its limits, the multiplex register.
    {.name = "phase_delay_limited", .frame_size = 12, .delay_constant = 1000, .delay_exponent = 2},
    {.name = "phase_delay_small", .frame_size = 7, .scan_type = 4, .delay_constant = 1, .delay_exponent = 0.1},
    {.name = "multiplex_off", .frame_size = 9, .multiplex = 0},
    {.name = "multiplex_22000_zoom_2", .frame_size = 9, .zoom = 2, .multiplex = 22000},
    // The frame that cannot hold two points per pixel.
    {.name = "frame_cannot_hold_two_points", .frame_size = 4, .zoom = 3, .dac_step = 2048},
};

// A host may run its threads in another floating-point rounding mode: the
// computation must not depend on it (the points are rounded by a rule of
// their own), whatever form of rounding it picks for the mode.
struct ModeCase {
  Case c;
  int16_t mode;
  bool rounding_upward = false;
};

std::vector<ModeCase> mode_cases() {
  std::vector<ModeCase> v;
  for (const Case& c : kCases) {
    v.push_back({c, MRZ_MODE_HARDWARE});
    v.push_back({c, MRZ_MODE_SIMULATION});
    v.push_back({c, MRZ_MODE_HARDWARE, true});
  }
  return v;
}

void PrintTo(const ModeCase& m, std::ostream* os) {
  *os << m.c.name << (m.mode == MRZ_MODE_HARDWARE ? " in hardware mode" : " in simulation")
      << (m.rounding_upward ? ", rounding upward" : "");
}

// The thread's rounding mode for the life of the object.
class RoundingMode {
 public:
  explicit RoundingMode(int mode) : before_(std::fegetround()) { EXPECT_EQ(std::fesetround(mode), 0); }
  ~RoundingMode() { std::fesetround(before_); }
  RoundingMode(const RoundingMode&) = delete;
  RoundingMode& operator=(const RoundingMode&) = delete;

 private:
  int before_;
};

class AgainstReference : public mrz_test::CardModuleTest, public ::testing::WithParamInterface<ModeCase> {
 protected:
  void apply(const Case& c) {
    MRZdata& d = par();
    d.FRAME_SIZE = c.frame_size;
    d.SCAN_TYPE = c.scan_type;
    d.ZOOM_FACTOR = c.zoom;
    d.RECT_ZOOM_X = c.rect_zoom_x;
    d.RECT_ZOOM_Y = c.rect_zoom_y;
    d.SCAN_RATE = c.scan_rate;
    d.LINE_TIME = c.line_time;
    d.OFFSET_X = c.offset_x;
    d.OFFSET_Y = c.offset_y;
    d.MULTIPLEX = c.multiplex;
    priv().saved_multiplex = c.multiplex;
    adj().dac_step = c.dac_step;
    adj().delay_constant = c.delay_constant;
    adj().delay_exponent = c.delay_exponent;
  }

  // The card's curve-memory words from byte offset area.
  std::vector<uint32_t> words(uint32_t area, std::size_t count) const {
    const auto first = card.memory.begin() + area / 4;
    return {first, first + static_cast<std::ptrdiff_t>(count)};
  }
};

TEST_P(AgainstReference, EveryPointRegisterAndFieldIsTheSame) {
  const Case& c = GetParam().c;
  const bool hardware = GetParam().mode == MRZ_MODE_HARDWARE;
  use_mode(GetParam().mode);
  apply(c);
  const RoundingMode rounding(GetParam().rounding_upward ? FE_UPWARD : FE_TONEAREST);
  const mrz_reference::Result ref = mrz_reference::prepare(par(), adj(), info(), priv(), hardware);

  ASSERT_EQ(MRZ_prepare_scan_curve(0), ref.result);

  // Parameters written back.
  EXPECT_EQ(par().FRAME_SIZE, ref.par.FRAME_SIZE);
  EXPECT_EQ(par().ZOOM_FACTOR, ref.par.ZOOM_FACTOR);
  EXPECT_EQ(par().RECT_ZOOM_X, ref.par.RECT_ZOOM_X);
  EXPECT_EQ(par().RECT_ZOOM_Y, ref.par.RECT_ZOOM_Y);
  EXPECT_EQ(par().LINE_TIME, ref.par.LINE_TIME);
  EXPECT_EQ(par().OFFSET_X, ref.par.OFFSET_X);
  EXPECT_EQ(par().OFFSET_Y, ref.par.OFFSET_Y);

  // Timing and the curve-derived fields of the module.
  const MRZScanInfo& i = info();
  EXPECT_EQ(i.curve_valid, ref.info.curve_valid);
  EXPECT_EQ(i.reserved1, ref.info.reserved1);
  EXPECT_EQ(i.reserved2, ref.info.reserved2);
  EXPECT_EQ(i.pixels_per_line, ref.info.pixels_per_line);
  EXPECT_EQ(i.lines_per_frame, ref.info.lines_per_frame);
  EXPECT_EQ(i.steps_per_pixel, ref.info.steps_per_pixel);
  EXPECT_EQ(i.phase_delay, ref.info.phase_delay);
  EXPECT_EQ(i.pixel_time, ref.info.pixel_time);
  EXPECT_EQ(i.line_time, ref.info.line_time);
  EXPECT_EQ(i.line_flyback, ref.info.line_flyback);
  EXPECT_EQ(i.frame_time, ref.info.frame_time);
  EXPECT_EQ(i.frame_flyback, ref.info.frame_flyback);
  EXPECT_EQ(i.point_time, ref.info.point_time);
  EXPECT_EQ(priv().time_step, ref.pv.time_step);
  EXPECT_EQ(priv().min_line_time, ref.pv.min_line_time);
  EXPECT_EQ(priv().x_center, ref.pv.x_center);
  EXPECT_EQ(priv().y_center, ref.pv.y_center);
  EXPECT_EQ(priv().x_first, ref.pv.x_first);
  EXPECT_EQ(priv().y_first, ref.pv.y_first);
  if (ref.result != 0) return;

  // The registers as last written (the multiplex steps are written once
  // more by the multiplex parameter afterwards).
  std::map<int, uint16_t> last;
  for (const auto& [reg, value] : ref.writes) last[reg] = value;
  last.erase(mrz::REG_MULTIPLEX_STEPS);
  for (const auto& [reg, value] : last) EXPECT_EQ(card.reg(reg), value) << "register 0x" << std::hex << reg;
  if (!hardware) {
    EXPECT_TRUE(ref.writes.empty() && ref.x_words.empty() && ref.y_words.empty());
    return;
  }

  // Both curves, word by word (the first difference is enough to see).
  const std::vector<uint32_t> x = words(mrz::kCurveX, ref.x_words.size());
  const std::vector<uint32_t> y = words(mrz::kCurveY, ref.y_words.size());
  for (std::size_t k = 0; k < x.size(); ++k) ASSERT_EQ(x[k], ref.x_words[k]) << "X word " << k;
  for (std::size_t k = 0; k < y.size(); ++k) ASSERT_EQ(y[k], ref.y_words[k]) << "Y word " << k;
  EXPECT_EQ(card.memory[mrz::kCurveX / 4 + x.size()], 0u) << "nothing stored behind the X curve";
  EXPECT_EQ(card.memory[mrz::kCurveY / 4 + y.size()], 0u) << "nothing stored behind the Y curve";
}

INSTANTIATE_TEST_SUITE_P(Table, AgainstReference, ::testing::ValuesIn(mode_cases()), [](const auto& info) {
  return std::string(info.param.c.name) + (info.param.mode == MRZ_MODE_HARDWARE ? "_hardware" : "_simulation") +
         (info.param.rounding_upward ? "_rounding_upward" : "");
});

using CurveBuffers = mrz_test::CardModuleTest;

// The work buffers are kept between computations and released with the
// cards; the next computation takes them again and computes the same.
TEST_F(CurveBuffers, CurveIsTheSameAfterTheWorkBuffersWereReleased) {
  s.mrz[0].FRAME_SIZE = 10;
  s.mrz[0].SCAN_TYPE = 4;
  ASSERT_EQ(MRZ_prepare_scan_curve(0), 0);
  const std::vector<uint32_t> before(card.memory.begin(), card.memory.begin() + 8192);
  std::fill(card.memory.begin(), card.memory.end(), 0u);
  mrz::release_curve_buffers();
  mrz::release_curve_buffers();  // twice is harmless
  ASSERT_EQ(MRZ_prepare_scan_curve(0), 0);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), card.memory.begin()));
}

// The fault point refuses the buffers whether or not a computation already
// holds them, and the computation after it succeeds again.
TEST_F(CurveBuffers, BufferFaultRefusesKeptBuffersToo) {
  ASSERT_EQ(MRZ_prepare_scan_curve(0), 0);
  for (bool released : {false, true}) {
    SCOPED_TRACE(released ? "after release" : "while kept");
    if (released) mrz::release_curve_buffers();
    {
      const platform::fault::Armed no_buffers(platform::fault::Point::kCurveWorkBuffers);
      s.sc_info[0].curve_valid = 0;
      EXPECT_EQ(MRZ_prepare_scan_curve(0), MRZ_ERR_MEMORY);
      EXPECT_EQ(s.sc_info[0].curve_valid, 0);
    }
    EXPECT_EQ(MRZ_prepare_scan_curve(0), 0);
    EXPECT_EQ(s.sc_info[0].curve_valid, 1);
  }
}

}  // namespace

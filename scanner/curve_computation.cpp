// Scan curve and timing computation.
//
// Curve values are 16-bit DAC codes in offset binary (0x8000 the centre; the
// field at zoom 1 spans 32768 codes, so an offset of 100 % is 16384 codes).
// Times are seconds. The arithmetic follows the card's conventions to the
// last bit: conversions truncate toward zero unless they round (nearest,
// halves to even); integer quotients only where noted, every other quotient
// is real; 16-bit wrap-around where a value is a 16-bit curve code.
#include "scanner/curve_computation.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "mrz400.h"
#include "platform/fault/fault.h"
#include "platform/runtime/rounding.h"
#include "scanner/card_lock.h"
#include "scanner/curve_memory.h"
#include "scanner/library_call.h"
#include "scanner/parameters.h"
#include "scanner/register_map.h"
#include "scanner/registers.h"
#include "scanner/state.h"
#include "support/numeric.h"

namespace mrz {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr std::size_t kCurveBuffer = 65536;  // the longest possible curve
constexpr int kMaxFlybackCode = 0x3FFF;      // F times dac_step stays below this
constexpr int kMaxFrameReturn = 0x4000;

// The two work buffers: the raw curve, and the placed curve as curve-memory
// words (two points a word). Taken at the first computation and kept until
// the library releases its cards: every element a computation reads it has
// written first, so they need no clearing either. Plain pointers, so that
// nothing is destroyed behind a late release at process exit.
int16_t* g_raw = nullptr;
uint32_t* g_words = nullptr;

int32_t rounded(double v) { return platform::RoundRealToNearestInteger(v); }
int32_t truncated(double v) { return platform::TruncateToInt32(v); }
// 16-bit narrowing with wrap-around (C++20 conversions are modular).
int16_t i16(int32_t v) { return static_cast<int16_t>(v); }
uint16_t u16(int32_t v) { return static_cast<uint16_t>(v); }

// Calls f with the rounding of the points of a curve, chosen once per curve,
// outside the loops: the processor's conversion when the thread rounds to
// nearest, else the rule that holds under any mode. The same results either
// way.
template <class F>
void with_point_rounding(F f) {
  if (platform::RoundsToNearest()) {
    f([](double v) { return platform::RoundInNearestMode(v); });
  } else {
    f([](double v) { return rounded(v); });
  }
}

// Span in DAC codes and line points at zoom z.
struct XSpan {
  int32_t s;
  uint16_t P;
};
XSpan x_span(double zoom, uint16_t d) {
  const int32_t s = rounded(32768.0 / zoom);
  return {s, u16(rounded(static_cast<double>(s) / d))};
}

// Lowers zoom in steps of 0.1, never below 1.0, while too_small(zoom) holds.
template <class TooSmall>
double lower_zoom(double zoom, TooSmall too_small) {
  while (too_small(zoom) && zoom > 1.0) {
    zoom -= 0.1;
    if (zoom < 1.0) zoom = 1.0;
  }
  return zoom;
}

// Return points for a flyback time at time step t: truncated, at most limit
// (applied before narrowing), at least 1.
int return_points(double flyback, double t, int limit) {
  const int n = util::lim(truncated(flyback / t), 0, limit);
  return n == 0 ? 1 : n;
}

// The raw X curve of one line period: P line points, then F return points.
template <class Round>
void build_x(Round round_point, int16_t* X, int w, int P, int F, int p, int S, int d, int16_t h) {
  const int hs = S / 2;
  auto level = [&](int x) { return i16((hs + x * S) * d - h); };
  auto stepped_return = [&]() {
    for (int j = 0; j < F; ++j)
      X[P + j] = i16(round_point(d * (hs + ((P - S) / 2.0) * (1 + std::cos(j * kPi / F))) - h));
  };
  switch (w) {
    case 1:  // stepped: S points per level
      if (S < 60) {
        for (int x = 0, i = 0; x < p; ++x)
          for (int k = 0; k < S; ++k) X[i++] = level(x);
      } else {  // with a half-cosine edge of E points between the levels
        const int E = S / 20;
        int i = 0;
        for (int k = 0; k < S - E; ++k) X[i++] = level(0);
        for (int x = 1; x < p; ++x) {
          const int16_t from = level(x - 1);
          for (int k = 1; k <= E; ++k)
            X[i++] = i16(round_point(d * (S / 2.0) * (1 + std::sin(k * kPi / E - kPi / 2))) + from);
          for (int k = 0; k < S - E; ++k) X[i++] = level(x);
        }
        for (int k = 0; k < E; ++k) X[i++] = level(p - 1);
      }
      stepped_return();
      break;
    case 2:  // sine: one full period over the line, no return
      for (int i = 0; i < P; ++i) X[i] = i16(round_point(d * (P / 2.0 + (P / 2.0) * std::sin(2 * kPi * i / P)) - h));
      break;
    default:  // ramp, with a return that leaves and meets the ramp at its slope
      for (int i = 0; i < P; ++i) X[i] = i16(i * d - h);
      for (int j = 0; j < F; ++j)
        X[P + j] = i16(round_point(
            d * (P / 2.0 - (static_cast<double>(P) / F) * j + ((F + P) / (2 * kPi)) * std::sin(2 * kPi * j / F))));
      break;
  }
}

// Rotation and offset of a raw curve of `total` points whose first
// `line_points` are the line: the output starts at the lowest point of the
// return (at the last point when the return never goes below the first
// point), shifted by the offset, and is packed as the card's curve memory
// holds it: point 2i in the low half and point 2i + 1 in the high half of
// word i; after an odd count the high half of the last word is 0. The offset
// (percent) is limited to what the span leaves of the field and written back
// when it had to be.
struct Placed {
  uint16_t offset;  // the offset code added to every point
  uint16_t first;   // first output point
  int start;        // index in the output of the first point of the line
};
Placed rotate_and_offset(const int16_t* raw, uint32_t* out, int line_points, int total, int32_t span, float& offset) {
  int r = 0;
  int16_t lowest = raw[0];
  for (int i = line_points; i < total; ++i) {
    if (raw[i] < lowest) {
      lowest = raw[i];
      r = i;
    }
  }
  if (r == 0) r = total - 1;

  // A span beyond the field (possible with a dac_step that is not a power
  // of two) leaves no room for an offset at all.
  const double limit = std::max(((32768 - span) / 32768.0) * 100, 0.0);
  if (std::fabs(offset) > limit) offset = static_cast<float>(offset < 0 ? -limit : limit);
  const auto o = static_cast<uint16_t>(u16(i16(truncated(offset * 0.01 * 16384))) ^ 0x8000u);

  // Output point k is raw[(r + k) mod total] + o.
  auto point = [&](int i) -> uint32_t { return static_cast<uint16_t>(static_cast<uint16_t>(raw[i]) + o); };
  const int head = total - r;  // points from raw[r] to the end
  int k = 0;
  uint32_t* w = out;
  // Whole words within raw[r..total-1], then a word that may join its last
  // point with raw[0], then whole words within raw[0..r-1].
  for (; k + 1 < head; k += 2) *w++ = point(r + k) | point(r + k + 1) << 16;
  int i = 0;  // next index of the second run
  if (k < head) {
    *w++ = point(r + k) | (total > head ? point(0) << 16 : 0u);
    i = 1;
  }
  for (; i + 1 < r; i += 2) *w++ = point(i) | point(i + 1) << 16;
  if (i < r) *w++ = point(i);
  return {o, static_cast<uint16_t>(out[0] & 0xFFFFu), head};
}

// The work buffers of the computation; false when they cannot be had.
bool work_buffers() {
  if (platform::fault::fails(platform::fault::Point::kCurveWorkBuffers)) return false;
  if (g_raw == nullptr) g_raw = new (std::nothrow) int16_t[kCurveBuffer];
  if (g_words == nullptr) g_words = new (std::nothrow) uint32_t[kCurveBuffer / 2];
  if (g_raw != nullptr && g_words != nullptr) return true;
  release_curve_buffers();  // nothing of a failed attempt is kept
  return false;
}

short prepare(short mod_no) {
  LibraryState& st = state();
  const auto m = static_cast<std::size_t>(mod_no);
  MRZdata& par = st.mrz[m];
  MRZpriv& pv = st.mrz_priv[m];
  MRZScanInfo& info = st.sc_info[m];
  const MRZadjust& adj = st.mrz_adj[m];
  const bool hardware = !simulation_mode();

  // Stop a running scan; the state word decides what is restored at the end.
  short was = 0;
  MRZ_test_state(mod_no, &was, 0);
  if (was & kStatusRunning) MRZ_stop_scan(mod_no);

  // Frame shape. Single-line mode treats a rectangular frame as square.
  const bool single = (par.SCAN_TYPE & 1) != 0;
  const bool rect = (par.FRAME_SIZE & 0x8000) != 0 && !single;
  int p, q;
  double zx, zy;
  if (rect) {
    p = 1 << ((par.FRAME_SIZE >> 4) & 0xF);
    q = 1 << ((par.FRAME_SIZE >> 8) & 0xF);
    zx = par.RECT_ZOOM_X;
    zy = par.RECT_ZOOM_Y;
  } else {
    p = q = 1 << (par.FRAME_SIZE & 0xF);
    zx = zy = par.ZOOM_FACTOR;
  }
  const uint16_t d = adj.dac_step;
  if (d == 0) return store_error(MRZ_ERR_PARAMETER_VALUE);  // a calibration never limited

  // X span and line points: at least two points per pixel, first by a lower
  // zoom, then by halving the pixels.
  XSpan sp = x_span(zx, d);
  while (sp.P < 2 * p) {
    const double z = lower_zoom(zx, [&](double zz) {
      sp = x_span(zz, d);
      return sp.P < 2 * p;
    });
    sp = x_span(z, d);
    if (rect) {
      par.RECT_ZOOM_X = static_cast<float>(z);
    } else {
      par.ZOOM_FACTOR = static_cast<float>(z);
      zy = z;
    }
    zx = z;
    if (sp.P >= 2 * p) break;
    const int k = util::get_bits_no(static_cast<unsigned>(p));
    if (k <= 4) return store_error(MRZ_ERR_PARAMETER_VALUE);  // already the smallest frame
    if (rect) {
      par.FRAME_SIZE = static_cast<uint16_t>((par.FRAME_SIZE & ~0x00F0) | ((k - 1) << 4));
    } else {
      par.FRAME_SIZE = static_cast<uint16_t>((par.FRAME_SIZE & ~0x000F) | (k - 1));
      q = 1 << (k - 1);
    }
    p = 1 << (k - 1);
    sp = x_span(zx, d);
  }

  // Steps per pixel; the span becomes a whole number of steps per pixel.
  uint16_t S = u16(rounded(static_cast<double>(sp.P) / p));
  if (S < 2) S = 2;
  const int P = S * p;
  const int32_t s = P * d;
  if (s != sp.s) zx = 32768.0 / s;
  const float z = util::limf(static_cast<float>(zx), 1.0f, static_cast<float>(adj.max_zoom));
  if (rect)
    par.RECT_ZOOM_X = z;
  else
    par.ZOOM_FACTOR = z;
  info.pixels_per_line = u16(p);
  info.lines_per_frame = u16(single ? 1 : q);
  info.reserved1 = 0;
  info.reserved2 = 0;

  // Line timing model.
  const int w = (par.SCAN_TYPE >> 1) & 7;
  const double min_line = (adj.min_line_limit + (adj.min_line_zoom1 - adj.min_line_limit) / z) * (w == 1 ? 4.0 : 1.0);
  pv.min_line_time = min_line;
  const double flyback = adj.flyback_limit + (adj.flyback_zoom1 - adj.flyback_limit) / z;
  info.frame_flyback = flyback;
  info.line_flyback = w == 2 ? 0 : flyback;

  // Target line time and its floor.
  const bool at_line_time = par.SCAN_RATE != 0;
  double target, floor_time;
  if (!at_line_time) {
    target = floor_time = 1.5 * min_line;
  } else {
    floor_time = min_line;
    target = par.LINE_TIME;
    if (target < min_line) target = min_line;
    if (target > adj.max_line_time) target = adj.max_line_time;
  }
  pv.time_step = ((target - info.line_flyback) / p) / S;

  // Quantise the time step; at a given line time, one count more per round
  // until the line is no shorter than the floor.
  unsigned short time_code = 0;
  int F = 0;
  double line = 0;
  for (int round = 0; round < 10; ++round) {
    mrz_quantize_time(&pv.time_step, &time_code, static_cast<short>(round));
    const double t = pv.time_step;
    info.pixel_time = S * t;
    info.point_time = t;
    info.steps_per_pixel = S;
    F = util::lim(truncated(info.line_flyback / t), 0, kMaxFlybackCode / d);
    if (F == 0 && w != 2) F = 1;
    info.line_flyback = F * t;
    line = P * t + info.line_flyback;
    if (!(at_line_time && line < floor_time)) break;
  }
  par.LINE_TIME = static_cast<float>(line);
  info.line_time = par.LINE_TIME;
  const double t = pv.time_step;
  const int N = P + F;
  if (N > static_cast<int>(kCurveBuffer)) return store_error(MRZ_ERR_PARAMETER_VALUE);

  if (!work_buffers()) return store_error(MRZ_ERR_MEMORY);
  int16_t* const X = g_raw;
  uint32_t* const Xo = g_words;

  // X curve, its centre, rotation and offset.
  const int16_t h = i16(truncated(s / 2.0));
  with_point_rounding([&](auto round_point) { build_x(round_point, X, w, P, F, p, S, d, h); });
  const int16_t cx = X[h / d];
  const Placed px = rotate_and_offset(X, Xo, P, N, s, par.OFFSET_X);
  pv.x_center = static_cast<uint16_t>(static_cast<uint16_t>(cx) + px.offset);
  pv.x_first = px.first;
  const int a = px.start;  // first line point in the output
  const int b = a + P;     // first return point

  // Phase delay between drive and mirror, limited to half the curve before
  // it is narrowed to 16 bits.
  const double delay =
      adj.delay_constant * 512 / (p * static_cast<double>(z) * std::pow(info.pixel_time / 12.8e-6, adj.delay_exponent));
  const int ph = util::lim(truncated(delay), -(N / 2), N / 2);
  info.phase_delay = i16(ph);
  const int e = util::lim(ph + 2, 0, F / 2);

  // Y span: at least one code per line (sized before anything is written
  // to the card, so that a failure leaves the card as it was).
  const int n = info.lines_per_frame;
  int32_t sy = 1;
  if (!single) {
    sy = rounded(32768.0 / zy);
    if (sy < q) {
      const double lowered = lower_zoom(zy, [&](double zz) { return rounded(32768.0 / zz) < q; });
      sy = rounded(32768.0 / lowered);
      if (lowered != zy) {
        if (rect) par.RECT_ZOOM_Y = static_cast<float>(lowered);
        zy = lowered;
      }
    }
  }
  const uint16_t u = u16(rounded(static_cast<double>(sy) / n));
  if (u == 0) return store_error(MRZ_ERR_PARAMETER_VALUE);  // not reached with a zoom of at least 1
  sy = u * n;
  if (rect) {
    zy = util::limd(32768.0 / sy, 1.0, adj.max_zoom);
    par.RECT_ZOOM_Y = static_cast<float>(zy);
  }

  // X registers and curve; the strobe stays clear while the card is loaded.
  if (hardware) {
    mrz_wr_word(mod_no, REG_CONTROL, i16(u16(mrz_rd_word(mod_no, REG_CONTROL)) & ~kCtrlCurveStrobe));
    mrz_wr_word(mod_no, REG_TIME_CODE, i16(time_code));
    mrz_wr_word(mod_no, REG_STEPS_PER_PIXEL, i16(S - 2));
    mrz_wr_word(mod_no, REG_CURVE_POINTS, i16(N - 1));
    const int mx = rounded((S * (par.MULTIPLEX >> 2)) / 10000.0);
    mrz_wr_word(mod_no, REG_MULTIPLEX_STEPS, i16(mx < 2 ? 0 : mx - 2));
    mrz_wr_word(mod_no, REG_X_START, i16(a - 1 + ph));
    mrz_wr_word(mod_no, REG_X_LINE_START, i16(a - 1));
    mrz_wr_word(mod_no, REG_X_LINE_END, i16(std::min(b + e - 1, N - 1)));
    store_curve(mod_no, kCurveX, Xo, curve_words(static_cast<std::size_t>(N)));
  }

  // Y curve: one level per line, then a half-cosine return to the first.
  int16_t* const Y = X;
  uint32_t* const Yo = Xo;
  const int16_t hy = i16(truncated(sy / 2.0));
  for (int i = 0; i < n; ++i) Y[i] = i16(i * u - hy);
  const int16_t cy = Y[hy / u];
  int G = F;
  if (rect) {
    info.frame_flyback = adj.flyback_limit + (adj.flyback_zoom1 - adj.flyback_limit) / zy;
    G = return_points(info.frame_flyback, t, kMaxFrameReturn);
  }
  if (!single && w == 2) G = return_points(info.frame_flyback, t, kMaxFrameReturn);
  if (!single) {
    info.frame_flyback = G * t;
    const int last = Y[n - 1], first = Y[0];
    with_point_rounding([&](auto round_point) {
      for (int k = 1; k <= G; ++k)
        Y[n - 1 + k] = i16(round_point(last + (last - first) * (std::sin(k * kPi / G + kPi / 2) - 1) / 2));
    });
  } else {
    info.frame_flyback = 0;
    for (int k = 1; k <= G; ++k) Y[k] = Y[0];
  }
  info.frame_time = info.frame_flyback + n * info.line_time;

  const Placed py = rotate_and_offset(Y, Yo, n, n + G, sy, par.OFFSET_Y);
  pv.y_center = static_cast<uint16_t>(static_cast<uint16_t>(cy) + py.offset);
  pv.y_first = py.first;
  const int aY = py.start;

  if (hardware) {
    if (single) {
      mrz_wr_word(mod_no, REG_Y_INDEX_1, 0);
      mrz_wr_word(mod_no, REG_Y_INDEX_2, 1);
      mrz_wr_word(mod_no, REG_Y_INDEX_3, 0);
      mrz_wr_word(mod_no, REG_Y_INDEX_4, 1);
    } else {
      mrz_wr_word(mod_no, REG_Y_INDEX_1, i16(n + G - 1));
      mrz_wr_word(mod_no, REG_Y_INDEX_4, i16(n + aY - 1));
      mrz_wr_word(mod_no, REG_Y_INDEX_2, i16(aY - 1));
      mrz_wr_word(mod_no, REG_Y_INDEX_3, i16(aY - 1));
    }
    store_curve(mod_no, kCurveY, Yo, curve_words(static_cast<std::size_t>(n + G)));
    // A parked beam stays where it is: the strobe waits for the release.
    if (!(was & kCardStatusParked))
      mrz_wr_word(mod_no, REG_CONTROL, i16(u16(mrz_rd_word(mod_no, REG_CONTROL)) | kCtrlCurveStrobe));
  }

  info.curve_valid = 1;
  pv.curve_loaded = 1;
  mrz_set_one_parameter(mod_no, MRZ_MULTIPLEX, pv.saved_multiplex);

  if (was & kStatusRunning)
    MRZ_start_scan(mod_no);
  else if (was & kCardStatusParked)
    MRZ_park_beam(mod_no, 1, par.PARK_CENTER, nullptr, nullptr);
  return MRZ_NO_ERROR;
}

}  // namespace

void mrz_quantize_time(double* time, unsigned short* code, short round_up) {
  const double t = util::limd(*time, 1e-7, 81.915);
  double unit;
  unsigned short range;
  if (t > 1.6383) {
    unit = 0.005;
    range = kTimeUnit5ms;
  } else if (t > 0.032766) {
    unit = 0.0001;
    range = kTimeUnit100us;
  } else if (t > 0.00081915) {
    unit = 2e-6;
    range = kTimeUnit2us;
  } else {
    unit = 5e-8;
    range = kTimeUnit50ns;
  }
  uint16_t n = u16(rounded(t / unit));
  if (round_up != 0 && n < kTimeCodeCount) ++n;
  *time = unit * n;
  *code = static_cast<unsigned short>((n & kTimeCodeCount) | range);
}

void release_curve_buffers() {
  delete[] g_raw;
  delete[] g_words;
  g_raw = nullptr;
  g_words = nullptr;
}

}  // namespace mrz

short MRZ_prepare_scan_curve(short mod_no) {
  const mrz::LibraryCall library_call;
  if (short r = mrz::guard_module_active(mod_no)) return r;
  const mrz::CardCall call;
  const mrz::CardBusLock bus(mrz::simulation_mode() ? short{-1} : mod_no);
  if (!bus) return mrz::store_error(MRZ_ERR_WINDRIVER);
  return mrz::prepare(mod_no);
}

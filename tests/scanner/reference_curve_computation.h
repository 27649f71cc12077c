// The scan-curve computation as it was before its work buffers were kept
// between calls, its rounding was made inline and its curve stores went out
// as one run: the reference the present computation must match bit for bit.
// A copy, kept apart from the library on purpose (with the rounding of that
// time); it computes on copies of a module's records and records what it
// would have written to the card instead of writing it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "mrz400.h"
#include "platform/runtime/rounding.h"
#include "scanner/register_map.h"
#include "scanner/state.h"
#include "support/numeric.h"

namespace mrz_reference {

// What the computation produced.
struct Result {
  alignas(8) MRZdata par{};  // packed: aligned as the library's records are
  alignas(8) MRZScanInfo info{};
  short result = 0;
  struct Priv {
    double time_step;
    double min_line_time;
    uint16_t x_center, y_center, x_first, y_first;
  } pv{};
  std::vector<std::pair<int, uint16_t>> writes;  // card registers in the order written
  std::vector<uint32_t> x_words, y_words;        // the curves as curve-memory words
};

// The rounding of that time: floor-based, halves to even, saturating.
inline int32_t reference_round(double x) {
  if (std::isnan(x)) return 0;
  const double fl = std::floor(x);
  const double diff = x - fl;
  double r;
  if (diff > 0.5)
    r = fl + 1.0;
  else if (diff < 0.5)
    r = fl;
  else
    r = (std::fmod(fl, 2.0) == 0.0) ? fl : fl + 1.0;
  if (r >= 2147483647.0) return INT32_MAX;
  if (r <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(r);
}

constexpr double kPi = 3.14159265358979323846;
constexpr std::size_t kCurveBuffer = 65536;  // the longest possible curve
constexpr int kMaxFlybackCode = 0x3FFF;      // F times dac_step stays below this
constexpr int kMaxFrameReturn = 0x4000;

inline int32_t rounded(double v) { return reference_round(v); }
inline int32_t truncated(double v) { return platform::TruncateToInt32(v); }
// 16-bit narrowing with wrap-around (C++20 conversions are modular).
inline int16_t i16(int32_t v) { return static_cast<int16_t>(v); }
inline uint16_t u16(int32_t v) { return static_cast<uint16_t>(v); }

// Span in DAC codes and line points at zoom z.
struct XSpan {
  int32_t s;
  uint16_t P;
};
inline XSpan x_span(double zoom, uint16_t d) {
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
inline int return_points(double flyback, double t, int limit) {
  const int n = util::lim(truncated(flyback / t), 0, limit);
  return n == 0 ? 1 : n;
}

// The raw X curve of one line period: P line points, then F return points.
inline void build_x(int16_t* X, int w, int P, int F, int p, int S, int d, int16_t h) {
  const int hs = S / 2;
  auto level = [&](int x) { return i16((hs + x * S) * d - h); };
  auto stepped_return = [&]() {
    for (int j = 0; j < F; ++j) X[P + j] = i16(rounded(d * (hs + ((P - S) / 2.0) * (1 + std::cos(j * kPi / F))) - h));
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
            X[i++] = i16(rounded(d * (S / 2.0) * (1 + std::sin(k * kPi / E - kPi / 2))) + from);
          for (int k = 0; k < S - E; ++k) X[i++] = level(x);
        }
        for (int k = 0; k < E; ++k) X[i++] = level(p - 1);
      }
      stepped_return();
      break;
    case 2:  // sine: one full period over the line, no return
      for (int i = 0; i < P; ++i) X[i] = i16(rounded(d * (P / 2.0 + (P / 2.0) * std::sin(2 * kPi * i / P)) - h));
      break;
    default:  // ramp, with a return that leaves and meets the ramp at its slope
      for (int i = 0; i < P; ++i) X[i] = i16(i * d - h);
      for (int j = 0; j < F; ++j)
        X[P + j] = i16(rounded(
            d * (P / 2.0 - (static_cast<double>(P) / F) * j + ((F + P) / (2 * kPi)) * std::sin(2 * kPi * j / F))));
      break;
  }
}

// Rotation and offset of a raw curve of `total` points whose first
// `line_points` are the line: the output starts at the lowest point of the
// return (at the last point when the return never goes below the first
// point), shifted by the offset. The offset (percent) is limited to what the
// span leaves of the field and written back when it had to be.
struct Placed {
  uint16_t offset;  // the offset code added to every point
  uint16_t first;   // first output point
  int start;        // index in the output of the first point of the line
};
inline Placed rotate_and_offset(const int16_t* raw, uint16_t* out, int line_points, int total, int32_t span,
                                float& offset) {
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

  int k = 0;
  for (int i = r; i < total; ++i) out[k++] = static_cast<uint16_t>(static_cast<uint16_t>(raw[i]) + o);
  for (int i = 0; i < r; ++i) out[k++] = static_cast<uint16_t>(static_cast<uint16_t>(raw[i]) + o);
  return {o, out[0], total - r};
}

inline void quantize_time(double* time, unsigned short* code, short round_up) {
  const double t = util::limd(*time, 1e-7, 81.915);
  double unit;
  unsigned short range;
  if (t > 1.6383) {
    unit = 0.005;
    range = mrz::kTimeUnit5ms;
  } else if (t > 0.032766) {
    unit = 0.0001;
    range = mrz::kTimeUnit100us;
  } else if (t > 0.00081915) {
    unit = 2e-6;
    range = mrz::kTimeUnit2us;
  } else {
    unit = 5e-8;
    range = mrz::kTimeUnit50ns;
  }
  uint16_t n = u16(rounded(t / unit));
  if (round_up != 0 && n < mrz::kTimeCodeCount) ++n;
  *time = unit * n;
  *code = static_cast<unsigned short>((n & mrz::kTimeCodeCount) | range);
}

// The previous computation on a copy of a module's parameters and its
// calibration (the scan state and the curve strobe left aside), with the
// card's side recorded: register writes in order and both curves in
// curve-memory words.
inline Result prepare(const MRZdata& parameters, const MRZadjust& adj, const MRZScanInfo& info_before,
                      const mrz::MRZpriv& priv_before, bool hardware) {
  Result res;
  res.par = parameters;
  res.info = info_before;
  res.pv = {priv_before.time_step, priv_before.min_line_time, priv_before.x_center,
            priv_before.y_center,  priv_before.x_first,       priv_before.y_first};
  MRZdata& par = res.par;
  Result::Priv& pv = res.pv;
  MRZScanInfo& info = res.info;
  auto store_error = [&](short code) {
    res.result = code;
    return res;
  };
  auto mrz_wr_word = [&](int reg, int16_t value) { res.writes.emplace_back(reg, static_cast<uint16_t>(value)); };
  auto store_curve = [&](std::vector<uint32_t>& words, const uint16_t* points, std::size_t count) {
    for (std::size_t i = 0; i + 1 < count; i += 2)
      words.push_back(points[i] | static_cast<uint32_t>(points[i + 1]) << 16);
    if (count % 2 != 0) words.push_back(points[count - 1]);
  };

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
    quantize_time(&pv.time_step, &time_code, static_cast<short>(round));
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

  std::vector<int16_t> raw(kCurveBuffer);
  std::vector<uint16_t> out(kCurveBuffer);
  int16_t* const X = raw.data();
  uint16_t* const Xo = out.data();

  // X curve, its centre, rotation and offset.
  const int16_t h = i16(truncated(s / 2.0));
  build_x(X, w, P, F, p, S, d, h);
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
    mrz_wr_word(mrz::REG_TIME_CODE, i16(time_code));
    mrz_wr_word(mrz::REG_STEPS_PER_PIXEL, i16(S - 2));
    mrz_wr_word(mrz::REG_CURVE_POINTS, i16(N - 1));
    const int mx = rounded((S * (par.MULTIPLEX >> 2)) / 10000.0);
    mrz_wr_word(mrz::REG_MULTIPLEX_STEPS, i16(mx < 2 ? 0 : mx - 2));
    mrz_wr_word(mrz::REG_X_START, i16(a - 1 + ph));
    mrz_wr_word(mrz::REG_X_LINE_START, i16(a - 1));
    mrz_wr_word(mrz::REG_X_LINE_END, i16(std::min(b + e - 1, N - 1)));
    store_curve(res.x_words, Xo, static_cast<std::size_t>(N));
  }

  // Y curve: one level per line, then a half-cosine return to the first.
  int16_t* const Y = X;
  uint16_t* const Yo = Xo;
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
    for (int k = 1; k <= G; ++k)
      Y[n - 1 + k] = i16(rounded(last + (last - first) * (std::sin(k * kPi / G + kPi / 2) - 1) / 2));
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
      mrz_wr_word(mrz::REG_Y_INDEX_1, 0);
      mrz_wr_word(mrz::REG_Y_INDEX_2, 1);
      mrz_wr_word(mrz::REG_Y_INDEX_3, 0);
      mrz_wr_word(mrz::REG_Y_INDEX_4, 1);
    } else {
      mrz_wr_word(mrz::REG_Y_INDEX_1, i16(n + G - 1));
      mrz_wr_word(mrz::REG_Y_INDEX_4, i16(n + aY - 1));
      mrz_wr_word(mrz::REG_Y_INDEX_2, i16(aY - 1));
      mrz_wr_word(mrz::REG_Y_INDEX_3, i16(aY - 1));
    }
    store_curve(res.y_words, Yo, static_cast<std::size_t>(n + G));
  }

  info.curve_valid = 1;
  res.result = MRZ_NO_ERROR;
  return res;
}

}  // namespace mrz_reference

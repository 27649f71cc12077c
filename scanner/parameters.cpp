// Scan parameters: limits, conversion to register units, register updates
// and invalidation of the scan curve.
#include "scanner/parameters.h"

#include <algorithm>
#include <array>

#include "mrz400.h"
#include "platform/runtime/rounding.h"
#include "scanner/card_lock.h"
#include "scanner/library_call.h"
#include "scanner/register_map.h"
#include "scanner/registers.h"
#include "scanner/state.h"
#include "support/numeric.h"

namespace mrz {

namespace {

// Conversions of a caller's float: truncation toward zero, saturating.
int trunc(float v) { return platform::TruncateToInt32(v); }
// Truncates, then keeps only the low 16 bits of the int, so 65537.0 gives 1 and -1.0 gives 65535.
uint16_t low16(float v) { return static_cast<uint16_t>(trunc(v)); }

// References into one module's slots of the library state, resolved once per setter call. mod_no
// is used as an index unchecked here, so callers must pass a valid module number.
struct Module {
  short no;
  std::size_t m;
  LibraryState& s;
  MRZdata& d;
  MRZpriv& p;
  MRZScanInfo& info;
  const MRZadjust& adj;
  // False in simulation mode: setters then change only the record, and update() skips the
  // register.
  bool hardware;

  explicit Module(short mod_no)
      : no(mod_no),
        m(static_cast<std::size_t>(mod_no)),
        s(state()),
        d(s.mrz[m]),
        p(s.mrz_priv[m]),
        info(s.sc_info[m]),
        adj(s.mrz_adj[m]),
        hardware(!simulation_mode()) {}

  // The FPGA version gates the line-mode and multiplex-step registers. Bit 0 of SCAN_TYPE marks
  // single-line scans, and bit 15 of FRAME_SIZE marks rectangular frames.
  uint16_t fpga() const { return s.MRZ_FPGA_ver[m]; }
  bool single_line() const { return d.SCAN_TYPE & 1; }
  bool rectangular() const { return d.FRAME_SIZE & 0x8000; }
  void invalidate() { info.curve_valid = 0; }
  void update(short reg, uint16_t clear, uint16_t set) {
    if (hardware) mrz_update_word(no, reg, clear, set);
  }
  // Minimum line time and line flyback at zoom z.
  void line_timing_for_zoom(float z) {
    // Interpolates between the zoom-1 value and the limit. With min_line_zoom1 2, limit 1 and zoom
    // 4 this gives (2-1)/4+1 = 1.25; higher zooms approach the limit.
    const double zd = z;
    p.min_line_time = (adj.min_line_zoom1 - adj.min_line_limit) / zd + adj.min_line_limit;
    info.line_flyback = (adj.flyback_zoom1 - adj.flyback_limit) / zd + adj.flyback_limit;
  }
  // The control register's multiplex mode bits.
  uint16_t mode_bits(uint16_t mode) const {
    // Mode 2 on a single-line scan with a new enough FPGA sets the whole mode field. Any other
    // mode is shifted into the field as is, so mode 1 gives 1 << kCtrlMultiplexModeShift.
    if (fpga() >= kFpgaFirstWithLineModes && single_line() && mode == 2) return kCtrlMultiplexMode;
    return static_cast<uint16_t>(mode << kCtrlMultiplexModeShift);
  }
};

float zoom_limit(const Module& mod, float value) {
  return util::limf(value, 1.0f, static_cast<float>(mod.adj.max_zoom));
}

// The multiplex point is kept in whole curve steps of the current curve.
short set_multiplex(Module& mod, float value) {
  // Bits 0-1 of the word are the mode. Bits 2-15 are the point P, which corresponds to S*P/10000
  // curve steps for S steps per pixel, so P 5000 is half a pixel. The mode goes to the control
  // register first, even when no curve is valid.
  uint16_t w = static_cast<uint16_t>(util::lim(trunc(value), 0, 65535));
  const auto mode = static_cast<uint16_t>(w & 3);
  mod.update(REG_CONTROL, kCtrlMultiplexMode, mod.mode_bits(mode));

  // When curve_loaded is set, this call is the curve computation re-applying the word: the flag is
  // cleared and saved_multiplex is left alone. Otherwise the new stored word becomes
  // saved_multiplex.
  auto keep_or_save = [&mod](uint16_t stored) {
    if (mod.p.curve_loaded)
      mod.p.curve_loaded = 0;
    else
      mod.p.saved_multiplex = stored;
  };
  // Without a valid curve there is no step count to snap to, so the raw clamped word is stored.
  if (!mod.info.curve_valid) {
    mod.d.MULTIPLEX = w;
    keep_or_save(w);
    return 0;
  }

  const bool has_register = mod.hardware && mod.fpga() >= kFpgaFirstWithMultiplexSteps;
  int S;
  int m_old;
  // Converts the word currently in the record into steps, with at least 2. For example, S 10 and
  // MULTIPLEX 20000 give P 5000, x 5.00 and 5 steps.
  auto m_from_stored = [&mod](int steps) {
    const double x = util::RoundFraction(steps * static_cast<double>(mod.d.MULTIPLEX >> 2) / 10000, 100);
    return std::max(2, static_cast<int>(platform::RoundRealToNearestInteger(x)));
  };
  if (mod.hardware) {
    // Both registers hold their count minus 2, hence the +2.
    S = static_cast<uint16_t>(mrz_rd_word(mod.no, REG_STEPS_PER_PIXEL)) + 2;
    if (has_register) {
      m_old = static_cast<uint16_t>(mrz_rd_word(mod.no, REG_MULTIPLEX_STEPS)) + 2;
    } else {
      // Without the multiplex register the point is fixed at half a pixel.
      mod.d.MULTIPLEX = static_cast<uint16_t>(mode + 20000);
      // The requested point is discarded here. Only its mode survives, on top of 20000 (P 5000).
      w = static_cast<uint16_t>(mode + 20000);
      m_old = m_from_stored(S);
    }
  } else {
    // In simulation the step count comes from the scan info instead of the card.
    S = mod.info.steps_per_pixel;
    m_old = m_from_stored(S);
  }

  // m_old was computed from the previous word before this assignment.
  mod.d.MULTIPLEX = w;
  const int P = w >> 2;
  // Example: S 10 and P 5300 give x 5.30 and M 5. If m_old is 5, the nudge below makes M 6. A
  // re-application (curve_loaded set) keeps the plain rounding.
  const double x = util::RoundFraction(S * static_cast<double>(P) / 10000, 100);
  int M = platform::RoundRealToNearestInteger(x);
  if (!mod.p.curve_loaded) {
    // A request that moves the point by less than one step still moves it
    // by one step in the requested direction.
    if (x > m_old && M == m_old && M < S) ++M;
    if (x < m_old && M == m_old && M > 2) --M;
  }
  // The register stores M-2, so 2 steps is the floor.
  M = std::max(2, M);
  // Beyond 16383 the point would not fit bits 2-15 of the word.
  const int point = std::min(platform::RoundRealToNearestInteger(M * 10000.0 / S), 16383);
  const auto stored = static_cast<uint16_t>(mode + 4 * point);
  mod.d.MULTIPLEX = stored;
  keep_or_save(stored);
  // Only the step register is written. The record holds the snapped point.
  if (has_register) mrz_wr_word(mod.no, REG_MULTIPLEX_STEPS, static_cast<short>(M - 2));
  return 0;
}

// Bits 0-3 are clamped to 4-12. A zero nibble in bits 4-7 or 8-11 takes that value, then is
// clamped to 4-12 or 4-14. Bit 15 is kept and bits 12-14 are dropped. For example, 0x0008 becomes
// 0x0888.
void set_frame_size(Module& mod, float value) {
  const uint16_t w = low16(value);
  const int sq = util::lim(w & 0xF, 4, 12);
  int x = (w >> 4) & 0xF;
  x = util::lim(x != 0 ? x : sq, 4, 12);
  int y = (w >> 8) & 0xF;
  y = util::lim(y != 0 ? y : sq, 4, 14);
  const auto stored = static_cast<uint16_t>(sq + 16 * x + 256 * y + (w & 0x8000));
  const uint16_t old = mod.d.FRAME_SIZE;
  mod.d.FRAME_SIZE = stored;
  if (stored != old) mod.invalidate();
  // The zooms go back through the dispatcher, so each zoom setter decides for the new shape
  // whether it sets the line timing.
  if ((stored ^ old) & 0x8000) {
    // The frame changed shape: its zooms apply again.
    if (stored & 0x8000) {
      mrz_set_one_parameter(mod.no, MRZ_RECT_ZOOM_X, mod.d.RECT_ZOOM_X);
      mrz_set_one_parameter(mod.no, MRZ_RECT_ZOOM_Y, mod.d.RECT_ZOOM_Y);
    } else {
      mrz_set_one_parameter(mod.no, MRZ_ZOOM_FACTOR, mod.d.ZOOM_FACTOR);
    }
  }
}

void set_laser_power(Module& mod, float value, bool l1) {
  // Out-of-range powers are clamped, not rejected. The DAC code is 0-255, so the byte cast keeps
  // it whole.
  const float v = util::limf(value, 0.0f, 100.0f);
  if (l1)
    mod.d.L1_POWER = v;
  else
    mod.d.L2_POWER = v;
  if (mod.hardware) set_mrz_dac(mod.no, l1 ? kDacL1Power : kDacL2Power, static_cast<unsigned char>(laser_dac_code(v)));
}

// Invalidates the curve when a value that shapes it changed. (The record is
// packed: its fields are assigned, never bound to references.)
void note_change(Module& mod, bool shapes_curve, float old, float v) {
  // Must run before the field is assigned, since it compares against the old value.
  if (shapes_curve && v != old) mod.invalidate();
}

}  // namespace

// 100 % gives 255; negative powers give 0.
int laser_dac_code(float power) {
  // The product is formed in double: 50 % gives 127 (just below 127.5).
  return util::lim(platform::RoundRealToNearestInteger(static_cast<double>(power) * 2.55), 0, 255);
}

// Values are clamped into range rather than refused. Only an unknown parameter id is an error,
// recorded through store_error. MULTIPLEX returns set_multiplex's own result.
short mrz_set_one_parameter(short mod_no, short par_id, float value) {
  Module mod(mod_no);
  MRZdata& d = mod.d;
  switch (par_id) {
    case MRZ_FRAME_SIZE:
      set_frame_size(mod, value);
      break;
    case MRZ_LASERS_ACTIVE: {
      // Bits 0-2 and 8 survive. Bits 0-1 go to the control register's laser field, bit 8 to
      // kCtrlLaser8 and bit 2 to the auxiliary register.
      const auto v = static_cast<uint16_t>(low16(value) & 0x107);
      d.LASERS_ACTIVE = static_cast<int16_t>(v);
      mod.update(REG_CONTROL, kCtrlLasers01 | kCtrlLaser8,
                 static_cast<uint16_t>(((v & 3u) << kCtrlLasers01Shift) | ((v & 0x100u) ? kCtrlLaser8 : 0)));
      mod.update(REG_AUX_CONTROL, kAuxLaser2, (v & 4u) ? kAuxLaser2 : 0);
      break;
    }
    case MRZ_MULTIPLEX:
      return set_multiplex(mod, value);
    case MRZ_LIMIT_SCAN: {
      // 1 and 2 both set the control bit; 2 also sets kAuxLimitScan2. kAuxSerialLines is cleared
      // for every value.
      const int v = util::lim(trunc(value), 0, 2);
      d.LIMIT_SCAN = static_cast<int16_t>(v);
      mod.update(REG_CONTROL, kCtrlLimitScan, v > 0 ? kCtrlLimitScan : 0);
      mod.update(REG_AUX_CONTROL, kAuxSerialLines | kAuxLimitScan2, v == 2 ? kAuxLimitScan2 : 0);
      break;
    }
    case MRZ_FRAME_COUNTER: {
      // Clamped to at least 1 before the conversion. 65535 reaches the register as the short bit
      // pattern -1.
      int v = trunc(util::limf(value, 1.0f, 65535.0f));
      if (v == 0) v = 1;
      d.FRAME_COUNTER = static_cast<uint16_t>(v);
      if (mod.hardware) mrz_wr_word(mod_no, REG_FRAME_COUNTER, static_cast<short>(v));
      break;
    }
    case MRZ_SCAN_POLAR: {
      const int v = util::lim(trunc(value), 0, 7);
      d.SCAN_POLAR = static_cast<uint16_t>(v);
      mod.update(REG_CONTROL, kCtrlPolarity, static_cast<uint16_t>(v << kCtrlPolarityShift));
      break;
    }
    case MRZ_SCAN_TYPE: {
      // A changed scan type invalidates the curve. On line-mode FPGAs the multiplex mode bits are
      // recomputed from the current MULTIPLEX.
      const auto v = static_cast<int16_t>(util::lim(trunc(value), 0, 15));
      if (v != d.SCAN_TYPE) mod.invalidate();
      // Assigned before mode_bits() is called, because mode_bits reads the single-line bit of the
      // new type.
      d.SCAN_TYPE = v;
      if (mod.fpga() >= kFpgaFirstWithLineModes) {
        mod.update(REG_CONTROL, kCtrlModeBit11 | kCtrlMultiplexMode, mod.mode_bits(d.MULTIPLEX & 3));
        mod.update(REG_AUX_CONTROL, kAuxSingleLine, (v & 1) ? kAuxSingleLine : 0);
      }
      break;
    }
    case MRZ_LINE_TIME: {
      // The lower limit is the min_line_time last set by a zoom setter. The line time shapes the
      // curve only for single-line scans.
      const float v =
          util::limf(value, static_cast<float>(mod.p.min_line_time), static_cast<float>(mod.adj.max_line_time));
      note_change(mod, mod.single_line(), d.LINE_TIME, v);
      d.LINE_TIME = v;
      break;
    }
    case MRZ_SCAN_RATE: {
      const auto v = static_cast<int16_t>(util::lim(trunc(value), 0, 1));
      if (v != d.SCAN_RATE) mod.invalidate();
      d.SCAN_RATE = v;
      break;
    }
    case MRZ_ZOOM_FACTOR: {
      const float z = zoom_limit(mod, value);
      // ZOOM_FACTOR drives square frames and single-line scans. For rectangular multi-line frames
      // it is only stored. LINE_TIME is not re-clamped when the timing changes here.
      const bool applies = !mod.rectangular() || mod.single_line();
      note_change(mod, applies, d.ZOOM_FACTOR, z);
      d.ZOOM_FACTOR = z;
      if (applies) mod.line_timing_for_zoom(z);
      break;
    }
    case MRZ_OFFSET_X: {
      // Offsets always shape the curve; the park offsets below never invalidate it.
      const float v = util::limf(value, -100.0f, 100.0f);
      note_change(mod, true, d.OFFSET_X, v);
      d.OFFSET_X = v;
      break;
    }
    case MRZ_OFFSET_Y: {
      const float v = util::limf(value, -100.0f, 100.0f);
      note_change(mod, true, d.OFFSET_Y, v);
      d.OFFSET_Y = v;
      break;
    }
    case MRZ_PARK_OFFS_X:
      d.PARK_OFFS_X = util::limf(value, -100.0f, 100.0f);
      break;
    case MRZ_PARK_OFFS_Y:
      d.PARK_OFFS_Y = util::limf(value, -100.0f, 100.0f);
      break;
    case MRZ_PARK_CENTER:
      // Only bit 0 comes from the caller. The card's parked flag is added, so a read-back reports
      // it as well.
      d.PARK_CENTER = static_cast<int16_t>((low16(value) & 1) + (mod.p.card_status & kCardStatusParked));
      break;
    case MRZ_L1_POWER:
      set_laser_power(mod, value, true);
      break;
    case MRZ_L2_POWER:
      set_laser_power(mod, value, false);
      break;
    case MRZ_SCAN_TRIGGER: {
      // Any nonzero value sets kAuxTrigger, and bit 1 also sets kAuxTriggerBit1. kAuxSerialLines
      // is always cleared, as in LIMIT_SCAN.
      const auto v = static_cast<uint16_t>(low16(value) & 3);
      d.SCAN_TRIGGER = static_cast<int16_t>(v);
      mod.update(REG_AUX_CONTROL, kAuxSerialLines | kAuxTrigger | kAuxTriggerBit1,
                 static_cast<uint16_t>((v ? kAuxTrigger : 0) | ((v & 2) ? kAuxTriggerBit1 : 0)));
      break;
    }
    case MRZ_RECT_ZOOM_X: {
      const float z = zoom_limit(mod, value);
      // In rectangular multi-line frames X sets the line timing. Y below only invalidates the
      // curve.
      const bool applies = mod.rectangular() && !mod.single_line();
      note_change(mod, applies, d.RECT_ZOOM_X, z);
      d.RECT_ZOOM_X = z;
      if (applies) mod.line_timing_for_zoom(z);
      break;
    }
    case MRZ_RECT_ZOOM_Y: {
      const float z = zoom_limit(mod, value);
      note_change(mod, mod.rectangular() && !mod.single_line(), d.RECT_ZOOM_Y, z);
      d.RECT_ZOOM_Y = z;
      break;
    }
    default:
      return store_error(MRZ_ERR_PARAMETER_ID);
  }
  return MRZ_NO_ERROR;
}

}  // namespace mrz

using namespace mrz;

// mod_no -1 addresses every active module. A single module is checked by guard_module_active
// first. In simulation the bus lock is taken with -1 instead of a module.
short MRZ_set_parameter(short mod_no, short par_id, float value) {
  const LibraryCall library_call;
  if (mod_no < -1 || mod_no >= kModules) return store_error(MRZ_ERR_MODULE_NUMBER);
  const CardCall call;
  if (mod_no >= 0) {
    if (short r = guard_module_active(mod_no)) return r;
    const CardBusLock bus(simulation_mode() ? short{-1} : mod_no);
    if (!bus) return store_error(MRZ_ERR_WINDRIVER);
    return mrz_set_one_parameter(mod_no, par_id, value);
  }
  // Every module active for this process; none (before MRZ_init, after
  // MRZ_close, in a forked child that has not opened its own): -5.
  const LibraryState& s = state();
  short result = 0;
  uint32_t done = 0;
  // The loop ends once as many active modules as the state counts have been handled. Only the last
  // module's result is returned.
  for (short m = 0; m < kModules && done < s.active_modules; ++m) {
    if (module_active(m) == 0) continue;
    const CardBusLock bus(simulation_mode() ? short{-1} : m);
    // A lock failure records the driver error and still counts as done.
    result = bus ? mrz_set_one_parameter(m, par_id, value) : store_error(MRZ_ERR_WINDRIVER);
    ++done;
  }
  return done > 0 ? result : store_error(MRZ_ERR_NO_ACTIVE);
}

short MRZ_get_parameter(short mod_no, short par_id, float* value) {
  const LibraryCall library_call;
  if (short r = guard_module_active(mod_no)) return r;
  // A null destination reads nothing and still reports success.
  if (value == nullptr) return MRZ_NO_ERROR;
  const MRZdata& d = state().mrz[static_cast<std::size_t>(mod_no)];
  switch (par_id) {
    case MRZ_FRAME_SIZE:
      *value = d.FRAME_SIZE;
      break;
    case MRZ_LASERS_ACTIVE:
      *value = d.LASERS_ACTIVE;
      break;
    case MRZ_MULTIPLEX:
      *value = d.MULTIPLEX;
      break;
    case MRZ_LIMIT_SCAN:
      *value = d.LIMIT_SCAN;
      break;
    case MRZ_FRAME_COUNTER:
      *value = d.FRAME_COUNTER;
      break;
    case MRZ_SCAN_POLAR:
      *value = d.SCAN_POLAR;
      break;
    case MRZ_SCAN_TYPE:
      *value = d.SCAN_TYPE;
      break;
    case MRZ_LINE_TIME:
      *value = d.LINE_TIME;
      break;
    case MRZ_SCAN_RATE:
      *value = d.SCAN_RATE;
      break;
    case MRZ_ZOOM_FACTOR:
      *value = d.ZOOM_FACTOR;
      break;
    case MRZ_OFFSET_X:
      *value = d.OFFSET_X;
      break;
    case MRZ_OFFSET_Y:
      *value = d.OFFSET_Y;
      break;
    case MRZ_PARK_OFFS_X:
      *value = d.PARK_OFFS_X;
      break;
    case MRZ_PARK_OFFS_Y:
      *value = d.PARK_OFFS_Y;
      break;
    case MRZ_PARK_CENTER:
      *value = d.PARK_CENTER;
      break;
    case MRZ_L1_POWER:
      *value = d.L1_POWER;
      break;
    case MRZ_L2_POWER:
      *value = d.L2_POWER;
      break;
    case MRZ_RECT_ZOOM_X:
      *value = d.RECT_ZOOM_X;
      break;
    case MRZ_RECT_ZOOM_Y:
      *value = d.RECT_ZOOM_Y;
      break;
    default:
      return store_error(MRZ_ERR_PARAMETER_ID);  // also SCAN_TRIGGER, which can only be set
  }
  return MRZ_NO_ERROR;
}

// The record is applied field by field through the dispatcher under one bus lock, so each value is
// clamped as in MRZ_set_parameter.
short MRZ_set_parameters(short mod_no, MRZdata* mrzdata) {
  const LibraryCall library_call;
  if (short r = guard_module_active(mod_no)) return r;
  if (mrzdata == nullptr) return store_error(MRZ_ERR_PARAMETER_VALUE);
  const CardCall call;
  const CardBusLock bus(simulation_mode() ? short{-1} : mod_no);
  if (!bus) return store_error(MRZ_ERR_WINDRIVER);
  // The caller may pass the live record itself.
  const MRZdata in = *mrzdata;
  // Frame size and zooms before LINE_TIME, whose lower limit depends on
  // them; MULTIPLEX last, after SCAN_TYPE.
  const std::array<std::pair<short, float>, 20> steps{{
      {MRZ_FRAME_SIZE, static_cast<float>(in.FRAME_SIZE)},
      {MRZ_LASERS_ACTIVE, static_cast<float>(in.LASERS_ACTIVE)},
      {MRZ_LIMIT_SCAN, static_cast<float>(in.LIMIT_SCAN)},
      {MRZ_FRAME_COUNTER, static_cast<float>(in.FRAME_COUNTER)},
      {MRZ_SCAN_POLAR, static_cast<float>(in.SCAN_POLAR)},
      {MRZ_SCAN_TYPE, static_cast<float>(in.SCAN_TYPE)},
      {MRZ_ZOOM_FACTOR, in.ZOOM_FACTOR},
      {MRZ_RECT_ZOOM_X, in.RECT_ZOOM_X},
      {MRZ_RECT_ZOOM_Y, in.RECT_ZOOM_Y},
      {MRZ_LINE_TIME, in.LINE_TIME},
      {MRZ_SCAN_RATE, static_cast<float>(in.SCAN_RATE)},
      {MRZ_OFFSET_X, in.OFFSET_X},
      {MRZ_OFFSET_Y, in.OFFSET_Y},
      {MRZ_PARK_OFFS_X, in.PARK_OFFS_X},
      {MRZ_PARK_OFFS_Y, in.PARK_OFFS_Y},
      {MRZ_PARK_CENTER, static_cast<float>(in.PARK_CENTER)},
      {MRZ_L1_POWER, in.L1_POWER},
      {MRZ_L2_POWER, in.L2_POWER},
      {MRZ_SCAN_TRIGGER, static_cast<float>(in.SCAN_TRIGGER)},
      {MRZ_MULTIPLEX, static_cast<float>(in.MULTIPLEX)},
  }};
  // A negative result stops the loop, and the parameters set before it stay in effect.
  for (const auto& [id, value] : steps) {
    const short r = store_error(mrz_set_one_parameter(mod_no, id, value));
    if (r < 0) return r;
  }
  return MRZ_NO_ERROR;
}

// The whole record is copied, including SCAN_TRIGGER, which MRZ_get_parameter does not return.
short MRZ_get_parameters(short mod_no, MRZdata* mrzdata) {
  const LibraryCall library_call;
  if (short r = guard_module_active(mod_no)) return r;
  if (mrzdata == nullptr) return store_error(MRZ_ERR_PARAMETER_VALUE);
  *mrzdata = state().mrz[static_cast<std::size_t>(mod_no)];
  return MRZ_NO_ERROR;
}

// Mirror scanning of one module: start and stop, the card's status, and
// beam parking.
//
// The card's status register holds four status bits, bit 0 set while the
// card scans; the module's card_status keeps them as last read, with bit 4
// marking a parked beam (register_map.h). Parking holds both mirrors at one position by writing
// it into the first word of each curve area; a release writes the curves' own
// first values back. In simulation only card_status and the run flag change.
#include "mrz400.h"
#include "platform/runtime/rounding.h"
#include "scanner/card_lock.h"
#include "scanner/curve_memory.h"
#include "scanner/library_call.h"
#include "scanner/register_map.h"
#include "scanner/registers.h"
#include "scanner/state.h"
#include "support/numeric.h"

namespace mrz {
namespace {

uint16_t rd(short mod_no, short reg) { return static_cast<uint16_t>(mrz_rd_word(mod_no, reg)); }
void wr(short mod_no, short reg, uint16_t v) { mrz_wr_word(mod_no, reg, static_cast<short>(v)); }

// card_status with its low four bits replaced by those of the status register.
uint16_t merge_status(uint16_t card_status, uint16_t reg) {
  return static_cast<uint16_t>((card_status & ~kStatusBits) | (reg & kStatusBits));
}

// DAC code of a park offset in percent.
uint16_t park_code(float percent) {
  return static_cast<uint16_t>(platform::RoundRealToNearestInteger(percent / 100.0 * 16384) + 0x8000);
}

// Park offset in percent of a DAC code.
float park_percent(uint16_t code) {
  return static_cast<float>(static_cast<int16_t>(static_cast<uint16_t>(code - 0x8000)) / 16384.0 * 100);
}

}  // namespace
}  // namespace mrz

using namespace mrz;

short MRZ_start_scan(short mod_no) {
  const LibraryCall library_call;
  if (short r = guard_module_active(mod_no)) return r;
  const CardCall call;
  const CardBusLock bus(simulation_mode() ? short{-1} : mod_no);
  if (!bus) return store_error(MRZ_ERR_START_SCAN);
  LibraryState& st = state();
  const auto m = static_cast<std::size_t>(mod_no);
  MRZpriv& pv = st.mrz_priv[m];
  const bool hardware = !simulation_mode();

  uint16_t before = 0;
  if (hardware) {
    before = rd(mod_no, REG_STATUS);
    pv.card_status = merge_status(pv.card_status, before);
    if (before & (kStatusRunning | kStatusBlocked)) return store_error(MRZ_ERR_START_SCAN);
  }
  if (st.sc_info[m].curve_valid == 0) {
    MRZ_prepare_scan_curve(mod_no);
    if (st.sc_info[m].curve_valid == 0) return store_error(MRZ_ERR_START_SCAN);
  }
  if (!hardware) {
    pv.sim_running = 1;
    pv.card_status = kStatusRunning;
    return MRZ_NO_ERROR;
  }
  wr(mod_no, REG_CONTROL, rd(mod_no, REG_CONTROL) | kCtrlScanStart);
  const uint16_t reg = rd(mod_no, REG_STATUS);
  pv.card_status = reg;
  st.mrz[m].PARK_CENTER = static_cast<int16_t>(st.mrz[m].PARK_CENTER & ~kCardStatusParked);
  // The start shows in a status bit it set (the running bit, or "ended"
  // for a scan already over): the "ended" bit an earlier stop latched, and
  // that stays until cleared, proves nothing.
  if ((reg & (kStatusRunning | kStatusEnded | kStatusBlocked) & ~before) == 0) return store_error(MRZ_ERR_START_SCAN);
  return MRZ_NO_ERROR;
}

short MRZ_stop_scan(short mod_no) {
  const LibraryCall library_call;
  if (short r = guard_module_active(mod_no)) return r;
  const CardCall call;
  const CardBusLock bus(simulation_mode() ? short{-1} : mod_no);
  if (!bus) return store_error(MRZ_ERR_STOP_SCAN);
  MRZpriv& pv = state().mrz_priv[static_cast<std::size_t>(mod_no)];
  if (simulation_mode()) {
    pv.sim_running = 0;
    pv.card_status = kStatusEnded;
    return MRZ_NO_ERROR;
  }
  wr(mod_no, REG_CONTROL, rd(mod_no, REG_CONTROL) & ~kCtrlScanStart);
  const uint16_t reg = rd(mod_no, REG_STATUS);
  pv.card_status = merge_status(pv.card_status, reg);
  if (reg & kStatusRunning) return store_error(MRZ_ERR_STOP_SCAN);
  // Strobe pulse: the card takes up the curve registers again.
  const uint16_t v = rd(mod_no, REG_CONTROL);
  wr(mod_no, REG_CONTROL, v & ~kCtrlCurveStrobe);
  wr(mod_no, REG_CONTROL, v | kCtrlCurveStrobe);
  wr(mod_no, REG_CONTROL, v);
  return MRZ_NO_ERROR;
}

short MRZ_test_state(short mod_no, short* state_word, short clear_flags) {
  const LibraryCall library_call;
  if (short r = guard_module_active(mod_no)) return r;
  MRZpriv& pv = state().mrz_priv[static_cast<std::size_t>(mod_no)];
  if (!simulation_mode()) {
    const uint16_t a = rd(mod_no, REG_STATUS) & kStatusBits;
    pv.card_status = merge_status(pv.card_status, a);
    if (clear_flags != 0) wr(mod_no, REG_STATUS, a);  // writing the bits back clears them
  }
  if (state_word != nullptr) *state_word = static_cast<short>(pv.card_status);
  return MRZ_NO_ERROR;
}

short MRZ_park_beam(short mod_no, short active, short center, float* offs_x, float* offs_y) {
  const LibraryCall library_call;
  if (short r = guard_module_active(mod_no)) return r;
  // Without the card's bus: a park fails as a scan that does not stop, a
  // release as a card that cannot be reached.
  const CardCall call;
  const CardBusLock bus(simulation_mode() ? short{-1} : mod_no);
  if (!bus) return store_error((active & 1) != 0 ? MRZ_ERR_STOP_SCAN : MRZ_ERR_WINDRIVER);
  LibraryState& st = state();
  const auto m = static_cast<std::size_t>(mod_no);
  MRZpriv& pv = st.mrz_priv[m];
  MRZdata& par = st.mrz[m];
  const bool hardware = !simulation_mode();

  short now = 0;
  MRZ_test_state(mod_no, &now, 0);
  const bool parked = (now & kCardStatusParked) != 0;

  if ((active & 1) == 0) {
    if (!parked) return MRZ_NO_ERROR;
    // Release: the curves' own first points back; the scan stays stopped.
    pv.card_status = static_cast<uint16_t>(pv.card_status & ~kCardStatusParked);
    par.PARK_CENTER = static_cast<int16_t>(par.PARK_CENTER & ~kCardStatusParked);
    if (st.sc_info[m].curve_valid == 0) {
      MRZ_prepare_scan_curve(mod_no);  // loads the new curve and sets the strobe
      return MRZ_NO_ERROR;
    }
    if (hardware) {
      const uint16_t v = rd(mod_no, REG_CONTROL) & ~kCtrlCurveStrobe;
      wr(mod_no, REG_CONTROL, v);
      store_curve_word(mod_no, kCurveX, pv.x_first);
      store_curve_word(mod_no, kCurveY, pv.y_first);
      wr(mod_no, REG_CONTROL, v | kCtrlCurveStrobe);
    }
    return MRZ_NO_ERROR;
  }

  // The park position goes into the curve the card runs: a scan that does
  // not stop is left running, unparked, with its status.
  if (now & kStatusRunning) {
    if (const short r = MRZ_stop_scan(mod_no); r != MRZ_NO_ERROR) return r;
  }
  uint16_t x, y;
  if (center & 1) {
    x = pv.x_center;
    y = pv.y_center;
    par.PARK_OFFS_X = park_percent(x);
    par.PARK_OFFS_Y = park_percent(y);
  } else {
    if (offs_x != nullptr) par.PARK_OFFS_X = util::limf(*offs_x, -100, 100);
    x = park_code(par.PARK_OFFS_X);
    if (offs_y != nullptr) par.PARK_OFFS_Y = util::limf(*offs_y, -100, 100);
    y = park_code(par.PARK_OFFS_Y);
  }
  if (hardware) {
    // The strobe is left clear: the card holds the first points.
    const uint16_t v = rd(mod_no, REG_CONTROL);
    wr(mod_no, REG_CONTROL, v & ~kCtrlCurveStrobe);
    store_curve_word(mod_no, kCurveX, x);
    store_curve_word(mod_no, kCurveY, y);
    wr(mod_no, REG_CONTROL, v | kCtrlCurveStrobe);
    wr(mod_no, REG_CONTROL, v & ~kCtrlCurveStrobe);
  }
  pv.card_status = static_cast<uint16_t>(pv.card_status | kCardStatusParked);
  par.PARK_CENTER = static_cast<int16_t>(par.PARK_CENTER | kCardStatusParked);
  return MRZ_NO_ERROR;
}

short MRZ_get_scan_info(short mod_no, MRZScanInfo* scan_info) {
  const LibraryCall library_call;
  if (short r = guard_module(mod_no)) return r;
  if (scan_info == nullptr) return store_error(MRZ_ERR_PARAMETER_VALUE);
  *scan_info = state().sc_info[static_cast<std::size_t>(mod_no)];
  return MRZ_NO_ERROR;
}

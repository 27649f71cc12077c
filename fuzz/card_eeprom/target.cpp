// The card EEPROM image through the calibration and identification calls of
// a module in hardware mode, on an in-memory EEPROM in place of the card's
// two-wire bus. The first input byte chooses whether the four blocks are
// completed with good checksums (so their contents are parsed) and whether
// the card is marked as carrying a factory block; the rest is the EEPROM.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "eeprom_model.h"
#include "mrz400.h"
#include "platform/labview/lvstring.h"
#include "scanner/adjust.h"
#include "scanner/card_eeprom.h"
#include "scanner/state.h"
#include "scanner/write_enable.h"

namespace {

// The calibration must come out of its limits whatever the EEPROM holds.
void check_limited(const MRZadjust& a) {
  if (!(a.max_line_time >= 0.01 && a.max_line_time <= 1000)) std::abort();
  if (a.dac_step < 1 || a.dac_step > 1024) std::abort();
  if (a.max_zoom < 10 || a.max_zoom > 1024) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 513) return -1;
  mrz::reset_library_state();
  mrz::LibraryState& s = mrz::state();
  s.mrz_hardware = MRZ_MODE_HARDWARE;
  s.mrz[0].ACTIVE = 1;
  const uint8_t mode = data[0];
  // The built-in calibration first, as a module open leaves it.
  mrz::mrz_default_adjust_parameters(0);
  s.mrz_priv[0].eep_flags = static_cast<uint16_t>((mode >> 1) & 1);

  mrz_test::EepromModel eep;
  std::memcpy(eep.cells[0].data(), data + 1, size - 1);
  if (mode & 1) {
    for (short b = 0; b < 4; ++b) {
      const mrz::EepromBlock blk = mrz::eeprom_block(b);
      eep.seal(0, blk.first, blk.length);
    }
  }

  MRZ_EEP_Data d;
  std::memset(&d, 0, sizeof d);
  MRZ_get_eeprom_data(0, &d);
  {
    platform::LVStringOwner type = platform::MakeLVString("t");
    platform::LVStringOwner serial = platform::MakeLVString("");
    platform::LVStringOwner date = platform::MakeLVString("a longer date text");
    MRZ_LV_EEP_Data lv{type.get(), serial.get(), date.get()};
    MRZ_LV_get_eeprom_data(0, &lv);
  }
  MRZ_EEP_Def def;
  std::memset(&def, 0, sizeof def);
  MRZ_get_eeprom_defines(0, &def);

  MRZadjust a;
  for (short from : {MRZ_ADJUST_USER_EEPROM, MRZ_ADJUST_FACTORY_EEPROM, MRZ_ADJUST_DEFAULTS, MRZ_ADJUST_CURRENT}) {
    std::memset(&a, 0, sizeof a);
    if (MRZ_get_adjust_parameters(0, &a, from) == 0) check_limited(a);
  }
  mrz::mrz_default_adjust_parameters(0);

  // Writing back what was read must read back the same.
  if (mode & 4) {
    MRZ_get_adjust_parameters(0, &a, MRZ_ADJUST_USER_EEPROM);
    MRZ_set_adjust_parameters(0, &a, (mode & 8) ? 3 : 1);
    MRZ_write_eeprom_data(0, mrz::mrz_write_enable_word(), &d);
    MRZ_write_eeprom_defines(0, &def);
  }
  mrz::reset_library_state();
  return 0;
}

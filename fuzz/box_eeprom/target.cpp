// The control box EEPROM image through the box load and the identification
// and setup calls of a module in hardware mode, on an in-memory EEPROM in
// place of the box bus. The first input byte chooses whether bytes 0..63 are
// completed with a good checksum (so the image is taken as valid) and whether
// what was read is written back; the rest is the EEPROM.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/box_eeprom_model.h"
#include "mrz400.h"
#include "platform/labview/lvstring.h"
#include "scanner/card_eeprom.h"
#include "scanner/control_box.h"
#include "scanner/state.h"
#include "scanner/write_enable.h"

namespace {

// A text field of the record is the image's text up to its first NUL with
// zeros after it; the setup bytes are the image's.
void check_field(const char* field, const uint8_t* image, std::size_t n) {
  bool ended = false;
  for (std::size_t i = 0; i < n; ++i) {
    ended = ended || image[i] == 0;
    if (field[i] != (ended ? 0 : static_cast<char>(image[i]))) std::abort();
  }
}

void check_record(const TQN_EEP_Data& d, const uint8_t* image) {
  check_field(d.box_type, image, 16);
  check_field(d.serial_no, image + 16, 16);
  check_field(d.date, image + 32, 16);
  if (d.setup[0] != image[48] || d.setup[1] != image[49]) std::abort();
  check_field(d.spare, image + 50, 14);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 513) return -1;
  mrz::reset_library_state();
  mrz::LibraryState& s = mrz::state();
  s.mrz_hardware = MRZ_MODE_HARDWARE;
  s.mrz[0].ACTIVE = 1;
  const uint8_t mode = data[0];

  fuzz_support::BoxEepromModel eep;
  auto& cells = eep.cells[0];
  std::memcpy(cells.data(), data + 1, size - 1);
  if (mode & 1) cells[64] = mrz::eeprom_checksum(cells.data(), 64);

  // The load of the box initialisation, then the box taken as present.
  const int loaded = mrz::TQN_load_adjust_para_from_eeprom(0, mrz::tqn_image(0), mrz::TQN_BLOCK_WHOLE);
  if ((mode & 1) && loaded != 0) std::abort();
  s.mrz_priv[0].box_init_status = s.mrz_priv_orig[0].box_init_status = loaded == 0 ? TQN_INIT_OK : TQN_INIT_CHECKSUM;

  TQN_EEP_Data d;
  std::memset(&d, 0, sizeof d);
  const short got = TQN_get_eeprom_data(0, &d);
  if (got == 0) check_record(d, cells.data());
  {
    platform::LVStringOwner type = platform::MakeLVString("t");
    platform::LVStringOwner serial = platform::MakeLVString("");
    platform::LVStringOwner date = platform::MakeLVString("a longer date text");
    TQN_LV_EEP_Data lv{type.get(), serial.get(), date.get()};
    TQN_LV_get_eeprom_data(0, &lv);
  }
  TQN_LV_EEP_Setup setup{};
  TQN_LV_get_eeprom_setup(0, &setup);
  TQNdata word{};
  TQN_get_parameters(0, 2, &word);

  // Writing back what was read must read back the same.
  if ((mode & 2) && got == 0) {
    if (TQN_write_eeprom_data(0, mrz::mrz_write_enable_word(), &d) != 0) std::abort();
    TQN_EEP_Data back;
    std::memset(&back, 0, sizeof back);
    if (TQN_get_eeprom_data(0, &back) != 0 || std::memcmp(&back, &d, sizeof d) != 0) std::abort();
  }
  mrz::reset_library_state();
  return 0;
}

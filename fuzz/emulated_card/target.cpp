// The card and control-box EEPROM images through the calibration,
// identification and box calls on an emulated MRZ-400 card: every byte
// travels over the card's bit-banged two-wire buses, as on a real card.
//
// Input: a mode byte, then the box EEPROM's first 65 bytes, the 8 box
// registers and the card EEPROM's 512 bytes (missing bytes are 0xFF). Mode
// bits: 0 completes the card blocks' checksums, 1 completes the box block's
// checksum, 2 runs the card calls, 3 the box calls, 4 writes back what was
// read, 5 marks the card as carrying a factory block.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/emulated_bus.h"
#include "emulator/models/mrz400.h"
#include "hardware/plx_lib.h"
#include "mrz400.h"
#include "platform/kit/kit.h"
#include "platform/labview/lvstring.h"
#include "scanner/card_eeprom.h"
#include "scanner/registers.h"
#include "scanner/state.h"
#include "scanner/write_enable.h"

namespace {

constexpr size_t kBoxBlock = 65;

// One emulated card on an installed bus, opened once for the process.
struct Card {
  std::shared_ptr<emu::Bus> bus;
  WdcDeviceHandle handle = nullptr;
  uint16_t fpga_version = 0;

  Card() {
    emu::CardSpec card;
    card.options.has_box_image = true;
    card.options.box_image = emu::build_box_image({});
    fpga_version = card.options.fpga_version;
    bus = mrz_fuzz::install_bus_of(card);
    WdcPciDeviceInfo info{};
    info.slot = bus->identity(0).slot;
    if (WDC_PciGetDeviceInfo(&info) != WDS_SUCCESS || WDC_PciDeviceOpen(&handle, &info, nullptr) != WDS_SUCCESS)
      std::abort();
  }

  // Module 0 as the module initialisation leaves it, box not yet started.
  void prepare_module() const {
    mrz::reset_library_state();
    mrz::LibraryState& s = mrz::state();
    s.mrz_eep_delay_count = 0;  // no dummy reads: the emulated lines settle at once
    mrz::mrz_set_register_access(0, *handle);
    s.mrz_priv[0].dev_handle = handle;
    s.mrz[0].ACTIVE = 1;
    s.MRZ_FPGA_ver[0] = fpga_version;
    s.mrz_priv[0].box_init_status = s.mrz_priv_orig[0].box_init_status = TQN_INIT_NEVER;
    s.tqn_orig[0] = TQNdata{0x00, 0x82};
  }
};

void seal(std::array<uint8_t, emu::kEepromSize>& img, unsigned first, unsigned length) {
  img[first + length - 1] = mrz::eeprom_checksum(&img[first], length - 1);
}

void card_calls(bool rewrite) {
  MRZ_EEP_Data d{};
  MRZ_get_eeprom_data(0, &d);
  MRZ_EEP_Def def{};
  MRZ_get_eeprom_defines(0, &def);
  MRZadjust a{};
  MRZ_get_adjust_parameters(0, &a, MRZ_ADJUST_FACTORY_EEPROM);
  MRZ_get_adjust_parameters(0, &a, MRZ_ADJUST_USER_EEPROM);
  if (rewrite) {
    MRZ_set_adjust_parameters(0, &a, 1);
    MRZ_write_eeprom_data(0, mrz::mrz_write_enable_word(), &d);
    MRZ_write_eeprom_defines(0, &def);
  }
}

void box_calls(bool rewrite) {
  TQN_init(0);
  TQN_EEP_Data d{};
  TQN_get_eeprom_data(0, &d);
  {
    platform::LVStringOwner a = platform::MakeLVString("a"), b = platform::MakeLVString(""),
                            c = platform::MakeLVString("a longer text than a field");
    TQN_LV_EEP_Data lv{a.get(), b.get(), c.get()};
    TQN_LV_get_eeprom_data(0, &lv);
  }
  TQN_LV_EEP_Setup setup{};
  TQN_LV_get_eeprom_setup(0, &setup);
  TQNdata word{};
  TQN_get_parameters(0, 0, &word);
  TQN_get_parameters(0, 1, &word);
  unsigned char version = 0;
  TQN_get_version(0, &version);
  unsigned short status = 0;
  TQN_read_status(0, &status);
  if (rewrite) {
    TQN_write_eeprom_data(0, mrz::mrz_write_enable_word(), &d);
    TQN_set_parameters(0, &word);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 + kBoxBlock + emu::kBoxRegCount + emu::kEepromSize) return -1;
  static Card card;
  const uint8_t mode = data[0];
  const uint8_t* p = data + 1;
  size_t left = size - 1;
  const auto take = [&](uint8_t* out, size_t n) {
    const size_t k = n < left ? n : left;
    std::memcpy(out, p, k);
    p += k;
    left -= k;
  };
  std::array<uint8_t, emu::kEepromSize> box{}, eeprom{};
  box.fill(0xFF);
  eeprom.fill(0xFF);
  std::array<uint8_t, emu::kBoxRegCount> regs{0x11, 0x00, 0x33, 0x3E, 0x00, 0x00, 0x00, 0x00};
  take(box.data(), kBoxBlock);
  take(regs.data(), regs.size());
  take(eeprom.data(), eeprom.size());
  if (mode & 1) {
    for (short b = 0; b < 4; ++b) {
      const mrz::EepromBlock blk = mrz::eeprom_block(b);
      seal(eeprom, blk.first, blk.length);
    }
  }
  if (mode & 2) emu::box_fix_checksum(box);

  card.bus->with_card(0, [&](emu::Mrz400State& st) {
    emu::mrz400_set_card_eeprom(st, eeprom);
    emu::mrz400_set_box_eeprom(st, box);
    for (unsigned i = 0; i < regs.size(); ++i) emu::mrz400_set_box_reg(st, i, regs[i]);
    emu::mrz400_reset_probes(st);
  });
  card.prepare_module();
  mrz::state().mrz_priv[0].eep_flags = static_cast<uint16_t>((mode >> 5) & 1);
  if (mode & 4) card_calls(mode & 0x10);
  if (mode & 8) box_calls(mode & 0x10);
  mrz::reset_library_state();
  return 0;
}

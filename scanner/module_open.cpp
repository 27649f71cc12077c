// Module open, in-use arbitration, mode changes and release.
//
// Facts kept apart from what the module table reports, because the table
// cannot carry them reliably:
//  - `opened`: the module open reached the card. The reported base address
//    is only the low 16 bits of the register base and may be 0 for a
//    memory-mapped window.
//  - the claim (holds_card, state.h): this process set the card's in-use bit
//    and has not cleared it, recorded where no other process has it. Every
//    release clears the bit only when this process holds the card, the claim
//    tests the card unless this process really holds it (an in_use of 1
//    restored from an earlier session, or inherited from a forked parent,
//    proves nothing), and in hardware mode only the holder drives the
//    module (owns_module, state.h).
//  - `module_open_ran`: a module open made the module's entry.
//  - `enumerated`: the card the card scan assigned to the module, its driver
//    index and FPGA version; simulation rewrites the table's copies.
//
// Between processes the in-use bit is guarded by the card's machine-wide
// locks (card_lock.h): its test and set is one step under the card's bus
// lock, and the claim lock, held while this process holds the card, tells a
// live holder from a program that has ended and left the bit set.

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "hardware/plx_lib.h"
#include "hardware/wd_driver.h"
#include "mrz400.h"
#include "platform/kit/kit.h"
#include "scanner/adjust.h"
#include "scanner/card_lock.h"
#include "scanner/curve_computation.h"
#include "scanner/library_call.h"
#include "scanner/lifecycle.h"
#include "scanner/module_access.h"
#include "scanner/registers.h"
#include "scanner/self_test.h"
#include "scanner/state.h"
#include "scanner/twowire.h"

namespace mrz {

namespace {

std::size_t idx(short m) { return static_cast<std::size_t>(m); }

bool hardware() { return !simulation_mode(); }

// Stops the module's card when it scans: through MRZ_stop_scan while the
// module is active in hardware mode, else by clearing the run bit.
void stop_if_scanning(short m) {
  if ((static_cast<uint16_t>(mrz_rd_word(m, REG_STATUS)) & kStatusRunning) == 0) return;
  if (hardware() && state().mrz[idx(m)].ACTIVE != 0) MRZ_stop_scan(m);
  if ((static_cast<uint16_t>(mrz_rd_word(m, REG_STATUS)) & kStatusRunning) != 0)
    mrz_update_word(m, REG_CONTROL, kCtrlScanStart, 0);
}

// Writes the card's in-use bit and records whether this process holds the
// card; the claim lock follows the bit (taken before it is set, given up
// after it is cleared). Callers clear only a bit this process may clear (a
// module it owns, a card it holds). When the card's bus stays busy beyond
// the wait nothing is written; a release then still gives the claim up, so
// that the card reads as left by a program that has ended.
void write_in_use_bit(short m, bool set) {
  if (!mrz_registers_reachable(m)) return;
  CardBusLock bus(m);
  if (!bus) {
    if (!set) {
      note_card_claim(m, false);
      card_claim_drop(m);
    }
    return;
  }
  if (set) card_claim_take(m);
  stop_if_scanning(m);
  mrz_update_word(m, REG_CONTROL, kCtrlInUse, set ? kCtrlInUse : 0);
  note_card_claim(m, set);
  if (!set) card_claim_drop(m);
}

// The in-use test and set, one step between processes: under the card's bus
// lock, the claim lock tells whether a live process holds the card. Such a
// card is not even read unless it is forced. A card this process may read
// is first confirmed as the module's own (confirm_numbered_card): another
// card in its place is left as it is, its claim lock given back, and the
// reason goes to *not_its_card. A card that is free, or forced, is claimed (a
// running scan stopped first: it may be the scan of a program that has
// ended); a card whose in-use bit a program that has ended left set is not.
// A bus that stays busy beyond the wait is a live holder's.
int16_t claim_card(short m, short force, OpenFailure* not_its_card) {
  CardBusLock bus(m);
  if (!bus) return MRZ_IN_USE_ELSEWHERE;
  const bool claim_free = card_claim_take(m) == CardClaim::kHeld;
  if (!claim_free && force == 0) return MRZ_IN_USE_ELSEWHERE;
  if (!confirm_numbered_card(m, not_its_card)) {
    if (claim_free) card_claim_drop(m);
    return 0;
  }
  const bool bit_set = mrz_test_in_use_bit(m) != 0;
  if (!bit_set || force != 0) {
    write_in_use_bit(m, true);
    // A program that has ended may have died inside a bus transaction.
    if (claim_free && bit_set) clear_buses(m);
    return MRZ_IN_USE_HERE;
  }
  card_claim_drop(m);
  return MRZ_IN_USE_ENDED_PROGRAM;
}

// The module is to be opened again: its claim released, its device closed.
// The reported base address goes to 0 with it.
void mark_not_open(short m) {
  release_module_card(m);
  state().mrz_mod[idx(m)].base_adr = 0;
}

}  // namespace

bool open_module_device(short m, const PciCardSlot& slot, OpenFailure* failure) {
  MRZpriv& p = state().mrz_priv[idx(m)];
  const auto fail = [&](OpenFailure why) {
    if (p.dev_handle != nullptr) close_module_device(m);
    if (failure != nullptr) *failure = why;
    return false;
  };
  const WdStatus opened = hw::P9050_OpenAt(&p.dev_handle, hw::kQwVendorId, hw::kQwDeviceId, slot, 0);
  if (opened != WDS_SUCCESS || p.dev_handle == nullptr) {
    p.dev_handle = nullptr;
    return fail(opened == hw::kPlxDeviceNotFound ? OpenFailure::kGone : OpenFailure::kDevice);
  }
  // The registers and the curve memory must have their addresses: a space
  // the system left unplaced reaches nothing of the card.
  if (hw::P9050_IsAddrSpaceActive(p.dev_handle, 0) == 0 || hw::P9050_IsAddrSpaceActive(p.dev_handle, 1) == 0)
    return fail(OpenFailure::kNoAddress);
  // A card whose locks cannot be had is not used: nothing would keep
  // another process's traffic apart from this one's.
  if (!card_lock_attach(m, p.dev_handle->slot)) return fail(OpenFailure::kLocks);
  const WdcDeviceRecord& card = *p.dev_handle;
  mrz_set_register_access(m, card);
  if (card.num_spaces > 1) {
    p.curve_user_adr = reinterpret_cast<void*>(card.spaces[1].user_addr);
    p.curve_kernel_adr = card.spaces[1].kernel_addr;
  } else {
    p.curve_user_adr = nullptr;
    p.curve_kernel_adr = 0;
  }
  return true;
}

namespace {

// A serial number as the module table shows it: its text, or the number
// when the field held none.
std::string serial_words(uint32_t number, const char* text) {
  return text[0] != '\0' ? std::string(text, strnlen(text, 16)) : std::to_string(number);
}

constexpr const char* kNumberedOnce =
    " (the cards are numbered once, when the program starts: start it again to number the cards there are now)";

// The module's card as the scan numbered it, in words: its serial number and
// its place.
struct NumberedCard {
  std::string serial;
  char where[64];
};
NumberedCard numbered_card(short m) {
  const LibraryState::EnumeratedCard& card = state().enumerated[idx(m)];
  NumberedCard n{serial_words(card.serial, card.serial_text), {}};
  std::snprintf(n.where, sizeof n.where, "PCI bus %d, slot %d", card.bus_number, card.slot_number);
  return n;
}

}  // namespace

bool open_numbered_card(short m, OpenFailure* failure) {
  const LibraryState::EnumeratedCard& card = state().enumerated[idx(m)];
  const auto fail = [&](OpenFailure why) {
    if (failure != nullptr) *failure = why;
    return false;
  };
  if (!card.present) return fail(OpenFailure::kGone);
  OpenFailure why = OpenFailure::kNone;
  if (!open_module_device(m, card.slot, &why)) {
    const NumberedCard n = numbered_card(m);
    if (why == OpenFailure::kGone)
      std::fprintf(stderr, "mrz: module %d is not opened: its card, serial %s on %s, is not there any more%s\n", m,
                   n.serial.c_str(), n.where, kNumberedOnce);
    return fail(why);
  }
  return true;
}

bool confirm_numbered_card(short m, OpenFailure* failure) {
  if (simulation_mode()) return true;  // nothing of the card is used
  const LibraryState::EnumeratedCard& card = state().enumerated[idx(m)];
  const auto fail = [&](OpenFailure why) {
    if (failure != nullptr) *failure = why;
    return false;
  };
  const NumberedCard n = numbered_card(m);
  unsigned int serial = 0;
  char text[16] = {};
  LibraryState::Unidentified cause = LibraryState::Unidentified::kNo;
  read_card_serial(m, &serial, text, nullptr, &cause);
  if (cause != LibraryState::Unidentified::kNo) {
    std::fprintf(stderr,
                 "mrz: module %d is not opened: the serial number of the card on %s cannot be read to tell it "
                 "from another card than its own, serial %s\n",
                 m, n.where, n.serial.c_str());
    return fail(OpenFailure::kUnconfirmed);
  }
  if (serial != card.serial || std::strncmp(text, card.serial_text, sizeof text) != 0) {
    std::fprintf(stderr, "mrz: module %d is not opened: the card on %s is serial %s, not its card, serial %s%s\n", m,
                 n.where, serial_words(serial, text).c_str(), n.serial.c_str(), kNumberedOnce);
    return fail(OpenFailure::kOtherCard);
  }
  return true;
}

void close_module_device(short m) {
  MRZpriv& p = state().mrz_priv[idx(m)];
  card_lock_detach(m);
  if (p.dev_handle != nullptr) hw::PLX_DeviceClose(p.dev_handle);
  p.dev_handle = nullptr;
  p.io_base = 0;
  p.reg_window = nullptr;
  p.mem_mapped = 0;
  p.curve_user_adr = nullptr;
  p.curve_kernel_adr = 0;
}

bool release_claim(short m) {
  if (!holds_card(m)) return true;
  write_in_use_bit(m, false);
  note_card_claim(m, false);  // also when the card can no longer be reached
  card_claim_drop(m);
  return !card_bus_refused(m);
}

bool release_module_card(short m) {
  const bool released = release_claim(m);
  close_module_device(m);
  state().opened[idx(m)] = false;
  return released;
}

short mrz_test_in_use_bit(short m) {
  if (simulation_mode()) return 0;
  return (static_cast<uint16_t>(mrz_rd_word(m, REG_CONTROL)) & kCtrlInUse) != 0 ? 1 : 0;
}

void MRZ_set_in_use_bit(short mod_no, short val) {
  const LibraryCall library_call;
  if (simulation_mode() || !owns_module(mod_no)) return;
  const CardCall call;
  write_in_use_bit(mod_no, val != 0);
}

short mrz_init_module(short m, short force) {
  LibraryState& s = state();
  const std::size_t i = idx(m);
  MRZModInfo& e = s.mrz_mod[i];
  MRZdata& live = s.mrz[i];
  // From here on the module's entry is the library's: in hardware mode it is
  // this process's while this process holds its card.
  s.module_open_ran[i] = true;

  if (!s.opened[i]) {
    if (hardware()) release_module_card(m);
    live = s.mrz_orig[i];
    s.tqn[i] = s.tqn_orig[i];
    s.mrz_priv[i] = s.mrz_priv_orig[i];
    if (hardware()) {
      const LibraryState::EnumeratedCard& card = s.enumerated[i];
      if (!card.present) {
        e.module_type = -1;
        live.ACTIVE = 0;
        e.init_status = MRZ_INIT_NOT_DONE;
        return MRZ_ERR_NOT_INIT;
      }
      if (s.active_modules >= s.enumerated_cards) {
        live.ACTIVE = 0;
        e.init_status = MRZ_INIT_OPEN_ERROR;
        return MRZ_ERR_MODULE_NUMBER;
      }
      // The scan's card and version, whatever an earlier simulation
      // session left in the tables.
      s.MRZcardNum[i] = card.card_index;
      s.MRZ_FPGA_ver[i] = card.fpga_version;
      if (!open_numbered_card(m)) {
        e.init_status = MRZ_INIT_OPEN_ERROR;
        s.active_modules += 1;
        live.ACTIVE = 0;
        return MRZ_NO_ERROR;
      }
      if (hw::qw_hWD == WD_NO_DRIVER_HANDLE) hw::qw_hWD = s.orig_hWD;
      s.opened[i] = true;
      e.base_adr = static_cast<uint16_t>(s.mrz_priv[i].io_base);
      e.module_type = MRZ_MODULE_TYPE;
      e.bus_number = card.bus_number;
      e.slot_number = card.slot_number;
      s.active_modules += 1;
    }
  }

  // Claim.
  if (hardware()) {
    if (e.in_use == 1 && !holds_card(m)) e.in_use = 0;
    if (e.in_use == 0) {
      OpenFailure not_its_card = OpenFailure::kNone;
      e.in_use = claim_card(m, force, &not_its_card);
      if (not_its_card != OpenFailure::kNone) {
        // Another card sits in the module's place: as a card that cannot
        // be opened.
        mark_not_open(m);
        e.init_status = MRZ_INIT_OPEN_ERROR;
        live.ACTIVE = 0;
        return MRZ_NO_ERROR;
      }
    }
  } else {
    // A simulated module has no card: nothing of it stays open or claimed.
    release_module_card(m);
    e.in_use = 1;
    e.base_adr = 0;
  }
  if (e.in_use < 0) {
    e.init_status = MRZ_INIT_IN_USE_ELSEWHERE;
    close_module_device(m);
  }
  if (e.in_use < 1) {
    live.ACTIVE = 0;
    return MRZ_NO_ERROR;
  }

  bool self_test_failed = false;
  if (hardware() && MRZ_test_hardware(m, 1, 0) != 0) {
    e.init_status = MRZ_INIT_SELF_TEST_ERROR;
    s.mrz_err = 0;
    self_test_failed = true;
  }
  if (!self_test_failed) {
    const int r = MRZ_load_adjust_para_from_eeprom(m, reinterpret_cast<char*>(s.eep_buffer.data()), 0);
    s.mrz_err = 0;
    if (r < 0) {
      e.init_status = MRZ_INIT_EEPROM_ERROR;
    } else if (e.init_status == MRZ_INIT_NOT_DONE || simulation_mode()) {
      e.init_status = MRZ_INIT_OK;
      // A damaged factory block leaves the copy of the last good one.
      if (mrz_default_adjust_parameters(m) == 0) s.mrz_adj_default2[i] = s.mrz_adj[i];
    }
  }
  if (hardware()) {
    MRZ_set_in_use_bit(m, 1);
    // A user calibration block that cannot be read or fails its checksum
    // (a save that was cut off) leaves the module on the built-in
    // calibration. A good user block that says the card carries a factory
    // block has that block checked too (read only: the user calibration
    // stays current). The status says what is damaged, unless a graver
    // one stands; a status of an earlier start-up that no longer holds
    // is cleared.
    char* image = reinterpret_cast<char*>(s.eep_buffer.data());
    const int r = MRZ_load_adjust_para_from_eeprom(m, image, 1);
    const bool factory_damaged =
        r == 0 && (s.mrz_priv[i].eep_flags & 1) != 0 && mrz_check_eeprom_block(m, image, 3) != 0;
    if (e.init_status == MRZ_INIT_CALIBRATION_ERROR || e.init_status == MRZ_INIT_FACTORY_CALIBRATION_ERROR)
      e.init_status = MRZ_INIT_OK;
    if (e.init_status == MRZ_INIT_OK && r < 0) e.init_status = MRZ_INIT_CALIBRATION_ERROR;
    if (e.init_status == MRZ_INIT_OK && factory_damaged) e.init_status = MRZ_INIT_FACTORY_CALIBRATION_ERROR;
    if (s.MRZ_FPGA_ver[i] >= kFpgaFirstWithAuxHighBits) mrz_update_word(m, REG_AUX_CONTROL, 0, kAuxHighBits);
  }

  s.sc_info[i] = MRZScanInfo{};
  s.sc_info[i].init_word = 2;
  s.mrz_err = MRZ_set_parameters(m, &live);
  MRZ_stop_scan(m);
  MRZ_prepare_scan_curve(m);

  const short r = s.mrz_err;
  s.tqn_eep_buffer[i].fill(0);
  TQN_init(m);
  return r;
}

short refuse_unidentified_numbering() {
  LibraryState& s = state();
  for (short m = 0; m < kModules; ++m) {
    const std::size_t i = idx(m);
    release_module_card(m);
    MRZModInfo& e = s.mrz_mod[i];
    e.in_use = 0;
    e.base_adr = 0;
    s.mrz[i].ACTIVE = 0;
    const LibraryState::EnumeratedCard& card = s.enumerated[i];
    if (!card.present) continue;
    e.module_type = MRZ_MODULE_TYPE;
    e.bus_number = card.bus_number;
    e.slot_number = card.slot_number;
    e.init_status = card.identified ? MRZ_INIT_NOT_DONE : MRZ_INIT_NOT_IDENTIFIED;
    if (!card.identified) std::fprintf(stderr, "%s\n", unidentified_card_text(card).c_str());
  }
  s.active_modules = 0;
  return store_error(MRZ_ERR_NO_ACTIVE);
}

void mrz_cleanup() {
  const LibraryCall library_call;
  const CardCall call;
  LibraryState& s = state();
  for (short m = 0; m < kModules; ++m) {
    const std::size_t i = idx(m);
    if (s.mrz_mod[i].in_use == 1) {
      s.mrz_mod[i].in_use = 0;
      s.orig_mrz_mod[i].in_use = 0;
    }
    release_claim(m);
    s.mrz_mod[i].init_status = MRZ_INIT_NOT_DONE;
    s.orig_mrz_mod[i].init_status = MRZ_INIT_NOT_DONE;
    s.mrz[i].ACTIVE = 0;  // released: no call reaches the card any more
  }
  s.active_modules = 0;
  // On the one Windows platform with code 3 the devices stayed open.
  if (s.platform_code != 3) {
    for (short m = 0; m < kModules; ++m) {
      close_module_device(m);
      s.opened[idx(m)] = false;
    }
  }
  hw::PLX_LibUninit();
  if (WDC_GetWDHandle() == WD_NO_DRIVER_HANDLE) hw::qw_hWD = WD_NO_DRIVER_HANDLE;
  release_curve_buffers();
}

}  // namespace mrz

using namespace mrz;

short MRZ_set_mode(short mode, short force_use, int* in_use) {
  const LibraryCall library_call;
  LibraryState& s = state();
  if (!s.mrz_scan_done) return MRZ_ERR_NOT_INIT;  // not stored
  if (in_use == nullptr) return store_error(MRZ_ERR_PARAMETER_VALUE);
  // Hardware and simulation are the only modes: any other value would
  // claim the cards and leave modules of no type driving them.
  if (mode != MRZ_MODE_HARDWARE && mode != MRZ_MODE_SIMULATION) return store_error(MRZ_ERR_PARAMETER_VALUE);
  const CardCall call;
  const int16_t old = s.mrz_hardware;
  if (mode == MRZ_MODE_HARDWARE) {
    s.active_modules = 0;
    if (old != 0) s.mrz_mod = s.orig_mrz_mod;
    s.mrz_hardware = MRZ_MODE_HARDWARE;
    // No card is used while a card's module number is not known.
    if (s.unidentified_cards != 0) {
      const short r = refuse_unidentified_numbering();
      for (std::size_t i = 0; i < kModules; ++i) {
        s.orig_mrz_mod[i].in_use = s.mrz_mod[i].in_use;
        s.orig_mrz_mod[i].init_status = s.mrz_mod[i].init_status;
      }
      return r;
    }
  }
  int count = 0;
  short last = 0;
  // A card this process released but whose in-use bit could not be cleared
  // (its bus kept busy by another program beyond the wait): the release
  // was not done, as MRZ_close reports it.
  bool left_claimed = false;
  for (short m = 0; m < kModules; ++m) {
    const std::size_t i = idx(m);
    MRZModInfo& e = s.mrz_mod[i];
    const int w = in_use[i];
    if (mode == MRZ_MODE_HARDWARE) {
      if (e.module_type == -1 || !s.enumerated[i].present) {
        left_claimed |= !release_claim(m);
        e.module_type = -1;
        e.in_use = 0;
        s.mrz[i].ACTIVE = 0;
        continue;
      }
      bool initialise = w != 0;
      if (old == 0) {
        if (e.in_use == 1 && w == 0) left_claimed |= !release_claim(m);
        if (force_use != 0 && w != 0 && e.in_use < 0) {
          if (!s.opened[i]) continue;  // the card was never reached: left as it is
          e.in_use = 0;
        } else if (e.in_use == 1 && w != 0 && holds_card(m)) {
          ++count;
          continue;
        }
      }
      if (initialise) {
        mark_not_open(m);
        e.init_status = MRZ_INIT_NOT_DONE;
        s.mrz_orig[i].ACTIVE = 1;
        s.mrz[i].ACTIVE = 1;
        last = mrz_init_module(m, force_use);
        if (e.in_use == 1) ++count;
      } else {
        left_claimed |= !release_claim(m);
        e.in_use = 0;
        e.init_status = MRZ_INIT_NOT_DONE;
        s.mrz[i].ACTIVE = 0;
      }
    } else {
      // Simulation reaches no card: every card is released and its device
      // closed, so that no module, whatever comes later, drives one without
      // opening and claiming it again.
      left_claimed |= !release_module_card(m);
      if (mode == MRZ_MODE_SIMULATION) s.mrz_hardware = MRZ_MODE_SIMULATION;
      if (w == 0) {
        e.module_type = -1;
        e.slot_number = -1;
        e.in_use = 0;
        e.init_status = MRZ_INIT_NOT_DONE;
        s.mrz[i].ACTIVE = 0;
      } else {
        e.module_type = s.mrz_hardware;
        e.slot_number = static_cast<int16_t>(10 + m);
        s.mrz_orig[i].ACTIVE = 1;
        s.mrz[i].ACTIVE = 1;
        last = mrz_init_module(m, force_use);
        if (last == 0) ++count;
      }
    }
  }
  s.active_modules = 0;
  for (short m = 0; m < kModules; ++m) {
    const std::size_t i = idx(m);
    if (s.mrz[i].ACTIVE != 0) ++s.active_modules;
    s.orig_mrz_mod[i].in_use = s.mrz_mod[i].in_use;
    s.orig_mrz_mod[i].init_status = s.mrz_mod[i].init_status;
  }
  if (left_claimed) return store_error(MRZ_ERR_WINDRIVER);
  if (count == 0) return store_error(MRZ_ERR_NO_ACTIVE);
  return last != 0 ? last : mode;
}

short MRZ_close(void) {
  const LibraryCall library_call;
  LibraryState& s = state();
  if (!s.mrz_init_called) return 1;
  const CardCall call;
  bool left_claimed = false;  // a card whose bus stayed busy keeps its in-use bit
  for (short m = 0; m < kModules; ++m) {
    const std::size_t i = idx(m);
    left_claimed |= !release_claim(m);
    if (s.mrz_mod[i].in_use == 1) {
      s.mrz_mod[i].in_use = 0;
      s.orig_mrz_mod[i].in_use = 0;
    }
    s.mrz[i].ACTIVE = 0;
    MRZModInfo& e = s.mrz_mod[i];
    e = MRZModInfo{};
    e.module_type = -1;
    e.bus_number = -1;
    e.slot_number = -1;
    e.init_status = MRZ_INIT_NOT_DONE;
    s.orig_mrz_mod[i].init_status = MRZ_INIT_NOT_DONE;
  }
  s.mrz_hardware = MRZ_MODE_HARDWARE;
  s.mrz_init_called = false;
  mrz_cleanup();
  return left_claimed ? store_error(MRZ_ERR_WINDRIVER) : short{2};
}

// Card enumeration: the card scan that finds the MRZ-400 cards on the PCI bus
// through the driver, reads their serial numbers and numbers the modules by
// them.
//
// A card that cannot be identified has no place in that order: its number
// could be anything. Whatever the cause (the count could not open it to tell
// its kind, the scan cannot open it, its registers or curve memory have no
// address, its machine-wide locks cannot be had, its bus stays busy, its
// EEPROM does not answer), it is numbered after the cards that were
// identified, so that it moves none of them, and the scan counts it with its
// cause; while such a card is present the start-up uses no card at all
// (init.cpp), since every module number may then be wrong.
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "hardware/plx_lib.h"
#include "hardware/wd_driver.h"
#include "mrz400.h"
#include "platform/kit/kit.h"
#include "scanner/card_eeprom.h"
#include "scanner/card_lock.h"
#include "scanner/lifecycle.h"
#include "scanner/module_access.h"
#include "scanner/registers.h"
#include "scanner/state.h"

namespace mrz {

namespace {

constexpr uint16_t kSerialField = 16;  // byte address and length of the serial text

static_assert(sizeof(LibraryState::EnumeratedCard::why) == hw::kOpenErrorSize);

// One card of the driver's count while the cards are numbered.
struct FoundCard {
  uint32_t card_index = 0;
  PciCardSlot slot{};
  unsigned int serial = 0;
  char text[16] = {};
  unsigned short version = 0;
  LibraryState::Unidentified cause = LibraryState::Unidentified::kNo;
  char why[hw::kOpenErrorSize] = {};
  bool numbered = false;
  bool identified() const { return cause == LibraryState::Unidentified::kNo; }
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The serial field as text: a leading decimal number (blanks before it and a
// sign allowed) into *number, and the first word (at most 15 characters)
// into word. False when the text does not start with a number.
bool parse_serial(const char (&field)[kSerialField], unsigned int* number, char (&word)[16]) {
  char text[kSerialField + 1] = {};
  std::memcpy(text, field, kSerialField);  // bounded: a full field has no terminator
  const char* p = text;
  const char* end = text + std::strlen(text);
  while (p < end && is_space(*p)) ++p;
  const char* digits = p;
  if (digits < end && *digits == '+') ++digits;
  // Read as a long and kept in 32 bits, as a C library's "%d" does; a
  // number too long even for that saturates.
  int64_t value = 0;
  const auto [stop, ec] = std::from_chars(p, end, value);
  if (stop == p || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    // from_chars takes no '+': try again behind it.
    if (digits == p) return false;
    const auto [stop2, ec2] = std::from_chars(digits, end, value);
    if (stop2 == digits || (ec2 != std::errc() && ec2 != std::errc::result_out_of_range)) return false;
    if (ec2 == std::errc::result_out_of_range) value = INT64_MAX;
  } else if (ec == std::errc::result_out_of_range) {
    value = *p == '-' ? INT64_MIN : INT64_MAX;
  }
  *number = static_cast<unsigned int>(static_cast<uint64_t>(value));
  std::size_t n = 0;
  while (p + n < end && !is_space(p[n]) && n < sizeof word - 1) ++n;
  std::memcpy(word, p, n);
  word[n] = '\0';
  return true;
}

}  // namespace

void mrz_reset_state() {
  LibraryState& s = state();
  s.mrz_err = 0;
  s.mrz_hardware = MRZ_MODE_HARDWARE;
  s.active_modules = 0;
  s.no_of_modules = 0;
  s.eep_buffer.fill(0);
  const WdDriverHandle h = WDC_GetWDHandle();
  if (h != WD_NO_DRIVER_HANDLE) {
    if (hw::qw_hWD == WD_NO_DRIVER_HANDLE) hw::qw_hWD = h;
  } else {
    hw::RegisterWinDriver();
  }
}

using Unidentified = LibraryState::Unidentified;

short read_card_serial(short mod_no, unsigned int* ser_no, char* serial_no, unsigned short* fver, Unidentified* cause) {
  *cause = Unidentified::kNo;
  WdDriverHandle own = WD_NO_DRIVER_HANDLE;
  if (hw::qw_hWD == WD_NO_DRIVER_HANDLE) {
    own = WdOpenDriverDevice();
    hw::qw_hWD = own;
  }
  const auto version = static_cast<unsigned short>(mrz_rd_word(mod_no, REG_FPGA_VERSION));
  if (fver != nullptr) *fver = version;
  char field[kSerialField] = {};
  short result;
  // The bus lock is taken here first, so that a bus another process keeps
  // tells apart from an EEPROM that does not answer.
  const CardBusLock bus(mod_no);
  if (!bus) {
    *cause = Unidentified::kBusBusy;
    result = MRZ_ERR_EEPROM_READ;
  } else if (mrz_read_card_eeprom(mod_no, kSerialField, kSerialField, field) != 0) {
    *cause = Unidentified::kEepromSilent;
    result = MRZ_ERR_EEPROM_READ;
  } else {
    unsigned int number = 0;
    char word[16] = {};
    const bool parsed = parse_serial(field, &number, word);
    if (ser_no != nullptr) *ser_no = parsed ? number : 0;
    if (serial_no != nullptr) std::memcpy(serial_no, parsed ? word : "", parsed ? sizeof word : 1);
    result = parsed ? 1 : 0;
  }
  if (own != WD_NO_DRIVER_HANDLE) {
    WdCloseDriverDevice(own);
    hw::qw_hWD = WD_NO_DRIVER_HANDLE;
  }
  return result;
}

namespace {

// MRZ_get_serial_number, also saying why a card could not be read
// (Unidentified::kNo when it was). The card is opened, when the module's
// device is not open, at `counted` during the scan (the count's card at that
// position), else as the module's own card (open_numbered_card,
// confirm_numbered_card).
short read_serial_number(short mod_no, const PciCardSlot* counted, unsigned int* ser_no, char* serial_no,
                         unsigned short* fver, Unidentified* cause) {
  *cause = Unidentified::kNo;
  if (!valid_module(mod_no)) return MRZ_ERR_MODULE_NUMBER;
  LibraryState& s = state();
  const auto m = static_cast<std::size_t>(mod_no);
  bool opened_here = false;
  if (s.mrz_priv[m].dev_handle == nullptr) {
    // A card that cannot be opened stays unread; its module's status is
    // settled when the module is initialised.
    OpenFailure failure = OpenFailure::kNone;
    bool opened = false;
    if (counted != nullptr) {
      opened = open_module_device(mod_no, *counted, &failure);
    } else if (open_numbered_card(mod_no, &failure)) {
      // Only the module's own card is read.
      opened = confirm_numbered_card(mod_no, &failure);
      if (!opened) close_module_device(mod_no);
    }
    if (!opened) {
      *cause = failure == OpenFailure::kLocks       ? Unidentified::kLocks
               : failure == OpenFailure::kNoAddress ? Unidentified::kNoAddress
                                                    : Unidentified::kNotOpened;
      return MRZ_ERR_WINDRIVER;
    }
    const auto base = static_cast<uint16_t>(s.mrz_priv[m].io_base);
    s.mrz_mod[m].base_adr = base;
    s.orig_mrz_mod[m].base_adr = base;
    opened_here = true;
  }
  short result;
  if (simulation_mode()) {
    if (serial_no != nullptr) std::snprintf(serial_no, 16, "000%d", mod_no + 1);
    if (ser_no != nullptr) *ser_no = static_cast<unsigned int>(mod_no + 1);
    result = 0;
  } else {
    result = read_card_serial(mod_no, ser_no, serial_no, fver, cause);
  }
  if (opened_here) {
    close_module_device(mod_no);
    s.mrz_mod[m].base_adr = 0;
    s.orig_mrz_mod[m].base_adr = 0;
  }
  return result;
}

}  // namespace

void mrz_scan_cards() {
  LibraryState& s = state();
  for (int m = 0; m < kModules; ++m) {
    const auto i = static_cast<std::size_t>(m);
    // A card left open or claimed by an earlier session is released first.
    release_module_card(static_cast<short>(m));
    s.mrz_mod[i] = MRZModInfo{};
    s.mrz_mod[i].module_type = -1;
    s.mrz_mod[i].bus_number = -1;
    s.mrz_mod[i].slot_number = -1;
    s.mrz_mod[i].init_status = MRZ_INIT_NOT_DONE;
    s.mrz[i] = MRZdata{};
    s.mrz_priv[i] = MRZpriv{};
    s.sc_info[i] = MRZScanInfo{};
    s.enumerated[i] = LibraryState::EnumeratedCard{};
    s.opened[i] = false;
  }
  s.enumerated_cards = 0;
  s.unidentified_cards = 0;

  // Every card with the cards' identity is counted, also one that could not
  // be opened to tell its kind: such a card may be an MRZ-400, and is one
  // that cannot be identified.
  hw::CountedCard counted[hw::kMaxListedCards];
  s.no_of_modules = hw::CountCardsOfKind(hw::kCardTypeMrz, counted);
  if (s.no_of_modules > static_cast<uint32_t>(kModules)) s.no_of_modules = kModules;
  s.orig_mrz_mod = s.mrz_mod;
  if (s.no_of_modules == 0) return;

  const std::size_t count = s.no_of_modules;
  std::array<FoundCard, kModules> cards{};
  for (std::size_t i = 0; i < kModules; ++i) s.MRZcardNum[i] = i < count ? counted[i].card_index : 0xFFFFFFFFu;
  for (std::size_t i = 0; i < count; ++i) {
    FoundCard& c = cards[i];
    c.card_index = counted[i].card_index;
    c.slot = counted[i].slot;
    if (!counted[i].opened) {
      c.cause = Unidentified::kNotOpened;
      std::memcpy(c.why, counted[i].why, sizeof c.why);
      continue;
    }
    // A field that holds no number is read all the same: serial 0, the
    // same at every scan.
    read_serial_number(static_cast<short>(i), &c.slot, &c.serial, c.text, &c.version, &c.cause);
    c.text[sizeof c.text - 1] = '\0';
    if (c.cause == Unidentified::kNotOpened) hw::CopyLastOpenError(c.why);
  }
  s.MRZcardNum.fill(0);

  // Identified cards by ascending serial number, then the others; the
  // first found wins a tie.
  const auto before = [](const FoundCard& a, const FoundCard& b) {
    if (a.identified() != b.identified()) return a.identified();
    return a.identified() && a.serial < b.serial;
  };
  for (std::size_t k = 0; k < count; ++k) {
    FoundCard* best = nullptr;
    for (std::size_t i = 0; i < count; ++i) {
      if (cards[i].numbered) continue;
      if (best == nullptr || before(cards[i], *best)) best = &cards[i];
    }
    best->numbered = true;
    MRZModInfo& e = s.mrz_mod[k];
    LibraryState::EnumeratedCard& found = s.enumerated[k];
    if (!best->identified()) {
      ++s.unidentified_cards;
      best->serial = 0;
      best->text[0] = '\0';
    }
    s.MRZcardNum[k] = best->card_index;
    std::memcpy(e.serial_no, best->text, sizeof e.serial_no);
    s.MRZ_FPGA_ver[k] = best->version;
    e.slot_number = static_cast<int16_t>(best->slot.slot);
    e.bus_number = static_cast<int16_t>(best->slot.bus);
    e.module_type = MRZ_MODULE_TYPE;
    found.present = true;
    found.identified = best->identified();
    found.card_index = best->card_index;
    found.slot = best->slot;
    found.serial = best->serial;
    std::memcpy(found.serial_text, best->text, sizeof found.serial_text);
    found.fpga_version = best->version;
    found.bus_number = e.bus_number;
    found.slot_number = e.slot_number;
    found.cause = best->cause;
    std::memcpy(found.why, best->why, sizeof found.why);
  }
  s.enumerated_cards = static_cast<uint32_t>(count);
  s.orig_mrz_mod = s.mrz_mod;
}

std::string unidentified_card_text(const LibraryState::EnumeratedCard& card) {
  std::string cause;
  switch (card.cause) {
    case Unidentified::kNo:
      return {};
    case Unidentified::kNotOpened:
      cause = std::string("the card cannot be opened: ") + (card.why[0] != '\0' ? card.why : "no reason given");
      break;
    case Unidentified::kNoAddress:
      cause = "its registers or its curve memory have no address (a BAR the system left unplaced)";
      break;
    case Unidentified::kLocks:
      cause = "its lock files cannot be had";
      break;
    case Unidentified::kBusBusy:
      cause = "another program kept its two-wire bus busy beyond the wait";
      break;
    case Unidentified::kEepromSilent:
      cause = "its EEPROM did not answer the read of the serial number";
      break;
  }
  char where[64];
  std::snprintf(where, sizeof where, "mrz: the card on PCI bus %d, slot %d", card.bus_number, card.slot_number);
  return std::string(where) + " could not be identified (" + cause +
         "): no card is used, since every module number depends on it";
}

short MRZ_get_serial_number(short mod_no, unsigned int* ser_no, char* serial_no, unsigned short* fver) {
  Unidentified cause;
  return read_serial_number(mod_no, nullptr, ser_no, serial_no, fver, &cause);
}

}  // namespace mrz

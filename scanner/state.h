// Library-wide state of the scanner control library, in one place.
//
// Everything here is static storage, zero at load, one slot per module. The
// library is single-threaded: callers must not enter it from several threads.
#pragma once

#include <array>
#include <cstdint>

#include "mrz400.h"
#include "platform/kit/kit.h"

namespace mrz {

constexpr int kModules = MRZ_MAX_MODULES;
constexpr std::size_t kEepromSize = 512;

// Handle of an open card as the PCI bridge library gives it (the kit's
// device handle).
using DeviceHandle = WdcDeviceHandle;

// Kernel address or I/O port: 64-bit, except in the build for the 32-bit
// kernel driver.
using KernelAddress = WdKernelAddr;

// Per-module hardware record. Copied from the module's template whenever the
// module is opened.
struct MRZpriv {
  DeviceHandle dev_handle = nullptr;   // open card, null when not open
  void* curve_user_adr = nullptr;      // user-mode address of the curve memory
  KernelAddress curve_kernel_adr = 0;  // kernel address of the curve memory
  int16_t sim_running = 0;             // run flag kept in simulation
  uint16_t card_status = 0;            // status register as last read; bit 4 parked
  double time_step = 0;                // curve time step, seconds
  double min_line_time = 0;            // lower limit of LINE_TIME at the current zoom
  // Curve values at the middle of line and frame; the centre of the field
  // until a curve is computed, so a centred park never drives to code 0.
  uint16_t x_center = 0x8000, y_center = 0x8000;
  uint16_t x_first = 0, y_first = 0;        // first values of the loaded curves
  int16_t box_init_status = 0;              // enum tqn_init_status
  int16_t box_status = 0;                   // control-box status byte, sign-extended
  KernelAddress io_base = 0;                // register I/O base (address space 0)
  int16_t curve_loaded = 0;                 // set while the curve computation re-applies MULTIPLEX
  uint16_t saved_multiplex = 0;             // MULTIPLEX word last set by a caller
  uint16_t eep_flags = 0;                   // user calibration block flags; bit 0 factory block
  volatile uint16_t* reg_window = nullptr;  // mapped register window, or null
  int16_t mem_mapped = 0;                   // non-zero: registers through reg_window
};

// State of the two bit-banged two-wire buses: one set for the whole library.
struct TwoWireState {
  int16_t bus_module = 0;        // module whose card carries the buses
  bool card_data_level = false;  // card data line as last written (true released)
  int16_t box_kind = 0;          // box device selected: 2 registers, 0 EEPROM
  uint16_t box_size = 0;         // its size in bytes (8 or 512)
  uint8_t box_device = 0;        // its device address (0xAE or 0xA0)
  short box_register = 0;        // register that carries the box lines
  uint16_t box_clock_mask = 0, box_data_out_mask = 0, box_data_in_mask = 0;
};

struct LibraryState {
  int16_t mrz_err = 0;       // last stored status
  int16_t mrz_hardware = 0;  // enum mrz_mode
  int16_t mrz_forced_mode = 0;
  bool mrz_scan_done = false;
  bool mrz_init_called = false;
  uint32_t active_modules = 0;
  uint32_t no_of_modules = 0;
  int platform_code = 0;
  int16_t mrz_eep_delay_count = 0;  // two-wire bus delay in register reads

  std::array<MRZModInfo, kModules> mrz_mod{};       // live module table
  std::array<MRZModInfo, kModules> orig_mrz_mod{};  // the table as the card scan left it
  std::array<MRZpriv, kModules> mrz_priv{};
  std::array<MRZpriv, kModules> mrz_priv_orig{};  // templates copied at module open
  std::array<uint32_t, kModules> MRZcardNum{};    // driver card index per module
  std::array<uint16_t, kModules> MRZ_FPGA_ver{};

  std::array<MRZdata, kModules> mrz{};       // live scan parameters
  std::array<MRZdata, kModules> mrz_orig{};  // from the configuration file
  std::array<MRZScanInfo, kModules> sc_info{};
  std::array<MRZadjust, kModules> mrz_adj{};           // current calibration
  std::array<MRZadjust, kModules> mrz_adj_default2{};  // kept factory calibration
  std::array<uint8_t, kEepromSize> eep_buffer{};       // card EEPROM image (shared)

  std::array<TQNdata, kModules> tqn{};
  std::array<TQNdata, kModules> tqn_orig{};
  // Control-box EEPROM image, one per module: a save writes only the
  // bytes of that module's box.
  std::array<std::array<uint8_t, kEepromSize>, kModules> tqn_eep_buffer{};

  TwoWireState bus{};

  // Why the card scan could not identify a card (read its serial number).
  enum class Unidentified : uint8_t {
    kNo,            // identified
    kNotOpened,     // the card could not be opened (why: the bridge library's text)
    kNoAddress,     // its register space or curve memory has no address
    kLocks,         // its machine-wide lock files could not be had
    kBusBusy,       // another process kept its two-wire bus beyond the wait
    kEepromSilent,  // its EEPROM did not answer the read of the serial field
  };
  // What the card scan found for each module, kept apart from the module
  // tables (which simulation rewrites) and used at every hardware open: the
  // module opens the card at `slot` and uses it only when it is still the
  // card of `serial` (open_numbered_card, confirm_numbered_card).
  struct EnumeratedCard {
    bool present = false;       // a card is assigned to the module
    bool identified = false;    // the scan read its serial number
    uint32_t card_index = 0;    // the driver's card index at the scan
    PciCardSlot slot{};         // where the card sits: bus (with the domain), slot, function
    uint32_t serial = 0;        // its serial number, 0 when the field holds none
    char serial_text[16] = {};  // its serial text, "" when the field holds none
    uint16_t fpga_version = 0;  // read at the scan
    int16_t bus_number = -1;    // where the card sits, as the module table shows it
    int16_t slot_number = -1;
    Unidentified cause = Unidentified::kNo;
    char why[256] = {};  // the text of a failed open (the bridge library's)
  };
  std::array<EnumeratedCard, kModules> enumerated{};
  uint32_t enumerated_cards = 0;  // cards the scan numbered
  // Cards that the scan found but could not identify (one of the causes
  // above): while there is one, no card's module number is known.
  uint32_t unidentified_cards = 0;
  // The module open reached the card (its base address is valid), also
  // when its device was closed again because another process holds it.
  std::array<bool, kModules> opened{};
  // A module open has run for the module since the state was reset: its
  // entry is the library's, and in hardware mode its calls need the card's
  // claim (see owns_module()). A forked child inherits the flag, never the
  // claim.
  std::array<bool, kModules> module_open_ran{};
  // The driver handle MRZ_init started with; a module open that finds the
  // library's handle gone takes it again.
  WdDriverHandle orig_hWD = WD_NO_DRIVER_HANDLE;
};

// The one instance.
LibraryState& state();

// Puts the whole state back to what it is at load (all zero). For tests and
// for the library attach.
void reset_library_state();

// True while the library runs without touching any card.
inline bool simulation_mode() { return state().mrz_hardware == MRZ_MODE_SIMULATION; }

// True for a module number 0..3 (the 16-bit value taken as unsigned).
inline bool valid_module(short mod_no) { return static_cast<uint16_t>(mod_no) < kModules; }

// Stores status in the last-error word and returns it.
inline short store_error(short status) {
  state().mrz_err = status;
  return status;
}

// Whether this process holds module m's card now: it set the card's in-use
// bit (and holds its claim lock, unless it took the card over from a running
// program) and has not cleared it. The one answer to that question, asked
// before anything reaches a card: it comes from the record of the claim,
// kept in this process's own records (platform/runtime/process_own.h),
// which no other process has. A child, however it was made (fork(), _Fork(),
// the fork system call), holds nothing of its parent, and a process that
// receives the id of one that has ended holds nothing of it; a module whose
// claim was released holds nothing, whatever its table entry or the mode
// remember.
bool holds_card(short m);
// Records that this process has set (true) or cleared (false) the in-use bit
// of module m's card.
void note_card_claim(short m, bool held);

// Whether module m is this process's to call: asked by every call on a
// module (through the guards below). In simulation there is no card and no
// device open, and every module is the process's. In hardware mode a module
// is the process's only while it holds the module's card (holds_card): a
// forked child's inherited modules, and a module whose card was released,
// answer as modules that are not active. (An entry that no module open has
// made, as tests set one up, belongs to the process that has it.)
bool owns_module(short m);
// The module's ACTIVE word as this process sees it: 0 for a module that is
// not its own.
int16_t module_active(short m);
// The module's entry as this process sees it: a module that is not its own
// is not in use by it (in_use 0 where the table says 1).
MRZModInfo module_entry(short m);

// The argument guards shared by the exported functions, in their order.
// Each returns 0 when the call may go on, else the stored failure code.
short guard_module(short mod_no);         // -6
short guard_module_active(short mod_no);  // -6, then -8 (also for a module not this process's)

}  // namespace mrz

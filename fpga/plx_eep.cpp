/*
 * Drives a PLX bridge's serial EEPROM by toggling the clock, select and data-in bits in the upper
 * half of the CNTRL register and sampling its data-out bit, through 32-bit WDC accesses on address
 * space 0. Each public entry picks a family and calls eep_read or eep_write. These check the
 * arguments, record the handle and CNTRL offset in the module globals, and turn the byte range
 * into words with pci_eep_geometry. A Lines object then starts the operation and clocks bits out
 * and in. Every CNTRL write passes through plx_ctrl_reg and low_word, so the globals must be set
 * before Lines is used.
 */
#include "fpga/plx_eep.h"

#include <cstring>

#include "support/numeric.h"

#ifndef MRZ_PCI_EEP_PAUSE_STEPS
// Builds that do not define the pause count run no delay loop.
#define MRZ_PCI_EEP_PAUSE_STEPS 0
#endif

namespace fpga {

WdcDeviceHandle hndl = nullptr;
WdcDeviceHandle hndl54 = nullptr;
uint32_t plx_ctrl_reg = 0;
uint16_t low_word = 0;
uint32_t rd_val = 0;

const uint32_t kPciEepPauseSteps = MRZ_PCI_EEP_PAUSE_STEPS;

namespace {

// Upper-half masks of the CNTRL lines.
constexpr uint16_t kClock = 0x0100, kSelect = 0x0200, kDataIn = 0x0400, kDataOut = 0x0800;
// Clears clock, select and data-in (0x0700 together) and keeps the rest of the upper half,
// data-out included.
constexpr uint16_t kLinesLow = 0xF8FF;
constexpr int kPolls = 100;
constexpr int16_t kNoAnswer = -2;

// Volatile, so each increment is a real load and store the compiler cannot drop; this makes the
// pause take time and is what pci_eep_pause_steps_run reports.
volatile uint64_t pause_steps = 0;

enum class Family { P9050, P9054 };

struct Chip {
  uint32_t cntrl;
  uint32_t address_bits;
};

// Any chip number other than 0x9050 and 0x9054 gets CNTRL 0x50 with 8 address bits.
Chip chip_of(uint16_t plx_chip) {
  if (plx_chip == 0x9050) return {0x50, 6};
  if (plx_chip == 0x9054) return {0x6C, 8};
  return {0x50, 8};
}

void pci_eep_delay() {
  for (uint32_t i = 0; i < kPciEepPauseSteps; ++i) pause_steps = pause_steps + 1;
}

// One operation on one bridge: the family's handle and the line words.
class Lines {
 public:
  Lines(WdcDeviceHandle device, Family family) : device_(device), family_(family) {}

  // Reads all of CNTRL into rd_val and returns its upper half, where the EEPROM lines sit.
  uint16_t read_ctrl() {
    uint32_t value = 0;
    WDC_ReadAddr32(device_, 0, plx_ctrl_reg, &value);
    rd_val = value;
    return static_cast<uint16_t>(value >> 16);
  }
  void write(uint16_t upper) {
    // The lower half is always the low_word captured by start, so line changes rewrite CNTRL bits
    // 0-15 with their value from the start.
    WDC_WriteAddr32(device_, 0, plx_ctrl_reg, (static_cast<uint32_t>(upper) << 16) | low_word);
  }
  // Data-in is set together with select, then the clock is raised and lowered, with a pause after
  // each write.
  void send_bit(int bit) {
    const uint16_t v = bit != 0 ? static_cast<uint16_t>(select_ | kDataIn) : select_;
    write(v);
    pci_eep_delay();
    write(static_cast<uint16_t>(v | kClock));
    pci_eep_delay();
    write(v);
    pci_eep_delay();
  }
  void send_bits(uint32_t value, uint32_t count) {
    // Most significant bit first, and only the low count bits: send_bits(0x6, 4) sends 0, 1, 1, 0.
    for (uint32_t i = count; i-- > 0;) send_bit((value >> i) & 1u);
  }
  bool read_bit(uint16_t v) {
    // Raises the clock on top of v, lowers it again (the 9054 keeping data-in high) and samples
    // data-out after the falling edge.
    write(static_cast<uint16_t>(v | kClock));
    pci_eep_delay();
    write(family_ == Family::P9054 ? static_cast<uint16_t>(v | kDataIn) : v);
    return (read_ctrl() & kDataOut) != 0;
  }

  // Common start: CNTRL's lower half kept, the line words formed, all three
  // lines low, then chip select.
  void start() {
    // Both reads come before any write, so base_ keeps whatever the upper half held apart from the
    // three driven lines.
    low_word = static_cast<uint16_t>(read_ctrl_full());
    base_ = static_cast<uint16_t>(read_ctrl() & kLinesLow);
    select_ = static_cast<uint16_t>(base_ | kSelect);
    write(base_);
    pci_eep_delay();
    write(select_);
  }
  uint32_t read_ctrl_full() {
    read_ctrl();
    return rd_val;
  }

  uint16_t base() const { return base_; }
  uint16_t select() const { return select_; }
  Family family() const { return family_; }

 private:
  WdcDeviceHandle device_;
  Family family_;
  uint16_t base_ = 0;
  uint16_t select_ = 0;
};

// The checks every call makes before it touches anything: an open handle
// whose register space answers, a usable size and a buffer.
bool accepted(WdcDeviceHandle device, uint16_t eeprom_size, const void* buffer) {
  return device != nullptr && eeprom_size >= 2 && buffer != nullptr && WDC_AddrSpaceIsActive(device, 0) != 0;
}

int16_t eep_read(WdcDeviceHandle device, Family family, uint16_t plx_chip, uint16_t eeprom_size, int16_t startadr,
                 int16_t byte_no, uint8_t* buffer) {
  if (!accepted(device, eeprom_size, buffer)) return kNoAnswer;
  (family == Family::P9054 ? hndl54 : hndl) = device;
  const Chip chip = chip_of(plx_chip);
  // Every Lines access goes to plx_ctrl_reg, so it is set before Lines is built.
  plx_ctrl_reg = chip.cntrl;
  Lines lines(device, family);
  const PciEepGeometry g = pci_eep_geometry(eeprom_size, startadr, byte_no);
  lines.start();

  lines.send_bits(0x6, 4);  // 0, 1, 1, 0
  lines.send_bits(g.first_word, chip.address_bits);
  if (family == Family::P9054) lines.write(static_cast<uint16_t>(lines.select() | kDataIn));

  // The EEPROM answers with a 0 before the data.
  uint16_t upper = 0;
  bool answered = false;
  // Up to kPolls reads, pausing after each miss; on timeout select is dropped and -2 returned with
  // buffer untouched.
  for (int poll = 0; poll < kPolls && !answered; ++poll) {
    upper = lines.read_ctrl();
    answered = (upper & kDataOut) == 0;
    if (!answered) pci_eep_delay();
  }
  if (!answered) {
    lines.write(lines.base());
    return kNoAnswer;
  }
  for (uint32_t i = 0; i < g.words; ++i) {
    uint16_t word = 0;
    // Bits come in most significant first and each word is stored in native byte order; the clock
    // pulses are built on the upper half from the answering read.
    for (uint16_t bit = 0x8000; bit != 0; bit = static_cast<uint16_t>(bit >> 1)) {
      if (lines.read_bit(upper)) word = static_cast<uint16_t>(word | bit);
    }
    std::memcpy(buffer + 2 * i, &word, 2);
  }
  lines.write(lines.base());
  return 0;
}

int16_t eep_write(WdcDeviceHandle device, Family family, uint16_t plx_chip, uint16_t eeprom_size, int16_t startadr,
                  int16_t byte_no, const uint8_t* buffer) {
  if (!accepted(device, eeprom_size, buffer)) return kNoAnswer;
  (family == Family::P9054 ? hndl54 : hndl) = device;
  const Chip chip = chip_of(plx_chip);
  plx_ctrl_reg = chip.cntrl;
  Lines lines(device, family);
  const PciEepGeometry g = pci_eep_geometry(eeprom_size, startadr, byte_no);
  lines.start();

  lines.send_bits(0x4, 4);  // write enable: 0, 1, 0, 0, then all address bits 1
  lines.send_bits(0xFFFFFFFFu, chip.address_bits);
  int16_t result = 0;
  // Stops at the first word that does not finish. Each word gets its own select pulse, the 1, 0, 1
  // bits, its address and 16 data bits from the buffer.
  for (uint32_t i = 0; i < g.words && result == 0; ++i) {
    lines.write(lines.base());
    pci_eep_delay();
    lines.write(lines.select());
    uint16_t word = 0;
    std::memcpy(&word, buffer + 2 * i, 2);
    lines.send_bits(0x5, 3);  // 1, 0, 1
    lines.send_bits(g.first_word + i, chip.address_bits);
    lines.send_bits(word, 16);
    lines.write(lines.base());
    pci_eep_delay();
    lines.write(lines.select());
    pci_eep_delay();
    if (family == Family::P9054) lines.write(static_cast<uint16_t>(lines.select() | kDataIn));
    bool ready = false;
    // Data-out going high marks the word done; up to kPolls checks with util::QWDelay(0.001)
    // between misses.
    for (int poll = 0; poll < kPolls && !ready; ++poll) {
      ready = (lines.read_ctrl() & kDataOut) != 0;
      if (!ready) util::QWDelay(0.001);
    }
    if (!ready) result = kNoAnswer;
  }
  // Write-protect again, after a failed word too.
  lines.write(lines.base());
  pci_eep_delay();
  lines.write(lines.select());
  lines.send_bits(0x4, 3);  // 1, 0, 0
  lines.send_bits(0, 8);
  lines.write(lines.base());
  return result;
}

}  // namespace

// Total pause steps run in this process, for tests checking that the delay ran.
uint64_t pci_eep_pause_steps_run() { return pause_steps; }

PciEepGeometry pci_eep_geometry(uint16_t eeprom_size, int16_t startadr, int16_t byte_no) {
  // In int: sizes above 32769 bytes would wrap in 16 bits.
  const int start = util::lim(startadr, 0, eeprom_size - 2);
  // Start and count are taken after limiting. A start of 5 and a count of 4 give first word 5 / 2
  // = 2 and (4 + 1) / 2 = 2 words; a count of 3 also gives 2 words.
  const int count = util::lim(byte_no, 1, eeprom_size - start);
  return PciEepGeometry{static_cast<uint32_t>(start / 2), static_cast<uint32_t>((count + 1) / 2)};
}

int16_t read_pci_eep(WdcDeviceHandle plx_hndl, uint16_t plx_chip, uint16_t eeprom_size, int16_t startadr,
                     int16_t byte_no, uint8_t* buffer) {
  // The 9050 entries: read_bit leaves data-in low, and the handle is recorded in hndl.
  return eep_read(plx_hndl, Family::P9050, plx_chip, eeprom_size, startadr, byte_no, buffer);
}

int16_t write_pci_eep(WdcDeviceHandle plx_hndl, uint16_t plx_chip, uint16_t eeprom_size, int16_t startadr,
                      int16_t byte_no, const uint8_t* buffer) {
  return eep_write(plx_hndl, Family::P9050, plx_chip, eeprom_size, startadr, byte_no, buffer);
}

int16_t read_pci_eep54(WdcDeviceHandle plx_hndl, uint16_t plx_chip, uint16_t eeprom_size, int16_t startadr,
                       int16_t byte_no, uint8_t* buffer) {
  return eep_read(plx_hndl, Family::P9054, plx_chip, eeprom_size, startadr, byte_no, buffer);
}

int16_t write_pci_eep54(WdcDeviceHandle plx_hndl, uint16_t plx_chip, uint16_t eeprom_size, int16_t startadr,
                        int16_t byte_no, const uint8_t* buffer) {
  return eep_write(plx_hndl, Family::P9054, plx_chip, eeprom_size, startadr, byte_no, buffer);
}

}  // namespace fpga

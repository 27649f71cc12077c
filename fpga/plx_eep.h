// Serial configuration EEPROM of a PLX PCI 9050 or PCI 9054 bridge, read and
// written bit by bit through the four EEPROM lines of the bridge's CNTRL
// register (clock, chip select, data in, data out), over the kit's 32-bit
// register access on address space 0.
//
// Two families with the same arguments: read_pci_eep/write_pci_eep with the
// 9050 bit routines, read_pci_eep54/write_pci_eep54 with the 9054 ones,
// which hold the data-in line high while the EEPROM answers. The 54 family
// leaves its device handle in hndl54 for the FPGA download by DMA.
//
// Results: 0 success; -2 when the EEPROM does not answer a read, a word
// write does not finish, or the call is refused (null or closed handle,
// eeprom_size below 2, null buffer). One operation at a time in the process:
// the module globals are shared by both families without a lock.
#pragma once

#include <cstdint>

#include "platform/kit/kit.h"

namespace fpga {

// Module globals.
extern WdcDeviceHandle hndl;    // handle of the last accepted read_pci_eep / write_pci_eep
extern WdcDeviceHandle hndl54;  // handle of the last accepted read_pci_eep54 / write_pci_eep54
extern uint32_t plx_ctrl_reg;   // CNTRL offset in use: 0x50 or 0x6C
extern uint16_t low_word;       // CNTRL bits 0-15 as read at the start of the operation
extern uint32_t rd_val;         // the last value read from CNTRL

// `plx_chip` 0x9050: CNTRL 0x50, 6 address bits; 0x9054: CNTRL 0x6C, 8 bits;
// any other value: CNTRL 0x50, 8 bits. `eeprom_size`, `startadr` and
// `byte_no` are in bytes; `buffer` holds whole 16-bit words in native order
// (byte_no rounded up to words).
int16_t read_pci_eep(WdcDeviceHandle plx_hndl, uint16_t plx_chip, uint16_t eeprom_size, int16_t startadr,
                     int16_t byte_no, uint8_t* buffer);
int16_t write_pci_eep(WdcDeviceHandle plx_hndl, uint16_t plx_chip, uint16_t eeprom_size, int16_t startadr,
                      int16_t byte_no, const uint8_t* buffer);
int16_t read_pci_eep54(WdcDeviceHandle plx_hndl, uint16_t plx_chip, uint16_t eeprom_size, int16_t startadr,
                       int16_t byte_no, uint8_t* buffer);
int16_t write_pci_eep54(WdcDeviceHandle plx_hndl, uint16_t plx_chip, uint16_t eeprom_size, int16_t startadr,
                        int16_t byte_no, const uint8_t* buffer);

// The words an operation moves: first word address and number of words.
struct PciEepGeometry {
  uint32_t first_word;
  uint32_t words;
};
PciEepGeometry pci_eep_geometry(uint16_t eeprom_size, int16_t startadr, int16_t byte_no);

// The pause between line changes: a counting loop of this many steps (501 in
// mrz32x64, none in the other builds). pci_eep_pause_steps_run counts the
// steps run since the process started (for tests).
extern const uint32_t kPciEepPauseSteps;
uint64_t pci_eep_pause_steps_run();

}  // namespace fpga

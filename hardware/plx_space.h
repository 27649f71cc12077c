// PCI bridge library, continued: address-space descriptions, local-bus
// access through the bridge's local address spaces, the bridge's serial
// configuration EEPROM (through the PCI VPD registers and bit by bit through
// the CNTRL register) and the software reset of a PCI 9054.
//
// Every function works on a device opened by PLX_DeviceOpenBySlot (or its
// wrappers) and records its failures in the library's last-error text.
#pragma once

#include <cstdint>

#include "hardware/plx_lib.h"

namespace hw {

// Description of one address space, filled by PLX_GetAddrSpaceInfo.
struct PlxAddrSpaceInfo {
  uint32_t number;  // input: which space (BAR)
  char type[8];     // "Memory" or "I/O"
  char name[128];   // "BAR <n>"
  char range[128];  // "0x<start> - 0x<last> (<size> bytes)" or "Inactive address space"
};

// CNTRL bits.
inline constexpr uint32_t kCntrlEepClock = 1u << 24, kCntrlEepSelect = 1u << 25, kCntrlEepDataIn = 1u << 26,
                          kCntrlEepDataOut = 1u << 27, kCntrlEepPresent = 1u << 28, kCntrlReload = 1u << 29,
                          kCntrlSoftReset = 1u << 30, kCntrlVpdLock = 1u << 31;

// Number of address spaces; 0 for a bad handle.
uint32_t PLX_GetNumAddrSpaces(WdcDeviceHandle device);
// 1 filled, 0 failed (bad handle, number out of range, null record).
int PLX_GetAddrSpaceInfo(WdcDeviceHandle device, PlxAddrSpaceInfo* info);

// Local-bus access: moves the space's local window onto the local address,
// then makes the access at the window offset. Only local spaces that exist
// and are active (2-3 on a PCI 9054, 2-5 on a PCI 9050) are reached and
// every access stays inside the window; otherwise 0x2000001B.
WdStatus PLX_ReadAddrLocalBlock(WdcDeviceHandle device, uint32_t space, uint32_t local_addr, uint32_t bytes,
                                void* buffer, WdcAddrMode mode, uint32_t options);
WdStatus PLX_WriteAddrLocalBlock(WdcDeviceHandle device, uint32_t space, uint32_t local_addr, uint32_t bytes,
                                 const void* buffer, WdcAddrMode mode, uint32_t options);
WdStatus PLX_ReadAddrLocal8(WdcDeviceHandle device, uint32_t space, uint32_t local_addr, uint8_t* value);
WdStatus PLX_ReadAddrLocal16(WdcDeviceHandle device, uint32_t space, uint32_t local_addr, uint16_t* value);
WdStatus PLX_ReadAddrLocal32(WdcDeviceHandle device, uint32_t space, uint32_t local_addr, uint32_t* value);
WdStatus PLX_ReadAddrLocal64(WdcDeviceHandle device, uint32_t space, uint32_t local_addr, uint64_t* value);
WdStatus PLX_WriteAddrLocal8(WdcDeviceHandle device, uint32_t space, uint32_t local_addr, uint8_t value);
WdStatus PLX_WriteAddrLocal16(WdcDeviceHandle device, uint32_t space, uint32_t local_addr, uint16_t value);
WdStatus PLX_WriteAddrLocal32(WdcDeviceHandle device, uint32_t space, uint32_t local_addr, uint32_t value);
WdStatus PLX_WriteAddrLocal64(WdcDeviceHandle device, uint32_t space, uint32_t local_addr, uint64_t value);

// 1 when CNTRL reports a serial EEPROM; 0 otherwise or for a bad handle.
int PLX_EEPROMIsPresent(WdcDeviceHandle device);
// 1 when an EEPROM is present and the capability chain is the expected one.
int PLX_EEPROM_VPD_Validate(WdcDeviceHandle device);
// 32-bit EEPROM access through the VPD registers; offsets are byte offsets,
// multiples of 4.
WdStatus PLX_EEPROM_VPD_Read32(WdcDeviceHandle device, uint32_t offset, uint32_t* value);
WdStatus PLX_EEPROM_VPD_Write32(WdcDeviceHandle device, uint32_t offset, uint32_t value);
// EEPROM access bit by bit through CNTRL. `address_mask` is the value of the
// highest word-address bit (0x20 for 6 address bits, 0x80 for 8). 16-bit
// access at any byte offset (word = offset / 2); 32-bit at multiples of 4,
// the high word first.
WdStatus PLX_EEPROM_RT_Read16(WdcDeviceHandle device, uint32_t offset, uint16_t* value, uint16_t address_mask);
WdStatus PLX_EEPROM_RT_Write16(WdcDeviceHandle device, uint32_t offset, uint16_t value, uint16_t address_mask);
WdStatus PLX_EEPROM_RT_Read32(WdcDeviceHandle device, uint32_t offset, uint32_t* value, uint16_t address_mask);
WdStatus PLX_EEPROM_RT_Write32(WdcDeviceHandle device, uint32_t offset, uint32_t value, uint16_t address_mask);

// Software reset of a PCI 9054 with a reload of its configuration from the
// EEPROM (two waits of 5 s). Does nothing for a bad handle. Its configuration
// writes are the status word (the error bits cleared) and, with an EEPROM,
// the registers the reload sets, put back as they were right before it:
// each register alone, never the command word or any other byte beside it.
void PLX_SoftResetMaster(WdcDeviceHandle device);

}  // namespace hw

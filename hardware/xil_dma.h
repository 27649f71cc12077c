// PCI bridge library, continued: the DMA engine that cards of other vendors
// than PLX carry in their Xilinx FPGA. Address space 2 is the engine's
// register window, address space 1 the data window onto the card's local
// memory; both are reached through their user-mode mappings.
//
// Only reads from the card (into memory) run by DMA, through a descriptor
// FIFO that takes one page per entry; writes to the card are programmed
// stores through the data window.
#pragma once

#include <cstdint>

#include "hardware/plx_dma.h"

namespace hw {

// Register window offsets.
inline constexpr uint32_t kXilRun = 0x0800, kXilChannelMode = 0x0804, kXilMaxPage = 0x0810, kXilMode2 = 0x0828,
                          kXilFifo0 = 0x0900, kXilFifo1 = 0x0908, kXilFifoLength0 = 0x0A00, kXilFifoLength1 = 0x0A04,
                          kXilLocalAddr = 0x2000, kXilPageBytes = 0x2004, kXilCount = 0x2008, kXilControl = 0x200C;
inline constexpr uint32_t kXilFifoEntries = 512;
// Misses between two checkpoints of the completion poll.
inline constexpr uint32_t kXilPollCheckpoint = 10000;

// Register access: 0 success, 1 failure (null result pointer, no device or
// no register window, an access past its end), each failure with its reason
// in the bridge library's last error (PLX_GetLastErr).
int XIL_ReadReg16(WdcDeviceHandle device, uint16_t offset, uint16_t* value);
int XIL_WriteReg16(WdcDeviceHandle device, uint16_t offset, uint16_t value);
int XIL_ReadReg32(WdcDeviceHandle device, uint32_t offset, uint32_t* value);
int XIL_WriteReg32(WdcDeviceHandle device, uint32_t offset, uint32_t value);

// Locks the buffer (reads only: options with 0x20) and enters as many pages
// as the channel's FIFO takes; *entered gets their byte count.
WdStatus XIL_DMAOpen(WdcDeviceHandle device, uint32_t local_addr, void** buffer, uint32_t options, uint32_t bytes,
                     uint32_t channel, PlxDmaRecord** record, uint32_t* entered);
void XIL_DMAStart(WdcDeviceHandle device, WdDmaLock* lock);
int XIL_DMAIsDone(WdcDeviceHandle device, uint32_t expected);
int XIL_DMAPollCompletion(WdcDeviceHandle device, WdDmaLock* lock, uint32_t expected, uint32_t sleep_ms);
void XIL_DMAClose(WdcDeviceHandle device, PlxDmaRecord* record);

// Block transfers: 1 success, 0 failure.
int XIL_DMAReadBlock(WdcDeviceHandle device, int width, uint32_t local_addr, void* buffer, uint32_t bytes);
int XIL_DMARdWrBlock(WdcDeviceHandle device, int16_t space, uint32_t local_addr, void* buffer, uint32_t bytes, int read,
                     int width, int channel);

}  // namespace hw

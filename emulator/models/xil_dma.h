// Device model of a card that carries its own DMA engine in a Xilinx FPGA
// (a vendor other than PLX): a data window onto the card's local memory
// (PCI space 1), the engine's register window (PCI space 2) and a small
// register file in space 0 that nothing uses (its record: xil_dma_card.cpp).
//
// The engine reads the card's local memory into host pages whose bus
// addresses were entered into a descriptor FIFO of 512 entries, one page
// per entry with the byte count latched at 0x2004. Everything lives in one
// trivially copyable record for the bus's shared region.
#pragma once

#include <cstdint>
#include <type_traits>

#include "emulator/models/plx_bridge.h"

namespace emu {

inline constexpr uint32_t kXilVendorId = 0x10EE, kXilDeviceId = 0x0007;
inline constexpr uint32_t kXilSpace0Size = 0x100;
inline constexpr uint32_t kXilLocalSize = 0x100000;  // data window and local memory
inline constexpr uint32_t kXilRegsSize = 0x4000;     // register window
inline constexpr uint32_t kXilFifoEntries = 512;

// Register window offsets.
inline constexpr uint32_t kXilRun = 0x0800, kXilChannelMode = 0x0804, kXilMaxPage = 0x0810, kXilMode2 = 0x0828,
                          kXilFifo[2] = {0x0900, 0x0908}, kXilFifoLength[2] = {0x0A00, 0x0A04}, kXilLocalAddr = 0x2000,
                          kXilPageBytes = 0x2004, kXilCount = 0x2008, kXilControl = 0x200C;
// Control bits: enable; the reset pulse bits; done (bits 24 and 25 of a
// 32-bit read at the control offset).
inline constexpr uint32_t kXilControlEnable = 0x1, kXilControlReset = 0x14, kXilControlDone = 0x03000000;

struct XilFifoEntry {
  uint64_t bus_address;
  uint32_t bytes;
  uint32_t reserved;
};

struct XilDmaOptions {
  PlxDmaCompletion completion = PlxDmaCompletion::AtOnce;  // AfterPolls counts register reads
  uint32_t polls = 0;
  uint32_t reserved_entries = 0;  // FIFO entries held elsewhere: fewer free ones
};

struct XilDmaState {
  uint32_t regs[kXilRegsSize / 4];  // latches as written
  uint32_t completion;              // PlxDmaCompletion
  uint32_t polls;
  uint32_t reserved_entries;
  uint32_t waiting;  // polls left before a started transfer runs; 0 none
  uint32_t high_latch[2];
  uint32_t entries[2];
  uint32_t moved;     // bytes moved by the last transfer (read at 0x2008)
  uint32_t finished;  // the last transfer ran to its end
  uint32_t starts;
  uint32_t rounds_entered[2];  // entries of the last round per channel
  uint32_t abort_pending;      // set PCI status 0x2000 on the next chance
  XilFifoEntry fifo[2][kXilFifoEntries];
  uint8_t space0[kXilSpace0Size];
  uint8_t local[kXilLocalSize];
};
static_assert(std::is_trivially_copyable_v<XilDmaState>);

// With PowerOnMemory::Zeroed the record is known to be all zero: the local
// memory and the FIFOs are left untouched.
void xil_power_on(XilDmaState& st, uint8_t* config, const XilDmaOptions& opt,
                  PowerOnMemory memory = PowerOnMemory::Any);
// nullptr when a record found in a state file is one the model can run on,
// else the field that is out of range.
const char* xil_state_fault(const XilDmaState& st);
// Register window access (width 1, 2 or 4; offset inside the window).
uint64_t xil_reg_read(XilDmaState& st, uint8_t* config, uint32_t offset, unsigned width, DmaHost& host);
void xil_reg_write(XilDmaState& st, uint8_t* config, uint32_t offset, unsigned width, uint64_t value, DmaHost& host);
// Free FIFO entries of a channel now.
uint32_t xil_fifo_free(const XilDmaState& st, unsigned channel);

struct CardSpec;
// A card with the Xilinx DMA engine as a card of the emulated bus
// (xil_dma_card.cpp): vendor 0x10EE, device 0x0007.
CardSpec xil_dma_card();

}  // namespace emu

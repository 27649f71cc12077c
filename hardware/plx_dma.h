// PCI bridge library, continued: block transfers with the two DMA channels
// of a PLX PCI 9054 between a buffer in memory and the bridge's local bus.
//
// One transfer: PLX_DMAOpen (locks the buffer through the kit and programs
// the channel for one page or a chain of descriptors), PLX_DMAStart,
// PLX_DMAPollCompletion, PLX_DMAClose. The block functions run exactly this
// order in one call; devices whose vendor is not PLX go to the Xilinx DMA
// engine (xil_dma.h).
//
// Register accesses go to address space 0 (the bridge's local configuration
// registers). Failures are recorded in the library's last-error text.
#pragma once

#include <cstdint>

#include "hardware/plx_lib.h"
#include "platform/runtime/clock.h"

namespace hw {

// Options (the kit's DMA option bits).
inline constexpr uint32_t kDmaKernelBuffer = WD_DMA_KERNEL_BUFFER_ALLOC;  // 0x01: the kit allocates the buffer
inline constexpr uint32_t kDmaFromDevice = WD_DMA_FROM_DEVICE;            // 0x20: the card writes memory (read)
inline constexpr uint32_t kDmaToDevice = WD_DMA_TO_DEVICE;                // 0x40: the card reads memory (write)
inline constexpr uint32_t kDmaAddress64 = WD_DMA_ADDRESS_64;              // 0x80: 64-bit bus addresses

// Channel registers (address space 0), channel 0 / channel 1.
inline constexpr uint32_t kDmaModeReg[2] = {0x80, 0x94}, kDmaPadrReg[2] = {0x84, 0x98}, kDmaLadrReg[2] = {0x88, 0x9C},
                          kDmaSizReg[2] = {0x8C, 0xA0}, kDmaDprReg[2] = {0x90, 0xA4}, kDmaCsrReg[2] = {0xA8, 0xA9},
                          kDmaDacReg[2] = {0xB4, 0xB8}, kDmaAbortBit[2] = {0x02000000, 0x04000000};
inline constexpr uint32_t kP9054Las1ba = 0xF4;
// DMAMODE: ready input, burst-terminate input, local burst; chaining; upper
// address from the descriptor.
inline constexpr uint32_t kDmaModeBase = 0x1C0, kDmaModeChain = 0x200, kDmaModeDescHigh = 0x40000;
// PCI status (configuration offset 6): the error bits an abort leaves.
inline constexpr uint32_t kPciStatusOffset = 6;
inline constexpr uint16_t kPciStatusErrors = 0x7800;
// Descriptor stride by kernel-address width.
inline constexpr uint32_t kDmaDescStride = MRZ_KERNEL_ADDR_BITS == 64 ? 32 : 16;
// Largest chunk of the large-block functions.
inline constexpr uint32_t kDmaLargeChunk = 0x700000;
// Misses between two checkpoints of the completion poll.
inline constexpr uint32_t kDmaPollCheckpoint = 50000;

// One transfer prepared on one channel; allocated zeroed by PLX_DMAOpen,
// freed by PLX_DMAClose.
struct PlxDmaRecord {
  WdDmaLock* buffer_lock;  // the locked data buffer
  WdDmaLock* list_lock;    // the locked descriptor list; nullptr for one page
  uint32_t channel;        // as given: 0 channel 0, other channel 1
  uint32_t csr_offset;
  uint32_t mode_offset;
  uint32_t padr_offset;
  uint32_t ladr_offset;
  uint32_t dpr_offset;
  uint32_t siz_offset;
  uint32_t list_address;  // bus address of the first descriptor (16-byte aligned); 0 without a list
  uint32_t abort_mask;    // the channel's abort status bit in INTCSR
  WdDmaPage* page_list;   // filled by the scatter/gather lock; not read
};

// Non-zero: the completion poll first sleeps the caller's sleep time. 0 at
// start; nothing in the system sets it.
extern int32_t SleepDMApossible;

WdStatus PLX_DMAOpen(WdcDeviceHandle device, uint32_t local_addr, void** buffer, uint32_t options, uint32_t bytes,
                     int32_t width, uint32_t channel, PlxDmaRecord** record);
// Unlocks and frees the record; clears the device's DMA record when it is
// this one.
void PLX_DMAClose(WdcDeviceHandle device, PlxDmaRecord* record);
WdStatus PLX_DMASyncCpu(PlxDmaRecord* record);
WdStatus PLX_DMASyncIo(PlxDmaRecord* record);
// Start, done, abort and poll do nothing (0) for a null record.
void PLX_DMAStart(WdcDeviceHandle device, PlxDmaRecord* record);
// 1 when the channel's done bit is set.
int PLX_DMAIsDone(WdcDeviceHandle device, PlxDmaRecord* record);
// 1 when the channel's abort bit in INTCSR reads 0.
int PLX_DMAIsAborted(WdcDeviceHandle device, PlxDmaRecord* record);
// 1 done; 0 aborted or timed out (1.0 s from the first checkpoint).
int PLX_DMAPollCompletion(WdcDeviceHandle device, PlxDmaRecord* record, uint32_t sleep_ms);

// Block transfers: 1 success, 0 failure; a count of 0 gives 1.
int P9054_DMAReadWriteBlock(WdcDeviceHandle device, uint32_t local_addr, void* buffer, uint32_t bytes, int read,
                            int width, int channel);
int P9054_DMARdWrBlock(WdcDeviceHandle device, int16_t space, uint32_t address, void* buffer, uint32_t bytes, int read,
                       int width, int channel);
int P9054_DMAReadWriteLargeBlock(WdcDeviceHandle device, int16_t space, uint32_t address, void* buffer, uint32_t bytes,
                                 int read, int width, int channel);
int P9054_DMAReadBlock(WdcDeviceHandle device, uint32_t address, void* buffer, uint32_t bytes);
int P9054_DMAReadLargeBlock(WdcDeviceHandle device, uint32_t address, void* buffer, uint32_t bytes);

// The completion poll of both engines: after the optional sleep, polls
// `done()` until it gives true (result 1). Every `checkpoint` misses,
// `aborted()` looks for an abort and records it (result 0); from the second
// checkpoint on, more than 1.0 s after the first one ends the poll through
// `timed_out()`, which records the time-out (result 0).
template <class Done, class Aborted, class TimedOut>
int PlxPollCompletion(uint32_t sleep_ms, uint32_t checkpoint, Done&& done, Aborted&& aborted, TimedOut&& timed_out) {
  if (SleepDMApossible != 0 && sleep_ms >= 1) platform::Delay(sleep_ms / 1000.0);
  uint32_t misses = 0;
  bool started = false;
  double start = 0.0;
  for (;;) {
    if (done()) return 1;
    if (++misses < checkpoint) continue;
    misses = 0;
    if (aborted()) return 0;
    if (!started) {
      started = true;
      start = platform::Timer();
    } else if (platform::Timer() - start > 1.0) {
      timed_out();
      return 0;
    }
  }
}

// Allocates a zeroed record (nullptr when failing, and while the fault point
// kPlxDmaRecord is armed); shared with the Xilinx engine.
PlxDmaRecord* PlxAllocDmaRecord();
// The common start of an open: handle and argument checks (with
// `reads_only`, options without 0x20 are refused silently), a zeroed record
// and the buffer lock. On failure nothing is left locked or allocated.
WdStatus PlxDmaPrepare(WdcDeviceHandle device, void** buffer, uint32_t options, uint32_t bytes, bool reads_only,
                       PlxDmaRecord** record);
// The common end of a close: unlocks the buffer (a failure recorded with
// `buffer_failure`, a format taking the status and its text) and the list,
// clears the device's DMA record when it is this one, frees the record.
void PlxDmaRelease(WdcDeviceHandle device, PlxDmaRecord* record, const char* buffer_failure);
// Locks the buffer as PLX_DMAOpen does (scatter/gather or kit-allocated),
// and refuses pages beyond the reach of this build's addresses.
WdStatus PlxDmaLockBuffer(WdcDeviceHandle device, void** buffer, uint32_t options, uint32_t bytes,
                          PlxDmaRecord* record);

}  // namespace hw

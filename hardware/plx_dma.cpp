/*
 * Runs block transfers between memory and the bridge's local bus on one of two DMA channels.
 * PlxDmaPrepare checks the arguments and locks the buffer through the kit into a zeroed
 * PlxDmaRecord. PLX_DMAOpen then caches the channel's register offsets, programs either one page
 * directly or a descriptor chain built by build_chain, and publishes the record in the device
 * context under dma_mutex so the interrupt handler can sync it. PLX_DMAStart,
 * PLX_DMAPollCompletion and PLX_DMAClose follow in that order, and PlxDmaRelease withdraws the
 * record from the context before unlocking and freeing it. The block functions run that whole
 * sequence per call, and the large-block ones split the count into chunks first.
 */
#include "hardware/plx_dma.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "hardware/xil_dma.h"
#include "platform/fault/fault.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/ranges.h"

namespace hw {

// Read only by PlxPollCompletion; a non-zero value makes the poll sleep before its first look.
int32_t SleepDMApossible = 0;

namespace {

// The per-device context that holds dma_mutex and the record published by PLX_DMAOpen.
PlxDeviceContext* context_of(WdcDeviceHandle device) {
  return static_cast<PlxDeviceContext*>(WDC_GetDevContext(device));
}

// Reads a register of address space 0. v starts at 0 and the kit's status is not checked.
uint32_t read32(WdcDeviceHandle device, uint32_t offset) {
  uint32_t v = 0;
  WDC_ReadAddr32(device, 0, offset, &v);
  return v;
}
void write32(WdcDeviceHandle device, uint32_t offset, uint32_t value) { WDC_WriteAddr32(device, 0, offset, value); }

// The PCI configuration status word, which the abort check in PLX_DMAPollCompletion reads.
uint16_t pci_status(WdcDeviceHandle device) {
  uint16_t v = 0;
  WDC_PciReadCfg16(device, kPciStatusOffset, &v);
  return v;
}

// Maps the width to the mode register's code: 1 gives 0, 2 gives 1, and any other width, 4
// included, gives 3.
uint32_t width_code(int32_t width) { return width == 1 ? 0u : width == 2 ? 1u : 3u; }

// memcpy stores the word in host byte order with no alignment demand on p.
void put32(uint8_t* p, uint32_t value) { std::memcpy(p, &value, 4); }

// The descriptor list of a chained transfer: one descriptor per page.
WdStatus build_chain(WdcDeviceHandle device, PlxDmaRecord* r, uint32_t local_addr, uint32_t options) {
  // Filled by PlxDmaLockBuffer; each locked page gets one descriptor.
  const WdDmaLock* data = r->buffer_lock;
  void* list = nullptr;
  // For example, 3 pages with a 16-byte stride give 48 + 16 = 64 bytes; the extra 16 pay for the
  // alignment step below.
  const uint32_t list_bytes = data->num_pages * kDmaDescStride + 16;
  // The list is locked as one contiguous to-device buffer, so the channel reads all descriptors
  // from a single bus range.
  WdStatus status = WDC_DMAContigBufLock(device, &list, kDmaToDevice, list_bytes, &r->list_lock);
  if (status != WDS_SUCCESS) {
    PlxRecordError("PLX_DMAOpen: Failed locking DMA list buffer. Error 0x%" PRIX32 " - %s\n", status, Stat2Str(status));
    return status;
  }
  // Align to 16 bytes; the list holds 16 spare bytes for this.
  const uint32_t m = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(list) % 16);
  // An address with m = 8 moves the start 8 bytes. With m = 0 the start moves a full 16, so the
  // descriptors end exactly at list_bytes and stay inside the lock.
  auto* at = static_cast<uint8_t*>(list) + (16 - m);
  // Shifted by the same 16 - m as `at`, so list_address names the aligned first descriptor.
  const uint64_t list_bus = r->list_lock->pages[0].physical + 16 - m;
  // The check covers the whole span from the first page's bus address to the list's end, not only
  // the first descriptor.
  if (!platform::RunBelow4G(r->list_lock->pages[0].physical, uint64_t{16 - m} + list_bytes)) {
    // DMADPR holds 32 bits: a list above 4 GB cannot be reached.
    PlxRecordError("PLX_DMAOpen: DMA list at bus address 0x%" PRIX64 " is beyond 4 GB\n", list_bus);
    // The list lock stays in r, and the PLX_DMAClose that PLX_DMAOpen calls on this status unlocks
    // it.
    return kPlxInvalidParameter;
  }
  r->list_address = static_cast<uint32_t>(list_bus);
  const bool reading = (options & kDmaFromDevice) != 0;
  uint32_t local = local_addr;
  for (uint32_t i = 0; i < data->num_pages; ++i) {
    const WdDmaPage& page = data->pages[i];
    uint8_t* d = at + i * kDmaDescStride;
    // Holds the next descriptor's bus address with bit 0 set; list_address 0x1000 and stride 16
    // give 0x1011 for descriptor 0. Bit 3 is added for reads, as the single-page path writes 8 to
    // DPR, and bit 1 is set only on the last descriptor.
    uint32_t next = (r->list_address + (i + 1) * kDmaDescStride) | 1u;
    if (reading) next |= 8u;
    if (i + 1 == data->num_pages) next |= 2u;
    // The descriptor words are the PCI address low word, local address, byte count and next
    // pointer; with a 32-byte stride the high PCI word follows at offset 16.
    put32(d + 0, static_cast<uint32_t>(page.physical));
    put32(d + 4, local);
    put32(d + 8, page.bytes);
    put32(d + 12, next);
    if (kDmaDescStride == 32) put32(d + 16, static_cast<uint32_t>(page.physical >> 32));
    // Local addresses advance by each page's size, so the pages land back to back: pages of 4096
    // and 100 bytes at local 0x200 go to 0x200 and 0x1200.
    local += page.bytes;
  }
  return WDS_SUCCESS;
}

}  // namespace

// calloc leaves both lock pointers null, which PlxDmaPrepare, PlxDmaRelease and PLX_DMAClose test.
PlxDmaRecord* PlxAllocDmaRecord() {
  if (platform::fault::fails(platform::fault::Point::kPlxDmaRecord)) return nullptr;
  return static_cast<PlxDmaRecord*>(std::calloc(1, sizeof(PlxDmaRecord)));
}

WdStatus PlxDmaLockBuffer(WdcDeviceHandle device, void** buffer, uint32_t options, uint32_t bytes,
                          PlxDmaRecord* record) {
  // Without kDmaKernelBuffer the caller's buffer is locked scatter/gather. With it, the kit
  // allocates a contiguous buffer and stores its address through buffer.
  WdStatus status = (options & kDmaKernelBuffer) == 0
                        ? WDC_DMASGBufLock(device, *buffer, options, bytes, &record->buffer_lock, &record->page_list)
                        : WDC_DMAContigBufLock(device, buffer, options, bytes, &record->buffer_lock);
  if (status != WDS_SUCCESS) {
    PlxRecordError("PLX_DMAOpen: Failed locking a DMA buffer. Error 0x%" PRIX32 " - %s\n", status, Stat2Str(status));
    return status;
  }
  // 64-bit builds skip this check, because PLX_DMAOpen writes the high address word to the DAC
  // register.
  if (MRZ_KERNEL_ADDR_BITS == 32) {
    // The 32-bit request set carries 32-bit bus addresses only: a page above
    // 4 GB would be cut to another address.
    for (uint32_t i = 0; i < record->buffer_lock->num_pages; ++i) {
      const WdDmaPage& page = record->buffer_lock->pages[i];
      if (!platform::RunBelow4G(page.physical, page.bytes)) {
        PlxRecordError("PLX_DMAOpen: DMA page %" PRIu32 " at bus address 0x%" PRIX64
                       " is beyond 4 GB, out of reach of 32-bit addresses\n",
                       i, page.physical);
        // buffer_lock stays set on this path; PlxDmaPrepare unlocks it.
        return kPlxInvalidParameter;
      }
    }
  }
  return WDS_SUCCESS;
}

WdStatus PlxDmaPrepare(WdcDeviceHandle device, void** buffer, uint32_t options, uint32_t bytes, bool reads_only,
                       PlxDmaRecord** out) {
  PlxTrace("PLX_DMAOpen entered. Device handle: 0x%s\n", FormatPointer(device).text);
  // The checks run in order: handle, buffer pointer, direction under reads_only, then byte count.
  // Only the direction refusal records no error text.
  if (!PlxCheckHandle(device, "PLX_DMAOpen")) return kPlxInvalidParameter;
  if (buffer == nullptr) {
    PlxRecordError("PLX_DMAOpen: Error - NULL DMA buffer pointer\n");
    return kPlxInvalidParameter;
  }
  if (reads_only && (options & kDmaFromDevice) == 0) return kPlxInvalidParameter;
  if (bytes == 0) {
    // Nothing to move: a descriptor of -1 bytes would follow.
    PlxRecordError("PLX_DMAOpen: Error - DMA byte count of 0\n");
    return kPlxInvalidParameter;
  }
  PlxDmaRecord* r = PlxAllocDmaRecord();
  if (r == nullptr) {
    PlxRecordError("PLX_DMAOpen: Failed allocating memory for PLX DMA struct\n");
    return kPlxNoResources;
  }
  // 64-bit builds always ask the kit for 64-bit bus addresses.
  if (MRZ_KERNEL_ADDR_BITS == 64) options |= kDmaAddress64;
  if (WdStatus status = PlxDmaLockBuffer(device, buffer, options, bytes, r); status != WDS_SUCCESS) {
    // A lock that succeeded but failed the 4 GB check still holds the buffer, so it is unlocked
    // before the record is freed.
    if (r->buffer_lock != nullptr) WDC_DMABufUnlock(r->buffer_lock);
    std::free(r);
    return status;
  }
  *out = r;
  return WDS_SUCCESS;
}

void PlxDmaRelease(WdcDeviceHandle device, PlxDmaRecord* record, const char* buffer_failure) {
  // The interrupt handler syncs the device's DMA record on the kit's thread:
  // taken out of its reach first, after a sync under way has ended.
  if (auto* context = context_of(device); context != nullptr) {
    // Taking the mutex waits out a PlxIntHandlerDma sync in progress. After the record is cleared,
    // the handler finds no record and cannot sync a buffer being unlocked below.
    std::lock_guard lock(context->dma_mutex);
    if (context->dma == record) context->dma = nullptr;
  }
  if (record->buffer_lock != nullptr) {
    WdStatus status = WDC_DMABufUnlock(record->buffer_lock);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // buffer_failure is the caller's format, so the format warning is switched off around this
    // call only.
    if (status != WDS_SUCCESS) PlxRecordError(buffer_failure, status, Stat2Str(status));
#pragma GCC diagnostic pop
  }
  if (record->list_lock != nullptr) {
    WdStatus status = WDC_DMABufUnlock(record->list_lock);
    if (status != WDS_SUCCESS) {
      PlxRecordError("PLX_DMAClose: Failed unlocking DMA list buffer. Error 0x%" PRIX32 " - %s\n", status,
                     Stat2Str(status));
    }
  }
  // The record is freed whether or not the unlocks succeeded.
  std::free(record);
}

WdStatus PLX_DMAOpen(WdcDeviceHandle device, uint32_t local_addr, void** buffer, uint32_t options, uint32_t bytes,
                     int32_t width, uint32_t channel, PlxDmaRecord** record) {
  PlxDmaRecord* r = nullptr;
  // reads_only is false, so either direction is accepted.
  if (WdStatus status = PlxDmaPrepare(device, buffer, options, bytes, false, &r); status != WDS_SUCCESS) {
    return status;
  }
  // Any non-zero channel selects channel 1's registers, so channel 5 gives index 1; the raw value
  // stays in r->channel.
  const unsigned ch = channel == 0 ? 0 : 1;
  r->channel = channel;
  r->csr_offset = kDmaCsrReg[ch];
  r->mode_offset = kDmaModeReg[ch];
  r->padr_offset = kDmaPadrReg[ch];
  r->ladr_offset = kDmaLadrReg[ch];
  r->dpr_offset = kDmaDprReg[ch];
  r->siz_offset = kDmaSizReg[ch];
  r->abort_mask = kDmaAbortBit[ch];
  // The chaining and high-descriptor bits are added below only when a list is built.
  uint32_t mode = kDmaModeBase | width_code(width);
  const bool reading = (options & kDmaFromDevice) != 0;
  const WdDmaLock* lock = r->buffer_lock;
  // A single page goes straight into the channel registers, with no list address in DPR. No
  // descriptor memory is locked, so list_lock stays null.
  if (lock->num_pages == 1) {
    const WdDmaPage& page = lock->pages[0];
    write32(device, r->mode_offset, mode);
    write32(device, r->padr_offset, static_cast<uint32_t>(page.physical));
    write32(device, r->ladr_offset, local_addr);
    write32(device, r->siz_offset, page.bytes);
    write32(device, r->dpr_offset, reading ? 8u : 0u);
    // 64-bit builds put the page's high 32 address bits into the channel's DAC register.
    if (MRZ_KERNEL_ADDR_BITS == 64) write32(device, kDmaDacReg[ch], static_cast<uint32_t>(page.physical >> 32));
  } else {
    if (WdStatus status = build_chain(device, r, local_addr, options); status != WDS_SUCCESS) {
      // Close also unlocks any list lock that build_chain left behind.
      PLX_DMAClose(device, r);
      return status;
    }
    mode |= kDmaModeChain;
    if (MRZ_KERNEL_ADDR_BITS == 64) mode |= kDmaModeDescHigh;
    write32(device, r->mode_offset, mode);
    // DPR points at the first descriptor with bit 0 set, matching each descriptor's next field.
    write32(device, r->dpr_offset, r->list_address | 1u);
    // Syncs the descriptors the CPU just wrote before the channel can fetch them.
    WDC_DMASyncCpu(r->list_lock);
  }
  *record = r;
  // Published last, once every register is set, under the mutex shared with PlxIntHandlerDma and
  // PlxDmaRelease. A later open on the same device replaces the record held there.
  PlxDeviceContext* context = context_of(device);
  std::lock_guard guard(context->dma_mutex);
  context->dma = r;
  return WDS_SUCCESS;
}

void PLX_DMAClose(WdcDeviceHandle device, PlxDmaRecord* record) {
  PlxTrace("PLX_DMAClose entered. Device handle: 0x%s\n", FormatPointer(device).text);
  if (!PlxCheckHandle(device, "PLX_DMAClose")) return;
  if (record == nullptr) {
    PlxRecordError("PLX_DMAClose: NULL DMA handle (device handle 0x%s)\n", FormatPointer(device).text);
    return;
  }
  // A record without a buffer lock is still released and freed.
  if (record->buffer_lock == nullptr) PlxTrace("PLX_DMAClose: DMA is not locked\n");
  PlxDmaRelease(device, record, "PLX_DMAClose: Failed unlocking DMA buffer. Error 0x%" PRIX32 " - %s\n");
}

WdStatus PLX_DMASyncCpu(PlxDmaRecord* record) {
  // Start calls this sync on the buffer before the channel runs.
  return record == nullptr ? kPlxInvalidParameter : WDC_DMASyncCpu(record->buffer_lock);
}

WdStatus PLX_DMASyncIo(PlxDmaRecord* record) {
  return record == nullptr ? kPlxInvalidParameter : WDC_DMASyncIo(record->buffer_lock);
}

void PLX_DMAStart(WdcDeviceHandle device, PlxDmaRecord* record) {
  if (record == nullptr) return;
  PLX_DMASyncCpu(record);
  // For chained transfers DPR is rewritten with the list head before every start, so a restarted
  // record begins at its first descriptor.
  if (record->list_lock != nullptr) write32(device, record->dpr_offset, record->list_address | 1u);
  // The CSR byte write comes after the buffer sync above.
  WDC_WriteAddr8(device, 0, record->csr_offset, 3);
}

int PLX_DMAIsDone(WdcDeviceHandle device, PlxDmaRecord* record) {
  if (record == nullptr) return 0;
  uint8_t csr = 0;
  WDC_ReadAddr8(device, 0, record->csr_offset, &csr);
  // Tests bit 0x10 of the channel's CSR byte.
  return (csr & 0x10) != 0 ? 1 : 0;
}

int PLX_DMAIsAborted(WdcDeviceHandle device, PlxDmaRecord* record) {
  if (record == nullptr) return 0;
  return (read32(device, kP9054Intcsr) & record->abort_mask) == 0 ? 1 : 0;
}

int PLX_DMAPollCompletion(WdcDeviceHandle device, PlxDmaRecord* record, uint32_t sleep_ms) {
  if (record == nullptr) return 0;
  uint32_t intcsr = 0;
  uint16_t status = 0;
  // Done is tested on every spin. At each 50000th miss the abort check runs, and from the second
  // checkpoint on the 1.0 s time-out applies.
  const int result = PlxPollCompletion(
      sleep_ms, kDmaPollCheckpoint, [&] { return PLX_DMAIsDone(device, record) != 0; },
      [&] {
        intcsr = read32(device, kP9054Intcsr);
        status = pci_status(device);
        // An abort counts only when the channel's abort bit in INTCSR reads 0 and at least one PCI
        // status error bit of 0x7800 is set; otherwise polling goes on.
        if ((intcsr & record->abort_mask) != 0 || (status & kPciStatusErrors) == 0) return false;
        // PCI status error bits clear when written with 1, so writing the set ones back clears
        // them; the second read shows the result in the error text.
        WDC_PciWriteCfg16(device, kPciStatusOffset, static_cast<uint16_t>(status & kPciStatusErrors));
        const uint16_t again = pci_status(device);
        PlxRecordError(
            "Transfer aborted !! - PCI reg. 6 = 0x%04x, 2nd read PCI reg. 6 = 0x%04x, PLX reg. 0x68 = 0x%08x\n", status,
            again, intcsr);
        return true;
      },
      [&] {
        // The values logged are those read at the last checkpoint.
        PlxRecordError("Timeout ( 1.0 sec ) in DMA Transfer !! - PCI reg. 6 = 0x%04x, PLX reg. 0x68 = 0x%08x\n", status,
                       intcsr);
      });
  // The buffer is synced for every outcome: done, aborted or timed out.
  PLX_DMASyncIo(record);
  return result;
}

namespace {

// Open, start, poll, close at a local address.
int run_block(WdcDeviceHandle device, uint32_t local_addr, void* buffer, uint32_t bytes, int read, int width,
              int channel, uint32_t sleep_ms) {
  PlxDmaRecord* record = nullptr;
  // A local copy, so PLX_DMAOpen's pointer argument never changes the caller's variable; these
  // options never include kDmaKernelBuffer.
  void* b = buffer;
  WdStatus status = PLX_DMAOpen(device, local_addr, &b, read != 0 ? kDmaFromDevice : kDmaToDevice, bytes, width,
                                static_cast<uint32_t>(channel), &record);
  // When the open fails there is nothing to start or close, and the result is 0.
  if (status != WDS_SUCCESS || record == nullptr) return 0;
  PLX_DMAStart(device, record);
  const int result = PLX_DMAPollCompletion(device, record, sleep_ms);
  // Closed whatever the poll returned.
  PLX_DMAClose(device, record);
  return result;
}

// Gives the optional first sleep in milliseconds. 1,400,000 bytes give 20 ms at width 2 and 10 ms
// at other widths; counts under 70,000 or 140,000 give 0, and then no sleep happens.
uint32_t sleep_for(uint32_t bytes, int width) { return width == 2 ? bytes / 70000 : bytes / 140000; }

uint32_t local_base(WdcDeviceHandle device, int16_t space) {
  // Any non-zero space reads local space 1's base register, otherwise space 0's. Bit 0 is cleared,
  // and callers add their offset.
  return read32(device, space != 0 ? kP9054Las1ba : kP9054Las0ba) & ~1u;
}

}  // namespace

int P9054_DMAReadWriteBlock(WdcDeviceHandle device, uint32_t local_addr, void* buffer, uint32_t bytes, int read,
                            int width, int channel) {
  // A zero count returns before any handle check or lock.
  if (bytes == 0) return 1;
  // Uses local_addr as given, with no handle check and no vendor dispatch.
  return run_block(device, local_addr, buffer, bytes, read, width, channel, sleep_for(bytes, width));
}

int P9054_DMARdWrBlock(WdcDeviceHandle device, int16_t space, uint32_t address, void* buffer, uint32_t bytes, int read,
                       int width, int channel) {
  if (bytes == 0) return 1;
  if (!PlxCheckHandle(device, "P9054_DMARdWrBlock")) return 0;
  // Non-PLX vendors get the Xilinx engine with the arguments unchanged.
  if (device->vendor_id != kPlxVendorId) {
    return XIL_DMARdWrBlock(device, space, address, buffer, bytes, read, width, channel);
  }
  return run_block(device, local_base(device, space) + address, buffer, bytes, read, width, channel,
                   sleep_for(bytes, width));
}

int P9054_DMAReadBlock(WdcDeviceHandle device, uint32_t address, void* buffer, uint32_t bytes) {
  if (bytes == 0) return 1;
  if (!PlxCheckHandle(device, "P9054_DMAReadBlock")) return 0;
  // Reads from local space 1 at width 2 on channel 0, while the Xilinx path is given space 2.
  if (device->vendor_id != kPlxVendorId) return XIL_DMAReadBlock(device, 2, address, buffer, bytes);
  return run_block(device, local_base(device, 1) + address, buffer, bytes, 1, 2, 0, bytes / 70000);
}

namespace {

template <class F>
int in_chunks(uint32_t address, void* buffer, uint32_t bytes, F&& one) {
  // A zero count reaches one() with 0, which the block functions answer with 1.
  if (bytes <= kDmaLargeChunk) return one(address, buffer, bytes);
  int result = 1;
  auto* at = static_cast<uint8_t*>(buffer);
  // With 0x1000000 bytes, the chunks are 0x700000, 0x700000 and 0x200000 at offsets 0, 0x700000
  // and 0xE00000. The loop stops after the first chunk that returns 0 and returns that 0.
  for (uint32_t done = 0; done < bytes && result != 0;) {
    const uint32_t n = bytes - done < kDmaLargeChunk ? bytes - done : kDmaLargeChunk;
    result = one(address + done, at + done, n);
    done += n;
  }
  return result;
}

}  // namespace

int P9054_DMAReadWriteLargeBlock(WdcDeviceHandle device, int16_t space, uint32_t address, void* buffer, uint32_t bytes,
                                 int read, int width, int channel) {
  // Each chunk runs a full P9054_DMARdWrBlock, including its handle check and vendor dispatch.
  return in_chunks(address, buffer, bytes, [&](uint32_t a, void* b, uint32_t n) {
    return P9054_DMARdWrBlock(device, space, a, b, n, read, width, channel);
  });
}

int P9054_DMAReadLargeBlock(WdcDeviceHandle device, uint32_t address, void* buffer, uint32_t bytes) {
  return in_chunks(address, buffer, bytes,
                   [&](uint32_t a, void* b, uint32_t n) { return P9054_DMAReadBlock(device, a, b, n); });
}

}  // namespace hw

/*
 * Drives the DMA engine of the card's FPGA through its memory-mapped register window (address
 * space 2) and moves data through the data window (address space 1). The register accessors check
 * each access against the mapped window size and put every failure into the bridge library's last
 * error. A read block has its unaligned head and odd tail copied by the processor. The middle runs
 * through repeated Open, Start, PollCompletion and Close rounds, each round entering as many pages
 * as the FIFO has free entries. Writes to the card are plain stores through the data window.
 */
#include "hardware/xil_dma.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdlib>

#include "platform/runtime/clock.h"
#include "platform/runtime/ranges.h"

namespace hw {
namespace {

// The mapping of an address space and its size; nullptr when not mapped.
volatile uint8_t* window(WdcDeviceHandle device, uint32_t space, uint64_t* size) {
  // Returns nullptr when the index is past the device's own space count or the fixed array, when
  // the space is not memory-mapped, or when it has no user-mode address; `*size` is written only
  // on success.
  if (device == nullptr || space >= device->num_spaces || space >= WDC_MAX_ADDR_SPACES) return nullptr;
  const WdcAddrSpace& s = device->spaces[space];
  if (s.is_memory == 0 || s.user_addr == 0) return nullptr;
  *size = s.size;
  return reinterpret_cast<volatile uint8_t*>(s.user_addr);
}

// The register of `width` bytes at `offset` in the register window
// (address space 2), or nullptr with the reason in the bridge library's last
// error, said for `entry`.
volatile uint8_t* register_at(const char* entry, WdcDeviceHandle device, uint32_t offset, uint32_t width) {
  if (device == nullptr) {
    PlxRecordError("%s: NULL device handle\n", entry);
    return nullptr;
  }
  uint64_t size = 0;
  volatile uint8_t* base = window(device, 2, &size);
  if (base == nullptr) {
    PlxRecordError("%s: no register window (address space 2 is not mapped)\n", entry);
    return nullptr;
  }
  // The whole access of `width` bytes must fit below the window size, so a 4-byte access at the
  // last 2 bytes of the window is refused rather than partly done.
  if (!platform::RunInside(offset, width, size)) {
    PlxRecordError("%s: %" PRIu32 " bytes at offset 0x%" PRIX32 " lie outside the register window (0x%" PRIX64
                   " bytes)\n",
                   entry, width, offset, size);
    return nullptr;
  }
  return base + offset;
}

// Register reads that ignore failure: a register that cannot be read gives 0. reg16 narrows the
// offset to 16 bits, which the register offsets used here fit.
uint32_t reg32(WdcDeviceHandle device, uint32_t offset) {
  uint32_t v = 0;
  XIL_ReadReg32(device, offset, &v);
  return v;
}
uint16_t reg16(WdcDeviceHandle device, uint32_t offset) {
  uint16_t v = 0;
  XIL_ReadReg16(device, static_cast<uint16_t>(offset), &v);
  return v;
}

uint16_t pci_status(WdcDeviceHandle device) {
  uint16_t v = 0;
  WDC_PciReadCfg16(device, kPciStatusOffset, &v);
  return v;
}

uint32_t page_size() {
  const long size = sysconf(_SC_PAGESIZE);
  // Falls back to 4096 when sysconf fails or gives a non-positive size.
  return size > 0 ? static_cast<uint32_t>(size) : 4096u;
}

// Processor copies out of the data window.
void copy16(volatile uint8_t* data, uint32_t local, uint8_t* out, uint32_t words) {
  // Each word is split into bytes lowest first, so `out` needs no alignment; the window is read
  // only with whole 16- or 32-bit accesses.
  for (uint32_t i = 0; i < words; ++i) {
    const uint16_t v = WdWindowRead16(data + local + 2 * i);
    out[2 * i] = static_cast<uint8_t>(v);
    out[2 * i + 1] = static_cast<uint8_t>(v >> 8);
  }
}
void copy32(volatile uint8_t* data, uint32_t local, uint8_t* out, uint32_t dwords) {
  for (uint32_t i = 0; i < dwords; ++i) {
    const uint32_t v = WdWindowRead32(data + local + 4 * i);
    for (unsigned b = 0; b < 4; ++b) out[4 * i + b] = static_cast<uint8_t>(v >> (8 * b));
  }
}

}  // namespace

int XIL_ReadReg16(WdcDeviceHandle device, uint16_t offset, uint16_t* value) {
  if (value == nullptr) {
    PlxRecordError("XIL_ReadReg16: no place for the value read\n");
    return 1;
  }
  // The offset is rounded down to even, so 0x2003 reads the word at 0x2002; the 32-bit accessors
  // round down to a multiple of 4 the same way.
  volatile uint8_t* at = register_at("XIL_ReadReg16", device, offset & ~1u, 2);
  if (at == nullptr) return 1;
  *value = WdWindowRead16(at);
  return 0;
}

int XIL_WriteReg16(WdcDeviceHandle device, uint16_t offset, uint16_t value) {
  volatile uint8_t* at = register_at("XIL_WriteReg16", device, offset & ~1u, 2);
  if (at == nullptr) return 1;
  WdWindowWrite16(at, value);
  return 0;
}

int XIL_ReadReg32(WdcDeviceHandle device, uint32_t offset, uint32_t* value) {
  if (value == nullptr) {
    PlxRecordError("XIL_ReadReg32: no place for the value read\n");
    return 1;
  }
  volatile uint8_t* at = register_at("XIL_ReadReg32", device, offset & ~3u, 4);
  if (at == nullptr) return 1;
  *value = WdWindowRead32(at);
  return 0;
}

int XIL_WriteReg32(WdcDeviceHandle device, uint32_t offset, uint32_t value) {
  volatile uint8_t* at = register_at("XIL_WriteReg32", device, offset & ~3u, 4);
  if (at == nullptr) return 1;
  WdWindowWrite32(at, value);
  return 0;
}

WdStatus XIL_DMAOpen(WdcDeviceHandle device, uint32_t local_addr, void** buffer, uint32_t options, uint32_t bytes,
                     uint32_t channel, PlxDmaRecord** record, uint32_t* entered) {
  PlxDmaRecord* r = nullptr;
  // On failure the preparation's status is returned and `*record` is left unwritten.
  if (WdStatus status = PlxDmaPrepare(device, buffer, options, bytes, true, &r); status != WDS_SUCCESS) {
    return status;
  }
  // Reset the engine.
  const uint16_t control = reg16(device, kXilControl);
  // 0xFFEA clears bits 0, 2 and 4 of the control value. The three writes clear them, set bits 2
  // and 4, then clear them again, so the engine is left with its start bit (bit 0) off until
  // XIL_DMAStart sets it.
  XIL_WriteReg16(device, kXilControl, static_cast<uint16_t>(control & 0xFFEA));
  XIL_WriteReg16(device, kXilControl, static_cast<uint16_t>(control | 0x14));
  XIL_WriteReg16(device, kXilControl, static_cast<uint16_t>(control & 0xFFEA));
  // Mode.
  const uint32_t mode = channel != 0 ? 0x20002 : 0x10001;
  XIL_WriteReg32(device, kXilMode2, mode);
  XIL_WriteReg32(device, kXilMode2, 0);
  XIL_WriteReg32(device, channel != 0 ? kXilFifoLength1 : kXilFifoLength0, 0x4000);
  XIL_WriteReg32(device, kXilChannelMode, mode);
  // Pages, as many as the FIFO takes.
  const uint32_t fifo = channel != 0 ? kXilFifo1 : kXilFifo0;
  const WdDmaLock* lock = r->buffer_lock;
  // The FIFO register is read as its free entry count, and only that many pages are entered. With
  // 600 locked pages and 512 free entries, 512 pages go in, and the caller moves the rest in a
  // later round.
  const uint32_t free_entries = reg32(device, fifo);
  const uint32_t count = lock->num_pages < free_entries ? lock->num_pages : free_entries;
  uint32_t total = 0;
  uint32_t largest = page_size();
  for (uint32_t i = 0; i < count; ++i) {
    const WdDmaPage& page = lock->pages[i];
    total += page.bytes;
    reg32(device, kXilPageBytes);
    XIL_WriteReg32(device, kXilPageBytes, page.bytes);
    reg32(device, kXilPageBytes);
    // In 64-bit builds the high half of the physical address goes to the next register first, so
    // the low-half write to the FIFO itself comes last.
    if (MRZ_KERNEL_ADDR_BITS == 64) XIL_WriteReg32(device, fifo + 4, static_cast<uint32_t>(page.physical >> 32));
    XIL_WriteReg32(device, fifo, static_cast<uint32_t>(page.physical));
    // `largest` starts at the system page size, so the max-page register holds at least page size
    // minus 1 (0xFFF for 4096).
    if (page.bytes > largest) largest = page.bytes;
  }
  XIL_WriteReg32(device, kXilLocalAddr, local_addr);
  XIL_WriteReg32(device, kXilCount, total);
  XIL_WriteReg32(device, kXilMaxPage, largest - 1);
  *record = r;
  // `total` counts only the pages entered, so it can be less than `bytes`; callers must advance by
  // it.
  if (entered != nullptr) *entered = total;
  return WDS_SUCCESS;
}

void XIL_DMAStart(WdcDeviceHandle device, WdDmaLock* lock) {
  // The buffer is synced for the device before the engine runs. Then bit 0 of control is set, and
  // the low two bits of the run register are set to 01.
  WDC_DMASyncCpu(lock);
  XIL_WriteReg16(device, kXilControl, static_cast<uint16_t>(reg16(device, kXilControl) | 1u));
  XIL_WriteReg32(device, kXilRun, (reg32(device, kXilRun) & ~3u) | 1u);
}

int XIL_DMAIsDone(WdcDeviceHandle device, uint32_t expected) {
  uint32_t count = 0, control = 0, free_entries = kXilFifoEntries;
  // A register that cannot be read is no sign of completion.
  if (XIL_ReadReg32(device, kXilCount, &count) != 0 || count < expected) return 0;
  if (XIL_ReadReg32(device, kXilControl, &control) != 0 || (control & 0x03000000u) != 0x03000000u) return 0;
  if (XIL_ReadReg32(device, kXilFifo0, &free_entries) != 0) free_entries = kXilFifoEntries;
  return free_entries >= kXilFifoEntries ? 1 : 0;
}

int XIL_DMAPollCompletion(WdcDeviceHandle device, WdDmaLock* lock, uint32_t expected, uint32_t sleep_ms) {
  uint16_t status = 0;
  const int result = PlxPollCompletion(
      sleep_ms, kXilPollCheckpoint, [&] { return XIL_DMAIsDone(device, expected) != 0; },
      [&] {
        // PCI status error bits are write-one-to-clear: writing back only the set error bits
        // clears them, and the second read shows what remains.
        status = pci_status(device);
        if ((status & kPciStatusErrors) == 0) return false;
        WDC_PciWriteCfg16(device, kPciStatusOffset, static_cast<uint16_t>(status & kPciStatusErrors));
        PlxRecordError("Transfer aborted !! - PCI reg. 6 = 0x%04x, 2nd read PCI reg. 6 = 0x%04x\n", status,
                       pci_status(device));
        return true;
      },
      [&] {
        // `status` here is the value from the last error check, 0 if none ran; the register reads
        // that follow discard their values.
        PlxRecordError("Timeout ( 1.0 sec ) in DMA Transfer !! - PCI reg. 6 = 0x%04x\n", status);
        reg32(device, kXilCount);
        reg32(device, kXilControl);
        reg32(device, kXilFifo0);
      });
  // Synced back for the processor whatever the result, so that the buffer is in a consistent state
  // before XIL_DMAClose unlocks it.
  WDC_DMASyncIo(lock);
  return result;
}

void XIL_DMAClose(WdcDeviceHandle device, PlxDmaRecord* record) {
  PlxTrace("XIL_DMAClose entered. Device handle: 0x%s\n", FormatPointer(device).text);
  if (!PlxCheckHandle(device, "XIL_DMAClose")) return;
  if (record == nullptr) {
    PlxRecordError("PLX_DMAClose: NULL DMA handle (device handle 0x%s)\n", FormatPointer(device).text);
    return;
  }
  // The engine is stopped (run bits and control bit 0 cleared) before the buffer is released, so
  // it never writes into memory that is no longer locked.
  if (record->buffer_lock != nullptr) {
    XIL_WriteReg32(device, kXilRun, reg32(device, kXilRun) & ~3u);
    XIL_WriteReg16(device, kXilControl, static_cast<uint16_t>(reg16(device, kXilControl) & ~1u));
  }
  PlxDmaRelease(device, record, "XIL_DMAClose: Failed unlocking DMA buffer. Error 0x%" PRIX32 " - %s\n");
}

int XIL_DMAReadBlock(WdcDeviceHandle device, int width, uint32_t local_addr, void* buffer, uint32_t bytes) {
  // An empty transfer succeeds without touching the device.
  if (bytes == 0) return 1;
  uint64_t window_size = 0;
  volatile uint8_t* data = window(device, 1, &window_size);
  if (data == nullptr) {
    PlxRecordError("XIL_DMAReadBlock: no data window\n");
    return 0;
  }
  // Any width other than 2 is handled as 32-bit.
  const bool narrow = width == 2;
  if (buffer == nullptr || (narrow ? bytes % 2 != 0 : bytes % 4 != 0)) {
    PlxRecordError("XIL_DMAReadBlock: Error - %" PRIu32 " bytes do not fit %d-bit words\n", bytes, narrow ? 16 : 32);
    return 0;
  }
  uint32_t local = narrow ? local_addr & ~1u : local_addr & ~3u;
  if (!platform::RunInside(local, bytes, window_size)) {
    PlxRecordError("XIL_DMAReadBlock: Error - local 0x%" PRIX32 " + %" PRIu32 " bytes beyond the data window\n",
                   local_addr, bytes);
    return 0;
  }
  auto* out = static_cast<uint8_t*>(buffer);
  const auto address = reinterpret_cast<uintptr_t>(buffer);
  // `head` is the byte count up to the buffer's next 8-byte boundary. For a narrow read into an
  // address ending in 2 it is 8 - 2 = 6; for a 32-bit read into an address ending in 4 it is 4; an
  // aligned buffer gives 8 or 0, both becoming 0.
  uint32_t head = narrow ? 8u - static_cast<uint32_t>(address & 6u) : ((address & 4u) != 0 ? 4u : 0u);
  if (head == 8) head = 0;
  // The engine needs at least 4 bytes after the head; e.g. a 32-bit read of 4 bytes into an
  // address ending in 4 is copied entirely by the processor.
  if (bytes < head + 4) {
    // Too short for the engine: the processor copies it all.
    if (narrow) {
      copy16(data, local, out, bytes / 2);
    } else {
      copy32(data, local, out, bytes / 4);
    }
    return 1;
  }
  uint32_t count = bytes;
  if (narrow) {
    copy16(data, local, out, head / 2);
    local += head;
    out += head;
    count -= head;
    // After the head, a narrow count can end in 2 bytes; that last word is copied by the processor
    // at offset count & ~3. E.g. 20 bytes with head 6 leave 14: the word at 12 is copied and 12
    // bytes go by DMA.
    if (count % 4 != 0) copy16(data, local + (count & ~3u), out + (count & ~3u), 1);
  } else if (head != 0) {
    copy32(data, local, out, 1);
    local += 4;
    out += 4;
    count -= 4;
  }
  const uint32_t dma_part = count & ~3u;
  uint32_t moved = 0;
  while (moved < dma_part) {
    PlxDmaRecord* record = nullptr;
    uint32_t entered = 0;
    void* at = out;
    WdStatus status = XIL_DMAOpen(device, local, &at, kDmaFromDevice, dma_part - moved, 0, &record, &entered);
    if (status != WDS_SUCCESS || record == nullptr) return 0;
    // No page entered means the completion wait would expect 0 bytes from an idle engine.
    if (entered == 0) {
      // The FIFO took no page: waiting for it would never end.
      PlxRecordError("XIL_DMAReadBlock: Error - the DMA FIFO has no free entry\n");
      XIL_DMAClose(device, record);
      return 0;
    }
    XIL_DMAStart(device, record->buffer_lock);
    // The poll's sleep comes from the whole request, 1,400,000 bytes giving 20 ms, whatever this
    // round's share.
    const int result = XIL_DMAPollCompletion(device, record->buffer_lock, entered, bytes / 70000);
    XIL_DMAClose(device, record);
    if (result == 0) return 0;
    moved += entered;
    local += entered;
    out += entered & ~1u;
  }
  return 1;
}

int XIL_DMARdWrBlock(WdcDeviceHandle device, int16_t space, uint32_t local_addr, void* buffer, uint32_t bytes, int read,
                     int width, int /*channel*/) {
  // A read from any space but 1 returns success with nothing read; the channel argument is never
  // used.
  if (read != 0) return space == 1 ? XIL_DMAReadBlock(device, width, local_addr, buffer, bytes) : 1;
  if (bytes == 0) return 1;
  uint64_t window_size = 0;
  volatile uint8_t* data = window(device, 1, &window_size);
  if (data == nullptr) {
    PlxRecordError("XIL_DMARdWrBlock: no data window\n");
    return 0;
  }
  if (buffer == nullptr) {
    PlxRecordError("XIL_DMARdWrBlock: Error - no buffer\n");
    return 0;
  }
  const bool narrow = width == 2;
  const uint32_t local = narrow ? local_addr & ~1u : local_addr & ~3u;
  // The length is rounded down to whole words: 7 bytes at width 4 store 4 and drop the last 3.
  const uint32_t stored = narrow ? bytes / 2 * 2 : bytes / 4 * 4;
  if (!platform::RunInside(local, stored, window_size)) {
    PlxRecordError("XIL_DMARdWrBlock: Error - local 0x%" PRIX32 " + %" PRIu32 " bytes beyond the data window\n",
                   local_addr, bytes);
    return 0;
  }
  const auto* in = static_cast<const uint8_t*>(buffer);
  if (narrow) {
    for (uint32_t i = 0; i < bytes / 2; ++i) {
      // Bytes are joined lowest first into each word, mirroring copy16 and copy32.
      WdWindowWrite16(data + local + 2 * i, static_cast<uint16_t>(in[2 * i] | in[2 * i + 1] << 8));
    }
  } else {
    for (uint32_t i = 0; i < bytes / 4; ++i) {
      const uint32_t v =
          in[4 * i] | in[4 * i + 1] << 8 | in[4 * i + 2] << 16 | static_cast<uint32_t>(in[4 * i + 3]) << 24;
      WdWindowWrite32(data + local + 4 * i, v);
    }
  }
  return 1;
}

}  // namespace hw

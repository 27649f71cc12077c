/*
 * Models a DMA engine that copies the card's local memory into host pages queued in two
 * per-channel descriptor FIFOs. Writes reach xil_reg_write: a write at a channel's FIFO offset
 * appends an entry built from that channel's latched high address word and the byte count latched
 * at kXilPageBytes. When the run bits change to 1 with the control enable bit set, start either
 * runs the transfer at once, defers it for a number of register reads, never runs it, or aborts
 * it. run copies channel 0's entries and then channel 1's, empties both FIFOs and sets finished.
 * xil_reg_read builds the FIFO free count, the moved count and the done bits from this state
 * instead of from the latched words.
 */
#include "emulator/models/xil_dma.h"

#include <cstring>

namespace emu {
namespace {

// offset / 4 drops the low two bits, so an access at 0x2005 uses the word latched at 0x2004.
uint32_t reg(const XilDmaState& st, uint32_t offset) { return st.regs[offset / 4]; }
void set_reg(XilDmaState& st, uint32_t offset, uint32_t v) { st.regs[offset / 4] = v; }

// Sets the master-abort bit in the PCI status word at config offset 6, when there are config
// bytes, and drops any pending poll count; finished is left as it was.
void abort_transfer(XilDmaState& st, uint8_t* config) {
  if (config != nullptr) {
    uint16_t status;
    std::memcpy(&status, config + 6, 2);
    status = static_cast<uint16_t>(status | kPciStatusMasterAbort);
    std::memcpy(config + 6, &status, 2);
  }
  st.waiting = 0;
}

// Copies local memory from the latched local address into the entered
// pages, channel by channel.
void run(XilDmaState& st, uint8_t* config, DmaHost& host) {
  st.waiting = 0;
  // The source address is read once, and the entries are taken back to back from it, channel 0
  // first, so the second entry starts where the first one ended.
  uint32_t local = reg(st, kXilLocalAddr);
  st.moved = 0;
  for (unsigned ch = 0; ch < 2; ++ch) {
    for (uint32_t i = 0; i < st.entries[ch]; ++i) {
      const XilFifoEntry& e = st.fifo[ch][i];
      uint8_t chunk[4096];
      for (uint32_t done = 0; done < e.bytes;) {
        const uint32_t n = e.bytes - done < sizeof chunk ? e.bytes - done : static_cast<uint32_t>(sizeof chunk);
        // Local addresses wrap modulo kXilLocalSize: a page that starts at local 0xFFFFE takes
        // 0xFFFFE, then 0xFFFFF, then 0x0.
        for (uint32_t k = 0; k < n; ++k) chunk[k] = st.local[(local + done + k) % kXilLocalSize];
        // On a failed host write the copy stops here: moved counts only the entries that were
        // done, the FIFOs keep their entries, and finished stays 0.
        if (!host.write(e.bus_address + done, chunk, n)) {
          abort_transfer(st, config);
          return;
        }
        done += n;
      }
      local += e.bytes;
      st.moved += e.bytes;
    }
    // The count of entries used in this round is kept before the channel's FIFO is emptied.
    st.rounds_entered[ch] = st.entries[ch];
    st.entries[ch] = 0;
  }
  st.finished = 1;
}

void start(XilDmaState& st, uint8_t* config, DmaHost& host) {
  // starts is counted so that a read of the control word shows done only after some transfer has
  // been started.
  ++st.starts;
  st.finished = 0;
  switch (static_cast<PlxDmaCompletion>(st.completion)) {
    case PlxDmaCompletion::AtOnce:
      run(st, config, host);
      break;
    case PlxDmaCompletion::AfterPolls:
      // In AfterPolls mode a poll count of 0 runs at once, the same as AtOnce.
      if (st.polls == 0) {
        run(st, config, host);
      } else {
        st.waiting = st.polls;
      }
      break;
    // Never leaves finished at 0, so the done bits never come.
    case PlxDmaCompletion::Never:
      break;
    case PlxDmaCompletion::Abort:
      abort_transfer(st, config);
      break;
  }
}

}  // namespace

void xil_power_on(XilDmaState& st, uint8_t* config, const XilDmaOptions& opt, PowerOnMemory memory) {
  // With Zeroed the record is already zero, which spares clearing the whole record, megabyte of
  // local memory included.
  if (memory != PowerOnMemory::Zeroed) std::memset(&st, 0, sizeof st);
  st.completion = static_cast<uint32_t>(opt.completion);
  st.polls = opt.polls;
  // Clamped so that the free count, kXilFifoEntries minus reserved, can never go below zero.
  st.reserved_entries = opt.reserved_entries < kXilFifoEntries ? opt.reserved_entries : kXilFifoEntries;
  // finished = 1 with starts still 0 reports every FIFO entry free but shows no done bits.
  st.finished = 1;
  if (config != nullptr) {
    // The status word at config offset 6 gets a fixed power-on value.
    const uint16_t status = 0x0280;
    std::memcpy(config + 6, &status, 2);
  }
}

const char* xil_state_fault(const XilDmaState& st) {
  // first_broken returns the name of the first check that fails, or nullptr when every check
  // holds.
  return first_broken({
      {"DMA completion", st.completion <= static_cast<uint32_t>(PlxDmaCompletion::Abort)},
      {"reserved FIFO entries", st.reserved_entries <= kXilFifoEntries},
      {"FIFO entries", st.entries[0] <= kXilFifoEntries && st.entries[1] <= kXilFifoEntries},
  });
}

uint32_t xil_fifo_free(const XilDmaState& st, unsigned channel) {
  // An idle engine with an empty channel reports all 512 entries free, reserved ones included;
  // otherwise reserved and queued entries are subtracted, so 12 reserved and 5 queued leave 495.
  if (st.finished != 0 && st.entries[channel] == 0) return kXilFifoEntries;
  return kXilFifoEntries - st.reserved_entries - st.entries[channel];
}

uint64_t xil_reg_read(XilDmaState& st, uint8_t* config, uint32_t offset, unsigned width, DmaHost& host) {
  const uint32_t aligned = offset & ~3u;
  // A waiting transfer counts every read of the engine's registers.
  if (st.waiting != 0 && --st.waiting == 0) run(st, config, host);
  uint32_t v = reg(st, aligned);
  if (aligned == kXilFifo[0] || aligned == kXilFifo[1]) {
    v = xil_fifo_free(st, aligned == kXilFifo[0] ? 0 : 1);
  } else if (aligned == kXilCount) {
    v = st.moved;
  } else if (aligned == kXilControl) {
    // Only the low 16 bits of the latched control word are kept; bits 24 and 25 come from the done
    // state.
    v = (v & 0xFFFFu) | (st.finished != 0 && st.starts != 0 ? kXilControlDone : 0u);
  }
  // Narrow reads take a byte lane: a 2-byte read at 0x200E shifts the word right by 16 and masks
  // 16 bits, so a finished transfer reads 0x0300 there.
  const unsigned shift = 8 * (offset & 3u);
  const uint64_t all = static_cast<uint64_t>(v) >> shift;
  return width >= 4 ? all & 0xFFFFFFFFu : all & ((1ull << (8 * width)) - 1);
}

void xil_reg_write(XilDmaState& st, uint8_t* config, uint32_t offset, unsigned width, uint64_t value, DmaHost& host) {
  const uint32_t aligned = offset & ~3u;
  const unsigned shift = 8 * (offset & 3u);
  // A 4-byte access uses the whole word whatever the low offset bits are; narrower ones mask the
  // lanes they cover, e.g. width 2 at offset 2 gives 0xFFFF0000.
  const uint32_t mask = width >= 4 ? 0xFFFFFFFFu : static_cast<uint32_t>(((1ull << (8 * width)) - 1) << shift);
  const uint32_t before = reg(st, aligned);
  const uint32_t now = (before & ~mask) | ((static_cast<uint32_t>(value) << shift) & mask);
  for (unsigned ch = 0; ch < 2; ++ch) {
    // The word after each FIFO offset (0x0904, 0x090C) latches the high half of the next bus
    // address and is not stored in regs.
    if (aligned == kXilFifo[ch] + 4) {
      st.high_latch[ch] = now;
      return;
    }
    if (aligned == kXilFifo[ch]) {
      // When the channel has no free entry the address is dropped without notice; either way the
      // high latch is cleared, so the next entry has a high half of 0 unless it is written again.
      if (xil_fifo_free(st, ch) > 0 && st.entries[ch] < kXilFifoEntries) {
        // The first entry after a finished transfer clears finished, so the free count from then
        // on also subtracts the reserved entries.
        if (st.finished != 0 && st.entries[ch] == 0) st.finished = 0;
        st.fifo[ch][st.entries[ch]++] =
            XilFifoEntry{(static_cast<uint64_t>(st.high_latch[ch]) << 32) | now, reg(st, kXilPageBytes), 0};
      }
      st.high_latch[ch] = 0;
      return;
    }
  }
  // Every other offset, control and run included, latches the merged word.
  set_reg(st, aligned, now);
  // The reset bits clear the FIFOs, the count, any pending poll count and finished; starts is
  // kept, and the bits stay latched in control.
  if (aligned == kXilControl && (now & kXilControlReset) != 0) {
    // The reset pulse empties the FIFOs and the count.
    st.entries[0] = st.entries[1] = 0;
    st.moved = 0;
    st.waiting = 0;
    st.finished = 0;
  }
  // Only a change of the run bits to the pattern 01 from some other pattern starts a transfer, so
  // writing 1 again does not restart it; the enable bit must already be set in control.
  if (aligned == kXilRun && (now & 3u) == 1u && (before & 3u) != 1u &&
      (reg(st, kXilControl) & kXilControlEnable) != 0) {
    start(st, config, host);
  }
}

}  // namespace emu

/*
 * Models the configuration logic of the FPGA as seen through its 16-bit port. A port write with
 * the clear bit resets the download and starts a clear that lasts a number of port reads, after
 * which bytes are taken. Bytes arrive either on rising clock edges at the port or through the DMA
 * sink, and both paths go through take_byte, which sets DONE on the exact final byte when the
 * header matches. After DONE, strobe edges latch a register address or write a register, which
 * port reads can then show.
 */
#include "emulator/models/xil_fpga.h"

#include <cstring>

namespace emu {
namespace {

constexpr uint32_t kForever = 0xFFFFFFFFu;

void take_byte(XilFpgaState& st, uint8_t byte) {
  // Bytes are refused and counted as lost before a clear has finished, during a clear, and after
  // DONE.
  if (st.ready == 0 || st.done != 0 || st.clearing_left != 0) {
    ++st.lost_bytes;
    return;
  }
  if (st.bytes < sizeof st.head) st.head[st.bytes] = byte;
  ++st.bytes;
  // DONE can come only on the exact last byte, and with crc_fails it never comes.
  if (st.bytes == kXilBitstreamBytes && std::memcmp(st.head, kXilSyncHead, sizeof st.head) == 0 && st.crc_fails == 0) {
    st.done = 1;
  }
}

bool rising(uint16_t before, uint16_t now, uint16_t bit) { return (now & bit) != 0 && (before & bit) == 0; }

}  // namespace

void xil_power_on(XilFpgaState& st, const XilFpgaOptions& opt) {
  std::memset(&st, 0, sizeof st);
  st.fitted = opt.fitted ? 1 : 0;
  st.port_local = opt.port_local;
  st.clear_reads = opt.clear_reads;
  st.clear_forever = opt.clear_forever ? 1 : 0;
  st.crc_fails = opt.crc_fails ? 1 : 0;
  st.done = opt.configured ? 1 : 0;
}

uint16_t xil_port_read(XilFpgaState& st) {
  ++st.port_reads;
  uint16_t v = 0;
  if (st.clearing_left != 0) {
    v |= kXilClearing;
    // The all-ones value never counts down, so clearing shows for ever.
    if (st.clearing_left != kForever && --st.clearing_left == 0) st.ready = 1;
  }
  if (st.done != 0) {
    v |= kXilDone;
    // Register data shows only in a data phase: select set with address phase and strobe clear in
    // the last word written.
    if ((st.last_write & (kXilSelect | kXilAddrPhase | kXilStrobe)) == kXilSelect) v |= st.regs[st.address & 0xFF];
  }
  return v;
}

void xil_port_write(XilFpgaState& st, uint16_t value) {
  ++st.port_writes;
  const uint16_t before = st.last_write;
  st.last_write = value;
  // The clear bit takes priority over every other bit of the same word.
  if ((value & kXilClear) != 0) {
    ++st.clears;
    st.done = 0;
    st.bytes = 0;
    std::memset(st.head, 0, sizeof st.head);
    st.ready = 0;
    st.clearing_left = st.clear_forever != 0 ? kForever : st.clear_reads;
    if (st.clearing_left == 0) st.ready = 1;
    return;
  }
  if ((value & kXilSelect) == 0) return;
  if (st.done == 0) {
    // Download mode: select and strobe, a rising configuration clock.
    if ((value & (kXilStrobe | kXilAddrPhase | kXilDma)) == kXilStrobe && rising(before, value, kXilCclk)) {
      take_byte(st, static_cast<uint8_t>(value & kXilData));
    }
    return;
  }
  if (!rising(before, value, kXilStrobe)) return;
  if ((value & kXilAddrPhase) != 0) {
    st.address = value & kXilData;
  } else {
    st.regs[st.address & 0xFF] = static_cast<uint8_t>(value & kXilData);
    ++st.reg_writes;
  }
}

bool xil_in_sink(const XilFpgaState& st, uint32_t local_address) {
  return st.fitted != 0 && local_address >= kXilDmaSinkBase && local_address - kXilDmaSinkBase < kXilDmaSinkSize;
}

void xil_sink_write(XilFpgaState& st, uint8_t byte, uint32_t width_code, uint32_t las1ba) {
  if ((st.last_write & kXilDma) == 0 || width_code != 1) {
    ++st.dma_lost;
    return;
  }
  // LAS1BA is captured at the sink's first byte since power-on, because dma_bytes is not reset by
  // a clear.
  if (st.dma_bytes++ == 0) st.dma_las1ba = las1ba;
  take_byte(st, byte);
}

}  // namespace emu

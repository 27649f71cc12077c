/*
 * Models a PCI bridge in two chip variants: its register file, the PCI configuration bytes it
 * owns, a serial EEPROM bit-banged through CNTRL, local-space accesses to RAM or an FPGA port, and
 * the 9054's two DMA channels. plx_power_on builds the register defaults and configuration header,
 * loads any EEPROM image and reloads from it. plx_reg_write stores the bytes, then restores INTCSR
 * status, applies CNTRL reset, reload and EEPROM pins through microwire_pins, and starts DMA on
 * DMACSR writes through DmaHost. plx_reg_read lets pending transfers complete after DMACSR polls
 * and merges EEPROM status into CNTRL.
 */
#include "emulator/models/plx_bridge.h"

#include <cstring>

namespace emu {
namespace {

// Done: a complete command; further clocks are ignored until deselect.
enum MwPhase : uint32_t { Deselected = 0, Idle, Opcode, Address, DataIn, ReadOut, Done };

// memcpy sidesteps alignment and aliasing rules; values move in host byte order.
uint32_t get32(const uint8_t* p, uint32_t off) {
  uint32_t v;
  std::memcpy(&v, p + off, 4);
  return v;
}
void put32(uint8_t* p, uint32_t off, uint32_t v) { std::memcpy(p + off, &v, 4); }
uint16_t get16(const uint8_t* p, uint32_t off) {
  uint16_t v;
  std::memcpy(&v, p + off, 2);
  return v;
}
void put16(uint8_t* p, uint32_t off, uint16_t v) { std::memcpy(p + off, &v, 2); }

// These are the four commands that start a programming cycle when the chip is write-enabled.
bool programs(MwOp op) { return op == MwOp::Write || op == MwOp::Erase || op == MwOp::Eral || op == MwOp::Wral; }

// Chip select dropped: a complete write, erase, ERAL or WRAL starts
// programming (when enabled); a command cut short does nothing.
void mw_finish(MicrowireState& m, int64_t now) {
  // Status-only records made while the chip was busy are logged as they stand. A complete
  // programming command changes memory only while writes are enabled, and erasing leaves 0xFFFF;
  // either way it is logged, with accepted showing the outcome. For a read, the data field keeps
  // the number of whole words clocked out. A command deselected while still taking opcode, address
  // or data bits is logged as Incomplete.
  MwCommand& c = m.current;
  if (c.op == MwOp::Ignored) {
    m.log.push(c);
  } else if (m.phase == Done && programs(c.op)) {
    if (m.write_enabled != 0) {
      if (c.op == MwOp::Write || c.op == MwOp::Erase) {
        m.mem[c.address] = c.op == MwOp::Write ? c.data : 0xFFFF;
      } else {
        for (uint32_t i = 0; i < m.words; ++i) m.mem[i] = c.op == MwOp::Wral ? c.data : 0xFFFF;
      }
      c.accepted = 1;
      m.busy_until_ns = now + m.t_wr_ns;
      ++m.programs;
    }
  } else if (m.phase == ReadOut) {
    c.data = static_cast<uint16_t>(m.streamed);
  } else if (m.phase == Opcode || m.phase == Address || m.phase == DataIn) {
    c.op = MwOp::Incomplete;
  }
  // A selection that never saw a start bit leaves no record.
  if (c.op != MwOp::Ignored && m.phase != Idle && m.phase != Deselected) m.log.push(c);
  m.phase = Deselected;
  m.dout = 1;
}

// Keeps the bit text NUL-terminated: characters past sizeof bits - 1 are dropped.
void keep_bit(MwCommand& c, uint32_t bit) {
  if (c.bit_count < sizeof c.bits - 1) c.bits[c.bit_count++] = bit != 0 ? '1' : '0';
}

// The last address bit of a command with opcode 00: the two top address
// bits choose it.
void mw_special(MicrowireState& m) {
  MwCommand& c = m.current;
  // The top two address bits pick the command. With 6 address bits, address 0b110000 gives 3,
  // which is EWEN; 0 is EWDS, 2 is ERAL, and 1 is WRAL, which goes on to take 16 data bits.
  const uint32_t top = m.address >> (m.addr_bits - 2);
  switch (top) {
    case 3:  // EWEN
    case 0:  // EWDS
      c.op = top == 3 ? MwOp::Ewen : MwOp::Ewds;
      m.write_enabled = top == 3 ? 1 : 0;
      c.accepted = 1;
      m.phase = Done;
      break;
    case 2:
      c.op = MwOp::Eral;
      m.phase = Done;
      break;
    default:
      c.op = MwOp::Wral;
      m.phase = DataIn;
      m.count = 0;
      m.shift = 0;
      break;
  }
}

void mw_clock(MicrowireState& m, int64_t now) {
  MwCommand& c = m.current;
  const uint32_t bit = m.di;
  if (microwire_busy(m, now)) {
    // A selection that meets a programming only ever shows its status.
    if (c.op != MwOp::Ignored) {
      c = MwCommand{};
      c.op = MwOp::Ignored;
    }
    keep_bit(c, bit);
    return;
  }
  if (c.op == MwOp::Ignored) {  // the programming ended while selected
    m.log.push(c);
    c = MwCommand{};
  }
  // The start bit is recorded once it is found; leading zeros in Idle are not recorded.
  if (m.phase != Idle) keep_bit(c, bit);
  switch (m.phase) {
    case Idle:
      if (bit != 0) {  // the start bit; leading zeros are ignored
        c = MwCommand{};
        keep_bit(c, 1);
        m.phase = Opcode;
        m.count = 0;
        m.opcode = 0;
        m.dout = 1;
      }
      break;
    case Opcode:
      m.opcode = (m.opcode << 1) | bit;
      if (++m.count == 2) {
        m.phase = Address;
        m.count = 0;
        m.address = 0;
      }
      break;
    case Address:
      m.address = (m.address << 1) | bit;
      if (++m.count < m.addr_bits) break;
      if (m.opcode == 0) {
        mw_special(m);
        break;
      }
      m.address &= m.words - 1;  // a 93C56 ignores its top address bit
      c.address = static_cast<uint16_t>(m.address);
      if (m.opcode == 2) {
        c.op = MwOp::Read;
        m.phase = ReadOut;
        // The last address clock puts the dummy 0 on the line. Each later rise puts the next bit,
        // from 15 down, so a whole word takes 16 more clocks.
        m.out_word = m.mem[m.address];
        m.out_bit = 15;
        m.streamed = 0;
        m.dout = 0;  // the dummy 0 before the data
      } else if (m.opcode == 1) {
        c.op = MwOp::Write;
        m.phase = DataIn;
        m.count = 0;
        m.shift = 0;
      } else {
        c.op = MwOp::Erase;
        m.phase = Done;
      }
      break;
    case DataIn:
      // Data bits arrive MSB first; the 16th completes the command.
      m.shift = (m.shift << 1) | bit;
      if (++m.count == 16) {
        c.data = static_cast<uint16_t>(m.shift);
        m.phase = Done;
      }
      break;
    case ReadOut:
      if (m.out_bit < 0) {  // sequential read: the next word follows
        m.address = (m.address + 1) & (m.words - 1);
        m.out_word = m.mem[m.address];
        m.out_bit = 15;
      }
      m.dout = (m.out_word >> m.out_bit) & 1u;
      // streamed counts a word once its bit 0 has been output.
      if (m.out_bit-- == 0) ++m.streamed;
      break;
    default:
      break;
  }
}

}  // namespace

// Gives address bits and word count per kind; any other kind, None included, gets the largest
// geometry.
MicrowireGeometry microwire_geometry(MicrowireKind kind) {
  switch (kind) {
    case MicrowireKind::C46:
      return {6, 64};
    case MicrowireKind::C56:
      return {8, 128};
    default:
      return {8, 256};
  }
}

// Zeroes the whole state, then sets a blank array of 0xFFFF and a released data-out line.
void microwire_init(MicrowireState& m, MicrowireKind kind, int64_t t_wr_ns) {
  std::memset(&m, 0, sizeof m);
  m.kind = static_cast<uint32_t>(kind);
  const MicrowireGeometry g = microwire_geometry(kind);
  m.addr_bits = g.addr_bits;
  m.words = g.words;
  for (uint16_t& w : m.mem) w = 0xFFFF;
  m.dout = 1;
  m.t_wr_ns = t_wr_ns;
}

bool microwire_busy(const MicrowireState& m, int64_t now_ns) {
  // With busy_forever set, the chip never finishes once it has programmed. With t_wr_ns 5000, an
  // end 3000 ns away counts as busy and one 9000 ns away counts as over.
  if (m.busy_forever != 0 && m.programs != 0) return true;
  // A programming never has more than a whole cycle left: an end further
  // away was stamped on another process's clock, and is over.
  return now_ns < m.busy_until_ns && m.busy_until_ns - now_ns <= m.t_wr_ns;
}

void microwire_pins(MicrowireState& m, bool cs, bool sk, bool di, int64_t now_ns) {
  // Edges are found against the pins kept from the last call. DI is stored first so that a clock
  // in this call sees it. A deselect finishes the old command before a select starts a new one. A
  // clock counts only while selected, including one that rises in the same call as the select.
  const bool cs_rise = cs && m.cs == 0, cs_fall = !cs && m.cs != 0;
  const bool sk_rise = sk && m.sk == 0;
  m.di = di ? 1 : 0;
  if (cs_fall) mw_finish(m, now_ns);
  if (cs_rise) {
    m.phase = Idle;
    m.current = MwCommand{};
    m.dout = 1;
  }
  m.cs = cs ? 1 : 0;
  m.sk = sk ? 1 : 0;
  if (cs && sk_rise) mw_clock(m, now_ns);
}

bool microwire_sample(const MicrowireState& m, int64_t now_ns) {
  uint32_t level = m.dout;
  // While the chip is selected and programming, data-out reads 0 as a busy status. With a shared
  // pin, the master's own DI level can also pull it low.
  if (m.cs != 0 && microwire_busy(m, now_ns)) level = 0;  // busy
  if (m.shared_data_pin != 0) level &= m.di;
  return level != 0;
}

// ---------------------------------------------------------------------------

namespace {

bool is54(const PlxBridgeState& st) { return st.chip == static_cast<uint32_t>(PlxChip::P9054); }
uint32_t cntrl_of(const PlxBridgeState& st) { return is54(st) ? kP54Cntrl : kP50Cntrl; }
uint32_t prot_of(const PlxBridgeState& st) { return is54(st) ? kP54ProtArea : kP50ProtArea; }
// The 9050 keeps one base register per space in consecutive dwords; the 9054 has two fixed ones.
uint32_t base_reg(const PlxBridgeState& st, uint32_t local) {
  if (is54(st)) return local == 0 ? kP54Las0ba : kP54Las1ba;
  return kP50Las0ba + 4 * local;
}
uint32_t range_reg(const PlxBridgeState& st, uint32_t local) {
  if (is54(st)) return local == 0 ? 0x00 : 0xF0;
  return 4 * local;
}
bool eeprom_fitted(const PlxBridgeState& st) { return st.eeprom.kind != static_cast<uint32_t>(MicrowireKind::None); }

// The dword of the word store at a byte offset: the high word at the lower
// word address.
uint32_t eeprom_dword(const MicrowireState& m, uint32_t byte) {
  // The word index is byte / 2, with the high word first and wrapping at the array end. Byte 0x30
  // gives mem[0x18] << 16 | mem[0x19], and byte 0x31 gives the same.
  const uint32_t w = (byte / 2) & (m.words - 1);
  return (static_cast<uint32_t>(m.mem[w]) << 16) | m.mem[(w + 1) & (m.words - 1)];
}

// What a reload takes from the EEPROM (a blank EEPROM, first word 0xFFFF,
// leaves the registers alone): dword at EEPROM byte offset -> register.
struct MapEntry {
  uint32_t eeprom;
  uint32_t reg;
};
constexpr MapEntry kMap54[] = {{0x30, 0x40}, {0x34, 0x44}, {0x38, 0xE8}};
constexpr MapEntry kMap50[] = {{0x30, 0x00}, {0x34, kP50Las0ba}, {0x38, kP50Intcsr}};

void reload(PlxBridgeState& st, uint8_t* config) {
  if (!eeprom_fitted(st) || st.eeprom.mem[0] == 0xFFFF) return;
  if (is54(st)) {
    for (const MapEntry& e : kMap54) put32(st.regs, e.reg, eeprom_dword(st.eeprom, e.eeprom));
    // Interrupt pin from the EEPROM; the line stays as the system set it.
    if (config != nullptr) config[0x3D] = static_cast<uint8_t>(eeprom_dword(st.eeprom, 0x08) >> 8);
  } else {
    for (const MapEntry& e : kMap50) put32(st.regs, e.reg, eeprom_dword(st.eeprom, e.eeprom));
  }
}

uint32_t intcsr_of(const PlxBridgeState& st) { return is54(st) ? kP54Intcsr : kP50Intcsr; }
// INTCSR bits that follow the local inputs: a reset leaves them as they are.
uint32_t input_bits(const PlxBridgeState& st) { return is54(st) ? kP54IntcsrLocalActive : kP50IntcsrStatus; }

void cntrl_changed(PlxBridgeState& st, uint8_t* config, int64_t now_ns) {
  const uint32_t off = cntrl_of(st);
  // The present and data-out bits are made up on each read, so they are never stored.
  uint32_t now = get32(st.regs, off) & ~(kCntrlDataOut | kCntrlPresent);  // read-only bits
  put32(st.regs, off, now);
  // Reset and reload act on every write that sets them (levels, not edges).
  if ((now & kCntrlReset) != 0) {
    // A reset restores the power-on defaults but keeps the value just written to CNTRL. The INTCSR
    // bits that follow the local inputs are saved first and put back after the copy.
    const uint32_t inputs = get32(st.regs, intcsr_of(st)) & input_bits(st);
    std::memcpy(st.regs, st.defaults, sizeof st.regs);
    put32(st.regs, off, now);
    put32(st.regs, intcsr_of(st), (get32(st.regs, intcsr_of(st)) & ~input_bits(st)) | inputs);
  }
  // Reload runs after reset in the same write, so the EEPROM values win over the defaults. CNTRL
  // is stored again so that the value written stays whatever the reload put there.
  if ((now & kCntrlReload) != 0) {
    reload(st, config);
    put32(st.regs, off, now);
  }
  // Each CNTRL write is one step of the EEPROM pins, so the select, clock and data-in pins are
  // bit-banged through successive writes.
  if (eeprom_fitted(st)) {
    microwire_pins(st.eeprom, (now & kCntrlSelect) != 0, (now & kCntrlClock) != 0, (now & kCntrlDataIn) != 0, now_ns);
  }
}

// The address wraps by masking with the RAM size less one.
uint8_t* ram_at(PlxBridgeState& st, uint32_t address) { return st.local_ram + (address & (kPlxLocalRamSize - 1)); }

bool fpga_port_space(const PlxBridgeState& st, uint32_t local) {
  return st.fpga.fitted != 0 && local == st.fpga.port_local;
}

}  // namespace

void plx_power_on(PlxBridgeState& st, uint8_t* config, const PlxBridgeOptions& opt, PowerOnMemory memory) {
  // A state that the caller passes as already zeroed is not cleared again.
  if (memory != PowerOnMemory::Zeroed) std::memset(&st, 0, sizeof st);
  st.chip = static_cast<uint32_t>(opt.chip);
  const uint32_t max_local = opt.chip == PlxChip::P9054 ? 2 : 4;
  // Local spaces are taken in order until the first zero size, at most two on the 9054 and four on
  // the 9050.
  for (uint32_t i = 0; i < max_local && opt.local_size[i] != 0; ++i) {
    st.local_size[i] = opt.local_size[i];
    st.local_io[i] = opt.local_io[i] ? 1 : 0;
    st.num_local = i + 1;
  }
  microwire_init(st.eeprom, opt.eeprom, opt.eeprom_t_wr_ns);
  if (opt.eeprom != MicrowireKind::None && opt.has_image) {
    std::memcpy(st.eeprom.mem, opt.image, sizeof st.eeprom.mem);
  }
  st.eeprom.busy_forever = opt.busy_forever ? 1 : 0;
  st.eeprom.shared_data_pin = opt.shared_data_pin ? 1 : 0;
  st.vpd_no_ack = opt.vpd_no_ack ? 1 : 0;
  st.write_protect_locked = opt.write_protect_locked ? 1 : 0;
  xil_power_on(st.fpga, opt.fpga);
  st.dma_completion = static_cast<uint32_t>(opt.dma_completion);
  st.dma_polls = opt.dma_polls;

  // Register defaults: each local space's range, its base at local 0 and
  // enabled; the interrupt register with the abort bits of a master high
  // (active low); a write-protect boundary of 0x30 words.
  uint8_t* d = st.defaults;
  for (uint32_t i = 0; i < st.num_local; ++i) {
    // The range register holds the size mask with its low flag bits cleared and the I/O flag in
    // bit 0. A 0x1000-byte memory space gives 0xFFFFF000; a 0x100-byte I/O space gives 0xFFFFFF01.
    const uint32_t range = ~(st.local_size[i] - 1) & (st.local_io[i] != 0 ? ~0x3u : ~0xFu);
    put32(d, range_reg(st, i), range | st.local_io[i]);
    put32(d, base_reg(st, i), 1);
  }
  if (is54(st)) {
    put32(d, kP54Intcsr, 0x07000000);
    d[kP54ProtArea] = 0x30;
  } else {
    d[kP50ProtArea] = 0x30;
  }
  std::memcpy(st.regs, st.defaults, sizeof st.regs);

  if (config != nullptr) {
    put16(config, 0x00, 0x10B5);
    put16(config, 0x02, static_cast<uint16_t>(st.chip));
    put16(config, 0x06, is54(st) ? 0x0290 : 0x0280);
    config[0x0B] = 0x06;  // bridge
    config[0x0A] = 0x80;  // other
    config[0x09] = 0x00;
    if (is54(st)) {
      // Capabilities: power management -> hot swap -> VPD.
      config[0x34] = 0x40;
      config[0x40] = 0x01;
      config[0x41] = 0x48;
      put16(config, 0x42, 0x0001);
      config[0x48] = 0x06;
      config[0x49] = 0x4C;
      config[0x4C] = 0x03;
      config[0x4D] = 0x00;
    }
  }
  // A non-blank EEPROM image overrides the defaults and the interrupt pin just set.
  reload(st, config);
}

// ---------------------------------------------------------------------------
// DMA engine of the 9054

namespace {

// True when byte reg lies inside the accessed span offset .. offset + width - 1.
bool covers(uint32_t offset, unsigned width, uint32_t reg) { return reg >= offset && reg < offset + width; }

void dma_abort(PlxBridgeState& st, uint8_t* config, unsigned ch) {
  // The abort bit is active low, so a master abort clears it. The PCI status gets the master-abort
  // flag and the channel is disabled.
  put32(st.regs, kP54Intcsr, get32(st.regs, kP54Intcsr) & ~kIntcsrDmaAbort[ch]);
  if (config != nullptr) put16(config, 0x06, static_cast<uint16_t>(get16(config, 0x06) | kPciStatusMasterAbort));
  st.regs[kP54DmaCsr[ch]] = static_cast<uint8_t>(st.regs[kP54DmaCsr[ch]] & ~kDmaCsrEnable);
}

// The engine's side of the local bus: bytes at a local address, with the
// channel's bus width code (0 8-bit, 1 16-bit, 3 32-bit). The local RAM
// answers, except where an FPGA's DMA sink decodes the address.
void plx_dma_local_read(PlxBridgeState& st, uint32_t local, uint8_t* out, uint32_t bytes, uint32_t /*width_code*/) {
  for (uint32_t i = 0; i < bytes; ++i) out[i] = *ram_at(st, local + i);
}
void plx_dma_local_write(PlxBridgeState& st, uint32_t local, const uint8_t* in, uint32_t bytes, uint32_t width_code) {
  for (uint32_t i = 0; i < bytes; ++i) {
    if (xil_in_sink(st.fpga, local + i)) {
      xil_sink_write(st.fpga, in[i], width_code, get32(st.regs, kP54Las1ba));
    } else {
      *ram_at(st, local + i) = in[i];
    }
  }
}

// Moves one block between host memory and the local bus; false on a master
// abort.
bool dma_move(PlxBridgeState& st, DmaHost& host, uint64_t pci, uint32_t local, uint32_t bytes, bool to_pci,
              uint32_t width_code) {
  // Data moves through a 4096-byte buffer, so 10000 bytes go as 4096, 4096 and 1808. A failing
  // host access stops the move at once and leaves last_local_address as it was.
  uint8_t chunk[4096];
  for (uint32_t done = 0; done < bytes;) {
    const uint32_t n = bytes - done < sizeof chunk ? bytes - done : static_cast<uint32_t>(sizeof chunk);
    if (to_pci) {
      plx_dma_local_read(st, local + done, chunk, n, width_code);
      if (!host.write(pci + done, chunk, n)) return false;
    } else {
      if (!host.read(pci + done, chunk, n)) return false;
      plx_dma_local_write(st, local + done, chunk, n, width_code);
    }
    done += n;
  }
  st.last_local_address = local + bytes;
  return true;
}

constexpr uint32_t kMaxDescriptors = 1u << 16;  // a chain longer than this is a loop

// Runs the programmed transfer of a channel; false on a master abort.
bool dma_run(PlxBridgeState& st, DmaHost& host, unsigned ch) {
  // The mode's low two bits are the bus width code. The byte and descriptor counts restart on
  // every run.
  const uint32_t mode = get32(st.regs, kP54DmaMode[ch]);
  st.dma_width_code[ch] = mode & 3u;
  st.dma_bytes[ch] = 0;
  st.dma_descriptors[ch] = 0;
  if ((mode & kDmaModeChain) == 0) {
    // A plain transfer takes its 64-bit PCI address from PADR and DAC, a 23-bit size from SIZ, and
    // its direction from bit 3 of DPR, where set means local to PCI.
    const uint64_t pci = get32(st.regs, kP54DmaPadr[ch]) | static_cast<uint64_t>(get32(st.regs, kP54DmaDac[ch])) << 32;
    const uint32_t bytes = get32(st.regs, kP54DmaSiz[ch]) & 0x7FFFFFu;
    const bool to_pci = (get32(st.regs, kP54DmaDpr[ch]) & 8u) != 0;
    if (!dma_move(st, host, pci, get32(st.regs, kP54DmaLadr[ch]), bytes, to_pci, mode & 3u)) return false;
    st.dma_bytes[ch] = bytes;
    return true;
  }
  const bool wide = (mode & kDmaModeDescHigh) != 0;
  // In chained mode DPR points at the first descriptor: bit 0 set means it lies in host memory,
  // and the bits above bit 3 give its address. A descriptor is four dwords, or five with high PCI
  // addresses: PCI address, local address, size, next pointer with flags, and high PCI dword. Bit
  // 1 of the next pointer ends the chain after that block, and bit 3 sets the block's direction.
  uint32_t next = get32(st.regs, kP54DmaDpr[ch]);
  for (uint32_t n = 0; n < kMaxDescriptors; ++n) {
    if ((next & 1u) == 0) return false;  // descriptors on the local bus: not fitted
    uint32_t w[5] = {0, 0, 0, 0, 0};
    if (!host.read(next & ~0xFu, w, wide ? 20 : 16)) return false;
    const uint64_t pci = w[0] | (wide ? static_cast<uint64_t>(w[4]) << 32 : 0);
    const uint32_t bytes = w[2] & 0x7FFFFFu;
    if (!dma_move(st, host, pci, w[1], bytes, (w[3] & 8u) != 0, mode & 3u)) return false;
    st.dma_bytes[ch] += bytes;
    st.dma_descriptors[ch] = n + 1;
    if ((w[3] & 2u) != 0) return true;
    next = w[3];
  }
  return false;
}

// Success and failure both clear the pending poll count.
void dma_complete(PlxBridgeState& st, uint8_t* config, DmaHost& host, unsigned ch) {
  st.dma_waiting[ch] = 0;
  if (!dma_run(st, host, ch)) {
    dma_abort(st, config, ch);
    return;
  }
  plx_dma_done(st, ch);
}

// A write of the channel's DMACSR: the byte as written is in the register.
void dma_csr_written(PlxBridgeState& st, uint8_t* config, DmaHost* host, unsigned ch, uint8_t before) {
  const uint8_t written = st.regs[kP54DmaCsr[ch]];
  // The stored byte keeps enable and abort as written and done as it was, so software cannot set
  // done. Start and clear-interrupt act only on this write and are not kept.
  uint8_t now = static_cast<uint8_t>((written & (kDmaCsrEnable | kDmaCsrAbort)) | (before & kDmaCsrDone));
  if ((written & kDmaCsrClearInt) != 0) {
    put32(st.regs, kP54Intcsr, get32(st.regs, kP54Intcsr) & ~kIntcsrDmaActive[ch]);
  }
  st.regs[kP54DmaCsr[ch]] = now;
  // An abort in the write cancels any pending poll count and starts nothing, even when start is
  // set.
  if ((written & kDmaCsrAbort) != 0) {
    st.dma_waiting[ch] = 0;
    return;
  }
  // A start needs enable and start in the same byte and a host to move data; without a host the
  // write only stores the byte.
  if ((written & (kDmaCsrEnable | kDmaCsrStart)) != (kDmaCsrEnable | kDmaCsrStart) || host == nullptr) return;
  ++st.dma_starts[ch];
  st.regs[kP54DmaCsr[ch]] = static_cast<uint8_t>(now & ~kDmaCsrDone);
  switch (static_cast<PlxDmaCompletion>(st.dma_completion)) {
    case PlxDmaCompletion::AtOnce:
      dma_complete(st, config, *host, ch);
      break;
    // With AfterPolls, the count runs down on register reads that cover DMACSR. With Never, the
    // channel stays started without done.
    case PlxDmaCompletion::AfterPolls:
      if (st.dma_polls == 0) {
        dma_complete(st, config, *host, ch);
      } else {
        st.dma_waiting[ch] = st.dma_polls;
      }
      break;
    case PlxDmaCompletion::Never:
      break;
    case PlxDmaCompletion::Abort:
      dma_abort(st, config, ch);
      break;
  }
}

}  // namespace

// Unlike plx_interrupt_active, this ignores each channel's routing bit. The 9050 has no DMA, so it
// always returns false.
bool plx_dma_interrupt_line(const PlxBridgeState& st) {
  if (!is54(st)) return false;
  const uint32_t intcsr = get32(st.regs, kP54Intcsr);
  if ((intcsr & kIntcsrPciEnable) == 0) return false;
  for (unsigned ch = 0; ch < 2; ++ch) {
    if ((intcsr & kIntcsrDmaEnable[ch]) != 0 && (intcsr & kIntcsrDmaActive[ch]) != 0) return true;
  }
  return false;
}

namespace {

// Each space in use must be a power of two from 16 bytes to 16 MiB, with an I/O flag of 0 or 1.
bool local_spaces_sound(const PlxBridgeState& st) {
  for (uint32_t i = 0; i < st.num_local && i < kPlxMaxLocalSpaces; ++i) {
    const uint32_t size = st.local_size[i];
    if (size < 16 || size > 0x1000000 || (size & (size - 1)) != 0 || st.local_io[i] > 1) return false;
  }
  return true;
}

// Bit text is sound when its count fits and a NUL ends it within the array.
bool terminated(const MwCommand& c) {
  return c.bit_count < sizeof c.bits && std::memchr(c.bits, 0, sizeof c.bits) != nullptr;
}

bool eeprom_log_sound(const MicrowireState& m) {
  for (uint32_t i = 0; i < m.log.size(); ++i) {
    if (!terminated(m.log.at(i))) return false;
  }
  return true;
}

}  // namespace

// Checks, in order, labelled conditions on the fields this file switches on or indexes with, and
// hands them to first_broken.
const char* plx_state_fault(const PlxBridgeState& st) {
  const MicrowireState& m = st.eeprom;
  const auto kind = static_cast<MicrowireKind>(m.kind);
  const bool known_kind = kind == MicrowireKind::None || kind == MicrowireKind::C46 || kind == MicrowireKind::C56 ||
                          kind == MicrowireKind::C66;
  const MicrowireGeometry g = microwire_geometry(kind);
  return first_broken({
      {"bridge chip", st.chip == static_cast<uint32_t>(PlxChip::P9050) || is54(st)},
      {"local space count", st.num_local <= (is54(st) ? 2u : kPlxMaxLocalSpaces)},
      {"local space sizes", local_spaces_sound(st)},
      {"serial EEPROM kind", known_kind},
      {"serial EEPROM geometry", m.addr_bits == g.addr_bits && m.words == g.words},
      {"serial EEPROM decoder", m.phase <= Done && m.count <= 16 && m.out_bit >= -1 && m.out_bit <= 15},
      {"serial EEPROM address", m.current.address < m.words},
      {"serial EEPROM command", terminated(m.current)},
      {"serial EEPROM command log", eeprom_log_sound(m)},
      {"VPD state", st.vpd_pending <= 2},
      {"DMA completion", st.dma_completion <= static_cast<uint32_t>(PlxDmaCompletion::Abort)},
      {"FPGA port space", st.fpga.port_local < kPlxMaxLocalSpaces},
  });
}

uint64_t plx_reg_read(PlxBridgeState& st, uint32_t offset, unsigned width, uint8_t* config, DmaHost* host,
                      int64_t now_ns) {
  // An 8-byte read is two 4-byte reads, with the one at offset in the low half.
  if (width == 8) {
    return plx_reg_read(st, offset, 4, config, host, now_ns) |
           (plx_reg_read(st, offset + 4, 4, config, host, now_ns) << 32);
  }
  if (is54(st) && host != nullptr) {
    for (unsigned ch = 0; ch < 2; ++ch) {
      // Each read that covers a waiting channel's DMACSR counts one poll. The read that brings the
      // count to zero runs the transfer first, so it already sees the result.
      if (covers(offset, width, kP54DmaCsr[ch]) && st.dma_waiting[ch] != 0 && --st.dma_waiting[ch] == 0) {
        dma_complete(st, config, *host, ch);
      }
    }
  }
  const uint32_t cntrl = cntrl_of(st);
  // Only an access that includes CNTRL's top byte gets the EEPROM present and data-out bits merged
  // in; other reads return the stored bytes.
  if (offset <= cntrl + 3 && offset + width > cntrl + 3) {
    uint32_t v = get32(st.regs, cntrl);
    if (eeprom_fitted(st)) {
      v |= kCntrlPresent;
      if (microwire_sample(st.eeprom, now_ns)) v |= kCntrlDataOut;
    } else {
      v |= kCntrlDataOut;  // the data line is pulled up
    }
    uint8_t bytes[kPlxRegsSize + 8];
    std::memcpy(bytes, st.regs, kPlxRegsSize);
    put32(bytes, cntrl, v);
    uint64_t out = 0;
    std::memcpy(&out, bytes + offset, width);
    return out;
  }
  uint64_t out = 0;
  std::memcpy(&out, st.regs + offset, width);
  return out;
}

void plx_reg_write(PlxBridgeState& st, uint8_t* config, uint32_t offset, unsigned width, uint64_t value, DmaHost* host,
                   int64_t now_ns) {
  if (width == 8) {
    plx_reg_write(st, config, offset, 4, value & 0xFFFFFFFFu, host, now_ns);
    plx_reg_write(st, config, offset + 4, 4, value >> 32, host, now_ns);
    return;
  }
  // DMACSR and INTCSR are saved before the bytes land: the INTCSR status bits are restored from
  // the saved copy, and dma_csr_written needs the old done bit.
  const uint8_t csr_before[2] = {st.regs[kP54DmaCsr[0]], st.regs[kP54DmaCsr[1]]};
  const uint32_t cntrl = cntrl_of(st);
  const uint32_t intcsr = intcsr_of(st);
  const uint32_t intcsr_before = get32(st.regs, intcsr);
  for (unsigned i = 0; i < width; ++i) {
    const uint32_t at = offset + i;
    // While write_protect_locked is set, the write-protect byte keeps its value; the other bytes
    // of the same access still land.
    if (at == prot_of(st) && st.write_protect_locked != 0) continue;
    st.regs[at] = static_cast<uint8_t>(value >> (8 * i));
  }
  if (offset < intcsr + 4 && offset + width > intcsr) {
    // The status bits are the bridge's own.
    const uint32_t status = is54(st) ? kP54IntcsrStatus : kP50IntcsrStatus;
    put32(st.regs, intcsr, (get32(st.regs, intcsr) & ~status) | (intcsr_before & status));
  }
  // CNTRL side effects run once per access that touches any of its bytes, after every byte is
  // stored.
  if (offset < cntrl + 4 && offset + width > cntrl) cntrl_changed(st, config, now_ns);
  if (is54(st)) {
    for (unsigned ch = 0; ch < 2; ++ch) {
      if (covers(offset, width, kP54DmaCsr[ch])) dma_csr_written(st, config, host, ch, csr_before[ch]);
    }
  }
}

void plx_local_interrupt(PlxBridgeState& st, uint32_t input, bool active) {
  uint32_t bit = 0;
  if (is54(st)) {
    // The 9054 has one local input. The 9050 maps input 1 to bit 2 and input 2 to bit 5, and any
    // other input changes nothing.
    bit = input == 1 ? kP54IntcsrLocalActive : 0;
  } else {
    bit = input == 1 ? 1u << 2 : input == 2 ? 1u << 5 : 0;
  }
  const uint32_t intcsr = intcsr_of(st);
  const uint32_t v = get32(st.regs, intcsr);
  put32(st.regs, intcsr, active ? v | bit : v & ~bit);
}

void plx_dma_done(PlxBridgeState& st, uint32_t channel) {
  // Sets done, and raises the interrupt only when the channel's mode asks for one on done.
  if (!is54(st) || channel > 1) return;
  st.regs[kP54DmaCsr[channel]] = static_cast<uint8_t>(st.regs[kP54DmaCsr[channel]] | kDmaCsrDone);
  if ((get32(st.regs, kP54DmaMode[channel]) & kDmaModeDoneInt) != 0) {
    put32(st.regs, kP54Intcsr, get32(st.regs, kP54Intcsr) | kIntcsrDmaActive[channel]);
  }
}

bool plx_interrupt_active(const PlxBridgeState& st) {
  const uint32_t intcsr = get32(st.regs, intcsr_of(st));
  if ((intcsr & kIntcsrPciEnable) == 0) return false;
  // The 9050 asserts on its local status bits while local interrupts are enabled. The 9054 also
  // asserts on a channel's done interrupt when it is routed to PCI.
  if (!is54(st)) return (intcsr & kP50IntcsrLocalEnable) != 0 && (intcsr & kP50IntcsrStatus) != 0;
  if ((intcsr & kP54IntcsrLocalEnable) != 0 && (intcsr & kP54IntcsrLocalActive) != 0) return true;
  for (unsigned ch = 0; ch < 2; ++ch) {
    const bool to_pci = (get32(st.regs, kP54DmaMode[ch]) & kDmaModeIntToPci) != 0;
    if ((intcsr & kIntcsrDmaEnable[ch]) != 0 && (intcsr & kIntcsrDmaActive[ch]) != 0 && to_pci) return true;
  }
  return false;
}

void plx_config_write(PlxBridgeState& st, uint8_t* config, uint32_t offset, const uint8_t* in, uint32_t bytes) {
  bool vpd_address = false;
  // Bytes are filtered one by one. The status low byte is read-only, and in the high byte bits 3
  // to 6 clear when written with ones. The 9054 capability chain is fixed. Only the command bytes,
  // 0x0C, 0x0D, the interrupt line and bytes from 0x40 up are taken; all others are dropped.
  for (uint32_t i = 0; i < bytes; ++i) {
    const uint32_t at = offset + i;
    const uint8_t b = in[i];
    if (at == 0x06) {
      continue;  // status bits 0-7 are read-only
    } else if (at == 0x07) {
      config[at] = static_cast<uint8_t>(config[at] & ~(b & 0x78));  // bits 11-14: write one to clear
    } else if (is54(st) && (at == 0x40 || at == 0x41 || at == 0x48 || at == 0x49 || at == 0x4C || at == 0x4D)) {
      continue;  // the capability chain
    } else if (at == 0x04 || at == 0x05 || at == 0x0C || at == 0x0D || at == 0x3C || at >= 0x40) {
      config[at] = b;
      if (is54(st) && (at == 0x4E || at == 0x4F)) vpd_address = true;
    }
  }
  // Touching either byte of the VPD address register starts a VPD operation. With vpd_no_ack
  // nothing happens and the flag stays as written.
  if (!vpd_address) return;
  const uint16_t reg = get16(config, 0x4E);
  const uint32_t byte = reg & 0x7FFFu;
  if (st.vpd_no_ack != 0) return;  // the completion flag never comes
  MicrowireState& m = st.eeprom;
  const bool fitted = eeprom_fitted(st);
  // A clear flag means a read: the dword lands in the data register (all ones with no EEPROM) and
  // the flag is set. A set flag means a write, stored only at or above the protect byte times 4;
  // with 0x30 that is byte 0xC0, so a write to 0x80 is dropped, though the flag is still cleared.
  if ((reg & 0x8000u) == 0) {
    put32(config, 0x50, fitted ? eeprom_dword(m, byte) : 0xFFFFFFFFu);
    put16(config, 0x4E, static_cast<uint16_t>(reg | 0x8000u));
  } else {
    const uint32_t boundary = (st.regs[kP54ProtArea] & 0x7Fu) * 4;
    if (fitted && byte >= boundary) {
      const uint32_t v = get32(config, 0x50);
      const uint32_t w = (byte / 2) & (m.words - 1);
      m.mem[w] = static_cast<uint16_t>(v >> 16);
      m.mem[(w + 1) & (m.words - 1)] = static_cast<uint16_t>(v);
    }
    put16(config, 0x4E, static_cast<uint16_t>(reg & 0x7FFFu));
  }
}

uint32_t plx_local_address(const PlxBridgeState& st, uint32_t local, uint32_t offset) {
  const uint32_t base = get32(st.regs, base_reg(st, local));
  // The enable bit and the size bits are cleared before the offset is added: base 0x00100001 with
  // a 0x1000-byte space and offset 0x10 gives 0x00100010.
  return (base & ~(st.local_size[local] - 1) & ~1u) + offset;
}

uint64_t plx_local_read(PlxBridgeState& st, uint32_t local, uint32_t offset, unsigned width) {
  // A space past the configured count reads all ones and records nothing. Otherwise the
  // last-access fields are set before the enable test, so a disabled space still records the
  // attempt.
  if (local >= st.num_local) return ~0ull;
  const uint32_t address = plx_local_address(st, local, offset);
  st.last_local_space = local + 2;
  st.last_local_offset = offset;
  st.last_local_address = address;
  st.last_local_width = width;
  const uint64_t ones = width == 8 ? ~0ull : (1ull << (8 * width)) - 1;
  // A disabled space reads all ones of the width: 0xFFFF for 2 bytes, all 64 bits for 8.
  if ((get32(st.regs, base_reg(st, local)) & 1u) == 0) return ones;
  if (fpga_port_space(st, local)) {
    // Only a 16-bit access at offset 0 reaches the FPGA port; any other access there is counted as
    // stray.
    if (offset == 0 && width == 2) return xil_port_read(st.fpga);
    ++st.fpga.stray;
    return ones;
  }
  uint64_t v = 0;
  // Bytes are assembled little-endian from the wrapping RAM.
  for (unsigned i = 0; i < width; ++i) v |= static_cast<uint64_t>(*ram_at(st, address + i)) << (8 * i);
  return v;
}

void plx_local_write(PlxBridgeState& st, uint32_t local, uint32_t offset, unsigned width, uint64_t value) {
  if (local >= st.num_local) return;
  const uint32_t address = plx_local_address(st, local, offset);
  st.last_local_space = local + 2;
  st.last_local_offset = offset;
  st.last_local_address = address;
  st.last_local_width = width;
  // A write to a disabled space is recorded but dropped.
  if ((get32(st.regs, base_reg(st, local)) & 1u) == 0) return;
  if (fpga_port_space(st, local)) {
    if (offset == 0 && width == 2) {
      xil_port_write(st.fpga, static_cast<uint16_t>(value));
    } else {
      ++st.fpga.stray;
    }
    return;
  }
  for (unsigned i = 0; i < width; ++i) *ram_at(st, address + i) = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace emu

// MRZ-400 card model: registers, status, serial DAC, curve memory and the two
// bit-banged two-wire buses with their slaves (card EEPROM; box registers and
// box EEPROM).
#include "emulator/models/mrz400.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace emu {
namespace {

constexpr uint32_t reg_index(uint32_t offset) { return offset >> 1; }

bool bit(uint16_t v, uint16_t mask) { return (v & mask) != 0; }
bool rose(uint16_t before, uint16_t after, uint16_t mask) { return !bit(before, mask) && bit(after, mask); }

// ---------------------------------------------------------------------------
// Bus wiring

TwoWireBus& bus_of(Mrz400State& st, BusId id) { return id == BusId::Card ? st.card_bus : st.box_bus; }
const TwoWireBus& bus_of(const Mrz400State& st, BusId id) {
  return id == BusId::Card ? st.card_bus : st.box_bus;
}

bool box_is_wired(const Mrz400State& st) {
  return st.box_mode == BoxMode::Present && st.fpga_version >= kBoxFirstFpga;
}

bool sda_line(const Mrz400State& st, BusId id) {
  const TwoWireBus& bus = bus_of(st, id);
  bool level = bus.master_sda != 0;
  for (uint32_t i = 0; i < bus.slave_count; ++i) level = level && bus.slaves[i].sda_out != 0;
  if (id == BusId::Card) return level && !st.faults.card_sda_stuck_low;
  const bool pulled_up = st.box_mode != BoxMode::AbsentFloatingLow;
  const bool stuck_slave = box_is_wired(st) && st.faults.box_stuck_slave;
  return level && pulled_up && !st.faults.box_sda_short && !stuck_slave;
}

bool scl_line(const Mrz400State& st, BusId id) {
  const TwoWireBus& bus = bus_of(st, id);
  if (id == BusId::Card) return bus.master_scl != 0 && !st.faults.card_scl_stuck_low;
  return bus.master_scl != 0;
}

SlaveFaults& faults_of(Mrz400State& st, SlaveKind kind) {
  switch (kind) {
    case SlaveKind::BoxEeprom: return st.faults.box_eeprom;
    case SlaveKind::BoxRegs: return st.faults.box_regs;
    default: return st.faults.card_eeprom;
  }
}

bool is_eeprom(SlaveKind kind) { return kind == SlaveKind::CardEeprom || kind == SlaveKind::BoxEeprom; }

uint8_t* memory_of(Mrz400State& st, SlaveKind kind) {
  switch (kind) {
    case SlaveKind::BoxEeprom: return st.box_eeprom;
    case SlaveKind::BoxRegs: return st.box_regs;
    default: return st.card_eeprom;
  }
}

uint16_t counter_mask(SlaveKind kind) { return is_eeprom(kind) ? 0x1FF : 0x7; }

bool device_matches(SlaveKind kind, uint8_t byte) {
  if (is_eeprom(kind)) return (byte & 0xFC) == kDevEeprom;
  return (byte & 0xFE) == kDevBoxRegs;
}

// ---------------------------------------------------------------------------
// Bus monitor: the transaction log as an observer on the lines sees it

void log_event(TwoWireBus& bus, BusEventKind kind, int64_t now, uint8_t byte = 0, uint8_t ack = 0) {
  BusEvent e{};
  e.t_ns = now;
  e.kind = kind;
  e.byte = byte;
  e.ack = ack;
  bus.log.push(e);
}

void monitor_emit(TwoWireBus& bus, uint8_t ack, int64_t now) {
  BusMonitor& m = bus.monitor;
  BusEventKind kind;
  if (m.byte_index == 0) {
    kind = BusEventKind::Device;
    m.read_mode = m.shift & 1;
  } else if (m.read_mode) {
    kind = BusEventKind::DataRead;
  } else if (m.byte_index == 1) {
    kind = BusEventKind::Address;
  } else {
    kind = BusEventKind::DataWrite;
  }
  log_event(bus, kind, now, m.shift, ack);
  ++m.byte_index;
  m.clocks = 0;
  m.shift = 0;
}

void monitor_start(TwoWireBus& bus, int64_t now) {
  BusMonitor& m = bus.monitor;
  m = BusMonitor{};
  m.in_transaction = 1;
  ++bus.starts;
  log_event(bus, BusEventKind::Start, now);
}

void monitor_stop(TwoWireBus& bus, int64_t now) {
  BusMonitor& m = bus.monitor;
  // A read that ends without an acknowledge clock still delivered its byte.
  if (m.in_transaction && m.clocks >= 8) monitor_emit(bus, m.clocks == 9 ? m.ack : 0, now);
  m = BusMonitor{};
  ++bus.stops;
  log_event(bus, BusEventKind::Stop, now);
}

void monitor_rise(TwoWireBus& bus, bool sda) {
  BusMonitor& m = bus.monitor;
  if (!m.in_transaction) return;
  if (m.clocks < 8) {
    m.shift = static_cast<uint8_t>((m.shift << 1) | (sda ? 1 : 0));
    ++m.clocks;
  } else if (m.clocks == 8) {
    m.ack = sda ? 0 : 1;
    m.clocks = 9;
  }
}

void monitor_fall(TwoWireBus& bus, int64_t now) {
  BusMonitor& m = bus.monitor;
  if (m.in_transaction && m.clocks == 9) monitor_emit(bus, m.ack, now);
}

// ---------------------------------------------------------------------------
// Two-wire slave (24C04 EEPROM or box register set)

void slave_drop_page(SlaveState& s) {
  s.page_count = 0;
  s.page_total = 0;
  std::memset(s.page_valid, 0, sizeof s.page_valid);
}

void slave_go_idle(SlaveState& s) {
  s.mode = SlaveMode::Idle;
  s.sda_out = 1;
  s.bits = 0;
  s.ack_pending = 0;
}

void slave_load_byte(Mrz400State& st, SlaveState& s) {
  const uint8_t* mem = memory_of(st, s.kind);
  SlaveFaults& f = faults_of(st, s.kind);
  uint8_t v = mem[s.counter];
  for (ReadFlip& flip : f.flips) {
    if (flip.address == s.counter && flip.count.armed() && flip.count.fire()) v ^= flip.xor_mask;
  }
  s.counter = static_cast<uint16_t>((s.counter + 1) & counter_mask(s.kind));
  s.shift = v;
  s.bits = 0;
  s.sda_out = (v >> 7) & 1;
  s.mode = SlaveMode::Transmit;
}

void slave_start(SlaveState& s) {
  slave_drop_page(s);  // an unfinished page is lost
  s.mode = SlaveMode::Receive;
  s.sda_out = 1;
  s.bits = 0;
  s.shift = 0;
  s.byte_index = 0;
  s.read_mode = 0;
  s.ack_pending = 0;
  s.master_acked = 0;
}

void commit_log(Mrz400State& st, BusId bus, uint8_t device, uint16_t address, const uint8_t* bytes,
                uint8_t count, int64_t now) {
  CommittedWrite w{};
  w.t_ns = now;
  w.bus = bus;
  w.device = device;
  w.address = address;
  w.count = count;
  std::memcpy(w.bytes, bytes, count);
  st.committed.push(w);
}

void slave_stop(Mrz400State& st, BusId id, SlaveState& s, int64_t now) {
  if (s.mode != SlaveMode::Idle && is_eeprom(s.kind) && !s.read_mode && s.page_total > 0) {
    SlaveFaults& f = faults_of(st, s.kind);
    if (!f.write_protect) {
      uint8_t* mem = memory_of(st, s.kind);
      const uint16_t page = s.page_address & 0x1F0;
      for (uint32_t i = 0; i < 16; ++i) {
        if (s.page_valid[i]) mem[page | i] = s.page[i];
      }
      s.busy_until_ns = now + s.write_t_wr_ns;
      ++st.counters.write_cycles;
      commit_log(st, id, kDevEeprom, s.page_address, s.page_log, s.page_count, now);
    }
  }
  slave_drop_page(s);
  slave_go_idle(s);
}

void slave_ack(Mrz400State& st, SlaveState& s) {
  ++s.byte_index;
  s.mode = SlaveMode::AckSlot;
  const SlaveFaults& f = faults_of(st, s.kind);
  if (f.late_ack_reads > 0) {
    s.ack_pending = 1;
    s.ack_slot_reads = 0;
    s.sda_out = 1;
  } else {
    s.sda_out = 0;
  }
}

void slave_nack(SlaveState& s) {
  slave_drop_page(s);
  slave_go_idle(s);
}

// The eighth bit of a received byte has been clocked in: decide the acknowledge.
void slave_byte_received(Mrz400State& st, BusId id, SlaveState& s, int64_t now) {
  SlaveFaults& f = faults_of(st, s.kind);
  const uint8_t byte = s.shift;
  if (s.byte_index == 0) {
    if (f.absent || !device_matches(s.kind, byte)) return slave_nack(s);
    bool refuse = false;
    if (f.nack_next_device_bytes > 0) {
      --f.nack_next_device_bytes;
      refuse = true;
    } else if (is_eeprom(s.kind) && now < s.busy_until_ns) {
      refuse = true;
    } else if (byte & 1) {
      refuse = f.nack_device_read.fire();
    } else {
      refuse = f.nack_device_write.fire();
    }
    if (refuse) return slave_nack(s);
    s.device_byte = byte;
    s.read_mode = byte & 1;
    if (s.read_mode && is_eeprom(s.kind) && ((byte >> 1) & 1) != ((s.counter >> 8) & 1)) {
      ++st.counters.read_p0_mismatch;
    }
    return slave_ack(st, s);
  }
  if (s.byte_index == 1) {
    if (f.nack_word_address.fire()) return slave_nack(s);
    if (is_eeprom(s.kind)) {
      s.counter = static_cast<uint16_t>((((s.device_byte >> 1) & 1) << 8) | byte);
    } else {
      s.counter = byte & 0x7;
    }
    return slave_ack(st, s);
  }
  const int32_t data_index = s.byte_index - 2;
  if (f.nack_data.armed() && (f.nack_data_index < 0 || f.nack_data_index == data_index) &&
      f.nack_data.fire()) {
    return slave_nack(s);
  }
  if (is_eeprom(s.kind)) {
    if (s.page_total == 0) s.page_address = s.counter;
    s.page[s.counter & 0xF] = byte;
    s.page_valid[s.counter & 0xF] = 1;
    if (s.page_count < 16) s.page_log[s.page_count++] = byte;
    ++s.page_total;
    s.counter = static_cast<uint16_t>((s.counter & 0x1F0) | ((s.counter + 1) & 0xF));
  } else {
    // Box registers take each byte at its acknowledge; 0..3 are read-only.
    if (s.counter >= 4 && !f.write_protect) {
      st.box_regs[s.counter] = byte;
      commit_log(st, id, kDevBoxRegs, s.counter, &byte, 1, now);
    }
    s.counter = static_cast<uint16_t>((s.counter + 1) & 0x7);
  }
  slave_ack(st, s);
}

void slave_scl_rise(SlaveState& s, bool sda) {
  switch (s.mode) {
    case SlaveMode::Receive:
      if (s.bits < 8) {
        s.shift = static_cast<uint8_t>((s.shift << 1) | (sda ? 1 : 0));
        ++s.bits;
      }
      break;
    case SlaveMode::Transmit:
      if (s.bits < 8) ++s.bits;
      break;
    case SlaveMode::MasterAck:
      s.master_acked = sda ? 0 : 1;
      break;
    default:
      break;
  }
}

void slave_scl_fall(Mrz400State& st, BusId id, SlaveState& s, int64_t now) {
  switch (s.mode) {
    case SlaveMode::Receive:
      if (s.bits == 8) slave_byte_received(st, id, s, now);
      break;
    case SlaveMode::AckSlot:
      s.sda_out = 1;
      s.ack_pending = 0;
      if (s.read_mode) {
        slave_load_byte(st, s);
      } else {
        s.mode = SlaveMode::Receive;
        s.bits = 0;
        s.shift = 0;
      }
      break;
    case SlaveMode::Transmit:
      if (s.bits < 8) {
        s.sda_out = (s.shift >> (7 - s.bits)) & 1;
      } else {
        s.sda_out = 1;
        s.master_acked = 0;
        s.mode = SlaveMode::MasterAck;
      }
      break;
    case SlaveMode::MasterAck:
      if (s.master_acked) {
        slave_load_byte(st, s);
      } else {
        slave_go_idle(s);
      }
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------
// Line changes of one register write, in a fixed order: clock falls, then
// data changes, then clock rises. Only a data change while the clock stays
// high makes a START or STOP.

void bus_apply(Mrz400State& st, BusId id, bool new_sda, bool new_scl, int64_t now) {
  TwoWireBus& bus = bus_of(st, id);
  if (bus.master_scl && !new_scl) {
    const bool before = scl_line(st, id);
    bus.master_scl = 0;
    if (before && !scl_line(st, id)) {
      for (uint32_t i = 0; i < bus.slave_count; ++i) slave_scl_fall(st, id, bus.slaves[i], now);
      monitor_fall(bus, now);
    }
  }
  if ((bus.master_sda != 0) != new_sda) {
    const bool before = sda_line(st, id);
    bus.master_sda = new_sda ? 1 : 0;
    const bool after = sda_line(st, id);
    if (scl_line(st, id) && before != after) {
      if (!after) {
        for (uint32_t i = 0; i < bus.slave_count; ++i) slave_start(bus.slaves[i]);
        monitor_start(bus, now);
      } else {
        for (uint32_t i = 0; i < bus.slave_count; ++i) slave_stop(st, id, bus.slaves[i], now);
        monitor_stop(bus, now);
      }
    }
  }
  if (!bus.master_scl && new_scl) {
    const bool before = scl_line(st, id);
    bus.master_scl = 1;
    if (!before && scl_line(st, id)) {
      const bool sda = sda_line(st, id);
      for (uint32_t i = 0; i < bus.slave_count; ++i) slave_scl_rise(bus.slaves[i], sda);
      monitor_rise(bus, sda);
    }
  }
}

// The master reads the data line: a slave with a late acknowledge counts the
// reads made while the clock is high in its acknowledge slot.
void bus_line_read(Mrz400State& st, BusId id) {
  TwoWireBus& bus = bus_of(st, id);
  if (!scl_line(st, id)) return;
  for (uint32_t i = 0; i < bus.slave_count; ++i) {
    SlaveState& s = bus.slaves[i];
    if (s.mode != SlaveMode::AckSlot || !s.ack_pending) continue;
    ++s.ack_slot_reads;
    if (s.ack_slot_reads >= faults_of(st, s.kind).late_ack_reads) {
      s.sda_out = 0;
      s.ack_pending = 0;
    }
  }
  // The log shows the acknowledge the master could see in the slot.
  if (bus.monitor.in_transaction && bus.monitor.clocks == 9 && !sda_line(st, id)) bus.monitor.ack = 1;
}

void box_reset_pulse(Mrz400State& st, int64_t now) {
  TwoWireBus& bus = st.box_bus;
  for (uint32_t i = 0; i < bus.slave_count; ++i) {
    slave_drop_page(bus.slaves[i]);
    slave_go_idle(bus.slaves[i]);
  }
  st.faults.box_stuck_slave = 0;
  if (bus.monitor.in_transaction) {
    bus.monitor = BusMonitor{};
    log_event(bus, BusEventKind::Abort, now);
  }
  ++st.counters.box_reset_pulses;
}

void init_slave(SlaveState& s, SlaveKind kind, int64_t t_wr) {
  s = SlaveState{};
  s.kind = kind;
  s.sda_out = 1;
  s.write_t_wr_ns = t_wr;
}

// ---------------------------------------------------------------------------
// Serial DAC

void dac_clock(Mrz400State& st, bool data) {
  st.dac.shift = static_cast<uint16_t>(((st.dac.shift << 1) | (data ? 1 : 0)) & 0xFFF);
  if (st.dac.bits_since_load < 0xFFFF) ++st.dac.bits_since_load;
}

void dac_load(Mrz400State& st, int64_t now) {
  // Oldest of the last 12 bits first: four address bits LSB first, then the
  // value MSB first.
  const uint16_t sh = st.dac.shift;
  uint8_t channel = 0;
  for (int i = 0; i < 4; ++i) channel |= static_cast<uint8_t>(((sh >> (11 - i)) & 1) << i);
  const uint8_t value = static_cast<uint8_t>(sh & 0xFF);
  st.dac.channel_value[channel] = value;
  DacLoad l{};
  l.t_ns = now;
  l.channel = channel;
  l.value = value;
  l.bits = static_cast<uint8_t>(std::min<uint16_t>(st.dac.bits_since_load, 255));
  l.malformed = st.dac.bits_since_load != 12;
  st.dac_loads.push(l);
  st.dac.bits_since_load = 0;
}

// ---------------------------------------------------------------------------
// Curve memory

uint32_t mem_effective(const Mrz400State& st, uint32_t offset) { return offset & ~st.faults.mem_alias_mask; }

uint16_t mem_word(const Mrz400State& st, uint32_t offset) {
  const uint32_t eff = mem_effective(st, offset) & ~1u;
  uint16_t v = static_cast<uint16_t>(st.curve[eff] | (st.curve[eff + 1] << 8));
  const uint32_t n = std::min(st.faults.mem_fault_count, kMaxMemFaults);
  for (uint32_t i = 0; i < n; ++i) {
    const MemFault& f = st.faults.mem[i];
    if ((f.offset & ~1u) == eff) v = static_cast<uint16_t>(((v & ~f.stuck0) | f.stuck1) ^ f.read_xor);
  }
  return v;
}

void mem_store_byte(Mrz400State& st, uint32_t offset, uint8_t v) { st.curve[mem_effective(st, offset)] = v; }

bool mem_has_faults(const Mrz400State& st) {
  return st.faults.mem_fault_count != 0 || st.faults.mem_alias_mask != 0 || st.faults.dead_card;
}

void protocol_error(Mrz400State& st, ProtocolErrorKind kind, AccessKind access, uint32_t offset,
                    uint32_t length, unsigned width, int64_t now) {
  ProtocolError e{};
  e.t_ns = now;
  e.offset = offset;
  e.length = length;
  e.kind = kind;
  e.access = access;
  e.width = static_cast<uint8_t>(width);
  st.protocol_errors.push(e);
}

bool mem_check(Mrz400State& st, uint32_t offset, unsigned width, AccessKind access, int64_t now) {
  if (static_cast<uint64_t>(offset) + width > kCurveMemSize) {
    protocol_error(st, ProtocolErrorKind::MemOutOfRange, access, offset, width, width, now);
    return false;
  }
  if (offset % width != 0) {
    protocol_error(st, ProtocolErrorKind::MemUnaligned, access, offset, width, width, now);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Registers

void trace(Mrz400State& st, AccessKind kind, uint32_t offset, uint32_t value, unsigned width, int64_t now) {
  AccessEntry e{};
  e.t_ns = now;
  e.offset = offset;
  e.value = value;
  e.kind = kind;
  e.width = static_cast<uint8_t>(width);
  st.trace.push(e);
}

// Called after every register access: "another process" claims the card
// after a set number of accesses.
void after_access(Mrz400State& st) {
  if (st.faults.claim_after_accesses > 0 && --st.faults.claim_after_accesses == 0) {
    st.latch[reg_index(kRegControl)] |= kCtlInUse;
  }
}

bool reg_check16(Mrz400State& st, uint32_t offset, AccessKind access, unsigned width, int64_t now) {
  if (offset >= kRegWindowSize) {
    protocol_error(st, ProtocolErrorKind::RegOutOfRange, access, offset, width, width, now);
    return false;
  }
  if (offset & 1) {
    protocol_error(st, ProtocolErrorKind::RegOddOffset, access, offset, width, width, now);
    return false;
  }
  return true;
}

uint16_t reg_read_core(Mrz400State& st, uint32_t offset) {
  ++st.counters.reg_reads[reg_index(offset)];
  if (offset == kRegControl) bus_line_read(st, BusId::Card);
  if (offset == kRegAux) bus_line_read(st, BusId::Box);
  return mrz400_peek(st, offset);
}

void write_control(Mrz400State& st, uint16_t value, int64_t now) {
  uint16_t& latch = st.latch[reg_index(kRegControl)];
  const uint16_t old = latch;
  latch = value;
  if (rose(old, value, kCtlStrobe) && !st.running) {
    BeamPosition b{};
    b.t_ns = now;
    b.x = static_cast<uint16_t>(st.curve[0] | (st.curve[1] << 8));
    b.y = static_cast<uint16_t>(st.curve[kCurveYOffset] | (st.curve[kCurveYOffset + 1] << 8));
    st.beam.push(b);
  }
  if (rose(old, value, kCtlStart)) {
    if (!st.faults.start_no_status) {
      st.running = 1;
      st.frames_done = 0;
      ++st.counters.starts;
    }
  } else if (rose(value, old, kCtlStart)) {
    ++st.counters.stops;
    if (!st.faults.stuck_running) {
      st.running = 0;
      st.status_latch |= kStatusEnded;
    }
  }
  bus_apply(st, BusId::Card, bit(value, kCtlSda), bit(value, kCtlScl), now);
}

void write_aux(Mrz400State& st, uint16_t value, int64_t now) {
  uint16_t& latch = st.latch[reg_index(kRegAux)];
  const uint16_t old = latch;
  value = static_cast<uint16_t>(value & ~kAuxBoxSdaIn);  // an input: nothing to latch
  latch = value;
  // The box bus and the DAC are independent: the box lines follow their own
  // fall/data/rise order, the DAC clock rise comes with the rises and its
  // load last; the box reset pulse after all of them.
  bus_apply(st, BusId::Box, bit(value, kAuxBoxSdaOut), bit(value, kAuxBoxScl), now);
  if (rose(old, value, kAuxDacClock)) dac_clock(st, bit(value, kAuxDacData));
  if (rose(old, value, kAuxDacLoad)) dac_load(st, now);
  if (rose(old, value, kAuxBoxReset)) box_reset_pulse(st, now);
}

void reg_write_core(Mrz400State& st, uint32_t offset, uint16_t value, int64_t now) {
  ++st.counters.reg_writes[reg_index(offset)];
  if (st.faults.dead_card) return;
  switch (offset) {
    case kRegVersion:
      ++st.counters.reg0_writes;
      break;
    case kRegControl:
      write_control(st, value, now);
      break;
    case kRegStatus:
      st.status_latch &= static_cast<uint8_t>(~(value & 0x0E));
      break;
    case kRegAux:
      write_aux(st, value, now);
      break;
    default:
      st.latch[reg_index(offset)] = value;
      break;
  }
}

// The byte lane written by a byte access merges into the register's latched
// value (never into line levels read back).
uint16_t merge_byte(const Mrz400State& st, uint32_t offset, uint8_t value) {
  const uint32_t base = offset & ~1u;
  const unsigned shift = (offset & 1) * 8;
  const uint16_t current = base == kRegStatus || base == kRegVersion ? 0 : st.latch[reg_index(base)];
  return static_cast<uint16_t>((current & ~(0xFF << shift)) | (value << shift));
}

void put_text(std::array<uint8_t, kEepromSize>& img, unsigned offset, unsigned length,
              const std::string& text) {
  for (unsigned i = 0; i < length; ++i) img[offset + i] = i < text.size() ? static_cast<uint8_t>(text[i]) : 0;
}

void put_raw(std::array<uint8_t, kEepromSize>& img, unsigned offset, const char* text) {
  for (unsigned i = 0; text[i] != '\0'; ++i) img[offset + i] = static_cast<uint8_t>(text[i]);
}

uint8_t sum_bytes(const std::array<uint8_t, kEepromSize>& img, unsigned first, unsigned length) {
  unsigned s = 0;
  for (unsigned i = 0; i < length; ++i) s += img[first + i];
  return static_cast<uint8_t>(s);
}

// Calibration texts of the built-in defaults as the card stores them.
void put_calibration(std::array<uint8_t, kEepromSize>& img, unsigned base, const std::string& flags) {
  put_raw(img, base + 64, "2.400000");
  put_raw(img, base + 72, "0.400000");
  put_raw(img, base + 80, "850.0000");
  put_raw(img, base + 88, "150.0000");
  put_raw(img, base + 96, "1.20");
  put_raw(img, base + 100, "000130");
  put_raw(img, base + 106, "0002");
  put_raw(img, base + 110, "1000.0");
  put_raw(img, base + 116, "0000");
  put_raw(img, base + 120, "0010");
  put_text(img, base + 124, static_cast<unsigned>(std::min<size_t>(flags.size() + 1, 12)), flags);
}

}  // namespace

// ---------------------------------------------------------------------------
// Power-on

void mrz400_power_on(Mrz400State& st, const Mrz400Options& opt, PowerOnMemory memory) {
  // The curve memory is the bulk of the record: filled only when it must be.
  const bool zeroed = memory == PowerOnMemory::Zeroed;
  if (!zeroed) std::memset(static_cast<void*>(&st), 0, offsetof(Mrz400State, curve));
  if (!zeroed || opt.curve_fill != 0) std::memset(st.curve, opt.curve_fill, kCurveMemSize);
  st.magic = kMrz400Magic;
  st.layout_size = static_cast<uint32_t>(sizeof st);
  st.fpga_version = opt.fpga_version;
  st.status_upper = static_cast<uint16_t>(opt.status_upper & 0x0FFF);
  st.reg_window = opt.reg_window;
  st.reg_window_align_64k = opt.reg_window_align_64k;
  st.box_mode = opt.box;
  st.frame_model = opt.frame_model;
  st.serial_number = opt.serial_number;
  st.faults = opt.faults;

  std::array<uint8_t, kEepromSize> card = opt.card_image;
  if (!opt.has_card_image) {
    CardImageFields fields;
    fields.serial = std::to_string(opt.serial_number);
    card = build_card_image(fields);
  }
  std::memcpy(st.card_eeprom, card.data(), kEepromSize);
  const std::array<uint8_t, kEepromSize> box = opt.has_box_image ? opt.box_image : build_box_image({});
  std::memcpy(st.box_eeprom, box.data(), kEepromSize);
  std::memcpy(st.box_regs, opt.box_regs.data(), kBoxRegCount);

  st.card_bus.slave_count = 1;
  init_slave(st.card_bus.slaves[0], SlaveKind::CardEeprom, opt.card_t_wr_ns);
  if (box_is_wired(st)) {
    st.box_bus.slave_count = 2;
    init_slave(st.box_bus.slaves[0], SlaveKind::BoxRegs, 0);
    init_slave(st.box_bus.slaves[1], SlaveKind::BoxEeprom, opt.box_t_wr_ns);
  }
}

namespace {

bool slaves_sound(const TwoWireBus& bus) {
  for (const SlaveState& s : bus.slaves) {
    const uint16_t last = s.kind == SlaveKind::BoxRegs ? kBoxRegCount - 1 : kEepromSize - 1;
    if (s.kind > SlaveKind::BoxRegs || s.mode > SlaveMode::MasterAck || s.counter > last || s.page_count > 16) {
      return false;
    }
  }
  return true;
}

}  // namespace

const char* mrz400_state_fault(const Mrz400State& st) {
  return first_broken({
      {"card magic", st.magic == kMrz400Magic},
      {"card record size", st.layout_size == sizeof st},
      {"register window kind", st.reg_window <= RegWindowKind::Memory},
      {"box mode", st.box_mode <= BoxMode::AbsentFloatingLow},
      {"card bus slave count", st.card_bus.slave_count <= 1},
      {"box bus slave count", st.box_bus.slave_count <= 2},
      {"card bus slaves", slaves_sound(st.card_bus)},
      {"box bus slaves", slaves_sound(st.box_bus)},
      {"memory fault count", st.faults.mem_fault_count <= kMaxMemFaults},
  });
}

// ---------------------------------------------------------------------------
// Registers

uint16_t mrz400_reg_read(Mrz400State& st, uint32_t offset, int64_t now_ns) {
  uint16_t v = 0xFFFF;
  if (reg_check16(st, offset, AccessKind::Read, 2, now_ns)) v = reg_read_core(st, offset);
  trace(st, AccessKind::Read, offset, v, 2, now_ns);
  after_access(st);
  return v;
}

void mrz400_reg_write(Mrz400State& st, uint32_t offset, uint16_t value, int64_t now_ns) {
  if (reg_check16(st, offset, AccessKind::Write, 2, now_ns)) reg_write_core(st, offset, value, now_ns);
  trace(st, AccessKind::Write, offset, value, 2, now_ns);
  after_access(st);
}

uint8_t mrz400_reg_read8(Mrz400State& st, uint32_t offset, int64_t now_ns) {
  uint8_t v = 0xFF;
  if (offset >= kRegWindowSize) {
    protocol_error(st, ProtocolErrorKind::RegOutOfRange, AccessKind::Read, offset, 1, 1, now_ns);
  } else {
    ++st.counters.narrow_wide_accesses;
    v = static_cast<uint8_t>(reg_read_core(st, offset & ~1u) >> ((offset & 1) * 8));
  }
  trace(st, AccessKind::Read, offset, v, 1, now_ns);
  after_access(st);
  return v;
}

void mrz400_reg_write8(Mrz400State& st, uint32_t offset, uint8_t value, int64_t now_ns) {
  if (offset >= kRegWindowSize) {
    protocol_error(st, ProtocolErrorKind::RegOutOfRange, AccessKind::Write, offset, 1, 1, now_ns);
  } else {
    ++st.counters.narrow_wide_accesses;
    reg_write_core(st, offset & ~1u, merge_byte(st, offset, value), now_ns);
  }
  trace(st, AccessKind::Write, offset, value, 1, now_ns);
  after_access(st);
}

namespace {
bool reg_check32(Mrz400State& st, uint32_t offset, AccessKind access, int64_t now) {
  if (static_cast<uint64_t>(offset) + 4 > kRegWindowSize) {
    protocol_error(st, ProtocolErrorKind::RegOutOfRange, access, offset, 4, 4, now);
    return false;
  }
  if (offset & 1) {
    protocol_error(st, ProtocolErrorKind::RegUnalignedDword, access, offset, 4, 4, now);
    return false;
  }
  return true;
}
}  // namespace

uint32_t mrz400_reg_read32(Mrz400State& st, uint32_t offset, int64_t now_ns) {
  uint32_t v = 0xFFFFFFFFu;
  if (reg_check32(st, offset, AccessKind::Read, now_ns)) {
    ++st.counters.narrow_wide_accesses;
    const uint32_t lo = reg_read_core(st, offset);
    const uint32_t hi = reg_read_core(st, offset + 2);
    v = lo | (hi << 16);
  }
  trace(st, AccessKind::Read, offset, v, 4, now_ns);
  after_access(st);
  return v;
}

void mrz400_reg_write32(Mrz400State& st, uint32_t offset, uint32_t value, int64_t now_ns) {
  if (reg_check32(st, offset, AccessKind::Write, now_ns)) {
    ++st.counters.narrow_wide_accesses;
    reg_write_core(st, offset, static_cast<uint16_t>(value), now_ns);
    reg_write_core(st, offset + 2, static_cast<uint16_t>(value >> 16), now_ns);
  }
  trace(st, AccessKind::Write, offset, value, 4, now_ns);
  after_access(st);
}

uint32_t mrz400_reg_read_width(Mrz400State& st, uint32_t offset, unsigned width, int64_t now_ns) {
  switch (width) {
    case 1: return mrz400_reg_read8(st, offset, now_ns);
    case 2: return mrz400_reg_read(st, offset, now_ns);
    case 4: return mrz400_reg_read32(st, offset, now_ns);
    default:
      protocol_error(st, ProtocolErrorKind::RegBadWidth, AccessKind::Read, offset, width, width, now_ns);
      return 0xFFFFFFFFu;
  }
}

void mrz400_reg_write_width(Mrz400State& st, uint32_t offset, unsigned width, uint32_t value,
                            int64_t now_ns) {
  switch (width) {
    case 1: return mrz400_reg_write8(st, offset, static_cast<uint8_t>(value), now_ns);
    case 2: return mrz400_reg_write(st, offset, static_cast<uint16_t>(value), now_ns);
    case 4: return mrz400_reg_write32(st, offset, value, now_ns);
    default:
      protocol_error(st, ProtocolErrorKind::RegBadWidth, AccessKind::Write, offset, width, width, now_ns);
  }
}

// ---------------------------------------------------------------------------
// Curve memory

uint16_t mrz400_mem_read16(Mrz400State& st, uint32_t offset, int64_t now_ns) {
  if (!mem_check(st, offset, 2, AccessKind::Read, now_ns)) return 0xFFFF;
  ++st.counters.mem_reads;
  if (st.faults.dead_card) return 0xFFFF;
  return mem_word(st, offset);
}

uint32_t mrz400_mem_read32(Mrz400State& st, uint32_t offset, int64_t now_ns) {
  if (!mem_check(st, offset, 4, AccessKind::Read, now_ns)) return 0xFFFFFFFFu;
  ++st.counters.mem_reads;
  if (st.faults.dead_card) return 0xFFFFFFFFu;
  return mem_word(st, offset) | (static_cast<uint32_t>(mem_word(st, offset + 2)) << 16);
}

void mrz400_mem_write16(Mrz400State& st, uint32_t offset, uint16_t value, int64_t now_ns) {
  if (!mem_check(st, offset, 2, AccessKind::Write, now_ns)) return;
  ++st.counters.mem_writes;
  if (st.faults.dead_card) return;
  mem_store_byte(st, offset, static_cast<uint8_t>(value));
  mem_store_byte(st, offset + 1, static_cast<uint8_t>(value >> 8));
}

void mrz400_mem_write32(Mrz400State& st, uint32_t offset, uint32_t value, int64_t now_ns) {
  mrz400_mem_write32_run(st, offset, &value, 1, now_ns);
}

void mrz400_mem_write32_run(Mrz400State& st, uint32_t offset, const uint32_t* words, uint32_t count,
                            int64_t now_ns) {
  // Each store is checked, counted and faulted as it comes; the fault
  // switches and the count are read and written once for the run, since
  // nothing else reaches the card while the master holds the bus.
  const bool dead = st.faults.dead_card != 0;
  const uint32_t kept = ~st.faults.mem_alias_mask;
  uint64_t stores = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // Beyond 32 bits nothing decodes: such a store is out of range as well.
    const uint64_t to = uint64_t{offset} + uint64_t{4} * i;
    const uint32_t at = to > UINT32_MAX ? UINT32_MAX & ~3u : static_cast<uint32_t>(to);
    if (!mem_check(st, at, 4, AccessKind::Write, now_ns)) continue;
    ++stores;
    if (dead) continue;
    const uint32_t value = words[i];
    const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    if ((kept & 3u) == 3u) {
      // The offset is aligned: with both low address lines decoded the four
      // bytes lie side by side.
      std::memcpy(&st.curve[at & kept], bytes, 4);
    } else {
      for (uint32_t b = 0; b < 4; ++b) st.curve[(at + b) & kept] = bytes[b];
    }
  }
  st.counters.mem_writes += stores;
}

namespace {
bool block_check(Mrz400State& st, uint32_t offset, uint32_t bytes, AccessKind kind, int64_t now) {
  if (static_cast<uint64_t>(offset) + bytes > kCurveMemSize) {
    protocol_error(st, ProtocolErrorKind::MemOutOfRange, kind, offset, bytes, 0, now);
    return false;
  }
  return true;
}

void note_transfer(Mrz400State& st, uint32_t offset, uint32_t bytes, AccessKind kind, BlockAddressKind via,
                   bool ok, int64_t now) {
  BlockTransfer t{};
  t.t_ns = now;
  t.offset = offset;
  t.bytes = bytes;
  t.kind = kind;
  t.via = via;
  t.ok = ok;
  st.transfers.push(t);
}
}  // namespace

bool mrz400_mem_block_read(Mrz400State& st, uint32_t offset, void* dst, uint32_t bytes, int64_t now_ns,
                           BlockAddressKind via) {
  const bool ok = dst != nullptr && block_check(st, offset, bytes, AccessKind::Read, now_ns);
  note_transfer(st, offset, bytes, AccessKind::Read, via, ok, now_ns);
  if (!ok) return false;
  st.counters.block_bytes_read += bytes;
  auto* out = static_cast<uint8_t*>(dst);
  if (!mem_has_faults(st)) {
    std::memcpy(out, st.curve + offset, bytes);
  } else if (st.faults.dead_card) {
    std::memset(out, 0xFF, bytes);
  } else {
    for (uint32_t i = 0; i < bytes; ++i) {
      const uint32_t a = offset + i;
      out[i] = static_cast<uint8_t>(mem_word(st, a) >> ((a & 1) * 8));
    }
  }
  return true;
}

bool mrz400_mem_block_write(Mrz400State& st, uint32_t offset, const void* src, uint32_t bytes, int64_t now_ns,
                            BlockAddressKind via) {
  const bool ok = src != nullptr && block_check(st, offset, bytes, AccessKind::Write, now_ns);
  note_transfer(st, offset, bytes, AccessKind::Write, via, ok, now_ns);
  if (!ok) return false;
  st.counters.block_bytes_written += bytes;
  if (st.faults.dead_card) return true;
  const auto* in = static_cast<const uint8_t*>(src);
  if (st.faults.mem_alias_mask == 0) {
    std::memcpy(st.curve + offset, in, bytes);
  } else {
    for (uint32_t i = 0; i < bytes; ++i) mem_store_byte(st, offset + i, in[i]);
  }
  return true;
}

void mrz400_advance_frames(Mrz400State& st, uint32_t n, int64_t now_ns) {
  (void)now_ns;
  if (!st.frame_model || !st.running) return;
  st.frames_done += n;
  const uint16_t frames = st.latch[reg_index(kRegFrameCounter)];
  if (frames != 0 && st.frames_done >= frames && !st.faults.stuck_running) {
    st.running = 0;
    st.status_latch |= kStatusEnded;
  }
}

// ---------------------------------------------------------------------------
// Probes

uint16_t mrz400_latch(const Mrz400State& st, uint32_t offset) {
  return offset < kRegWindowSize ? st.latch[reg_index(offset)] : 0;
}

uint16_t mrz400_peek(const Mrz400State& st, uint32_t offset) {
  if (offset >= kRegWindowSize || (offset & 1)) return 0xFFFF;
  if (st.faults.dead_card) return 0xFFFF;
  const uint32_t i = reg_index(offset);
  uint16_t v = st.latch[i];
  switch (offset) {
    case kRegVersion:
      v = st.fpga_version;
      break;
    case kRegControl:
      v = static_cast<uint16_t>(v & ~(kCtlSda | kCtlScl));
      if (sda_line(st, BusId::Card)) v |= kCtlSda;
      if (scl_line(st, BusId::Card)) v |= kCtlScl;
      break;
    case kRegStatus:
      v = static_cast<uint16_t>((st.running ? kStatusRunning : 0) | (st.status_latch & 0x0E) |
                                (st.faults.status_busy ? kStatusBusy : 0) |
                                (st.faults.status_bit3 ? kStatusBit3 : 0) | (st.status_upper << 4));
      break;
    case kRegAux:
      v = static_cast<uint16_t>(v & ~kAuxBoxSdaIn);
      if (sda_line(st, BusId::Box)) v |= kAuxBoxSdaIn;
      break;
    case kRegMultiplex:
      v &= 0x7FFF;
      break;
    default:
      break;
  }
  return static_cast<uint16_t>((v & ~st.faults.reg_stuck0[i]) | st.faults.reg_stuck1[i]);
}

BusLines mrz400_card_lines(const Mrz400State& st) {
  return {sda_line(st, BusId::Card), scl_line(st, BusId::Card)};
}

BusLines mrz400_box_lines(const Mrz400State& st) { return {sda_line(st, BusId::Box), scl_line(st, BusId::Box)}; }

bool mrz400_box_wired(const Mrz400State& st) { return box_is_wired(st); }

bool mrz400_in_use(const Mrz400State& st) { return bit(st.latch[reg_index(kRegControl)], kCtlInUse); }

void mrz400_claim_external(Mrz400State& st) { st.latch[reg_index(kRegControl)] |= kCtlInUse; }

void mrz400_release_external(Mrz400State& st) {
  st.latch[reg_index(kRegControl)] = static_cast<uint16_t>(st.latch[reg_index(kRegControl)] & ~kCtlInUse);
}

bool mrz400_running(const Mrz400State& st) { return st.running != 0; }

uint8_t mrz400_dac_channel(const Mrz400State& st, unsigned channel) {
  return channel < kDacChannels ? st.dac.channel_value[channel] : 0;
}

const DacLoad* mrz400_last_good_dac_load(const Mrz400State& st) {
  for (uint32_t i = st.dac_loads.size(); i > 0; --i) {
    const DacLoad& l = st.dac_loads.at(i - 1);
    if (!l.malformed) return &l;
  }
  return nullptr;
}

namespace {
std::array<uint8_t, kEepromSize> image_of(const uint8_t (&mem)[kEepromSize]) {
  std::array<uint8_t, kEepromSize> a{};
  std::memcpy(a.data(), mem, kEepromSize);
  return a;
}
}  // namespace

std::array<uint8_t, kEepromSize> mrz400_card_eeprom(const Mrz400State& st) { return image_of(st.card_eeprom); }

void mrz400_set_card_eeprom(Mrz400State& st, const std::array<uint8_t, kEepromSize>& image) {
  std::memcpy(st.card_eeprom, image.data(), kEepromSize);
}

std::array<uint8_t, kEepromSize> mrz400_box_eeprom(const Mrz400State& st) { return image_of(st.box_eeprom); }

void mrz400_set_box_eeprom(Mrz400State& st, const std::array<uint8_t, kEepromSize>& image) {
  std::memcpy(st.box_eeprom, image.data(), kEepromSize);
}

uint8_t mrz400_box_reg(const Mrz400State& st, unsigned index) {
  return index < kBoxRegCount ? st.box_regs[index] : 0;
}

void mrz400_set_box_reg(Mrz400State& st, unsigned index, uint8_t value) {
  if (index < kBoxRegCount) st.box_regs[index] = value;
}

void mrz400_set_write_cycle_ns(Mrz400State& st, BusId bus, int64_t t_wr_ns) {
  TwoWireBus& b = bus_of(st, bus);
  for (uint32_t i = 0; i < b.slave_count; ++i) {
    if (is_eeprom(b.slaves[i].kind)) b.slaves[i].write_t_wr_ns = t_wr_ns;
  }
}

void mrz400_reset_probes(Mrz400State& st) {
  st.counters = Mrz400Counters{};
  st.trace.clear();
  st.protocol_errors.clear();
  st.committed.clear();
  st.dac_loads.clear();
  st.beam.clear();
  st.transfers.clear();
  for (TwoWireBus* bus : {&st.card_bus, &st.box_bus}) {
    bus->log.clear();
    bus->starts = 0;
    bus->stops = 0;
  }
}

// ---------------------------------------------------------------------------
// Image builders

CardBlockRange card_block_range(int block) {
  switch (block) {
    case 0: return {0, 49};
    case 1: return {64, 73};
    case 2: return {256, 41};
    default: return {304, 73};
  }
}

uint8_t card_block_sum(const std::array<uint8_t, kEepromSize>& img, int block) {
  const CardBlockRange r = card_block_range(block);
  return sum_bytes(img, r.first, r.length);
}

void card_set_block_sum(std::array<uint8_t, kEepromSize>& img, int block, uint8_t sum) {
  const CardBlockRange r = card_block_range(block);
  const unsigned last = r.first + r.length - 1u;
  img[last] = static_cast<uint8_t>(sum - sum_bytes(img, r.first, r.length - 1u));
}

void card_fix_checksum(std::array<uint8_t, kEepromSize>& img, int block) { card_set_block_sum(img, block, 0x55); }

std::array<uint8_t, kEepromSize> build_card_image(const CardImageFields& fields) {
  std::array<uint8_t, kEepromSize> img{};
  put_text(img, 0, 16, fields.module_type);
  put_text(img, 16, 16, fields.serial);
  put_text(img, 32, 16, fields.date);
  card_fix_checksum(img, 0);
  if (fields.user_block) {
    put_calibration(img, 0, fields.flags);
    card_fix_checksum(img, 1);
  }
  put_text(img, 256, 12, fields.define1);
  put_text(img, 268, 12, fields.define2);
  card_fix_checksum(img, 2);
  if (fields.factory_block) {
    put_calibration(img, 240, fields.flags);
    card_fix_checksum(img, 3);
  }
  return img;
}

uint8_t box_block_sum(const std::array<uint8_t, kEepromSize>& img) { return sum_bytes(img, 0, kBoxBlockLength); }

void box_set_block_sum(std::array<uint8_t, kEepromSize>& img, uint8_t sum) {
  img[kBoxBlockLength - 1] = static_cast<uint8_t>(sum - sum_bytes(img, 0, kBoxBlockLength - 1));
}

void box_fix_checksum(std::array<uint8_t, kEepromSize>& img) { box_set_block_sum(img, 0x55); }

std::array<uint8_t, kEepromSize> build_box_image(const BoxImageFields& fields) {
  std::array<uint8_t, kEepromSize> img{};
  put_text(img, 0, 16, fields.box_type);
  put_text(img, 16, 16, fields.serial);
  put_text(img, 32, 16, fields.date);
  img[48] = fields.setup0;
  img[49] = fields.setup1;
  put_text(img, 50, 14, fields.spare);
  box_fix_checksum(img);
  return img;
}

void corrupt_byte(std::array<uint8_t, kEepromSize>& img, unsigned k, uint8_t xor_mask) {
  if (k < kEepromSize) img[k] ^= xor_mask;
}

}  // namespace emu

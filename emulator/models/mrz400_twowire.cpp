// MRZ-400 card model, its two bit-banged two-wire buses: the lines, the
// monitor that logs what an observer on them sees, and the slaves behind them
// (the card's 24C04 EEPROM; the box register set and the box EEPROM).
#include <cstring>

#include "emulator/models/mrz400_parts.h"

namespace emu::mrz400_parts {

// ---------------------------------------------------------------------------
// Bus wiring

TwoWireBus& bus_of(Mrz400State& st, BusId id) { return id == BusId::Card ? st.card_bus : st.box_bus; }
const TwoWireBus& bus_of(const Mrz400State& st, BusId id) { return id == BusId::Card ? st.card_bus : st.box_bus; }

bool box_is_wired(const Mrz400State& st) { return st.box_mode == BoxMode::Present && st.fpga_version >= kBoxFirstFpga; }

// The data line is a wired AND: the master and every slave must release it (1) for it to read
// high. On the card bus a stuck-low fault forces it low. On the box bus it is low when the box
// floats low, when the short fault is on, or when the stuck-slave fault is on and the box is
// wired.
bool sda_line(const Mrz400State& st, BusId id) {
  const TwoWireBus& bus = bus_of(st, id);
  bool level = bus.master_sda != 0;
  for (uint32_t i = 0; i < bus.slave_count; ++i) level = level && bus.slaves[i].sda_out != 0;
  if (id == BusId::Card) return level && !st.faults.card_sda_stuck_low;
  const bool pulled_up = st.box_mode != BoxMode::AbsentFloatingLow;
  const bool stuck_slave = box_is_wired(st) && st.faults.box_stuck_slave;
  return level && pulled_up && !st.faults.box_sda_short && !stuck_slave;
}

// No slave drives the clock, so only the master and, on the card bus, the stuck-low fault decide
// its level.
bool scl_line(const Mrz400State& st, BusId id) {
  const TwoWireBus& bus = bus_of(st, id);
  if (id == BusId::Card) return bus.master_scl != 0 && !st.faults.card_scl_stuck_low;
  return bus.master_scl != 0;
}

bool is_eeprom(SlaveKind kind) { return kind == SlaveKind::CardEeprom || kind == SlaveKind::BoxEeprom; }

namespace {

SlaveFaults& faults_of(Mrz400State& st, SlaveKind kind) {
  switch (kind) {
    case SlaveKind::BoxEeprom:
      return st.faults.box_eeprom;
    case SlaveKind::BoxRegs:
      return st.faults.box_regs;
    default:
      return st.faults.card_eeprom;
  }
}

uint8_t* memory_of(Mrz400State& st, SlaveKind kind) {
  switch (kind) {
    case SlaveKind::BoxEeprom:
      return st.box_eeprom;
    case SlaveKind::BoxRegs:
      return st.box_regs;
    default:
      return st.card_eeprom;
  }
}

// The EEPROM address counter spans 9 bits (0x000 to 0x1FF). The box register set has 8 registers,
// so its counter wraps after 7.
uint16_t counter_mask(SlaveKind kind) { return is_eeprom(kind) ? 0x1FF : 0x7; }

// An EEPROM device byte is matched with its two low bits ignored, since bit 1 is the page bit and
// bit 0 the read bit. The box registers ignore only the read bit.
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

// A completed byte is named by its place. The first byte after START is the device byte, and its
// low bit sets read mode. In read mode every later byte is read data; in write mode the second
// byte is the word address and the rest are written data.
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

// The first eight rising edges of a transaction shift the data line in MSB first. The ninth
// samples the acknowledge, where low means acknowledged. Later rises are ignored until the byte is
// emitted.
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

// A byte is logged at the fall that ends its ninth clock, so an acknowledge that bus_line_read saw
// during that clock is still included.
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

// Each flip at this address whose count is armed and fires XORs its mask into the byte. The
// counter advances within its mask after every load, so an EEPROM read at 0x1FF continues at
// 0x000. The byte's top bit goes on the line at once, before the master's first clock.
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

void commit_log(Mrz400State& st, BusId bus, uint8_t device, uint16_t address, const uint8_t* bytes, uint8_t count,
                int64_t now) {
  CommittedWrite w{};
  w.t_ns = now;
  w.bus = bus;
  w.device = device;
  w.address = address;
  w.count = count;
  std::memcpy(w.bytes, bytes, count);
  st.committed.push(w);
}

// A pending page write lands only in the 16-byte page of the first data byte's address, and only
// slots that received a byte are written; with page_address 0x123, the slots go to 0x120 to 0x12F.
// The log names the device by kDevEeprom, not by the device byte that was sent. Every STOP then
// drops the page and idles the slave.
void slave_stop(Mrz400State& st, BusId id, SlaveState& s, int64_t now) {
  if (slave_write_pending(st, s)) {
    uint8_t* mem = memory_of(st, s.kind);
    const uint16_t page = s.page_address & 0x1F0;
    for (uint32_t i = 0; i < 16; ++i) {
      if (s.page_valid[i]) mem[page | i] = s.page[i];
    }
    s.busy_until_ns = now + s.write_t_wr_ns;
    ++st.counters.write_cycles;
    commit_log(st, id, kDevEeprom, s.page_address, s.page_log, s.page_count, now);
  }
  slave_drop_page(s);
  slave_go_idle(s);
}

// With a late-acknowledge fault the slave leaves the line released in the slot and waits for
// bus_line_read to count the master's reads. Otherwise it pulls the line low for the ninth clock
// at once.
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

// After a NACK the slave ignores the bus until the next START.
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
    // Refusals are tried in order: forced refusals, counted down, come first; then an EEPROM still
    // in its write cycle; then the read or write refusal switch.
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
    // A read takes data from the counter either way; a page bit that differs from the counter's
    // bit 8 is only counted.
    if (s.read_mode && is_eeprom(s.kind) && ((byte >> 1) & 1) != ((s.counter >> 8) & 1)) {
      ++st.counters.read_p0_mismatch;
    }
    return slave_ack(st, s);
  }
  if (s.byte_index == 1) {
    if (f.nack_word_address.fire()) return slave_nack(s);
    if (is_eeprom(s.kind)) {
      // Bit 1 of the device byte becomes address bit 8: with that bit set and address byte 0x34,
      // the counter is 0x134.
      s.counter = static_cast<uint16_t>((((s.device_byte >> 1) & 1) << 8) | byte);
    } else {
      s.counter = byte & 0x7;
    }
    return slave_ack(st, s);
  }
  const int32_t data_index = s.byte_index - 2;
  // A negative nack_data_index refuses at any data byte; otherwise the refusal comes only at that
  // index, where data_index 0 is the first byte after the word address.
  if (f.nack_data.armed() && (f.nack_data_index < 0 || f.nack_data_index == data_index) && f.nack_data.fire()) {
    return slave_nack(s);
  }
  if (is_eeprom(s.kind)) {
    // The first data byte fixes the page address. The buffer is indexed by the counter's low four
    // bits, and the counter wraps inside the page: 0x12F is followed by 0x120, and a 17th byte
    // overwrites the first slot. page_log keeps only the first 16 bytes, in order.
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

// In transmit mode a rise only counts the bit, because its level was put on the line at the
// previous fall or at the load.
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

// After the eighth received bit, the fall decides the acknowledge and drives it for the ninth
// clock. The fall that ends the slot releases the line and either loads the first byte to send or
// waits for the next byte. In transmit mode the fall after rise k puts bit 7 - k on the line.
// After all eight bits the line is released for the master's acknowledge, and a master NACK ends
// the read.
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

}  // namespace

// ---------------------------------------------------------------------------
// Line changes of one register write, in a fixed order: clock falls, then
// data changes, then clock rises. Only a data change while the clock stays
// high makes a START or STOP.

void bus_apply(Mrz400State& st, BusId id, bool new_sda, bool new_scl, int64_t now) {
  TwoWireBus& bus = bus_of(st, id);
  // Only a real edge of the line reaches the slaves and the monitor: with the card clock stuck
  // low, the master's fall changes nothing.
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
    // Slaves see a START or STOP before the monitor logs it. A data change that a slave or a fault
    // holds in place makes neither, and neither does any change while the clock is low.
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
      // The data level is sampled after this write's data change, so a write that sets the data
      // and raises the clock clocks in the new bit.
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
  // Reads made while the clock is low are not counted.
  if (!scl_line(st, id)) return;
  for (uint32_t i = 0; i < bus.slave_count; ++i) {
    SlaveState& s = bus.slaves[i];
    if (s.mode != SlaveMode::AckSlot || !s.ack_pending) continue;
    ++s.ack_slot_reads;
    // With a fault of 3 reads, the third read in the slot pulls the line low.
    if (s.ack_slot_reads >= faults_of(st, s.kind).late_ack_reads) {
      s.sda_out = 0;
      s.ack_pending = 0;
    }
  }
  // The log shows the acknowledge the master could see in the slot.
  if (bus.monitor.in_transaction && bus.monitor.clocks == 9 && !sda_line(st, id)) bus.monitor.ack = 1;
}

// A reset loses any unfinished page write and frees a stuck slave. The monitor logs an abort only
// when a transaction was open.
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

// A write is pending only for an EEPROM in a write that has at least one data byte and no write
// protection; reads and idle slaves never have one.
bool slave_write_pending(const Mrz400State& st, const SlaveState& s) {
  if (s.mode == SlaveMode::Idle || !is_eeprom(s.kind) || s.read_mode || s.page_total == 0) return false;
  const SlaveFaults& f = s.kind == SlaveKind::BoxEeprom ? st.faults.box_eeprom : st.faults.card_eeprom;
  return f.write_protect == 0;
}

void init_slave(SlaveState& s, SlaveKind kind, int64_t t_wr) {
  s = SlaveState{};
  s.kind = kind;
  s.sda_out = 1;
  s.write_t_wr_ns = t_wr;
}

}  // namespace emu::mrz400_parts

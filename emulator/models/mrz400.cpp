// MRZ-400 card model: power-on, registers, status, the serial DAC and the
// probes. The two-wire buses (mrz400_twowire.cpp), the curve memory
// (mrz400_memory.cpp) and the EEPROM images (mrz400_images.cpp) are the other
// parts of the model.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "emulator/models/mrz400_parts.h"

namespace emu {

using namespace mrz400_parts;

namespace {

// ---------------------------------------------------------------------------
// Serial DAC

void dac_clock(Mrz400State& st, bool data) {
  // Masking to 12 bits drops the oldest bit, so only the last 12 shifted bits survive; e.g. shift
  // 0xFFF clocked with data 0 becomes 0xFFE.
  st.dac.shift = static_cast<uint16_t>(((st.dac.shift << 1) | (data ? 1 : 0)) & 0xFFF);
  // Saturates at 0xFFFF instead of wrapping, so a very long run of clocks still counts as
  // malformed at the load.
  if (st.dac.bits_since_load < 0xFFFF) ++st.dac.bits_since_load;
}

void dac_load(Mrz400State& st, int64_t now) {
  // Oldest of the last 12 bits first: four address bits LSB first, then the
  // value MSB first.
  const uint16_t sh = st.dac.shift;
  uint8_t channel = 0;
  // Bit 11 (oldest) becomes channel bit 0 and bit 8 becomes channel bit 3; e.g. sh = 0xA5C has
  // bits 11..8 = 1,0,1,0, giving channel 0b0101 = 5 and value 0x5C. Four bits keep the channel
  // within the 16 entries.
  for (int i = 0; i < 4; ++i) channel |= static_cast<uint8_t>(((sh >> (11 - i)) & 1) << i);
  const uint8_t value = static_cast<uint8_t>(sh & 0xFF);
  st.dac.channel_value[channel] = value;
  DacLoad l{};
  l.t_ns = now;
  l.channel = channel;
  l.value = value;
  // Clamped to fit a byte; any count other than exactly 12 marks the load malformed, a load with
  // no bits since the previous one included.
  l.bits = static_cast<uint8_t>(std::min<uint16_t>(st.dac.bits_since_load, 255));
  l.malformed = st.dac.bits_since_load != 12;
  st.dac_loads.push(l);
  // Reset so that the next load counts only the bits shifted after this one.
  st.dac.bits_since_load = 0;
}

// ---------------------------------------------------------------------------
// Registers

void trace(Mrz400State& st, AccessKind kind, uint32_t offset, uint32_t value, unsigned width, int64_t now) {
  // Every register access, accepted or rejected, lands here; the ring keeps the newest 4096
  // entries.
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
  // Only a positive count arms this: it drops by one per access and sets the in-use bit on the
  // access that reaches zero; e.g. 3 sets it on the third access. Zero or negative never fires.
  if (st.faults.claim_after_accesses > 0 && --st.faults.claim_after_accesses == 0) {
    st.latch[reg_index(kRegControl)] |= kCtlInUse;
  }
}

bool reg_check16(Mrz400State& st, uint32_t offset, AccessKind access, unsigned width, int64_t now) {
  // Range is checked before oddness, so an odd offset at or beyond 0x20 is logged as out of range
  // only.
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
  // Counted before mrz400_peek applies the dead-card rule, so reads of a dead card still show in
  // the counters.
  ++st.counters.reg_reads[reg_index(offset)];
  // Reads of control and aux also call bus_line_read for the card and box bus, a step mrz400_peek
  // does not take; probes therefore read without it.
  if (offset == kRegControl) bus_line_read(st, BusId::Card);
  if (offset == kRegAux) bus_line_read(st, BusId::Box);
  return mrz400_peek(st, offset);
}

void write_control(Mrz400State& st, uint16_t value, int64_t now) {
  uint16_t& latch = st.latch[reg_index(kRegControl)];
  const uint16_t old = latch;
  // The whole word is latched, line bits included; edges come from comparing the old and new
  // latch.
  latch = value;
  // A strobe rise while no scan runs records the first little-endian word of the X and Y curves;
  // e.g. curve[0] = 0x34 and curve[1] = 0x12 give x = 0x1234.
  if (rose(old, value, kCtlStrobe) && !st.running) {
    BeamPosition b{};
    b.t_ns = now;
    b.x = static_cast<uint16_t>(st.curve[0] | (st.curve[1] << 8));
    b.y = static_cast<uint16_t>(st.curve[kCurveYOffset] | (st.curve[kCurveYOffset + 1] << 8));
    st.beam.push(b);
  }
  // A start rise sets running and clears the frame count, unless start_no_status suppresses it
  // (then it is not counted either).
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
  // Runs on every control write, after the start/stop handling, whether or not the line bits
  // changed.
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
  // Each of these acts only on a rising edge, so keeping a bit high across writes triggers nothing
  // further.
  if (rose(old, value, kAuxDacClock)) dac_clock(st, bit(value, kAuxDacData));
  if (rose(old, value, kAuxDacLoad)) dac_load(st, now);
  if (rose(old, value, kAuxBoxReset)) box_reset_pulse(st, now);
}

void reg_write_core(Mrz400State& st, uint32_t offset, uint16_t value, int64_t now) {
  ++st.counters.reg_writes[reg_index(offset)];
  // Counted before the dead-card check, so writes to a dead card show in the counters but change
  // nothing.
  if (st.faults.dead_card) return;
  switch (offset) {
    case kRegVersion:
      // The version register is read-only: the write is only counted.
      ++st.counters.reg0_writes;
      break;
    case kRegControl:
      write_control(st, value, now);
      break;
    case kRegStatus:
      // Write-one-to-clear on status bits 1-3 only; e.g. writing 0x0002 clears just the ended bit,
      // bit 0 and upper bits are ignored.
      st.status_latch &= static_cast<uint8_t>(~(value & 0x0E));
      break;
    case kRegAux:
      write_aux(st, value, now);
      break;
    default:
      // Every other register, frame counter and multiplex included, just latches the value.
      st.latch[reg_index(offset)] = value;
      break;
  }
}

// The byte lane written by a byte access merges into the register's latched
// value (never into line levels read back).
uint16_t merge_byte(const Mrz400State& st, uint32_t offset, uint8_t value) {
  const uint32_t base = offset & ~1u;
  const unsigned shift = (offset & 1) * 8;
  // Status and version start from zero instead of a latch, so a byte written to status clears only
  // the bits set in that byte through the write-one-to-clear path.
  const uint16_t current = base == kRegStatus || base == kRegVersion ? 0 : st.latch[reg_index(base)];
  // E.g. 0xAB written at 0x1B with latch 0x1234 at 0x1A gives 0xAB34.
  return static_cast<uint16_t>((current & ~(0xFF << shift)) | (value << shift));
}
}  // namespace

// ---------------------------------------------------------------------------
// Power-on

void mrz400_power_on(Mrz400State& st, const Mrz400Options& opt, PowerOnMemory memory) {
  // The curve memory is the bulk of the record: filled only when it must be.
  const bool zeroed = memory == PowerOnMemory::Zeroed;
  // With Any, everything before the curve memory is zeroed (rings, counters, buses, faults); with
  // Zeroed it already is.
  if (!zeroed) std::memset(static_cast<void*>(&st), 0, offsetof(Mrz400State, curve));
  // The 4 MB curve is skipped only when the record is zeroed and the fill byte is zero, the one
  // case where its pages already hold the fill.
  if (!zeroed || opt.curve_fill != 0) std::memset(st.curve, opt.curve_fill, kCurveMemSize);
  st.magic = kMrz400Magic;
  // Lets mrz400_state_fault reject a record whose size differs from this sizeof.
  st.layout_size = static_cast<uint32_t>(sizeof st);
  st.fpga_version = opt.fpga_version;
  // Only 12 bits are kept, since peek shifts them into status bits 4-15.
  st.status_upper = static_cast<uint16_t>(opt.status_upper & 0x0FFF);
  st.reg_window = opt.reg_window;
  st.reg_window_align_64k = opt.reg_window_align_64k;
  st.box_mode = opt.box;
  st.frame_model = opt.frame_model;
  st.serial_number = opt.serial_number;
  st.faults = opt.faults;

  std::array<uint8_t, kEepromSize> card = opt.card_image;
  // Without a given image, a default card image is built carrying the serial number as text.
  if (!opt.has_card_image) {
    CardImageFields fields;
    fields.serial = std::to_string(opt.serial_number);
    card = build_card_image(fields);
  }
  std::memcpy(st.card_eeprom, card.data(), kEepromSize);
  const std::array<uint8_t, kEepromSize> box = opt.has_box_image ? opt.box_image : build_box_image({});
  std::memcpy(st.box_eeprom, box.data(), kEepromSize);
  std::memcpy(st.box_regs, opt.box_regs.data(), kBoxRegCount);

  // The card bus always has its EEPROM as the single slave; the box bus gets registers in slot 0
  // and EEPROM in slot 1 only when the box is wired, else its slave count stays zero.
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
    // A counter must stay below its array: 8 box registers or 512 EEPROM bytes. Both slots are
    // checked whatever slave_count says; an all-zero unused slot passes (kind None, counter 0).
    const uint16_t last = s.kind == SlaveKind::BoxRegs ? kBoxRegCount - 1 : kEepromSize - 1;
    if (s.kind > SlaveKind::BoxRegs || s.mode > SlaveMode::MasterAck || s.counter > last || s.page_count > 16) {
      return false;
    }
  }
  return true;
}

}  // namespace

const char* mrz400_state_fault(const Mrz400State& st) {
  // When several rules are broken, the first in this order is named; the slave checks cover
  // counters and page counts that later index arrays.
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
  // Rejected reads give 0xFFFF; the trace and the claim countdown run for rejected accesses too.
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
  // Byte access checks only the range: the whole register at the even offset is read, with its
  // side effects, and the addressed lane shifted out; e.g. offset 0x1D returns aux's high byte.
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
    // Read-modify-write of the latch followed by a full 16-bit write, so control and aux edge
    // detection sees the merged word.
    reg_write_core(st, offset & ~1u, merge_byte(st, offset, value), now_ns);
  }
  trace(st, AccessKind::Write, offset, value, 1, now_ns);
  after_access(st);
}

namespace {
bool reg_check32(Mrz400State& st, uint32_t offset, AccessKind access, int64_t now) {
  // Widened to 64 bits so an offset near 0xFFFFFFFF cannot wrap past the check; the last dword
  // accepted starts at 0x1C.
  if (static_cast<uint64_t>(offset) + 4 > kRegWindowSize) {
    protocol_error(st, ProtocolErrorKind::RegOutOfRange, access, offset, 4, 4, now);
    return false;
  }
  // Only odd offsets fail; a dword at 0x02 spanning control and status is accepted.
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
    // Two 16-bit reads, low register first, each with its own counters and line side effects.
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
    // Low half first: its register's edges take effect before the upper register is written.
    reg_write_core(st, offset, static_cast<uint16_t>(value), now_ns);
    reg_write_core(st, offset + 2, static_cast<uint16_t>(value >> 16), now_ns);
  }
  trace(st, AccessKind::Write, offset, value, 4, now_ns);
  after_access(st);
}

uint32_t mrz400_reg_read_width(Mrz400State& st, uint32_t offset, unsigned width, int64_t now_ns) {
  switch (width) {
    case 1:
      return mrz400_reg_read8(st, offset, now_ns);
    case 2:
      return mrz400_reg_read(st, offset, now_ns);
    case 4:
      return mrz400_reg_read32(st, offset, now_ns);
    // A bad width is logged as a protocol error but neither traced nor counted toward the claim
    // countdown.
    default:
      protocol_error(st, ProtocolErrorKind::RegBadWidth, AccessKind::Read, offset, width, width, now_ns);
      return 0xFFFFFFFFu;
  }
}

void mrz400_reg_write_width(Mrz400State& st, uint32_t offset, unsigned width, uint32_t value, int64_t now_ns) {
  switch (width) {
    case 1:
      return mrz400_reg_write8(st, offset, static_cast<uint8_t>(value), now_ns);
    case 2:
      return mrz400_reg_write(st, offset, static_cast<uint16_t>(value), now_ns);
    case 4:
      return mrz400_reg_write32(st, offset, value, now_ns);
    default:
      protocol_error(st, ProtocolErrorKind::RegBadWidth, AccessKind::Write, offset, width, width, now_ns);
  }
}

void mrz400_advance_frames(Mrz400State& st, uint32_t n, int64_t now_ns) {
  (void)now_ns;
  // Frames count only while running with the frame model on; a frame counter of 0 never ends the
  // scan. E.g. counter 10 and two calls of 6 end it on the second, with frames_done 12.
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
  // Raw latch without line levels or faults; 0 beyond the window. An odd offset shares the slot of
  // the even one below.
  return offset < kRegWindowSize ? st.latch[reg_index(offset)] : 0;
}

uint16_t mrz400_peek(const Mrz400State& st, uint32_t offset) {
  // Odd or out-of-range offsets, and every register of a dead card, read 0xFFFF.
  if (offset >= kRegWindowSize || (offset & 1)) return 0xFFFF;
  if (st.faults.dead_card) return 0xFFFF;
  const uint32_t i = reg_index(offset);
  uint16_t v = st.latch[i];
  switch (offset) {
    case kRegVersion:
      v = st.fpga_version;
      break;
    case kRegControl:
      // The SDA and SCL bits show the actual line levels, not what was latched.
      v = static_cast<uint16_t>(v & ~(kCtlSda | kCtlScl));
      if (sda_line(st, BusId::Card)) v |= kCtlSda;
      if (scl_line(st, BusId::Card)) v |= kCtlScl;
      break;
    case kRegStatus:
      // Built from state, not from the latch slot: bit 0 running, bits 1-3 the latch, fault-forced
      // bits 2 and 3, status_upper in bits 4-15.
      v = static_cast<uint16_t>((st.running ? kStatusRunning : 0) | (st.status_latch & 0x0E) |
                                (st.faults.status_busy ? kStatusBusy : 0) | (st.faults.status_bit3 ? kStatusBit3 : 0) |
                                (st.status_upper << 4));
      break;
    case kRegAux:
      v = static_cast<uint16_t>(v & ~kAuxBoxSdaIn);
      if (sda_line(st, BusId::Box)) v |= kAuxBoxSdaIn;
      break;
    case kRegMultiplex:
      // Bit 15 of multiplex reads 0, unless a stuck-1 fault below sets it.
      v &= 0x7FFF;
      break;
    default:
      break;
  }
  // Stuck faults apply last, stuck-1 winning over stuck-0 for the same bit.
  return static_cast<uint16_t>((v & ~st.faults.reg_stuck0[i]) | st.faults.reg_stuck1[i]);
}

BusLines mrz400_card_lines(const Mrz400State& st) { return {sda_line(st, BusId::Card), scl_line(st, BusId::Card)}; }

BusLines mrz400_box_lines(const Mrz400State& st) { return {sda_line(st, BusId::Box), scl_line(st, BusId::Box)}; }

bool mrz400_box_wired(const Mrz400State& st) { return box_is_wired(st); }

bool mrz400_in_use(const Mrz400State& st) { return bit(st.latch[reg_index(kRegControl)], kCtlInUse); }

void mrz400_claim_external(Mrz400State& st) { st.latch[reg_index(kRegControl)] |= kCtlInUse; }

void mrz400_release_external(Mrz400State& st) {
  st.latch[reg_index(kRegControl)] = static_cast<uint16_t>(st.latch[reg_index(kRegControl)] & ~kCtlInUse);
}

bool mrz400_running(const Mrz400State& st) { return st.running != 0; }

uint8_t mrz400_dac_channel(const Mrz400State& st, unsigned channel) {
  // An out-of-range channel reads 0.
  return channel < kDacChannels ? st.dac.channel_value[channel] : 0;
}

const DacLoad* mrz400_last_good_dac_load(const Mrz400State& st) {
  // Walks from newest to oldest; the pointer refers into the ring and is overwritten once 256
  // newer loads are pushed.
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

// An out-of-range index reads 0, and the setter below ignores it.
uint8_t mrz400_box_reg(const Mrz400State& st, unsigned index) { return index < kBoxRegCount ? st.box_regs[index] : 0; }

void mrz400_set_box_reg(Mrz400State& st, unsigned index, uint8_t value) {
  if (index < kBoxRegCount) st.box_regs[index] = value;
}

bool mrz400_eeprom_write_pending(const Mrz400State& st, BusId bus) {
  const TwoWireBus& b = bus_of(st, bus);
  // Bounded by the two slots even if slave_count holds more.
  for (uint32_t i = 0; i < b.slave_count && i < 2; ++i) {
    if (slave_write_pending(st, b.slaves[i])) return true;
  }
  return false;
}

void mrz400_set_write_cycle_ns(Mrz400State& st, BusId bus, int64_t t_wr_ns) {
  TwoWireBus& b = bus_of(st, bus);
  for (uint32_t i = 0; i < b.slave_count; ++i) {
    // Only EEPROM slaves take the new time; the box register slave keeps its own.
    if (is_eeprom(b.slaves[i].kind)) b.slaves[i].write_t_wr_ns = t_wr_ns;
  }
}

void mrz400_reset_probes(Mrz400State& st) {
  // Only probes are cleared; latches, running state, slave states and EEPROM contents stay as they
  // are.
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

}  // namespace emu

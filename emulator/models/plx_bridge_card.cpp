// The PLX PCI 9050 and 9054 bridges as cards of the emulated bus: the
// register file in space 0 (memory) and space 1 (I/O), the local spaces from
// space 2 on (up to four on a 9050, two on a 9054) onto the local RAM, the
// serial EEPROM on the CNTRL lines, and on a 9054 the capability chain with
// VPD and the DMA engine. `model=xilfpga` is a 9054 with an FPGA behind it
// (xil_fpga.h).
#include "emulator/models/card_keys.h"
#include "emulator/models/card_models.h"

namespace emu {
namespace {

// Turns the opaque state block into the bridge record, for callbacks that get only a const void
// pointer.
const PlxBridgeState& bridge_state(const void* state) { return *static_cast<const PlxBridgeState*>(state); }

// ---------------------------------------------------------------------------
// Accesses: the register file in spaces 0 and 1, the local bus beyond

uint64_t read(CardAccess& card, uint32_t space, uint64_t offset, unsigned width) {
  PlxBridgeState& st = card.state<PlxBridgeState>();
  // Every access, to the registers or to a local space, is charged before it is sent on.
  card.charge_access();
  const auto at = static_cast<uint32_t>(offset);
  // Card space 2 is local space 0, space 3 local space 1, and so on; local reads are neither
  // logged nor checked for interrupt changes.
  if (space >= 2) return plx_local_read(st, space - 2, at, width);
  // A read may end a DMA transfer (and raise its interrupt).
  const bool line_before = plx_interrupt_active(st);
  // The register model gets the config bytes, host memory and the current time because a register
  // read can move or end a DMA transfer.
  const uint64_t v = plx_reg_read(st, at, width, card.config(), &card.host_memory(), card.now_ns());
  card.note(PlxAccess::RegRead, width, at, v);
  // Only a change of the line is reported, so a read that leaves the interrupt state as it was
  // reports nothing.
  if (plx_interrupt_active(st) != line_before) card.interrupt_lines_changed();
  return v;
}

bool write(CardAccess& card, uint32_t space, uint64_t offset, unsigned width, uint64_t value) {
  PlxBridgeState& st = card.state<PlxBridgeState>();
  card.charge_access();
  const auto at = static_cast<uint32_t>(offset);
  if (space >= 2) {
    plx_local_write(st, space - 2, at, width, value);
    return true;
  }
  // A write marked to fail is refused before it is logged or reaches the registers, and the caller
  // gets false; local writes always return true.
  if (card.write_fails(at, width)) return false;
  card.note(PlxAccess::RegWrite, width, at, value);
  plx_reg_write(st, card.config(), at, width, value, &card.host_memory(), card.now_ns());
  // Unlike a read, every register write reports the interrupt lines as possibly changed, without
  // comparing before and after.
  card.interrupt_lines_changed();
  return true;
}

// Block transfers reach the local bus, a byte at a time.
BlockResult block(CardAccess& card, uint32_t space, uint64_t offset, void* buffer, uint32_t bytes, bool read, bool) {
  // The register spaces return Refused; the last argument is ignored.
  if (space < 2) return BlockResult::Refused;
  PlxBridgeState& st = card.state<PlxBridgeState>();
  auto* p = static_cast<uint8_t*>(buffer);
  for (uint32_t i = 0; i < bytes; ++i) {
    // Each byte is a width-1 local access: a 3-byte read at offset 0x10 reads local bytes 0x10,
    // 0x11 and 0x12 in that order.
    const auto at = static_cast<uint32_t>(offset + i);
    if (read) {
      p[i] = static_cast<uint8_t>(plx_local_read(st, space - 2, at, 1));
    } else {
      plx_local_write(st, space - 2, at, 1, p[i]);
    }
  }
  return BlockResult::Done;
}

void config_write(CardAccess& card, uint32_t offset, const uint8_t* in, uint32_t bytes) {
  plx_config_write(card.state<PlxBridgeState>(), card.config(), offset, in, bytes);
}

bool interrupt_line(const void* state) { return plx_interrupt_active(bridge_state(state)); }

// ---------------------------------------------------------------------------
// State and spaces

const char* spec_fault(const CardSpec& card) {
  // A size of 0 marks an absent space and passes; every other size must meet all the bounds.
  for (uint32_t i = 0; i < kPlxMaxLocalSpaces; ++i) {
    const uint32_t size = card.plx.local_size[i];
    // size & (size - 1) clears the lowest set bit, so it is 0 only for powers of two and for 0:
    // 0x100 & 0xFF is 0, 0x180 & 0x17F is 0x100.
    const bool power_of_two = (size & (size - 1)) == 0;
    // An I/O space must also stay within kPlxMaxLocalPorts.
    if (size != 0 && (!power_of_two || size < 16 || size > kPlxMaxLocalMemory ||
                      (card.plx.local_io[i] && size > kPlxMaxLocalPorts))) {
      return "a local space is a power of two from 16 bytes to 16 MB (I/O: 256 bytes)";
    }
  }
  // nullptr means the description can be built.
  return nullptr;
}

void power_on(void* state, uint8_t* config, const CardSpec& card, PowerOnMemory memory) {
  plx_power_on(*static_cast<PlxBridgeState*>(state), config, card.plx, memory);
}

const char* state_fault(const void* state) { return plx_state_fault(bridge_state(state)); }

// Two register spaces plus the local spaces counted at power-on; the second argument is ignored.
uint32_t space_count(const void* state, uint32_t) { return 2 + bridge_state(state).num_local; }

SpaceLayout space(const void* state, uint32_t space) {
  // Spaces 0 and 1 show the same kPlxRegsSize register file, space 0 as memory and space 1 as I/O
  // ports.
  if (space < 2) {
    return {
        .size = kPlxRegsSize, .memory = space == 0, .place = space == 0 ? SpacePlace::Registers : SpacePlace::Ports};
  }
  const PlxBridgeState& st = bridge_state(state);
  // local_io is 0 for a memory space, so that space is marked as memory.
  return {.size = st.local_size[space - 2],
          .memory = st.local_io[space - 2] == 0,
          .place = SpacePlace::Local,
          .local = space - 2};
}

// ---------------------------------------------------------------------------
// Description keys

bool read_serial_eeprom(const KeyInput& in, CardSpec& card, std::string* why) {
  // Only these exact strings match; anything else, upper case included, fails with the message in
  // why.
  if (in.value == "none")
    card.plx.eeprom = MicrowireKind::None;
  else if (in.value == "93c46")
    card.plx.eeprom = MicrowireKind::C46;
  else if (in.value == "93c56")
    card.plx.eeprom = MicrowireKind::C56;
  else if (in.value == "93c66")
    card.plx.eeprom = MicrowireKind::C66;
  else
    return *why = "serial_eeprom must be none, 93c46, 93c56 or 93c66", false;
  return true;
}

bool read_dma(const KeyInput& in, CardSpec& card, std::string* why) {
  // The same parser serves the dma key of the xildma card.
  return read_dma_completion(in.value, &card.plx.dma_completion, &card.plx.dma_polls, why);
}

bool read_plx_faults(const KeyInput& in, CardSpec& card, std::string* why) {
  return each_item(in.value, [&](std::string_view name) {
    // The lambda only ever sets flags, so naming a fault twice is harmless; an unknown name makes
    // it return false with the name in why.
    if (name == "busy_forever")
      card.plx.busy_forever = true;
    else if (name == "shared_data_pin")
      card.plx.shared_data_pin = true;
    else if (name == "vpd_no_ack")
      card.plx.vpd_no_ack = true;
    else if (name == "write_protect_locked")
      card.plx.write_protect_locked = true;
    else
      return *why = "unknown bridge fault \"" + std::string(name) + "\"", false;
    return true;
  });
}

bool read_xil_port(const KeyInput& in, CardSpec& card, std::string* why) {
  // The FPGA is marked fitted as soon as the key is seen, even when its number then fails to
  // parse.
  card.plx.fpga.fitted = true;
  if (!read_number(in, &card.plx.fpga.port_local, why)) return false;
  // port_local indexes the local spaces, so it must be below kPlxMaxLocalSpaces.
  if (card.plx.fpga.port_local >= kPlxMaxLocalSpaces) return *why = "xil_port must be a local space 0 to 3", false;
  return true;
}

bool read_xil_faults(const KeyInput& in, CardSpec& card, std::string* why) {
  return each_item(in.value, [&](std::string_view name) {
    if (name == "clearing_forever")
      card.plx.fpga.clear_forever = true;
    else if (name == "crc_fails")
      card.plx.fpga.crc_fails = true;
    else
      return *why = "unknown FPGA fault \"" + std::string(name) + "\"", false;
    return true;
  });
}

// Sizes of the local spaces, comma-separated; a trailing "io" makes one an
// I/O space.
bool read_local(const KeyInput& in, CardSpec& card, std::string* why) {
  const std::string_view value = in.value;
  uint32_t i = 0;
  size_t at = 0;
  // Every size is cleared first, so a later local key replaces the earlier list instead of adding
  // to it.
  for (uint32_t& size : card.plx.local_size) size = 0;
  // at <= size lets the text after the last comma be parsed too: "256io,4096" gives item "256io"
  // (comma at 5), then at 6 no comma is found, item "4096", and at becomes 11, past the length 10.
  while (at <= value.size()) {
    size_t comma = value.find(',', at);
    if (comma == std::string_view::npos) comma = value.size();
    std::string_view item = value.substr(at, comma - at);
    // A fifth item fails before it is parsed.
    if (i >= kPlxMaxLocalSpaces) return *why = "at most 4 local spaces", false;
    // The suffix needs at least one character before it, so a bare "io" goes to parse_number
    // whole.
    const bool io = item.size() > 2 && item.substr(item.size() - 2) == "io";
    if (io) item = item.substr(0, item.size() - 2);
    if (!parse_number(item, &card.plx.local_size[i])) return *why = "bad local space size", false;
    card.plx.local_io[i++] = io;
    at = comma + 1;
  }
  return true;
}

// Both bridge records share these keys, so a 9050 description also accepts the dma and FPGA keys.
constexpr DescriptionKey kKeys[] = {
    {"serial_eeprom", read_serial_eeprom},
    {"eeprom_t_wr_us", [](const KeyInput& in, CardSpec& c,
                          std::string* why) { return read_write_cycle(in, &c.plx.eeprom_t_wr_ns, why); }},
    {"dma", read_dma},
    {"plx_faults", read_plx_faults},
    {"xil_port", read_xil_port},
    {"xil_clear_reads",
     [](const KeyInput& in, CardSpec& c, std::string* why) { return read_number(in, &c.plx.fpga.clear_reads, why); }},
    {"xil_faults", read_xil_faults},
    {"local", read_local},
};

// What a bridge's name sets: its identity and chip; an FPGA card its whole
// bridge.
void identity_of(CardSpec& card, const CardSpec& like) {
  // Only the PCI identity is copied; local spaces and other bridge settings already in the card
  // stay as they are.
  card.vendor_id = like.vendor_id;
  card.device_id = like.device_id;
  card.subsystem = like.subsystem;
}

constexpr ModelName k9050Names[] = {{"plx9050", [](CardSpec& c) {
                                       identity_of(c, plx_card(PlxChip::P9050));
                                       c.plx.chip = PlxChip::P9050;
                                     }}};
constexpr ModelName k9054Names[] = {{"plx9054",
                                     [](CardSpec& c) {
                                       identity_of(c, plx_card(PlxChip::P9054));
                                       c.plx.chip = PlxChip::P9054;
                                     }},
                                    {"xilfpga", [](CardSpec& c) {
                                       // For xilfpga the whole bridge block comes from
                                       // xil_fpga_card, so local space 0 becomes a 256-byte I/O
                                       // space carrying the FPGA port, replacing anything set
                                       // before.
                                       const CardSpec fpga = xil_fpga_card();
                                       identity_of(c, fpga);
                                       c.plx = fpga.plx;
                                     }}};

constexpr CardModelRecord bridge(std::span<const ModelName> names) {
  // Both bridge records are built here from one table of callbacks, differing only in their names.
  return CardModelRecord{
      .names = names,
      .keys = kKeys,
      .state_size = sizeof(PlxBridgeState),
      .state_type = &kStateType<PlxBridgeState>,
      .spec_fault = spec_fault,
      .power_on = power_on,
      .state_fault = state_fault,
      .space_count = space_count,
      .space = space,
      .read = read,
      .write = write,
      .block = block,
      .config_write = config_write,
      .interrupt_line = interrupt_line,
      .logs_accesses = true,
  };
}

}  // namespace

bool read_dma_completion(std::string_view value, PlxDmaCompletion* completion, uint32_t* polls, std::string* why) {
  uint32_t n = 0;
  // n stays 0 unless the value is polls:<n>, so polls is written as 0 for now, never and abort;
  // "polls:5" gives AfterPolls with 5, and "polls:" without a number is an error.
  if (value == "now")
    *completion = PlxDmaCompletion::AtOnce;
  else if (value == "never")
    *completion = PlxDmaCompletion::Never;
  else if (value == "abort")
    *completion = PlxDmaCompletion::Abort;
  else if (value.substr(0, 6) == "polls:" && parse_number(value.substr(6), &n))
    *completion = PlxDmaCompletion::AfterPolls;
  else
    return *why = "dma must be now, polls:<n>, never or abort", false;
  *polls = n;
  return true;
}

CardSpec plx_card(PlxChip chip) {
  CardSpec card;
  card.model = chip == PlxChip::P9050 ? CardModel::Plx9050 : CardModel::Plx9054;
  card.vendor_id = 0x10B5;
  // The device id is the numeric value of the chip enum.
  card.device_id = static_cast<uint32_t>(chip);
  card.subsystem = 0;
  card.plx.chip = chip;
  return card;
}

CardSpec xil_fpga_card() {
  // A 9054 with local space 0 as a 256-byte I/O space whose offset 0 is the FPGA port.
  CardSpec card = plx_card(PlxChip::P9054);
  card.plx.local_size[0] = 0x100;
  card.plx.local_io[0] = true;
  card.plx.fpga.fitted = true;
  card.plx.fpga.port_local = 0;
  return card;
}

// Both records are built at compile time from the constexpr bridge function.
constinit const CardModelRecord kPlx9050Card = bridge(k9050Names);
constinit const CardModelRecord kPlx9054Card = bridge(k9054Names);

}  // namespace emu

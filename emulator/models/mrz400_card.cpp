// The MRZ-400 as a card of the emulated bus, and its look-alikes for the
// tests that count and open cards:
//   mrz400      space 0 the register window (ports, or memory with regs=mem),
//               space 1 the 4 MB curve memory, space 2 (spaces=3) 4 KB where
//               nothing decodes
//   zag         three spaces, space 1 8 MB, larger than the curve memory
//   small       space 1 2 MB, smaller than the curve memory
//   unassigned  an MRZ-400 whose address spaces the system left unassigned
//               (no port, no address: every space inactive)
// Space 1 of a look-alike decodes nothing; its registers are an MRZ-400's.
#include <algorithm>
#include <array>

#include "emulator/models/card_keys.h"
#include "emulator/models/card_models.h"

namespace emu {
namespace {

// Room for the user-mode mapping of space 1 or 2: that of the largest space
// 1 of the look-alikes, so that an access past the end of a smaller space
// still lands in its window and is refused there.
constexpr uint64_t kWindow = 0x800000;

// Turns the opaque state pointer that the model record hands back into the card's state. The
// caller must pass storage of the size and type that the record declares in state_size and
// state_type.
const Mrz400State& card_state(const void* state) { return *static_cast<const Mrz400State*>(state); }

// ---------------------------------------------------------------------------
// Accesses

uint64_t reg_read(CardAccess& card, uint64_t offset, unsigned width) {
  // An 8-byte register access is split into two 4-byte ones: the low half comes from offset and
  // the high half from offset+4. For example, 8 bytes at 0x10 put register 0x10 in bits 0-31 and
  // 0x14 in bits 32-63.
  Mrz400State& st = card.state<Mrz400State>();
  // Only the low 32 bits of the offset reach the register model; higher bits are dropped.
  const auto at = static_cast<uint32_t>(offset);
  uint64_t v;
  if (width == 8) {
    v = mrz400_reg_read_width(st, at, 4, card.now_ns());
    v |= static_cast<uint64_t>(mrz400_reg_read_width(st, at + 4, 4, card.now_ns())) << 32;
  } else {
    v = mrz400_reg_read_width(st, at, width, card.now_ns());
  }
  // Charged once per call, after the read, so an 8-byte access counts as a single access even
  // though it touches two registers.
  card.charge_access();
  return v;
}

void reg_write(CardAccess& card, uint64_t offset, unsigned width, uint64_t value) {
  Mrz400State& st = card.state<Mrz400State>();
  const auto at = static_cast<uint32_t>(offset);
  // Same split as reg_read: the low 32 bits go to at first, then the high 32 bits go to at+4.
  if (width == 8) {
    mrz400_reg_write_width(st, at, 4, static_cast<uint32_t>(value), card.now_ns());
    mrz400_reg_write_width(st, at + 4, 4, static_cast<uint32_t>(value >> 32), card.now_ns());
  } else {
    mrz400_reg_write_width(st, at, width, static_cast<uint32_t>(value), card.now_ns());
  }
  card.charge_access();
}

// Space 0 goes to the registers and space 1 to the curve memory; any other space returns
// all_ones(width) without touching the state. Unlike the register path, memory reads here never
// call charge_access.
uint64_t read_mrz400(CardAccess& card, uint32_t space, uint64_t offset, unsigned width) {
  if (space == 0) return reg_read(card, offset, width);
  if (space != 1) return all_ones(width);
  Mrz400State& st = card.state<Mrz400State>();
  const auto at = static_cast<uint32_t>(offset);
  const int64_t now = card.now_ns();
  switch (width) {
    case 1:
      // A byte is taken from its aligned 16-bit word, with the odd address giving the high byte.
      // For example, at=0x13 reads the word at 0x12, shifts it right by 8 and keeps bits 0-7.
      return (mrz400_mem_read16(st, at & ~1u, now) >> (8 * (at & 1u))) & 0xFFu;
    case 2:
      return mrz400_mem_read16(st, at, now);
    case 4:
      return mrz400_mem_read32(st, at, now);
    // Width 8, and any width other than 1, 2 or 4, becomes two 32-bit reads, with the low word at
    // at and the high word at at+4.
    default:
      return mrz400_mem_read32(st, at, now) | (static_cast<uint64_t>(mrz400_mem_read32(st, at + 4, now)) << 32);
  }
}

// Every path returns true, including writes to spaces that decode nothing, so callers never see a
// refused single write.
bool write_mrz400(CardAccess& card, uint32_t space, uint64_t offset, unsigned width, uint64_t value) {
  if (space == 0) {
    reg_write(card, offset, width, value);
    return true;
  }
  if (space != 1) return true;  // nothing decodes there
  Mrz400State& st = card.state<Mrz400State>();
  const auto at = static_cast<uint32_t>(offset);
  const int64_t now = card.now_ns();
  switch (width) {
    case 1: {
      // The memory takes 16-bit words: the other byte is read and written back.
      const uint32_t word = at & ~1u;
      const unsigned shift = 8 * (at & 1u);
      // Worked case: at=0x13, value=0xAB, stored word 0x1234 gives shift 8. The mask clears
      // 0xFF00, leaving 0x0034, and OR with 0xAB00 gives 0xAB34.
      const auto w =
          static_cast<uint16_t>((mrz400_mem_read16(st, word, now) & ~(0xFFu << shift)) | ((value & 0xFFu) << shift));
      mrz400_mem_write16(st, word, w, now);
      break;
    }
    case 2:
      mrz400_mem_write16(st, at, static_cast<uint16_t>(value), now);
      break;
    case 4:
      mrz400_mem_write32(st, at, static_cast<uint32_t>(value), now);
      break;
    default:
      mrz400_mem_write32(st, at, static_cast<uint32_t>(value), now);
      mrz400_mem_write32(st, at + 4, static_cast<uint32_t>(value >> 32), now);
      break;
  }
  return true;
}

// The curve memory takes a run at once (the window lies inside 32 bits).
bool write32_run_mrz400(CardAccess& card, uint32_t space, uint64_t offset, const uint32_t* words, uint64_t count) {
  // Space 1 hands the whole run to the memory model in one call; count is cut to 32 bits. Every
  // other space falls back to one 4-byte write_mrz400 per word at offset+4*i, so register runs
  // charge an access per word.
  if (space == 1) {
    mrz400_mem_write32_run(card.state<Mrz400State>(), static_cast<uint32_t>(offset), words,
                           static_cast<uint32_t>(count), card.now_ns());
    return true;
  }
  for (uint64_t i = 0; i < count; ++i) write_mrz400(card, space, offset + 4 * i, 4, words[i]);
  return true;
}

BlockResult block_mrz400(CardAccess& card, uint32_t space, uint64_t offset, void* buffer, uint32_t bytes, bool read,
                         bool user) {
  // Block transfers serve only the curve memory. Refused (not served here) stays distinct from
  // Failed, which means the memory model returned false.
  if (space != 1) return BlockResult::Refused;
  Mrz400State& st = card.state<Mrz400State>();
  const auto at = static_cast<uint32_t>(offset);
  // The user flag picks which address kind the memory model checks the block against; the
  // user-mode mapping of space 1 is kWindow bytes long.
  const BlockAddressKind via = user ? BlockAddressKind::User : BlockAddressKind::Kernel;
  const bool ok = read ? mrz400_mem_block_read(st, at, buffer, bytes, card.now_ns(), via)
                       : mrz400_mem_block_write(st, at, buffer, bytes, card.now_ns(), via);
  return ok ? BlockResult::Done : BlockResult::Failed;
}

// A look-alike: an MRZ-400's registers, nothing behind its other spaces.
uint64_t read_lookalike(CardAccess& card, uint32_t space, uint64_t offset, unsigned width) {
  // Look-alikes answer only their register window; reads of space 1 or 2 return all_ones(width)
  // and charge nothing.
  return space == 0 ? reg_read(card, offset, width) : all_ones(width);
}

bool write_lookalike(CardAccess& card, uint32_t space, uint64_t offset, unsigned width, uint64_t value) {
  // Writes outside space 0 are dropped yet still report true, matching write_mrz400's handling of
  // undecoded space.
  if (space == 0) reg_write(card, offset, width, value);
  return true;
}

// ---------------------------------------------------------------------------
// State and spaces

void power_on(void* state, uint8_t*, const CardSpec& card, PowerOnMemory memory) {
  // The second parameter is unused; the card starts from the options that the description keys
  // filled into CardSpec.
  mrz400_power_on(*static_cast<Mrz400State*>(state), card.options, memory);
}

// Reports whatever mrz400_state_fault finds in the state; the record exposes it as state_fault.
const char* state_fault(const void* state) { return mrz400_state_fault(card_state(state)); }

// The EEPROMs' write cycles on both two-wire buses.
int64_t busy_until_ns(const void* state) {
  // Returns the latest busy_until_ns over at most the first two slaves of the card bus and the box
  // bus, and 0 when no slave is counted. For example, card slave 1000 and box slave 2500 give
  // 2500.
  const Mrz400State& st = card_state(state);
  int64_t until = 0;
  for (const TwoWireBus* b : {&st.card_bus, &st.box_bus}) {
    // The k < 2 bound caps the scan at two slaves per bus even when slave_count is larger.
    for (uint32_t k = 0; k < b->slave_count && k < 2; ++k) until = std::max(until, b->slaves[k].busy_until_ns);
  }
  return until;
}

// The mrz400, small and unassigned records use two spaces and zag uses three, which spaces_asked
// receives as its second argument.
uint32_t two_spaces(const void*, uint32_t requested) { return spaces_asked(requested, 2); }
uint32_t three_spaces(const void*, uint32_t requested) { return spaces_asked(requested, 3); }

// Space 0 is the register window, space 1 takes the caller's size, and any higher space is 4 KB of
// extra room. Spaces 1 and up share the kWindow user mapping. With assigned false, every space
// keeps its size but is placed Unassigned.
SpaceLayout space_with(const void* state, uint32_t space, uint64_t space1_size, bool assigned) {
  SpaceLayout s;
  switch (space) {
    case 0:
      s.size = kRegWindowSize;
      // Only space 0 sets memory, and it reads reg_window from the state passed in, so the answer
      // follows that state rather than the options.
      s.memory = card_state(state).reg_window == RegWindowKind::Memory;
      s.place = SpacePlace::Registers;
      break;
    case 1:
      s.size = space1_size;
      s.place = SpacePlace::Bulk;
      s.window = kWindow;
      break;
    default:
      s.size = 0x1000;
      s.place = SpacePlace::Extra;
      s.window = kWindow;
      break;
  }
  if (!assigned) s.place = SpacePlace::Unassigned;
  return s;
}

SpaceLayout mrz400_space(const void* state, uint32_t space) { return space_with(state, space, kCurveMemSize, true); }
// zag's space 1 equals kWindow exactly, and small's 0x200000 lies inside it, so accesses past
// either end still fall within the mapping.
SpaceLayout zag_space(const void* state, uint32_t space) { return space_with(state, space, 0x800000, true); }
SpaceLayout small_space(const void* state, uint32_t space) { return space_with(state, space, 0x200000, true); }
SpaceLayout unassigned_space(const void* state, uint32_t space) {
  return space_with(state, space, kCurveMemSize, false);
}

// ---------------------------------------------------------------------------
// Description keys

bool set_fault(std::string_view name, Mrz400Faults& f) {
  // Each known name sets one flag to 1; flags are never cleared, so a repeated name is harmless.
  // An unknown name returns false and leaves f unchanged.
  if (name == "dead")
    f.dead_card = 1;
  else if (name == "stuck_running")
    f.stuck_running = 1;
  else if (name == "start_no_status")
    f.start_no_status = 1;
  else if (name == "busy")
    f.status_busy = 1;
  else if (name == "status_bit3")
    f.status_bit3 = 1;
  else if (name == "card_sda_low")
    f.card_sda_stuck_low = 1;
  else if (name == "card_scl_low")
    f.card_scl_stuck_low = 1;
  else if (name == "box_sda_short")
    f.box_sda_short = 1;
  else if (name == "box_stuck_slave")
    f.box_stuck_slave = 1;
  else if (name == "card_eeprom_absent")
    f.card_eeprom.absent = 1;
  else if (name == "card_eeprom_protect")
    f.card_eeprom.write_protect = 1;
  else if (name == "box_eeprom_protect")
    f.box_eeprom.write_protect = 1;
  else
    return false;
  return true;
}

bool read_regs(const KeyInput& in, CardSpec& card, std::string* why) {
  Mrz400Options& o = card.options;
  // Cleared first so that only the last regs key decides alignment; mem64k followed by mem leaves
  // it off.
  o.reg_window_align_64k = false;
  if (in.value == "io")
    o.reg_window = RegWindowKind::Io;
  else if (in.value == "mem")
    o.reg_window = RegWindowKind::Memory;
  else if (in.value == "mem64k")
    o.reg_window = RegWindowKind::Memory, o.reg_window_align_64k = true;
  else
    return *why = "regs must be io, mem or mem64k", false;
  return true;
}

bool read_box(const KeyInput& in, CardSpec& card, std::string* why) {
  if (in.value == "present")
    card.options.box = BoxMode::Present;
  else if (in.value == "absent")
    card.options.box = BoxMode::AbsentPulledHigh;
  else if (in.value == "absent-low")
    card.options.box = BoxMode::AbsentFloatingLow;
  else
    return *why = "box must be present, absent or absent-low", false;
  return true;
}

bool read_image(const KeyInput& in, CardSpec& card, std::string* why) {
  std::array<uint8_t, kEepromSize> image{};
  // The file is read before either flag is touched, so a failed read leaves both images as they
  // were.
  if (!read_eeprom_file(key_path(in), &image, why)) return false;
  Mrz400Options& o = card.options;
  // The key name picks the target: "eeprom" fills the card image, and the only other key routed
  // here, "box_eeprom", fills the box image.
  if (in.key == "eeprom")
    o.has_card_image = true, o.card_image = image;
  else
    o.has_box_image = true, o.box_image = image;
  return true;
}

bool read_faults(const KeyInput& in, CardSpec& card, std::string* why) {
  return each_item(in.value, [&](std::string_view name) {
    // Returning false stops with a message naming the first unknown fault.
    if (set_fault(name, card.options.faults)) return true;
    *why = "unknown fault \"" + std::string(name) + "\"";
    return false;
  });
}

bool read_write_cycles(const KeyInput& in, CardSpec& card, std::string* why) {
  // One t_wr_us value sets both EEPROMs' write cycle; the box copy happens only after the card
  // value parsed.
  if (!read_write_cycle(in, &card.options.card_t_wr_ns, why)) return false;
  card.options.box_t_wr_ns = card.options.card_t_wr_ns;
  return true;
}

// All four records share this key table, so look-alikes accept every MRZ-400 key, including eeprom
// images they never decode behind space 1.
constexpr DescriptionKey kKeys[] = {
    {"serial",
     [](const KeyInput& in, CardSpec& c, std::string* why) { return read_number(in, &c.options.serial_number, why); }},
    {"fpga",
     [](const KeyInput& in, CardSpec& c, std::string* why) { return read_number(in, &c.options.fpga_version, why); }},
    {"fill",
     [](const KeyInput& in, CardSpec& c, std::string* why) { return read_number(in, &c.options.curve_fill, why); }},
    {"status_upper",
     [](const KeyInput& in, CardSpec& c, std::string* why) { return read_number(in, &c.options.status_upper, why); }},
    {"t_wr_us", read_write_cycles},
    {"claim_after", [](const KeyInput& in, CardSpec& c,
                       std::string* why) { return read_number(in, &c.options.faults.claim_after_accesses, why); }},
    {"regs", read_regs},
    {"box", read_box},
    {"eeprom", read_image},
    {"box_eeprom", read_image},
    {"faults", read_faults},
};

constexpr ModelName kMrz400Names[] = {{"mrz400", nullptr}};
constexpr ModelName kZagNames[] = {{"zag", nullptr}};
constexpr ModelName kSmallNames[] = {{"small", nullptr}};
constexpr ModelName kUnassignedNames[] = {{"unassigned", nullptr}};

// The records differ only in their names, their spaces and what decodes
// behind them.
constexpr CardModelRecord lookalike(std::span<const ModelName> names, uint32_t (*space_count)(const void*, uint32_t),
                                    SpaceLayout (*space)(const void*, uint32_t)) {
  // Members not named here keep their default initializers, so look-alikes have no write32_run or
  // block handler; mrz400() adds them.
  return CardModelRecord{
      .names = names,
      .keys = kKeys,
      .state_size = sizeof(Mrz400State),
      .state_type = &kStateType<Mrz400State>,
      .power_on = power_on,
      .state_fault = state_fault,
      .busy_until_ns = busy_until_ns,
      .space_count = space_count,
      .space = space,
      .read = read_lookalike,
      .write = write_lookalike,
  };
}

// Starts from the look-alike record and swaps in the accessors that decode the curve memory.
constexpr CardModelRecord mrz400() {
  CardModelRecord r = lookalike(kMrz400Names, two_spaces, mrz400_space);
  r.read = read_mrz400;
  r.write = write_mrz400;
  r.write32_run = write32_run_mrz400;
  r.block = block_mrz400;
  return r;
}

}  // namespace

// constinit makes these records constant-initialized, so they are complete before any dynamic
// static initialization runs.
constinit const CardModelRecord kMrz400Card = mrz400();
constinit const CardModelRecord kZagCard = lookalike(kZagNames, three_spaces, zag_space);
constinit const CardModelRecord kSmallCard = lookalike(kSmallNames, two_spaces, small_space);
constinit const CardModelRecord kUnassignedCard = lookalike(kUnassignedNames, two_spaces, unassigned_space);

}  // namespace emu

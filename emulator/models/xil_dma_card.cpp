// The card with its own Xilinx DMA engine as a card of the emulated bus:
// space 0 a small register file that nothing uses, space 1 the data window
// onto its local memory, space 2 the engine's register window.
#include <cstring>

#include "emulator/models/card_keys.h"
#include "emulator/models/card_models.h"

namespace emu {
namespace {

// A single access of at most 4 bytes.
uint64_t read4(CardAccess& card, uint32_t space, uint64_t offset, unsigned width) {
  XilDmaState& st = card.state<XilDmaState>();
  // Charged once per 4-byte part, so an 8-byte access is charged twice.
  card.charge_access();
  if (space == 2) {
    return xil_reg_read(st, card.config(), static_cast<uint32_t>(offset), width, card.host_memory());
  }
  uint64_t v = 0;
  // Spaces 0 and 1 are plain byte arrays: width bytes are copied from offset into a zeroed 64-bit
  // value.
  std::memcpy(&v, (space == 0 ? st.space0 : st.local) + offset, width);
  return v;
}

void write4(CardAccess& card, uint32_t space, uint64_t offset, unsigned width, uint64_t value) {
  XilDmaState& st = card.state<XilDmaState>();
  card.charge_access();
  if (space == 2) {
    xil_reg_write(st, card.config(), static_cast<uint32_t>(offset), width, value, card.host_memory());
    return;
  }
  std::memcpy((space == 0 ? st.space0 : st.local) + offset, &value, width);
}

// An 8-byte access is two of 4 bytes, low one first.
uint64_t read(CardAccess& card, uint32_t space, uint64_t offset, unsigned width) {
  if (width != 8) return read4(card, space, offset, width);
  const uint64_t low = read4(card, space, offset, 4);
  // The low half is read first, so register side effects such as a pending poll count happen
  // twice, in that order; an 8-byte read at 0x2008 gives the count in the low half and the control
  // word in the high half.
  return low | read4(card, space, offset + 4, 4) << 32;
}

bool write(CardAccess& card, uint32_t space, uint64_t offset, unsigned width, uint64_t value) {
  if (width != 8) {
    write4(card, space, offset, width, value);
  } else {
    // Low half first, so an 8-byte write at a FIFO offset appends its entry before its high half
    // reaches the high-address latch for the next entry.
    write4(card, space, offset, 4, value & 0xFFFFFFFFu);
    write4(card, space, offset + 4, 4, value >> 32);
  }
  // Writes here are never refused.
  return true;
}

// Block transfers reach the local memory through the data window.
BlockResult block(CardAccess& card, uint32_t space, uint64_t offset, void* buffer, uint32_t bytes, bool read, bool) {
  // Only the data window, space 1, takes block transfers, copied in one piece from or to local
  // memory at offset.
  if (space != 1) return BlockResult::Refused;
  uint8_t* local = card.state<XilDmaState>().local + offset;
  if (read) {
    std::memcpy(buffer, local, bytes);
  } else {
    std::memcpy(local, buffer, bytes);
  }
  return BlockResult::Done;
}

void power_on(void* state, uint8_t* config, const CardSpec& card, PowerOnMemory memory) {
  // The engine's options come from the card's xil settings, filled in by the dma and fifo_reserved
  // keys.
  xil_power_on(*static_cast<XilDmaState*>(state), config, card.xil, memory);
}

const char* state_fault(const void* state) { return xil_state_fault(*static_cast<const XilDmaState*>(state)); }

// The layout is fixed: always three spaces, whatever the state holds.
uint32_t space_count(const void*, uint32_t) { return 3; }

SpaceLayout space(const void*, uint32_t space) {
  switch (space) {
    case 0:
      return {.size = kXilSpace0Size, .place = SpacePlace::Registers};
    case 1:
      return {.size = kXilLocalSize, .place = SpacePlace::Bulk};
    default:
      return {.size = kXilRegsSize, .place = SpacePlace::Extra};
  }
}

// dma shares its parser with the bridge cards; fifo_reserved sets the entries counted as held
// elsewhere.
constexpr DescriptionKey kKeys[] = {
    {"dma", [](const KeyInput& in, CardSpec& c,
               std::string* why) { return read_dma_completion(in.value, &c.xil.completion, &c.xil.polls, why); }},
    {"fifo_reserved",
     [](const KeyInput& in, CardSpec& c, std::string* why) { return read_number(in, &c.xil.reserved_entries, why); }},
};

constexpr ModelName kNames[] = {{"xildma", [](CardSpec& c) {
                                   c.vendor_id = kXilVendorId;
                                   c.device_id = kXilDeviceId;
                                 }}};

}  // namespace

CardSpec xil_dma_card() {
  CardSpec card;
  card.model = CardModel::XilDma;
  card.vendor_id = kXilVendorId;
  card.device_id = kXilDeviceId;
  return card;
}

// register_space = 2 names the engine window as the card's register space.
constinit const CardModelRecord kXilDmaCard = {
    .names = kNames,
    .keys = kKeys,
    .state_size = sizeof(XilDmaState),
    .state_type = &kStateType<XilDmaState>,
    .power_on = power_on,
    .state_fault = state_fault,
    .space_count = space_count,
    .space = space,
    .register_space = 2,
    .read = read,
    .write = write,
    .block = block,
};

}  // namespace emu

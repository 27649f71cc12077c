// The bare PLX bridge as a card of the emulated bus.
#include "emulator/models/bare_bridge.h"

#include <cstring>

#include "emulator/models/card_models.h"

namespace emu {
namespace {

// Space 0 reads `width` bytes straight from the latches, which the bus has already bounds-checked;
// spaces 1 and 2 decode nothing and read all ones.
uint64_t read(CardAccess& card, uint32_t space, uint64_t offset, unsigned width) {
  if (space != 0) return all_ones(width);
  uint64_t v = 0;
  std::memcpy(&v, card.state<BareBridgeState>().regs + offset, width);
  card.charge_access();
  return v;
}

// Writes to spaces 1 and 2 are dropped but still count as done, so a write never fails.
bool write(CardAccess& card, uint32_t space, uint64_t offset, unsigned width, uint64_t value) {
  if (space != 0) return true;
  std::memcpy(card.state<BareBridgeState>().regs + offset, &value, width);
  card.charge_access();
  return true;
}

// A fresh region is already zero, which is the latches' power-on value; any other memory is
// cleared.
void power_on(void* state, uint8_t*, const CardSpec&, PowerOnMemory memory) {
  if (memory != PowerOnMemory::Zeroed) std::memset(state, 0, sizeof(BareBridgeState));
}

// A spec asking for 1 to 3 spaces gets that many, so spaces=3 adds space 2; any other request gets
// 2.
uint32_t space_count(const void*, uint32_t requested) { return spaces_asked(requested, 2); }

SpaceLayout space(const void*, uint32_t space) {
  switch (space) {
    case 0:
      return {.size = kBridgeRegsSize, .memory = true, .place = SpacePlace::Registers};
    case 1:
      return {.size = 0x100, .memory = false, .place = SpacePlace::Ports, .answers = false};
    default:
      // Space 2 keeps 4 KB of size but takes an 8 MB window for its user-mode mapping.
      return {.size = 0x1000, .memory = true, .place = SpacePlace::Extra, .window = 0x800000};
  }
}

constexpr ModelName kNames[] = {{"bridge", nullptr}};

}  // namespace

constinit const CardModelRecord kBareBridgeCard = {
    .names = kNames,
    .state_size = sizeof(BareBridgeState),
    .state_type = &kStateType<BareBridgeState>,
    .power_on = power_on,
    .space_count = space_count,
    .space = space,
    .read = read,
    .write = write,
};

}  // namespace emu

// A bare PLX bridge (model=bridge, vendor and device as the description sets
// them): space 0 its 256-byte register file, memory-mapped, of plain latches
// (power-on 0); space 1 a block of 256 I/O ports behind which nothing answers;
// space 2 (spaces=3) 4 KB of memory where nothing decodes. For the tests of
// the bridge library's base, where no bridge model is needed.
#pragma once

#include <cstdint>
#include <type_traits>

namespace emu {

inline constexpr uint32_t kBridgeRegsSize = 0x100;

struct BareBridgeState {
  uint8_t regs[kBridgeRegsSize];  // little-endian latches
};
static_assert(std::is_trivially_copyable_v<BareBridgeState>);

}  // namespace emu

// Stores into the card's curve memory (address space 1, mapped at the
// module's curve_user_adr). The curves go in with 32-bit stores, two points a
// store, never with wider or byte-wise copies: a PCI target may mishandle
// those. Callers use these only in hardware mode and for a module whose card
// is open; nothing is checked here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mrz {

// Byte offsets of the two curve areas and the size of the curve memory.
constexpr uint32_t kCurveX = 0x000000;
constexpr uint32_t kCurveY = 0x200000;
constexpr uint32_t kCurveMemorySize = 0x400000;

// Copies count points to byte_offset of memory: point 2i in the low half and
// point 2i + 1 in the high half of the 32-bit word at byte_offset + 4i. An
// odd count ends with one more store whose high half, one point beyond the
// last, is written 0.
void store_curve_points(volatile void *memory, uint32_t byte_offset, const uint16_t *points, std::size_t count);

// The same into the module's curve memory.
void store_curve(short mod_no, uint32_t byte_offset, const uint16_t *points, std::size_t count);

// One 16-bit word of the module's curve memory (the first point of an area,
// rewritten by parking).
void store_curve_word(short mod_no, uint32_t byte_offset, uint16_t value);

}  // namespace mrz

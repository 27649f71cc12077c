// Stores into the card's curve memory (address space 1, mapped at the
// module's curve_user_adr). The curves go in with 32-bit stores, two points a
// store, never with wider or byte-wise copies: a PCI target may mishandle
// those. Callers use these only in hardware mode and for a module whose card
// is open; the kit refuses a run outside the card's own windows.
#pragma once

#include <cstddef>
#include <cstdint>

#include "scanner/state.h"

namespace mrz {

// Byte offsets of the two curve areas and the size of the curve memory.
constexpr uint32_t kCurveX = 0x000000;
constexpr uint32_t kCurveY = 0x200000;
constexpr uint32_t kCurveMemorySize = 0x400000;

// The 32-bit words that hold count points: point 2i in the low half and
// point 2i + 1 in the high half of word i; an odd count ends with one more
// word whose high half, one point beyond the last, is 0.
constexpr std::size_t curve_words(std::size_t points) { return (points + 1) / 2; }

// Stores count words at byte_offset of memory, a window of the open card
// `card`, word i at byte_offset + 4i, in one run of 32-bit stores (the run is
// checked against the card's windows once).
void store_curve_words(DeviceHandle card, volatile void* memory, uint32_t byte_offset, const uint32_t* words,
                       std::size_t count);

// The same into the module's curve memory.
void store_curve(short mod_no, uint32_t byte_offset, const uint32_t* words, std::size_t count);

// One 16-bit word of the module's curve memory (the first point of an area,
// rewritten by parking).
void store_curve_word(short mod_no, uint32_t byte_offset, uint16_t value);

}  // namespace mrz

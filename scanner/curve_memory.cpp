#include "scanner/curve_memory.h"

#include "platform/kit/kit.h"
#include "scanner/state.h"

namespace mrz {

void store_curve_points(volatile void *memory, uint32_t byte_offset, const uint16_t *points, std::size_t count) {
    // Through the kit's window accessors: the curve memory is a device
    // window, never touched by plain pointer.
    auto *words = reinterpret_cast<volatile uint32_t *>(static_cast<volatile uint8_t *>(memory) + byte_offset);
    const std::size_t pairs = count / 2;
    for (std::size_t i = 0; i < pairs; ++i)
        WdWindowWrite32(words + i, static_cast<uint32_t>(points[2 * i]) | (static_cast<uint32_t>(points[2 * i + 1]) << 16));
    if (count % 2 != 0) WdWindowWrite32(words + pairs, points[count - 1]);
}

// A module whose card is not open has no curve memory: nothing is stored.
void store_curve(short mod_no, uint32_t byte_offset, const uint16_t *points, std::size_t count) {
    void *memory = state().mrz_priv[static_cast<std::size_t>(mod_no)].curve_user_adr;
    if (memory == nullptr) return;
    store_curve_points(memory, byte_offset, points, count);
}

void store_curve_word(short mod_no, uint32_t byte_offset, uint16_t value) {
    auto *base = static_cast<volatile uint8_t *>(state().mrz_priv[static_cast<std::size_t>(mod_no)].curve_user_adr);
    if (base == nullptr) return;
    WdWindowWrite16(base + byte_offset, value);
}

}  // namespace mrz

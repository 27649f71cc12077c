#include "scanner/curve_memory.h"

#include "platform/kit/kit.h"
#include "scanner/state.h"

namespace mrz {

// Through the kit's window accessors: the curve memory is a device window,
// never touched by plain pointer.
void store_curve_words(DeviceHandle card, volatile void* memory, uint32_t byte_offset, const uint32_t* words,
                       std::size_t count) {
  WdWindowWrite32Block(card, static_cast<volatile uint8_t*>(memory) + byte_offset, words, count);
}

// A module whose card is not open has no curve memory: nothing is stored.
void store_curve(short mod_no, uint32_t byte_offset, const uint32_t* words, std::size_t count) {
  const MRZpriv& p = state().mrz_priv[static_cast<std::size_t>(mod_no)];
  if (p.curve_user_adr == nullptr) return;
  store_curve_words(p.dev_handle, p.curve_user_adr, byte_offset, words, count);
}

void store_curve_word(short mod_no, uint32_t byte_offset, uint16_t value) {
  auto* base = static_cast<volatile uint8_t*>(state().mrz_priv[static_cast<std::size_t>(mod_no)].curve_user_adr);
  if (base == nullptr) return;
  WdWindowWrite16(base + byte_offset, value);
}

}  // namespace mrz

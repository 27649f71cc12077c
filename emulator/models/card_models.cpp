/*
 * Turns the EMU_CARD_MODELS list into a table of record addresses in list order, so a model's
 * number indexes its own record.
 */
#include "emulator/models/card_models.h"

#include <algorithm>
#include <iterator>

namespace emu {
namespace {

#define EMU_CARD_MODEL_ADDRESS(model, record) &record,
constexpr const CardModelRecord* kModels[] = {EMU_CARD_MODELS(EMU_CARD_MODEL_ADDRESS)};
#undef EMU_CARD_MODEL_ADDRESS

}  // namespace

std::span<const CardModelRecord* const> card_models() { return kModels; }

const CardModelRecord* card_model(uint32_t number) { return number < std::size(kModels) ? kModels[number] : nullptr; }

uint64_t card_state_size() {
  // Computed once, on the first call: the largest state_size over all records, so room of that
  // size holds the state of any model.
  static const uint64_t size = [] {
    uint64_t largest = 0;
    for (const CardModelRecord* m : kModels) largest = std::max(largest, m->state_size);
    return largest;
  }();
  return size;
}

}  // namespace emu

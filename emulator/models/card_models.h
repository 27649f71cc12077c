// The card models of the emulated bus: the one list of them, and what a card
// is built with. A new model brings its own files (its record beside it,
// card_model.h) and one line here; a model with options of its own adds them
// to CardSpec below.
#pragma once

#include <cstdint>
#include <span>

#include "emulator/models/bare_bridge.h"
#include "emulator/models/card_model.h"
#include "emulator/models/mrz400.h"
#include "emulator/models/plx_bridge.h"
#include "emulator/models/xil_dma.h"

// X(Enumerator, record), in the order of the models' numbers. A state file
// keeps a card's number: a new model goes at the end.
#define EMU_CARD_MODELS(X)       \
  X(Mrz400, kMrz400Card)         \
  X(Zag, kZagCard)               \
  X(Small, kSmallCard)           \
  X(Unassigned, kUnassignedCard) \
  X(Bridge, kBareBridgeCard)     \
  X(Plx9050, kPlx9050Card)       \
  X(Plx9054, kPlx9054Card)       \
  X(XilDma, kXilDmaCard)

namespace emu {

#define EMU_CARD_MODEL_RECORD(model, record) extern const CardModelRecord record;
EMU_CARD_MODELS(EMU_CARD_MODEL_RECORD)
#undef EMU_CARD_MODEL_RECORD

#define EMU_CARD_MODEL_ENUMERATOR(model, record) model,
enum class CardModel : uint8_t { EMU_CARD_MODELS(EMU_CARD_MODEL_ENUMERATOR) };
#undef EMU_CARD_MODEL_ENUMERATOR

// Every model of the list, by number.
std::span<const CardModelRecord* const> card_models();
// The model of that number, or nullptr when there is none.
const CardModelRecord* card_model(uint32_t number);
inline const CardModelRecord& card_model(CardModel model) { return *card_model(static_cast<uint32_t>(model)); }
// Room of a card's state: the largest state of the list.
uint64_t card_state_size();

// Bus address of a local space: CardSpec::local_bar.
inline constexpr uint32_t kLocalBarUnassigned = 0xFFFFFFFFu;

// What a card is built with: where it sits and what it answers to, and the
// options of its model.
struct CardSpec {
  CardModel model = CardModel::Mrz400;
  uint32_t bus = 1;
  uint32_t slot = 0xFFFFFFFFu;  // default: 4 + index on the bus
  uint32_t function = 0;
  uint32_t vendor_id = kMrzVendorId;
  uint32_t device_id = kMrzDeviceId;
  uint32_t subsystem = kMrzSubsystemDword;  // configuration dword at 0x2C
  uint32_t fail_open_at = 0;                // the k-th open of the card fails (0: never)
  uint32_t absent = 0;                      // 1: not on the bus until it is put in (Bus::insert_card)
  uint32_t num_spaces = 0;                  // address spaces 1 to 3; 0: the model's own
  Mrz400Options options;                    // MRZ-400 and look-alikes: fpga, serial, window kind, box, images, faults
  PlxBridgeOptions plx;                     // Plx9050, Plx9054: chip, EEPROM, local spaces, faults
  XilDmaOptions xil;                        // XilDma: completion, reserved FIFO entries
  // Bus addresses of the local spaces (0: the bus's own plan;
  // kLocalBarUnassigned: left unassigned, the space inactive).
  uint32_t local_bar[kPlxMaxLocalSpaces] = {0, 0, 0, 0};
};

}  // namespace emu

// What the emulated bus knows of a card model: one record per model, kept
// beside the model and listed once (card_models.h). The bus builds a card,
// checks a state file's card, lays out its address spaces and passes every
// access through its model's record; it never names a model itself.
//
// A record is plain constant data (names, sizes, function pointers), so that
// every record is complete before any code runs. What a model leaves out of
// its record it does not have (null: see each member).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "emulator/models/mrz400.h"
#include "emulator/models/plx_bridge.h"

namespace emu {

struct CardSpec;  // card_models.h

inline constexpr uint32_t kMaxCardSpaces = 6;

// Names the type of a model's state record, so that the bus hands a card's
// state out only as the type its model keeps (&kStateType<Mrz400State>).
template <class State>
inline constexpr char kStateType = 0;

// What a read gives where nothing decodes the address: all ones.
inline uint64_t all_ones(unsigned width) { return width >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * width)) - 1; }

// The number of address spaces a card spec asks for (1 to 3), else the
// model's own number.
inline uint32_t spaces_asked(uint32_t requested, uint32_t own) {
  return requested >= 1 && requested <= 3 ? requested : own;
}

// Where the bus's address plan puts an address space.
enum class SpacePlace : uint8_t {
  Unassigned = 0,  // BAR left at 0: no address, the space inactive
  Registers = 1,   // a register window: ports from 0xD000, 64 a card, or memory from 0xE0000000, 64 KB a card
  Bulk = 2,        // memory from 0xF0000000, 16 MB a card
  Ports = 3,       // 256 ports from 0xC000, 256 a card
  Extra = 4,       // memory from 0xE8000000, 64 KB a card
  Local = 5,       // a bridge's local space: 16 MB of memory or 256 ports each, or the address the card spec gives
};

// One address space of a card as its model lays it out.
struct SpaceLayout {
  uint64_t size = 0;   // bytes
  bool memory = true;  // memory, else I/O ports
  SpacePlace place = SpacePlace::Unassigned;
  uint32_t local = 0;   // SpacePlace::Local: which local space
  bool answers = true;  // false: nothing answers at its addresses, every access is refused
  uint64_t window = 0;  // room for its user-mode mapping (0: the size in whole pages)
};

// The bus as a model meets it during one access of its card.
class CardAccess {
 public:
  CardAccess(void* state, uint8_t* config) : state_(state), config_(config) {}
  CardAccess(const CardAccess&) = delete;
  CardAccess& operator=(const CardAccess&) = delete;

  template <class State>
  State& state() const {
    return *static_cast<State*>(state_);
  }
  uint8_t* config() const { return config_; }  // the card's configuration space (256 bytes)

  // The time the card sees now (the bus's clock, one time base for every
  // process on a shared bus).
  virtual int64_t now_ns() = 0;
  // The time one register access takes passes.
  virtual void charge_access() = 0;
  // Host memory as a bus master reaches it.
  virtual DmaHost& host_memory() = 0;
  // Notes a register access in the bus's access log (PlxAccess, per process).
  virtual void note(PlxAccess::Kind kind, unsigned width, uint32_t offset, uint64_t value) = 0;
  // True when a fault switch of the bus makes this register write fail.
  virtual bool write_fails(uint32_t offset, unsigned width) = 0;
  // The card's interrupt line may have changed: the kit's dispatchers look.
  virtual void interrupt_lines_changed() = 0;

 protected:
  ~CardAccess() = default;

 private:
  void* state_;
  uint8_t* config_;
};

// A name `model=NAME` takes in a bus description, with what it sets on the
// card before the statement's other keys (nullptr: nothing beyond the model).
struct ModelName {
  const char* name;
  void (*defaults)(CardSpec& card);
};

// One key=value of a card statement, as the model that reads the key gets it.
struct KeyInput {
  std::string_view key;
  std::string_view value;
  const std::string& base_dir;  // directory of the description: relative file names are taken from it
};

// A key of a card statement: reads `in.value` into the card, or gives the
// reason why not.
struct DescriptionKey {
  const char* key;
  bool (*read)(const KeyInput& in, CardSpec& card, std::string* why);
};

// How a block transfer went.
enum class BlockResult : uint8_t {
  Refused = 0,  // the space takes no block transfers: the bus refuses the request
  Done = 1,
  Failed = 2,  // the card took the request but failed it
};

struct CardModelRecord {
  // ---- Descriptions
  std::span<const ModelName> names;           // names[0] is the model's own (mrzemu shows it)
  std::span<const DescriptionKey> keys = {};  // keys of its own, beyond those of every card

  // ---- State
  uint64_t state_size;     // bytes of its state record
  const void* state_type;  // &kStateType<its state record>
  // Why a card built from `card` cannot be (nullptr: it can; the member may be null).
  const char* (*spec_fault)(const CardSpec& card) = nullptr;
  // Puts the card into its power-on state: its state record (`memory` tells
  // what that holds before) and its part of the configuration space, whose
  // standard header the bus wrote before.
  void (*power_on)(void* state, uint8_t* config, const CardSpec& card, PowerOnMemory memory);
  // nullptr when a state record found in a state file is one the model can
  // run on, else the field that is out of range (the member may be null:
  // every record is one).
  const char* (*state_fault)(const void* state) = nullptr;
  // The end of the latest write cycle the card has running, on the bus's
  // time base (nullptr: the card has none that outlasts a process).
  int64_t (*busy_until_ns)(const void* state) = nullptr;

  // ---- Address spaces
  // Spaces of a powered-on card, given the number its spec asked for (0: the
  // model's own choice).
  uint32_t (*space_count)(const void* state, uint32_t requested);
  // Space `space` (below space_count) of a powered-on card.
  SpaceLayout (*space)(const void* state, uint32_t space);
  // The space of the registers that the bus's register probes reach
  // (Bus::read_register, mrzemu read and write).
  uint32_t register_space = 0;

  // ---- Accesses (the bus checked that they lie inside the space)
  // A read of `width` bytes (1, 2, 4 or 8) at `offset` of space `space`.
  uint64_t (*read)(CardAccess& card, uint32_t space, uint64_t offset, unsigned width);
  // A write; false when the card failed it (a fault switch).
  bool (*write)(CardAccess& card, uint32_t space, uint64_t offset, unsigned width, uint64_t value);
  // `count` 32-bit stores of consecutive words from `offset`, the bus held
  // throughout; false when one failed (nothing after it stored). nullptr:
  // the bus makes them one by one with `write`.
  bool (*write32_run)(CardAccess& card, uint32_t space, uint64_t offset, const uint32_t* words,
                      uint64_t count) = nullptr;
  // A block transfer of `bytes` at `offset` of space `space`; `user`: the
  // request gave the user-mode address. nullptr: the card takes none.
  BlockResult (*block)(CardAccess& card, uint32_t space, uint64_t offset, void* buffer, uint32_t bytes, bool read,
                       bool user) = nullptr;
  // A configuration write inside the 256 bytes. nullptr: the standard header
  // rules (command, cache line, latency, interrupt line and the bytes from
  // 0x40 stored; status bits cleared by writing ones; the rest read-only).
  void (*config_write)(CardAccess& card, uint32_t offset, const uint8_t* in, uint32_t bytes) = nullptr;
  // True while the card drives its interrupt line (nullptr: it has none).
  bool (*interrupt_line)(const void* state) = nullptr;
  // Configuration accesses go to the bus's access log as well.
  bool logs_accesses = false;

  const char* name() const { return names.front().name; }
};

}  // namespace emu

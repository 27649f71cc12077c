// What the parts of the emulated bus (bus.cpp, region.cpp, card_locks.cpp)
// share: the address plan, the shared region's header, the per-process view
// of the cards and the bus lock. Not for use outside the bus.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "emulator/bus/bus.h"
#include "platform/runtime/forks.h"

namespace emu {

// ---------------------------------------------------------------------------
// Address plan
//
// Where card i's spaces lie, by the place its model gives each one
// (SpacePlace). Kernel addresses are made up: in the 64-bit width memory lies
// above 4 GB, in the 32-bit width below. Ports keep non-zero low 16 bits; a
// memory-mapped register window starts 0x40 into its 64 KB unless the card
// aligns it.
inline constexpr uint64_t kHigh64 = 0x10'0000'0000ull;
inline constexpr uint64_t kPortBase = 0xD000, kPortStep = 0x40;
inline constexpr uint64_t kRegMemBase = 0xE000'0000, kRegMemStep = 0x10000, kRegMemUnaligned = 0x40;
inline constexpr uint64_t kSpace2Base = 0xE800'0000, kSpace2Step = 0x10000;
inline constexpr uint64_t kCurveBase = 0xF000'0000, kCurveStep = 0x0100'0000;
inline constexpr uint64_t kBridgePortBase = 0xC000, kBridgePortStep = 0x100;
// Local spaces: 128 MB of bus addresses per card, 16 MB per space; I/O local
// spaces 256 ports each.
inline constexpr uint64_t kLocalBase = 0x4000'0000, kLocalCardStep = 0x0800'0000, kLocalSpaceStep = 0x0100'0000;
inline constexpr uint64_t kLocalPortBase = 0x8000, kLocalPortCardStep = 0x400, kLocalPortSpaceStep = 0x100;
static_assert(kPlxMaxLocalMemory <= kLocalSpaceStep && kPlxMaxLocalPorts <= kLocalPortSpaceStep);

// Bus address of a space at its place, in the 32-bit width (0: unassigned).
uint64_t plan_address(SpacePlace place, bool memory, uint32_t card, uint32_t local);

inline constexpr uint32_t kConfigBytes = 256;

// ---------------------------------------------------------------------------
// The shared region: this header, then the cards' states. Offsets only, no
// pointers: every process maps it at another address.

inline constexpr char kMagic[8] = {'M', 'R', 'Z', 'E', 'M', 'U', 'B', 'S'};
inline constexpr uint32_t kLayout = 9;
inline constexpr uint64_t kStateAlign = 64;

struct Header {
  char magic[8];
  uint32_t layout;
  uint32_t card_count;
  uint64_t region_size;
  uint64_t state_size;
  uint64_t state_stride;
  uint64_t states_offset;
  uint32_t driver_width;
  uint32_t driver_version;
  int64_t ns_per_access;
  int64_t ns_per_byte;
  uint32_t virtual_clock;
  uint32_t ready;  // set last, with release order, by the creator
  // The latest time any process gave the card models (virtual clock): the
  // time base that every attached process shares.
  int64_t shared_time_ns;
  pthread_mutex_t mutex;
  CardIdentity cards[kMaxCards];
};

// ---------------------------------------------------------------------------
// One bus of this process

// Host memory of this process as the bus masters reach it: the kit's DMA
// translation table.
class KitHostMemory final : public DmaHost {
 public:
  bool read(uint64_t bus_address, void* out, uint32_t bytes) override;
  bool write(uint64_t bus_address, const void* in, uint32_t bytes) override;
};

struct Bus::Impl {
  KitHostMemory host_memory;
  void* region = nullptr;
  uint64_t region_size = 0;
  Header* header = nullptr;

  // Per process.
  unsigned client_width = 64;
  int driver_width = -1;  // -1: as the region says
  int64_t ns_per_access = 0;
  int64_t ns_per_byte = 0;
  // A space as this process reaches it.
  struct Space {
    uint64_t size = 0;
    uint64_t window = 0;  // room of its user-mode mapping
    uint64_t base = 0;    // address in the 32-bit width (0: unassigned)
    bool memory = false;
    bool answers = false;
  };
  struct Local {
    const CardModelRecord* model = nullptr;
    void* state = nullptr;
    Space space[kMaxCardSpaces];
    // Written under the bus lock, read without it by owns_window().
    std::atomic<uintptr_t> user[kMaxCardSpaces] = {0, 0, 0, 0, 0, 0};
    std::atomic<uint64_t> user_size[kMaxCardSpaces] = {0, 0, 0, 0, 0, 0};
    uint32_t opens = 0;
  } local[kMaxCards];
  std::map<uint64_t, uint32_t> tokens;  // open token -> card
  uint64_t next_token = 1;
  std::vector<uint32_t> codes;
  std::vector<std::string> refused;
  std::vector<PlxAccess> access_log;
  uint64_t recoveries = 0;
  struct WriteFault {
    uint32_t card;
    uint32_t offset;
    uint32_t count;
  };
  std::vector<WriteFault> write_faults;
  std::function<void(size_t card)> observer;  // observe_accesses()
  void observe(uint32_t card) {
    if (observer) observer(card);
  }
  // Identity of the shared region's file (names the cards' locks); a bus of
  // this process alone keeps its cards' locks in a directory of its own.
  bool shared = false;
  uint64_t file_device = 0;
  uint64_t file_inode = 0;
  std::string lock_directory;
  // This process's view of the bus (the members above that are not in the
  // region, and a region of this process alone): taken by every access
  // right after the bus lock and let go right before it (Lock), so that
  // whoever holds it holds the bus lock too and waits for nothing.
  std::mutex view;
  // The view's guard at every fork of this process, from the moment the
  // region is mapped (guard_forks) until it is unmapped.
  std::optional<platform::ForkGuard> fork_guard;

  ~Impl();
  // A thread of this process inside an access at a fork would leave the
  // view half changed in the child, and in a region of this process alone
  // (the child's private copy) the bus lock held for ever. So every fork
  // waits for an access under way to end: the fork handlers take the view,
  // never the bus lock itself, which in a shared region another process may
  // hold as long as it likes (stopped, say): a fork waits for nothing
  // outside this process, also while a thread here waits for that lock. The
  // child finds the view free and, in a region of its own, makes the bus
  // lock anew (no access was inside it: the view was free).
  void guard_forks();

  // The cards as this process sees them: each one's model, state and spaces
  // (the region is sound: made here or checked at the attach).
  void map_cards();

  CardIdentity& id(uint32_t card) { return header->cards[card]; }
  const CardModelRecord& model(uint32_t card) const { return *local[card].model; }
  // The card's state if its model keeps a state of that type, else nullptr.
  void* state_of_type(size_t card, const void* type);

  uint64_t high() const { return client_width == 64 ? kHigh64 : 0; }
  uint64_t kernel_addr(uint32_t card, uint32_t space) const {
    const Space& s = local[card].space[space];
    return s.base == 0 ? 0 : s.base + (s.memory ? high() : 0);
  }

  // The time the card models see; called under the bus lock. On the virtual
  // clock each process counts its own time from its start, so the cards get
  // this process's clock moved on by an offset that keeps it from ever
  // falling behind the latest time any process gave them: one time base for
  // every attached process, in which a write cycle that one process started
  // ends for the next as it would on a card.
  int64_t time_offset_ns = 0;
  int64_t now_ns();
  // A process that attaches comes later than every write cycle that the
  // processes before it started, by the time a program takes to start: on
  // the virtual clock the time base moves on past the pending ones.
  void end_pending_write_cycles();
  void charge_access();

  void note_access(PlxAccess::Kind kind, unsigned width, uint32_t offset, uint64_t value) {
    if (access_log.size() < 1'000'000) {
      access_log.push_back(PlxAccess{kind, static_cast<uint8_t>(width), offset, value});
    }
  }
  bool write_fails(uint32_t card, uint32_t offset, unsigned width);
  std::string refuse(const char* what, uint64_t address);

  // Where an address lands: card, space, offset; kernel or user-mode.
  struct Target {
    uint32_t card = 0;
    uint32_t space = 0;
    uint64_t offset = 0;
    bool user = false;
  };
  // The window of the last memory access: accesses come in long runs on one
  // window (curve loading, memory test), so it is tried first.
  struct Hit {
    bool valid = false;
    bool user = false;
    uint32_t card = 0;
    uint32_t space = 0;
    uint64_t base = 0;
    uint64_t size = 0;
  } last_hit;
  bool find_memory(uint64_t address, uint64_t bytes, Target* t);
  bool find_port(uint64_t port, unsigned width, Target* t);

  // Card locks (card_locks.cpp).
  void note_file(uint64_t device, uint64_t inode);
  std::string own_lock_directory();
  void remove_lock_directory();
};

// The bus lock, and inside it this process's view. The bus lock is
// process-shared and robust: a holder that died leaves the lock to the next
// taker, who marks it consistent and goes on.
class Lock {
 public:
  explicit Lock(Bus::Impl& impl);
  ~Lock() {
    impl_.view.unlock();
    pthread_mutex_unlock(&impl_.header->mutex);
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  Bus::Impl& impl_;
};

}  // namespace emu

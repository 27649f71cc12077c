#include "emulator/bus/bus.h"

#include "platform/kit/dma_memory.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <map>
#include <mutex>

#include "emulator/bus/windows.h"
#include "platform/runtime/clock.h"

namespace emu {
namespace {

constexpr char kMagic[8] = {'M', 'R', 'Z', 'E', 'M', 'U', 'B', 'S'};
constexpr uint32_t kLayout = 7;
constexpr uint64_t kStateAlign = 64;
constexpr uint32_t kConfigBytes = 256;

// Address plan of card i. Kernel addresses are made up: in the 64-bit width
// they lie above 4 GB, in the 32-bit width below. Ports keep non-zero low
// 16 bits; the aligned memory-mapped register window is a switch.
constexpr uint64_t kHigh64 = 0x10'0000'0000ull;
constexpr uint64_t kPortBase = 0xD000, kPortStep = 0x40;
constexpr uint64_t kRegMemBase = 0xE000'0000, kRegMemStep = 0x10000, kRegMemUnaligned = 0x40;
constexpr uint64_t kSpace2Base = 0xE800'0000, kSpace2Step = 0x10000;
constexpr uint64_t kCurveBase = 0xF000'0000, kCurveStep = 0x0100'0000;
constexpr uint64_t kBridgePortBase = 0xC000, kBridgePortStep = 0x100;
// Local spaces of the PLX bridge models: 128 MB of bus addresses per card,
// 16 MB per space; I/O local spaces 256 ports each.
constexpr uint64_t kLocalBase = 0x4000'0000, kLocalCardStep = 0x0800'0000, kLocalSpaceStep = 0x0100'0000;
constexpr uint64_t kLocalPortBase = 0x8000, kLocalPortCardStep = 0x400, kLocalPortSpaceStep = 0x100;

// Every card's state takes the room of the larger model.
constexpr uint64_t kCardStateSize = std::max({sizeof(Mrz400State), sizeof(PlxBridgeState), sizeof(XilDmaState)});

// The shared region: this header, then the cards' states. Offsets only, no
// pointers: every process maps it at another address.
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

uint64_t round_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

uint64_t region_size_for(uint32_t cards) {
  const uint64_t stride = round_up(kCardStateSize, kStateAlign);
  return round_up(sizeof(Header), 4096) + stride * cards;
}

void put16(uint8_t* c, uint32_t off, uint16_t v) { std::memcpy(c + off, &v, 2); }
void put32(uint8_t* c, uint32_t off, uint32_t v) { std::memcpy(c + off, &v, 4); }

uint64_t space1_size(CardModel m) {
  switch (m) {
    case CardModel::Zag: return 0x800000;
    case CardModel::Small: return 0x200000;
    default: return kCurveMemSize;
  }
}

// Size of address space s of a card as its model makes it (0: no such
// space); a PLX bridge model's local spaces from its state.
uint64_t space_size_of(CardModel m, uint32_t num_spaces, const PlxBridgeState* plx, uint32_t s) {
  if (s >= num_spaces) return 0;
  switch (m) {
    case CardModel::Plx9050:
    case CardModel::Plx9054: return s < 2 ? kPlxRegsSize : plx != nullptr ? plx->local_size[s - 2] : 0;
    case CardModel::XilDma: return s == 0 ? kXilSpace0Size : s == 1 ? kXilLocalSize : kXilRegsSize;
    case CardModel::Bridge: return s == 0 ? kBridgeRegsSize : s == 1 ? kBridgePortStep : 0x1000;
    default: return s == 0 ? kRegWindowSize : s == 1 ? space1_size(m) : 0x1000;
  }
}

uint64_t local_bar_plan(uint32_t card, uint32_t local, bool io) {
  return io ? kLocalPortBase + card * kLocalPortCardStep + local * kLocalPortSpaceStep
            : kLocalBase + card * kLocalCardStep + local * kLocalSpaceStep;
}

// A PLX bridge model: register file in memory space 0 and I/O space 1, the
// local spaces behind them.
void fill_plx_identity(CardIdentity& id, const CardSpec& spec, uint32_t index, const PlxBridgeState& st) {
  id.reg_window_memory = 1;
  id.num_spaces = 2 + st.num_local;
  for (uint32_t s = 0; s < kMaxCardSpaces; ++s) id.space_size[s] = space_size_of(spec.model, id.num_spaces, &st, s);
  uint8_t* c = id.config;
  put32(c, 0x10, static_cast<uint32_t>(kRegMemBase + index * kRegMemStep));
  put32(c, 0x14, static_cast<uint32_t>(kBridgePortBase + index * kBridgePortStep) | 1u);
  for (uint32_t i = 0; i < st.num_local; ++i) {
    const bool io = st.local_io[i] != 0;
    if (spec.local_bar[i] == kLocalBarUnassigned) continue;  // BAR left at 0: inactive
    const uint64_t bar = spec.local_bar[i] != 0 ? spec.local_bar[i] : local_bar_plan(index, i, io);
    put32(c, 0x18 + 4 * i, static_cast<uint32_t>(bar) | (io ? 1u : 0u));
  }
}

// The Xilinx DMA card: three memory spaces.
void fill_xil_identity(CardIdentity& id, uint32_t index) {
  id.reg_window_memory = 1;
  id.num_spaces = 3;
  for (uint32_t s = 0; s < kMaxCardSpaces; ++s) id.space_size[s] = space_size_of(CardModel::XilDma, 3, nullptr, s);
  uint8_t* c = id.config;
  put32(c, 0x10, static_cast<uint32_t>(kRegMemBase + index * kRegMemStep));
  put32(c, 0x14, static_cast<uint32_t>(kCurveBase + index * kCurveStep));
  put32(c, 0x18, static_cast<uint32_t>(kSpace2Base + index * kSpace2Step));
}

void fill_identity(CardIdentity& id, const CardSpec& spec, uint32_t index) {
  std::memset(&id, 0, sizeof id);
  id.model = static_cast<uint32_t>(spec.model);
  id.vendor_id = spec.vendor_id;
  id.device_id = spec.device_id;
  id.subsystem = spec.subsystem;
  id.slot = PciCardSlot{spec.bus, spec.slot == 0xFFFFFFFFu ? 4 + index : spec.slot, spec.function};
  const bool bridge = spec.model == CardModel::Bridge;
  id.reg_window_memory = bridge || spec.options.reg_window == RegWindowKind::Memory ? 1 : 0;
  id.reg_window_align_64k = spec.options.reg_window_align_64k ? 1 : 0;
  id.num_spaces = spec.num_spaces != 0 ? spec.num_spaces : spec.model == CardModel::Zag ? 3 : 2;
  id.fail_open_at = spec.fail_open_at;
  for (uint32_t s = 0; s < kMaxCardSpaces; ++s) id.space_size[s] = space_size_of(spec.model, id.num_spaces, nullptr, s);
  // Configuration space: identity, command (I/O and memory decoding on),
  // class "other signal processing", BARs, subsystem dword, interrupt.
  uint8_t* c = id.config;
  put16(c, 0x00, static_cast<uint16_t>(spec.vendor_id));
  put16(c, 0x02, static_cast<uint16_t>(spec.device_id));
  put16(c, 0x04, 0x0003);
  put16(c, 0x06, 0x0280);
  c[0x08] = 0x01;
  c[0x0A] = 0x80;
  c[0x0B] = 0x11;
  if (spec.model == CardModel::Unassigned) {
    // BARs left at 0: nothing assigned.
  } else if (id.reg_window_memory) {
    put32(c, 0x10, static_cast<uint32_t>(kRegMemBase + index * kRegMemStep));
  } else {
    put32(c, 0x10, static_cast<uint32_t>(kPortBase + index * kPortStep) | 1u);
  }
  if (bridge && id.num_spaces > 1) {
    put32(c, 0x14, static_cast<uint32_t>(kBridgePortBase + index * kBridgePortStep) | 1u);
  } else if (spec.model != CardModel::Unassigned && id.num_spaces > 1) {
    put32(c, 0x14, static_cast<uint32_t>(kCurveBase + index * kCurveStep));
  }
  if (id.num_spaces > 2) put32(c, 0x18, static_cast<uint32_t>(kSpace2Base + index * kSpace2Step));
  put32(c, 0x2C, spec.subsystem);
  c[0x3C] = static_cast<uint8_t>(10 + index);
  c[0x3D] = 1;
}

// Size of the reserved user-mode range of a space: a page for the register
// window, room for the largest space 1 or 2.
uint64_t window_size(uint32_t space) { return space == 0 ? 0x1000 : 0x800000; }
uint64_t window_size_of(const CardIdentity& c, uint32_t space) {
  if (!is_plx_model(static_cast<CardModel>(c.model)) && c.model != static_cast<uint32_t>(CardModel::XilDma)) {
    return window_size(space);
  }
  return c.space_size[space] < 0x1000 ? 0x1000 : round_up(c.space_size[space], 0x1000);
}

bool same_slot(const PciCardSlot& a, const PciCardSlot& b) {
  return a.bus == b.bus && a.slot == b.slot && a.function == b.function;
}

}  // namespace

// Host memory of this process as the bus masters reach it: the kit's DMA
// translation table.
class KitHostMemory final : public DmaHost {
 public:
  bool read(uint64_t bus_address, void* out, uint32_t bytes) override {
    return platform::kit::dma_read(bus_address, out, bytes);
  }
  bool write(uint64_t bus_address, const void* in, uint32_t bytes) override {
    return platform::kit::dma_write(bus_address, in, bytes);
  }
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
  struct Local {
    // Written under the bus lock, read without it by owns_window().
    std::atomic<uintptr_t> user[kMaxCardSpaces] = {0, 0, 0, 0, 0, 0};
    std::atomic<uint64_t> user_size[kMaxCardSpaces] = {0, 0, 0, 0, 0, 0};
    uint32_t opens = 0;
  } local[kMaxCards];
  std::map<uint64_t, uint32_t> tokens;  // open token -> card
  uint64_t next_token = 1;
  std::vector<uint32_t> codes;
  std::vector<std::string> refused;
  std::vector<PlxAccess> plx_log;
  uint64_t recoveries = 0;
  struct WriteFault {
    uint32_t card;
    uint32_t offset;
    uint32_t count;
  };
  std::vector<WriteFault> write_faults;
  // Identity of the shared region's file (names the cards' locks); a bus of
  // this process alone keeps its cards' locks in a directory of its own.
  bool shared = false;
  uint64_t file_device = 0;
  uint64_t file_inode = 0;
  std::string lock_directory;

  ~Impl() {
    remove_lock_directory();
    for (auto& l : local) {
      for (uint32_t s = 0; s < kMaxCardSpaces; ++s) {
        if (l.user[s] != 0) release_window(l.user[s], l.user_size[s]);
      }
    }
    if (region != nullptr) munmap(region, region_size);
  }

  void note_file(const struct stat& st) {
    shared = true;
    file_device = static_cast<uint64_t>(st.st_dev);
    file_inode = static_cast<uint64_t>(st.st_ino);
  }
  // The directory for the locks of a bus of this process alone, made at the
  // first request (in $TMPDIR or /tmp, only this user's) and removed with
  // the bus, or at the end of the process (the kit keeps its bus to the
  // end). When it cannot be made, a directory that does not exist: the locks
  // then cannot be had, which the library reports.
  std::string own_lock_directory() {
    if (lock_directory.empty()) {
      const char* tmp = std::getenv("TMPDIR");
      std::string pattern = (tmp != nullptr && tmp[0] == '/' ? std::string(tmp) : std::string("/tmp")) +
                            "/mrzemu-locks-XXXXXX";
      if (mkdtemp(pattern.data()) == nullptr) return "/nonexistent/mrzemu-locks";
      lock_directory = pattern;
      own_lock_directories().add(lock_directory);
    }
    return lock_directory;
  }
  void remove_lock_directory() {
    if (lock_directory.empty()) return;
    own_lock_directories().remove(lock_directory);
  }

  // The lock directories of the buses of this process, removed at its end
  // (not at the end of a forked child, which shares them).
  class OwnLockDirectories {
   public:
    void add(const std::string& dir) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!registered_) {
        registered_ = true;
        std::atexit([] { own_lock_directories().remove_all(); });
      }
      dirs_.emplace_back(dir, getpid());
    }
    void remove(const std::string& dir) {
      std::lock_guard<std::mutex> lock(mutex_);
      dirs_.erase(std::remove_if(dirs_.begin(), dirs_.end(), [&](const auto& d) { return d.first == dir; }),
                  dirs_.end());
      erase(dir);
    }
    void remove_all() {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& [dir, pid] : dirs_)
        if (pid == getpid()) erase(dir);
      dirs_.clear();
    }

   private:
    static void erase(const std::string& dir) {
      if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
          if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            unlink((dir + "/" + e->d_name).c_str());
        }
        closedir(d);
      }
      rmdir(dir.c_str());
    }
    std::mutex mutex_;
    std::vector<std::pair<std::string, pid_t>> dirs_;  // with the process that made each
    bool registered_ = false;
  };
  static OwnLockDirectories& own_lock_directories() {
    static auto* dirs = new OwnLockDirectories;  // used by the exit handler
    return *dirs;
  }

  Mrz400State& state(uint32_t card) {
    return *reinterpret_cast<Mrz400State*>(static_cast<char*>(region) + header->states_offset +
                                           header->state_stride * card);
  }
  CardIdentity& id(uint32_t card) { return header->cards[card]; }
  PlxBridgeState& plx_state(uint32_t card) {
    return *reinterpret_cast<PlxBridgeState*>(static_cast<char*>(region) + header->states_offset +
                                              header->state_stride * card);
  }
  bool plx(uint32_t card) { return is_plx_model(static_cast<CardModel>(id(card).model)); }
  bool xil(uint32_t card) { return id(card).model == static_cast<uint32_t>(CardModel::XilDma); }
  XilDmaState& xil_state(uint32_t card) {
    return *reinterpret_cast<XilDmaState*>(static_cast<char*>(region) + header->states_offset +
                                           header->state_stride * card);
  }
  void note_plx(PlxAccess::Kind kind, unsigned width, uint32_t offset, uint64_t value) {
    if (plx_log.size() < 1'000'000) plx_log.push_back(PlxAccess{kind, static_cast<uint8_t>(width), offset, value});
  }

  uint64_t high() const { return client_width == 64 ? kHigh64 : 0; }
  uint64_t kernel_addr(uint32_t card, uint32_t space) {
    const CardIdentity& c = id(card);
    switch (space) {
      case 0:
        if (!c.reg_window_memory) return kPortBase + card * kPortStep;
        return high() + kRegMemBase + card * kRegMemStep + (c.reg_window_align_64k ? 0 : kRegMemUnaligned);
      case 1:
        if (bridge(card) || plx(card)) return kBridgePortBase + card * kBridgePortStep;
        // Also the data window of a XilDma card.
        return high() + kCurveBase + card * kCurveStep;
      default:
        if (plx(card)) {
          uint32_t bar;
          std::memcpy(&bar, id(card).config + 0x10 + 4 * space, 4);
          if (bar == 0) return 0;  // left unassigned
          const bool io = plx_state(card).local_io[space - 2] != 0;
          return (io ? 0 : high()) + local_bar_plan(card, space - 2, io);
        }
        return high() + kSpace2Base + card * kSpace2Step;
    }
  }
  bool is_memory(uint32_t card, uint32_t space) {
    if (space == 1 && (bridge(card) || plx(card))) return false;
    if (space >= 2 && plx(card)) return plx_state(card).local_io[space - 2] == 0;
    return space != 0 || id(card).reg_window_memory != 0;
  }
  bool bridge(uint32_t card) { return id(card).model == static_cast<uint32_t>(CardModel::Bridge); }
  // The register file of a Bridge: little-endian latches.
  uint64_t bridge_read(uint32_t card, uint64_t offset, unsigned width) {
    uint64_t v = 0;
    std::memcpy(&v, id(card).bridge_regs + offset, width);
    charge_access();
    return v;
  }
  void bridge_write(uint32_t card, uint64_t offset, unsigned width, uint64_t value) {
    std::memcpy(id(card).bridge_regs + offset, &value, width);
    charge_access();
  }

  // A process that attaches comes later than every EEPROM write cycle that
  // the processes before it started, by the time a program takes to start:
  // on the virtual clock the time base moves on past the pending ones.
  void end_pending_write_cycles();

  // The time the card models see; called under the bus lock. On the virtual
  // clock each process counts its own time from its start, so the cards get
  // this process's clock moved on by an offset that keeps it from ever
  // falling behind the latest time any process gave them: one time base for
  // every attached process, in which a write cycle that one process started
  // ends for the next as it would on a card.
  int64_t time_offset_ns = 0;
  int64_t now_ns() {
    if (!platform::clock::is_virtual()) return static_cast<int64_t>(platform::Timer() * 1e9);
    int64_t t = platform::clock::virtual_ns() + time_offset_ns;
    if (t < header->shared_time_ns) {
      time_offset_ns += header->shared_time_ns - t;
      t = header->shared_time_ns;
    }
    header->shared_time_ns = t;
    return t;
  }

  void refuse(const char* what, uint64_t address) {
    char text[96];
    std::snprintf(text, sizeof text, "%s 0x%llx", what, static_cast<unsigned long long>(address));
    if (refused.size() < 1000) refused.emplace_back(text);
  }

  // Where an address lands: card, space, offset; kernel or user-mode.
  struct Target {
    uint32_t card = 0;
    uint32_t space = 0;
    uint64_t offset = 0;
    bool user = false;
  };
  bool unassigned(uint32_t card) { return id(card).model == static_cast<uint32_t>(CardModel::Unassigned); }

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

  bool find_memory(uint64_t address, uint64_t bytes, Target* t) {
    const Hit& h = last_hit;
    if (h.valid && address >= h.base && address - h.base < h.size && bytes <= h.size - (address - h.base) &&
        (!h.user || local[h.card].opens != 0)) {
      *t = Target{h.card, h.space, address - h.base, h.user};
      return true;
    }
    for (uint32_t card = 0; card < header->card_count; ++card) {
      if (unassigned(card)) continue;
      for (uint32_t space = 0; space < id(card).num_spaces; ++space) {
        if (!is_memory(card, space)) continue;
        const uint64_t size = id(card).space_size[space];
        const uint64_t bases[2] = {kernel_addr(card, space), local[card].user[space].load()};
        for (int u = 0; u < 2; ++u) {
          if (bases[u] == 0 || address < bases[u] || address - bases[u] >= size) continue;
          if (bytes > size - (address - bases[u])) return false;  // runs past the window
          if (u == 1 && local[card].opens == 0) return false;     // window of a closed device
          *t = Target{card, space, address - bases[u], u == 1};
          last_hit = Hit{true, u == 1, card, space, bases[u], size};
          return true;
        }
      }
    }
    return false;
  }
  bool find_port(uint64_t port, unsigned width, Target* t) {
    for (uint32_t card = 0; card < header->card_count; ++card) {
      if (unassigned(card)) continue;
      // The MRZ-400's register ports; every I/O space of a PLX bridge model.
      const uint32_t spaces = plx(card) ? id(card).num_spaces : 1;
      for (uint32_t space = 0; space < spaces; ++space) {
        if (is_memory(card, space)) continue;
        const uint64_t size = plx(card) ? id(card).space_size[space] : kRegWindowSize;
        const uint64_t base = kernel_addr(card, space);
        if (base == 0) continue;  // left unassigned
        if (port >= base && port - base < size && width <= size - (port - base)) {
          *t = Target{card, space, port - base, false};
          return true;
        }
      }
    }
    return false;
  }

  // Accesses of a PLX bridge model: the register file in spaces 0 and 1,
  // the local bus beyond.
  uint64_t plx_read(const Target& t, unsigned width) {
    PlxBridgeState& st = plx_state(t.card);
    charge_access();
    if (t.space < 2) {
      // A read may end a DMA transfer (and raise its interrupt).
      const bool line_before = plx_interrupt_active(st);
      const uint64_t v =
          plx_reg_read(st, static_cast<uint32_t>(t.offset), width, id(t.card).config, &host_memory, now_ns());
      note_plx(PlxAccess::RegRead, width, static_cast<uint32_t>(t.offset), v);
      if (plx_interrupt_active(st) != line_before) platform::kit::interrupt_lines_changed();
      return v;
    }
    return plx_local_read(st, t.space - 2, static_cast<uint32_t>(t.offset), width);
  }
  // False when a fault switch refuses the register write.
  bool plx_write(const Target& t, unsigned width, uint64_t value) {
    PlxBridgeState& st = plx_state(t.card);
    charge_access();
    if (t.space < 2) {
      for (WriteFault& f : write_faults) {
        if (f.card == t.card && f.count > 0 && f.offset >= t.offset && f.offset < t.offset + width) {
          --f.count;
          return false;
        }
      }
      note_plx(PlxAccess::RegWrite, width, static_cast<uint32_t>(t.offset), value);
      plx_reg_write(st, id(t.card).config, static_cast<uint32_t>(t.offset), width, value, &host_memory, now_ns());
      platform::kit::interrupt_lines_changed();
      return true;
    }
    plx_local_write(st, t.space - 2, static_cast<uint32_t>(t.offset), width, value);
    return true;
  }

  uint64_t xil_read(const Target& t, unsigned width) {
    XilDmaState& st = xil_state(t.card);
    charge_access();
    uint64_t v = 0;
    if (t.space == 2) return xil_reg_read(st, id(t.card).config, static_cast<uint32_t>(t.offset), width, host_memory);
    const uint8_t* base = t.space == 0 ? st.space0 : st.local;
    std::memcpy(&v, base + t.offset, width);
    return v;
  }
  void xil_write(const Target& t, unsigned width, uint64_t value) {
    XilDmaState& st = xil_state(t.card);
    charge_access();
    if (t.space == 2) {
      xil_reg_write(st, id(t.card).config, static_cast<uint32_t>(t.offset), width, value, host_memory);
      return;
    }
    uint8_t* base = t.space == 0 ? st.space0 : st.local;
    std::memcpy(base + t.offset, &value, width);
  }

  void charge_access() { platform::clock::advance_ns(ns_per_access); }

  uint64_t reg_read(uint32_t card, uint64_t offset, unsigned width) {
    uint64_t v;
    if (width == 8) {
      v = mrz400_reg_read_width(state(card), static_cast<uint32_t>(offset), 4, now_ns());
      v |= static_cast<uint64_t>(mrz400_reg_read_width(state(card), static_cast<uint32_t>(offset + 4), 4, now_ns()))
           << 32;
    } else {
      v = mrz400_reg_read_width(state(card), static_cast<uint32_t>(offset), width, now_ns());
    }
    charge_access();
    return v;
  }
  void reg_write(uint32_t card, uint64_t offset, unsigned width, uint64_t value) {
    if (width == 8) {
      mrz400_reg_write_width(state(card), static_cast<uint32_t>(offset), 4, static_cast<uint32_t>(value), now_ns());
      mrz400_reg_write_width(state(card), static_cast<uint32_t>(offset + 4), 4, static_cast<uint32_t>(value >> 32),
                             now_ns());
    } else {
      mrz400_reg_write_width(state(card), static_cast<uint32_t>(offset), width, static_cast<uint32_t>(value), now_ns());
    }
    charge_access();
  }

  // One store of width bytes into a memory window, found by find_memory; now
  // is the time the card sees for a curve-memory store.
  WdStatus mem_store(const Target& t, unsigned width, uint64_t value, int64_t now) {
    if (plx(t.card)) return plx_write(t, width, value) ? WDS_SUCCESS : WDS_FAILED;
    if (xil(t.card)) {
      if (width == 8) {
        xil_write(t, 4, value & 0xFFFFFFFFu);
        xil_write(Target{t.card, t.space, t.offset + 4, t.user}, 4, value >> 32);
      } else {
        xil_write(t, width, value);
      }
      return WDS_SUCCESS;
    }
    Mrz400State& st = state(t.card);
    const auto off = static_cast<uint32_t>(t.offset);
    if (t.space == 0 && bridge(t.card)) {
      bridge_write(t.card, t.offset, width, value);
    } else if (t.space == 0) {
      reg_write(t.card, t.offset, width, value);
    } else if (t.space == 2 || id(t.card).model != static_cast<uint32_t>(CardModel::Mrz400)) {
      // nothing decodes there
    } else if (width == 1) {
      const uint32_t word = off & ~1u;
      uint16_t w = mrz400_mem_read16(st, word, now);
      const unsigned shift = 8 * (off & 1u);
      w = static_cast<uint16_t>((w & ~(0xFFu << shift)) | ((value & 0xFFu) << shift));
      mrz400_mem_write16(st, word, w, now);
    } else if (width == 2) {
      mrz400_mem_write16(st, off, static_cast<uint16_t>(value), now);
    } else if (width == 4) {
      mrz400_mem_write32(st, off, static_cast<uint32_t>(value), now);
    } else {
      mrz400_mem_write32(st, off, static_cast<uint32_t>(value), now);
      mrz400_mem_write32(st, off + 4, static_cast<uint32_t>(value >> 32), now);
    }
    return WDS_SUCCESS;
  }
};

namespace {

// The bus lock: process-shared and robust. A holder that died leaves the
// lock to the next taker, who marks it consistent and goes on.
class Lock {
 public:
  explicit Lock(Bus::Impl& impl) : impl_(impl) {
    int rc = pthread_mutex_lock(&impl_.header->mutex);
    if (rc == EOWNERDEAD) {
      pthread_mutex_consistent(&impl_.header->mutex);
      ++impl_.recoveries;
    } else if (rc != 0) {
      std::fprintf(stderr, "emulated bus: lock failed (%d)\n", rc);
      std::abort();
    }
  }
  ~Lock() { pthread_mutex_unlock(&impl_.header->mutex); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  Bus::Impl& impl_;
};

}  // namespace

void Bus::Impl::end_pending_write_cycles() {
  if (header->virtual_clock == 0) return;
  Lock lock(*this);
  for (uint32_t card = 0; card < header->card_count; ++card) {
    const auto model = static_cast<CardModel>(id(card).model);
    if (is_plx_model(model) || model == CardModel::XilDma) continue;
    for (const TwoWireBus* b : {&state(card).card_bus, &state(card).box_bus}) {
      for (uint32_t k = 0; k < b->slave_count && k < 2; ++k)
        header->shared_time_ns = std::max(header->shared_time_ns, b->slaves[k].busy_until_ns);
    }
  }
}

namespace {

void set_error(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

// The region is fresh: an anonymous mapping or a new sparse file, all zero,
// its pages made only when touched. Power-on writes what differs from zero,
// so the curve memories, local RAMs and rings cost nothing until used.
bool init_region(void* region, uint64_t size, const BusSpec& spec, std::string* error) {
  if (spec.cards.size() > kMaxCards) {
    set_error(error, "too many cards (at most " + std::to_string(kMaxCards) + ")");
    return false;
  }
  for (const CardSpec& card : spec.cards) {
    if (card.num_spaces > 3) {
      set_error(error, "a card has at most 3 address spaces");
      return false;
    }
    if (is_plx_model(card.model)) {
      for (uint32_t i = 0; i < kPlxMaxLocalSpaces; ++i) {
        const uint32_t size = card.plx.local_size[i];
        const bool power_of_two = (size & (size - 1)) == 0;
        if (size != 0 && (!power_of_two || size < 16 || size > kLocalSpaceStep ||
                          (card.plx.local_io[i] && size > kLocalPortSpaceStep))) {
          set_error(error, "a local space is a power of two from 16 bytes to 16 MB (I/O: 256 bytes)");
          return false;
        }
      }
    }
  }
  auto* h = static_cast<Header*>(region);
  std::memset(h, 0, sizeof *h);
  std::memcpy(h->magic, kMagic, sizeof kMagic);
  h->layout = kLayout;
  h->card_count = static_cast<uint32_t>(spec.cards.size());
  h->region_size = size;
  h->state_size = kCardStateSize;
  h->state_stride = round_up(kCardStateSize, kStateAlign);
  h->states_offset = round_up(sizeof(Header), 4096);
  h->driver_width = spec.driver_width;
  h->driver_version = spec.driver_version;
  h->ns_per_access = spec.ns_per_access;
  h->ns_per_byte = spec.ns_per_byte;
  h->virtual_clock = spec.virtual_clock ? 1 : 0;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  int rc = pthread_mutex_init(&h->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  if (rc != 0) {
    set_error(error, "cannot initialise the bus lock");
    return false;
  }
  for (uint32_t i = 0; i < h->card_count; ++i) {
    fill_identity(h->cards[i], spec.cards[i], i);
    char* state = static_cast<char*>(region) + h->states_offset + h->state_stride * i;
    if (is_plx_model(spec.cards[i].model)) {
      auto* st = reinterpret_cast<PlxBridgeState*>(state);
      plx_power_on(*st, h->cards[i].config, spec.cards[i].plx, PowerOnMemory::Zeroed);
      fill_plx_identity(h->cards[i], spec.cards[i], i, *st);
    } else if (spec.cards[i].model == CardModel::XilDma) {
      xil_power_on(*reinterpret_cast<XilDmaState*>(state), h->cards[i].config, spec.cards[i].xil,
                   PowerOnMemory::Zeroed);
      fill_xil_identity(h->cards[i], i);
    } else {
      mrz400_power_on(*reinterpret_cast<Mrz400State*>(state), spec.cards[i].options, PowerOnMemory::Zeroed);
    }
  }
  return true;
}

// ---- Attaching to a state file -------------------------------------------------
//
// Nothing of a file is trusted before it is checked: the header's fields, the
// lock and every card's identity and state, each a table of rules (a new
// field adds its row).

std::string refusal(const std::string& path, const std::string& why) {
  return "emulated bus state file " + path + " refused: " + why;
}

bool header_valid(const Header* h, uint64_t file_size, const std::string& path, std::string* error) {
  if (std::memcmp(h->magic, kMagic, sizeof kMagic) != 0) {
    set_error(error, path + " is not an emulated bus state file");
    return false;
  }
  const uint32_t cards = std::min(h->card_count, kMaxCards);
  const char* broken = first_broken({
      {"layout version (a file of another build)", h->layout == kLayout},
      {"card state size", h->state_size == kCardStateSize},
      {"card state stride", h->state_stride == round_up(kCardStateSize, kStateAlign)},
      {"card states offset", h->states_offset == round_up(sizeof(Header), 4096)},
      {"card count", h->card_count <= kMaxCards},
      {"region size", h->region_size == region_size_for(cards)},
      {"file size (a truncated file)", h->region_size == file_size},
      {"driver width", h->driver_width == 0 || h->driver_width == 32 || h->driver_width == 64},
      {"clock", h->virtual_clock <= 1 && h->ns_per_access >= 0 && h->ns_per_byte >= 0},
      {"shared time base", h->shared_time_ns >= 0},
  });
  if (broken != nullptr) set_error(error, refusal(path, std::string("wrong ") + broken));
  return broken == nullptr;
}

// A card's identity and state, checked under the bus lock.
const char* card_fault(const CardIdentity& id, const char* state) {
  if (id.model > static_cast<uint32_t>(CardModel::XilDma)) return "card model";
  const auto model = static_cast<CardModel>(id.model);
  const bool xil = model == CardModel::XilDma;
  const auto* plx = is_plx_model(model) ? reinterpret_cast<const PlxBridgeState*>(state) : nullptr;
  const char* fault = plx != nullptr ? plx_state_fault(*plx)
                      : xil          ? xil_state_fault(*reinterpret_cast<const XilDmaState*>(state))
                                     : mrz400_state_fault(*reinterpret_cast<const Mrz400State*>(state));
  if (fault != nullptr) return fault;
  const bool count = plx != nullptr ? id.num_spaces == 2 + plx->num_local
                     : xil          ? id.num_spaces == 3
                                    : id.num_spaces >= 1 && id.num_spaces <= 3;
  bool sizes = count;
  for (uint32_t s = 0; s < kMaxCardSpaces && sizes; ++s) {
    sizes = id.space_size[s] == space_size_of(model, id.num_spaces, plx, s);
  }
  return first_broken({
      {"number of address spaces", count},
      {"address space sizes", sizes},
      {"window switches", id.reg_window_memory <= 1 && id.reg_window_align_64k <= 1},
  });
}

// Takes the bus lock of a file being attached, waiting at most `wait`: a lock
// word that is not this build's robust process-shared lock, or one held for
// longer, is refused. `recovered` tells that a dead holder's lock was taken over.
bool take_attach_lock(Header* h, std::chrono::milliseconds wait, bool* recovered, std::string* why) {
#ifdef __GLIBC__
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_t ours;
  pthread_mutex_init(&ours, &attr);
  pthread_mutexattr_destroy(&attr);
  const bool same_kind = ours.__data.__kind == h->mutex.__data.__kind;
  pthread_mutex_destroy(&ours);
  if (!same_kind) {
    *why = "the bus lock is not a process-shared robust lock (a damaged file)";
    return false;
  }
#endif
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  const int64_t end_ns = deadline.tv_nsec + std::chrono::nanoseconds(wait).count();
  deadline.tv_sec += static_cast<time_t>(end_ns / 1'000'000'000);
  deadline.tv_nsec = static_cast<long>(end_ns % 1'000'000'000);
  int rc = pthread_mutex_clocklock(&h->mutex, CLOCK_MONOTONIC, &deadline);
  *recovered = rc == EOWNERDEAD;
  if (rc == EOWNERDEAD) rc = pthread_mutex_consistent(&h->mutex);
  if (rc == 0) return true;
  if (rc != ETIMEDOUT) {
    *why = std::string("the bus lock cannot be taken (") + std::strerror(rc) + "): a damaged file";
    return false;
  }
  *why = "the bus lock stayed held for " + std::to_string(wait.count()) + " ms";
#ifdef __GLIBC__
  const int owner = h->mutex.__data.__owner;
  if (owner > 0 && kill(owner, 0) != 0 && errno == ESRCH) {
    *why += " by thread " + std::to_string(owner) + ", which does not exist (a copied or damaged file)";
  } else if (owner > 0) {
    *why += " by thread " + std::to_string(owner);
  }
#endif
  return false;
}

}  // namespace

Bus::Bus(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  impl_->ns_per_access = impl_->header->ns_per_access;
  impl_->ns_per_byte = impl_->header->ns_per_byte;
}

Bus::~Bus() = default;

std::shared_ptr<Bus> Bus::create(const BusSpec& spec, std::string* error) {
  const uint64_t size = region_size_for(static_cast<uint32_t>(spec.cards.size()));
  void* region = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (region == MAP_FAILED) {
    set_error(error, "cannot allocate the bus state");
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->region = region;
  impl->region_size = size;
  impl->header = static_cast<Header*>(region);
  if (!init_region(region, size, spec, error)) return nullptr;
  impl->header->ready = 1;
  return std::shared_ptr<Bus>(new Bus(std::move(impl)));
}

std::shared_ptr<Bus> Bus::create_shared(const BusSpec& spec, const std::string& path, std::string* error) {
  if (spec.cards.size() > kMaxCards) {
    set_error(error, "too many cards (at most " + std::to_string(kMaxCards) + ")");
    return nullptr;
  }
  const uint64_t size = region_size_for(static_cast<uint32_t>(spec.cards.size()));
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    set_error(error, "cannot create " + path + ": " + std::strerror(errno));
    return nullptr;
  }
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    set_error(error, "cannot size " + path + ": " + std::strerror(errno));
    close(fd);
    unlink(path.c_str());
    return nullptr;
  }
  struct stat st {};
  fstat(fd, &st);
  void* region = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (region == MAP_FAILED) {
    set_error(error, "cannot map " + path);
    unlink(path.c_str());
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->note_file(st);
  impl->region = region;
  impl->region_size = size;
  impl->header = static_cast<Header*>(region);
  if (!init_region(region, size, spec, error)) {
    unlink(path.c_str());
    return nullptr;
  }
  __atomic_store_n(&impl->header->ready, 1u, __ATOMIC_RELEASE);
  return std::shared_ptr<Bus>(new Bus(std::move(impl)));
}

std::shared_ptr<Bus> Bus::attach(const std::string& path, std::string* error, std::chrono::milliseconds lock_wait) {
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    set_error(error, "cannot open " + path + ": " + std::strerror(errno));
    return nullptr;
  }
  // The creator sizes the file before it writes anything and sets "ready"
  // last: a file still empty or not ready yet is waited for, briefly; one too
  // short for its header never becomes one.
  struct stat st {};
  Header* h = nullptr;
  uint64_t size = 0;
  for (int attempt = 0; attempt < 500 && fstat(fd, &st) == 0; ++attempt) {
    size = static_cast<uint64_t>(st.st_size);
    if (size != 0 && size < sizeof(Header)) break;
    if (size != 0) {
      void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (p != MAP_FAILED) {
        if (__atomic_load_n(&static_cast<Header*>(p)->ready, __ATOMIC_ACQUIRE) != 0) {
          h = static_cast<Header*>(p);
          break;
        }
        munmap(p, size);
      }
    }
    timespec pause{0, 10'000'000};
    nanosleep(&pause, nullptr);
  }
  close(fd);
  if (h == nullptr) {
    set_error(error, size != 0 && size < sizeof(Header) ? refusal(path, "a truncated file")
                                                        : path + " is not a ready emulated bus");
    return nullptr;
  }
  if (!header_valid(h, size, path, error)) {
    munmap(h, size);
    return nullptr;
  }
  bool recovered = false;
  std::string why;
  if (!take_attach_lock(h, lock_wait, &recovered, &why)) {
    set_error(error, refusal(path, why));
    munmap(h, size);
    return nullptr;
  }
  for (uint32_t i = 0; i < h->card_count; ++i) {
    const char* state = reinterpret_cast<const char*>(h) + h->states_offset + h->state_stride * i;
    if (const char* fault = card_fault(h->cards[i], state)) {
      pthread_mutex_unlock(&h->mutex);
      set_error(error, refusal(path, "card " + std::to_string(i) + ": wrong " + fault));
      munmap(h, size);
      return nullptr;
    }
  }
  pthread_mutex_unlock(&h->mutex);
  auto impl = std::make_unique<Impl>();
  impl->note_file(st);
  impl->region = h;
  impl->region_size = size;
  impl->header = h;
  impl->recoveries = recovered ? 1 : 0;
  impl->end_pending_write_cycles();
  return std::shared_ptr<Bus>(new Bus(std::move(impl)));
}

platform::kit::CardLockPlace Bus::card_lock_place(const PciCardSlot& slot) {
  char where[40];
  std::snprintf(where, sizeof where, "%02x:%02x.%x", slot.bus, slot.slot, slot.function);
  Lock lock(*impl_);
  if (!impl_->shared) return {impl_->own_lock_directory(), where};
  char name[96];
  std::snprintf(name, sizeof name, "emu-%llx-%llx-%s", static_cast<unsigned long long>(impl_->file_device),
                static_cast<unsigned long long>(impl_->file_inode), where);
  return {"", name};
}

bool Bus::uses_virtual_clock() const { return impl_->header->virtual_clock != 0; }

void Bus::install() {
  if (uses_virtual_clock()) platform::clock::use_virtual(true);
  platform::kit::install_backend(shared_from_this());
}

void Bus::uninstall() { platform::kit::install_backend(nullptr); }

size_t Bus::card_count() const { return impl_->header->card_count; }

CardIdentity Bus::identity(size_t card) const {
  Lock lock(*impl_);
  return impl_->id(static_cast<uint32_t>(card));
}

void Bus::with_card(size_t card, const std::function<void(Mrz400State&)>& f) {
  if (card >= card_count()) return;
  Lock lock(*impl_);
  if (impl_->plx(static_cast<uint32_t>(card)) || impl_->xil(static_cast<uint32_t>(card))) return;
  f(impl_->state(static_cast<uint32_t>(card)));
}

void Bus::with_bridge(size_t card, const std::function<void(PlxBridgeState&, uint8_t*)>& f) {
  if (card >= card_count()) return;
  Lock lock(*impl_);
  const auto c = static_cast<uint32_t>(card);
  if (!impl_->plx(c)) return;
  f(impl_->plx_state(c), impl_->id(c).config);
  platform::kit::interrupt_lines_changed();
}

void Bus::set_local_interrupt(size_t card, uint32_t input, bool active) {
  with_bridge(card, [&](PlxBridgeState& st, uint8_t*) { plx_local_interrupt(st, input, active); });
}

void Bus::finish_dma(size_t card, uint32_t channel) {
  with_bridge(card, [&](PlxBridgeState& st, uint8_t*) { plx_dma_done(st, channel); });
}

void Bus::fail_register_writes(size_t card, uint32_t offset, uint32_t count) {
  Lock lock(*impl_);
  impl_->write_faults.push_back(Impl::WriteFault{static_cast<uint32_t>(card), offset, count});
}

bool Bus::interrupt_active(uint64_t token) {
  Lock lock(*impl_);
  auto it = impl_->tokens.find(token);
  if (it == impl_->tokens.end() || !impl_->plx(it->second)) return false;
  return plx_interrupt_active(impl_->plx_state(it->second));
}

std::vector<PlxAccess> Bus::plx_accesses() const {
  Lock lock(*impl_);
  return impl_->plx_log;
}

uint16_t Bus::read_register(size_t card, uint32_t offset) {
  if (card >= card_count()) return 0xFFFF;
  Lock lock(*impl_);
  const auto c = static_cast<uint32_t>(card);
  if (impl_->plx(c)) {
    if (offset > kPlxRegsSize - 2) return 0xFFFF;
    return static_cast<uint16_t>(impl_->plx_read(Impl::Target{c, 0, offset, false}, 2));
  }
  if (impl_->xil(c)) {  // the engine's register window
    if (offset > kXilRegsSize - 2) return 0xFFFF;
    return static_cast<uint16_t>(impl_->xil_read(Impl::Target{c, 2, offset, false}, 2));
  }
  return static_cast<uint16_t>(impl_->reg_read(c, offset, 2));
}

void Bus::write_register(size_t card, uint32_t offset, uint16_t value) {
  if (card >= card_count()) return;
  Lock lock(*impl_);
  const auto c = static_cast<uint32_t>(card);
  if (impl_->plx(c)) {
    if (offset <= kPlxRegsSize - 2) (void)impl_->plx_write(Impl::Target{c, 0, offset, false}, 2, value);
    return;
  }
  if (impl_->xil(c)) {
    if (offset <= kXilRegsSize - 2) impl_->xil_write(Impl::Target{c, 2, offset, false}, 2, value);
    return;
  }
  impl_->reg_write(c, offset, 2, value);
}

std::vector<uint32_t> Bus::received_codes() const {
  Lock lock(*impl_);
  return impl_->codes;
}

std::vector<std::string> Bus::refused() const {
  Lock lock(*impl_);
  return impl_->refused;
}

uint64_t Bus::lock_recoveries() const {
  Lock lock(*impl_);
  return impl_->recoveries;
}

void Bus::clear_probes() {
  Lock lock(*impl_);
  impl_->codes.clear();
  impl_->refused.clear();
  impl_->plx_log.clear();
  impl_->write_faults.clear();
}

void Bus::set_costs(int64_t ns_per_access, int64_t ns_per_byte) {
  Lock lock(*impl_);
  impl_->ns_per_access = ns_per_access;
  impl_->ns_per_byte = ns_per_byte;
}

void Bus::set_driver_width(unsigned bits) {
  Lock lock(*impl_);
  impl_->driver_width = static_cast<int>(bits);
}

void Bus::lock_and_abandon() {
  int rc = pthread_mutex_lock(&impl_->header->mutex);
  if (rc == EOWNERDEAD) pthread_mutex_consistent(&impl_->header->mutex);
}

void Bus::set_client_width(unsigned bits) {
  Lock lock(*impl_);
  impl_->client_width = bits == 32 ? 32 : 64;
  impl_->last_hit.valid = false;  // kernel addresses move with the width
}

uint32_t Bus::driver_version() { return impl_->header->driver_version; }

unsigned Bus::request_width() {
  Lock lock(*impl_);
  unsigned w = impl_->driver_width >= 0 ? static_cast<unsigned>(impl_->driver_width) : impl_->header->driver_width;
  return w == 0 ? impl_->client_width : w;
}

void Bus::note_request(uint32_t code) {
  Lock lock(*impl_);
  if (impl_->codes.size() < 100000) impl_->codes.push_back(code);
}

uint32_t Bus::scan(uint32_t vendor_id, uint32_t device_id, WdPciId* ids, PciCardSlot* slots, uint32_t max) {
  Lock lock(*impl_);
  uint32_t found = 0;
  for (uint32_t card = 0; card < impl_->header->card_count; ++card) {
    const CardIdentity& c = impl_->id(card);
    if ((vendor_id != 0 && c.vendor_id != vendor_id) || (device_id != 0 && c.device_id != device_id)) continue;
    if (found < max) {
      if (ids != nullptr) ids[found] = WdPciId{c.vendor_id, c.device_id};
      if (slots != nullptr) slots[found] = c.slot;
    }
    ++found;
  }
  return found;
}

namespace {
int find_slot(Bus::Impl& impl, const PciCardSlot& slot) {
  for (uint32_t card = 0; card < impl.header->card_count; ++card) {
    if (same_slot(impl.id(card).slot, slot)) return static_cast<int>(card);
  }
  return -1;
}
}  // namespace

WdStatus Bus::config_read(const PciCardSlot& slot, uint32_t offset, void* buffer, uint32_t bytes) {
  if (buffer == nullptr || offset >= kConfigBytes || bytes > kConfigBytes - offset) return WDS_INVALID_PARAMETER;
  Lock lock(*impl_);
  int card = find_slot(*impl_, slot);
  if (card < 0) {
    // An empty slot reads as all ones, as on a real bus.
    std::memset(buffer, 0xFF, bytes);
    return WDS_SUCCESS;
  }
  std::memcpy(buffer, impl_->id(card).config + offset, bytes);
  if (impl_->plx(static_cast<uint32_t>(card))) {
    uint64_t v = 0;
    std::memcpy(&v, buffer, bytes < 8 ? bytes : 8);
    impl_->note_plx(PlxAccess::CfgRead, bytes, offset, v);
  }
  return WDS_SUCCESS;
}

WdStatus Bus::config_write(const PciCardSlot& slot, uint32_t offset, const void* buffer, uint32_t bytes) {
  if (buffer == nullptr || offset >= kConfigBytes || bytes > kConfigBytes - offset) return WDS_INVALID_PARAMETER;
  Lock lock(*impl_);
  int card = find_slot(*impl_, slot);
  if (card < 0) return WDS_SUCCESS;  // nobody answers; the write is lost
  uint8_t* c = impl_->id(card).config;
  const auto* in = static_cast<const uint8_t*>(buffer);
  if (impl_->plx(static_cast<uint32_t>(card))) {
    uint64_t v = 0;
    std::memcpy(&v, buffer, bytes < 8 ? bytes : 8);
    impl_->note_plx(PlxAccess::CfgWrite, bytes, offset, v);
    plx_config_write(impl_->plx_state(static_cast<uint32_t>(card)), c, offset, in, bytes);
    return WDS_SUCCESS;
  }
  for (uint32_t i = 0; i < bytes; ++i) {
    const uint32_t at = offset + i;
    if (at == 0x04 || at == 0x05 || at == 0x0C || at == 0x0D || at == 0x3C || at >= 0x40) {
      c[at] = in[i];
    } else if (at == 0x06 || at == 0x07) {
      c[at] = static_cast<uint8_t>(c[at] & ~in[i]);  // status: write one to clear
    }  // identity, BARs and the rest are read-only here
  }
  return WDS_SUCCESS;
}

WdStatus Bus::device_info(const PciCardSlot& slot, platform::kit::DeviceInfo* info) {
  if (info == nullptr) return WDS_INVALID_PARAMETER;
  Lock lock(*impl_);
  int card = find_slot(*impl_, slot);
  if (card < 0) return WDS_DEVICE_NOT_FOUND;
  const CardIdentity& c = impl_->id(card);
  *info = platform::kit::DeviceInfo{};
  info->vendor_id = c.vendor_id;
  info->device_id = c.device_id;
  info->slot = c.slot;
  info->num_spaces = c.num_spaces;
  for (uint32_t s = 0; s < c.num_spaces; ++s) {
    platform::kit::SpaceInfo& sp = info->spaces[s];
    sp.is_memory = impl_->is_memory(card, s);
    sp.size = c.space_size[s];
    uint32_t bar;
    std::memcpy(&bar, c.config + 0x10 + 4 * s, 4);
    sp.physical = sp.is_memory ? (bar & ~0xFu) : (bar & ~0x3u);
  }
  info->interrupt_line = c.config[0x3C];
  return WDS_SUCCESS;
}

WdStatus Bus::device_open(const PciCardSlot& slot, platform::kit::DeviceInfo* info, uint64_t* token) {
  if (info == nullptr || token == nullptr) return WDS_INVALID_PARAMETER;
  if (WdStatus st = device_info(slot, info); st != WDS_SUCCESS) return st;
  Lock lock(*impl_);
  const auto card = static_cast<uint32_t>(find_slot(*impl_, slot));
  CardIdentity& c = impl_->id(card);
  ++c.opens;
  if (c.fail_open_at != 0 && c.opens == c.fail_open_at) return WDS_FAILED;
  Impl::Local& local = impl_->local[card];
  for (uint32_t s = 0; s < c.num_spaces && !impl_->unassigned(card); ++s) {
    platform::kit::SpaceInfo& sp = info->spaces[s];
    sp.kernel_addr = impl_->kernel_addr(card, s);
    if (sp.is_memory && sp.kernel_addr != 0) {
      if (local.user[s] == 0) {
        const uint64_t size = window_size_of(c, s);
        local.user_size[s] = size;
        local.user[s] = reserve_window(size);
      }
      sp.user_addr = local.user[s];
    }
  }
  ++local.opens;
  *token = impl_->next_token++;
  impl_->tokens[*token] = card;
  return WDS_SUCCESS;
}

void Bus::device_close(uint64_t token) {
  Lock lock(*impl_);
  auto it = impl_->tokens.find(token);
  if (it == impl_->tokens.end()) return;
  --impl_->local[it->second].opens;
  impl_->tokens.erase(it);
}

WdStatus Bus::port_read(uint64_t port, unsigned width, uint64_t* value) {
  if (value == nullptr || (width != 1 && width != 2 && width != 4)) return WDS_INVALID_PARAMETER;
  Lock lock(*impl_);
  Impl::Target t;
  if (!impl_->find_port(port, width, &t)) {
    impl_->refuse("port read outside every device", port);
    return WDS_OUT_OF_RANGE;
  }
  *value = impl_->plx(t.card) ? impl_->plx_read(t, width) : impl_->reg_read(t.card, t.offset, width);
  return WDS_SUCCESS;
}

WdStatus Bus::port_write(uint64_t port, unsigned width, uint64_t value) {
  if (width != 1 && width != 2 && width != 4) return WDS_INVALID_PARAMETER;
  Lock lock(*impl_);
  Impl::Target t;
  if (!impl_->find_port(port, width, &t)) {
    impl_->refuse("port write outside every device", port);
    return WDS_OUT_OF_RANGE;
  }
  if (impl_->plx(t.card)) {
    if (!impl_->plx_write(t, width, value)) return WDS_FAILED;
  } else {
    impl_->reg_write(t.card, t.offset, width, value);
  }
  return WDS_SUCCESS;
}

WdStatus Bus::mem_read(uint64_t address, unsigned width, uint64_t* value) {
  if (value == nullptr || (width != 1 && width != 2 && width != 4 && width != 8)) return WDS_INVALID_PARAMETER;
  Impl& self = *impl_;
  Lock lock(self);
  Impl::Target t;
  if (!self.find_memory(address, width, &t)) {
    self.refuse("memory read outside every window", address);
    return WDS_OUT_OF_RANGE;
  }
  if (self.plx(t.card)) {
    *value = self.plx_read(t, width);
    return WDS_SUCCESS;
  }
  if (self.xil(t.card)) {
    *value = width == 8 ? self.xil_read(t, 4) | self.xil_read(Impl::Target{t.card, t.space, t.offset + 4, t.user}, 4) << 32
                        : self.xil_read(t, width);
    return WDS_SUCCESS;
  }
  Mrz400State& st = self.state(t.card);
  const auto off = static_cast<uint32_t>(t.offset);
  const int64_t now = self.now_ns();
  if (t.space == 0 && self.bridge(t.card)) {
    *value = self.bridge_read(t.card, t.offset, width);
  } else if (t.space == 0) {
    *value = self.reg_read(t.card, t.offset, width);
  } else if (t.space == 2 || self.id(t.card).model != static_cast<uint32_t>(CardModel::Mrz400)) {
    *value = width == 8 ? ~0ull : (1ull << (8 * width)) - 1;  // nothing decodes there
  } else if (width == 1) {
    *value = (mrz400_mem_read16(st, off & ~1u, now) >> (8 * (off & 1u))) & 0xFFu;
  } else if (width == 2) {
    *value = mrz400_mem_read16(st, off, now);
  } else if (width == 4) {
    *value = mrz400_mem_read32(st, off, now);
  } else {
    *value = mrz400_mem_read32(st, off, now) | (static_cast<uint64_t>(mrz400_mem_read32(st, off + 4, now)) << 32);
  }
  return WDS_SUCCESS;
}

WdStatus Bus::mem_write(uint64_t address, unsigned width, uint64_t value) {
  if (width != 1 && width != 2 && width != 4 && width != 8) return WDS_INVALID_PARAMETER;
  Impl& self = *impl_;
  Lock lock(self);
  Impl::Target t;
  if (!self.find_memory(address, width, &t)) {
    self.refuse("memory write outside every window", address);
    return WDS_OUT_OF_RANGE;
  }
  return self.mem_store(t, width, value, self.now_ns());
}

// A run of 32-bit stores under one taking of the lock and one window lookup:
// the card sees each word as its own 32-bit store. A run that does not lie
// wholly inside one window is refused before anything is stored.
WdStatus Bus::mem_write32_block(uint64_t address, const uint32_t* words, uint64_t count) {
  if (words == nullptr && count > 0) return WDS_INVALID_PARAMETER;
  if (count == 0) return WDS_SUCCESS;
  if (count > UINT64_MAX / 4) return WDS_INVALID_PARAMETER;
  Impl& self = *impl_;
  Lock lock(self);
  Impl::Target t;
  if (!self.find_memory(address, 4 * count, &t)) {
    self.refuse("memory write outside every window", address);
    return WDS_OUT_OF_RANGE;
  }
  const int64_t now = self.now_ns();
  if (t.space == 1 && self.id(t.card).model == static_cast<uint32_t>(CardModel::Mrz400)) {
    // The curve memory of an MRZ-400 (the window lies inside 32 bits): the
    // dispatch of mem_store made once for the run.
    mrz400_mem_write32_run(self.state(t.card), static_cast<uint32_t>(t.offset), words, static_cast<uint32_t>(count),
                           now);
    return WDS_SUCCESS;
  }
  for (uint64_t i = 0; i < count; ++i) {
    const Impl::Target at{t.card, t.space, t.offset + 4 * i, t.user};
    if (WdStatus s = self.mem_store(at, 4, words[i], now); s != WDS_SUCCESS) return s;
  }
  return WDS_SUCCESS;
}

WdStatus Bus::mem_block_read(uint64_t address, void* buffer, uint64_t bytes) {
  return block_transfer(address, buffer, bytes, true);
}

WdStatus Bus::mem_block_write(uint64_t address, const void* buffer, uint64_t bytes) {
  return block_transfer(address, const_cast<void*>(buffer), bytes, false);
}

// Block transfers reach the curve memory and the local bus of a PLX bridge
// model; each byte costs time.
WdStatus Bus::block_transfer(uint64_t address, void* buffer, uint64_t bytes, bool read) {
  if (buffer == nullptr || bytes == 0 || bytes > 0xFFFFFFFFu) return WDS_INVALID_PARAMETER;
  Lock lock(*impl_);
  Impl::Target t;
  if (impl_->find_memory(address, bytes, &t) && impl_->plx(t.card) && t.space >= 2) {
    PlxBridgeState& st = impl_->plx_state(t.card);
    auto* p = static_cast<uint8_t*>(buffer);
    const auto local = t.space - 2;
    for (uint64_t i = 0; i < bytes; ++i) {
      const auto off = static_cast<uint32_t>(t.offset + i);
      if (read) {
        p[i] = static_cast<uint8_t>(plx_local_read(st, local, off, 1));
      } else {
        plx_local_write(st, local, off, 1, p[i]);
      }
    }
    platform::clock::advance_ns(impl_->ns_per_byte * static_cast<int64_t>(bytes));
    return WDS_SUCCESS;
  }
  if (impl_->find_memory(address, bytes, &t) && impl_->xil(t.card) && t.space == 1) {
    uint8_t* local = impl_->xil_state(t.card).local + t.offset;
    if (read) {
      std::memcpy(buffer, local, bytes);
    } else {
      std::memcpy(local, buffer, bytes);
    }
    platform::clock::advance_ns(impl_->ns_per_byte * static_cast<int64_t>(bytes));
    return WDS_SUCCESS;
  }
  if (!impl_->find_memory(address, bytes, &t) || t.space != 1 ||
      impl_->id(t.card).model != static_cast<uint32_t>(CardModel::Mrz400)) {
    impl_->refuse(read ? "block read outside the curve memory" : "block write outside the curve memory", address);
    return WDS_OUT_OF_RANGE;
  }
  Mrz400State& st = impl_->state(t.card);
  const auto offset = static_cast<uint32_t>(t.offset);
  const auto count = static_cast<uint32_t>(bytes);
  const BlockAddressKind via = t.user ? BlockAddressKind::User : BlockAddressKind::Kernel;
  const bool ok = read ? mrz400_mem_block_read(st, offset, buffer, count, impl_->now_ns(), via)
                       : mrz400_mem_block_write(st, offset, buffer, count, impl_->now_ns(), via);
  platform::clock::advance_ns(impl_->ns_per_byte * static_cast<int64_t>(bytes));
  return ok ? WDS_SUCCESS : WDS_FAILED;
}

bool Bus::owns_window(uintptr_t address) {
  Impl& self = *impl_;
  for (uint32_t card = 0; card < self.header->card_count; ++card) {
    const Impl::Local& local = self.local[card];
    for (uint32_t s = 0; s < kMaxCardSpaces; ++s) {
      const uintptr_t base = local.user[s].load(std::memory_order_acquire);
      if (base != 0 && address >= base && address - base < local.user_size[s].load(std::memory_order_relaxed)) {
        return true;
      }
    }
  }
  return false;
}

// The kit's sleeps: on the virtual clock under the emulator, and recorded
// with the bridge accesses so that tests see where they fall.
void Bus::sleep_us(uint32_t microseconds, uint32_t options) {
  {
    Lock lock(*impl_);
    impl_->note_plx(PlxAccess::Sleep, 0, options, microseconds);
  }
  platform::Delay(microseconds * 1e-6);
}

CardSpec xil_dma_card() {
  CardSpec card;
  card.model = CardModel::XilDma;
  card.vendor_id = kXilVendorId;
  card.device_id = kXilDeviceId;
  return card;
}

void Bus::with_xil(size_t card, const std::function<void(XilDmaState&, uint8_t*)>& f) {
  Lock lock(*impl_);
  const auto c = static_cast<uint32_t>(card);
  if (c >= impl_->header->card_count || !impl_->xil(c)) return;
  f(impl_->xil_state(c), impl_->id(c).config);
}

CardSpec plx_card(PlxChip chip) {
  CardSpec card;
  card.model = chip == PlxChip::P9050 ? CardModel::Plx9050 : CardModel::Plx9054;
  card.vendor_id = 0x10B5;
  card.device_id = static_cast<uint32_t>(chip);
  card.subsystem = 0;
  card.plx.chip = chip;
  return card;
}

CardSpec xil_fpga_card() {
  CardSpec card = plx_card(PlxChip::P9054);
  card.plx.local_size[0] = 0x100;
  card.plx.local_io[0] = true;
  card.plx.fpga.fitted = true;
  card.plx.fpga.port_local = 0;
  return card;
}

}  // namespace emu

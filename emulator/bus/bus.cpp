// The emulated bus as the kit's backend: configuration space, device opens,
// port and memory accesses, block transfers, interrupts; and the probes the
// tests read. Every access is found to its card and space, then passed to
// the card's model through its record. The region itself (creating it,
// attaching to a state file) is in region.cpp, the cards' locks in
// card_locks.cpp.
#include "emulator/bus/bus.h"

#include <linux/futex.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "emulator/bus/bus_impl.h"
#include "emulator/bus/windows.h"
#include "platform/kit/dma_memory.h"
#include "platform/runtime/clock.h"

namespace emu {

// ---------------------------------------------------------------------------
// Address plan

uint64_t plan_address(SpacePlace place, bool memory, uint32_t card, uint32_t local) {
  // Each kind of placement has its own base and a fixed step per card, so a card's spaces of one
  // kind sit side by side. Register spaces split by memory versus port. Local spaces step by both
  // the card and the local index within the card. For example, card 2's Bulk space lands at
  // kCurveBase + 2 * kCurveStep. Unassigned gives 0, and the lookups treat 0 as "no address".
  switch (place) {
    case SpacePlace::Registers:
      return memory ? kRegMemBase + card * kRegMemStep : kPortBase + card * kPortStep;
    case SpacePlace::Bulk:
      return kCurveBase + card * kCurveStep;
    case SpacePlace::Ports:
      return kBridgePortBase + card * kBridgePortStep;
    case SpacePlace::Extra:
      return kSpace2Base + card * kSpace2Step;
    case SpacePlace::Local:
      return memory ? kLocalBase + card * kLocalCardStep + local * kLocalSpaceStep
                    : kLocalPortBase + card * kLocalPortCardStep + local * kLocalPortSpaceStep;
    case SpacePlace::Unassigned:
      break;
  }
  return 0;
}

namespace {

// Rounds v up to a multiple of a, which must be nonzero: 0x1001 with a = 0x1000 gives 0x2000,
// 0x1000 stays 0x1000, and 0 stays 0.
uint64_t round_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// The BARs of the standard header start at configuration offset 0x10, four bytes each: space 0 at
// 0x10, space 5 at 0x24. memcpy reads them in host byte order without an alignment requirement.
// Callers keep space below num_spaces.
uint32_t bar_of(const CardIdentity& c, uint32_t space) {
  uint32_t bar;
  std::memcpy(&bar, c.config + 0x10 + 4 * space, 4);
  return bar;
}

// Two slots match only when bus, slot and function all agree.
bool same_slot(const PciCardSlot& a, const PciCardSlot& b) {
  return a.bus == b.bus && a.slot == b.slot && a.function == b.function;
}

}  // namespace

// ---------------------------------------------------------------------------
// The bus of this process

bool KitHostMemory::read(uint64_t bus_address, void* out, uint32_t bytes) {
  // Host memory for card models' DMA goes straight to the kit's DMA calls, and their result is
  // returned as it is.
  return platform::kit::dma_read(bus_address, out, bytes);
}

bool KitHostMemory::write(uint64_t bus_address, const void* in, uint32_t bytes) {
  return platform::kit::dma_write(bus_address, in, bytes);
}

// The fork handlers reach into the view and the header mutex, so they go before anything else is
// torn down. User windows reserved by device_open are released here, not at close. The region goes
// last because the header and the card states live in it.
Bus::Impl::~Impl() {
  fork_guard.reset();  // before the region goes
  remove_lock_directory();
  for (auto& l : local) {
    for (uint32_t s = 0; s < kMaxCardSpaces; ++s) {
      if (l.user[s] != 0) release_window(l.user[s], l.user_size[s]);
    }
  }
  if (region != nullptr) munmap(region, region_size);
}

// Fills the process-local view of every card from the shared identities. The model comes from the
// identity's model number, and the state lies in the region at states_offset plus one stride per
// card. When the layout gives no window, the window is the space size rounded up to 4 KiB, with at
// least one page: 0x80 gives 0x1000, 0x1800 gives 0x2000, 0 gives 0x1000.
void Bus::Impl::map_cards() {
  for (uint32_t card = 0; card < header->card_count; ++card) {
    const CardIdentity& c = id(card);
    Local& l = local[card];
    l.model = card_model(c.model);
    l.state = static_cast<char*>(region) + header->states_offset + header->state_stride * card;
    for (uint32_t s = 0; s < c.num_spaces; ++s) {
      const SpaceLayout layout = l.model->space(l.state, s);
      Space& sp = l.space[s];
      sp.size = c.space_size[s];
      sp.memory = layout.memory;
      sp.answers = layout.answers;
      sp.window = layout.window != 0 ? layout.window : std::max<uint64_t>(round_up(sp.size, 0x1000), 0x1000);
      if (bar_of(c, s) == 0) continue;  // left unassigned: the space is inactive
      // Register memory of a card without 64 KiB alignment is moved by kRegMemUnaligned from its
      // planned base.
      const bool unaligned = layout.place == SpacePlace::Registers && layout.memory && !c.reg_window_align_64k;
      sp.base = plan_address(layout.place, layout.memory, card, layout.local) + (unaligned ? kRegMemUnaligned : 0);
    }
  }
}

// The type is compared by the address of its tag (kStateType<T>). A card out of range, or of
// another model type, yields null rather than a state of the wrong type.
void* Bus::Impl::state_of_type(size_t card, const void* type) {
  if (card >= header->card_count || local[card].model->state_type != type) return nullptr;
  return local[card].state;
}

// On the virtual clock, the region's shared_time_ns keeps time from going back across the
// processes sharing it. A process whose clock lags raises its own offset by the gap. For example,
// virtual 100, offset 0 and shared 150 give offset 50 and t = 150, and a later virtual 110 then
// reads 160.
int64_t Bus::Impl::now_ns() {
  if (!platform::clock::is_virtual()) return static_cast<int64_t>(platform::Timer() * 1e9);
  int64_t t = platform::clock::virtual_ns() + time_offset_ns;
  if (t < header->shared_time_ns) {
    time_offset_ns += header->shared_time_ns - t;
    t = header->shared_time_ns;
  }
  header->shared_time_ns = t;
  return t;
}

// Each register access moves the virtual clock on by the cost set with set_costs.
void Bus::Impl::charge_access() { platform::clock::advance_ns(ns_per_access); }

// Only the first matching fault with a count left is taken, and one count is consumed per failed
// write. The write fails when the fault's offset lies anywhere inside the written bytes. Example:
// a fault at 0x10 with count 2 fails a 4-byte write at 0x0E and then a 2-byte write at 0x10, and
// the third write goes through. Spent entries stay until clear_probes.
bool Bus::Impl::write_fails(uint32_t card, uint32_t offset, unsigned width) {
  for (WriteFault& f : write_faults) {
    if (f.card == card && f.count > 0 && f.offset >= offset && f.offset < offset + width) {
      --f.count;
      return true;
    }
  }
  return false;
}

// Notes an access refused and gives its text (the backend's last error).
std::string Bus::Impl::refuse(const char* what, uint64_t address) {
  // The text is cut to 96 bytes. Past 1000 entries nothing more is recorded, but the text is still
  // returned.
  char text[96];
  std::snprintf(text, sizeof text, "%s 0x%llx", what, static_cast<unsigned long long>(address));
  if (refused.size() < 1000) refused.emplace_back(text);
  return text;
}

// The last hit is tried first, with every condition of the full search checked again: range, open
// device for a user window, card present. The differences are written in subtractions so that
// address + bytes cannot wrap. In the scan each answering memory space has two bases, the kernel
// address and the user window. The first base that contains the address decides: a run past its
// window or the window of a closed device fails without trying other spaces. Only a scan hit
// refreshes the cache.
bool Bus::Impl::find_memory(uint64_t address, uint64_t bytes, Target* t) {
  const Hit& h = last_hit;
  if (h.valid && address >= h.base && address - h.base < h.size && bytes <= h.size - (address - h.base) &&
      (!h.user || local[h.card].opens != 0) && id(h.card).absent == 0) {
    *t = Target{h.card, h.space, address - h.base, h.user};
    return true;
  }
  for (uint32_t card = 0; card < header->card_count; ++card) {
    if (id(card).absent != 0) continue;  // off the bus: nothing answers
    for (uint32_t space = 0; space < id(card).num_spaces; ++space) {
      const Space& sp = local[card].space[space];
      if (!sp.memory || !sp.answers) continue;
      const uint64_t bases[2] = {kernel_addr(card, space), local[card].user[space].load()};
      for (int u = 0; u < 2; ++u) {
        if (bases[u] == 0 || address < bases[u] || address - bases[u] >= sp.size) continue;
        if (bytes > sp.size - (address - bases[u])) return false;  // runs past the window
        if (u == 1 && local[card].opens == 0) return false;        // window of a closed device
        *t = Target{card, space, address - bases[u], u == 1};
        last_hit = Hit{true, u == 1, card, space, bases[u], sp.size};
        return true;
      }
    }
  }
  return false;
}

// Ports have no cache and no user windows. Only answering port spaces with a kernel address count.
// The whole width must fit: a 4-byte read at base + 2 of a 4-byte space is refused, because 4 > 2.
bool Bus::Impl::find_port(uint64_t port, unsigned width, Target* t) {
  for (uint32_t card = 0; card < header->card_count; ++card) {
    if (id(card).absent != 0) continue;
    for (uint32_t space = 0; space < id(card).num_spaces; ++space) {
      const Space& sp = local[card].space[space];
      const uint64_t base = kernel_addr(card, space);
      if (sp.memory || !sp.answers || base == 0) continue;
      if (port >= base && port - base < sp.size && width <= sp.size - (port - base)) {
        *t = Target{card, space, port - base, false};
        return true;
      }
    }
  }
  return false;
}

namespace {

// The view as the fork handlers take and release it.
bool take_at_fork(void* p) { return static_cast<Bus::Impl*>(p)->view.try_lock(); }

void release_in_parent(void* p) { static_cast<Bus::Impl*>(p)->view.unlock(); }

// In a region of this process alone the bus lock may hold a thread of the
// parent, which the child does not have: the child gets the lock anew. A
// shared region's lock is left as it is: its holder, this process's thread
// or another process, lets it go there.
void release_in_child(void* p) {
  Bus::Impl& impl = *static_cast<Bus::Impl*>(p);
  impl.view.unlock();
  if (impl.shared) return;
  // The lock is built anew as process-shared and robust, which Lock relies on to see EOWNERDEAD.
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&impl.header->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
}

// The view's taking, its release in the parent and its release in the child, handed to the fork
// guard as one set.
constexpr platform::ForkGuard::Lock kViewAtFork{&take_at_fork, &release_in_parent, &release_in_child};

}  // namespace

// Registers this Impl with the fork guard. The destructor resets the guard first.
void Bus::Impl::guard_forks() { fork_guard.emplace(this, kViewAtFork); }

// The shared mutex comes first, then this process's view, and every Lock takes them in this order.
// EOWNERDEAD means the last holder died while holding the mutex: it is made usable again and
// counted, which lock_recoveries reports. Any other error aborts the process rather than go on
// without the lock.
Lock::Lock(Bus::Impl& impl) : impl_(impl) {
  int rc = pthread_mutex_lock(&impl_.header->mutex);
  if (rc == EOWNERDEAD) {
    pthread_mutex_consistent(&impl_.header->mutex);
    ++impl_.recoveries;
  } else if (rc != 0) {
    std::fprintf(stderr, "emulated bus: lock failed (%d)\n", rc);
    std::abort();
  }
  impl_.view.lock();
}

namespace {

// The bus as one card's model meets it during an access (under the bus lock).
class Access final : public CardAccess {
 public:
  // Binds the model's view to this card's state and configuration bytes. Each callback forwards to
  // the Impl, with the card number where the fault list needs it.
  Access(Bus::Impl& impl, uint32_t card)
      : CardAccess(impl.local[card].state, impl.id(card).config), impl_(impl), card_(card) {}
  int64_t now_ns() override { return impl_.now_ns(); }
  void charge_access() override { impl_.charge_access(); }
  DmaHost& host_memory() override { return impl_.host_memory; }
  void note(PlxAccess::Kind kind, unsigned width, uint32_t offset, uint64_t value) override {
    impl_.note_access(kind, width, offset, value);
  }
  bool write_fails(uint32_t offset, unsigned width) override { return impl_.write_fails(card_, offset, width); }
  void interrupt_lines_changed() override { platform::kit::interrupt_lines_changed(); }

 private:
  Bus::Impl& impl_;
  uint32_t card_;
};

// The card on the bus at the slot, -1 none.
int find_slot(Bus::Impl& impl, const PciCardSlot& slot) {
  for (uint32_t card = 0; card < impl.header->card_count; ++card) {
    if (impl.id(card).absent == 0 && same_slot(impl.id(card).slot, slot)) return static_cast<int>(card);
  }
  return -1;
}

// The standard header's rules for a configuration write: command, cache
// line, latency, interrupt line and the bytes from 0x40 stored; status bits
// cleared by writing ones; identity, BARs and the rest read-only.
void standard_config_write(uint8_t* c, uint32_t offset, const uint8_t* in, uint32_t bytes) {
  for (uint32_t i = 0; i < bytes; ++i) {
    const uint32_t at = offset + i;
    if (at == 0x04 || at == 0x05 || at == 0x0C || at == 0x0D || at == 0x3C || at >= 0x40) {
      c[at] = in[i];
    } else if (at == 0x06 || at == 0x07) {
      c[at] = static_cast<uint8_t>(c[at] & ~in[i]);
    }
  }
}

// At most 8 bytes, copied in host order into a zeroed value, so on a little-endian host the bytes
// 0x34 0x12 give 0x1234.
uint64_t config_value(const void* buffer, uint32_t bytes) {
  uint64_t v = 0;
  std::memcpy(&v, buffer, bytes < 8 ? bytes : 8);
  return v;
}

}  // namespace

// ---------------------------------------------------------------------------
// Backend

void Bus::set_client_width(unsigned bits) {
  Lock lock(*impl_);
  // Any width other than 32 counts as 64.
  impl_->client_width = bits == 32 ? 32 : 64;
  impl_->last_hit.valid = false;  // kernel addresses move with the width
}

// Read without the bus lock.
uint32_t Bus::driver_version() { return impl_->header->driver_version; }

// A width set by set_driver_width (>= 0) comes before the region's. Zero means the client's width.
// Example: driver_width -1, header 0, client 32 gives 32.
unsigned Bus::request_width() {
  Lock lock(*impl_);
  unsigned w = impl_->driver_width >= 0 ? static_cast<unsigned>(impl_->driver_width) : impl_->header->driver_width;
  return w == 0 ? impl_->client_width : w;
}

void Bus::note_request(uint32_t code) {
  Lock lock(*impl_);
  // The log keeps at most 100000 codes, and later codes are not kept.
  if (impl_->codes.size() < 100000) impl_->codes.push_back(code);
}

// A zero vendor or device id matches any. Every match is counted but only the first max are
// written, so a result above max shows truncation: three matches with max 2 return 3 and fill two
// entries.
uint32_t Bus::scan(uint32_t vendor_id, uint32_t device_id, WdPciId* ids, PciCardSlot* slots, uint32_t max) {
  Lock lock(*impl_);
  uint32_t found = 0;
  for (uint32_t card = 0; card < impl_->header->card_count; ++card) {
    const CardIdentity& c = impl_->id(card);
    if (c.absent != 0) continue;
    if ((vendor_id != 0 && c.vendor_id != vendor_id) || (device_id != 0 && c.device_id != device_id)) continue;
    if (found < max) {
      if (ids != nullptr) ids[found] = WdPciId{c.vendor_id, c.device_id};
      if (slots != nullptr) slots[found] = c.slot;
    }
    ++found;
  }
  return found;
}

// A configuration access that does not fit the space, or has no buffer.
WdStatus Bus::refuse_config(const void* buffer, uint32_t offset, uint32_t bytes) {
  return refuse(WDS_INVALID_PARAMETER, buffer == nullptr ? std::string("a configuration access without a buffer")
                                                         : "a configuration access of " + std::to_string(bytes) +
                                                               " bytes at offset " + std::to_string(offset) +
                                                               " (the space has 256 bytes)");
}

// A configuration access of a card on the bus, under the bus lock.
void Bus::card_config_read(uint32_t card, uint32_t offset, void* buffer, uint32_t bytes) {
  // The caller has checked the range. The log records the value read, as read.
  std::memcpy(buffer, impl_->id(card).config + offset, bytes);
  if (impl_->model(card).logs_accesses)
    impl_->note_access(PlxAccess::CfgRead, bytes, offset, config_value(buffer, bytes));
}

// The log records the value asked for, before any rule applies. A model with its own config_write
// replaces the standard rules entirely.
void Bus::card_config_write(uint32_t card, uint32_t offset, const void* buffer, uint32_t bytes) {
  const CardModelRecord& model = impl_->model(card);
  const auto* in = static_cast<const uint8_t*>(buffer);
  if (model.logs_accesses) impl_->note_access(PlxAccess::CfgWrite, bytes, offset, config_value(buffer, bytes));
  if (model.config_write != nullptr) {
    Access access(*impl_, card);
    model.config_write(access, offset, in, bytes);
  } else {
    standard_config_write(impl_->id(card).config, offset, in, bytes);
  }
}

WdStatus Bus::config_read(const PciCardSlot& slot, uint32_t offset, void* buffer, uint32_t bytes) {
  // Written so that offset + bytes cannot wrap: offset 250 with 8 bytes is refused because 8 > 6.
  if (buffer == nullptr || offset >= kConfigBytes || bytes > kConfigBytes - offset) {
    return refuse_config(buffer, offset, bytes);
  }
  Lock lock(*impl_);
  int card = find_slot(*impl_, slot);
  if (card < 0) {
    // An empty slot reads as all ones, as on a real bus.
    std::memset(buffer, 0xFF, bytes);
    return WDS_SUCCESS;
  }
  card_config_read(static_cast<uint32_t>(card), offset, buffer, bytes);
  return WDS_SUCCESS;
}

WdStatus Bus::config_write(const PciCardSlot& slot, uint32_t offset, const void* buffer, uint32_t bytes) {
  if (buffer == nullptr || offset >= kConfigBytes || bytes > kConfigBytes - offset) {
    return refuse_config(buffer, offset, bytes);
  }
  Lock lock(*impl_);
  int card = find_slot(*impl_, slot);
  if (card < 0) return WDS_SUCCESS;  // nobody answers; the write is lost
  card_config_write(static_cast<uint32_t>(card), offset, buffer, bytes);
  return WDS_SUCCESS;
}

// The card of an opening while it is on the bus: -1 with the refusal in
// *status otherwise. Caller holds the bus lock.
int Bus::opened_card(uint64_t token, WdStatus* status) {
  // A token outlives the card's presence: removing a card leaves the token, and only this check
  // turns its uses away.
  auto it = impl_->tokens.find(token);
  if (it == impl_->tokens.end()) {
    *status = refuse(WDS_INVALID_HANDLE, "no such opening of an emulated card");
    return -1;
  }
  if (impl_->id(it->second).absent != 0) {
    *status = refuse(WDS_DEVICE_NOT_FOUND, "emulated card " + std::to_string(it->second) +
                                               " has left the bus (taken out, or another card in its slot)");
    return -1;
  }
  return static_cast<int>(it->second);
}

WdStatus Bus::device_config_read(uint64_t token, uint32_t offset, void* buffer, uint32_t bytes) {
  return device_config(token, offset, buffer, bytes, true);
}

WdStatus Bus::device_config_write(uint64_t token, uint32_t offset, const void* buffer, uint32_t bytes) {
  // The cast only lets both directions share device_config. On a write, the buffer is only read.
  return device_config(token, offset, const_cast<void*>(buffer), bytes, false);
}

WdStatus Bus::device_config(uint64_t token, uint32_t offset, void* buffer, uint32_t bytes, bool read) {
  if (buffer == nullptr || offset >= kConfigBytes || bytes > kConfigBytes - offset) {
    return refuse_config(buffer, offset, bytes);
  }
  Lock lock(*impl_);
  WdStatus st = WDS_SUCCESS;
  const int card = opened_card(token, &st);
  // On a refusal, opened_card has already set st and nothing is touched.
  if (card >= 0 && read) card_config_read(static_cast<uint32_t>(card), offset, buffer, bytes);
  if (card >= 0 && !read) card_config_write(static_cast<uint32_t>(card), offset, buffer, bytes);
  return st;
}

// Reports whether the opening still names a card on the bus, without any access.
WdStatus Bus::device_here(uint64_t token) {
  Lock lock(*impl_);
  WdStatus st = WDS_SUCCESS;
  opened_card(token, &st);
  return st;
}

WdStatus Bus::device_info(const PciCardSlot& slot, platform::kit::DeviceInfo* info) {
  // The record is zeroed before it is filled, so spaces beyond num_spaces read as zero.
  if (info == nullptr) return refuse(WDS_INVALID_PARAMETER, "a device's resources without a record for them");
  Lock lock(*impl_);
  int card = find_slot(*impl_, slot);
  if (card < 0) {
    return refuse(WDS_DEVICE_NOT_FOUND, "no emulated card at bus " + std::to_string(slot.bus) + ", slot " +
                                            std::to_string(slot.slot) + ", function " + std::to_string(slot.function));
  }
  const CardIdentity& c = impl_->id(card);
  *info = platform::kit::DeviceInfo{};
  info->vendor_id = c.vendor_id;
  info->device_id = c.device_id;
  info->slot = c.slot;
  info->num_spaces = c.num_spaces;
  for (uint32_t s = 0; s < c.num_spaces; ++s) {
    platform::kit::SpaceInfo& sp = info->spaces[s];
    sp.is_memory = impl_->local[card].space[s].memory;
    sp.size = c.space_size[s];
    const uint32_t bar = bar_of(c, s);
    // The BAR's flag bits are masked off: four for memory and two for ports. Memory 0xE0000008
    // gives 0xE0000000, and port 0xD001 gives 0xD000.
    sp.physical = sp.is_memory ? (bar & ~0xFu) : (bar & ~0x3u);
  }
  info->interrupt_line = c.config[0x3C];
  return WDS_SUCCESS;
}

WdStatus Bus::device_open(const PciCardSlot& slot, platform::kit::DeviceInfo* info, uint64_t* token) {
  if (info == nullptr || token == nullptr) return refuse(WDS_INVALID_PARAMETER, "a device open without its records");
  // device_info takes and releases the lock itself. The slot is therefore looked up again under
  // this lock, since the card may have left the bus in between.
  if (WdStatus st = device_info(slot, info); st != WDS_SUCCESS) return st;
  Lock lock(*impl_);
  const int found = find_slot(*impl_, slot);
  if (found < 0) return refuse(WDS_DEVICE_NOT_FOUND, "the emulated card was taken out while it was opened");
  const auto card = static_cast<uint32_t>(found);
  CardIdentity& c = impl_->id(card);
  // The count rises before the injected failure is checked, so the failing open still counts.
  // fail_open_at 0 never fails. A failed open gives no token and leaves local.opens as it was.
  ++c.opens;
  if (c.fail_open_at != 0 && c.opens == c.fail_open_at) {
    return refuse(WDS_FAILED, "open " + std::to_string(c.opens) + " of emulated card " + std::to_string(card) +
                                  " fails, as the card was set up to");
  }
  Impl::Local& local = impl_->local[card];
  for (uint32_t s = 0; s < c.num_spaces; ++s) {
    platform::kit::SpaceInfo& sp = info->spaces[s];
    sp.kernel_addr = impl_->kernel_addr(card, s);
    if (sp.is_memory && sp.kernel_addr != 0) {
      // A user window is reserved once per space, at the first open, with the size worked out in
      // map_cards. It is kept across closes and released only when the Impl goes.
      if (local.user[s] == 0) {
        const uint64_t size = local.space[s].window;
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

// An unknown token is ignored. The window stays reserved. When opens drops to 0, find_memory
// refuses accesses through the user window.
void Bus::device_close(uint64_t token) {
  Lock lock(*impl_);
  auto it = impl_->tokens.find(token);
  if (it == impl_->tokens.end()) return;
  --impl_->local[it->second].opens;
  impl_->tokens.erase(it);
}

// An access without a place for its value, or of a width it cannot have.
WdStatus Bus::refuse_access(const char* what, bool no_value, unsigned width) {
  return refuse(WDS_INVALID_PARAMETER, std::string(what) + (no_value ? " without a place for its value"
                                                                     : " of " + std::to_string(width) + " bytes"));
}

// observe runs before the model sees the access.
WdStatus Bus::port_read(uint64_t port, unsigned width, uint64_t* value) {
  if (value == nullptr || (width != 1 && width != 2 && width != 4)) {
    return refuse_access("a port read", value == nullptr, width);
  }
  Lock lock(*impl_);
  Impl::Target t;
  if (!impl_->find_port(port, width, &t)) {
    return refuse(WDS_OUT_OF_RANGE, impl_->refuse("port read outside every device", port));
  }
  impl_->observe(t.card);
  Access access(*impl_, t.card);
  *value = impl_->model(t.card).read(access, t.space, t.offset, width);
  return WDS_SUCCESS;
}

WdStatus Bus::port_write(uint64_t port, unsigned width, uint64_t value) {
  if (width != 1 && width != 2 && width != 4) return refuse_access("a port write", false, width);
  Lock lock(*impl_);
  Impl::Target t;
  if (!impl_->find_port(port, width, &t)) {
    return refuse(WDS_OUT_OF_RANGE, impl_->refuse("port write outside every device", port));
  }
  impl_->observe(t.card);
  Access access(*impl_, t.card);
  // A false from the model is an injected fault and becomes WDS_FAILED with the address in the
  // last error.
  if (impl_->model(t.card).write(access, t.space, t.offset, width, value)) return WDS_SUCCESS;
  return model_failed("port write", port, t.card);
}

WdStatus Bus::mem_read(uint64_t address, unsigned width, uint64_t* value) {
  // Memory accesses also take 8-byte widths, which ports do not.
  if (value == nullptr || (width != 1 && width != 2 && width != 4 && width != 8)) {
    return refuse_access("a memory read", value == nullptr, width);
  }
  Lock lock(*impl_);
  Impl::Target t;
  if (!impl_->find_memory(address, width, &t)) {
    return refuse(WDS_OUT_OF_RANGE, impl_->refuse("memory read outside every window", address));
  }
  impl_->observe(t.card);
  Access access(*impl_, t.card);
  *value = impl_->model(t.card).read(access, t.space, t.offset, width);
  return WDS_SUCCESS;
}

WdStatus Bus::mem_write(uint64_t address, unsigned width, uint64_t value) {
  if (width != 1 && width != 2 && width != 4 && width != 8) return refuse_access("a memory write", false, width);
  Lock lock(*impl_);
  Impl::Target t;
  if (!impl_->find_memory(address, width, &t)) {
    return refuse(WDS_OUT_OF_RANGE, impl_->refuse("memory write outside every window", address));
  }
  impl_->observe(t.card);
  Access access(*impl_, t.card);
  if (impl_->model(t.card).write(access, t.space, t.offset, width, value)) return WDS_SUCCESS;
  return model_failed("memory write", address, t.card);
}

// A run of 32-bit stores under one taking of the lock and one window lookup:
// the card sees each word as its own 32-bit store. A run that does not lie
// wholly inside one window is refused before anything is stored.
WdStatus Bus::mem_write32_block(uint64_t address, const uint32_t* words, uint64_t count) {
  if (words == nullptr && count > 0) return refuse(WDS_INVALID_PARAMETER, "a run of 32-bit stores without its words");
  if (count == 0) return WDS_SUCCESS;
  // Keeps 4 * count from wrapping in the window check below.
  if (count > UINT64_MAX / 4) {
    return refuse(WDS_INVALID_PARAMETER, "a run of " + std::to_string(count) + " 32-bit stores");
  }
  Lock lock(*impl_);
  Impl::Target t;
  // The whole run must lie in one window.
  if (!impl_->find_memory(address, 4 * count, &t)) {
    return refuse(WDS_OUT_OF_RANGE, impl_->refuse("memory write outside every window", address));
  }
  const CardModelRecord& model = impl_->model(t.card);
  impl_->observe(t.card);
  Access access(*impl_, t.card);
  if (model.write32_run != nullptr) {
    if (model.write32_run(access, t.space, t.offset, words, count)) return WDS_SUCCESS;
    return model_failed("memory write", address, t.card);
  }
  // Without a run handler, a failing word stops the run after the earlier words are stored. With 3
  // words at A and the second failing, the error names A + 4.
  for (uint64_t i = 0; i < count; ++i) {
    if (!model.write(access, t.space, t.offset + 4 * i, 4, words[i]))
      return model_failed("memory write", address + 4 * i, t.card);
  }
  return WDS_SUCCESS;
}

WdStatus Bus::mem_block_read(uint64_t address, void* buffer, uint64_t bytes) {
  return block_transfer(address, buffer, bytes, true);
}

WdStatus Bus::mem_block_write(uint64_t address, const void* buffer, uint64_t bytes) {
  return block_transfer(address, const_cast<void*>(buffer), bytes, false);
}

// Block transfers reach the spaces whose model takes them (the curve memory,
// the local bus of a bridge); each byte costs time.
WdStatus Bus::block_transfer(uint64_t address, void* buffer, uint64_t bytes, bool read) {
  // The model's block call takes a 32-bit length, hence the cap.
  if (buffer == nullptr || bytes == 0 || bytes > 0xFFFFFFFFu) {
    return refuse(WDS_INVALID_PARAMETER,
                  std::string(read ? "a block read" : "a block write") +
                      (buffer == nullptr ? " without a buffer" : " of " + std::to_string(bytes) + " bytes"));
  }
  Lock lock(*impl_);
  Impl::Target t;
  BlockResult result = BlockResult::Refused;
  if (impl_->find_memory(address, bytes, &t)) {
    const CardModelRecord& model = impl_->model(t.card);
    if (model.block != nullptr) {
      impl_->observe(t.card);
      Access access(*impl_, t.card);
      result = model.block(access, t.space, t.offset, buffer, static_cast<uint32_t>(bytes), read, t.user);
    }
  }
  // Refused covers three cases: no window, a model without a block handler, and a model that did
  // not take the transfer.
  if (result == BlockResult::Refused) {
    return refuse(
        WDS_OUT_OF_RANGE,
        impl_->refuse(read ? "block read outside the curve memory" : "block write outside the curve memory", address));
  }
  // Time is charged for every transfer the model took, failed ones included, but not for refusals:
  // 10 ns per byte over 4096 bytes adds 40960 ns.
  platform::clock::advance_ns(impl_->ns_per_byte * static_cast<int64_t>(bytes));
  if (result == BlockResult::Done) return WDS_SUCCESS;
  return model_failed(read ? "block read" : "block write", address, t.card);
}

// A transfer the card model did not take (a fault the card was set up
// with): failed, and the last error says where.
WdStatus Bus::model_failed(const char* what, uint64_t address, uint32_t card) {
  // The message is cut to 128 bytes.
  char text[128];
  std::snprintf(text, sizeof text, "%s at 0x%llx failed on emulated card %u", what,
                static_cast<unsigned long long>(address), card);
  return refuse(WDS_FAILED, text);
}

// Runs without the bus lock, so only the atomic windows are read. device_open stores the size
// before the base, so an acquire load that sees a base also sees its size. Every slot up to
// kMaxCardSpaces is scanned, and unused ones hold 0.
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
// with the register accesses so that tests see where they fall.
void Bus::sleep_us(uint32_t microseconds, uint32_t options) {
  {
    // The lock is held only to record the sleep. During the delay other threads may use the bus.
    Lock lock(*impl_);
    impl_->note_access(PlxAccess::Sleep, 0, options, microseconds);
  }
  platform::Delay(microseconds * 1e-6);
}

bool Bus::interrupt_active(uint64_t token) {
  Lock lock(*impl_);
  auto it = impl_->tokens.find(token);
  // The model's interrupt_line reads the card's state. A model without one never raises an
  // interrupt.
  if (it == impl_->tokens.end()) return false;
  // A card taken out of the bus raises nothing.
  if (impl_->id(it->second).absent != 0) return false;
  const Impl::Local& local = impl_->local[it->second];
  return local.model->interrupt_line != nullptr && local.model->interrupt_line(local.state);
}

// ---------------------------------------------------------------------------
// Probes and settings

bool Bus::uses_virtual_clock() const { return impl_->header->virtual_clock != 0; }

void Bus::install() {
  // The virtual clock is switched on before the backend can be reached. shared_from_this needs the
  // Bus to be owned by a shared_ptr.
  if (uses_virtual_clock()) platform::clock::use_virtual(true);
  platform::kit::install_backend(shared_from_this());
}

void Bus::uninstall() { platform::kit::install_backend(nullptr); }

size_t Bus::card_count() const { return impl_->header->card_count; }

CardIdentity Bus::identity(size_t card) const {
  // A copy, taken under the lock so that it is consistent.
  Lock lock(*impl_);
  return impl_->id(static_cast<uint32_t>(card));
}

// f runs under the bus lock, and false means the card is not of that model type.
bool Bus::with_card(size_t card, const std::function<void(Mrz400State&)>& f) {
  Lock lock(*impl_);
  void* state = impl_->state_of_type(card, &kStateType<Mrz400State>);
  if (state != nullptr) f(*static_cast<Mrz400State*>(state));
  return state != nullptr;
}

bool Bus::with_bridge(size_t card, const std::function<void(PlxBridgeState&, uint8_t*)>& f) {
  Lock lock(*impl_);
  void* state = impl_->state_of_type(card, &kStateType<PlxBridgeState>);
  if (state == nullptr) return false;
  // After f the kit is told the interrupt lines may have changed, whether or not f changed them.
  f(*static_cast<PlxBridgeState*>(state), impl_->id(static_cast<uint32_t>(card)).config);
  platform::kit::interrupt_lines_changed();
  return true;
}

bool Bus::with_xil(size_t card, const std::function<void(XilDmaState&, uint8_t*)>& f) {
  Lock lock(*impl_);
  void* state = impl_->state_of_type(card, &kStateType<XilDmaState>);
  if (state != nullptr) f(*static_cast<XilDmaState*>(state), impl_->id(static_cast<uint32_t>(card)).config);
  return state != nullptr;
}

void Bus::set_local_interrupt(size_t card, uint32_t input, bool active) {
  // Goes through with_bridge so that the kit is told of the changed lines.
  with_bridge(card, [&](PlxBridgeState& st, uint8_t*) { plx_local_interrupt(st, input, active); });
}

void Bus::finish_dma(size_t card, uint32_t channel) {
  with_bridge(card, [&](PlxBridgeState& st, uint8_t*) { plx_dma_done(st, channel); });
}

void Bus::fail_register_writes(size_t card, uint32_t offset, uint32_t count) {
  Lock lock(*impl_);
  // The card number is not checked. The entry is consumed by write_fails as register writes hit
  // it.
  impl_->write_faults.push_back(Impl::WriteFault{static_cast<uint32_t>(card), offset, count});
}

std::vector<PlxAccess> Bus::plx_accesses() const {
  Lock lock(*impl_);
  return impl_->access_log;
}

uint16_t Bus::read_register(size_t card, uint32_t offset) {
  // A card past the end, or an offset whose 2 bytes leave the register space, reads 0xFFFF. The
  // offset sum is made in 64 bits so it cannot wrap. The access needs no open device and no
  // present card, and it skips the observer and the refused list.
  if (card >= card_count()) return 0xFFFF;
  Lock lock(*impl_);
  const auto c = static_cast<uint32_t>(card);
  const CardModelRecord& model = impl_->model(c);
  if (uint64_t{offset} + 2 > impl_->id(c).space_size[model.register_space]) return 0xFFFF;
  Access access(*impl_, c);
  return static_cast<uint16_t>(model.read(access, model.register_space, offset, 2));
}

void Bus::write_register(size_t card, uint32_t offset, uint16_t value) {
  if (card >= card_count()) return;
  Lock lock(*impl_);
  const auto c = static_cast<uint32_t>(card);
  const CardModelRecord& model = impl_->model(c);
  // Out-of-range writes are dropped silently, and a false from the model is ignored.
  if (uint64_t{offset} + 2 > impl_->id(c).space_size[model.register_space]) return;
  Access access(*impl_, c);
  (void)model.write(access, model.register_space, offset, 2, value);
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

// Injected write faults go too. The recovery count and the observer stay.
void Bus::clear_probes() {
  Lock lock(*impl_);
  impl_->codes.clear();
  impl_->refused.clear();
  impl_->access_log.clear();
  impl_->write_faults.clear();
}

// ns_per_access is charged by charge_access, and ns_per_byte per byte of block transfers.
void Bus::set_costs(int64_t ns_per_access, int64_t ns_per_byte) {
  Lock lock(*impl_);
  impl_->ns_per_access = ns_per_access;
  impl_->ns_per_byte = ns_per_byte;
}

void Bus::set_driver_width(unsigned bits) {
  Lock lock(*impl_);
  impl_->driver_width = static_cast<int>(bits);
}

// Only marks the card absent. Its tokens and windows stay, and lookups, interrupts and opened_card
// then pass it over.
bool Bus::remove_card(size_t card) {
  Lock lock(*impl_);
  if (card >= impl_->header->card_count) return false;
  impl_->id(static_cast<uint32_t>(card)).absent = 1;
  return true;
}

bool Bus::insert_card(size_t card) {
  Lock lock(*impl_);
  if (card >= impl_->header->card_count) return false;
  CardIdentity& c = impl_->id(static_cast<uint32_t>(card));
  // Refused while another present card holds the slot: with cards 0 and 3 in one slot and card 0
  // present, insert_card(3) fails.
  const int there = find_slot(*impl_, c.slot);
  if (there >= 0 && static_cast<size_t>(there) != card) return false;
  c.absent = 0;
  return true;
}

// Takes the shared mutex and returns holding it, without the view and without a Lock to release
// it.
void Bus::lock_and_abandon() {
  int rc = pthread_mutex_lock(&impl_->header->mutex);
  if (rc == EOWNERDEAD) pthread_mutex_consistent(&impl_->header->mutex);
}

bool Bus::lock_waited_for() const {
  // Looks at the mutex's futex word through glibc's layout, without taking the lock. FUTEX_WAITERS
  // is set there while a thread sleeps waiting for the mutex.
  const auto* word = reinterpret_cast<const volatile uint32_t*>(&impl_->header->mutex.__data.__lock);
  return (*word & FUTEX_WAITERS) != 0;
}

// The observer is called before the model in port, memory and block accesses, but not for
// configuration accesses or read_register.
void Bus::observe_accesses(std::function<void(size_t card)> observer) {
  Lock lock(*impl_);
  impl_->observer = std::move(observer);
}

}  // namespace emu

// The bus's region: building its cards from a BusSpec (private memory or a
// new state file), and attaching to a state file another process made, of
// which nothing is trusted before it is checked.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "emulator/bus/bus.h"
#include "emulator/bus/bus_impl.h"

namespace emu {
namespace {

uint64_t round_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

uint64_t state_stride() { return round_up(card_state_size(), kStateAlign); }
uint64_t states_offset() { return round_up(sizeof(Header), 4096); }
uint64_t region_size_for(uint32_t cards) { return states_offset() + state_stride() * cards; }

void put16(uint8_t* c, uint32_t off, uint16_t v) { std::memcpy(c + off, &v, 2); }
void put32(uint8_t* c, uint32_t off, uint32_t v) { std::memcpy(c + off, &v, 4); }

void set_error(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

std::string too_many_cards() { return "too many cards (at most " + std::to_string(kMaxCards) + ")"; }

// ---------------------------------------------------------------------------
// Building the cards

// Why a card cannot be built from `spec` (nullptr: it can).
const char* spec_fault(const CardSpec& spec) {
  const CardModelRecord* record = card_model(static_cast<uint32_t>(spec.model));
  if (record == nullptr) return "unknown card model";
  if (spec.num_spaces > 3) return "a card has at most 3 address spaces";
  return record->spec_fault != nullptr ? record->spec_fault(spec) : nullptr;
}

// The bus address of a space as the card's configuration space holds it.
uint32_t bar_for(const SpaceLayout& s, const CardSpec& spec, uint32_t index) {
  uint64_t address = plan_address(s.place, s.memory, index, s.local);
  if (s.place == SpacePlace::Local && spec.local_bar[s.local] != 0) {
    if (spec.local_bar[s.local] == kLocalBarUnassigned) return 0;
    address = spec.local_bar[s.local];
  }
  if (address == 0) return 0;
  return static_cast<uint32_t>(address) | (s.memory ? 0u : 1u);
}

// Card `index`: its identity, the standard configuration header, the power-on
// state of its model, and its address spaces where the plan puts them.
void build_card(CardIdentity& id, void* state, const CardSpec& spec, uint32_t index) {
  const CardModelRecord& model = *card_model(static_cast<uint32_t>(spec.model));
  std::memset(&id, 0, sizeof id);
  id.model = static_cast<uint32_t>(spec.model);
  id.vendor_id = spec.vendor_id;
  id.device_id = spec.device_id;
  id.subsystem = spec.subsystem;
  id.slot = card_location(spec, index);
  id.reg_window_align_64k = spec.options.reg_window_align_64k ? 1 : 0;
  id.fail_open_at = spec.fail_open_at;
  id.absent = spec.absent != 0 ? 1 : 0;
  // Identity, command (I/O and memory decoding on), class "other signal
  // processing", subsystem dword, interrupt.
  uint8_t* c = id.config;
  put16(c, 0x00, static_cast<uint16_t>(spec.vendor_id));
  put16(c, 0x02, static_cast<uint16_t>(spec.device_id));
  put16(c, 0x04, 0x0003);
  put16(c, 0x06, 0x0280);
  c[0x08] = 0x01;
  c[0x0A] = 0x80;
  c[0x0B] = 0x11;
  put32(c, 0x2C, spec.subsystem);
  c[0x3C] = static_cast<uint8_t>(10 + index);
  c[0x3D] = 1;
  // The region is fresh: power-on writes only what differs from zero.
  model.power_on(state, c, spec, PowerOnMemory::Zeroed);
  id.num_spaces = model.space_count(state, spec.num_spaces);
  for (uint32_t s = 0; s < id.num_spaces; ++s) {
    const SpaceLayout layout = model.space(state, s);
    id.space_size[s] = layout.size;
    put32(c, 0x10 + 4 * s, bar_for(layout, spec, index));
    if (s == 0) id.reg_window_memory = layout.memory ? 1 : 0;
  }
}

// The region is fresh: an anonymous mapping or a new sparse file, all zero,
// its pages made only when touched. Power-on writes what differs from zero,
// so the curve memories, local RAMs and rings cost nothing until used.
bool init_region(void* region, uint64_t size, const BusSpec& spec, std::string* error) {
  if (spec.cards.size() > kMaxCards) {
    set_error(error, too_many_cards());
    return false;
  }
  for (const CardSpec& card : spec.cards) {
    if (const char* fault = spec_fault(card)) {
      set_error(error, fault);
      return false;
    }
  }
  auto* h = static_cast<Header*>(region);
  std::memset(h, 0, sizeof *h);
  std::memcpy(h->magic, kMagic, sizeof kMagic);
  h->layout = kLayout;
  h->card_count = static_cast<uint32_t>(spec.cards.size());
  h->region_size = size;
  h->state_size = card_state_size();
  h->state_stride = state_stride();
  h->states_offset = states_offset();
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
    build_card(h->cards[i], static_cast<char*>(region) + h->states_offset + h->state_stride * i, spec.cards[i], i);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Attaching to a state file
//
// Nothing of a file is trusted before it is checked: the header's fields, the
// lock and every card's identity and state, each a table of rules (a new
// field adds its row; a model checks its own state).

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
      {"card state size", h->state_size == card_state_size()},
      {"card state stride", h->state_stride == state_stride()},
      {"card states offset", h->states_offset == states_offset()},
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

// A card's identity and state, checked under the bus lock: its model checks
// the state, then the identity must be what that state makes of it.
const char* card_fault(const CardIdentity& id, const void* state) {
  const CardModelRecord* record = card_model(id.model);
  if (record == nullptr) return "card model";
  if (record->state_fault != nullptr) {
    if (const char* fault = record->state_fault(state)) return fault;
  }
  const bool count = id.num_spaces <= kMaxCardSpaces && record->space_count(state, id.num_spaces) == id.num_spaces;
  bool sizes = count;
  bool window = id.reg_window_align_64k <= 1;
  for (uint32_t s = 0; s < kMaxCardSpaces && sizes; ++s) {
    const SpaceLayout layout = s < id.num_spaces ? record->space(state, s) : SpaceLayout{};
    sizes = id.space_size[s] == layout.size;
    if (s == 0) window = window && id.reg_window_memory == (layout.memory ? 1u : 0u);
  }
  return first_broken({
      {"number of address spaces", count},
      {"address space sizes", sizes},
      {"window switches", window},
      {"presence", id.absent <= 1},
  });
}

// The owner of a locked process-shared mutex as its lock word names it (a
// thread id, 0 when unknown), and whether that thread exists.
int lock_owner(const Header* h) {
#ifdef __GLIBC__
  return h->mutex.__data.__owner;
#else
  (void)h;
  return 0;
#endif
}
bool thread_exists(int tid) { return tid > 0 && (kill(tid, 0) == 0 || errno != ESRCH); }

// Takes the bus lock of a file being attached. A holder that no longer
// exists is taken over (a robust lock); a lock word that is not this
// build's robust process-shared lock is refused. A lock held for longer
// than `wait` is refused when its holder does not exist (a copied or
// damaged file names a thread that never lets go); a holder that lives is a
// process using the bus, which lets go however long a busy machine keeps it
// from running, and is waited for on, up to kLiveHolderWaits times `wait`
// in all. `recovered` tells that a dead holder's lock was taken over.
constexpr int kLiveHolderWaits = 30;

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
  int rc = ETIMEDOUT;
  int waits = 0;
  while (rc == ETIMEDOUT && waits < kLiveHolderWaits) {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    const int64_t end_ns = deadline.tv_nsec + std::chrono::nanoseconds(wait).count();
    deadline.tv_sec += static_cast<time_t>(end_ns / 1'000'000'000);
    deadline.tv_nsec = static_cast<long>(end_ns % 1'000'000'000);
    rc = pthread_mutex_clocklock(&h->mutex, CLOCK_MONOTONIC, &deadline);
    ++waits;
    // A lock word without an owner was let go just now (or names none): the
    // next round takes it. Only a named holder that does not exist ends the
    // wait early.
    const int owner = rc == ETIMEDOUT ? lock_owner(h) : 0;
    if (owner > 0 && !thread_exists(owner)) break;
  }
  *recovered = rc == EOWNERDEAD;
  if (rc == EOWNERDEAD) rc = pthread_mutex_consistent(&h->mutex);
  if (rc == 0) return true;
  if (rc != ETIMEDOUT) {
    *why = std::string("the bus lock cannot be taken (") + std::strerror(rc) + "): a damaged file";
    return false;
  }
  *why = "the bus lock stayed held for " + std::to_string(waits * wait.count()) + " ms";
  const int owner = lock_owner(h);
  if (owner > 0 && !thread_exists(owner)) {
    *why += " by thread " + std::to_string(owner) + ", which does not exist (a copied or damaged file)";
  } else if (owner > 0) {
    *why += " by thread " + std::to_string(owner);
  }
  return false;
}

}  // namespace

void Bus::Impl::end_pending_write_cycles() {
  if (header->virtual_clock == 0) return;
  Lock lock(*this);
  for (uint32_t card = 0; card < header->card_count; ++card) {
    const Local& l = local[card];
    if (l.model->busy_until_ns != nullptr) {
      header->shared_time_ns = std::max(header->shared_time_ns, l.model->busy_until_ns(l.state));
    }
  }
}

Bus::Bus(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  impl_->ns_per_access = impl_->header->ns_per_access;
  impl_->ns_per_byte = impl_->header->ns_per_byte;
  {
    Lock lock(*impl_);
    impl_->map_cards();
  }
  impl_->guard_forks();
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
    set_error(error, too_many_cards());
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
  // Every block of the file is reserved now: a sparse file on a full file
  // system would fail later, at a first write into the mapping, with SIGBUS
  // in whichever process touched the page.
  if (const int failed = posix_fallocate(fd, 0, static_cast<off_t>(size)); failed != 0) {
    set_error(error, failed == ENOSPC ? "no space for " + path + ": the bus state needs " + std::to_string(size) +
                                            " bytes on its file system"
                                      : "cannot reserve the blocks of " + path + ": " + std::strerror(failed));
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
  impl->note_file(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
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
  impl->note_file(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
  impl->region = h;
  impl->region_size = size;
  impl->header = h;
  impl->recoveries = recovered ? 1 : 0;
  auto bus = std::shared_ptr<Bus>(new Bus(std::move(impl)));
  bus->impl_->end_pending_write_cycles();
  return bus;
}

}  // namespace emu

/*
 * Answers the kit's driver requests and holds the process-wide backend state: serve_request checks
 * a request code and record, then dispatches to the version, scan, configuration and transfer
 * helpers, which copy the record into a local, call the given Backend and copy the answer back
 * only on success. The installed backend, its install count, the registered change hooks, the
 * interrupt-line generation and the noted backend choice each live in a heap object that is never
 * freed, each guarded by its own mutex. install_backend runs the hooks first and then swaps the
 * backend and bumps the epoch. NoneBackend is what current_backend gives while nothing is
 * installed.
 */
#include "platform/kit/backend.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <string>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/fault/fault.h"
#include "platform/kit/dma_memory.h"
#include "platform/runtime/numtext.h"
#include "platform/kit/pci_tree.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/forks.h"

namespace platform::kit {

std::string Backend::last_error() const {
  std::lock_guard lock(error_mutex_);
  return last_error_;
}

// tell() runs while error_mutex_ is held, so an override of tell() must not call last_error() or
// refuse() on the same backend: the std::mutex is not recursive and that call would deadlock.
WdStatus Backend::refuse(WdStatus status, const std::string& text) {
  std::lock_guard lock(error_mutex_);
  last_error_ = text;
  tell(text);
  return status;
}

// The domain is the bits above the low 8 of slot.bus: bus 0x103 gives domain 1, bus 3, named
// "pci-0001:03:00.0" for slot 0, function 0. The empty directory puts the lock in the machine-wide
// lock directory.
CardLockPlace Backend::card_lock_place(const PciCardSlot& slot) {
  // The slot's bus field carries the domain above the bus number.
  const pci::Address address{slot.bus >> 8, slot.bus & 0xFFu, slot.slot, slot.function};
  return CardLockPlace{"", "pci-" + pci::name_of(address)};
}

namespace {

// Every access is refused with WDS_NO_DRIVER through refuse(), so last_error() still names the
// call; counts and widths are 0 and scans find nothing.
class NoneBackend final : public Backend {
 public:
  const char* name() const override { return "none"; }
  bool driver_present() override { return false; }
  void set_client_width(unsigned) override {}
  uint32_t driver_version() override { return 0; }
  unsigned request_width() override { return 0; }
  void note_request(uint32_t) override {}
  uint32_t scan(uint32_t, uint32_t, WdPciId*, PciCardSlot*, uint32_t) override { return 0; }
  WdStatus config_read(const PciCardSlot&, uint32_t, void*, uint32_t) override { return none("a configuration read"); }
  WdStatus config_write(const PciCardSlot&, uint32_t, const void*, uint32_t) override {
    return none("a configuration write");
  }
  WdStatus device_info(const PciCardSlot&, DeviceInfo*) override { return none("a device's resources"); }
  WdStatus device_open(const PciCardSlot&, DeviceInfo*, uint64_t*) override { return none("a device open"); }
  void device_close(uint64_t) override {}
  WdStatus device_config_read(uint64_t, uint32_t, void*, uint32_t) override { return none("a configuration read"); }
  WdStatus device_config_write(uint64_t, uint32_t, const void*, uint32_t) override {
    return none("a configuration write");
  }
  WdStatus device_here(uint64_t) override { return none("a device"); }
  WdStatus port_read(uint64_t, unsigned, uint64_t*) override { return none("a port read"); }
  WdStatus port_write(uint64_t, unsigned, uint64_t) override { return none("a port write"); }
  WdStatus mem_read(uint64_t, unsigned, uint64_t*) override { return none("a memory read"); }
  WdStatus mem_write(uint64_t, unsigned, uint64_t) override { return none("a memory write"); }
  WdStatus mem_block_read(uint64_t, void*, uint64_t) override { return none("a block read"); }
  WdStatus mem_block_write(uint64_t, const void*, uint64_t) override { return none("a block write"); }
  bool owns_window(uintptr_t) override { return false; }
  // Converts microseconds to seconds for Delay, e.g. 1500 gives 0.0015; the option word is
  // ignored.
  void sleep_us(uint32_t microseconds, uint32_t) override { platform::Delay(microseconds * 1e-6); }

 private:
  WdStatus none(const char* what) { return refuse(WDS_NO_DRIVER, std::string(what) + ": no PCI access method"); }
};

// installed is null while "none" is in force; was_installed stays true even after a null install,
// and epoch starts at 1 and grows by one per install.
struct Registry {
  std::mutex mutex;
  platform::ForkGuard fork_guard{mutex};
  std::shared_ptr<Backend> installed;
  bool was_installed = false;
  uint64_t epoch = 1;
};

Registry& registry() {
  static Registry* r = new Registry;  // lives for the process: handles may outlive main's objects
  return *r;
}

struct Lines {
  std::mutex mutex;
  std::condition_variable changed;
  platform::ForkGuard fork_guard{mutex, &changed};
  // Counts interrupt_lines_changed() calls; waiters compare it with the value they last saw, so a
  // report made before they start waiting is not lost.
  uint64_t generation = 0;
};

Lines& lines() {
  static Lines* l = new Lines;  // dispatcher threads may wait on it until the process ends
  return *l;
}

struct Hooks {
  std::mutex mutex;
  platform::ForkGuard fork_guard{mutex};
  // Hook pointers, without duplicates; they are never removed.
  std::vector<void (*)()> list;
};

Hooks& hooks() {
  static Hooks* h = new Hooks;
  return *h;
}

constexpr bool is_set64(uint32_t code) {
  return code == WD_REQ64_VERSION || code == WD_REQ64_PCI_CONFIG || code == WD_REQ64_TRANSFER ||
         code == WD_REQ64_PCI_SCAN;
}
constexpr bool is_set32(uint32_t code) {
  return code == WD_REQ32_VERSION || code == WD_REQ32_PCI_CONFIG || code == WD_REQ32_TRANSFER ||
         code == WD_REQ32_PCI_SCAN;
}

// A request refused by the driver itself, with the reason.
WdStatus refuse_request(Backend& backend, WdStatus status, const std::string& why) {
  return backend.refuse(status, "WdSendRequest: " + why);
}

// Builds the text "WdSendRequest: a <request> record of N bytes (M expected)", e.g. a 20-byte
// version record where 24 are expected.
WdStatus refuse_size(Backend& backend, const char* request, uint32_t size, size_t expected) {
  return refuse_request(backend, WDS_INVALID_PARAMETER,
                        std::string("a ") + request + " record of " + std::to_string(size) + " bytes (" +
                            std::to_string(expected) + " expected)");
}

// The answer starts zeroed, so every byte of the record not set below goes back as zero, and the
// whole record is overwritten.
WdStatus serve_version(Backend& backend, void* record, uint32_t size) {
  if (size != sizeof(WdVersionRequest)) return refuse_size(backend, "version", size, sizeof(WdVersionRequest));
  WdVersionRequest answer{};
  answer.version = backend.driver_version();
  static constexpr char kText[] = "MRZ kit driver";
  std::memcpy(answer.text, kText, sizeof kText);
  std::memcpy(record, &answer, sizeof answer);
  return WDS_SUCCESS;
}

WdStatus serve_scan(Backend& backend, void* record, uint32_t size) {
  if (size != sizeof(WdPciScanRequest)) return refuse_size(backend, "PCI scan", size, sizeof(WdPciScanRequest));
  WdPciScanRequest request;
  std::memcpy(&request, record, sizeof request);
  // scan() returns the total number of matches, which can exceed the WD_PCI_SCAN_MAX it lists;
  // found is clamped so the caller never reads past the listed entries.
  uint32_t found = backend.scan(request.vendor_id, request.device_id, request.ids, request.slots, WD_PCI_SCAN_MAX);
  request.found = found < WD_PCI_SCAN_MAX ? found : WD_PCI_SCAN_MAX;
  std::memcpy(record, &request, sizeof request);
  return WDS_SUCCESS;
}

constexpr uint32_t kConfigSpaceBytes = 256;

WdStatus serve_config(Backend& backend, void* record, uint32_t size) {
  if (size != sizeof(WdPciConfigRequest)) {
    return refuse_size(backend, "PCI configuration", size, sizeof(WdPciConfigRequest));
  }
  WdPciConfigRequest request;
  std::memcpy(&request, record, sizeof request);
  if (request.buffer == nullptr) {
    return refuse_request(backend, WDS_INVALID_PARAMETER, "a PCI configuration request without a buffer");
  }
  // The offset is tested first so that 256 - offset cannot wrap: offset 250 with 8 bytes is
  // refused because 8 > 6, while offset 252 with 4 bytes fits exactly.
  if (request.bytes == 0 || request.offset >= kConfigSpaceBytes || request.bytes > kConfigSpaceBytes - request.offset) {
    return refuse_request(backend, WDS_INVALID_PARAMETER,
                          "a PCI configuration access of " + std::to_string(request.bytes) + " bytes at offset " +
                              std::to_string(request.offset) + " (the space has 256 bytes)");
  }
  // A backend failure returns before the record is written back, so the caller's record keeps its
  // old result field; the data itself moves through request.buffer, not through the record.
  WdStatus status = request.read != 0
                        ? backend.config_read(request.slot, request.offset, request.buffer, request.bytes)
                        : backend.config_write(request.slot, request.offset, request.buffer, request.bytes);
  if (status != WDS_SUCCESS) return status;
  request.result = WDS_SUCCESS;
  std::memcpy(record, &request, sizeof request);
  return WDS_SUCCESS;
}

// One form shared by the 32- and 64-bit transfer records; data is the value moved, or for block
// transfers the caller's buffer address.
struct Transfer {
  uint64_t address;
  uint32_t command;
  uint32_t bytes;
  uint64_t data;
};

WdStatus perform_transfer(Backend& backend, Transfer& t) {
  // Maps the port command code to a width of 1, 2 or 4 bytes; any code not listed gives 4.
  auto port_width = [](uint32_t c) -> unsigned { return c == 10 || c == 13 ? 1 : c == 11 || c == 14 ? 2 : 4; };
  switch (t.command) {
    case WDT_READ_PORT8:
    case WDT_READ_PORT16:
    case WDT_READ_PORT32: {
      uint64_t value = 0;
      WdStatus s = backend.port_read(t.address, port_width(t.command), &value);
      if (s == WDS_SUCCESS) t.data = value;
      return s;
    }
    case WDT_WRITE_PORT8:
    case WDT_WRITE_PORT16:
    case WDT_WRITE_PORT32: {
      unsigned w = port_width(t.command);
      // The value is cut to the port width before the write, e.g. 0x12345 on a 16-bit port writes
      // 0x2345.
      uint64_t mask = w == 4 ? 0xFFFFFFFFu : w == 2 ? 0xFFFFu : 0xFFu;
      return backend.port_write(t.address, w, t.data & mask);
    }
    case WDT_READ_MEM8:
    case WDT_READ_MEM16:
    case WDT_READ_MEM32: {
      uint64_t value = 0;
      // The shift gives widths 1, 2 and 4 only when the three read commands are numbered one apart
      // starting at WDT_READ_MEM8; t.data is updated only on success.
      WdStatus s = backend.mem_read(t.address, 1u << (t.command - WDT_READ_MEM8), &value);
      if (s == WDS_SUCCESS) t.data = value;
      return s;
    }
    case WDT_WRITE_MEM8:
    case WDT_WRITE_MEM16: {
      unsigned w = 1u << (t.command - WDT_WRITE_MEM8);
      return backend.mem_write(t.address, w, t.data & (w == 2 ? 0xFFFFu : 0xFFu));
    }
    case WDT_READ_MEM_BLOCK32:
    case WDT_WRITE_MEM_BLOCK32: {
      void* buffer = reinterpret_cast<void*>(static_cast<uintptr_t>(t.data));
      if (buffer == nullptr) return refuse_request(backend, WDS_INVALID_PARAMETER, "a block transfer without a buffer");
      // Zero bytes or a count that is not a multiple of 4 is refused before the backend is called:
      // 12 bytes pass, 10 do not.
      if (t.bytes == 0 || t.bytes % 4 != 0) {
        return refuse_request(backend, WDS_INVALID_PARAMETER,
                              "a block transfer of " + std::to_string(t.bytes) + " bytes (whole 32-bit words)");
      }
      return t.command == WDT_READ_MEM_BLOCK32 ? backend.mem_block_read(t.address, buffer, t.bytes)
                                               : backend.mem_block_write(t.address, buffer, t.bytes);
    }
    default:
      return refuse_request(backend, WDS_UNKNOWN_REQUEST,
                            "transfer command " + std::to_string(t.command) + " is unknown");
  }
}

// The record is copied into a local and back only after success, so a failing transfer leaves the
// caller's record untouched; only data is written back.
template <class Record>
WdStatus serve_transfer_as(Backend& backend, void* record) {
  Record request;
  std::memcpy(&request, record, sizeof request);
  Transfer t{request.address, request.command, request.bytes, request.data};
  WdStatus status = perform_transfer(backend, t);
  if (status != WDS_SUCCESS) return status;
  request.data = t.data;
  std::memcpy(record, &request, sizeof request);
  return WDS_SUCCESS;
}

constexpr uintptr_t kPage = 4096;

struct Choice {
  std::mutex mutex;
  platform::ForkGuard fork_guard{mutex};
  std::string method;
  std::string error;
};

Choice& choice() {
  static Choice* c = new Choice;
  return *c;
}

}  // namespace

// Every page gets a bus address of its own in the kit's translation table:
// pages that follow each other in the buffer do not follow each other on the
// bus, and with the 64-bit address option every other page lies above 4 GB.
// Unlocking removes them: a bus master that still uses such an address gets
// a master abort.
WdStatus Backend::dma_lock(uint64_t, void* buffer, uint32_t bytes, bool wide, bool contiguous,
                           std::vector<DmaPage>* pages) {
  // Pages are cut at 4096-byte boundaries of the address, not of the buffer: a buffer at 0x1F00 of
  // 0x300 bytes gives a 0x100-byte range and a 0x200-byte range; with wide the first (index 0) is
  // mapped high and the second low.
  pages->clear();
  const auto start = reinterpret_cast<uintptr_t>(buffer);
  const bool always_high = dma_always_high();
  if (contiguous) {
    pages->push_back(DmaPage{dma_map(buffer, bytes, wide || always_high), bytes});
  } else {
    uint32_t index = 0;
    for (uintptr_t at = start; at < start + bytes; ++index) {
      const uintptr_t end = std::min<uintptr_t>((at / kPage + 1) * kPage, start + bytes);
      const auto size = static_cast<uint32_t>(end - at);
      const bool high = always_high || (wide && index % 2 == 0);
      pages->push_back(DmaPage{dma_map(reinterpret_cast<void*>(at), size, high), size});
      at = end;
    }
  }
  // A physical address of 0 from dma_map counts as a failed mapping; any one such range fails the
  // whole lock.
  const bool mapped = std::all_of(pages->begin(), pages->end(), [](const DmaPage& p) { return p.physical != 0; });
  // A lock that fails (the fault point kDmaBufferLock) undoes what it set up.
  if (!mapped || fault::fails(fault::Point::kDmaBufferLock)) {
    // dma_unlock skips ranges whose address is 0, so only the ranges that were mapped are given
    // back.
    dma_unlock(*pages);
    pages->clear();
    return refuse(WDS_NO_RESOURCES, "a DMA buffer lock of " + std::to_string(bytes) + " bytes: no bus address for it");
  }
  return WDS_SUCCESS;
}

void Backend::dma_unlock(const std::vector<DmaPage>& pages) {
  for (const DmaPage& p : pages) {
    if (p.physical != 0) dma_unmap(p.physical);
  }
}

// With a name, every entry is compared and the last one with that name wins; an unknown name
// returns the error listing all names, e.g. "known: emu, sysfs, none".
BackendChoice choose_backend(std::span<const BackendMethod> methods, const char* named) {
  BackendChoice result;
  const BackendMethod* method = nullptr;
  if (named != nullptr && *named != '\0') {
    for (const BackendMethod& m : methods) {
      if (std::strcmp(m.name, named) == 0) method = &m;
    }
    if (method == nullptr) {
      std::string known;
      for (const BackendMethod& m : methods) known += (known.empty() ? "" : ", ") + std::string(m.name);
      result.error = "MRZ_PCI_BACKEND=" + std::string(named) + " names no PCI access method (known: " + known + ")";
      return result;
    }
  } else {
    for (const BackendMethod& m : methods) {
      if (m.detect()) {
        method = &m;
        break;
      }
    }
    // No detect() was true: the result has no backend, no method and no error, which the kit
    // treats as "none".
    if (method == nullptr) return result;  // nothing applies: none
  }
  std::string error;
  result.backend = method->create(&error);
  // A null backend with an empty error is not a failure: the method name is still recorded, so
  // choosing "none" gives method "none" and a null backend.
  if (!result.backend && !error.empty()) {
    result.error = std::string("PCI access method ") + method->name + ": " + error;
    return result;
  }
  result.method = method->name;
  return result;
}

void note_backend_choice(const BackendChoice& made) {
  Choice& c = choice();
  std::lock_guard lock(c.mutex);
  c.method = made.method;
  c.error = made.error;
}

std::string chosen_method() {
  Choice& c = choice();
  std::lock_guard lock(c.mutex);
  return c.method;
}

std::string backend_choice_error() {
  Choice& c = choice();
  std::lock_guard lock(c.mutex);
  return c.error;
}

Backend& none_backend() {
  static NoneBackend* none = new NoneBackend;
  return *none;
}

WdStatus Backend::mem_write32_block(uint64_t address, const uint32_t* words, uint64_t count) {
  // A null words pointer is allowed only with count 0, which succeeds without any store.
  if (words == nullptr && count > 0) return refuse(WDS_INVALID_PARAMETER, "a run of 32-bit stores without its words");
  for (uint64_t i = 0; i < count; ++i) {
    // Each word goes to address + 4 * i; a failure stops the run, leaving earlier stores done and
    // later ones not made.
    if (WdStatus s = mem_write(address + 4 * i, 4, words[i]); s != WDS_SUCCESS) return s;
  }
  return WDS_SUCCESS;
}

void interrupt_lines_changed() {
  Lines& l = lines();
  {
    std::lock_guard lock(l.mutex);
    // The count is raised under the lock but notified after it is released, so woken waiters do
    // not block on the mutex at once.
    ++l.generation;
  }
  l.changed.notify_all();
}

uint64_t interrupt_lines_generation() {
  Lines& l = lines();
  std::lock_guard lock(l.mutex);
  return l.generation;
}

void wait_interrupt_lines(uint64_t seen, bool (*stop)(void*), void* stop_data) {
  Lines& l = lines();
  std::unique_lock lock(l.mutex);
  // The predicate is checked before sleeping and after every wake, so a spurious wake cannot
  // return early and a report made after `seen` was read returns at once.
  l.changed.wait(lock, [&] { return l.generation != seen || stop(stop_data); });
}

void wake_interrupt_waiters() {
  Lines& l = lines();
  { std::lock_guard lock(l.mutex); }  // a waiter between its test and its sleep sees the change
  l.changed.notify_all();
}

void on_backend_change(void (*hook)()) {
  Hooks& h = hooks();
  std::lock_guard lock(h.mutex);
  // Registering the same function twice is a no-op, so each hook runs once per install.
  for (auto* known : h.list) {
    if (known == hook) return;
  }
  h.list.push_back(hook);
}

std::shared_ptr<Backend> current_backend_shared() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.installed;
}

void install_backend(std::shared_ptr<Backend> backend) {
  // The hooks run from a copy, outside the hooks lock and before the registry lock is taken: a
  // hook may then register hooks or read the current backend without deadlocking, and it sees the
  // old backend still installed.
  std::vector<void (*)()> to_call;
  {
    Hooks& h = hooks();
    std::lock_guard lock(h.mutex);
    to_call = h.list;
  }
  for (auto* hook : to_call) hook();
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.installed = std::move(backend);
  r.was_installed = true;
  // Raising the epoch after the swap marks every handle made under the earlier backend as stale,
  // even when the same backend or nullptr is installed again.
  ++r.epoch;
}

uint64_t backend_epoch() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.epoch;
}

Backend& current_backend() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // The reference stays valid only while the installed backend is not replaced; callers that keep
  // it across calls hold current_backend_shared() instead.
  return r.installed ? *r.installed : none_backend();
}

bool backend_installed() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.was_installed;
}

WdStatus serve_request(Backend& backend, uint32_t code, void* record, uint32_t record_size) {
  // The driver check comes first, so without a driver no request code is noted; note_request then
  // sees every code, even one that the checks below refuse.
  if (!backend.driver_present()) return refuse_request(backend, WDS_NO_DRIVER, "no driver");
  backend.note_request(code);
  const bool set64 = is_set64(code);
  if (!set64 && !is_set32(code)) {
    return refuse_request(backend, WDS_UNKNOWN_REQUEST, "request code " + platform::FormatHex32(code) + " is unknown");
  }
  // A code of the other request set is refused, e.g. a WD_REQ32 code on a backend whose
  // request_width() is 64.
  if ((set64 ? 64u : 32u) != backend.request_width()) {
    return refuse_request(backend, WDS_UNKNOWN_REQUEST,
                          "request code " + platform::FormatHex32(code) + " is of the " + (set64 ? "64" : "32") +
                              "-bit request set; the driver serves the " + std::to_string(backend.request_width()) +
                              "-bit one");
  }
  if (record == nullptr) return refuse_request(backend, WDS_INVALID_PARAMETER, "a request without a record");
  switch (code) {
    case WD_REQ64_VERSION:
    case WD_REQ32_VERSION:
      return serve_version(backend, record, record_size);
    case WD_REQ64_PCI_SCAN:
    case WD_REQ32_PCI_SCAN:
      return serve_scan(backend, record, record_size);
    case WD_REQ64_PCI_CONFIG:
    case WD_REQ32_PCI_CONFIG:
      return serve_config(backend, record, record_size);
    default:
      // Every code that passes the checks above and is not version, scan or configuration is a
      // transfer, whose record must be 32 bytes in both sets.
      if (record_size != 32) return refuse_size(backend, "transfer", record_size, 32);
      return set64 ? serve_transfer_as<WdTransferRequest64>(backend, record)
                   : serve_transfer_as<WdTransferRequest32>(backend, record);
  }
}

}  // namespace platform::kit

// Any value not listed gives "Unrecognized status"; the texts are static and must not be freed.
extern "C" const char* Stat2Str(WdStatus status) {
  switch (status) {
    case WDS_SUCCESS:
      return "Success";
    case WDS_NO_RESOURCES:
      return "Insufficient resources";
    case WDS_DEVICE_NOT_FOUND:
      return "Device not found";
    case WDS_ALREADY_DONE:
      return "Operation already done";
    case WDS_INVALID_PARAMETER:
      return "Invalid parameter";
    case WDS_FAILED:
      return "Operation failed";
    case WDS_INVALID_HANDLE:
      return "Invalid handle";
    case WDS_NOT_SUPPORTED:
      return "Operation not supported";
    case WDS_NO_DRIVER:
      return "Driver not available";
    case WDS_OUT_OF_RANGE:
      return "Address out of range";
    case WDS_UNKNOWN_REQUEST:
      return "Unknown request";
    case WDS_IN_OWN_CALLBACK:
      return "Not allowed inside the device's own callback";
    case WDS_TIMEOUT:
      return "Timed out";
    case WDS_ACCESS_DENIED:
      return "Access denied";
    case WDS_DEVICE_BUSY:
      return "Device is owned by another driver";
    default:
      return "Unrecognized status";
  }
}

// The kit's C interface over the installed backend. Built once per
// kernel-address width (MRZ_KERNEL_ADDR_BITS).
#include "platform/kit/kit.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/kit/backend.h"
#include "platform/kit/dma_memory.h"
#include "platform/kit/window_copy.h"

namespace {

using platform::kit::Backend;

constexpr unsigned kWidth = MRZ_KERNEL_ADDR_BITS;
constexpr intptr_t kFirstDriverHandle = 0x4D520010;

// Counts the handler calls that have returned; tests wait on it.
struct Deliveries {
  std::mutex mutex;
  std::condition_variable returned;
  uint32_t count = 0;

  void one_more() {
    {
      std::lock_guard lock(mutex);
      ++count;
    }
    returned.notify_all();
  }
  bool wait(uint32_t n, uint32_t timeout_ms) {
    std::unique_lock lock(mutex);
    return returned.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return count >= n; });
  }
};

// The interrupt dispatcher of one device while its interrupts are enabled.
// Shared by the device and the thread, so that a thread let go from inside
// its own handler still has what it reads.
struct Dispatcher {
  std::thread thread;
  std::atomic<bool> stop{false};
  std::shared_ptr<Backend> backend;  // keeps the backend while the thread runs
  uint64_t token = 0;
  WdcInterruptRecord* record = nullptr;  // the device's; the kit's devices are never freed
  WdTransferCmd* caller_commands = nullptr;
  std::vector<WdTransferCmd> commands;  // the thread's own copy
  bool copy_back = false;
  WdcIntHandler handler = nullptr;
  void* data = nullptr;
  Deliveries deliveries;
};

// The event thread of one device while its events are registered.
struct EventThread {
  std::thread thread;
  std::mutex mutex;
  std::condition_variable posted;
  std::deque<WdcEvent> queue;
  bool stop = false;
  uint32_t actions = 0;
  WdcEventHandler handler = nullptr;
  void* data = nullptr;
  Deliveries deliveries;
};

struct KitDevice {
  WdcDeviceRecord record;  // first: the handle points at it
  bool open = false;
  uint64_t epoch = 0;
  uint64_t token = 0;
  std::shared_ptr<Dispatcher> interrupts;  // while interrupts are enabled
  std::shared_ptr<EventThread> events;     // while events are registered
};

struct KitState {
  std::mutex mutex;
  // Devices and driver-device handles are never freed while the process
  // runs: a stale handle is found, marked closed, and refused.
  std::vector<std::unique_ptr<KitDevice>> devices;
  std::unordered_map<const void*, KitDevice*> by_handle;
  std::vector<uint64_t> driver_handle_epoch;  // 0: closed
  WdDriverHandle kit_driver = WD_NO_DRIVER_HANDLE;
};

KitState& state() {
  static KitState* s = new KitState;
  return *s;
}

void stop_all_threads();

// The backend for this call. The method is chosen once, on the first use of
// the kit in a process that installed no backend itself: the one that
// MRZ_PCI_BACKEND names, else the first of the kit's methods that applies.
// A choice that fails leaves the process without a driver and says why on
// stderr.
Backend& backend() {
  static std::once_flag probed;
  std::call_once(probed, [] {
    platform::kit::on_backend_change(stop_all_threads);
    if (!platform::kit::backend_installed()) {
      platform::kit::BackendChoice choice =
          platform::kit::choose_backend(platform::kit::builtin_methods(), std::getenv("MRZ_PCI_BACKEND"));
      platform::kit::note_backend_choice(choice);
      if (!choice.error.empty()) std::fprintf(stderr, "mrz: no PCI access: %s\n", choice.error.c_str());
      if (choice.backend) platform::kit::install_backend(choice.backend);
    }
  });
  return platform::kit::current_backend();
}

// Caller holds the state mutex.
KitDevice* find_device(KitState& s, WdcDeviceHandle handle) {
  if (handle == nullptr) return nullptr;
  auto it = s.by_handle.find(handle);
  if (it == s.by_handle.end() || !it->second->open) return nullptr;
  if (it->second->epoch != platform::kit::backend_epoch()) {
    it->second->open = false;  // made under a backend that is gone
    return nullptr;
  }
  return it->second;
}

// Runs f on the device under the kit lock when the handle names an open
// device; otherwise gives `refused`.
template <class R, class F>
R with_device(WdcDeviceHandle handle, R refused, F&& f) {
  KitState& s = state();
  std::lock_guard lock(s.mutex);
  KitDevice* d = find_device(s, handle);
  return d == nullptr ? refused : f(*d);
}

template <class T>
T window_read(const volatile void* address) {
  Backend& b = backend();
  const auto a = reinterpret_cast<uintptr_t>(address);
  if (b.owns_window(a)) {
    uint64_t v = 0;
    return b.mem_read(a, sizeof(T), &v) == WDS_SUCCESS ? static_cast<T>(v) : static_cast<T>(~T{0});
  }
  return *static_cast<const volatile T*>(address);
}

template <class T>
void window_write(volatile void* address, T value) {
  Backend& b = backend();
  const auto a = reinterpret_cast<uintptr_t>(address);
  if (b.owns_window(a)) {
    b.mem_write(a, sizeof(T), value);
    return;
  }
  *static_cast<volatile T*>(address) = value;
}

// Snapshot of what an access needs, taken under the lock.
struct Space {
  bool is_memory = false;
  uint64_t base = 0;
  uint64_t size = 0;
};

WdStatus lookup_space(WdcDeviceHandle handle, uint32_t space, uint64_t offset, uint64_t bytes, Space* out) {
  KitState& s = state();
  std::lock_guard lock(s.mutex);
  KitDevice* d = find_device(s, handle);
  if (d == nullptr) return WDS_INVALID_HANDLE;
  if (space >= d->record.num_spaces) return WDS_INVALID_PARAMETER;
  const WdcAddrSpace& a = d->record.spaces[space];
  if (offset > a.size || bytes > a.size - offset) return WDS_OUT_OF_RANGE;
  out->is_memory = a.is_memory != 0;
  out->base = a.kernel_addr;
  out->size = a.size;
  return WDS_SUCCESS;
}

template <class T>
WdStatus read_addr(WdcDeviceHandle handle, uint32_t space, WdKernelAddr offset, T* value) {
  if (value == nullptr) return WDS_INVALID_PARAMETER;
  Space sp;
  if (WdStatus st = lookup_space(handle, space, offset, sizeof(T), &sp); st != WDS_SUCCESS) return st;
  uint64_t v = 0;
  Backend& b = backend();
  WdStatus st = sp.is_memory ? b.mem_read(sp.base + offset, sizeof(T), &v) : b.port_read(sp.base + offset, sizeof(T), &v);
  if (st == WDS_SUCCESS) *value = static_cast<T>(v);
  return st;
}

template <class T>
WdStatus write_addr(WdcDeviceHandle handle, uint32_t space, WdKernelAddr offset, T value) {
  Space sp;
  if (WdStatus st = lookup_space(handle, space, offset, sizeof(T), &sp); st != WDS_SUCCESS) return st;
  Backend& b = backend();
  return sp.is_memory ? b.mem_write(sp.base + offset, sizeof(T), value)
                      : b.port_write(sp.base + offset, sizeof(T), value);
}

bool slot_of(WdcDeviceHandle handle, PciCardSlot* slot) {
  return with_device(handle, false, [&](KitDevice& d) {
    *slot = d.record.slot;
    return true;
  });
}

template <class T>
WdStatus read_cfg(WdcDeviceHandle handle, uint32_t offset, T* value) {
  if (value == nullptr || offset > 256 - sizeof(T)) return WDS_INVALID_PARAMETER;
  PciCardSlot slot;
  if (!slot_of(handle, &slot)) return WDS_INVALID_HANDLE;
  T v{};
  WdStatus st = backend().config_read(slot, offset, &v, sizeof v);
  if (st == WDS_SUCCESS) *value = v;
  return st;
}

template <class T>
WdStatus write_cfg(WdcDeviceHandle handle, uint32_t offset, T value) {
  if (offset > 256 - sizeof(T)) return WDS_INVALID_PARAMETER;
  PciCardSlot slot;
  if (!slot_of(handle, &slot)) return WDS_INVALID_HANDLE;
  return backend().config_write(slot, offset, &value, sizeof value);
}

// Index of a driver-device handle in the table; any value may come in.
size_t driver_index(WdDriverHandle handle) {
  return static_cast<size_t>(static_cast<uintptr_t>(handle) - static_cast<uintptr_t>(kFirstDriverHandle));
}

bool driver_handle_valid(KitState& s, WdDriverHandle handle) {
  const size_t index = driver_index(handle);
  return index < s.driver_handle_epoch.size() && s.driver_handle_epoch[index] != 0 &&
         s.driver_handle_epoch[index] == platform::kit::backend_epoch();
}

WdDriverHandle open_driver_handle(KitState& s) {
  s.driver_handle_epoch.push_back(platform::kit::backend_epoch());
  return kFirstDriverHandle + static_cast<intptr_t>(s.driver_handle_epoch.size() - 1);
}


// ---- Interrupt dispatchers and event threads --------------------------------

// Runs one transfer command; reads keep their value in the command.
void run_interrupt_command(Backend& b, WdTransferCmd& c) {
  uint64_t v = 0;
  switch (c.command) {
    case WDT_READ_PORT8: case WDT_READ_PORT16: case WDT_READ_PORT32:
      if (b.port_read(c.address, 1u << (c.command - WDT_READ_PORT8), &v) == WDS_SUCCESS) c.data = v;
      break;
    case WDT_WRITE_PORT8: case WDT_WRITE_PORT16: case WDT_WRITE_PORT32: {
      const unsigned width = 1u << (c.command - WDT_WRITE_PORT8);
      b.port_write(c.address, width, c.data & (width == 4 ? 0xFFFFFFFFu : width == 2 ? 0xFFFFu : 0xFFu));
      break;
    }
    case WDT_READ_MEM8: case WDT_READ_MEM16: case WDT_READ_MEM32:
      if (b.mem_read(c.address, 1u << (c.command - WDT_READ_MEM8), &v) == WDS_SUCCESS) c.data = v;
      break;
    case WDT_WRITE_MEM8: case WDT_WRITE_MEM16: {
      const unsigned width = 1u << (c.command - WDT_WRITE_MEM8);
      b.mem_write(c.address, width, c.data & (width == 2 ? 0xFFFFu : 0xFFu));
      break;
    }
    default:  // nothing else runs at an interrupt
      break;
  }
}

bool is_read(uint32_t command) {
  return (command >= WDT_READ_PORT8 && command <= WDT_READ_PORT32) ||
         (command >= WDT_READ_MEM8 && command <= WDT_READ_MEM32);
}

// Runs the commands of one interrupt; false when a mask command finds the
// value just read outside its mask (the interrupt is not the device's).
bool run_interrupt_commands(Dispatcher& d) {
  uint64_t last_read = 0;
  for (WdTransferCmd& c : d.commands) {
    if (c.command == WDT_MASK) {
      if ((last_read & c.data) == 0) return false;
      continue;
    }
    run_interrupt_command(*d.backend, c);
    if (is_read(c.command)) last_read = c.data;
  }
  return true;
}

// Runs the commands of one interrupt and lets the backend re-arm the line
// behind them; false when the interrupt is not the device's.
bool acknowledge(Dispatcher& d) {
  const bool ours = run_interrupt_commands(d);
  d.backend->interrupt_acknowledged(d.token);
  return ours;
}

bool dispatcher_stopping(void* p) { return static_cast<Dispatcher*>(p)->stop.load(); }

void run_dispatcher(Dispatcher* d) {
  for (;;) {
    // Taken before the line is asked: a change after this wakes the wait.
    const uint64_t seen = platform::kit::interrupt_lines_generation();
    if (d->stop) return;
    if (d->backend->interrupt_active(d->token) && acknowledge(*d)) {
      ++d->record->count;
      if (d->copy_back) {
        for (size_t i = 0; i < d->commands.size(); ++i) {
          if (is_read(d->commands[i].command)) d->caller_commands[i].data = d->commands[i].data;
        }
      }
      d->handler(d->data);
      d->deliveries.one_more();
      if (d->stop) return;  // stopped from inside the handler
    }
    platform::kit::wait_interrupt_lines(seen, dispatcher_stopping, d);
  }
}

void run_events(EventThread* e) {
  for (;;) {
    WdcEvent event;
    {
      std::unique_lock lock(e->mutex);
      e->posted.wait(lock, [&] { return e->stop || !e->queue.empty(); });
      if (e->stop) return;
      event = e->queue.front();
      e->queue.pop_front();
    }
    e->handler(&event, e->data);
    e->deliveries.one_more();
  }
}

// Stops a dispatcher and waits for its thread (from its own thread, allowed
// only when `may_be_own`, the thread is let go instead); then the backend
// disables the interrupts of the opening.
void stop_dispatcher(const std::shared_ptr<Dispatcher>& d, bool may_be_own) {
  if (!d) return;
  d->stop = true;
  platform::kit::wake_interrupt_waiters();
  if (d->thread.joinable()) {
    if (may_be_own && d->thread.get_id() == std::this_thread::get_id()) {
      d->thread.detach();
    } else {
      d->thread.join();
    }
  }
  if (d->backend) d->backend->interrupt_disable(d->token);
}

void stop_events(const std::shared_ptr<EventThread>& e, bool may_be_own) {
  if (!e) return;
  {
    std::lock_guard lock(e->mutex);
    e->stop = true;
  }
  e->posted.notify_all();
  if (!e->thread.joinable()) return;
  if (may_be_own && e->thread.get_id() == std::this_thread::get_id()) {
    e->thread.detach();
  } else {
    e->thread.join();
  }
}

// Caller holds the kit lock: takes the device's threads out of it.
void take_threads(KitDevice& d, std::shared_ptr<Dispatcher>* interrupts, std::shared_ptr<EventThread>* events) {
  *interrupts = std::move(d.interrupts);
  *events = std::move(d.events);
  d.record.interrupt.enabled = 0;
}

// Before the backend changes: every device's threads stop (their handles
// become stale with the backend).
void stop_all_threads() {
  std::vector<std::shared_ptr<Dispatcher>> dispatchers;
  std::vector<std::shared_ptr<EventThread>> event_threads;
  {
    KitState& s = state();
    std::lock_guard lock(s.mutex);
    for (auto& d : s.devices) {
      std::shared_ptr<Dispatcher> i;
      std::shared_ptr<EventThread> e;
      take_threads(*d, &i, &e);
      if (i) dispatchers.push_back(std::move(i));
      if (e) event_threads.push_back(std::move(e));
    }
  }
  for (auto& d : dispatchers) stop_dispatcher(d, true);
  for (auto& e : event_threads) stop_events(e, true);
}

}  // namespace

extern "C" {

// ---- Driver device ----------------------------------------------------------

WdDriverHandle WdOpenDriverDevice(void) {
  Backend& b = backend();
  if (!b.driver_present()) return WD_NO_DRIVER_HANDLE;
  b.set_client_width(kWidth);
  KitState& s = state();
  std::lock_guard lock(s.mutex);
  return open_driver_handle(s);
}

void WdCloseDriverDevice(WdDriverHandle handle) {
  KitState& s = state();
  std::lock_guard lock(s.mutex);
  const size_t index = driver_index(handle);
  if (index < s.driver_handle_epoch.size() && handle != s.kit_driver) s.driver_handle_epoch[index] = 0;
}

WdStatus WdSendRequest(WdDriverHandle handle, uint32_t code, void* record, uint32_t record_size) {
  Backend& b = backend();
  {
    KitState& s = state();
    std::lock_guard lock(s.mutex);
    if (!driver_handle_valid(s, handle)) return WDS_INVALID_HANDLE;
  }
  return platform::kit::serve_request(b, code, record, record_size);
}

// ---- Kit library ------------------------------------------------------------

WdStatus WDC_SetDebugOptions(uint32_t, const char*) { return WDS_SUCCESS; }

WdStatus WDC_DriverOpen(void) {
  Backend& b = backend();
  if (!b.driver_present()) return WDS_NO_DRIVER;
  b.set_client_width(kWidth);
  KitState& s = state();
  std::lock_guard lock(s.mutex);
  if (s.kit_driver != WD_NO_DRIVER_HANDLE && driver_handle_valid(s, s.kit_driver)) return WDS_SUCCESS;
  s.kit_driver = open_driver_handle(s);
  return WDS_SUCCESS;
}

WdStatus WDC_DriverClose(void) {
  KitState& s = state();
  std::lock_guard lock(s.mutex);
  if (s.kit_driver == WD_NO_DRIVER_HANDLE) return WDS_SUCCESS;
  s.driver_handle_epoch[driver_index(s.kit_driver)] = 0;
  s.kit_driver = WD_NO_DRIVER_HANDLE;
  return WDS_SUCCESS;
}

WdDriverHandle WDC_GetWDHandle(void) {
  KitState& s = state();
  std::lock_guard lock(s.mutex);
  if (s.kit_driver != WD_NO_DRIVER_HANDLE && !driver_handle_valid(s, s.kit_driver)) {
    s.kit_driver = WD_NO_DRIVER_HANDLE;  // the backend it was opened on is gone
  }
  return s.kit_driver;
}

WdStatus WDC_Sleep(uint32_t microseconds, uint32_t options) {
  backend().sleep_us(microseconds, options);
  return WDS_SUCCESS;
}

WdStatus WDC_PciScanDevices(uint32_t vendor_id, uint32_t device_id, WdcPciScanResult* result) {
  if (result == nullptr) return WDS_INVALID_PARAMETER;
  if (WDC_GetWDHandle() == WD_NO_DRIVER_HANDLE) return WDS_NO_DRIVER;
  WdcPciScanResult answer{};
  uint32_t found = backend().scan(vendor_id, device_id, answer.ids, answer.slots, WD_PCI_SCAN_MAX);
  answer.found = found < WD_PCI_SCAN_MAX ? found : WD_PCI_SCAN_MAX;
  *result = answer;
  return WDS_SUCCESS;
}

WdStatus WDC_PciGetDeviceInfo(WdcPciDeviceInfo* info) {
  if (info == nullptr) return WDS_INVALID_PARAMETER;
  if (WDC_GetWDHandle() == WD_NO_DRIVER_HANDLE) return WDS_NO_DRIVER;
  platform::kit::DeviceInfo d;
  if (WdStatus st = backend().device_info(info->slot, &d); st != WDS_SUCCESS) return st;
  WdcPciDeviceInfo answer{};
  answer.slot = info->slot;
  for (uint32_t i = 0; i < d.num_spaces && answer.num_items < WDC_MAX_ITEMS; ++i) {
    WdcResourceItem& item = answer.items[answer.num_items++];
    item.kind = d.spaces[i].is_memory ? WDC_ITEM_MEMORY : WDC_ITEM_IO;
    item.bar = i;
    item.start = d.spaces[i].physical;
    item.length = d.spaces[i].size;
  }
  if (d.interrupt_line != 0 && answer.num_items < WDC_MAX_ITEMS) {
    WdcResourceItem& item = answer.items[answer.num_items++];
    item.kind = WDC_ITEM_INTERRUPT;
    item.start = d.interrupt_line;
  }
  *info = answer;
  return WDS_SUCCESS;
}

WdStatus WDC_PciDeviceOpen(WdcDeviceHandle* handle, const WdcPciDeviceInfo* info, void* context) {
  if (handle == nullptr || info == nullptr) return WDS_INVALID_PARAMETER;
  *handle = nullptr;
  if (WDC_GetWDHandle() == WD_NO_DRIVER_HANDLE) return WDS_NO_DRIVER;
  Backend& b = backend();
  platform::kit::DeviceInfo d;
  uint64_t token = 0;
  if (WdStatus st = b.device_open(info->slot, &d, &token); st != WDS_SUCCESS) return st;
  auto device = std::make_unique<KitDevice>();
  WdcDeviceRecord& r = device->record;
  std::memset(&r, 0, sizeof r);
  r.vendor_id = d.vendor_id;
  r.device_id = d.device_id;
  r.slot = d.slot;
  r.num_spaces = d.num_spaces < WDC_MAX_ADDR_SPACES ? d.num_spaces : WDC_MAX_ADDR_SPACES;
  for (uint32_t i = 0; i < r.num_spaces; ++i) {
    WdcAddrSpace& a = r.spaces[i];
    a.number = i;
    a.is_memory = d.spaces[i].is_memory ? 1 : 0;
    a.item_index = i;
    a.size = d.spaces[i].size;
    a.kernel_addr = static_cast<WdKernelAddr>(d.spaces[i].kernel_addr);
    a.user_addr = d.spaces[i].user_addr;
  }
  r.num_items = info->num_items < WDC_MAX_ITEMS ? info->num_items : WDC_MAX_ITEMS;
  std::memcpy(r.items, info->items, sizeof(WdcResourceItem) * r.num_items);
  r.context = context;
  device->open = true;
  device->epoch = platform::kit::backend_epoch();
  device->token = token;
  KitState& s = state();
  std::lock_guard lock(s.mutex);
  KitDevice* raw = device.get();
  s.devices.push_back(std::move(device));
  s.by_handle[&raw->record] = raw;
  *handle = &raw->record;
  return WDS_SUCCESS;
}

WdStatus WDC_PciDeviceClose(WdcDeviceHandle handle) {
  uint64_t token = 0;
  std::shared_ptr<Dispatcher> interrupts;
  std::shared_ptr<EventThread> events;
  {
    KitState& s = state();
    std::lock_guard lock(s.mutex);
    KitDevice* d = find_device(s, handle);
    if (d == nullptr) return WDS_INVALID_HANDLE;
    d->open = false;
    take_threads(*d, &interrupts, &events);
    token = d->token;
  }
  // From inside one of the device's own handlers the thread is let go: it
  // ends as soon as the handler returns.
  stop_dispatcher(interrupts, true);
  stop_events(events, true);
  backend().device_close(token);
  return WDS_SUCCESS;
}

int WDC_AddrSpaceIsActive(WdcDeviceHandle handle, uint32_t space) {
  return with_device(handle, 0, [&](KitDevice& d) {
    if (space >= d.record.num_spaces) return 0;
    const WdcAddrSpace& a = d.record.spaces[space];
    return a.size != 0 && (a.user_addr != 0 || a.kernel_addr != 0) ? 1 : 0;
  });
}

void* WDC_GetDevContext(WdcDeviceHandle handle) {
  return with_device(handle, static_cast<void*>(nullptr), [](KitDevice& d) { return d.record.context; });
}

WdStatus WDC_PciReadCfg8(WdcDeviceHandle h, uint32_t o, uint8_t* v) { return read_cfg(h, o, v); }
WdStatus WDC_PciReadCfg16(WdcDeviceHandle h, uint32_t o, uint16_t* v) { return read_cfg(h, o, v); }
WdStatus WDC_PciReadCfg32(WdcDeviceHandle h, uint32_t o, uint32_t* v) { return read_cfg(h, o, v); }
WdStatus WDC_PciWriteCfg8(WdcDeviceHandle h, uint32_t o, uint8_t v) { return write_cfg(h, o, v); }
WdStatus WDC_PciWriteCfg16(WdcDeviceHandle h, uint32_t o, uint16_t v) { return write_cfg(h, o, v); }
WdStatus WDC_PciWriteCfg32(WdcDeviceHandle h, uint32_t o, uint32_t v) { return write_cfg(h, o, v); }

WdStatus WDC_ReadAddr8(WdcDeviceHandle h, uint32_t s, WdKernelAddr o, uint8_t* v) { return read_addr(h, s, o, v); }
WdStatus WDC_ReadAddr16(WdcDeviceHandle h, uint32_t s, WdKernelAddr o, uint16_t* v) { return read_addr(h, s, o, v); }
WdStatus WDC_ReadAddr32(WdcDeviceHandle h, uint32_t s, WdKernelAddr o, uint32_t* v) { return read_addr(h, s, o, v); }
WdStatus WDC_ReadAddr64(WdcDeviceHandle h, uint32_t s, WdKernelAddr o, uint64_t* v) { return read_addr(h, s, o, v); }
WdStatus WDC_WriteAddr8(WdcDeviceHandle h, uint32_t s, WdKernelAddr o, uint8_t v) { return write_addr(h, s, o, v); }
WdStatus WDC_WriteAddr16(WdcDeviceHandle h, uint32_t s, WdKernelAddr o, uint16_t v) { return write_addr(h, s, o, v); }
WdStatus WDC_WriteAddr32(WdcDeviceHandle h, uint32_t s, WdKernelAddr o, uint32_t v) { return write_addr(h, s, o, v); }
WdStatus WDC_WriteAddr64(WdcDeviceHandle h, uint32_t s, WdKernelAddr o, uint64_t v) { return write_addr(h, s, o, v); }

static WdStatus block_access(WdcDeviceHandle handle, uint32_t space, WdKernelAddr offset, uint32_t bytes,
                             void* buffer, WdcAddrMode mode, uint32_t options, bool read) {
  if (buffer == nullptr || (mode != WDC_MODE_8 && mode != WDC_MODE_16 && mode != WDC_MODE_32 && mode != WDC_MODE_64) ||
      bytes % mode != 0) {
    return WDS_INVALID_PARAMETER;
  }
  const bool increment = (options & WDC_BLOCK_NO_INCREMENT) == 0;
  Space sp;
  if (WdStatus st = lookup_space(handle, space, offset, increment ? bytes : mode, &sp); st != WDS_SUCCESS) return st;
  Backend& b = backend();
  // A block of 32-bit words in memory is one block transfer; every other
  // width goes one unit at a time, so that each access keeps it.
  if (sp.is_memory && increment && mode == WDC_MODE_32) {
    return read ? b.mem_block_read(sp.base + offset, buffer, bytes)
                : b.mem_block_write(sp.base + offset, buffer, bytes);
  }
  auto* bytes_ptr = static_cast<unsigned char*>(buffer);
  for (uint32_t done = 0; done < bytes; done += mode) {
    uint64_t address = sp.base + offset + (increment ? done : 0);
    uint64_t v = 0;
    WdStatus st;
    if (read) {
      st = sp.is_memory ? b.mem_read(address, mode, &v) : b.port_read(address, mode, &v);
      if (st == WDS_SUCCESS) std::memcpy(bytes_ptr + done, &v, mode);
    } else {
      std::memcpy(&v, bytes_ptr + done, mode);
      st = sp.is_memory ? b.mem_write(address, mode, v) : b.port_write(address, mode, v);
    }
    if (st != WDS_SUCCESS) return st;
  }
  return WDS_SUCCESS;
}

WdStatus WDC_ReadAddrBlock(WdcDeviceHandle handle, uint32_t space, WdKernelAddr offset, uint32_t bytes, void* buffer,
                           WdcAddrMode mode, uint32_t options) {
  return block_access(handle, space, offset, bytes, buffer, mode, options, true);
}

WdStatus WDC_WriteAddrBlock(WdcDeviceHandle handle, uint32_t space, WdKernelAddr offset, uint32_t bytes,
                            const void* buffer, WdcAddrMode mode, uint32_t options) {
  return block_access(handle, space, offset, bytes, const_cast<void*>(buffer), mode, options, false);
}

// ---- Interrupts and events ------------------------------------------------

WdStatus WDC_IntEnable(WdcDeviceHandle handle, WdTransferCmd* commands, uint32_t num_commands, uint32_t options,
                       WdcIntHandler handler, void* data, int) {
  if (handler == nullptr || (num_commands != 0 && commands == nullptr)) return WDS_INVALID_PARAMETER;
  return with_device(handle, WdStatus{WDS_INVALID_HANDLE}, [&](KitDevice& d) -> WdStatus {
    if (d.record.interrupt.enabled != 0) return WDS_ALREADY_DONE;
    auto dispatcher = std::make_shared<Dispatcher>();
    dispatcher->backend = platform::kit::current_backend_shared();
    dispatcher->token = d.token;
    dispatcher->record = &d.record.interrupt;
    dispatcher->caller_commands = commands;
    dispatcher->commands.assign(commands, commands + num_commands);
    dispatcher->copy_back = (options & WD_INT_COPY_BACK) != 0;
    dispatcher->handler = handler;
    dispatcher->data = data;
    if (dispatcher->backend) {
      if (WdStatus st = dispatcher->backend->interrupt_enable(d.token); st != WDS_SUCCESS) return st;
    }
    d.record.interrupt = WdcInterruptRecord{0, 0, 0, 1};
    if (!dispatcher->backend) return WDS_SUCCESS;  // no backend: no line ever rises
    // The thread holds the dispatcher too: one let go from inside its own
    // handler outlives the device's reference.
    dispatcher->thread = std::thread([dispatcher] { run_dispatcher(dispatcher.get()); });
    d.interrupts = std::move(dispatcher);
    return WDS_SUCCESS;
  });
}

WdStatus WDC_IntDisable(WdcDeviceHandle handle) {
  std::shared_ptr<Dispatcher> dispatcher;
  WdcInterruptRecord* record = nullptr;
  WdStatus st = with_device(handle, WdStatus{WDS_INVALID_HANDLE}, [&](KitDevice& d) -> WdStatus {
    if (d.record.interrupt.enabled == 0) return WDS_ALREADY_DONE;
    if (d.interrupts && d.interrupts->thread.get_id() == std::this_thread::get_id()) return WDS_IN_OWN_CALLBACK;
    dispatcher = std::move(d.interrupts);
    d.record.interrupt.enabled = 0;
    record = &d.record.interrupt;
    return WDS_SUCCESS;
  });
  if (st != WDS_SUCCESS) return st;
  stop_dispatcher(dispatcher, false);
  // The thread has ended: the record is the caller's thread's alone again.
  KitState& s = state();
  std::lock_guard lock(s.mutex);
  record->stopped = 1;
  return WDS_SUCCESS;
}

int WDC_IntIsEnabled(WdcDeviceHandle handle) {
  return with_device(handle, 0, [](KitDevice& d) { return d.record.interrupt.enabled != 0 ? 1 : 0; });
}

WdStatus WDC_EventRegister(WdcDeviceHandle handle, uint32_t actions, WdcEventHandler handler, void* data, int) {
  if (handler == nullptr) return WDS_INVALID_PARAMETER;
  return with_device(handle, WdStatus{WDS_INVALID_HANDLE}, [&](KitDevice& d) -> WdStatus {
    if (d.events) return WDS_ALREADY_DONE;
    auto events = std::make_shared<EventThread>();
    events->actions = actions;
    events->handler = handler;
    events->data = data;
    events->thread = std::thread([events] { run_events(events.get()); });
    d.events = std::move(events);
    return WDS_SUCCESS;
  });
}

WdStatus WDC_EventUnregister(WdcDeviceHandle handle) {
  std::shared_ptr<EventThread> events;
  WdStatus st = with_device(handle, WdStatus{WDS_INVALID_HANDLE}, [&](KitDevice& d) -> WdStatus {
    if (!d.events) return WDS_ALREADY_DONE;
    if (d.events->thread.get_id() == std::this_thread::get_id()) return WDS_IN_OWN_CALLBACK;
    events = std::move(d.events);
    return WDS_SUCCESS;
  });
  if (st != WDS_SUCCESS) return st;
  stop_events(events, false);
  return WDS_SUCCESS;
}

int WDC_EventIsRegistered(WdcDeviceHandle handle) {
  return with_device(handle, 0, [](KitDevice& d) { return d.events ? 1 : 0; });
}

WdStatus WdcRaiseEvent(WdcDeviceHandle handle, uint32_t action) {
  return with_device(handle, WdStatus{WDS_INVALID_HANDLE}, [&](KitDevice& d) -> WdStatus {
    if (!d.events || (d.events->actions & action) == 0) return WDS_INVALID_PARAMETER;
    {
      std::lock_guard lock(d.events->mutex);
      d.events->queue.push_back(WdcEvent{action, d.record.vendor_id, d.record.device_id, d.record.slot});
    }
    d.events->posted.notify_all();
    return WDS_SUCCESS;
  });
}

WdStatus WdcWaitInterrupts(WdcDeviceHandle handle, uint32_t count, uint32_t timeout_ms) {
  std::shared_ptr<Dispatcher> dispatcher;
  WdStatus st = with_device(handle, WdStatus{WDS_INVALID_HANDLE}, [&](KitDevice& d) -> WdStatus {
    dispatcher = d.interrupts;
    return dispatcher ? WDS_SUCCESS : WDS_INVALID_PARAMETER;
  });
  if (st != WDS_SUCCESS) return st;
  return dispatcher->deliveries.wait(count, timeout_ms) ? WDS_SUCCESS : WDS_TIMEOUT;
}

WdStatus WdcWaitEvents(WdcDeviceHandle handle, uint32_t count, uint32_t timeout_ms) {
  std::shared_ptr<EventThread> events;
  WdStatus st = with_device(handle, WdStatus{WDS_INVALID_HANDLE}, [&](KitDevice& d) -> WdStatus {
    events = d.events;
    return events ? WDS_SUCCESS : WDS_INVALID_PARAMETER;
  });
  if (st != WDS_SUCCESS) return st;
  return events->deliveries.wait(count, timeout_ms) ? WDS_SUCCESS : WDS_TIMEOUT;
}

// DMA locks. The backend of the device describes the buffer with the bus
// addresses its devices use (backend.h); the kit keeps the lock record and
// the page list it hands out.
namespace {

constexpr uintptr_t kPage = 4096;

struct KitDmaLock {
  WdDmaLock lock;  // first: the caller's pointer points at it
  std::vector<WdDmaPage> pages;
  std::vector<Backend::DmaPage> backend_pages;
  std::shared_ptr<Backend> backend;  // the one that made the lock undoes it
  void* owned_buffer = nullptr;      // contiguous lock: the kit's allocation
};

std::unordered_map<const WdDmaLock*, std::unique_ptr<KitDmaLock>>& dma_locks() {
  static auto* locks = new std::unordered_map<const WdDmaLock*, std::unique_ptr<KitDmaLock>>;
  return *locks;
}

// Builds and registers a lock on the device's backend; *lock stays nullptr
// on failure.
WdStatus make_lock(WdcDeviceHandle handle, void* buffer, uint32_t options, uint32_t bytes, bool contiguous,
                   void* owned, WdDmaLock** lock) {
  auto l = std::make_unique<KitDmaLock>();
  uint64_t token = 0;
  if (!with_device(handle, false, [&](KitDevice& d) {
        token = d.token;
        return true;
      })) {
    return WDS_INVALID_HANDLE;
  }
  l->backend = platform::kit::current_backend_shared();
  if (!l->backend) return WDS_NO_DRIVER;
  const bool wide = (options & WD_DMA_ADDRESS_64) != 0;
  if (WdStatus st = l->backend->dma_lock(token, buffer, bytes, wide, contiguous, &l->backend_pages);
      st != WDS_SUCCESS) {
    return st;
  }
  for (const Backend::DmaPage& p : l->backend_pages) l->pages.push_back(WdDmaPage{p.physical, p.bytes, 0});
  l->lock = WdDmaLock{buffer, bytes, options, static_cast<uint32_t>(l->pages.size()), 0, l->pages.data()};
  l->owned_buffer = owned;
  WdDmaLock* made = &l->lock;
  platform::kit::dma_count_lock(true);
  KitState& s = state();
  std::lock_guard guard(s.mutex);
  dma_locks()[made] = std::move(l);
  *lock = made;
  return WDS_SUCCESS;
}

bool lock_known(WdDmaLock* lock) {
  KitState& s = state();
  std::lock_guard guard(s.mutex);
  return lock != nullptr && dma_locks().count(lock) != 0;
}

}  // namespace

WdStatus WDC_DMASGBufLock(WdcDeviceHandle handle, void* buffer, uint32_t options, uint32_t bytes, WdDmaLock** lock,
                          WdDmaPage** page_list) {
  if (lock == nullptr || buffer == nullptr || bytes == 0) return WDS_INVALID_PARAMETER;
  *lock = nullptr;
  if (WdStatus st = make_lock(handle, buffer, options, bytes, false, nullptr, lock); st != WDS_SUCCESS) return st;
  if (page_list != nullptr) *page_list = (*lock)->pages;
  return WDS_SUCCESS;
}

WdStatus WDC_DMAContigBufLock(WdcDeviceHandle handle, void** buffer, uint32_t options, uint32_t bytes,
                              WdDmaLock** lock) {
  if (lock == nullptr || buffer == nullptr || bytes == 0) return WDS_INVALID_PARAMETER;
  *lock = nullptr;
  if (!with_device(handle, false, [](KitDevice&) { return true; })) return WDS_INVALID_HANDLE;
  void* memory = std::aligned_alloc(kPage, (bytes + kPage - 1) / kPage * kPage);
  if (memory == nullptr) return WDS_NO_RESOURCES;
  std::memset(memory, 0, bytes);
  if (WdStatus st = make_lock(handle, memory, options, bytes, true, memory, lock); st != WDS_SUCCESS) {
    std::free(memory);
    return st;
  }
  *buffer = memory;
  return WDS_SUCCESS;
}

WdStatus WDC_DMASyncCpu(WdDmaLock* lock) {
  if (!lock_known(lock)) return WDS_INVALID_PARAMETER;
  platform::kit::dma_count_sync(true);
  return WDS_SUCCESS;
}

WdStatus WDC_DMASyncIo(WdDmaLock* lock) {
  if (!lock_known(lock)) return WDS_INVALID_PARAMETER;
  platform::kit::dma_count_sync(false);
  return WDS_SUCCESS;
}

WdStatus WDC_DMABufUnlock(WdDmaLock* lock) {
  std::unique_ptr<KitDmaLock> gone;
  {
    KitState& s = state();
    std::lock_guard guard(s.mutex);
    auto it = dma_locks().find(lock);
    if (lock == nullptr || it == dma_locks().end()) return WDS_INVALID_PARAMETER;
    gone = std::move(it->second);
    dma_locks().erase(it);
  }
  gone->backend->dma_unlock(gone->backend_pages);
  platform::kit::dma_count_lock(false);
  std::free(gone->owned_buffer);
  return WDS_SUCCESS;
}

// ---- Window accessors -------------------------------------------------------

uint16_t WdWindowRead16(const volatile void* address) { return window_read<uint16_t>(address); }
uint32_t WdWindowRead32(const volatile void* address) { return window_read<uint32_t>(address); }
void WdWindowWrite16(volatile void* address, uint16_t value) { window_write(address, value); }
void WdWindowWrite32(volatile void* address, uint32_t value) { window_write(address, value); }

void WdWindowWrite32Block(volatile void* address, const uint32_t* words, size_t count) {
  if (count == 0) return;
  Backend& b = backend();
  const auto a = reinterpret_cast<uintptr_t>(address);
  if (b.owns_window(a)) {
    b.mem_write32_block(a, words, count);
    return;
  }
  auto* w = static_cast<volatile uint32_t*>(address);
  for (size_t i = 0; i < count; ++i) w[i] = words[i];
}

void WdWindowCopyIn(void* destination, const volatile void* window, size_t bytes) {
  Backend& b = backend();
  auto a = reinterpret_cast<uintptr_t>(window);
  if (b.owns_window(a)) {
    if (b.mem_block_read(a, destination, bytes) != WDS_SUCCESS) std::memset(destination, 0xFF, bytes);
    return;
  }
  platform::kit::copy_from_window(destination, a, bytes);
}

void WdWindowCopyOut(volatile void* window, const void* source, size_t bytes) {
  Backend& b = backend();
  auto a = reinterpret_cast<uintptr_t>(window);
  if (b.owns_window(a)) {
    b.mem_block_write(a, source, bytes);
    return;
  }
  platform::kit::copy_to_window(a, source, bytes);
}

}  // extern "C"

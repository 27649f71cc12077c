// The kit's C interface over the installed backend. Built once per
// kernel-address width (MRZ_KERNEL_ADDR_BITS).
#include "platform/kit/kit.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "emulator/bus/environment.h"
#include "platform/kit/backend.h"

namespace {

using platform::kit::Backend;

constexpr unsigned kWidth = MRZ_KERNEL_ADDR_BITS;
constexpr intptr_t kFirstDriverHandle = 0x4D520010;

struct KitDevice {
  WdcDeviceRecord record;  // first: the handle points at it
  bool open = false;
  uint64_t epoch = 0;
  uint64_t token = 0;
  // While interrupts are enabled: the caller's command array (it stays the
  // caller's; results are copied back into it), the handler and its data.
  WdTransferCmd* interrupt_commands = nullptr;
  uint32_t num_interrupt_commands = 0;
  WdcIntHandler interrupt_handler = nullptr;
  void* interrupt_data = nullptr;
  bool events = false;
  uint32_t event_actions = 0;
  WdcEventHandler event_handler = nullptr;
  void* event_data = nullptr;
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

// The backend for this call. The environment is consulted once, on the first
// use of the kit in a process that installed no backend itself.
Backend& backend() {
  static std::once_flag probed;
  std::call_once(probed, [] {
    if (!platform::kit::backend_installed()) {
      if (auto emulated = emu::backend_from_environment()) platform::kit::install_backend(emulated);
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

// Switches a per-device state on or off: already so gives WDS_ALREADY_DONE.
WdStatus switch_state(bool& state_flag, bool on) {
  if (state_flag == on) return WDS_ALREADY_DONE;
  state_flag = on;
  return WDS_SUCCESS;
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
  {
    KitState& s = state();
    std::lock_guard lock(s.mutex);
    KitDevice* d = find_device(s, handle);
    if (d == nullptr) return WDS_INVALID_HANDLE;
    d->open = false;
    d->record.interrupt.enabled = 0;
    d->interrupt_commands = nullptr;
    d->events = false;
    token = d->token;
  }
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
  if (sp.is_memory && increment) {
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

// Interrupts and events: the state is kept per device; no backend so far
// raises an interrupt or an event.
WdStatus WDC_IntEnable(WdcDeviceHandle handle, WdTransferCmd* commands, uint32_t num_commands, uint32_t,
                       WdcIntHandler handler, void* data, int) {
  if (handler == nullptr || (num_commands != 0 && commands == nullptr)) return WDS_INVALID_PARAMETER;
  return with_device(handle, WdStatus{WDS_INVALID_HANDLE}, [&](KitDevice& d) -> WdStatus {
    if (d.record.interrupt.enabled != 0) return WDS_ALREADY_DONE;
    d.interrupt_commands = commands;
    d.num_interrupt_commands = num_commands;
    d.interrupt_handler = handler;
    d.interrupt_data = data;
    d.record.interrupt.enabled = 1;
    return WDS_SUCCESS;
  });
}

WdStatus WDC_IntDisable(WdcDeviceHandle handle) {
  return with_device(handle, WdStatus{WDS_INVALID_HANDLE}, [](KitDevice& d) -> WdStatus {
    if (d.record.interrupt.enabled == 0) return WDS_ALREADY_DONE;
    d.record.interrupt.enabled = 0;
    d.interrupt_commands = nullptr;
    d.num_interrupt_commands = 0;
    return WDS_SUCCESS;
  });
}

int WDC_IntIsEnabled(WdcDeviceHandle handle) {
  return with_device(handle, 0, [](KitDevice& d) { return d.record.interrupt.enabled != 0 ? 1 : 0; });
}

WdStatus WDC_EventRegister(WdcDeviceHandle handle, uint32_t actions, WdcEventHandler handler, void* data, int) {
  if (handler == nullptr) return WDS_INVALID_PARAMETER;
  return with_device(handle, WdStatus{WDS_INVALID_HANDLE}, [&](KitDevice& d) {
    WdStatus st = switch_state(d.events, true);
    if (st == WDS_SUCCESS) {
      d.event_actions = actions;
      d.event_handler = handler;
      d.event_data = data;
    }
    return st;
  });
}

WdStatus WDC_EventUnregister(WdcDeviceHandle handle) {
  return with_device(handle, WdStatus{WDS_INVALID_HANDLE}, [](KitDevice& d) { return switch_state(d.events, false); });
}

int WDC_EventIsRegistered(WdcDeviceHandle handle) {
  return with_device(handle, 0, [](KitDevice& d) { return d.events ? 1 : 0; });
}

// Runs one interrupt transfer command on the backend; reads store their value.
static void run_interrupt_command(Backend& b, WdTransferCmd& c) {
  uint64_t v = 0;
  switch (c.command) {
    case WDT_READ_PORT8: case WDT_READ_PORT16: case WDT_READ_PORT32:
      if (b.port_read(c.address, 1u << (c.command - WDT_READ_PORT8), &v) == WDS_SUCCESS) c.data = v;
      break;
    case WDT_WRITE_PORT8: case WDT_WRITE_PORT16: case WDT_WRITE_PORT32:
      b.port_write(c.address, 1u << (c.command - WDT_WRITE_PORT8), c.data);
      break;
    case WDT_READ_MEM8: case WDT_READ_MEM16: case WDT_READ_MEM32:
      if (b.mem_read(c.address, 1u << (c.command - WDT_READ_MEM8), &v) == WDS_SUCCESS) c.data = v;
      break;
    case WDT_WRITE_MEM8: case WDT_WRITE_MEM16:
      b.mem_write(c.address, 1u << (c.command - WDT_WRITE_MEM8), c.data);
      break;
    default:  // the mask command and anything else: nothing to do here
      break;
  }
}

WdStatus WdcRaiseInterrupt(WdcDeviceHandle handle) {
  WdTransferCmd* commands = nullptr;
  uint32_t count = 0;
  WdcIntHandler handler = nullptr;
  void* data = nullptr;
  WdStatus st = with_device(handle, WdStatus{WDS_INVALID_HANDLE}, [&](KitDevice& d) -> WdStatus {
    if (d.record.interrupt.enabled == 0) return WDS_INVALID_PARAMETER;
    commands = d.interrupt_commands;
    count = d.num_interrupt_commands;
    handler = d.interrupt_handler;
    data = d.interrupt_data;
    ++d.record.interrupt.count;
    return WDS_SUCCESS;
  });
  if (st != WDS_SUCCESS) return st;
  Backend& b = backend();
  for (uint32_t i = 0; i < count; ++i) run_interrupt_command(b, commands[i]);
  handler(data);
  return WDS_SUCCESS;
}

WdStatus WdcRaiseEvent(WdcDeviceHandle handle, uint32_t action) {
  WdcEvent event{};
  WdcEventHandler handler = nullptr;
  void* data = nullptr;
  WdStatus st = with_device(handle, WdStatus{WDS_INVALID_HANDLE}, [&](KitDevice& d) -> WdStatus {
    if (!d.events || (d.event_actions & action) == 0) return WDS_INVALID_PARAMETER;
    event = WdcEvent{action, d.record.vendor_id, d.record.device_id, d.record.slot};
    handler = d.event_handler;
    data = d.event_data;
    return WDS_SUCCESS;
  });
  if (st != WDS_SUCCESS) return st;
  handler(&event, data);
  return WDS_SUCCESS;
}

// DMA locks. The page list gives each page's bus address; with no bus
// master emulated that is the page's user-mode address.
namespace {

constexpr uintptr_t kPage = 4096;

struct KitDmaLock {
  WdDmaLock lock;  // first: the caller's pointer points at it
  std::vector<WdDmaPage> pages;
  void* owned_buffer = nullptr;  // contiguous lock: the kit's allocation
};

std::unordered_map<const WdDmaLock*, std::unique_ptr<KitDmaLock>>& dma_locks() {
  static auto* locks = new std::unordered_map<const WdDmaLock*, std::unique_ptr<KitDmaLock>>;
  return *locks;
}

WdDmaLock* make_lock(void* buffer, uint32_t options, uint32_t bytes, bool contiguous, void* owned) {
  auto l = std::make_unique<KitDmaLock>();
  const auto start = reinterpret_cast<uintptr_t>(buffer);
  if (contiguous) {
    l->pages.push_back(WdDmaPage{start, bytes, 0});
  } else {
    for (uintptr_t at = start; at < start + bytes;) {
      const uintptr_t end = std::min<uintptr_t>((at / kPage + 1) * kPage, start + bytes);
      l->pages.push_back(WdDmaPage{at, static_cast<uint32_t>(end - at), 0});
      at = end;
    }
  }
  l->lock = WdDmaLock{buffer, bytes, options, static_cast<uint32_t>(l->pages.size()), 0, l->pages.data()};
  l->owned_buffer = owned;
  WdDmaLock* handle = &l->lock;
  KitState& s = state();
  std::lock_guard guard(s.mutex);
  dma_locks()[handle] = std::move(l);
  return handle;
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
  if (!with_device(handle, false, [](KitDevice&) { return true; })) return WDS_INVALID_HANDLE;
  *lock = make_lock(buffer, options, bytes, false, nullptr);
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
  *buffer = memory;
  *lock = make_lock(memory, options, bytes, true, memory);
  return WDS_SUCCESS;
}

WdStatus WDC_DMASyncCpu(WdDmaLock* lock) { return lock_known(lock) ? WDS_SUCCESS : WDS_INVALID_PARAMETER; }
WdStatus WDC_DMASyncIo(WdDmaLock* lock) { return lock_known(lock) ? WDS_SUCCESS : WDS_INVALID_PARAMETER; }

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
  std::free(gone->owned_buffer);
  return WDS_SUCCESS;
}

// ---- Window accessors -------------------------------------------------------

uint16_t WdWindowRead16(const volatile void* address) { return window_read<uint16_t>(address); }
uint32_t WdWindowRead32(const volatile void* address) { return window_read<uint32_t>(address); }
void WdWindowWrite16(volatile void* address, uint16_t value) { window_write(address, value); }
void WdWindowWrite32(volatile void* address, uint32_t value) { window_write(address, value); }

void WdWindowCopyIn(void* destination, const volatile void* window, size_t bytes) {
  Backend& b = backend();
  auto a = reinterpret_cast<uintptr_t>(window);
  if (b.owns_window(a)) {
    if (b.mem_block_read(a, destination, bytes) != WDS_SUCCESS) std::memset(destination, 0xFF, bytes);
    return;
  }
  auto* d = static_cast<unsigned char*>(destination);
  auto* w = static_cast<const volatile unsigned char*>(window);
  for (size_t i = 0; i < bytes; ++i) d[i] = w[i];
}

void WdWindowCopyOut(volatile void* window, const void* source, size_t bytes) {
  Backend& b = backend();
  auto a = reinterpret_cast<uintptr_t>(window);
  if (b.owns_window(a)) {
    b.mem_block_write(a, source, bytes);
    return;
  }
  auto* s = static_cast<const unsigned char*>(source);
  auto* w = static_cast<volatile unsigned char*>(window);
  for (size_t i = 0; i < bytes; ++i) w[i] = s[i];
}

}  // extern "C"

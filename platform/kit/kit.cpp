// The kit's C interface over the installed backend: the driver, device open
// and close, and register and configuration access. Built once per
// kernel-address width (MRZ_KERNEL_ADDR_BITS), together with its other parts
// (kit_state.h).
#include "platform/kit/kit.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "platform/kit/backend.h"
#include "platform/kit/kit_state.h"

namespace platform::kit::detail {

// Made on first use and never destroyed, so calls that arrive while the process shuts down still
// find the state.
KitState& state() {
  static KitState* s = new KitState;
  return *s;
}

namespace {

// Emulated cards chosen because a variable of the environment asks for them
// answer as real ones (the scanner's init gives 0): a variable left over
// from a test would go unnoticed. Says once which variable it was.
void say_emulated_cards() {
  // Lists each of the two variables that is set to a non-empty value; with both set the text reads
  // "MRZ_EMU_STATE=... and MRZ_EMU_BUS=...". A variable set to an empty string counts as unset.
  std::string from;
  for (const char* name : {"MRZ_EMU_STATE", "MRZ_EMU_BUS"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    from += (from.empty() ? "" : " and ") + std::string(name) + "=" + value;
  }
  std::fprintf(stderr, "mrz: emulated cards from %s\n", from.c_str());
}

}  // namespace

// The backend for this call. The method is chosen once, on the first use of
// the kit in a process that installed no backend itself: the one that
// MRZ_PCI_BACKEND names, else the first of the kit's methods that applies.
// A choice that fails leaves the process without a driver and says why on
// stderr.
Backend& backend() {
  // call_once runs the probe exactly once; threads that call backend() at the same time wait until
  // it has finished, so none of them sees a backend half chosen. The hook is registered even when
  // the process installed its own backend.
  static std::once_flag probed;
  std::call_once(probed, [] {
    platform::kit::on_backend_change(stop_all_threads);
    if (!platform::kit::backend_installed()) {
      const char* named = std::getenv("MRZ_PCI_BACKEND");
      // `named` may be null or empty here; choose_backend gets it as it is and decides.
      platform::kit::BackendChoice choice = platform::kit::choose_backend(platform::kit::builtin_methods(), named);
      platform::kit::note_backend_choice(choice);
      if (!choice.error.empty()) std::fprintf(stderr, "mrz: no PCI access: %s\n", choice.error.c_str());
      // The note is printed only when the emulator was picked without MRZ_PCI_BACKEND naming any
      // method, that is, when it was chosen because it applied.
      if (choice.method == "emulator" && (named == nullptr || *named == '\0')) say_emulated_cards();
      // A choice without a backend installs nothing; the recorded choice is what later refusals
      // quote (see no_driver).
      if (choice.backend) platform::kit::install_backend(choice.backend);
    }
  });
  // Read on every call, not only the first, so a backend that the process installs later is the
  // one used.
  return platform::kit::current_backend();
}

// The message is prefixed with the entry point, e.g. "WDC_PciDeviceOpen: no device information".
// The status that comes back is the backend's answer, which callers return unchanged.
WdStatus refuse(WdStatus status, const char* entry, const std::string& why) {
  return backend().refuse(status, std::string(entry) + ": " + why);
}

// snprintf truncates rather than overflows if the pointer text ever makes the message longer than
// the buffer.
std::string no_device(const void* handle) {
  char text[96];
  std::snprintf(text, sizeof text, "the handle %p names no device open under this PCI access", handle);
  return text;
}

// Caller holds the state mutex.
KitDevice* find_device(KitState& s, WdcDeviceHandle handle) {
  // Gives null for a null handle, an unknown one, one already closed, or one opened under an
  // earlier backend.
  if (handle == nullptr) return nullptr;
  auto it = s.by_handle.find(handle);
  if (it == s.by_handle.end() || !it->second->open) return nullptr;
  // A device whose epoch differs from the current backend's is marked closed for good; epochs do
  // not come back, so later calls fail at the open check.
  if (it->second->epoch != platform::kit::backend_epoch()) {
    it->second->open = false;  // made under a backend that is gone
    return nullptr;
  }
  return it->second;
}

}  // namespace platform::kit::detail

namespace {

using namespace platform::kit::detail;
using platform::kit::Backend;

// Passed to set_client_width each time a driver handle is opened.
constexpr unsigned kWidth = MRZ_KERNEL_ADDR_BITS;
// Driver handles are this value plus their index in driver_handle_epoch: index 0 gives this value,
// index 2 gives it plus 2.
constexpr intptr_t kFirstDriverHandle = 0x4D520010;

// Snapshot of what an access needs, taken under the lock.
struct Space {
  // Copied out under the state mutex so that the backend access itself runs without holding that
  // mutex.
  bool is_memory = false;
  uint64_t base = 0;
  uint64_t size = 0;
};

// 24 bytes hold "0x", at most 16 hex digits and the terminator.
std::string hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// Why a call that needs the driver is refused.
std::string no_driver() {
  // Quotes the error of the backend choice when there is one, so a refusal says why no method
  // applied.
  const std::string error = platform::kit::backend_choice_error();
  return error.empty() ? "no driver: no PCI access method applies" : "no driver: " + error;
}
std::string driver_not_open() { return "the kit's driver is not open (WDC_DriverOpen)"; }

// The space of an access of `bytes` at `offset` in units of `unit` bytes,
// refused (said for `entry`) unless the whole access lies inside it and the
// space takes units of that width (a port takes no 8-byte access).
WdStatus lookup_space(const char* entry, WdcDeviceHandle handle, uint32_t space, uint64_t offset, uint64_t bytes,
                      unsigned unit, Space* out) {
  // The refusal is built under the lock, but said() runs only after the locked block is left.
  Refusal r;
  {
    KitState& s = state();
    std::lock_guard lock(s.mutex);
    KitDevice* d = find_device(s, handle);
    if (d == nullptr) {
      r = refusal(WDS_INVALID_HANDLE, no_device(handle));
    } else if (space >= d->record.num_spaces) {
      r = refusal(WDS_INVALID_PARAMETER, "address space " + std::to_string(space) + ": the device has " +
                                             std::to_string(d->record.num_spaces));
    } else if (const WdcAddrSpace& a = d->record.spaces[space]; offset > a.size || bytes > a.size - offset) {
      r = refusal(WDS_OUT_OF_RANGE, std::to_string(bytes) + " bytes at offset " + hex(offset) +
                                        " lie outside address space " + std::to_string(space) + " (" + hex(a.size) +
                                        " bytes)");
    } else if (a.is_memory == 0 && unit == 8) {
      r = refusal(WDS_INVALID_PARAMETER,
                  "address space " + std::to_string(space) + " is an I/O space, which takes no 8-byte access");
    } else {
      out->is_memory = a.is_memory != 0;
      out->base = a.kernel_addr;
      out->size = a.size;
    }
  }
  return said(entry, r);
}

template <class T>
WdStatus read_addr(const char* entry, WdcDeviceHandle handle, uint32_t space, WdKernelAddr offset, T* value) {
  // Checked before the space lookup, so a missing destination is refused even for a bad handle.
  if (value == nullptr) return refuse(WDS_INVALID_PARAMETER, entry, "no place for the value read");
  Space sp;
  if (WdStatus st = lookup_space(entry, handle, space, offset, sizeof(T), sizeof(T), &sp); st != WDS_SUCCESS) return st;
  // Backends always answer in 64 bits; the cast keeps the low sizeof(T) bytes.
  uint64_t v = 0;
  Backend& b = backend();
  WdStatus st =
      sp.is_memory ? b.mem_read(sp.base + offset, sizeof(T), &v) : b.port_read(sp.base + offset, sizeof(T), &v);
  // *value is left untouched when the backend fails.
  if (st == WDS_SUCCESS) *value = static_cast<T>(v);
  return st;
}

template <class T>
WdStatus write_addr(const char* entry, WdcDeviceHandle handle, uint32_t space, WdKernelAddr offset, T value) {
  Space sp;
  if (WdStatus st = lookup_space(entry, handle, space, offset, sizeof(T), sizeof(T), &sp); st != WDS_SUCCESS) return st;
  Backend& b = backend();
  return sp.is_memory ? b.mem_write(sp.base + offset, sizeof(T), value)
                      : b.port_write(sp.base + offset, sizeof(T), value);
}

// The opening a handle names (its device's configuration space goes through
// it, never through the slot, which may hold another device by now).
bool token_of(const char* entry, WdcDeviceHandle handle, uint64_t* token) {
  // Returns false when the handle names no open device; the config accessors then answer
  // WDS_INVALID_HANDLE.
  return with_device(entry, handle, false, [&](KitDevice& d) {
    *token = d.token;
    return true;
  });
}

// A configuration access of sizeof(T) bytes at `offset`, refused unless it
// lies inside the 256 bytes of the space.
WdStatus check_cfg(const char* entry, uint32_t offset, uint32_t bytes) {
  // `bytes` is at most 4 here, so 256 - bytes cannot wrap. A 32-bit access at 0xFC passes (0xFC <=
  // 252); at 0xFD it is refused.
  if (offset <= 256 - bytes) return WDS_SUCCESS;
  return refuse(WDS_INVALID_PARAMETER, entry,
                std::to_string(bytes) + " bytes at offset " + hex(offset) +
                    " lie outside the 256 bytes of the configuration space");
}

template <class T>
WdStatus read_cfg(const char* entry, WdcDeviceHandle handle, uint32_t offset, T* value) {
  if (value == nullptr) return refuse(WDS_INVALID_PARAMETER, entry, "no place for the value read");
  // The range is checked before the handle, so an offset out of range is reported even when the
  // handle is also bad.
  if (WdStatus st = check_cfg(entry, offset, sizeof(T)); st != WDS_SUCCESS) return st;
  uint64_t token = 0;
  if (!token_of(entry, handle, &token)) return WDS_INVALID_HANDLE;
  // The value is read into a local so that the caller's variable changes only on success.
  T v{};
  WdStatus st = backend().device_config_read(token, offset, &v, sizeof v);
  if (st == WDS_SUCCESS) *value = v;
  return st;
}

template <class T>
WdStatus write_cfg(const char* entry, WdcDeviceHandle handle, uint32_t offset, T value) {
  if (WdStatus st = check_cfg(entry, offset, sizeof(T)); st != WDS_SUCCESS) return st;
  uint64_t token = 0;
  if (!token_of(entry, handle, &token)) return WDS_INVALID_HANDLE;
  return backend().device_config_write(token, offset, &value, sizeof value);
}

// Index of a driver-device handle in the table; any value may come in.
size_t driver_index(WdDriverHandle handle) {
  // Unsigned arithmetic: a handle below kFirstDriverHandle wraps to a huge index, which then fails
  // every size check.
  return static_cast<size_t>(static_cast<uintptr_t>(handle) - static_cast<uintptr_t>(kFirstDriverHandle));
}

bool driver_handle_valid(KitState& s, WdDriverHandle handle) {
  const size_t index = driver_index(handle);
  // Zero marks a closed handle; any other value must equal the current backend epoch, so handles
  // from a replaced backend are rejected.
  return index < s.driver_handle_epoch.size() && s.driver_handle_epoch[index] != 0 &&
         s.driver_handle_epoch[index] == platform::kit::backend_epoch();
}

WdDriverHandle open_driver_handle(KitState& s) {
  // Indexes are never reused; each open adds one entry, and closing only zeroes it.
  s.driver_handle_epoch.push_back(platform::kit::backend_epoch());
  return kFirstDriverHandle + static_cast<intptr_t>(s.driver_handle_epoch.size() - 1);
}

}  // namespace

extern "C" {

// ---- Driver device ----------------------------------------------------------

WdDriverHandle WdOpenDriverDevice(void) {
  Backend& b = backend();
  // Every successful call makes a fresh handle, even when others are already open.
  if (!b.driver_present()) {
    refuse(WDS_NO_DRIVER, "WdOpenDriverDevice", no_driver());
    return WD_NO_DRIVER_HANDLE;
  }
  b.set_client_width(kWidth);
  KitState& s = state();
  std::lock_guard lock(s.mutex);
  return open_driver_handle(s);
}

void WdCloseDriverDevice(WdDriverHandle handle) {
  {
    KitState& s = state();
    std::lock_guard lock(s.mutex);
    const size_t index = driver_index(handle);
    // The kit's own handle cannot be closed here (WDC_DriverClose does that). A handle in range
    // that is already closed is zeroed again without complaint.
    if (index < s.driver_handle_epoch.size() && handle != s.kit_driver) {
      s.driver_handle_epoch[index] = 0;
      return;
    }
  }
  refuse(WDS_INVALID_HANDLE, "WdCloseDriverDevice",
         "the handle " + hex(static_cast<uint64_t>(handle)) + " is no handle of WdOpenDriverDevice");
}

WdStatus WdSendRequest(WdDriverHandle handle, uint32_t code, void* record, uint32_t record_size) {
  Backend& b = backend();
  bool valid = false;
  {
    KitState& s = state();
    std::lock_guard lock(s.mutex);
    // Validity is checked under the lock; the request is then served after the lock is released.
    valid = driver_handle_valid(s, handle);
  }
  if (!valid) {
    return refuse(WDS_INVALID_HANDLE, "WdSendRequest",
                  "the handle " + hex(static_cast<uint64_t>(handle)) + " is no open handle of the driver");
  }
  return platform::kit::serve_request(b, code, record, record_size);
}

// ---- Kit library ------------------------------------------------------------

WdStatus WDC_SetDebugOptions(uint32_t, const char*) { return WDS_SUCCESS; }

WdStatus WDC_DriverOpen(void) {
  Backend& b = backend();
  if (!b.driver_present()) return refuse(WDS_NO_DRIVER, "WDC_DriverOpen", no_driver());
  b.set_client_width(kWidth);
  KitState& s = state();
  std::lock_guard lock(s.mutex);
  // The kit's handle is kept only while it is valid under the current backend; otherwise a new one
  // replaces it.
  if (s.kit_driver != WD_NO_DRIVER_HANDLE && driver_handle_valid(s, s.kit_driver)) return WDS_SUCCESS;
  s.kit_driver = open_driver_handle(s);
  return WDS_SUCCESS;
}

WdStatus WDC_DriverClose(void) {
  KitState& s = state();
  std::lock_guard lock(s.mutex);
  if (s.kit_driver == WD_NO_DRIVER_HANDLE) return WDS_SUCCESS;
  // kit_driver always comes from open_driver_handle, so its index lies inside the table.
  s.driver_handle_epoch[driver_index(s.kit_driver)] = 0;
  s.kit_driver = WD_NO_DRIVER_HANDLE;
  return WDS_SUCCESS;
}

WdDriverHandle WDC_GetWDHandle(void) {
  KitState& s = state();
  std::lock_guard lock(s.mutex);
  // Every kit entry point that needs the driver asks here, so a handle left from a replaced
  // backend reads as no driver at all.
  if (s.kit_driver != WD_NO_DRIVER_HANDLE && !driver_handle_valid(s, s.kit_driver)) {
    s.kit_driver = WD_NO_DRIVER_HANDLE;  // the backend it was opened on is gone
  }
  return s.kit_driver;
}

WdStatus WDC_Sleep(uint32_t microseconds, uint32_t options) {
  // The options go to the backend unchanged; the call always reports success.
  backend().sleep_us(microseconds, options);
  return WDS_SUCCESS;
}

WdStatus WDC_PciScanDevices(uint32_t vendor_id, uint32_t device_id, WdcPciScanResult* result) {
  if (result == nullptr) return refuse(WDS_INVALID_PARAMETER, "WDC_PciScanDevices", "no record for the result");
  if (WDC_GetWDHandle() == WD_NO_DRIVER_HANDLE) return refuse(WDS_NO_DRIVER, "WDC_PciScanDevices", driver_not_open());
  WdcPciScanResult answer{};
  uint32_t found = backend().scan(vendor_id, device_id, answer.ids, answer.slots, WD_PCI_SCAN_MAX);
  // If the scan reports more devices than WD_PCI_SCAN_MAX, `found` is capped at that maximum.
  answer.found = found < WD_PCI_SCAN_MAX ? found : WD_PCI_SCAN_MAX;
  *result = answer;
  return WDS_SUCCESS;
}

WdStatus WDC_PciGetDeviceInfo(WdcPciDeviceInfo* info) {
  if (info == nullptr) return refuse(WDS_INVALID_PARAMETER, "WDC_PciGetDeviceInfo", "no record for the information");
  if (WDC_GetWDHandle() == WD_NO_DRIVER_HANDLE) return refuse(WDS_NO_DRIVER, "WDC_PciGetDeviceInfo", driver_not_open());
  platform::kit::DeviceInfo d;
  // Only info->slot is read from the caller; the answer is built fresh, so any other fields passed
  // in are discarded.
  if (WdStatus st = backend().device_info(info->slot, &d); st != WDS_SUCCESS) return st;
  WdcPciDeviceInfo answer{};
  answer.slot = info->slot;
  // One item per address space, with the space's index as its BAR. The interrupt item follows only
  // if the line is non-zero and room is left.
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
  if (handle == nullptr || info == nullptr) {
    return refuse(WDS_INVALID_PARAMETER, "WDC_PciDeviceOpen",
                  handle == nullptr ? "no place for the handle" : "no device information");
  }
  *handle = nullptr;
  if (WDC_GetWDHandle() == WD_NO_DRIVER_HANDLE) return refuse(WDS_NO_DRIVER, "WDC_PciDeviceOpen", driver_not_open());
  Backend& b = backend();
  platform::kit::DeviceInfo d;
  uint64_t token = 0;
  if (WdStatus st = b.device_open(info->slot, &d, &token); st != WDS_SUCCESS) return st;
  auto device = std::make_unique<KitDevice>();
  WdcDeviceRecord& r = device->record;
  // Zeroes every field that the loop and the copies below do not set, including spaces beyond
  // num_spaces.
  std::memset(&r, 0, sizeof r);
  r.vendor_id = d.vendor_id;
  r.device_id = d.device_id;
  r.slot = d.slot;
  // Spaces beyond WDC_MAX_ADDR_SPACES are dropped; the space accessors then refuse those indexes.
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
  // The resource items are those of the caller's info, clamped to WDC_MAX_ITEMS, not the device
  // info from the backend.
  r.num_items = info->num_items < WDC_MAX_ITEMS ? info->num_items : WDC_MAX_ITEMS;
  std::memcpy(r.items, info->items, sizeof(WdcResourceItem) * r.num_items);
  r.context = context;
  device->open = true;
  // Stamped with the backend's epoch so find_device can tell when this device outlives its
  // backend.
  device->epoch = platform::kit::backend_epoch();
  device->token = token;
  KitState& s = state();
  std::lock_guard lock(s.mutex);
  // s.devices owns the heap object; the handle is the address of the record inside it and stays
  // the same for the object's lifetime. Close only clears `open`; it never frees the object.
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
  // `open` is cleared first, so other calls refuse the handle from here on; the threads are taken
  // out to be stopped once the lock is gone.
  if (!with_device("WDC_PciDeviceClose", handle, false, [&](KitDevice& d) {
        d.open = false;
        take_threads(d, &interrupts, &events);
        token = d.token;
        return true;
      })) {
    return WDS_INVALID_HANDLE;
  }
  // From inside one of the device's own handlers the thread is let go: it
  // ends as soon as the handler returns.
  stop_dispatcher(interrupts, true);
  stop_events(events, true);
  // The backend's opening is closed only after the interrupt and event threads have been stopped.
  backend().device_close(token);
  return WDS_SUCCESS;
}

int WDC_AddrSpaceIsActive(WdcDeviceHandle handle, uint32_t space) {
  return with_device("WDC_AddrSpaceIsActive", handle, 0, [&](KitDevice& d) {
    if (space >= d.record.num_spaces) return 0;
    const WdcAddrSpace& a = d.record.spaces[space];
    // Active means a non-zero size and at least one mapping (user or kernel); an index out of
    // range reads as inactive.
    return a.size != 0 && (a.user_addr != 0 || a.kernel_addr != 0) ? 1 : 0;
  });
}

void* WDC_GetDevContext(WdcDeviceHandle handle) {
  // An unknown or closed handle gives null.
  return with_device("WDC_GetDevContext", handle, static_cast<void*>(nullptr),
                     [](KitDevice& d) { return d.record.context; });
}

// __func__ supplies the entry name that refusals quote.
WdStatus WDC_PciReadCfg8(WdcDeviceHandle h, uint32_t o, uint8_t* v) { return read_cfg(__func__, h, o, v); }
WdStatus WDC_PciReadCfg16(WdcDeviceHandle h, uint32_t o, uint16_t* v) { return read_cfg(__func__, h, o, v); }
WdStatus WDC_PciReadCfg32(WdcDeviceHandle h, uint32_t o, uint32_t* v) { return read_cfg(__func__, h, o, v); }
WdStatus WDC_PciWriteCfg8(WdcDeviceHandle h, uint32_t o, uint8_t v) { return write_cfg(__func__, h, o, v); }
WdStatus WDC_PciWriteCfg16(WdcDeviceHandle h, uint32_t o, uint16_t v) { return write_cfg(__func__, h, o, v); }
WdStatus WDC_PciWriteCfg32(WdcDeviceHandle h, uint32_t o, uint32_t v) { return write_cfg(__func__, h, o, v); }

WdStatus WDC_ReadAddr8(WdcDeviceHandle h, uint32_t s, WdKernelAddr o, uint8_t* v) {
  return read_addr(__func__, h, s, o, v);
}
WdStatus WDC_ReadAddr16(WdcDeviceHandle h, uint32_t s, WdKernelAddr o, uint16_t* v) {
  return read_addr(__func__, h, s, o, v);
}
WdStatus WDC_ReadAddr32(WdcDeviceHandle h, uint32_t s, WdKernelAddr o, uint32_t* v) {
  return read_addr(__func__, h, s, o, v);
}
WdStatus WDC_ReadAddr64(WdcDeviceHandle h, uint32_t s, WdKernelAddr o, uint64_t* v) {
  return read_addr(__func__, h, s, o, v);
}
WdStatus WDC_WriteAddr8(WdcDeviceHandle h, uint32_t s, WdKernelAddr o, uint8_t v) {
  return write_addr(__func__, h, s, o, v);
}
WdStatus WDC_WriteAddr16(WdcDeviceHandle h, uint32_t s, WdKernelAddr o, uint16_t v) {
  return write_addr(__func__, h, s, o, v);
}
WdStatus WDC_WriteAddr32(WdcDeviceHandle h, uint32_t s, WdKernelAddr o, uint32_t v) {
  return write_addr(__func__, h, s, o, v);
}
WdStatus WDC_WriteAddr64(WdcDeviceHandle h, uint32_t s, WdKernelAddr o, uint64_t v) {
  return write_addr(__func__, h, s, o, v);
}

static WdStatus block_access(const char* entry, WdcDeviceHandle handle, uint32_t space, WdKernelAddr offset,
                             uint32_t bytes, void* buffer, WdcAddrMode mode, uint32_t options, bool read) {
  // Checks run in order: buffer, width, divisibility, then the handle and range in lookup_space.
  if (buffer == nullptr) return refuse(WDS_INVALID_PARAMETER, entry, "no buffer");
  if (mode != WDC_MODE_8 && mode != WDC_MODE_16 && mode != WDC_MODE_32 && mode != WDC_MODE_64) {
    return refuse(WDS_INVALID_PARAMETER, entry, "access width " + std::to_string(mode) + " is none of 1, 2, 4, 8");
  }
  // The mode is the unit width in bytes (1, 2, 4 or 8), so 6 bytes in 4-byte mode are refused.
  if (bytes % mode != 0) {
    return refuse(WDS_INVALID_PARAMETER, entry,
                  std::to_string(bytes) + " bytes are no whole number of " + std::to_string(mode) + "-byte units");
  }
  // Without increment every unit goes to the same address, so only one unit must fit: 16 bytes in
  // 4-byte mode check 4 bytes at the offset and make four accesses there.
  const bool increment = (options & WDC_BLOCK_NO_INCREMENT) == 0;
  Space sp;
  if (WdStatus st = lookup_space(entry, handle, space, offset, increment ? bytes : mode, mode, &sp);
      st != WDS_SUCCESS) {
    return st;
  }
  // A block of no bytes makes no access, whatever its width.
  if (bytes == 0) return WDS_SUCCESS;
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
    // Stops at the first failed unit; the units before it have already been transferred, so a read
    // buffer may be partly filled.
    if (st != WDS_SUCCESS) return st;
  }
  return WDS_SUCCESS;
}

WdStatus WDC_ReadAddrBlock(WdcDeviceHandle handle, uint32_t space, WdKernelAddr offset, uint32_t bytes, void* buffer,
                           WdcAddrMode mode, uint32_t options) {
  return block_access("WDC_ReadAddrBlock", handle, space, offset, bytes, buffer, mode, options, true);
}

WdStatus WDC_WriteAddrBlock(WdcDeviceHandle handle, uint32_t space, WdKernelAddr offset, uint32_t bytes,
                            const void* buffer, WdcAddrMode mode, uint32_t options) {
  // The write path only reads from the buffer, so dropping const here changes nothing in it.
  return block_access("WDC_WriteAddrBlock", handle, space, offset, bytes, const_cast<void*>(buffer), mode, options,
                      false);
}

}  // extern "C"

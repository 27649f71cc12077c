/*
 * Opens and closes PCI bridge cards through the kit and keeps the library's shared last-error text
 * and trace hook. An open by card index scans the bus, picks the scan entry and hands its slot to
 * PLX_DeviceOpenBySlot. That function fetches the card's resources, allocates a zeroed
 * PlxDeviceContext, opens the kit handle with that context attached, requires an active address
 * space, and only then fills the context through PlxDeviceInitRegs. The open wrappers first store
 * their device id and options in process-wide globals that PlxDeviceInitRegs reads during that
 * open. PLX_DeviceClose reverses the open: it disables interrupts, closes the kit handle and frees
 * the context.
 */
#include "hardware/plx_lib.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <new>

#include "platform/fault/fault.h"

namespace hw {

// The default options value equals kPlxOptionRegsInSpace0. A device id of 0 makes
// PlxDeviceInitRegs leave plx_reg_adr_space untouched.
uint32_t PlxOpenOptions = 0x10;
uint32_t PlxOpenDeviceId = 0;
int32_t plx_reg_adr_space = 0;

namespace {

// The last-error text: 256 characters, written with a bound of 255 bytes
// including the terminating NUL, so a message keeps at most 254 characters.
constexpr size_t kLastErrorBound = 255;
// Static storage, so the text is empty and PLX_GetLastErr returns an empty string until the first
// recorded error; each later error overwrites it.
char PlxLastError[256];

// Null until PlxSetTraceSink is called. PlxTrace tests it before formatting anything.
PlxTraceSink trace_sink = nullptr;

// Returns nullptr when the test fault point kPlxContext is armed or when the nothrow new fails.
// The braces zero every plain field, so int_commands, dma and both handlers start null.
PlxDeviceContext* allocate_context() {
  if (platform::fault::fails(platform::fault::Point::kPlxContext)) return nullptr;
  return new (std::nothrow) PlxDeviceContext{};
}

// Present in the device record: a memory space with a user-mode address, an
// I/O space with a port. Descriptors at or beyond the number of spaces are
// absent.
bool space_present(WdcDeviceHandle device, uint32_t space) {
  // Checked against both the device's count and the kit's array size, so a count above
  // WDC_MAX_ADDR_SPACES cannot index past spaces[].
  if (space >= device->num_spaces || space >= WDC_MAX_ADDR_SPACES) return false;
  const WdcAddrSpace& s = device->spaces[space];
  // Unlike P9050_IsAddrSpaceActive, a memory space counts here only with a user-mode address; a
  // kernel address alone is not enough.
  return s.is_memory != 0 ? s.user_addr != 0 : s.kernel_addr != 0;
}

void set_open_options(uint32_t vendor_id, uint32_t device_id, uint32_t options) {
  // Only a PLX vendor id keeps the device id. For example, vendor 0x10B5 with device 0x9054 stores
  // 0x9054, while vendor 0x1234 stores 0, and that 0 makes PlxDeviceInitRegs skip the
  // register-space choice.
  PlxOpenDeviceId = vendor_id == kPlxVendorId ? device_id : 0;
  PlxOpenOptions = options;
}

WdStatus open_wrapper(WdcDeviceHandle* device, uint32_t vendor_id, uint32_t device_id, uint32_t card_index,
                      uint32_t options, int32_t master) {
  // Stored before the open because PlxDeviceInitRegs, which runs inside PLX_DeviceOpen, reads
  // these globals.
  set_open_options(vendor_id, device_id, options);
  return PLX_DeviceOpen(device, vendor_id, device_id, card_index, master);
}

// The devices of the vendor and device id on the bus now; a failed scan
// records its error under the name of `function`.
WdStatus scan_devices(uint32_t vendor_id, uint32_t device_id, WdcPciScanResult* scan, uint32_t* found,
                      const char* function) {
  *scan = WdcPciScanResult{};
  const WdStatus status = WDC_PciScanDevices(vendor_id, device_id, scan);
  if (status != WDS_SUCCESS) {
    PlxRecordError("%s: Failed scanning the PCI bus.\nError: 0x%" PRIx32 " - %s\n", function, status, Stat2Str(status));
    return status;
  }
  *found = scan->found < WD_PCI_SCAN_MAX ? scan->found : WD_PCI_SCAN_MAX;
  // The count in *found is clamped to WD_PCI_SCAN_MAX just above, so callers may index slots[0,
  // found) even when the kit reports more matches than the array holds.
  return WDS_SUCCESS;
}

}  // namespace

PointerText FormatPointer(const void* pointer) {
  PointerText t{};
  // The width is two hex digits per pointer byte (16 on a 64-bit build), which fills the text
  // buffer up to its NUL. A null pointer prints as all zeros.
  std::snprintf(t.text, sizeof t.text, "%0*" PRIXPTR, static_cast<int>(2 * sizeof(void*)),
                reinterpret_cast<uintptr_t>(pointer));
  return t;
}

void PlxRecordError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Output beyond the bound is cut by vsnprintf and does not overflow the buffer; every call
  // replaces the previous message.
  std::vsnprintf(PlxLastError, kLastErrorBound, format, args);
  va_end(args);
}

void PlxTrace(const char* format, ...) {
  if (trace_sink == nullptr) return;
  char text[256];
  va_list args;
  va_start(args, format);
  // A trace longer than 255 characters reaches the sink truncated.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  trace_sink(text);
}

void PlxSetTraceSink(PlxTraceSink sink) { trace_sink = sink; }

const char* PLX_GetLastErr() { return PlxLastError; }

WdStatus PLX_LibInit() {
  // A failure here returns before WDC_DriverOpen is called, so the driver is then not opened.
  WdStatus status = WDC_SetDebugOptions(0x21, nullptr);
  if (status != WDS_SUCCESS) {
    PlxRecordError("Failed to initialize debug options for WDC library.\nError 0x%" PRIx32 " - %s\n", status,
                   Stat2Str(status));
    return status;
  }
  status = WDC_DriverOpen();
  if (status != WDS_SUCCESS) {
    PlxRecordError("Failed to initialize the WDC library. Error 0x%" PRIx32 " - %s\n", status, Stat2Str(status));
  }
  return status;
}

WdStatus PLX_LibUninit() {
  WdStatus status = WDC_DriverClose();
  if (status != WDS_SUCCESS) {
    PlxRecordError("Failed to uninit the WDC library. Error 0x%" PRIx32 " - %s\n", status, Stat2Str(status));
  }
  return status;
}

WdStatus PLX_DeviceOpen(WdcDeviceHandle* device, uint32_t vendor_id, uint32_t device_id, uint32_t card_index,
                        int32_t master) {
  if (device == nullptr) {
    PlxRecordError("PLX_DeviceOpen: NULL device handle pointer\n");
    return kPlxInvalidParameter;
  }
  *device = nullptr;
  WdcPciScanResult scan;
  uint32_t found = 0;
  // On failure scan_devices has already recorded the error text under this function's name.
  if (WdStatus status = scan_devices(vendor_id, device_id, &scan, &found, "PLX_DeviceOpen"); status != WDS_SUCCESS)
    return status;
  // card_index is 0-based. With two cards found, index 1 opens the second card and index 2 fails
  // with kPlxDeviceNotFound.
  if (found == 0 || card_index >= found) {
    PlxRecordError("PLX_DeviceOpen: No matching PLX device was found for search criteria (Vendor ID 0x%" PRIX32
                   ", Device ID 0x%" PRIX32 ", Card Nmuber %" PRId32 ")\n",
                   vendor_id, device_id, static_cast<int32_t>(card_index));
    return kPlxDeviceNotFound;
  }
  return PLX_DeviceOpenBySlot(device, scan.slots[card_index], master);
}

WdStatus PLX_DeviceOpenBySlot(WdcDeviceHandle* device, PciCardSlot slot, int32_t master) {
  if (device == nullptr) {
    PlxRecordError("PLX_DeviceOpenBySlot: NULL device handle pointer\n");
    return kPlxInvalidParameter;
  }
  *device = nullptr;
  WdcPciDeviceInfo info{};
  info.slot = slot;
  // Only the slot is filled in before the query; the record the kit fills is what
  // WDC_PciDeviceOpen receives below.
  WdStatus status = WDC_PciGetDeviceInfo(&info);
  if (status != WDS_SUCCESS) {
    PlxRecordError("PLX_DeviceOpenBySlot: Failed retrieving the device's resources information.\nError 0x%" PRIx32
                   " - %s\n",
                   status, Stat2Str(status));
    return status;
  }
  // Allocated before the kit open because it is handed to the kit as the device's context.
  PlxDeviceContext* context = allocate_context();
  if (context == nullptr) {
    PlxRecordError("PLX_DeviceOpenBySlot: Failed allocating memory for PLX device context\n");
    return kPlxNoResources;
  }
  WdcDeviceHandle opened = nullptr;
  status = WDC_PciDeviceOpen(&opened, &info, context);
  if (status != WDS_SUCCESS) {
    PlxRecordError("Failed opening a WDC device handle. Error 0x%" PRIx32 " - %s\n", status, Stat2Str(status));
  } else {
    context->vendor_id = opened->vendor_id;
    context->device_id = opened->device_id;
    // A handle with no active memory or I/O space is treated as a failed open and closed below.
    if (PlxDeviceHasActiveSpace(opened) == 0) {
      PlxRecordError("Device does not have any active memory or I/O address spaces\n");
      status = kPlxInvalidParameter;
    }
  }
  if (status != WDS_SUCCESS) {
    // The caller never sees this handle: close it (which frees the context)
    // or, when the kit gave none, free the context here.
    if (opened != nullptr) {
      PLX_DeviceClose(opened);
    } else {
      delete context;
    }
    return status;
  }
  // Runs only after every check has passed, and *device is set after it, so the caller never
  // receives a handle whose context is half set up.
  PlxDeviceInitRegs(opened, context, master);
  *device = opened;
  PlxTrace("PLX_DeviceOpenBySlot: Opened a PLX device (handle 0x%s)\n", FormatPointer(opened).text);
  return WDS_SUCCESS;
}

int PlxDeviceHasActiveSpace(WdcDeviceHandle device) {
  // Bounded by both the device's count and WDC_MAX_ADDR_SPACES.
  for (uint32_t space = 0; space < device->num_spaces && space < WDC_MAX_ADDR_SPACES; ++space) {
    if (WDC_AddrSpaceIsActive(device, space) != 0) return 1;
  }
  return 0;
}

void PlxDeviceInitRegs(WdcDeviceHandle device, PlxDeviceContext* context, int32_t master) {
  if (PlxOpenDeviceId != 0) {
    // For example, options 0x10 choose space 0 and options 0 choose space 1. If the chosen space
    // is not present, the other one is taken without checking it.
    plx_reg_adr_space = (PlxOpenOptions & kPlxOptionRegsInSpace0) != 0 ? 0 : 1;
    if (!space_present(device, static_cast<uint32_t>(plx_reg_adr_space))) {
      plx_reg_adr_space = plx_reg_adr_space == 0 ? 1 : 0;
    }
  }
  context->master = master;
  // The master flag selects the offset set that later code reads from the context. A 9054 gets
  // INTCSR 0x68 and CNTRL 0x6C; a 9050 gets 0x4C and 0x50.
  if (master != 0) {
    context->intcsr_offset = kP9054Intcsr;
    context->cntrl_offset = kP9054Cntrl;
    context->prot_area_offset = kP9054ProtArea;
    context->las0ba_offset = kP9054Las0ba;
    uint32_t intcsr = 0;
    // Read-modify-write: bit 12 is cleared only when the read succeeds, so a failed read never
    // writes a guessed value back.
    if (WDC_ReadAddr32(device, 0, kP9054Intcsr, &intcsr) == WDS_SUCCESS) {
      WDC_WriteAddr32(device, 0, kP9054Intcsr, intcsr & ~kP9054IntcsrBit12);
    }
  } else {
    context->intcsr_offset = kP9050Intcsr;
    context->cntrl_offset = kP9050Cntrl;
    context->prot_area_offset = kP9050ProtArea;
    context->las0ba_offset = kP9050Las0ba;
  }
}

void PLX_DeviceClose(WdcDeviceHandle device) {
  // The trace comes before the null check, so a null handle is still traced, as all zeros.
  PlxTrace("PLX_DeviceClose entered. Device handle: 0x%s\n", FormatPointer(device).text);
  if (device == nullptr) {
    PlxRecordError("PLX_DeviceClose: Error - NULL device handle\n");
    return;
  }
  // The context is fetched before the kit close, because the handle must not be used once
  // WDC_PciDeviceClose has run.
  auto* context = static_cast<PlxDeviceContext*>(WDC_GetDevContext(device));
  // Interrupts are disabled first so that no interrupt commands or callbacks run on a context
  // about to be freed. The close continues even when the disable fails.
  if (WDC_IntIsEnabled(device) != 0) {
    WdStatus status = PLX_IntDisable(device);
    if (status != WDS_SUCCESS) {
      PlxRecordError("Failed disabling interrupts. Error 0x%" PRIx32 " - %s\n", status, Stat2Str(status));
    }
  }
  WdStatus status = WDC_PciDeviceClose(device);
  if (status != WDS_SUCCESS) {
    PlxRecordError("Failed closing a WDC device handle (0x%s). Error 0x%" PRIx32 " - %s\n", FormatPointer(device).text,
                   status, Stat2Str(status));
  }
  if (context != nullptr) {
    // PLX_IntDisable normally releases the array and leaves the pointer null, which makes this
    // delete[] a no-op. It frees an array left behind, for example when a handler's own disable
    // was refused.
    delete[] context->int_commands;
    delete context;
  }
}

int32_t PLX_IsMaster(WdcDeviceHandle device) {
  if (device == nullptr) return 0;
  const auto* context = static_cast<const PlxDeviceContext*>(WDC_GetDevContext(device));
  return context == nullptr ? 0 : context->master;
}

int P9050_Open(WdcDeviceHandle* device, uint32_t vendor_id, uint32_t device_id, uint32_t card_index, uint32_t options) {
  // The status is reduced to 1 or 0, so the cause of a failure is found only in the last-error
  // text.
  return open_wrapper(device, vendor_id, device_id, card_index, options, 0) == WDS_SUCCESS ? 1 : 0;
}

WdStatus P9050_OpenAt(WdcDeviceHandle* device, uint32_t vendor_id, uint32_t device_id, const PciCardSlot& slot,
                      uint32_t options) {
  if (device == nullptr) {
    PlxRecordError("P9050_OpenAt: NULL device handle pointer\n");
    return kPlxInvalidParameter;
  }
  *device = nullptr;
  // Set before the scan, so even a failed search has already replaced the process-wide options.
  set_open_options(vendor_id, device_id, options);
  WdcPciScanResult scan;
  uint32_t found = 0;
  if (WdStatus status = scan_devices(vendor_id, device_id, &scan, &found, "P9050_OpenAt"); status != WDS_SUCCESS)
    return status;
  // found is already clamped. A slot matches only when bus, slot and function all agree.
  for (uint32_t i = 0; i < found; ++i) {
    const PciCardSlot& s = scan.slots[i];
    if (s.bus == slot.bus && s.slot == slot.slot && s.function == slot.function)
      return PLX_DeviceOpenBySlot(device, slot, 0);
  }
  PlxRecordError("P9050_OpenAt: No matching PLX device was found in bus %" PRIu32 ", slot %" PRIu32
                 ", function %" PRIu32 " (Vendor ID 0x%" PRIX32 ", Device ID 0x%" PRIX32 ")\n",
                 slot.bus, slot.slot, slot.function, vendor_id, device_id);
  return kPlxDeviceNotFound;
}

int P9050_Open_diag(WdcDeviceHandle* device, uint32_t vendor_id, uint32_t device_id, uint32_t card_index,
                    uint32_t options) {
  // Behaves exactly like P9050_Open.
  return open_wrapper(device, vendor_id, device_id, card_index, options, 0) == WDS_SUCCESS ? 1 : 0;
}

int P9054_Open(WdcDeviceHandle* device, uint32_t vendor_id, uint32_t device_id, uint32_t card_index, uint32_t options) {
  return open_wrapper(device, vendor_id, device_id, card_index, options, 1) == WDS_SUCCESS ? 1 : 0;
}

int P9050_IsAddrSpaceActive(WdcDeviceHandle device, uint32_t space) {
  if (device == nullptr || space >= device->num_spaces || space >= WDC_MAX_ADDR_SPACES) return 0;
  const WdcAddrSpace& s = device->spaces[space];
  // Either address counts, so a memory space with only a kernel address is reported active here,
  // unlike space_present.
  return s.user_addr != 0 || s.kernel_addr != 0 ? 1 : 0;
}

uint32_t P9050_ReadPCIReg(WdcDeviceHandle device, uint32_t offset) {
  uint32_t value = 0;
  // A failed read and a register that really holds 0xFFFFFFFF return the same value.
  return WDC_PciReadCfg32(device, offset, &value) == WDS_SUCCESS ? value : 0xFFFFFFFFu;
}

WdStatus P9050_WritePCIReg(WdcDeviceHandle device, uint32_t offset, uint32_t value) {
  return WDC_PciWriteCfg32(device, offset, value);
}

uint32_t P9050_ReadReg(WdcDeviceHandle device, uint32_t offset) {
  uint32_t value = 0;
  // Always address space 0, whichever space plx_reg_adr_space names.
  return WDC_ReadAddr32(device, 0, offset, &value) == WDS_SUCCESS ? value : 0xFFFFFFFFu;
}

int PlxCheckHandle(WdcDeviceHandle device, const char* function) {
  if (device != nullptr && WDC_GetDevContext(device) != nullptr) return 1;
  // For a valid handle whose context is missing, this writes, for example, "PLX_GetNumAddrSpaces:
  // NULL device context".
  PlxRecordError("%s: NULL device %s\n", function, device == nullptr ? "handle" : "context");
  return 0;
}

}  // namespace hw

// PCI bridge library: the system's layer over the kit for opening PCI cards
// and for the register sets of the PLX PCI 9050 (target) and PCI 9054 (bus
// master) bridges. This header holds its base: the kit's driver, device open
// and close, the per-device context, the bridge register offsets, small
// configuration-space and register wrappers, and the library's last-error
// text.
//
// Every function that can fail returns a kit status (0 success); a status a
// kit call returns is passed on unchanged. Each failure formats one message
// into the library's one last-error text (PLX_GetLastErr). Nothing here is
// thread-safe: calls come from one thread at a time.
//
// Built once per kernel-address width (hardware64, hardware32).
#pragma once

#include <cstdint>
#include <mutex>

#include "platform/kit/kit.h"
#include "platform/runtime/forks.h"

namespace hw {

// ---- Status values the library produces itself ----------------------------

inline constexpr WdStatus kPlxNoResources = WDS_NO_RESOURCES;            // 0x20000005
inline constexpr WdStatus kPlxDeviceNotFound = WDS_DEVICE_NOT_FOUND;     // 0x2000000F
inline constexpr WdStatus kPlxAlreadyDone = WDS_ALREADY_DONE;            // 0x20000011
inline constexpr WdStatus kPlxInvalidParameter = WDS_INVALID_PARAMETER;  // 0x2000001B
inline constexpr WdStatus kPlxFailed = WDS_FAILED;                       // 0x20000020
static_assert(kPlxNoResources == 0x20000005u && kPlxDeviceNotFound == 0x2000000Fu && kPlxAlreadyDone == 0x20000011u &&
              kPlxInvalidParameter == 0x2000001Bu && kPlxFailed == 0x20000020u);

// ---- Bridge registers (offsets in address space 0) -------------------------

inline constexpr uint32_t kP9054Intcsr = 0x68, kP9054Cntrl = 0x6C, kP9054ProtArea = 0x0E, kP9054Las0ba = 0x04;
inline constexpr uint32_t kP9050Intcsr = 0x4C, kP9050Cntrl = 0x50, kP9050ProtArea = 0x4E, kP9050Las0ba = 0x14;
// INTCSR bit that a master open clears.
inline constexpr uint32_t kP9054IntcsrBit12 = 0x1000;

inline constexpr uint32_t kPlxVendorId = 0x10B5;
// Open option: the bridge registers are expected in address space 0.
inline constexpr uint32_t kPlxOptionRegsInSpace0 = 0x10;

// ---- Per-device context ----------------------------------------------------

struct PlxIntResult;
struct PlxDmaRecord;
// The caller's interrupt handler: the device handle and the interrupt result.
using PlxIntHandler = void (*)(WdcDeviceHandle device, PlxIntResult* result);
// The caller's event handler: the device handle and the kit's event action.
using PlxEventHandler = void (*)(WdcDeviceHandle device, uint32_t action);

// One per open device: allocated zeroed by PLX_DeviceOpenBySlot, handed to
// the kit as the device's context (found again with WDC_GetDevContext), freed
// by PLX_DeviceClose.
struct PlxDeviceContext {
  uint32_t vendor_id;  // copied from the kit's device record at open
  uint32_t device_id;
  int32_t master;  // 1: PCI 9054 register set; 0: PCI 9050 register set
  // Interrupt transfer commands while interrupts are enabled, else nullptr;
  // owned by the context, allocated with new[] and released with delete[].
  WdTransferCmd* int_commands;
  uint8_t intcsr_index;  // entry of int_commands that reads INTCSR
  uint8_t dmacsr_index;  // entry that reads DMACSR (master only)
  PlxIntHandler int_handler;
  PlxEventHandler event_handler;
  // Record of the most recent successful DMA open. The DMA interrupt handler
  // syncs it on the kit's thread: it is set, cleared and synced under
  // dma_mutex, so that a close waits for a sync under way.
  PlxDmaRecord* dma;
  std::mutex dma_mutex;
  platform::ForkGuard dma_fork_guard{dma_mutex};
  uint32_t intcsr_offset;
  uint32_t cntrl_offset;
  uint32_t prot_area_offset;
  uint32_t las0ba_offset;
};

// ---- Open options (process-wide, set by the open wrappers) -----------------

// Options argument of the last P9050_Open, P9050_Open_diag or P9054_Open.
extern uint32_t PlxOpenOptions;
// Device id of that open when its vendor id is 0x10B5, else 0.
extern uint32_t PlxOpenDeviceId;
// Address space (0 or 1) holding the bridge registers, settled at device
// set-up when PlxOpenDeviceId is not 0. Informational: every register access
// of the library uses address space 0.
extern int32_t plx_reg_adr_space;

// ---- Interface ---------------------------------------------------------------

WdStatus PLX_LibInit();
WdStatus PLX_LibUninit();

// Opens the card_index-th device (0-based, in scan order) of the vendor and
// device id. `device` is nullptr after every failed open.
WdStatus PLX_DeviceOpen(WdcDeviceHandle* device, uint32_t vendor_id, uint32_t device_id, uint32_t card_index,
                        int32_t master);
// Opens the device in `slot`. `device` is nullptr after every failed open.
WdStatus PLX_DeviceOpenBySlot(WdcDeviceHandle* device, PciCardSlot slot, int32_t master);
// Closes the device and frees its context; always completes. The handle is
// invalid afterwards.
void PLX_DeviceClose(WdcDeviceHandle device);
// The context's master flag; 0 for a null handle or a handle without context.
int32_t PLX_IsMaster(WdcDeviceHandle device);

// Open wrappers: 1 opened, 0 failed. Each sets PlxOpenDeviceId and
// PlxOpenOptions first. P9050_Open and P9050_Open_diag open with the PCI 9050
// register set, P9054_Open with the PCI 9054 set.
int P9050_Open(WdcDeviceHandle* device, uint32_t vendor_id, uint32_t device_id, uint32_t card_index, uint32_t options);
int P9050_Open_diag(WdcDeviceHandle* device, uint32_t vendor_id, uint32_t device_id, uint32_t card_index,
                    uint32_t options);
int P9054_Open(WdcDeviceHandle* device, uint32_t vendor_id, uint32_t device_id, uint32_t card_index, uint32_t options);
// Opens the device in `slot` as P9050_Open opens the card_index-th one (it
// sets the open options and takes the PCI 9050 register set), when a device
// of the vendor and device id sits in that slot now: a card index is the
// position in one scan of the bus and names another card in the next scan
// once a card has come or gone, a slot names the place. kPlxDeviceNotFound,
// with its last-error text, when no such device is there; `device` is
// nullptr after every failed open.
WdStatus P9050_OpenAt(WdcDeviceHandle* device, uint32_t vendor_id, uint32_t device_id, const PciCardSlot& slot,
                      uint32_t options);

// The last-error text (at most 254 characters); never cleared.
const char* PLX_GetLastErr();

// 1 when the space exists and has a user-mode address or a kernel address or
// port; 0 otherwise (null handle, number at or beyond the device's spaces).
int P9050_IsAddrSpaceActive(WdcDeviceHandle device, uint32_t space);
// 32-bit configuration register; 0xFFFFFFFF (what a master abort reads) when
// the read fails.
uint32_t P9050_ReadPCIReg(WdcDeviceHandle device, uint32_t offset);
WdStatus P9050_WritePCIReg(WdcDeviceHandle device, uint32_t offset, uint32_t value);
// 32-bit register of address space 0; 0xFFFFFFFF when the read fails.
uint32_t P9050_ReadReg(WdcDeviceHandle device, uint32_t offset);

// Part of the interrupt layer that the close needs: disables the device's
// interrupts on the board and in the kit and releases the command array.
WdStatus PLX_IntDisable(WdcDeviceHandle device);

// ---- Internal, shared by the rest of the bridge library --------------------

// Formats into the last-error text (cut at 254 characters).
void PlxRecordError(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Trace hook: receives entry texts; discarded unless a sink is set.
void PlxTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
// 1 when the handle is not null and the kit holds a context for it; else
// records "<function>: NULL device handle|context" and returns 0.
int PlxCheckHandle(WdcDeviceHandle device, const char* function);
// 1 when the kit reports one of the device's address spaces active.
int PlxDeviceHasActiveSpace(WdcDeviceHandle device);
// Device set-up after open: register-space choice, master flag and register
// offsets in the context, and on a master INTCSR bit 12 cleared.
void PlxDeviceInitRegs(WdcDeviceHandle device, PlxDeviceContext* context, int32_t master);

// A pointer as upper-case hexadecimal, zero-padded to the pointer width
// (the form of the messages' "0x%p").
struct PointerText {
  char text[2 * sizeof(void*) + 1];
};
PointerText FormatPointer(const void* pointer);

// ---- Seams for tests ---------------------------------------------------------

// Receives every trace text, formatted; nullptr discards them (the default).
// (A context allocation fails as if memory were exhausted while the fault
// point kPlxContext is armed.)
using PlxTraceSink = void (*)(const char* text);
void PlxSetTraceSink(PlxTraceSink sink);

}  // namespace hw

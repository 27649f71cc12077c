/*
 * Kit layer: the PCI access kit and its kernel driver as the hardware code of
 * the library sees them.
 *
 * A C-compatible interface with two faces:
 *  - the kit's user-mode library (WDC_* calls): driver open and close, PCI
 *    scan, device open and close with the device record, address-space and
 *    configuration-space access, interrupts, events and DMA buffer locks;
 *  - the kernel driver reached directly: open the driver device, send it a
 *    request record (version, PCI scan, PCI configuration access, transfer).
 *
 * Memory-mapped windows (the user-mode addresses in the device record) are
 * reached only through the WdWindow* accessors below, never by raw pointer.
 *
 * Every refusal of every entry says why: a call that does not do what it was
 * asked (a failure status, WD_NO_DRIVER_HANDLE, a 0 or NULL that stands for a
 * handle it does not know, a block access refused) sets the last error of
 * the backend in use (platform::kit::Backend::last_error(), backend.h) to a
 * text naming the entry and the reason, or the file, right or driver where
 * the backend refused; the Linux backend also says each text once on stderr.
 * A call that succeeds leaves the last error as it was. The single-word
 * window accessors of a real window make no check at all (see below).
 *
 * The kernel-address width is fixed per build of this layer by
 * MRZ_KERNEL_ADDR_BITS (64 or 32). It selects the request codes and the width
 * of kernel addresses and ports in the records. Both record sets are always
 * declared (suffix 64 / 32); the unsuffixed names are the build's own.
 *
 * Nothing here is exported from a shared library.
 */
#ifndef MRZ_PLATFORM_KIT_KIT_H
#define MRZ_PLATFORM_KIT_KIT_H

#include <stddef.h>
#include <stdint.h>

#include "platform/kit/records.h"

#if !defined(MRZ_KERNEL_ADDR_BITS)
#error "MRZ_KERNEL_ADDR_BITS must be defined (32 or 64); link kit64 or kit32"
#elif MRZ_KERNEL_ADDR_BITS != 64 && MRZ_KERNEL_ADDR_BITS != 32
#error "MRZ_KERNEL_ADDR_BITS must be 32 or 64"
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Widths ------------------------------------------------------------- */

#if MRZ_KERNEL_ADDR_BITS == 64
typedef uint64_t WdKernelAddr;
#else
typedef uint32_t WdKernelAddr;
#endif

#if MRZ_KERNEL_ADDR_BITS == 64
#define WD_REQ_VERSION WD_REQ64_VERSION
#define WD_REQ_PCI_CONFIG WD_REQ64_PCI_CONFIG
#define WD_REQ_TRANSFER WD_REQ64_TRANSFER
#define WD_REQ_PCI_SCAN WD_REQ64_PCI_SCAN
#else
#define WD_REQ_VERSION WD_REQ32_VERSION
#define WD_REQ_PCI_CONFIG WD_REQ32_PCI_CONFIG
#define WD_REQ_TRANSFER WD_REQ32_TRANSFER
#define WD_REQ_PCI_SCAN WD_REQ32_PCI_SCAN
#endif

#if MRZ_KERNEL_ADDR_BITS == 64
typedef WdTransferRequest64 WdTransferRequest;
#else
typedef WdTransferRequest32 WdTransferRequest;
#endif

/* ---- The driver device -------------------------------------------------- */

/* Handle of the open driver device; WD_NO_DRIVER_HANDLE (-1) when not open. */
typedef intptr_t WdDriverHandle;
#define WD_NO_DRIVER_HANDLE ((WdDriverHandle)-1)

/* Opens the kernel driver's device; WD_NO_DRIVER_HANDLE when there is none. */
WdDriverHandle WdOpenDriverDevice(void);
/* Closes a handle from WdOpenDriverDevice (not the kit's own handle). */
void WdCloseDriverDevice(WdDriverHandle handle);
/* Sends one request record to the driver, which reads and writes it in place.
 * An unknown handle or code, a NULL record, a size that does not fit the code
 * or a transfer outside the windows of known devices leaves the record as it
 * was and returns an error status. */
WdStatus WdSendRequest(WdDriverHandle handle, uint32_t code, void* record, uint32_t record_size);

/* ---- Kit device record -------------------------------------------------- */

#define WDC_MAX_ADDR_SPACES 6
#define WDC_MAX_ITEMS 8

typedef struct WdcAddrSpace {
  uint32_t number;     /* address-space (BAR) number */
  uint32_t is_memory;  /* non-zero memory space, 0 I/O space */
  uint32_t item_index; /* resource item describing the space */
  uint32_t reserved;
  uint64_t size;            /* bytes */
  WdKernelAddr kernel_addr; /* kernel address of a memory space or I/O port base */
  uintptr_t user_addr;      /* user-mode address of a mapped memory space, else 0 */
} WdcAddrSpace;
MRZ_KIT_STATIC_ASSERT(offsetof(WdcAddrSpace, is_memory) == 4, "space: memory flag");
MRZ_KIT_STATIC_ASSERT(offsetof(WdcAddrSpace, item_index) == 8, "space: item index");
MRZ_KIT_STATIC_ASSERT(offsetof(WdcAddrSpace, size) == 16, "space: size");
MRZ_KIT_STATIC_ASSERT(offsetof(WdcAddrSpace, kernel_addr) == 24, "space: kernel address");
MRZ_KIT_STATIC_ASSERT(offsetof(WdcAddrSpace, user_addr) ==
                          (MRZ_KERNEL_ADDR_BITS == 64 ? 32 : (sizeof(void*) == 8 ? 32 : 28)),
                      "space: user-mode address");

/* One resource of a device as the bus reports it. */
enum { WDC_ITEM_NONE = 0, WDC_ITEM_MEMORY = 1, WDC_ITEM_IO = 2, WDC_ITEM_INTERRUPT = 3 };
typedef struct WdcResourceItem {
  uint32_t kind;   /* WDC_ITEM_* */
  uint32_t bar;    /* address-space number of a memory or I/O item */
  uint64_t start;  /* physical address or port; interrupt line */
  uint64_t length; /* bytes */
} WdcResourceItem;
MRZ_KIT_STATIC_ASSERT(sizeof(WdcResourceItem) == 24, "resource item size");

/* Device information: the slot (input) and the resources the bus reports. */
typedef struct WdcPciDeviceInfo {
  PciCardSlot slot;
  uint32_t num_items;
  WdcResourceItem items[WDC_MAX_ITEMS];
} WdcPciDeviceInfo;

typedef struct WdcInterruptRecord {
  uint32_t count;   /* interrupts received */
  uint32_t lost;    /* interrupts lost */
  uint32_t stopped; /* waiting for interrupts was stopped */
  uint32_t enabled;
} WdcInterruptRecord;

typedef struct WdcDeviceRecord {
  uint32_t vendor_id;
  uint32_t device_id;
  PciCardSlot slot;
  uint32_t num_spaces;
  WdcAddrSpace spaces[WDC_MAX_ADDR_SPACES];
  uint32_t num_items;
  uint32_t reserved;
  WdcResourceItem items[WDC_MAX_ITEMS];
  WdcInterruptRecord interrupt;
  void* context;
} WdcDeviceRecord;
MRZ_KIT_STATIC_ASSERT(offsetof(WdcDeviceRecord, device_id) == 4, "device record: device id");
MRZ_KIT_STATIC_ASSERT(offsetof(WdcDeviceRecord, slot) == 8, "device record: slot");
MRZ_KIT_STATIC_ASSERT(offsetof(WdcDeviceRecord, num_spaces) == 20, "device record: space count");
MRZ_KIT_STATIC_ASSERT(offsetof(WdcDeviceRecord, spaces) == 24, "device record: descriptors");

/* A device handle points at the kit's record of the open device. */
typedef WdcDeviceRecord* WdcDeviceHandle;

/* Bus scan result. */
typedef struct WdcPciScanResult {
  uint32_t found;
  WdPciId ids[WD_PCI_SCAN_MAX];
  PciCardSlot slots[WD_PCI_SCAN_MAX];
} WdcPciScanResult;
MRZ_KIT_STATIC_ASSERT(offsetof(WdcPciScanResult, ids) == 4, "scan result: ids");
MRZ_KIT_STATIC_ASSERT(offsetof(WdcPciScanResult, slots) == 804, "scan result: slots");

/* ---- Kit library ------------------------------------------------------- */

WdStatus WDC_SetDebugOptions(uint32_t options, const char* debug_file);
WdStatus WDC_DriverOpen(void);
WdStatus WDC_DriverClose(void);
/* The kit's handle of its driver; WD_NO_DRIVER_HANDLE while not open. */
WdDriverHandle WDC_GetWDHandle(void);
/* Waits; under the emulator on the virtual clock. */
WdStatus WDC_Sleep(uint32_t microseconds, uint32_t options);

WdStatus WDC_PciScanDevices(uint32_t vendor_id, uint32_t device_id, WdcPciScanResult* result);
WdStatus WDC_PciGetDeviceInfo(WdcPciDeviceInfo* info);
WdStatus WDC_PciDeviceOpen(WdcDeviceHandle* handle, const WdcPciDeviceInfo* info, void* context);
WdStatus WDC_PciDeviceClose(WdcDeviceHandle handle);
/* Non-zero when the space exists and is mapped or has a port base. */
int WDC_AddrSpaceIsActive(WdcDeviceHandle handle, uint32_t space);
void* WDC_GetDevContext(WdcDeviceHandle handle);

/* A device handle reaches the device it opened and no other. Once that
 * device has left (taken out, or another device put in its slot), every
 * access through the handle is refused as the accesses of its address spaces
 * are, and reaches nothing: the configuration accesses, the interrupt enable
 * and the DMA locks with WDS_DEVICE_NOT_FOUND. What answers from the kit's
 * own record of the handle (WDC_AddrSpaceIsActive, WDC_GetDevContext, the
 * queries and waits) answers as before, and the close, the interrupt disable
 * and the event unregistration still release what the handle holds. */
WdStatus WDC_PciReadCfg8(WdcDeviceHandle handle, uint32_t offset, uint8_t* value);
WdStatus WDC_PciReadCfg16(WdcDeviceHandle handle, uint32_t offset, uint16_t* value);
WdStatus WDC_PciReadCfg32(WdcDeviceHandle handle, uint32_t offset, uint32_t* value);
WdStatus WDC_PciWriteCfg8(WdcDeviceHandle handle, uint32_t offset, uint8_t value);
WdStatus WDC_PciWriteCfg16(WdcDeviceHandle handle, uint32_t offset, uint16_t value);
WdStatus WDC_PciWriteCfg32(WdcDeviceHandle handle, uint32_t offset, uint32_t value);

/* Accesses at an offset inside one address space of an open device: an
 * access that does not lie wholly inside the space is refused
 * (WDS_OUT_OF_RANGE), and so is an 8-byte access of an I/O space (a port
 * takes 1, 2 or 4 bytes: WDS_INVALID_PARAMETER). */
WdStatus WDC_ReadAddr8(WdcDeviceHandle handle, uint32_t space, WdKernelAddr offset, uint8_t* value);
WdStatus WDC_ReadAddr16(WdcDeviceHandle handle, uint32_t space, WdKernelAddr offset, uint16_t* value);
WdStatus WDC_ReadAddr32(WdcDeviceHandle handle, uint32_t space, WdKernelAddr offset, uint32_t* value);
WdStatus WDC_ReadAddr64(WdcDeviceHandle handle, uint32_t space, WdKernelAddr offset, uint64_t* value);
WdStatus WDC_WriteAddr8(WdcDeviceHandle handle, uint32_t space, WdKernelAddr offset, uint8_t value);
WdStatus WDC_WriteAddr16(WdcDeviceHandle handle, uint32_t space, WdKernelAddr offset, uint16_t value);
WdStatus WDC_WriteAddr32(WdcDeviceHandle handle, uint32_t space, WdKernelAddr offset, uint32_t value);
WdStatus WDC_WriteAddr64(WdcDeviceHandle handle, uint32_t space, WdKernelAddr offset, uint64_t value);

/* Access width of a block access. */
typedef uint32_t WdcAddrMode;
enum { WDC_MODE_8 = 1, WDC_MODE_16 = 2, WDC_MODE_32 = 4, WDC_MODE_64 = 8 };
/* Options of a block access: keep the address (no auto-increment). Every
 * access of a block has the block's width: a block of 32-bit words in
 * memory goes to the backend as one block transfer, every other block one
 * unit at a time. A block of no bytes makes no access and succeeds, in every
 * width (its handle, space and offset checked all the same). */
enum { WDC_BLOCK_NO_INCREMENT = 0x1 };
WdStatus WDC_ReadAddrBlock(WdcDeviceHandle handle, uint32_t space, WdKernelAddr offset, uint32_t bytes, void* buffer,
                           WdcAddrMode mode, uint32_t options);
WdStatus WDC_WriteAddrBlock(WdcDeviceHandle handle, uint32_t space, WdKernelAddr offset, uint32_t bytes,
                            const void* buffer, WdcAddrMode mode, uint32_t options);

/* Interrupts and events.
 *
 * Interrupts: WDC_IntEnable fails, and enables nothing, when the device's
 * backend cannot deliver its interrupts (the Linux backend for a device not
 * bound to uio_pci_generic: WDS_NOT_SUPPORTED). Otherwise it starts one
 * dispatcher thread for the device. It
 * sleeps until the device's interrupt line is active, then runs the transfer
 * commands on its own copy of them: reads take their value, a mask command
 * decides on the value just read whether the interrupt is the device's (when
 * it is not, the rest is skipped and nothing is counted or called), writes
 * write. With WD_INT_COPY_BACK in the options the values read are copied back
 * into the caller's array; then the device's interrupt record (count, lost,
 * stopped) is updated and the handler called, on the dispatcher thread (the
 * acknowledge and the handler run in turn, so no interrupt is lost; the
 * lost count stays 0 and "stopped" is set by the disable). The
 * caller's array must stay valid until the disable (or the device close)
 * returned. WDC_IntDisable stops and joins the thread before it returns;
 * called from the handler itself it returns WDS_IN_OWN_CALLBACK and changes
 * nothing. A device close stops the thread too (from the handler it lets the
 * thread end once the handler returns). Several openings of one device may
 * have its interrupts enabled (handles of one program, or programs): each
 * gets every interrupt, and the disable or close of one leaves the others'
 * coming; the backend masks the device's interrupt only at the last.
 *
 * Events: WDC_EventRegister starts one event thread for the device that
 * delivers the actions posted with WdcRaiseEvent when they are among the
 * registered ones. Unregister and close stop it as the interrupt disable
 * does. */
typedef struct WdTransferCmd {
  uint64_t address; /* port or kernel address */
  uint32_t command; /* WdTransferCommand */
  uint32_t reserved;
  uint64_t data; /* value written, value read (copied back), or the mask */
} WdTransferCmd;
enum { WD_INT_COPY_BACK = 0x2 };
typedef void (*WdcIntHandler)(void* data);
/* What an event handler receives. */
typedef struct WdcEvent {
  uint32_t action; /* the event's action bit */
  uint32_t vendor_id;
  uint32_t device_id;
  PciCardSlot slot;
} WdcEvent;
typedef void (*WdcEventHandler)(WdcEvent* event, void* data);
WdStatus WDC_IntEnable(WdcDeviceHandle handle, WdTransferCmd* commands, uint32_t num_commands, uint32_t options,
                       WdcIntHandler handler, void* data, int kernel_plugin);
WdStatus WDC_IntDisable(WdcDeviceHandle handle);
int WDC_IntIsEnabled(WdcDeviceHandle handle);
WdStatus WDC_EventRegister(WdcDeviceHandle handle, uint32_t actions, WdcEventHandler handler, void* data,
                           int kernel_plugin);
WdStatus WDC_EventUnregister(WdcDeviceHandle handle);
int WDC_EventIsRegistered(WdcDeviceHandle handle);

/* Test seams.
 * WdcRaiseEvent posts an event to the device's event thread: WDS_SUCCESS
 * when it was posted, WDS_INVALID_PARAMETER when no events are registered or
 * the action is not among the registered ones (nothing is posted),
 * WDS_INVALID_HANDLE for a handle that is not open.
 * WdcWaitInterrupts and WdcWaitEvents wait (in real time, at most
 * timeout_ms) until the handler has returned `count` times since the enable
 * or registration: WDS_SUCCESS, WDS_TIMEOUT, or WDS_INVALID_PARAMETER when
 * nothing is enabled or registered. */
WdStatus WdcRaiseEvent(WdcDeviceHandle handle, uint32_t action);
WdStatus WdcWaitInterrupts(WdcDeviceHandle handle, uint32_t count, uint32_t timeout_ms);
WdStatus WdcWaitEvents(WdcDeviceHandle handle, uint32_t count, uint32_t timeout_ms);

/* DMA buffer locks. A lock describes the buffer page by page with the bus
 * addresses a device would use, as the device's backend gives them. On the
 * emulated bus each page gets its own made-up bus address in the kit's
 * translation table (platform/kit/dma_memory.h), not contiguous with its
 * neighbours; with WD_DMA_ADDRESS_64 every other page lies above 4 GB,
 * without it all lie below. A contiguous lock is one page. The Linux backend
 * refuses every lock (WDS_NOT_SUPPORTED): DMA into host memory needs an IOMMU
 * mapping it does not set up. A NULL buffer or 0 bytes is refused. The sync
 * calls are fences (counted). */
enum {
  WD_DMA_KERNEL_BUFFER_ALLOC = 0x01,
  WD_DMA_FROM_DEVICE = 0x20,
  WD_DMA_TO_DEVICE = 0x40,
  WD_DMA_ADDRESS_64 = 0x80
};
typedef struct WdDmaPage {
  uint64_t physical;
  uint32_t bytes;
  uint32_t reserved;
} WdDmaPage;
typedef struct WdDmaLock {
  void* user_addr;
  uint32_t bytes;
  uint32_t options;
  uint32_t num_pages;
  uint32_t reserved;
  WdDmaPage* pages;
} WdDmaLock;
/* Locks the caller's buffer; *page_list (when not NULL) gets the page list. */
WdStatus WDC_DMASGBufLock(WdcDeviceHandle handle, void* buffer, uint32_t options, uint32_t bytes, WdDmaLock** lock,
                          WdDmaPage** page_list);
/* Allocates a zeroed, physically contiguous buffer of whole pages into
 * *buffer and locks it. A size that does not round up to whole pages in this
 * process (above 0xFFFFF000 in a 32-bit one) is refused (WDS_INVALID_PARAMETER)
 * before anything is allocated; memory that cannot be had, WDS_NO_RESOURCES. */
WdStatus WDC_DMAContigBufLock(WdcDeviceHandle handle, void** buffer, uint32_t options, uint32_t bytes,
                              WdDmaLock** lock);
WdStatus WDC_DMASyncCpu(WdDmaLock* lock);
WdStatus WDC_DMASyncIo(WdDmaLock* lock);
/* Releases a lock (and the buffer of a contiguous one). */
WdStatus WDC_DMABufUnlock(WdDmaLock* lock);

/* ---- Window accessors --------------------------------------------------- */

/* The only way to touch a user-mode address from the device record. On a
 * real device they are volatile loads and stores of their own width; the
 * copies make 32-bit accesses on the 4-aligned part of the window and 16-
 * and 8-bit ones only at an unaligned start or end. On an emulated device
 * they reach the device model.
 * The block accessors (WdWindowWrite32Block, WdWindowCopyIn, WdWindowCopyOut)
 * take the handle of the device whose window they mean and check once per
 * call that the whole run lies inside one mapped window of that device (an
 * address formed from one device's window that lands in another device's is
 * refused): otherwise they store nothing and the backend's last error says
 * so, for every refusal (a handle that names no open device, a word count
 * past SIZE_MAX / 4 included). Inside, a run reaches what the device's
 * address space reaches: on an emulated device that has left the bus,
 * nothing. A refused copy in fills the destination with 0xFF, on a real or
 * an emulated device, when its length is one a window could hold (at most
 * the largest window of the devices open); a longer one touches nothing.
 * The single-word accessors load and store at the address given, unchecked:
 * the caller keeps it inside a window. */
uint16_t WdWindowRead16(const volatile void* address);
uint32_t WdWindowRead32(const volatile void* address);
void WdWindowWrite16(volatile void* address, uint16_t value);
void WdWindowWrite32(volatile void* address, uint32_t value);
/* count 32-bit stores of words[0], words[1], ... to address, address + 4, ...
 * in this order: the same stores as count WdWindowWrite32 calls, with the
 * window looked up once for the whole run. */
void WdWindowWrite32Block(WdcDeviceHandle handle, volatile void* address, const uint32_t* words, size_t count);
void WdWindowCopyIn(WdcDeviceHandle handle, void* destination, const volatile void* window, size_t bytes);
void WdWindowCopyOut(WdcDeviceHandle handle, volatile void* window, const void* source, size_t bytes);

#ifdef __cplusplus
}
#endif

#endif /* MRZ_PLATFORM_KIT_KIT_H */

/*
 * Kit layer, the part that does not depend on the kernel-address width:
 * status values, request codes and the request records of both request sets.
 * Included by kit.h; the driver side (backends, the emulated driver) uses it
 * directly to serve either request set.
 */
#ifndef MRZ_PLATFORM_KIT_RECORDS_H
#define MRZ_PLATFORM_KIT_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define MRZ_KIT_STATIC_ASSERT(c, m) static_assert(c, m)
extern "C" {
#else
#define MRZ_KIT_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

/* ---- Status values ------------------------------------------------------ */

typedef uint32_t WdStatus;
enum {
  WDS_SUCCESS = 0,
  WDS_NO_RESOURCES = 0x20000005u,      /* "Insufficient resources" */
  WDS_DEVICE_NOT_FOUND = 0x2000000Fu,  /* "Device not found" */
  WDS_ALREADY_DONE = 0x20000011u,      /* "Operation already done" */
  WDS_INVALID_PARAMETER = 0x2000001Bu, /* "Invalid parameter" */
  WDS_FAILED = 0x20000020u,            /* "Operation failed" */
  /* Produced by this layer only. */
  WDS_INVALID_HANDLE = 0x20000100u,
  WDS_NOT_SUPPORTED = 0x20000101u,
  WDS_NO_DRIVER = 0x20000102u,
  WDS_OUT_OF_RANGE = 0x20000103u,
  WDS_UNKNOWN_REQUEST = 0x20000104u,
  WDS_IN_OWN_CALLBACK = 0x20000105u, /* a call that would wait for the callback it runs in */
  WDS_TIMEOUT = 0x20000106u,
  WDS_ACCESS_DENIED = 0x20000107u, /* a file right, a capability or the kernel's lockdown is missing */
  WDS_DEVICE_BUSY = 0x20000108u    /* another driver owns the device */
};

/* Text of a status; never NULL. */
const char* Stat2Str(WdStatus status);

/* ---- Request codes ------------------------------------------------------ */

/* Device type 0x9538, transfer method "neither" (record read and written in
 * place), any access; the 64-bit request set uses function numbers 0x400
 * higher than the 32-bit set. */
#define WD_REQUEST_CODE(function) ((uint32_t)((0x9538u << 16) | ((uint32_t)(function) << 2) | 3u))

typedef uint32_t WdRequestCode;
#define WD_REQ64_VERSION WD_REQUEST_CODE(0xD10)
#define WD_REQ64_PCI_CONFIG WD_REQUEST_CODE(0xD1A)
#define WD_REQ64_TRANSFER WD_REQUEST_CODE(0xD8C)
#define WD_REQ64_PCI_SCAN WD_REQUEST_CODE(0xDA3)
#define WD_REQ32_VERSION WD_REQUEST_CODE(0x910)
#define WD_REQ32_PCI_CONFIG WD_REQUEST_CODE(0x91A)
#define WD_REQ32_TRANSFER WD_REQUEST_CODE(0x98C)
#define WD_REQ32_PCI_SCAN WD_REQUEST_CODE(0x9A3)
MRZ_KIT_STATIC_ASSERT(WD_REQ64_VERSION == 0x95383443u, "version code, 64-bit set");
MRZ_KIT_STATIC_ASSERT(WD_REQ64_PCI_CONFIG == 0x9538346Bu, "configuration code, 64-bit set");
MRZ_KIT_STATIC_ASSERT(WD_REQ64_TRANSFER == 0x95383633u, "transfer code, 64-bit set");
MRZ_KIT_STATIC_ASSERT(WD_REQ64_PCI_SCAN == 0x9538368Fu, "scan code, 64-bit set");
MRZ_KIT_STATIC_ASSERT(WD_REQ32_VERSION == 0x95382443u, "version code, 32-bit set");
MRZ_KIT_STATIC_ASSERT(WD_REQ32_PCI_CONFIG == 0x9538246Bu, "configuration code, 32-bit set");
MRZ_KIT_STATIC_ASSERT(WD_REQ32_TRANSFER == 0x95382633u, "transfer code, 32-bit set");
MRZ_KIT_STATIC_ASSERT(WD_REQ32_PCI_SCAN == 0x9538268Fu, "scan code, 32-bit set");

/* ---- Transfer commands -------------------------------------------------- */

typedef uint32_t WdTransferCommand;
enum {
  WDT_MASK = 2, /* interrupt command: does the value belong to us */
  WDT_READ_PORT8 = 10,
  WDT_READ_PORT16 = 11,
  WDT_READ_PORT32 = 12,
  WDT_WRITE_PORT8 = 13,
  WDT_WRITE_PORT16 = 14,
  WDT_WRITE_PORT32 = 15,
  WDT_READ_MEM8 = 30,
  WDT_READ_MEM16 = 31,
  WDT_READ_MEM32 = 32,
  WDT_WRITE_MEM8 = 33,
  WDT_WRITE_MEM16 = 34,
  /* Block transfers of 32-bit words between memory and the caller's buffer
   * (data = buffer pointer, bytes a multiple of 4). Both always advance the
   * memory address; the auto-increment field is not looked at. */
  WDT_READ_MEM_BLOCK32 = 42,
  WDT_WRITE_MEM_BLOCK32 = 43
};

/* ---- Request records ---------------------------------------------------- */

typedef struct PciCardSlot {
  uint32_t bus;
  uint32_t slot;
  uint32_t function;
} PciCardSlot;
MRZ_KIT_STATIC_ASSERT(sizeof(PciCardSlot) == 12, "PciCardSlot size");
MRZ_KIT_STATIC_ASSERT(offsetof(PciCardSlot, slot) == 4, "PciCardSlot slot");
MRZ_KIT_STATIC_ASSERT(offsetof(PciCardSlot, function) == 8, "PciCardSlot function");

typedef struct WdVersionRequest {
  uint32_t version;
  char text[128];
} WdVersionRequest;
MRZ_KIT_STATIC_ASSERT(sizeof(WdVersionRequest) == 132, "WdVersionRequest size");
MRZ_KIT_STATIC_ASSERT(offsetof(WdVersionRequest, text) == 4, "WdVersionRequest text");

#define WD_PCI_SCAN_MAX 100
typedef struct WdPciId {
  uint32_t vendor_id;
  uint32_t device_id;
} WdPciId;

typedef struct WdPciScanRequest {
  uint32_t vendor_id;
  uint32_t device_id;
  uint32_t found;
  WdPciId ids[WD_PCI_SCAN_MAX];
  PciCardSlot slots[WD_PCI_SCAN_MAX];
  uint32_t options;
} WdPciScanRequest;
MRZ_KIT_STATIC_ASSERT(sizeof(WdPciScanRequest) == 2016, "WdPciScanRequest size");
MRZ_KIT_STATIC_ASSERT(offsetof(WdPciScanRequest, device_id) == 4, "scan: device id");
MRZ_KIT_STATIC_ASSERT(offsetof(WdPciScanRequest, found) == 8, "scan: found");
MRZ_KIT_STATIC_ASSERT(offsetof(WdPciScanRequest, ids) == 12, "scan: ids");
MRZ_KIT_STATIC_ASSERT(offsetof(WdPciScanRequest, slots) == 812, "scan: slots");
MRZ_KIT_STATIC_ASSERT(offsetof(WdPciScanRequest, options) == 2012, "scan: options");

/* The buffer pointer has the width of the process: 32 bytes with 32-bit
 * pointers (pointer at 12), 40 bytes with 64-bit pointers (pointer at 16). */
typedef struct WdPciConfigRequest {
  PciCardSlot slot;
  void* buffer;
  uint32_t offset;
  uint32_t bytes;
  uint32_t read;
  uint32_t result;
} WdPciConfigRequest;
MRZ_KIT_STATIC_ASSERT(offsetof(WdPciConfigRequest, buffer) == (sizeof(void*) == 8 ? 16 : 12),
                      "configuration request: buffer");
MRZ_KIT_STATIC_ASSERT(offsetof(WdPciConfigRequest, offset) == (sizeof(void*) == 8 ? 24 : 16),
                      "configuration request: offset");
MRZ_KIT_STATIC_ASSERT(offsetof(WdPciConfigRequest, bytes) == (sizeof(void*) == 8 ? 28 : 20),
                      "configuration request: bytes");
MRZ_KIT_STATIC_ASSERT(offsetof(WdPciConfigRequest, read) == (sizeof(void*) == 8 ? 32 : 24),
                      "configuration request: read flag");
MRZ_KIT_STATIC_ASSERT(offsetof(WdPciConfigRequest, result) == (sizeof(void*) == 8 ? 36 : 28),
                      "configuration request: result");
MRZ_KIT_STATIC_ASSERT(sizeof(WdPciConfigRequest) == (sizeof(void*) == 8 ? 40 : 32), "configuration request size");

/* Transfer request of the 64-bit request set. */
typedef struct WdTransferRequest64 {
  uint64_t address; /* port or memory address */
  uint32_t command; /* WdTransferCommand */
  uint32_t bytes;   /* block transfers */
  uint32_t auto_increment;
  uint32_t options;
  uint64_t data; /* value (low bytes first) or buffer pointer of a block */
} WdTransferRequest64;
MRZ_KIT_STATIC_ASSERT(sizeof(WdTransferRequest64) == 32, "transfer request size, 64-bit set");
MRZ_KIT_STATIC_ASSERT(offsetof(WdTransferRequest64, command) == 8, "transfer 64: command");
MRZ_KIT_STATIC_ASSERT(offsetof(WdTransferRequest64, bytes) == 12, "transfer 64: bytes");
MRZ_KIT_STATIC_ASSERT(offsetof(WdTransferRequest64, auto_increment) == 16, "transfer 64: auto-increment");
MRZ_KIT_STATIC_ASSERT(offsetof(WdTransferRequest64, options) == 20, "transfer 64: options");
MRZ_KIT_STATIC_ASSERT(offsetof(WdTransferRequest64, data) == 24, "transfer 64: data");

/* Transfer request of the 32-bit request set. */
typedef struct WdTransferRequest32 {
  uint32_t address;
  uint32_t command;
  uint32_t bytes;
  uint32_t auto_increment;
  uint32_t options;
  uint32_t reserved;
  uint64_t data;
} WdTransferRequest32;
MRZ_KIT_STATIC_ASSERT(sizeof(WdTransferRequest32) == 32, "transfer request size, 32-bit set");
MRZ_KIT_STATIC_ASSERT(offsetof(WdTransferRequest32, command) == 4, "transfer 32: command");
MRZ_KIT_STATIC_ASSERT(offsetof(WdTransferRequest32, bytes) == 8, "transfer 32: bytes");
MRZ_KIT_STATIC_ASSERT(offsetof(WdTransferRequest32, auto_increment) == 12, "transfer 32: auto-increment");
MRZ_KIT_STATIC_ASSERT(offsetof(WdTransferRequest32, options) == 16, "transfer 32: options");
MRZ_KIT_STATIC_ASSERT(offsetof(WdTransferRequest32, data) == 24, "transfer 32: data");

#ifdef __cplusplus
}
#endif

#endif /* MRZ_PLATFORM_KIT_RECORDS_H */

// Direct requests to the kit's kernel driver: the library-wide driver handle,
// single-transfer port I/O (the card registers when they are not
// memory-mapped), the driver-version query, and the counting that finds the
// cards on the PCI bus and tells the MRZ-400 from the ZAG cards.
//
// The request codes and record layouts are those of the build's
// kernel-address width (hardware64 / hardware32); see platform/kit/kit.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/kit/kit.h"

namespace hw {

// Port address: the kernel-address width of the build.
using PortAddr = WdKernelAddr;
static_assert(sizeof(PortAddr) * 8 == MRZ_KERNEL_ADDR_BITS);
static_assert(sizeof(WdTransferRequest) == 32 && offsetof(WdTransferRequest, data) == 24);
static_assert(offsetof(WdTransferRequest, command) == (MRZ_KERNEL_ADDR_BITS == 64 ? 8u : 4u));
static_assert(WD_REQ_TRANSFER == (MRZ_KERNEL_ADDR_BITS == 64 ? 0x95383633u : 0x95382633u));
static_assert(WD_REQ_PCI_SCAN == (MRZ_KERNEL_ADDR_BITS == 64 ? 0x9538368Fu : 0x9538268Fu));
static_assert(WD_REQ_PCI_CONFIG == (MRZ_KERNEL_ADDR_BITS == 64 ? 0x9538346Bu : 0x9538246Bu));
static_assert(WD_REQ_VERSION == (MRZ_KERNEL_ADDR_BITS == 64 ? 0x95383443u : 0x95382443u));

// PCI identification of the cards.
inline constexpr uint32_t kQwVendorId = 0x11E3;
inline constexpr uint32_t kQwDeviceId = 0x001B;
inline constexpr uint32_t kQwSubsystemDword = 0x121111E3;  // configuration dword at 0x2C
inline constexpr uint32_t kSubsystemOffset = 0x2C;
// Size of address space 1 of an MRZ-400.
inline constexpr uint64_t kMrzSpace1Size = 0x400000;
// Cards of the wanted kind that P9050_Count_ZAG_MRZ_Cards lists at most.
inline constexpr uint32_t kMaxListedCards = 4;
// Kinds of P9050_Count_ZAG_MRZ_Cards.
inline constexpr int kCardTypeZag = 0;
inline constexpr int kCardTypeMrz = 1;

// The kit's handle of its kernel driver; WD_NO_DRIVER_HANDLE (-1) when not
// open. With -1 no request is sent.
extern WdDriverHandle qw_hWD;

// Text of the last count's failure; cleared by each count.
extern char P9050_ErrorString[1024];

// Opens the kit's driver (PLX_LibInit) and takes its handle into qw_hWD.
void RegisterWinDriver();
// The driver's version number from a device of its own; -1 when the driver
// device cannot be opened, 0 when the driver does not answer.
int GetWinDriverVersion();

// Counts the cards of one kind (type 1 MRZ-400, type 0 ZAG) among the devices
// of VendorID/DeviceID whose subsystem dword is subDevVenID; only the triple
// 0x11E3, 0x1B, 0x121111E3 is served. Each such device is opened to tell its
// kind, at the slot the count's scan gives (P9050_OpenAt). One that cannot
// be opened has no kind that could be told, yet it may be a card of the kind
// asked for: it is counted and listed as one, so that no caller numbers its
// cards without it (CountCardsOfKind says which).
// Lists at most four cards of the wanted kind (driver card index and slot;
// each list optional) and ignores further ones. Returns the number of
// MRZ-400 cards when type is not 0, else the number of ZAG cards.
uint32_t P9050_Count_ZAG_MRZ_Cards(uint32_t VendorID, uint32_t DeviceID, uint32_t subDevVenID, uint32_t* CardNum,
                                   PciCardSlot* cardSlot, int type);

// Room for the text of a failed open.
inline constexpr std::size_t kOpenErrorSize = 256;
// The bridge library's last-error text (PLX_GetLastErr) as one line, without
// its line end: after a failed open, what refused it.
void CopyLastOpenError(char (&text)[kOpenErrorSize]);

// One card that a count lists.
struct CountedCard {
  uint32_t card_index = 0;  // the driver's card index
  PciCardSlot slot{};
  // False when the card could not be opened, so that its kind is not known;
  // `why` then holds the text of the failure (CopyLastOpenError).
  bool opened = false;
  char why[kOpenErrorSize] = {};
};
// The count of P9050_Count_ZAG_MRZ_Cards for the card triple, listing at most
// four cards of the wanted kind with what the count learnt of each.
uint32_t CountCardsOfKind(int type, CountedCard (&cards)[kMaxListedCards]);
// Number of devices of a vendor/device pair (the pair 0, 0: 1 when a device
// with vendor and device id 0 is found).
uint32_t P9050_CountCards(uint32_t dwVendorID, uint32_t dwDeviceID);
// Devices of a pair whose subsystem dword is subDevVenID (0xFFFFFFFF: every
// device found, nothing listed). Lists and counts at most `capacity` of them.
uint32_t P9050_CountQWCards(uint32_t VendorID, uint32_t DeviceID, uint32_t subDevVenID, uint32_t* CardNum,
                            PciCardSlot* cardSlot, uint32_t capacity);

// Single transfers on I/O ports through the driver, one request each. With
// no driver handle nothing is sent and a read gives 0.
int8_t P9050_ReadQWByte(PortAddr Addr);
int16_t P9050_ReadQWWord(PortAddr Addr);
uint32_t P9050_ReadQWDword(PortAddr Addr);
void P9050_WriteQWByte(PortAddr Addr, int8_t data);
void P9050_WriteQWWord(PortAddr Addr, int16_t data);
void P9050_WriteQWDword(PortAddr Addr, uint32_t data);

// ---- Seam for tests ----------------------------------------------------------

// What sends one request record to the driver (by default the kit's
// WdSendRequest). Returns the sender it replaces; nullptr restores the kit's.
using DriverRequestSender = WdStatus (*)(WdDriverHandle handle, uint32_t code, void* record, uint32_t size);
DriverRequestSender SetDriverRequestSender(DriverRequestSender sender);

}  // namespace hw

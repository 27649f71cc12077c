#include "hardware/wd_driver.h"

#include <cstdio>
#include <cstring>

#include "hardware/plx_lib.h"

namespace hw {

WdDriverHandle qw_hWD = WD_NO_DRIVER_HANDLE;
char P9050_ErrorString[1024];

namespace {

DriverRequestSender request_sender = WdSendRequest;

// Sends one request; nothing is sent on the handle -1. The answer is what the
// driver wrote into the record; the call's own result is not looked at.
void wd_ioctl(WdDriverHandle handle, uint32_t code, void* record, uint32_t size) {
  if (handle == WD_NO_DRIVER_HANDLE) return;
  request_sender(handle, code, record, size);
}

void set_error_text(const char* text) { std::snprintf(P9050_ErrorString, sizeof P9050_ErrorString, "%s", text); }

// Every count starts here: the text cleared, and without a driver handle
// "Cannot open WinDriver device".
bool start_count() {
  P9050_ErrorString[0] = '\0';
  if (qw_hWD != WD_NO_DRIVER_HANDLE) return true;
  set_error_text("Cannot open WinDriver device\n");
  return false;
}

// Scans the bus for a vendor/device pair on qw_hWD. The driver's count is
// never trusted beyond the record's capacity.
uint32_t scan_bus(uint32_t vendor_id, uint32_t device_id, WdPciScanRequest* scan) {
  std::memset(scan, 0, sizeof *scan);
  scan->vendor_id = vendor_id;
  scan->device_id = device_id;
  wd_ioctl(qw_hWD, WD_REQ_PCI_SCAN, scan, sizeof *scan);
  return scan->found < WD_PCI_SCAN_MAX ? scan->found : WD_PCI_SCAN_MAX;
}

// The configuration dword at `offset` of a slot; all ones when the driver
// does not answer, so an unanswered request never matches.
uint32_t read_config_dword(const PciCardSlot& slot, uint32_t offset) {
  uint32_t value = 0xFFFFFFFFu;
  WdPciConfigRequest request{};
  request.slot = slot;
  request.buffer = &value;
  request.offset = offset;
  request.bytes = sizeof value;
  request.read = 1;
  request.result = 0;
  wd_ioctl(qw_hWD, WD_REQ_PCI_CONFIG, &request, sizeof request);
  return value;
}

uint64_t port_transfer(PortAddr address, WdTransferCommand command, uint64_t data) {
  WdTransferRequest request;
  std::memset(&request, 0, sizeof request);
  request.address = address;
  request.command = command;
  request.data = data;
  wd_ioctl(qw_hWD, WD_REQ_TRANSFER, &request, sizeof request);
  return request.data;
}

enum class Kind { None, Mrz, Zag };

// Kind of an open card from the kit's device record: space 1 exactly 4 MB is
// an MRZ-400; larger with exactly three spaces a ZAG card.
Kind classify(WdcDeviceHandle device) {
  if (device->num_spaces < 2) return Kind::None;
  const uint64_t size = device->spaces[1].size;
  if (size == kMrzSpace1Size) return Kind::Mrz;
  if (size > kMrzSpace1Size && device->num_spaces == 3) return Kind::Zag;
  return Kind::None;
}

}  // namespace

DriverRequestSender SetDriverRequestSender(DriverRequestSender sender) {
  DriverRequestSender previous = request_sender;
  request_sender = sender != nullptr ? sender : WdSendRequest;
  return previous;
}

void RegisterWinDriver() {
  PLX_LibInit();
  qw_hWD = WDC_GetWDHandle();
}

int GetWinDriverVersion() {
  WdDriverHandle device = WdOpenDriverDevice();
  if (device == WD_NO_DRIVER_HANDLE) return -1;
  WdVersionRequest version{};
  wd_ioctl(device, WD_REQ_VERSION, &version, sizeof version);
  WdCloseDriverDevice(device);
  return static_cast<int>(version.version);
}

namespace {

// The count of the card triple; `add` receives each card listed (the
// position among the wanted kind, the driver's index, its slot, and whether
// it was opened).
template <typename Add>
uint32_t count_cards(int type, const Add& add) {
  if (!start_count()) return 0;
  WdPciScanRequest scan;
  const uint32_t found = scan_bus(kQwVendorId, kQwDeviceId, &scan);
  if (found == 0) {
    set_error_text("no QL5232/QL5130 cards found\n");
    return 0;
  }
  const Kind wanted = type == kCardTypeZag ? Kind::Zag : type == kCardTypeMrz ? Kind::Mrz : Kind::None;
  uint32_t mrz_cards = 0, zag_cards = 0;
  for (uint32_t i = 0; i < found; ++i) {
    if (read_config_dword(scan.slots[i], kSubsystemOffset) != kQwSubsystemDword) continue;
    WdcDeviceHandle device = nullptr;
    // The card of this scan, at its slot: an index would name the card at
    // that position in another scan.
    const bool opened =
        P9050_OpenAt(&device, kQwVendorId, kQwDeviceId, scan.slots[i], 0) == WDS_SUCCESS && device != nullptr;
    // A card that cannot be opened is taken for one of the kind asked for
    // (for an MRZ-400 when the kind asked for is neither).
    Kind kind = type == kCardTypeZag ? Kind::Zag : Kind::Mrz;
    if (opened) {
      kind = classify(device);
      PLX_DeviceClose(device);
    }
    if (kind == Kind::None) continue;
    uint32_t& count = kind == Kind::Mrz ? mrz_cards : zag_cards;
    if (kind == wanted) {
      if (count >= kMaxListedCards) continue;
      add(count, i, scan.slots[i], opened);
    }
    ++count;
  }
  return type != kCardTypeZag ? mrz_cards : zag_cards;
}

}  // namespace

uint32_t P9050_Count_ZAG_MRZ_Cards(uint32_t VendorID, uint32_t DeviceID, uint32_t subDevVenID, uint32_t* CardNum,
                                   PciCardSlot* cardSlot, int type) {
  if (VendorID != kQwVendorId || DeviceID != kQwDeviceId || subDevVenID != kQwSubsystemDword) {
    start_count();  // only the card triple is served
    return 0;
  }
  return count_cards(type, [&](uint32_t at, uint32_t index, const PciCardSlot& slot, bool) {
    if (CardNum != nullptr) CardNum[at] = index;
    if (cardSlot != nullptr) cardSlot[at] = slot;
  });
}

uint32_t CountCardsOfKind(int type, CountedCard (&cards)[kMaxListedCards]) {
  for (CountedCard& c : cards) c = CountedCard{};
  return count_cards(type, [&](uint32_t at, uint32_t index, const PciCardSlot& slot, bool opened) {
    CountedCard& c = cards[at];
    c.card_index = index;
    c.slot = slot;
    c.opened = opened;
    if (!opened) CopyLastOpenError(c.why);
  });
}

void CopyLastOpenError(char (&text)[kOpenErrorSize]) {
  std::snprintf(text, sizeof text, "%s", PLX_GetLastErr());
  for (std::size_t n = std::strlen(text); n > 0 && (text[n - 1] == '\n' || text[n - 1] == ' '); --n) text[n - 1] = '\0';
}

uint32_t P9050_CountCards(uint32_t dwVendorID, uint32_t dwDeviceID) {
  if (!start_count()) return 0;
  WdVersionRequest version{};
  wd_ioctl(qw_hWD, WD_REQ_VERSION, &version, sizeof version);
  if (version.version <= 1229) {
    set_error_text("error - Incorrect WinDriver version\n");
    return 0;
  }
  WdPciScanRequest scan;
  const uint32_t found = scan_bus(dwVendorID, dwDeviceID, &scan);
  if (found == 0) {
    set_error_text("no cards found\n");
    return 0;
  }
  if (dwVendorID != 0 || dwDeviceID != 0) return found;
  for (uint32_t i = 0; i < found; ++i) {
    if (scan.ids[i].vendor_id == 0 && scan.ids[i].device_id == 0) return 1;
  }
  return 0;
}

uint32_t P9050_CountQWCards(uint32_t VendorID, uint32_t DeviceID, uint32_t subDevVenID, uint32_t* CardNum,
                            PciCardSlot* cardSlot, uint32_t capacity) {
  if (!start_count()) return 0;
  WdPciScanRequest scan;
  const uint32_t found = scan_bus(VendorID, DeviceID, &scan);
  if (found == 0) {
    if (VendorID == kQwVendorId) {
      set_error_text("no QL5232/QL5130 cards found\n");
    } else {
      std::snprintf(P9050_ErrorString, sizeof P9050_ErrorString, "no PLX%x cards found\n", DeviceID);
    }
    return 0;
  }
  if (subDevVenID == 0xFFFFFFFFu) return found;
  const bool listing = CardNum != nullptr || cardSlot != nullptr;
  uint32_t count = 0;
  for (uint32_t i = 0; i < found && (!listing || count < capacity); ++i) {
    if (read_config_dword(scan.slots[i], kSubsystemOffset) != subDevVenID) continue;
    if (CardNum != nullptr) CardNum[count] = i;
    if (cardSlot != nullptr) cardSlot[count] = scan.slots[i];
    ++count;
  }
  return count;
}

int8_t P9050_ReadQWByte(PortAddr Addr) {
  return static_cast<int8_t>(static_cast<uint8_t>(port_transfer(Addr, WDT_READ_PORT8, 0)));
}

int16_t P9050_ReadQWWord(PortAddr Addr) {
  return static_cast<int16_t>(static_cast<uint16_t>(port_transfer(Addr, WDT_READ_PORT16, 0)));
}

uint32_t P9050_ReadQWDword(PortAddr Addr) { return static_cast<uint32_t>(port_transfer(Addr, WDT_READ_PORT32, 0)); }

void P9050_WriteQWByte(PortAddr Addr, int8_t data) { port_transfer(Addr, WDT_WRITE_PORT8, static_cast<uint8_t>(data)); }

void P9050_WriteQWWord(PortAddr Addr, int16_t data) {
  port_transfer(Addr, WDT_WRITE_PORT16, static_cast<uint16_t>(data));
}

void P9050_WriteQWDword(PortAddr Addr, uint32_t data) { port_transfer(Addr, WDT_WRITE_PORT32, data); }

}  // namespace hw

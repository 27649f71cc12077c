/*
 * Provides address-space, local-bus, EEPROM and soft-reset operations on an open PLX bridge, all
 * driven by the register offsets stored in its PlxDeviceContext. A local access first validates
 * the space and the window through local_window, then moves the space's local base register onto
 * the target address, then accesses the offset inside the window; the base write must come first.
 * The serial EEPROM is reached two ways. One uses the PCI VPD address and data configuration
 * registers, with CNTRL's VPD lock and the protected-area register changed for the access and
 * restored afterwards. The other drives the EEPROM's chip select, clock and data lines in CNTRL
 * bit by bit. The PCI 9054 soft reset saves what the reload would overwrite, pulses reset and
 * reload, and writes the saved values back.
 */
#include "hardware/plx_space.h"

#include <cinttypes>
#include <cstdio>
#include <initializer_list>

namespace hw {
namespace {

// These are the VPD address and data registers of configuration space. A read is started with the
// address flag (bit 15) clear, and the flag shows set once data is ready. A write is started with
// the flag set, and the flag clears once the write is done.
constexpr uint32_t kVpdAddressReg = 0x4E, kVpdDataReg = 0x50;
constexpr uint16_t kVpdFlag = 0x8000;
// Each VPD access polls at most 10 times, 20 ms apart, so a read gives up after about 200 ms.
constexpr uint32_t kVpdWaitUs = 20000, kVpdPolls = 10;
constexpr uint32_t kRtWaitUs = 500;
constexpr uint32_t kRtReadyPolls = 100;  // 50 ms: well past any part's write cycle
// Each of the two reset steps waits 5 s, so a soft reset takes at least 10 s.
constexpr uint32_t kResetWaitUs = 5000000;
constexpr uint32_t kSleepEeprom = 0, kSleepReset = 1;

// PCI 9054 registers the soft reset works on (fixed offsets).
constexpr uint32_t kResetCntrl = 0x6C, kResetReg40 = 0x40, kResetReg44 = 0x44, kResetRegE8 = 0xE8;
// The configuration registers the reload from the EEPROM sets and the reset
// puts back, each written as the register it is (never the dword around it,
// whose other bytes are other registers): the interrupt line; the power
// management control/status word without PME_Status (bit 15, cleared by
// writing a one); the hot-swap control/status byte without its ENUM status
// bits (6 and 7, likewise) and with its ENUM interrupt mask (bit 1) clear.
struct ResetConfig {
  uint8_t line = 0;      // 0x3C
  uint16_t pmcsr = 0;    // 0x44
  uint8_t hs_csr = 0;    // 0x4A
};
constexpr uint32_t kCfgLine = 0x3C, kCfgPmcsr = 0x44, kCfgHsCsr = 0x4A;
// 0x7FFF drops only bit 15 of the power-management word.
constexpr uint16_t kPmcsrKept = 0x7FFF;
// 0x3D keeps bits 0, 2, 3, 4 and 5 and drops bits 1, 6 and 7.
constexpr uint8_t kHsCsrKept = 0x3D;
// Status (configuration offset 6): the error bits that a write of one clears.
constexpr uint32_t kCfgStatus = 0x06;
// 0xF900 covers status bits 8, 11, 12, 13, 14 and 15.
constexpr uint16_t kStatusErrors = 0xF900;

// Does no null check; every caller has already passed PlxCheckHandle.
PlxDeviceContext* context_of(WdcDeviceHandle device) {
  return static_cast<PlxDeviceContext*>(WDC_GetDevContext(device));
}

uint32_t read_cntrl(WdcDeviceHandle device, const PlxDeviceContext* context) {
  uint32_t value = 0;
  // Reads through the context's offset, so one routine serves both register sets: 0x6C on a 9054,
  // 0x50 on a 9050.
  WDC_ReadAddr32(device, 0, context->cntrl_offset, &value);
  return value;
}

void write_cntrl(WdcDeviceHandle device, const PlxDeviceContext* context, uint32_t value) {
  WDC_WriteAddr32(device, 0, context->cntrl_offset, value);
}

// ---- Local spaces ------------------------------------------------------------

// The window a local access goes through: the space's base register and the
// window size (a power of two, low 32 bits).
struct LocalWindow {
  uint32_t base_reg;
  uint32_t size;
};

// Checks that `space` is a local space of the device that exists and is
// active, and that `bytes` at the window offset of `local_addr` stay inside
// the window.
WdStatus local_window(WdcDeviceHandle device, const char* function, uint32_t space, uint32_t local_addr, uint64_t bytes,
                      LocalWindow* window) {
  if (PlxCheckHandle(device, function) == 0) return kPlxInvalidParameter;
  const PlxDeviceContext* context = context_of(device);
  // A 9054 has local spaces 2 and 3, a 9050 has spaces 2 to 5, and spaces 0 and 1 are never local.
  // Because space < 2 is tested first, space - 2 cannot wrap.
  const uint32_t local_spaces = context->master != 0 ? 2 : 4;
  const uint32_t spaces = device->num_spaces < WDC_MAX_ADDR_SPACES ? device->num_spaces : WDC_MAX_ADDR_SPACES;
  if (space < 2 || space - 2 >= local_spaces || space >= spaces || WDC_AddrSpaceIsActive(device, space) == 0) {
    PlxRecordError("%s: Error - address space %" PRIu32 " is not an active local address space (device handle 0x%s)\n",
                   function, space, FormatPointer(device).text);
    return kPlxInvalidParameter;
  }
  // Only the low 32 bits of the size are used. A zero size or one that is not a power of two is
  // rejected, because the offset mask below needs a power of two.
  const auto size = static_cast<uint32_t>(device->spaces[space].size);
  if (size == 0 || (size & (size - 1)) != 0) {
    PlxRecordError("%s: Error - address space %" PRIu32 " has no usable window size (device handle 0x%s)\n", function,
                   space, FormatPointer(device).text);
    return kPlxInvalidParameter;
  }
  // For example, size 0x1000 and local_addr 0x12345 give offset 0x345. Then 8 bytes fit (0x1000 -
  // 0x345 = 0xCBB) and 0xD00 bytes do not.
  const uint32_t offset = local_addr & (size - 1);
  // Written as bytes > size - offset so the sum cannot overflow; bytes is 64-bit, so any 32-bit
  // length compares correctly.
  if (bytes == 0 || bytes > size - offset) {
    PlxRecordError("%s: Error - %" PRIu64 " bytes at local address 0x%" PRIX32
                   " do not fit the window of address space %" PRIu32 " (device handle 0x%s)\n",
                   function, bytes, local_addr, space, FormatPointer(device).text);
    return kPlxInvalidParameter;
  }
  // Base registers lie 4 bytes apart on a 9050 and 0xF0 apart on a 9054. For example, space 4 on a
  // 9050 gives las0ba_offset + 8, and space 3 on a 9054 gives las0ba_offset + 0xF0.
  const uint32_t step = context->master != 0 ? 0xF0 : 4;
  *window = LocalWindow{context->las0ba_offset + step * (space - 2), size};
  return WDS_SUCCESS;
}

// Moves the local window onto the local address; the write is not checked.
void PlxSetLocalBase(WdcDeviceHandle device, const LocalWindow& window, uint32_t local_addr) {
  // For example, size 0x1000 and local_addr 0x12345 write 0x12001: the address with the window
  // bits cleared, plus bit 0 set.
  WDC_WriteAddr32(device, 0, window.base_reg, (local_addr & ~(window.size - 1)) | 1u);
}

template <class T, class Access>
WdStatus local_access(WdcDeviceHandle device, const char* function, uint32_t space, uint32_t local_addr,
                      Access access) {
  LocalWindow window{};
  // sizeof(T) is the byte count checked, so an access that would cross the window's end fails
  // before the base register is moved.
  if (WdStatus st = local_window(device, function, space, local_addr, sizeof(T), &window); st != WDS_SUCCESS) {
    return st;
  }
  PlxSetLocalBase(device, window, local_addr);
  // The callback gets the offset inside the window. It must run after the base write, or the
  // access would land in the window's previous position.
  return access(local_addr & (window.size - 1));
}

WdStatus local_block(WdcDeviceHandle device, const char* function, uint32_t space, uint32_t local_addr, uint32_t bytes,
                     void* buffer, WdcAddrMode mode, uint32_t options, bool read) {
  // Without auto-increment every access hits the same address.
  const uint64_t span = (options & WDC_BLOCK_NO_INCREMENT) != 0 ? mode : bytes;
  LocalWindow window{};
  if (WdStatus st = local_window(device, function, space, local_addr, span, &window); st != WDS_SUCCESS) return st;
  PlxSetLocalBase(device, window, local_addr);
  const uint32_t offset = local_addr & (window.size - 1);
  // The block goes through the caller's own space at the window offset, after the base has been
  // moved.
  return read ? WDC_ReadAddrBlock(device, space, offset, bytes, buffer, mode, options)
              : WDC_WriteAddrBlock(device, space, offset, bytes, buffer, mode, options);
}

// ---- VPD -----------------------------------------------------------------------

uint32_t PlxVpdUnlockCntrl(WdcDeviceHandle device, const PlxDeviceContext* context) {
  // Returns CNTRL as it was before kCntrlVpdLock was cleared. Each caller passes this value to
  // PlxVpdRestoreCntrl on every path out.
  const uint32_t saved = read_cntrl(device, context);
  write_cntrl(device, context, saved & ~kCntrlVpdLock);
  return saved;
}

void PlxVpdRestoreCntrl(WdcDeviceHandle device, const PlxDeviceContext* context, uint32_t saved) {
  write_cntrl(device, context, saved);
}

uint8_t PlxVpdSetProtArea(WdcDeviceHandle device, const PlxDeviceContext* context, uint32_t offset) {
  uint8_t saved = 0;
  WDC_ReadAddr8(device, 0, context->prot_area_offset, &saved);
  // The value is the dword index cut to 7 bits. For example, offset 0x40 writes 0x10, and offset
  // 0x200 wraps to 0. The old byte is returned for restoring.
  WDC_WriteAddr8(device, 0, context->prot_area_offset, static_cast<uint8_t>((offset / 4) & 0x7F));
  return saved;
}

void PlxVpdRestoreProtArea(WdcDeviceHandle device, const PlxDeviceContext* context, uint8_t saved) {
  WDC_WriteAddr8(device, 0, context->prot_area_offset, saved);
}

uint16_t read_vpd_address(WdcDeviceHandle device) {
  uint16_t value = 0;
  // A failed read leaves 0, which reads as the flag being clear.
  WDC_PciReadCfg16(device, kVpdAddressReg, &value);
  return value;
}

// Handle, value pointer and alignment checks of the 32-bit EEPROM calls.
WdStatus check_eeprom32(WdcDeviceHandle device, const char* function, uint32_t offset, bool has_value) {
  if (PlxCheckHandle(device, function) == 0) return kPlxInvalidParameter;
  if (!has_value) {
    PlxRecordError("%s: Error - NULL value pointer (device handle: 0x%s)\n", function, FormatPointer(device).text);
    return kPlxInvalidParameter;
  }
  // For example, offset 0x42 fails here, while 0x40 and 0x44 pass.
  if (offset % 4 != 0) {
    PlxRecordError("%s: Error - offset (0x%" PRIX32 ") is not a multiple of 4 (device handle: 0x%s)\n", function,
                   offset, FormatPointer(device).text);
    return kPlxInvalidParameter;
  }
  return WDS_SUCCESS;
}

// ---- Serial EEPROM bit by bit ----------------------------------------------------

void rt_wait() { WDC_Sleep(kRtWaitUs, kSleepEeprom); }

// Read-modify-write of CNTRL, so only the select bit changes; the wait lets the line settle.
void PlxRtChipSelect(WdcDeviceHandle device, const PlxDeviceContext* context, bool on) {
  const uint32_t value = read_cntrl(device, context);
  write_cntrl(device, context, on ? value | kCntrlEepSelect : value & ~kCntrlEepSelect);
  rt_wait();
}

// One clock: low, high, low, each followed by the wait.
void rt_clock(WdcDeviceHandle device, const PlxDeviceContext* context, uint32_t value) {
  // A full low-high-low pulse on the clock bit, with the other bits taken from value.
  write_cntrl(device, context, value & ~kCntrlEepClock);
  rt_wait();
  write_cntrl(device, context, value | kCntrlEepClock);
  rt_wait();
  write_cntrl(device, context, value & ~kCntrlEepClock);
  rt_wait();
}

void PlxRtWriteBit(WdcDeviceHandle device, const PlxDeviceContext* context, bool bit) {
  const uint32_t value = read_cntrl(device, context);
  // The data-in bit is set up before the clock pulse that shifts it in; the other CNTRL bits are
  // kept.
  rt_clock(device, context, bit ? value | kCntrlEepDataIn : value & ~kCntrlEepDataIn);
}

bool PlxRtReadBit(WdcDeviceHandle device, const PlxDeviceContext* context) {
  rt_clock(device, context, read_cntrl(device, context));
  // Data-out is sampled from a fresh CNTRL read after the full clock pulse.
  return (read_cntrl(device, context) & kCntrlEepDataOut) != 0;
}

void rt_send(WdcDeviceHandle device, const PlxDeviceContext* context, std::initializer_list<int> bits) {
  // Any non-zero entry is sent as a 1.
  for (int bit : bits) PlxRtWriteBit(device, context, bit != 0);
}

void rt_send_address(WdcDeviceHandle device, const PlxDeviceContext* context, uint32_t offset, uint16_t mask) {
  // The offset is in bytes and the part is addressed by 16-bit word. Bits go out from the mask's
  // top bit down: offset 0x0A with mask 0x80 sends word 5 as 0, 0, 0, 0, 0, 1, 0, 1.
  const uint32_t word = offset / 2;
  for (uint32_t bit = mask; bit != 0; bit >>= 1) PlxRtWriteBit(device, context, (word & bit) == bit);
}

// Write enable (1, 0, 0, 1, 1) or disable (1, 0, 0, 0, 0), then 0s to the
// part's full address length: a part takes the command only once all its
// address bits are in (9 bits on a 93C46, 11 on a 93C56 or 93C66).
void PlxRtWriteEnable(WdcDeviceHandle device, const PlxDeviceContext* context, bool enable, uint16_t mask) {
  const int f = enable ? 1 : 0;
  PlxRtChipSelect(device, context, true);
  rt_send(device, context, {1, 0, 0, f, f});
  // mask >> 2 sends two fewer zeros, because the two f bits already take the first two address
  // positions. For example, mask 0x80 (8 address bits) adds 6 zeros.
  for (uint32_t bit = mask >> 2; bit != 0; bit >>= 1) PlxRtWriteBit(device, context, false);
  PlxRtChipSelect(device, context, false);
}

// After a write the part programs for some milliseconds and takes no command
// meanwhile; selected, it shows busy as DO low. True once it shows ready.
bool PlxRtWaitReady(WdcDeviceHandle device, const PlxDeviceContext* context) {
  PlxRtChipSelect(device, context, true);
  bool ready = false;
  // Polls DO at most 100 times, 500 µs apart (about 50 ms), and stops at the first poll that shows
  // ready.
  for (uint32_t poll = 0; poll < kRtReadyPolls && !ready; ++poll) {
    ready = (read_cntrl(device, context) & kCntrlEepDataOut) != 0;
    if (!ready) rt_wait();
  }
  // The part is deselected on both outcomes.
  PlxRtChipSelect(device, context, false);
  return ready;
}

}  // namespace

// ---- Address spaces ------------------------------------------------------------

uint32_t PLX_GetNumAddrSpaces(WdcDeviceHandle device) {
  if (PlxCheckHandle(device, "PLX_GetNumAddrSpaces") == 0) return 0;
  // Returns the device's raw count, without clamping it to WDC_MAX_ADDR_SPACES.
  return device->num_spaces;
}

int PLX_GetAddrSpaceInfo(WdcDeviceHandle device, PlxAddrSpaceInfo* info) {
  if (PlxCheckHandle(device, "PLX_GetAddrSpaceInfo") == 0) return 0;
  if (info == nullptr) {
    PlxRecordError("PLX_GetAddrSpaceInfo: Error - NULL address space information\n");
    return 0;
  }
  const uint32_t count = device->num_spaces < WDC_MAX_ADDR_SPACES ? device->num_spaces : WDC_MAX_ADDR_SPACES;
  // The count is clamped, so a number beyond the kit's array is rejected even when num_spaces
  // claims more.
  if (info->number >= count) {
    PlxRecordError("PLX_GetAddrSpaceInfo: Error - Address space %" PRId32 " is out of range (0 - %" PRId32 ")\n",
                   static_cast<int32_t>(info->number), static_cast<int32_t>(count) - 1);
    return 0;
  }
  const WdcAddrSpace& space = device->spaces[info->number];
  // Each field is written with its size minus one, so its last byte is left untouched.
  std::snprintf(info->name, sizeof info->name - 1, "BAR %" PRId32, static_cast<int32_t>(info->number));
  std::snprintf(info->type, sizeof info->type - 1, "%s", space.is_memory != 0 ? "Memory" : "I/O");
  // An active space also needs its item index inside both the device's item count and the kit's
  // array; otherwise it is reported as inactive.
  if (WDC_AddrSpaceIsActive(device, info->number) != 0 && space.item_index < device->num_items &&
      space.item_index < WDC_MAX_ITEMS) {
    uint64_t start = device->items[space.item_index].start;
    // For example, on a build whose WdKernelAddr is 32 bits, a port start loses its high half.
    if (space.is_memory == 0) start = static_cast<WdKernelAddr>(start);  // a port has the kit's width
    // For example, start 0xF7000000 with size 0x1000 prints 0x00000000F7000000 -
    // 0x00000000F7000FFF (4096 bytes).
    std::snprintf(info->range, sizeof info->range - 1, "0x%0*" PRIX64 " - 0x%0*" PRIX64 " (%" PRId64 " bytes)", 16,
                  start, 16, start + space.size - 1, static_cast<int64_t>(space.size));
  } else {
    std::snprintf(info->range, sizeof info->range - 1, "Inactive address space");
  }
  return 1;
}

// ---- Local bus ---------------------------------------------------------------------

WdStatus PLX_ReadAddrLocalBlock(WdcDeviceHandle device, uint32_t space, uint32_t local_addr, uint32_t bytes,
                                void* buffer, WdcAddrMode mode, uint32_t options) {
  return local_block(device, "PLX_ReadAddrLocalBlock", space, local_addr, bytes, buffer, mode, options, true);
}

WdStatus PLX_WriteAddrLocalBlock(WdcDeviceHandle device, uint32_t space, uint32_t local_addr, uint32_t bytes,
                                 const void* buffer, WdcAddrMode mode, uint32_t options) {
  // The const_cast only lets the shared helper take one buffer type; with read false the buffer
  // goes to WDC_WriteAddrBlock.
  return local_block(device, "PLX_WriteAddrLocalBlock", space, local_addr, bytes, const_cast<void*>(buffer), mode,
                     options, false);
}

// Defines the read and write pair for each width below. The window check covers sizeof of that
// width, so PLX_ReadAddrLocal32 checks 4 bytes.
#define MRZ_PLX_LOCAL_ACCESS(bits)                                                                                    \
  WdStatus PLX_ReadAddrLocal##bits(WdcDeviceHandle device, uint32_t space, uint32_t local_addr,                       \
                                   uint##bits##_t* value) {                                                           \
    return local_access<uint##bits##_t>(device, "PLX_ReadAddrLocal" #bits, space, local_addr, [&](uint32_t offset) {  \
      return WDC_ReadAddr##bits(device, space, offset, value);                                                        \
    });                                                                                                               \
  }                                                                                                                   \
  WdStatus PLX_WriteAddrLocal##bits(WdcDeviceHandle device, uint32_t space, uint32_t local_addr,                      \
                                    uint##bits##_t value) {                                                           \
    return local_access<uint##bits##_t>(device, "PLX_WriteAddrLocal" #bits, space, local_addr, [&](uint32_t offset) { \
      return WDC_WriteAddr##bits(device, space, offset, value);                                                       \
    });                                                                                                               \
  }
MRZ_PLX_LOCAL_ACCESS(8)
MRZ_PLX_LOCAL_ACCESS(16)
MRZ_PLX_LOCAL_ACCESS(32)
MRZ_PLX_LOCAL_ACCESS(64)
#undef MRZ_PLX_LOCAL_ACCESS

// ---- EEPROM ------------------------------------------------------------------------

int PLX_EEPROMIsPresent(WdcDeviceHandle device) {
  if (PlxCheckHandle(device, "PLX_EEPROMIsPresent") == 0) return 0;
  // Presence is read from the EEPROM-present bit of CNTRL, at the context's offset.
  return (read_cntrl(device, context_of(device)) & kCntrlEepPresent) != 0 ? 1 : 0;
}

int PLX_EEPROM_VPD_Validate(WdcDeviceHandle device) {
  PlxTrace("PLX_EEPROM_VPD_Validate entered. Device handle 0x%s\n", FormatPointer(device).text);
  if (PlxCheckHandle(device, "PLX_EEPROM_VPD_Validate") == 0) return 0;
  if (PLX_EEPROMIsPresent(device) == 0) {
    PlxRecordError("PLX_EEPROM_VPD_Validate: Error - serial EEPROM was not found on board (handle 0x%s)\n",
                   FormatPointer(device).text);
    return 0;
  }
  // The entries walk the configuration capability list. The pointer at 0x34 must lead to 0x40,
  // each capability's next pointer (its offset + 1) must lead to the following one, and the last
  // next pointer must be 0. The first mismatch records its message and stops the walk.
  static constexpr struct {
    uint32_t offset;
    uint8_t expected;
    const char* message;
  } kChain[] = {
      {0x34, 0x40, "PLX_EEPROM_VPD_Validate: NEW_CAP register validation failed\n"},
      {0x41, 0x48, "PLX_EEPROM_VPD_Validate: PMNEXT register validation failed\n"},
      {0x49, 0x4C, "PLX_EEPROM_VPD_Validate: HS_NEXT register validation failed\n"},
      {0x4D, 0x00, "PLX_EEPROM_VPD_Validate: VPD_NEXT register validation failed\n"},
  };
  for (const auto& link : kChain) {
    // Starts at 0xFF, which no entry expects, so a failed read fails the check.
    uint8_t value = 0xFF;
    WDC_PciReadCfg8(device, link.offset, &value);
    if (value != link.expected) {
      PlxRecordError("%s", link.message);
      return 0;
    }
  }
  return 1;
}

WdStatus PLX_EEPROM_VPD_Read32(WdcDeviceHandle device, uint32_t offset, uint32_t* value) {
  if (WdStatus st = check_eeprom32(device, "PLX_EEPROM_VPD_Read32", offset, value != nullptr); st != WDS_SUCCESS) {
    return st;
  }
  const PlxDeviceContext* context = context_of(device);
  // Unlocked before the address write; both the time-out path and the success path restore CNTRL.
  const uint32_t cntrl = PlxVpdUnlockCntrl(device, context);
  // The flag is clear, so this starts a read; the offset is cut to 15 bits.
  WDC_PciWriteCfg16(device, kVpdAddressReg, static_cast<uint16_t>(offset & 0x7FFF));
  bool acknowledged = false;
  for (uint32_t poll = 0; poll < kVpdPolls && !acknowledged; ++poll) {
    WDC_Sleep(kVpdWaitUs, kSleepEeprom);
    acknowledged = (read_vpd_address(device) & kVpdFlag) != 0;
  }
  if (!acknowledged) {
    PlxVpdRestoreCntrl(device, context, cntrl);
    PlxRecordError("PLX_EEPROM_VPD_Read32: Error - Acknowledge to EEPROM read was not received (device handle 0x%s)\n",
                   FormatPointer(device).text);
    return kPlxFailed;
  }
  uint32_t data = 0;
  // The data register is read only after the flag showed the data ready.
  WDC_PciReadCfg32(device, kVpdDataReg, &data);
  *value = data;
  PlxVpdRestoreCntrl(device, context, cntrl);
  return WDS_SUCCESS;
}

WdStatus PLX_EEPROM_VPD_Write32(WdcDeviceHandle device, uint32_t offset, uint32_t value) {
  if (WdStatus st = check_eeprom32(device, "PLX_EEPROM_VPD_Write32", offset, true); st != WDS_SUCCESS) return st;
  const PlxDeviceContext* context = context_of(device);
  const uint32_t cntrl = PlxVpdUnlockCntrl(device, context);
  // The protected-area register is set from the offset and the old byte kept; the 20 ms wait
  // follows before the access starts.
  const uint8_t boundary = PlxVpdSetProtArea(device, context, offset);
  WDC_Sleep(kVpdWaitUs, kSleepEeprom);
  // The data goes in before the address, because writing the address with the flag set is what
  // starts the write.
  WDC_PciWriteCfg32(device, kVpdDataReg, value);
  WDC_PciWriteCfg16(device, kVpdAddressReg, static_cast<uint16_t>(offset | kVpdFlag));
  for (uint32_t poll = 0; poll < kVpdPolls; ++poll) {
    WDC_Sleep(kVpdWaitUs, kSleepEeprom);
    if ((read_vpd_address(device) & kVpdFlag) == 0) break;  // no time-out here: the read-back decides
  }
  // Restored in the reverse order of setting: the protected area first, then CNTRL.
  PlxVpdRestoreProtArea(device, context, boundary);
  PlxVpdRestoreCntrl(device, context, cntrl);
  uint32_t read_back = 0xFFFFFFFFu;  // shown when the read-back itself fails
  // Success needs both a successful read-back and a matching value.
  if (PLX_EEPROM_VPD_Read32(device, offset, &read_back) == WDS_SUCCESS && read_back == value) return WDS_SUCCESS;
  PlxRecordError("PLX_EEPROM_VPD_Write32: Error - Wrote 0x%08" PRIX32 ", read back 0x%08" PRIX32
                 " (device handle 0x%s)\n",
                 value, read_back, FormatPointer(device).text);
  return kPlxFailed;
}

WdStatus PLX_EEPROM_RT_Read16(WdcDeviceHandle device, uint32_t offset, uint16_t* value, uint16_t address_mask) {
  if (PlxCheckHandle(device, "PLX_EEPROM_RT_Read16") == 0) return kPlxInvalidParameter;
  if (value == nullptr) {
    PlxRecordError("PLX_EEPROM_RT_Read16: Error - NULL value pointer (device handle: 0x%s)\n",
                   FormatPointer(device).text);
    return kPlxInvalidParameter;
  }
  const PlxDeviceContext* context = context_of(device);
  uint16_t word = 0;
  PlxRtChipSelect(device, context, true);
  // A start bit 1 and opcode 1, 0, then the address from the mask's top bit, then 16 data bits,
  // most significant first.
  rt_send(device, context, {1, 1, 0});
  rt_send_address(device, context, offset, address_mask);
  for (uint32_t bit = 0x8000; bit != 0; bit >>= 1) {
    // The word fills from bit 15 down, one clocked bit each.
    if (PlxRtReadBit(device, context)) word = static_cast<uint16_t>(word | bit);
  }
  PlxRtChipSelect(device, context, false);
  *value = word;
  return WDS_SUCCESS;
}

WdStatus PLX_EEPROM_RT_Write16(WdcDeviceHandle device, uint32_t offset, uint16_t value, uint16_t address_mask) {
  if (PlxCheckHandle(device, "PLX_EEPROM_RT_Write16") == 0) return kPlxInvalidParameter;
  const PlxDeviceContext* context = context_of(device);
  // Writing is enabled before the command, and disabled below on both outcomes.
  PlxRtWriteEnable(device, context, true, address_mask);
  PlxRtChipSelect(device, context, true);
  // A start bit 1 and opcode 0, 1, then the address and 16 data bits, most significant first.
  rt_send(device, context, {1, 0, 1});
  rt_send_address(device, context, offset, address_mask);
  for (uint32_t bit = 0x8000; bit != 0; bit >>= 1) PlxRtWriteBit(device, context, (value & bit) != 0);
  PlxRtChipSelect(device, context, false);
  // The disable and the read-back would be lost while the word programs.
  const bool ready = PlxRtWaitReady(device, context);
  // Writing is disabled even when the part never showed ready.
  PlxRtWriteEnable(device, context, false, address_mask);
  if (!ready) {
    PlxRecordError("PLX_EEPROM_RT_Write16: Error - EEPROM still busy %" PRIu32
                   " ms after writing 0x%04X (device handle 0x%s)\n",
                   kRtReadyPolls * kRtWaitUs / 1000, value, FormatPointer(device).text);
    return kPlxFailed;
  }
  uint16_t read_back = 0;
  // With the handle already checked and a non-null pointer, PLX_EEPROM_RT_Read16 can only return
  // success here, so its status is not needed.
  PLX_EEPROM_RT_Read16(device, offset, &read_back, address_mask);
  if (read_back == value) return WDS_SUCCESS;
  PlxRecordError("PLX_EEPROM_RT_Write16: Error - Wrote 0x%04X, read back 0x%04X (device handle 0x%s)\n", value,
                 read_back, FormatPointer(device).text);
  return kPlxFailed;
}

WdStatus PLX_EEPROM_RT_Read32(WdcDeviceHandle device, uint32_t offset, uint32_t* value, uint16_t address_mask) {
  if (WdStatus st = check_eeprom32(device, "PLX_EEPROM_RT_Read32", offset, value != nullptr); st != WDS_SUCCESS) {
    return st;
  }
  uint16_t high = 0, low = 0;
  PLX_EEPROM_RT_Read16(device, offset, &high, address_mask);
  PLX_EEPROM_RT_Read16(device, offset + 2, &low, address_mask);
  *value = static_cast<uint32_t>(high) * 65536u + low;
  return WDS_SUCCESS;
}

WdStatus PLX_EEPROM_RT_Write32(WdcDeviceHandle device, uint32_t offset, uint32_t value, uint16_t address_mask) {
  if (WdStatus st = check_eeprom32(device, "PLX_EEPROM_RT_Write32", offset, true); st != WDS_SUCCESS) return st;
  // Both words are written; the first failing word's status is the result.
  const WdStatus high = PLX_EEPROM_RT_Write16(device, offset, static_cast<uint16_t>(value >> 16), address_mask);
  // The low word is written even when the high word failed.
  const WdStatus low = PLX_EEPROM_RT_Write16(device, offset + 2, static_cast<uint16_t>(value), address_mask);
  return high != WDS_SUCCESS ? high : low;
}

// ---- Soft reset --------------------------------------------------------------------

void PLX_SoftResetMaster(WdcDeviceHandle device) {
  if (PlxCheckHandle(device, "PLX_SoftResetMaster") == 0) return;
  // The set error bits of the status word are cleared by writing them as
  // one, in a write of the status word alone: the command word beside it is
  // left to its other writers.
  uint16_t status = 0;
  // The status word is written only when one of those error bits is set.
  if (WDC_PciReadCfg16(device, kCfgStatus, &status) == WDS_SUCCESS && (status & kStatusErrors) != 0) {
    WDC_PciWriteCfg16(device, kCfgStatus, static_cast<uint16_t>(status & kStatusErrors));
  }

  uint32_t e8 = 0;
  WDC_ReadAddr32(device, 0, kResetRegE8, &e8);
  // Bit 0 of register 0xE8 is remembered so it can be set again after the reload.
  const bool e8_bit0 = (e8 & 1u) != 0;
  uint32_t cntrl = 0;
  WDC_ReadAddr32(device, 0, kResetCntrl, &cntrl);
  // Bits 29 and 30 of the saved CNTRL are cleared, so neither appears in any CNTRL write below.
  cntrl &= 0x9FFFFFFFu;

  const bool eeprom = PLX_EEPROMIsPresent(device) != 0;
  uint32_t reg40 = 0, reg44 = 0;
  // Registers 0x40 and 0x44 are saved only with an EEPROM present, and they are written back under
  // the same condition.
  if (eeprom) {
    WDC_ReadAddr32(device, 0, kResetReg40, &reg40);
    WDC_ReadAddr32(device, 0, kResetReg44, &reg44);
  }

  // Reset pulse: the soft-reset bit is set, the reset waits 5 s, and CNTRL returns to the saved
  // value without it.
  WDC_WriteAddr32(device, 0, kResetCntrl, cntrl | kCntrlSoftReset);
  WDC_Sleep(kResetWaitUs, kSleepReset);
  WDC_WriteAddr32(device, 0, kResetCntrl, cntrl);

  // The configuration registers as they are right before the reload, not as
  // they were before the reset's wait: a change another writer made
  // meanwhile stays.
  ResetConfig config;
  if (eeprom) {
    WDC_PciReadCfg8(device, kCfgLine, &config.line);
    WDC_PciReadCfg16(device, kCfgPmcsr, &config.pmcsr);
    WDC_PciReadCfg8(device, kCfgHsCsr, &config.hs_csr);
  }
  // Reload pulse, in the same pattern as the reset pulse above.
  WDC_WriteAddr32(device, 0, kResetCntrl, cntrl | kCntrlReload);
  WDC_Sleep(kResetWaitUs, kSleepReset);
  WDC_WriteAddr32(device, 0, kResetCntrl, cntrl);

  if (e8_bit0) {
    // Read again, so the other bits of 0xE8 keep what the reset and reload left and only bit 0 is
    // forced back on.
    WDC_ReadAddr32(device, 0, kResetRegE8, &e8);
    WDC_WriteAddr32(device, 0, kResetRegE8, e8 | 1u);
  }
  if (eeprom) {
    WDC_WriteAddr32(device, 0, kResetReg40, reg40);
    WDC_WriteAddr32(device, 0, kResetReg44, reg44);
    WDC_PciWriteCfg8(device, kCfgLine, config.line);
    // For example, a saved word of 0x8103 is written as 0x0103, and a hot-swap byte of 0xC2 below
    // is written as 0x00.
    WDC_PciWriteCfg16(device, kCfgPmcsr, static_cast<uint16_t>(config.pmcsr & kPmcsrKept));
    WDC_PciWriteCfg8(device, kCfgHsCsr, static_cast<uint8_t>(config.hs_csr & kHsCsrKept));
  }
}

}  // namespace hw

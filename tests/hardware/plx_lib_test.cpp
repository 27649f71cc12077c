// The bridge library's base on the emulated bus: driver, device open and
// close, context, wrappers and the last-error text.
#include <cstring>
#include <string>
#include <vector>

#include "tests/hardware/hw_fixture.h"

namespace {

using hwtest::k64;

// The open globals as the process starts (read before any test runs).
const uint32_t initial_options = hw::PlxOpenOptions;
const uint32_t initial_device_id = hw::PlxOpenDeviceId;
const int32_t initial_reg_space = hw::plx_reg_adr_space;

// Collects every line the library traces through the sink that SetUp installs; tests read
// traces.back() and traces.end()[-2] to see the last steps of an open or a close.
std::vector<std::string> traces;
void CollectTrace(const char* text) { traces.emplace_back(text); }

// Gives the same zero-padded upper-case hex text that the library puts into its messages, so
// expected messages can be built from a handle.
std::string PointerText(const void* p) { return hw::FormatPointer(p).text; }

// A non-null handle value put into the caller's variable before an open that should fail, so a
// test can tell whether the open reset it to nullptr or left it untouched.
WdcDeviceHandle const kStale = reinterpret_cast<WdcDeviceHandle>(0x1000);

class Bridge : public hwtest::OnBus {
 protected:
  // Each test starts with an empty trace list and with the library's trace output routed into
  // CollectTrace, so it sees only its own lines.
  void SetUp() override {
    traces.clear();
    hw::PlxSetTraceSink(CollectTrace);
  }
  // Reads a bridge register through a second opening of the same device.
  uint32_t BridgeReg(uint32_t vendor, uint32_t device, uint32_t offset) {
    // Opening the device again shows the register state that an earlier open or close left behind;
    // the handle is closed here so it does not outlive the check.
    WdcDeviceHandle h = nullptr;
    EXPECT_EQ(hw::P9050_Open(&h, vendor, device, 0, 0), 1);
    const uint32_t value = hw::P9050_ReadReg(h, offset);
    hw::PLX_DeviceClose(h);
    return value;
  }
};

TEST(PlxGlobals, InitialValues) {
  EXPECT_EQ(initial_options, 0x10u);
  EXPECT_EQ(initial_device_id, 0u);
  EXPECT_EQ(initial_reg_space, 0);
}

TEST(PlxText, PointersAreUpperCaseAndPaddedToTheirWidth) {
  // Two hex digits per byte of a pointer: a null pointer gives 16 zeros on a 64-bit build and 8 on
  // a 32-bit one.
  EXPECT_EQ(PointerText(nullptr), std::string(2 * sizeof(void*), '0'));
  // 0xABCDEF12 fits in 32 bits, so a 64-bit build pads it with eight leading zeros while a 32-bit
  // build prints exactly eight digits.
  const std::string p = PointerText(reinterpret_cast<void*>(uintptr_t{0xABCDEF12}));
  EXPECT_EQ(p, sizeof(void*) == 8 ? "00000000ABCDEF12" : "ABCDEF12");
}

TEST(PlxText, MessagesAreCutAt254Characters) {
  // The lengths straddle the cut: 253 and 254 keep their full length, while 255, 300 and 2000 all
  // come back as 254 characters.
  for (size_t length : {253u, 254u, 255u, 300u, 2000u}) {
    SCOPED_TRACE(length);
    hw::PlxRecordError("%s", std::string(length, 'x').c_str());
    EXPECT_EQ(std::strlen(hw::PLX_GetLastErr()), std::min<size_t>(length, 254));
  }
  // A format with arguments: %x prints lower-case hex here, unlike the upper-case pointer text,
  // and Stat2Str supplies the status name.
  hw::PlxRecordError("Error 0x%x - %s\n", 0x2000000Fu, Stat2Str(0x2000000F));
  EXPECT_STREQ(hw::PLX_GetLastErr(), "Error 0x2000000f - Device not found\n");
}

TEST_F(Bridge, LibraryInitWithoutADriver) {
  // No bus has been started, so there is no driver; init fails with WDS_NO_DRIVER and records the
  // kit's status text.
  EXPECT_EQ(hw::PLX_LibInit(), WDS_NO_DRIVER);
  EXPECT_STREQ(hw::PLX_GetLastErr(), "Failed to initialize the WDC library. Error 0x20000102 - Driver not available\n");
  // Uninit reports success even after a failed init.
  EXPECT_EQ(hw::PLX_LibUninit(), WDS_SUCCESS);
  Start("card");
  EXPECT_EQ(hw::PLX_LibInit(), WDS_SUCCESS);  // already open
  EXPECT_EQ(hw::PLX_LibUninit(), WDS_SUCCESS);
  // After uninit the kit's handle is back to WD_NO_DRIVER_HANDLE, which is the state the no-driver
  // cases in later tests start from.
  EXPECT_EQ(WDC_GetWDHandle(), WD_NO_DRIVER_HANDLE);
}

// Every way the open can fail: its status, its message, and no handle left
// in the caller's variable.
TEST_F(Bridge, EveryFailurePointOfTheOpen) {
  struct Case {
    const char* name;
    const char* bus;
    uint32_t vendor, device, index;
    WdStatus status;
    const char* message;
  } cases[] = {
      {"no match", "card; card", 0x11E3, 0x1B, 2, 0x2000000F,
       "PLX_DeviceOpen: No matching PLX device was found for search criteria (Vendor ID 0x11E3, Device ID 0x1B, "
       "Card Nmuber 2)\n"},
      {"none found", "card", 0x10B5, 0x9050, 0, 0x2000000F,
       "PLX_DeviceOpen: No matching PLX device was found for search criteria (Vendor ID 0x10B5, Device ID 0x9050, "
       "Card Nmuber 0)\n"},
      {"index -1", "card", 0x11E3, 0x1B, 0xFFFFFFFF, 0x2000000F,
       "PLX_DeviceOpen: No matching PLX device was found for search criteria (Vendor ID 0x11E3, Device ID 0x1B, "
       "Card Nmuber -1)\n"},
      {"kit open fails", "card fail_open=1", 0x11E3, 0x1B, 0, 0x20000020,
       "Failed opening a WDC device handle. Error 0x20000020 - Operation failed\n"},
      {"no active space", "card model=unassigned", 0x11E3, 0x1B, 0, 0x2000001B,
       "Device does not have any active memory or I/O address spaces\n"},
  };
  // Each case runs twice on its own bus: once through PLX_DeviceOpen, which returns the status,
  // and once through P9050_Open, which only returns 0 on failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.bus);
    // Seeds the last-error text, so the check below proves that the open replaced it with its own
    // message.
    hw::PlxRecordError("before");
    WdcDeviceHandle device = kStale;
    // With index 0xFFFFFFFF the message shows "-1", so the card number is printed as a signed
    // value.
    EXPECT_EQ(hw::PLX_DeviceOpen(&device, c.vendor, c.device, c.index, 0), c.status);
    EXPECT_EQ(device, nullptr);
    EXPECT_STREQ(hw::PLX_GetLastErr(), c.message);
    Start(c.bus);  // a fresh bus: the kit open fails only once
    device = kStale;
    EXPECT_EQ(hw::P9050_Open(&device, c.vendor, c.device, c.index, 0x7), 0);
    EXPECT_EQ(device, nullptr);
    // P9050_Open stores its options in PlxOpenOptions even when the open fails.
    EXPECT_EQ(hw::PlxOpenOptions, 0x7u);
  }
  // After the kit opened the device, it is closed again.
  Start("card model=unassigned");
  // Clearing first leaves one trace line: the close that the failed open performed on the device
  // the kit had already opened.
  traces.clear();
  WdcDeviceHandle device = kStale;
  EXPECT_EQ(hw::PLX_DeviceOpen(&device, 0x11E3, 0x1B, 0, 0), 0x2000001Bu);
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_EQ(traces[0].rfind("PLX_DeviceClose entered. Device handle: 0x", 0), 0u);
  // The handle in that trace is the kit's own handle, not null; a 64-bit null would print as
  // sixteen zeros.
  EXPECT_EQ(traces[0].find("0x0000000000000000"), std::string::npos);

  // The scan fails without a driver.
  hw::PLX_LibUninit();
  // With the driver gone, the PCI bus scan fails before any device is matched, and the status is
  // WDS_NO_DRIVER.
  EXPECT_EQ(hw::PLX_DeviceOpen(&device, 0x11E3, 0x1B, 0, 0), WDS_NO_DRIVER);
  EXPECT_STREQ(hw::PLX_GetLastErr(),
               "PLX_DeviceOpen: Failed scanning the PCI bus.\nError: 0x20000102 - Driver not available\n");
  EXPECT_EQ(device, nullptr);
}

// The open at a slot: the device of the vendor and device id that sits
// there now, with the open options of P9050_Open; nothing where the slot is
// empty or holds another device.
TEST_F(Bridge, TheOpenAtASlotTakesTheDeviceThatSitsThereNow) {
  // Three slots: a card at 7, a 0x10B5/0x9050 bridge at 3, and a card at 4 marked absent until
  // insert_card(2) below.
  Start("card slot=7; card model=bridge vendor=0x10B5 device=0x9050 slot=3; card slot=4 absent=1");
  struct Case {
    const char* name;
    PciCardSlot slot;
    uint32_t vendor, device;
    WdStatus status;
    const char* message;
  } cases[] = {
      {"the card", {1, 7, 0}, 0x11E3, 0x1B, WDS_SUCCESS, "before"},
      {"the bridge", {1, 3, 0}, 0x10B5, 0x9050, WDS_SUCCESS, "before"},
      {"another device there",
       {1, 3, 0},
       0x11E3,
       0x1B,
       0x2000000F,
       "P9050_OpenAt: No matching PLX device was found in bus 1, slot 3, function 0 (Vendor ID 0x11E3, Device ID "
       "0x1B)\n"},
      {"another function",
       {1, 7, 1},
       0x11E3,
       0x1B,
       0x2000000F,
       "P9050_OpenAt: No matching PLX device was found in bus 1, slot 7, function 1 (Vendor ID 0x11E3, Device ID "
       "0x1B)\n"},
      {"a card off the bus",
       {1, 4, 0},
       0x11E3,
       0x1B,
       0x2000000F,
       "P9050_OpenAt: No matching PLX device was found in bus 1, slot 4, function 0 (Vendor ID 0x11E3, Device ID "
       "0x1B)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hw::PlxRecordError("before");
    WdcDeviceHandle device = kStale;
    // A successful OpenAt leaves the seeded "before" text untouched, which is why the success
    // cases expect it.
    EXPECT_EQ(hw::P9050_OpenAt(&device, c.vendor, c.device, c.slot, 0x5), c.status);
    EXPECT_STREQ(hw::PLX_GetLastErr(), c.message);
    EXPECT_EQ(hw::PlxOpenOptions, 0x5u);
    // The options are stored on every attempt, whether it succeeds or not. The device id global
    // takes the requested id only for vendor 0x10B5 and is 0 otherwise: 0x9050 in the bridge case,
    // 0 for vendor 0x11E3.
    EXPECT_EQ(hw::PlxOpenDeviceId, c.vendor == 0x10B5 ? c.device : 0u);
    if (c.status != WDS_SUCCESS) {
      EXPECT_EQ(device, nullptr);
      continue;
    }
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->slot.slot, c.slot.slot);
    EXPECT_EQ(device->vendor_id, c.vendor);
    // OpenAt opens as a target, so the context reports not master.
    EXPECT_EQ(hw::PLX_IsMaster(device), 0);
    hw::PLX_DeviceClose(device);
  }
  // Put in, the card answers at its slot.
  ASSERT_TRUE(bus_->insert_card(2));
  WdcDeviceHandle device = nullptr;
  ASSERT_EQ(hw::P9050_OpenAt(&device, 0x11E3, 0x1B, PciCardSlot{1, 4, 0}, 0), WDS_SUCCESS);
  hw::PLX_DeviceClose(device);
  // A null pointer is refused with 0x2000001B while the driver is still present.
  EXPECT_EQ(hw::P9050_OpenAt(nullptr, 0x11E3, 0x1B, PciCardSlot{1, 4, 0}, 0), 0x2000001Bu);
  EXPECT_STREQ(hw::PLX_GetLastErr(), "P9050_OpenAt: NULL device handle pointer\n");
  hw::PLX_LibUninit();
  EXPECT_EQ(hw::P9050_OpenAt(&device, 0x11E3, 0x1B, PciCardSlot{1, 4, 0}, 0), WDS_NO_DRIVER);
  EXPECT_STREQ(hw::PLX_GetLastErr(),
               "P9050_OpenAt: Failed scanning the PCI bus.\nError: 0x20000102 - Driver not available\n");
  // The device variable held the closed handle from the open at slot 4, so a failed scan resets
  // the caller's variable to nullptr.
  EXPECT_EQ(device, nullptr);
}

TEST_F(Bridge, FailuresBeforeTheKitOpen) {
  Start("card");
  WdcDeviceHandle device = kStale;
  // No device sits at bus 9, slot 9, so the resource lookup fails before any open, and the kit's
  // status is appended to the message.
  EXPECT_EQ(hw::PLX_DeviceOpenBySlot(&device, PciCardSlot{9, 9, 0}, 0), WDS_DEVICE_NOT_FOUND);
  EXPECT_EQ(device, nullptr);
  EXPECT_STREQ(hw::PLX_GetLastErr(),
               "PLX_DeviceOpenBySlot: Failed retrieving the device's resources information.\n"
               "Error 0x2000000f - Device not found\n");
  device = kStale;
  // Arms one failure of the context allocation. The message that follows names
  // PLX_DeviceOpenBySlot, so PLX_DeviceOpen goes through it.
  platform::fault::arm(platform::fault::Point::kPlxContext, 1);
  EXPECT_EQ(hw::PLX_DeviceOpen(&device, 0x11E3, 0x1B, 0, 0), 0x20000005u);
  EXPECT_EQ(device, nullptr);
  EXPECT_STREQ(hw::PLX_GetLastErr(), "PLX_DeviceOpenBySlot: Failed allocating memory for PLX device context\n");
  EXPECT_EQ(hw::P9050_Open(&device, 0x11E3, 0x1B, 0, 0), 1);  // one failure only
  hw::PLX_DeviceClose(device);
  // Both entry points refuse a null pointer with the same status.
  EXPECT_EQ(hw::PLX_DeviceOpen(nullptr, 0x11E3, 0x1B, 0, 0), 0x2000001Bu);
  EXPECT_EQ(hw::PLX_DeviceOpenBySlot(nullptr, PciCardSlot{1, 4, 0}, 0), 0x2000001Bu);
}

TEST_F(Bridge, TargetOpenFillsTheContext) {
  Start("card; card");
  WdcDeviceHandle device = nullptr;
  ASSERT_EQ(hw::P9050_Open(&device, 0x11E3, 0x1B, 1, 0), 1);
  ASSERT_NE(device, nullptr);
  // Index 1 is the second card, which the bus places at slot 5.
  EXPECT_EQ(device->slot.slot, 5u);
  const auto* context = static_cast<const hw::PlxDeviceContext*>(WDC_GetDevContext(device));
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->vendor_id, 0x11E3u);
  EXPECT_EQ(context->device_id, 0x1Bu);
  EXPECT_EQ(context->master, 0);
  // A target open takes these offsets: INTCSR 0x4C, CNTRL 0x50, protected area 0x4E, LAS0BA 0x14.
  // A master open uses other offsets, as the next test shows.
  EXPECT_EQ(context->intcsr_offset, 0x4Cu);
  EXPECT_EQ(context->cntrl_offset, 0x50u);
  EXPECT_EQ(context->prot_area_offset, 0x4Eu);
  EXPECT_EQ(context->las0ba_offset, 0x14u);
  EXPECT_EQ(context->int_commands, nullptr);
  EXPECT_EQ(hw::PLX_IsMaster(device), 0);
  EXPECT_EQ(hw::PlxOpenDeviceId, 0u);  // not a PLX vendor id
  EXPECT_EQ(hw::PlxOpenOptions, 0u);
  ASSERT_FALSE(traces.empty());
  EXPECT_EQ(traces.back(), "PLX_DeviceOpenBySlot: Opened a PLX device (handle 0x" + PointerText(device) + ")\n");
  // Nothing touched a register of the card.
  EXPECT_TRUE(bus_->refused().empty());
  hw::PLX_DeviceClose(device);
  // Closing traces the handle, so the trace ties the close to the handle whose open was traced
  // just above.
  EXPECT_EQ(traces.back(), "PLX_DeviceClose entered. Device handle: 0x" + PointerText(device) + "\n");
  EXPECT_EQ(hw::PLX_IsMaster(device), 0);  // closed: no context
}

TEST_F(Bridge, MasterOpenClearsIntcsrBit12) {
  Start("card model=bridge vendor=0x10B5 device=0x9054");
  WdcDeviceHandle device = nullptr;
  ASSERT_EQ(hw::P9050_Open(&device, 0x10B5, 0x9054, 0, 0x10), 1);
  // Options 0x10 make space 0 the register space, which is where this write and the later reads
  // go.
  ASSERT_EQ(WDC_WriteAddr32(device, 0, 0x68, 0x0F001900), WDS_SUCCESS);
  hw::PLX_DeviceClose(device);
  EXPECT_EQ(BridgeReg(0x10B5, 0x9054, 0x68), 0x0F001900u);  // a target open leaves it

  // P9054_Open opens as master and clears bit 12 (0x1000) of INTCSR at 0x68, so 0x0F001900 becomes
  // 0x0F000900, the value read below.
  ASSERT_EQ(hw::P9054_Open(&device, 0x10B5, 0x9054, 0, 0x10), 1);
  EXPECT_EQ(hw::PLX_IsMaster(device), 1);
  const auto* context = static_cast<const hw::PlxDeviceContext*>(WDC_GetDevContext(device));
  // The master offsets: INTCSR 0x68, CNTRL 0x6C, protected area 0x0E, LAS0BA 0x04.
  EXPECT_EQ(context->intcsr_offset, 0x68u);
  EXPECT_EQ(context->cntrl_offset, 0x6Cu);
  EXPECT_EQ(context->prot_area_offset, 0x0Eu);
  EXPECT_EQ(context->las0ba_offset, 0x04u);
  EXPECT_EQ(context->vendor_id, 0x10B5u);
  EXPECT_EQ(context->device_id, 0x9054u);
  EXPECT_EQ(hw::P9050_ReadReg(device, 0x68), 0x0F000900u);
  EXPECT_EQ(hw::PlxOpenDeviceId, 0x9054u);
  hw::PLX_DeviceClose(device);
  EXPECT_TRUE(bus_->refused().empty());
}

// Where the bridge registers are taken to be, by the options and the
// device's spaces.
TEST_F(Bridge, RegisterSpaceChoice) {
  struct Case {
    const char* bus;
    uint32_t vendor, device, options;
    int32_t before, after;
  } cases[] = {
      // Space 1 an I/O space with a port.
      {"card model=bridge vendor=0x10B5 device=0x9050", 0x10B5, 0x9050, 0, 0, 1},
      // Space 0 a mapped memory space.
      {"card model=bridge vendor=0x10B5 device=0x9050", 0x10B5, 0x9050, 0x10, 1, 0},
      // A one-space device: descriptor 1 is absent.
      {"card model=bridge vendor=0x10B5 device=0x9050 spaces=1", 0x10B5, 0x9050, 0, 1, 0},
      // Space 0 an I/O space with a port.
      {"card vendor=0x10B5 device=0x9050", 0x10B5, 0x9050, 0x10, 1, 0},
      // Another vendor leaves it as it was.
      {"card", 0x11E3, 0x1B, 0, 1, 1},
      {"card", 0x11E3, 0x1B, 0x10, 0, 0},
  };
  // With option 0x10, space 0 is chosen when it is usable (mapped memory, or I/O with a port).
  // Without it, space 1 is chosen when it exists, and space 0 otherwise. For other vendors the
  // global is left as it was.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.bus) + " options " + std::to_string(c.options));
    Start(c.bus);
    // The global is set before each open so the cases can show which opens change it and which
    // leave it.
    hw::plx_reg_adr_space = c.before;
    WdcDeviceHandle device = nullptr;
    ASSERT_EQ(hw::P9050_Open(&device, c.vendor, c.device, 0, c.options), 1);
    EXPECT_EQ(hw::plx_reg_adr_space, c.after);
    EXPECT_EQ(hw::PlxOpenDeviceId, c.vendor == 0x10B5 ? c.device : 0u);
    hw::PLX_DeviceClose(device);
  }
}

// A memory space 0 without a user-mode address is not where the registers are.
TEST(PlxDeviceInitRegs, UnmappedMemorySpaceZeroSendsTheChoiceToSpaceOne) {
  WdcDeviceRecord record{};
  record.num_spaces = 2;
  record.spaces[0].is_memory = 1;
  record.spaces[0].kernel_addr = 0xE0000000u;
  record.spaces[1].is_memory = 1;
  hw::PlxDeviceContext context{};
  hw::PlxOpenDeviceId = 0x9050;
  hw::PlxOpenOptions = 0x10;
  hw::plx_reg_adr_space = 0;
  // The same choice is driven directly with hand-built globals: option 0x10 and device id 0x9050
  // would pick space 0, but space 0 has only a kernel address, so space 1 is chosen.
  hw::PlxDeviceInitRegs(&record, &context, 0);
  EXPECT_EQ(hw::plx_reg_adr_space, 1);
  // The target offsets still come out, with INTCSR at 0x4C.
  EXPECT_EQ(context.intcsr_offset, 0x4Cu);
  // Restores the globals to the values the other tests start from, since all tests in the process
  // share them.
  hw::PlxOpenDeviceId = 0;
  hw::PlxOpenOptions = 0x10;
  hw::plx_reg_adr_space = 0;
}

TEST_F(Bridge, CloseWithInterruptsEnabledDisablesThemFirst) {
  for (uint32_t device_id : {0x9050u, 0x9054u}) {
    SCOPED_TRACE(device_id);
    const bool master = device_id == 0x9054;
    Start("card model=bridge vendor=0x10B5 device=" + std::to_string(device_id));
    WdcDeviceHandle device = nullptr;
    // The 0x9054 bridge is opened as master and the 0x9050 bridge as a target, each with option
    // 0x10 so that space 0 holds the registers.
    ASSERT_EQ((master ? hw::P9054_Open : hw::P9050_Open)(&device, 0x10B5, device_id, 0, 0x10), 1);
    // Every register in both layouts is set to all ones first, so the bits that the close clears
    // show up as zeros.
    ASSERT_EQ(WDC_WriteAddr32(device, 0, 0x4C, 0xFFFFFFFF), WDS_SUCCESS);
    ASSERT_EQ(WDC_WriteAddr32(device, 0, 0x68, 0xFFFFFFFF), WDS_SUCCESS);
    ASSERT_EQ(WDC_WriteAddr32(device, 0, 0x80, 0xFFFFFFFF), WDS_SUCCESS);
    ASSERT_EQ(WDC_WriteAddr32(device, 0, 0x94, 0xFFFFFFFF), WDS_SUCCESS);
    WdTransferCmd command{};
    // Enabling interrupts with a no-op handler makes the close run PLX_IntDisable before it frees
    // the device.
    ASSERT_EQ(WDC_IntEnable(
                  device, &command, 1, 2, [](void*) {}, device, 0),
              WDS_SUCCESS);
    hw::PLX_DeviceClose(device);
    // The last two trace lines come from PLX_IntDisable, so the disable is the last traced step of
    // the close.
    EXPECT_EQ(traces.end()[-2], "PLX_IntDisable entered. Device handle: 0x" + PointerText(device) + "\n");
    EXPECT_EQ(traces.back(), "PLX_IntDisable: Physically disabled the interrupts on the board\n");
    if (master) {
      // On the master, INTCSR 0x68 loses 0x100 and 0xC0000 (0xFFFFFFFF to 0xFFF3FEFF), 0x80 and
      // 0x94 lose 0x400, and 0x4C is left unchanged.
      EXPECT_EQ(BridgeReg(0x10B5, device_id, 0x68), 0xFFF3FEFFu);
      EXPECT_EQ(BridgeReg(0x10B5, device_id, 0x80), 0xFFFFFBFFu);
      EXPECT_EQ(BridgeReg(0x10B5, device_id, 0x94), 0xFFFFFBFFu);
      EXPECT_EQ(BridgeReg(0x10B5, device_id, 0x4C), 0xFFFFFFFFu);
    } else {
      // On the target, INTCSR 0x4C loses 0x500 (0xFFFFFFFF to 0xFFFFFAFF), and 0x68 is left
      // unchanged.
      EXPECT_EQ(BridgeReg(0x10B5, device_id, 0x4C), 0xFFFFFAFFu);
      EXPECT_EQ(BridgeReg(0x10B5, device_id, 0x68), 0xFFFFFFFFu);
    }
  }
}

TEST_F(Bridge, CloseOfNullOrClosedHandles) {
  Start("card");
  // A null handle is still traced on entry, with a pointer of all zeros, and the close then
  // records an error.
  hw::PLX_DeviceClose(nullptr);
  EXPECT_STREQ(hw::PLX_GetLastErr(), "PLX_DeviceClose: Error - NULL device handle\n");
  EXPECT_EQ(traces.back(), "PLX_DeviceClose entered. Device handle: 0x" + PointerText(nullptr) + "\n");
  WdcDeviceHandle device = nullptr;
  ASSERT_EQ(hw::P9050_Open(&device, 0x11E3, 0x1B, 0, 0), 1);
  hw::PLX_DeviceClose(device);
  // A second close finds no context to free and reports the kit's refusal.
  hw::PLX_DeviceClose(device);
  EXPECT_EQ(std::string(hw::PLX_GetLastErr()),
            "Failed closing a WDC device handle (0x" + PointerText(device) + "). Error 0x20000100 - Invalid handle\n");
}

TEST_F(Bridge, HandleChecksAndInterruptDisableRefusals) {
  Start("card");
  // The check reports a fault under the name passed in, not under its own name.
  EXPECT_EQ(hw::PlxCheckHandle(nullptr, "PLX_Something"), 0);
  EXPECT_STREQ(hw::PLX_GetLastErr(), "PLX_Something: NULL device handle\n");
  WdcDeviceHandle device = nullptr;
  ASSERT_EQ(hw::P9050_Open(&device, 0x11E3, 0x1B, 0, 0), 1);
  EXPECT_EQ(hw::PlxCheckHandle(device, "PLX_Something"), 1);
  // Interrupts were never enabled on this handle, so the disable is refused with 0x20000011.
  EXPECT_EQ(hw::PLX_IntDisable(device), 0x20000011u);
  EXPECT_STREQ(hw::PLX_GetLastErr(), "Interrupts are already disabled ...\n");
  hw::PLX_DeviceClose(device);
  // After a close the handle is non-null but its context is gone, and the check fails with a
  // different message.
  EXPECT_EQ(hw::PlxCheckHandle(device, "PLX_Other"), 0);
  EXPECT_STREQ(hw::PLX_GetLastErr(), "PLX_Other: NULL device context\n");
  EXPECT_EQ(hw::PLX_IntDisable(nullptr), 0x2000001Bu);
  EXPECT_STREQ(hw::PLX_GetLastErr(), "PLX_IntDisable: NULL device handle\n");
  // A null handle is reported as not master.
  EXPECT_EQ(hw::PLX_IsMaster(nullptr), 0);
}

TEST_F(Bridge, AddressSpaceTest) {
  // Three cards: one with two spaces, one with a single space, and one of model zag that has a
  // space at index 2.
  Start("card; card spaces=1; card model=zag");
  WdcDeviceHandle two = nullptr, one = nullptr, three = nullptr;
  ASSERT_EQ(hw::P9050_Open(&two, 0x11E3, 0x1B, 0, 0), 1);
  ASSERT_EQ(hw::P9050_Open(&one, 0x11E3, 0x1B, 1, 0), 1);
  ASSERT_EQ(hw::P9050_Open(&three, 0x11E3, 0x1B, 2, 0), 1);
  EXPECT_EQ(hw::P9050_IsAddrSpaceActive(two, 0), 1);  // I/O space with a port
  EXPECT_EQ(hw::P9050_IsAddrSpaceActive(two, 1), 1);
  EXPECT_EQ(hw::P9050_IsAddrSpaceActive(two, 2), 0);  // equal to the number of spaces
  // The one-space card has no space 1.
  EXPECT_EQ(hw::P9050_IsAddrSpaceActive(one, 1), 0);
  EXPECT_EQ(hw::P9050_IsAddrSpaceActive(three, 2), 1);
  EXPECT_EQ(hw::P9050_IsAddrSpaceActive(three, 3), 0);
  // An index of 0xFFFFFFFF is out of range and reads as inactive.
  EXPECT_EQ(hw::P9050_IsAddrSpaceActive(three, 0xFFFFFFFF), 0);
  EXPECT_EQ(hw::P9050_IsAddrSpaceActive(nullptr, 0), 0);
  for (WdcDeviceHandle d : {two, one, three}) hw::PLX_DeviceClose(d);
}

TEST_F(Bridge, ConfigurationAndRegisterWrappers) {
  Start("card; card model=bridge vendor=0x10B5 device=0x9050");
  WdcDeviceHandle card = nullptr, bridge = nullptr;
  ASSERT_EQ(hw::P9050_Open(&card, 0x11E3, 0x1B, 0, 0), 1);
  ASSERT_EQ(hw::P9050_Open(&bridge, 0x10B5, 0x9050, 0, 0), 1);
  // Offset 0x00 holds the device id 0x1B in the high half and the vendor 0x11E3 in the low half.
  EXPECT_EQ(hw::P9050_ReadPCIReg(card, 0x2C), 0x121111E3u);
  EXPECT_EQ(hw::P9050_ReadPCIReg(card, 0x00), 0x001B11E3u);
  // Only the low byte of the value written at 0x3C is checked: 0x10B reads back as 0x0B.
  EXPECT_EQ(hw::P9050_WritePCIReg(card, 0x3C, 0x0000010B), WDS_SUCCESS);
  EXPECT_EQ(hw::P9050_ReadPCIReg(card, 0x3C) & 0xFF, 0x0Bu);
  EXPECT_EQ(hw::P9050_ReadPCIReg(card, 0x100), 0xFFFFFFFFu);  // beyond the configuration space
  EXPECT_EQ(WDC_WriteAddr32(bridge, 0, 0x50, 0x12345678), WDS_SUCCESS);
  EXPECT_EQ(hw::P9050_ReadReg(bridge, 0x50), 0x12345678u);
  EXPECT_EQ(hw::P9050_ReadReg(card, 0x4C), 0xFFFFFFFFu);  // the card has no register there
  hw::PLX_DeviceClose(card);
  // After the close, reads through the handle return all ones and writes return
  // WDS_INVALID_HANDLE.
  EXPECT_EQ(hw::P9050_ReadPCIReg(card, 0x2C), 0xFFFFFFFFu);  // closed
  EXPECT_EQ(hw::P9050_ReadReg(card, 0), 0xFFFFFFFFu);
  EXPECT_EQ(hw::P9050_WritePCIReg(card, 0x3C, 0), WDS_INVALID_HANDLE);
  hw::PLX_DeviceClose(bridge);
}

TEST_F(Bridge, OpenOptionGlobalsFollowEveryOpen) {
  Start("card");
  WdcDeviceHandle device = nullptr;
  // No 0x9056 device is on the bus, so the open fails, yet it still stores both the options and
  // the requested device id.
  EXPECT_EQ(hw::P9054_Open(&device, 0x10B5, 0x9056, 0, 0x22), 0);
  EXPECT_EQ(hw::PlxOpenOptions, 0x22u);
  EXPECT_EQ(hw::PlxOpenDeviceId, 0x9056u);
  // The diag open records its options and clears the device id for a vendor other than 0x10B5,
  // just as P9050_Open does.
  EXPECT_EQ(hw::P9050_Open_diag(&device, 0x11E3, 0x1B, 0, 0x5), 1);
  EXPECT_EQ(hw::PlxOpenOptions, 0x5u);
  EXPECT_EQ(hw::PlxOpenDeviceId, 0u);
  EXPECT_EQ(hw::PLX_IsMaster(device), 0);
  hw::PLX_DeviceClose(device);
}

}  // namespace

// The kit layer over the emulated bus, built once per kernel-address width.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "emulator/bus/bus.h"
#include "platform/kit/backend.h"
#include "platform/kit/dma_memory.h"
#include "platform/kit/kit.h"
#include "platform/runtime/clock.h"

extern "C" {
// Defined in bus_kit_c_check.c and declared extern "C" here so that the C++ test links to the C
// names without mangling; each reports a size or code as a C compiler of the kit header sees it.
unsigned kit_c_transfer_request_size(void);
unsigned kit_c_scan_request_size(void);
unsigned kit_c_kernel_addr_size(void);
unsigned long kit_c_transfer_code(void);
}

namespace {

// Set at build time by MRZ_KERNEL_ADDR_BITS. Every width-dependent expectation below picks between
// its 64-bit and 32-bit value with this flag, so one source serves both builds.
constexpr bool k64 = MRZ_KERNEL_ADDR_BITS == 64;

// The layouts and codes of this width, checked once more at run time.
TEST(KitRecords, CodesAndLayoutsOfThisWidth) {
  // Each 64-bit request code is its 32-bit counterpart plus 0x1000, so the two widths never share
  // a code; ADriverOfTheOtherWidthFindsNoCard relies on that difference.
  EXPECT_EQ(WD_REQ_VERSION, k64 ? 0x95383443u : 0x95382443u);
  EXPECT_EQ(WD_REQ_PCI_CONFIG, k64 ? 0x9538346Bu : 0x9538246Bu);
  EXPECT_EQ(WD_REQ_TRANSFER, k64 ? 0x95383633u : 0x95382633u);
  EXPECT_EQ(WD_REQ_PCI_SCAN, k64 ? 0x9538368Fu : 0x9538268Fu);
  // The transfer record is 32 bytes at both widths: the wider address moves command and options 4
  // bytes later, while data stays at offset 24 either way.
  EXPECT_EQ(sizeof(WdTransferRequest), 32u);
  EXPECT_EQ(offsetof(WdTransferRequest, command), k64 ? 8u : 4u);
  EXPECT_EQ(offsetof(WdTransferRequest, options), k64 ? 20u : 16u);
  EXPECT_EQ(offsetof(WdTransferRequest, data), 24u);
  EXPECT_EQ(sizeof(WdKernelAddr), k64 ? 8u : 4u);
  // These offsets do not depend on the width, unlike those of the transfer record above.
  EXPECT_EQ(offsetof(WdcDeviceRecord, spaces), 24u);
  EXPECT_EQ(offsetof(WdcAddrSpace, kernel_addr), 24u);
  // A C translation unit sees the same.
  EXPECT_EQ(kit_c_transfer_request_size(), 32u);
  // The scan request is 2016 bytes in C as well; a C caller and the C++ kit must agree on every
  // size, or records passed between them would be read at the wrong offsets.
  EXPECT_EQ(kit_c_scan_request_size(), 2016u);
  EXPECT_EQ(kit_c_kernel_addr_size(), sizeof(WdKernelAddr));
  EXPECT_EQ(kit_c_transfer_code(), WD_REQ_TRANSFER);
}

// Each test gets a fresh emulated bus of eight cards in slots 4 to 11, installed as the kit's
// backend with the driver open. Per-card counters such as fail_open_at therefore start again in
// every test.
class KitOnBus : public ::testing::Test {
 protected:
  void SetUp() override {
    // Virtual-time costs: each register access adds 1000 ns and each byte of a block transfer 10
    // ns, the figures the timing test checks.
    emu::BusSpec spec;
    spec.ns_per_access = 1000;
    spec.ns_per_byte = 10;
    emu::CardSpec mrz;
    spec.cards.push_back(mrz);  // 0: MRZ-400, slot 4
    spec.cards.push_back(mrz);  // 1: MRZ-400, slot 5
    emu::CardSpec zag;
    zag.model = emu::CardModel::Zag;
    spec.cards.push_back(zag);  // 2: slot 6
    // Each variant is a copy of the default MRZ-400 spec with one or two fields changed, so it
    // differs from card 0 only where noted.
    emu::CardSpec other = mrz;
    other.subsystem = 0x12345678;
    spec.cards.push_back(other);  // 3: slot 7, another subsystem
    emu::CardSpec mapped = mrz;
    mapped.options.reg_window = emu::RegWindowKind::Memory;
    // Counts opens of this card from 1. The second one fails; DeviceRecordDescribesTheCard opens
    // card 4 only once, so it never meets the failure.
    mapped.fail_open_at = 2;
    spec.cards.push_back(mapped);  // 4: registers in memory, second open fails
    emu::CardSpec small = mrz;
    small.model = emu::CardModel::Small;
    spec.cards.push_back(small);  // 5: space 1 below 4 MB
    emu::CardSpec aligned = mrz;
    aligned.options.reg_window = emu::RegWindowKind::Memory;
    aligned.options.reg_window_align_64k = true;
    spec.cards.push_back(aligned);  // 6: register window on a 64 KB boundary
    emu::CardSpec unassigned = mrz;
    unassigned.model = emu::CardModel::Unassigned;
    spec.cards.push_back(unassigned);  // 7: no address space assigned
    std::string error;
    // On a refused spec, create fills error with a reason, which the assertion prints.
    bus_ = emu::Bus::create(spec, &error);
    ASSERT_TRUE(bus_) << error;
    // Installed before WDC_DriverOpen so that the driver open, and every later kit call, goes to
    // this bus.
    bus_->install();
    ASSERT_EQ(WDC_DriverOpen(), WDS_SUCCESS);
  }
  // Closes the driver while the bus is still installed, then uninstalls the bus so that the next
  // test starts with no backend.
  void TearDown() override {
    WDC_DriverClose();
    emu::Bus::uninstall();
  }

  // Opens card number card by its bus slot, passing &context_ as the device context. Failures are
  // EXPECTs rather than ASSERTs, so a failed open returns nullptr and the test goes on.
  WdcDeviceHandle open(uint32_t card) {
    WdcPciDeviceInfo info{};
    info.slot = bus_->identity(card).slot;
    EXPECT_EQ(WDC_PciGetDeviceInfo(&info), WDS_SUCCESS);
    WdcDeviceHandle h = nullptr;
    EXPECT_EQ(WDC_PciDeviceOpen(&h, &info, &context_), WDS_SUCCESS);
    return h;
  }

  // Sends a raw transfer on the kit's own driver handle with the full record size. A size of 24 is
  // refused with WDS_INVALID_PARAMETER, as a case below shows.
  WdStatus transfer(WdTransferRequest& r) { return WdSendRequest(WDC_GetWDHandle(), WD_REQ_TRANSFER, &r, sizeof r); }

  // Switches the clock to virtual time for the fixture's life, so that accesses advance virtual_ns
  // instead of wall time. Being declared first, it is built before bus_ and destroyed after it.
  platform::clock::VirtualScope clock_;
  std::shared_ptr<emu::Bus> bus_;
  // Only its address matters: open passes it as the context, and WDC_GetDevContext must hand back
  // the same pointer.
  int context_ = 0;
};

// Every card in SetUp carries vendor 0x11E3 and device 0x1B, whatever its model or subsystem, so
// all eight come back in slot order. A pair that no card has is a successful scan with found 0.
TEST_F(KitOnBus, ScanListsEveryDeviceOfThePairInBusOrder) {
  WdcPciScanResult result{};
  ASSERT_EQ(WDC_PciScanDevices(0x11E3, 0x1B, &result), WDS_SUCCESS);
  ASSERT_EQ(result.found, 8u);
  for (uint32_t i = 0; i < 8; ++i) {
    EXPECT_EQ(result.ids[i].vendor_id, 0x11E3u);
    EXPECT_EQ(result.slots[i].slot, 4 + i);
  }
  // An absent pair is still WDS_SUCCESS; only found tells that nothing matched.
  ASSERT_EQ(WDC_PciScanDevices(0x10B5, 0x9050, &result), WDS_SUCCESS);
  EXPECT_EQ(result.found, 0u);
}

TEST_F(KitOnBus, DriverRequestsCarryTheCodesOfThisWidth) {
  WdPciScanRequest scan{};
  scan.vendor_id = 0x11E3;
  scan.device_id = 0x1B;
  ASSERT_EQ(WdSendRequest(WDC_GetWDHandle(), WD_REQ_PCI_SCAN, &scan, sizeof scan), WDS_SUCCESS);
  EXPECT_EQ(scan.found, 8u);

  // Offset 0x2C holds the subsystem dword: card 0 keeps the default 0x121111E3, and card 3 has the
  // 0x12345678 set in SetUp.
  uint32_t dword = 0;
  WdPciConfigRequest config{};
  config.slot = scan.slots[0];
  config.buffer = &dword;
  config.offset = 0x2C;
  config.bytes = 4;
  config.read = 1;
  ASSERT_EQ(WdSendRequest(WDC_GetWDHandle(), WD_REQ_PCI_CONFIG, &config, sizeof config), WDS_SUCCESS);
  EXPECT_EQ(dword, 0x121111E3u);
  config.slot = scan.slots[3];
  ASSERT_EQ(WdSendRequest(WDC_GetWDHandle(), WD_REQ_PCI_CONFIG, &config, sizeof config), WDS_SUCCESS);
  EXPECT_EQ(dword, 0x12345678u);

  WdVersionRequest version{};
  ASSERT_EQ(WdSendRequest(WDC_GetWDHandle(), WD_REQ_VERSION, &version, sizeof version), WDS_SUCCESS);
  EXPECT_EQ(version.version, 1230u);

  // The bus logs the code of every request it receives, in order. Here the log holds exactly the
  // four requests sent in this test.
  const std::vector<uint32_t> expected = {WD_REQ_PCI_SCAN, WD_REQ_PCI_CONFIG, WD_REQ_PCI_CONFIG, WD_REQ_VERSION};
  EXPECT_EQ(bus_->received_codes(), expected);
}

// With the driver set to the other width, this build's scan code is unknown to it: the scan fails,
// found stays 0, and the code is still logged as received.
TEST_F(KitOnBus, ADriverOfTheOtherWidthFindsNoCard) {
  bus_->set_driver_width(k64 ? 32 : 64);
  WdPciScanRequest scan{};
  scan.vendor_id = 0x11E3;
  scan.device_id = 0x1B;
  EXPECT_EQ(WdSendRequest(WDC_GetWDHandle(), WD_REQ_PCI_SCAN, &scan, sizeof scan), WDS_UNKNOWN_REQUEST);
  EXPECT_EQ(scan.found, 0u);
  EXPECT_EQ(bus_->received_codes(), std::vector<uint32_t>{WD_REQ_PCI_SCAN});
}

TEST_F(KitOnBus, BadRequestsLeaveTheRecordUnchanged) {
  WdcDeviceHandle h = open(0);
  // Card 0's I/O space is 0x20 bytes long, which sets the out-of-range cases below.
  const WdKernelAddr io = h->spaces[0].kernel_addr;
  struct Case {
    const char* what;
    WdDriverHandle driver;
    uint32_t code;
    WdKernelAddr address;
    uint32_t command;
    uint32_t size;
    WdStatus status;
  };
  const WdDriverHandle d = WDC_GetWDHandle();
  // Each case breaks exactly one thing. io+0x20 is the first port past the window; io+0x1F leaves
  // one byte for a two-byte read; port 0x80 lies in no device's window.
  const Case cases[] = {
      {"unknown handle", d + 1000, WD_REQ_TRANSFER, io, WDT_READ_PORT16, 32, WDS_INVALID_HANDLE},
      {"unknown code", d, 0x95380000u, io, WDT_READ_PORT16, 32, WDS_UNKNOWN_REQUEST},
      {"unknown command", d, WD_REQ_TRANSFER, io, 99, 32, WDS_UNKNOWN_REQUEST},
      {"wrong size", d, WD_REQ_TRANSFER, io, WDT_READ_PORT16, 24, WDS_INVALID_PARAMETER},
      {"port past the window", d, WD_REQ_TRANSFER, io + 0x20, WDT_READ_PORT16, 32, WDS_OUT_OF_RANGE},
      {"word across the end", d, WD_REQ_TRANSFER, io + 0x1F, WDT_READ_PORT16, 32, WDS_OUT_OF_RANGE},
      {"port of no device", d, WD_REQ_TRANSFER, 0x80, WDT_READ_PORT16, 32, WDS_OUT_OF_RANGE},
      {"block with no buffer", d, WD_REQ_TRANSFER, h->spaces[1].kernel_addr, WDT_READ_MEM_BLOCK32, 32,
       WDS_INVALID_PARAMETER},
  };
  // data holds a non-zero pattern, so any write into the record, even a write of zero, shows in
  // the byte comparison with the copy taken before sending.
  for (const Case& c : cases) {
    WdTransferRequest r{};
    r.address = c.address;
    r.command = c.command;
    r.data = 0x5A5A5A5A5A5A5A5Aull;
    WdTransferRequest before = r;
    EXPECT_EQ(WdSendRequest(c.driver, c.code, &r, c.size), c.status) << c.what;
    EXPECT_EQ(std::memcmp(&r, &before, sizeof r), 0) << c.what;
  }
  // A null record with a valid size is refused before any transfer.
  EXPECT_EQ(WdSendRequest(d, WD_REQ_TRANSFER, nullptr, 32), WDS_INVALID_PARAMETER);
  WdTransferRequest any{};
  // The extremes of the handle type, zero and the no-driver handle are all unknown handles.
  for (WdDriverHandle wild : {INTPTR_MIN, INTPTR_MAX, intptr_t{0}, WD_NO_DRIVER_HANDLE}) {
    EXPECT_EQ(WdSendRequest(wild, WD_REQ_TRANSFER, &any, sizeof any), WDS_INVALID_HANDLE) << wild;
  }
  // A driver device opened and closed again refuses requests; the kit's own
  // handle cannot be closed that way.
  WdDriverHandle own = WdOpenDriverDevice();
  // A second driver handle is separate from the kit's. Closing it makes it refuse requests, while
  // closing the kit's handle d the same way leaves WDC_GetWDHandle still returning d.
  ASSERT_NE(own, WD_NO_DRIVER_HANDLE);
  WdCloseDriverDevice(own);
  EXPECT_EQ(WdSendRequest(own, WD_REQ_TRANSFER, &any, sizeof any), WDS_INVALID_HANDLE);
  WdCloseDriverDevice(d);
  EXPECT_EQ(WDC_GetWDHandle(), d);
  // The bus keeps a list of the requests it refused, and the cases above add to it.
  EXPECT_FALSE(bus_->refused().empty());
  EXPECT_EQ(WDC_PciDeviceClose(h), WDS_SUCCESS);
}

TEST_F(KitOnBus, DeviceRecordDescribesTheCard) {
  WdcDeviceHandle h = open(0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->vendor_id, 0x11E3u);
  EXPECT_EQ(h->device_id, 0x1Bu);
  EXPECT_EQ(h->slot.slot, 4u);
  // Card 0 has an I/O space of 0x20 bytes with no user mapping and a 4 MB memory space mapped for
  // the user.
  ASSERT_EQ(h->num_spaces, 2u);
  EXPECT_EQ(h->spaces[0].is_memory, 0u);
  EXPECT_EQ(h->spaces[0].size, 0x20u);
  // The port address has non-zero low 16 bits, in contrast with the 64 KB-aligned card 6 checked
  // below.
  EXPECT_NE(h->spaces[0].kernel_addr & 0xFFFF, 0u);
  EXPECT_EQ(h->spaces[0].user_addr, 0u);
  EXPECT_NE(h->spaces[1].is_memory, 0u);
  EXPECT_EQ(h->spaces[1].size, 0x400000u);
  // Memory kernel addresses lie above 4 GB only in the 64-bit build. The user address stays below
  // 4 GB at both widths, so it fits the address field of a 32-bit request.
  EXPECT_EQ(uint64_t{h->spaces[1].kernel_addr} > 0xFFFFFFFFull, k64);
  EXPECT_NE(h->spaces[1].user_addr, 0u);
  EXPECT_LE(h->spaces[1].user_addr, 0xFFFFFFFFu);  // fits a 32-bit request too
  EXPECT_EQ(WDC_GetDevContext(h), &context_);
  // Space 2 is past num_spaces, so it counts as inactive.
  EXPECT_TRUE(WDC_AddrSpaceIsActive(h, 1));
  EXPECT_FALSE(WDC_AddrSpaceIsActive(h, 2));
  uint32_t subsystem = 0;
  EXPECT_EQ(WDC_PciReadCfg32(h, 0x2C, &subsystem), WDS_SUCCESS);
  EXPECT_EQ(subsystem, 0x121111E3u);

  // The Zag model has a third space, and its space 1 is larger than 4 MB.
  WdcDeviceHandle zag = open(2);
  EXPECT_EQ(zag->num_spaces, 3u);
  EXPECT_GT(zag->spaces[1].size, 0x400000u);

  // Card 4 keeps its registers in memory, so space 0 is memory with a user mapping. This is card
  // 4's first open in this test, so its failing second open is not reached.
  WdcDeviceHandle mapped = open(4);
  EXPECT_NE(mapped->spaces[0].is_memory, 0u);
  EXPECT_NE(mapped->spaces[0].user_addr, 0u);
  EXPECT_NE(mapped->spaces[0].kernel_addr & 0xFFFF, 0u);

  WdcDeviceHandle small = open(5);
  EXPECT_EQ(small->num_spaces, 2u);
  EXPECT_LT(small->spaces[1].size, 0x400000u);
  WdcDeviceHandle aligned = open(6);
  EXPECT_EQ(aligned->spaces[0].kernel_addr & 0xFFFF, 0u);
  // The unassigned card still reports two spaces, neither of them active. An access to one is out
  // of range and leaves the output value as it was.
  WdcDeviceHandle unassigned = open(7);
  EXPECT_EQ(unassigned->num_spaces, 2u);
  EXPECT_FALSE(WDC_AddrSpaceIsActive(unassigned, 0));
  EXPECT_FALSE(WDC_AddrSpaceIsActive(unassigned, 1));
  uint16_t value = 0x7777;
  EXPECT_EQ(WDC_ReadAddr16(unassigned, 0, 0, &value), WDS_OUT_OF_RANGE);
  EXPECT_EQ(value, 0x7777);
  // h, zag and mapped stay open, so the second open of card 0 below happens while the first is
  // still live.
  WDC_PciDeviceClose(small);
  WDC_PciDeviceClose(aligned);
  WDC_PciDeviceClose(unassigned);

  // The same card may be open twice.
  WdcDeviceHandle again = open(0);
  // The second open gets a record of its own but the same user mapping of space 1.
  EXPECT_NE(again, h);
  EXPECT_EQ(again->spaces[1].user_addr, h->spaces[1].user_addr);
  for (WdcDeviceHandle d : {h, zag, mapped, again}) EXPECT_EQ(WDC_PciDeviceClose(d), WDS_SUCCESS);
}

// Only card 4's second open fails. The failing call leaves second at nullptr, and the third open
// succeeds, so the count of opens goes on past the failure.
TEST_F(KitOnBus, TheKthOpenFailsWhenSoSwitched) {
  WdcPciDeviceInfo info{};
  info.slot = bus_->identity(4).slot;
  ASSERT_EQ(WDC_PciGetDeviceInfo(&info), WDS_SUCCESS);
  WdcDeviceHandle first = nullptr, second = nullptr, third = nullptr;
  EXPECT_EQ(WDC_PciDeviceOpen(&first, &info, nullptr), WDS_SUCCESS);
  EXPECT_NE(WDC_PciDeviceOpen(&second, &info, nullptr), WDS_SUCCESS);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(WDC_PciDeviceOpen(&third, &info, nullptr), WDS_SUCCESS);
  WDC_PciDeviceClose(first);
  WDC_PciDeviceClose(third);
}

TEST_F(KitOnBus, StaleHandlesAreRefusedNotFollowed) {
  WdcDeviceHandle h = open(0);
  // Once closed, the handle gets WDS_INVALID_HANDLE from reads and from a second close, nullptr as
  // its context and false for its space, and the output value is not touched.
  ASSERT_EQ(WDC_PciDeviceClose(h), WDS_SUCCESS);
  uint16_t value = 0x1111;
  EXPECT_EQ(WDC_ReadAddr16(h, 0, 0, &value), WDS_INVALID_HANDLE);
  EXPECT_EQ(value, 0x1111);
  EXPECT_EQ(WDC_PciDeviceClose(h), WDS_INVALID_HANDLE);
  EXPECT_EQ(WDC_GetDevContext(h), nullptr);
  EXPECT_FALSE(WDC_AddrSpaceIsActive(h, 0));
  EXPECT_EQ(WDC_ReadAddr16(nullptr, 0, 0, &value), WDS_INVALID_HANDLE);
  // A zeroed record the kit never handed out is refused just like a closed one.
  WdcDeviceRecord fake{};
  EXPECT_EQ(WDC_PciDeviceClose(&fake), WDS_INVALID_HANDLE);

  // A handle made under an earlier bus is stale too.
  WdcDeviceHandle old = open(1);
  // Installing the bus again makes handles opened before it stale, even though they were never
  // closed.
  bus_->install();
  EXPECT_EQ(WDC_ReadAddr16(old, 0, 0, &value), WDS_INVALID_HANDLE);
}

TEST_F(KitOnBus, AccessesStayInsideTheSpace) {
  WdcDeviceHandle h = open(0);
  uint16_t v16 = 0x2222;
  uint32_t v32 = 0x33333333;
  // Card 0's I/O space is 0x20 bytes: a 16-bit read at 0x20 starts past the end, and a 32-bit read
  // at 0x1E ends two bytes past it. Space 2 does not exist, which is a parameter error rather than
  // a range error. 0x400000 is the first byte past the 4 MB space, and 256 is past the
  // configuration space.
  EXPECT_EQ(WDC_ReadAddr16(h, 0, 0x20, &v16), WDS_OUT_OF_RANGE);
  EXPECT_EQ(WDC_ReadAddr32(h, 0, 0x1E, &v32), WDS_OUT_OF_RANGE);
  EXPECT_EQ(WDC_ReadAddr16(h, 2, 0, &v16), WDS_INVALID_PARAMETER);
  EXPECT_EQ(WDC_WriteAddr32(h, 1, 0x400000, 1), WDS_OUT_OF_RANGE);
  EXPECT_EQ(v16, 0x2222);
  EXPECT_EQ(v32, 0x33333333u);
  uint8_t b = 0;
  EXPECT_EQ(WDC_PciReadCfg8(h, 256, &b), WDS_INVALID_PARAMETER);
  char buffer[16];
  // A 16-byte block from 0x400000 - 8 would run 8 bytes past the end of space 1, so the whole
  // block is refused.
  EXPECT_EQ(WDC_ReadAddrBlock(h, 1, 0x400000 - 8, 16, buffer, WDC_MODE_32, 0), WDS_OUT_OF_RANGE);
  WDC_PciDeviceClose(h);
}

TEST_F(KitOnBus, RegisterAccessesAndBlockBytesCostVirtualTime) {
  WdcDeviceHandle h = open(0);
  const int64_t t0 = platform::clock::virtual_ns();
  uint16_t v = 0;
  ASSERT_EQ(WDC_ReadAddr16(h, 0, 0, &v), WDS_SUCCESS);
  ASSERT_EQ(WDC_WriteAddr16(h, 0, 6, 1), WDS_SUCCESS);
  // One read plus one write at 1000 ns each give 2000 ns.
  EXPECT_EQ(platform::clock::virtual_ns() - t0, 2000);

  std::vector<uint32_t> buffer(0x400);
  WdTransferRequest r{};
  r.address = h->spaces[1].kernel_addr;
  r.command = WDT_READ_MEM_BLOCK32;
  r.bytes = 0x1000;
  r.auto_increment = 1;
  r.data = reinterpret_cast<uintptr_t>(buffer.data());
  const int64_t t1 = platform::clock::virtual_ns();
  ASSERT_EQ(transfer(r), WDS_SUCCESS);
  // A block of 0x1000 bytes at 10 ns per byte costs 40960 ns, with no per-access charge on top.
  EXPECT_EQ(platform::clock::virtual_ns() - t1, 0x1000 * 10);
  // WDC_Sleep takes microseconds, so 10000 adds 10,000,000 ns of virtual time.
  WDC_Sleep(10000, 0);
  EXPECT_EQ(platform::clock::virtual_ns() - t1, 0x1000 * 10 + 10'000'000);
  WDC_PciDeviceClose(h);
}

TEST_F(KitOnBus, PortTransfersReachTheCardRegisters) {
  WdcDeviceHandle h = open(0);
  const WdKernelAddr io = h->spaces[0].kernel_addr;
  WdTransferRequest w{};
  w.address = io + 0x06;
  w.command = WDT_WRITE_PORT16;
  w.data = 0xFFFF8001ull;  // only the low 16 bits count
  ASSERT_EQ(transfer(w), WDS_SUCCESS);
  // The card register holds the truncated 16-bit value written through the port.
  EXPECT_EQ(bus_->read_register(0, 0x06), 0x8001);

  WdTransferRequest r{};
  r.address = io + 0x06;
  r.command = WDT_READ_PORT16;
  ASSERT_EQ(transfer(r), WDS_SUCCESS);
  // The read returns the register zero-extended in data. 0x8001 is only negative, -32767, once it
  // is taken as int16_t.
  EXPECT_EQ(r.data, 0x8001u);
  EXPECT_EQ(static_cast<int16_t>(r.data), -32767);

  uint16_t via_kit = 0;
  ASSERT_EQ(WDC_ReadAddr16(h, 0, 0x06, &via_kit), WDS_SUCCESS);
  EXPECT_EQ(via_kit, 0x8001);
  // The other card is another register set.
  EXPECT_EQ(bus_->read_register(1, 0x06), 0x0000);
  WDC_PciDeviceClose(h);
}

TEST_F(KitOnBus, CurveMemoryThroughAccessorsAndBlockTransfersOfEitherAddress) {
  WdcDeviceHandle h = open(0);
  auto* curve = reinterpret_cast<volatile uint8_t*>(h->spaces[1].user_addr);
  WdWindowWrite32(curve + 0x200000, 0x22221111u);  // two points, the earlier low
  EXPECT_EQ(WdWindowRead16(curve + 0x200000), 0x1111);
  EXPECT_EQ(WdWindowRead16(curve + 0x200002), 0x2222);
  // In little-endian order a 16-bit store to the last two bytes of the 4 MB space fills the high
  // half of its last dword, which reads back as 0xABCD0000.
  WdWindowWrite16(curve + 0x3FFFFE, 0xABCD);
  EXPECT_EQ(WdWindowRead32(curve + 0x3FFFFC), 0xABCD0000u);

  std::vector<uint32_t> out(0x800), in(0x800);
  // Word i is i times 0x01010101, so word 1 is 0x01010101 and word 2 is 0x02020202.
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint32_t>(i * 0x01010101u);
  WdTransferRequest w{};
  w.address = static_cast<WdKernelAddr>(h->spaces[1].user_addr + 0x1000);  // user-mode address
  w.command = WDT_WRITE_MEM_BLOCK32;
  w.bytes = 0x2000;
  w.data = reinterpret_cast<uintptr_t>(out.data());
  ASSERT_EQ(transfer(w), WDS_SUCCESS);
  WdTransferRequest r{};
  r.address = h->spaces[1].kernel_addr + 0x1000;  // kernel address
  r.command = WDT_READ_MEM_BLOCK32;
  r.bytes = 0x2000;
  r.auto_increment = 1;
  r.data = reinterpret_cast<uintptr_t>(in.data());
  ASSERT_EQ(transfer(r), WDS_SUCCESS);
  EXPECT_EQ(in, out);
  // with_card hands the callback the card's state. The two most recent block transfers are this
  // write, made through the user address, and this read, made through the kernel address, in that
  // order.
  bus_->with_card(0, [](emu::Mrz400State& st) {
    ASSERT_GE(st.transfers.size(), 2u);
    EXPECT_EQ(st.transfers.at(st.transfers.size() - 2).via, emu::BlockAddressKind::User);
    EXPECT_EQ(st.transfers.back().via, emu::BlockAddressKind::Kernel);
  });

  // The copy starts 4 bytes into the written area, at word 1, so copy[0] is a byte of word 1 and
  // copy[4] a byte of word 2.
  std::vector<uint8_t> copy(8);
  WdWindowCopyIn(h, copy.data(), curve + 0x1004, copy.size());
  EXPECT_EQ(copy[0], 0x01);
  EXPECT_EQ(copy[4], 0x02);
  WDC_PciDeviceClose(h);
}

// A run of words reaches the card as that many 32-bit stores, under one
// lookup of the window; a run that does not fit its window is refused whole.
TEST_F(KitOnBus, RunsOfWordsReachTheCardAsThirtyTwoBitStores) {
  WdcDeviceHandle h = open(0);
  auto* curve = reinterpret_cast<volatile uint8_t*>(h->spaces[1].user_addr);
  // Copies the card's counters out under with_card, so each call sees the counts as they are at
  // that moment.
  auto counters = [&] {
    emu::Mrz400Counters c{};
    bus_->with_card(0, [&](emu::Mrz400State& st) { c = st.counters; });
    return c;
  };
  const uint32_t words[] = {0x22221111u, 0x44443333u, 0x66665555u, 0x00007777u};
  // Resetting the probes first makes the counts below cover only this run.
  bus_->with_card(0, [](emu::Mrz400State& st) { emu::mrz400_reset_probes(st); });
  WdWindowWrite32Block(h, curve + 0x200000, words, 4);
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(WdWindowRead32(curve + 0x200000 + 4 * i), words[i]);
  EXPECT_EQ(WdWindowRead16(curve + 0x200002), 0x2222) << "the later point in the high half";
  EXPECT_EQ(counters().mem_writes, 4u);
  EXPECT_EQ(counters().block_bytes_written, 0u) << "stores, not a block transfer";

  // Ending on the last word of the window; then one word past it.
  WdWindowWrite32Block(h, curve + 0x3FFFF8, words, 2);
  // Two words from 0x3FFFF8 end exactly at the 4 MB end and are stored. Five words from 0x3FFFF0
  // take 20 bytes, 4 past the end, so the run is refused whole and its first word stays 0.
  EXPECT_EQ(WdWindowRead32(curve + 0x3FFFFC), words[1]);
  const uint32_t five[5] = {1, 2, 3, 4, 5};
  WdWindowWrite32Block(h, curve + 0x3FFFF0, five, 5);
  EXPECT_NE(bus_->last_error().find("WdWindowWrite32Block: a window access of 20 bytes"), std::string::npos)
      << bus_->last_error();
  EXPECT_EQ(WdWindowRead32(curve + 0x3FFFF0), 0u) << "nothing of a refused run is stored";
  // A run of zero words stores nothing.
  WdWindowWrite32Block(h, curve, words, 0);
  EXPECT_EQ(WdWindowRead32(curve), 0u);
  WDC_PciDeviceClose(h);

  // Into a window whose device is closed: refused.
  WdWindowWrite32Block(h, curve, words, 1);
  // The error names the handle. Reopening card 0 shows that the word at the start of the window is
  // still 0.
  EXPECT_NE(bus_->last_error().find("WdWindowWrite32Block: the handle"), std::string::npos) << bus_->last_error();
  WdcDeviceHandle again = open(0);
  EXPECT_EQ(WdWindowRead32(curve), 0u) << "nothing stored";
  WDC_PciDeviceClose(again);
}

// Outside the curve memory a run is its stores one by one: two cards with
// registers in memory, one written by a run, the other store by store.
TEST_F(KitOnBus, RunsIntoRegisterWindowsAreTheirStoresOneByOne) {
  // Cards 4 and 6 both keep their registers in memory. The two-dword run and the two single 32-bit
  // stores must leave the same 16-bit registers from 0x06 up to 0x0C.
  WdcDeviceHandle run = open(4), single = open(6);
  auto* to_run = reinterpret_cast<volatile uint8_t*>(run->spaces[0].user_addr);
  auto* to_single = reinterpret_cast<volatile uint8_t*>(single->spaces[0].user_addr);
  const uint32_t words[] = {0x01230006u, 0x0FED0321u};
  WdWindowWrite32Block(run, to_run + 0x06, words, 2);
  for (uint32_t i = 0; i < 2; ++i) WdWindowWrite32(to_single + 0x06 + 4 * i, words[i]);
  for (uint32_t offset = 0x06; offset < 0x0E; offset += 2)
    EXPECT_EQ(bus_->read_register(4, offset), bus_->read_register(6, offset)) << offset;
  WDC_PciDeviceClose(run);
  WDC_PciDeviceClose(single);
}

TEST_F(KitOnBus, MemoryMappedRegistersGoThroughTheAccessors) {
  // A 16-bit store through the user mapping of card 4's register space reaches register 0x08, and
  // a read through the same mapping returns it.
  WdcDeviceHandle h = open(4);
  auto* regs = reinterpret_cast<volatile uint8_t*>(h->spaces[0].user_addr);
  WdWindowWrite16(regs + 0x08, 0x0321);
  EXPECT_EQ(bus_->read_register(4, 0x08), 0x0321);
  EXPECT_EQ(WdWindowRead16(regs + 0x08), 0x0321);
  WDC_PciDeviceClose(h);
}

TEST_F(KitOnBus, ConfigurationSpaceKeepsItsIdentity) {
  WdcDeviceHandle h = open(0);
  uint16_t word = 0;
  ASSERT_EQ(WDC_PciWriteCfg16(h, 0x00, 0x1234), WDS_SUCCESS);  // vendor id: read-only
  ASSERT_EQ(WDC_PciReadCfg16(h, 0x00, &word), WDS_SUCCESS);
  EXPECT_EQ(word, 0x11E3);
  ASSERT_EQ(WDC_PciWriteCfg16(h, 0x04, 0x0007), WDS_SUCCESS);  // command: writable
  ASSERT_EQ(WDC_PciReadCfg16(h, 0x04, &word), WDS_SUCCESS);
  EXPECT_EQ(word, 0x0007);
  ASSERT_EQ(WDC_PciReadCfg16(h, 0x06, &word), WDS_SUCCESS);
  const uint16_t status = word;
  ASSERT_EQ(WDC_PciWriteCfg16(h, 0x06, 0x0200), WDS_SUCCESS);  // status: write one to clear
  ASSERT_EQ(WDC_PciReadCfg16(h, 0x06, &word), WDS_SUCCESS);
  // Writing 1 to bit 0x0200 clears that bit and leaves the other status bits as they were read
  // before.
  EXPECT_EQ(word, status & ~0x0200);
  uint32_t bar0 = 0;
  ASSERT_EQ(WDC_PciReadCfg32(h, 0x10, &bar0), WDS_SUCCESS);
  // BAR0 holds the I/O space's address with bit 0 set.
  EXPECT_EQ(bar0, static_cast<uint32_t>(h->spaces[0].kernel_addr) | 1u);  // an I/O BAR
  // The resource item that space 1 points to starts at the low 32 bits of that space's kernel
  // address.
  EXPECT_EQ(h->items[h->spaces[1].item_index].start & 0xFFFFFFFFu, static_cast<uint32_t>(h->spaces[1].kernel_addr));
  WDC_PciDeviceClose(h);
}

TEST_F(KitOnBus, BlockAccessesOfIoSpacesGoOneUnitAtATime) {
  WdcDeviceHandle h = open(0);
  const uint16_t out[3] = {0x0101, 0x0202, 0x0303};
  // Three 16-bit units written to offset 0x06 land in registers 0x06, 0x08 and 0x0A in turn, so
  // 0x08 holds the second unit.
  ASSERT_EQ(WDC_WriteAddrBlock(h, 0, 0x06, sizeof out, out, WDC_MODE_16, 0), WDS_SUCCESS);
  EXPECT_EQ(bus_->read_register(0, 0x08), 0x0202);
  uint16_t in[3] = {};
  ASSERT_EQ(WDC_ReadAddrBlock(h, 0, 0x06, sizeof in, in, WDC_MODE_16, 0), WDS_SUCCESS);
  EXPECT_EQ(in[2], 0x0303);
  // Without increment, every unit reads register 0x0A, which holds 0x0303 from the block write
  // above.
  ASSERT_EQ(WDC_ReadAddrBlock(h, 0, 0x0A, sizeof in, in, WDC_MODE_16, WDC_BLOCK_NO_INCREMENT), WDS_SUCCESS);
  EXPECT_EQ(in[0], 0x0303);
  EXPECT_EQ(in[1], 0x0303);
  // Three bytes are not a whole number of 16-bit units, so the length is refused.
  EXPECT_EQ(WDC_ReadAddrBlock(h, 0, 0x06, 3, in, WDC_MODE_16, 0), WDS_INVALID_PARAMETER);
  WDC_PciDeviceClose(h);
}

TEST_F(KitOnBus, InterruptAndEventStateIsKeptPerDevice) {
  WdcDeviceHandle h = open(0);
  const WdKernelAddr io = h->spaces[0].kernel_addr;
  // A port read, a mask and a port write are handed to WDC_IntEnable. Because no interrupt ever
  // comes, none of them runs: the read's data stays 0 and register 0x08 is never written.
  WdTransferCmd commands[3] = {};
  commands[0] = WdTransferCmd{io + 0x06, WDT_READ_PORT16, 0, 0};
  commands[1] = WdTransferCmd{0, WDT_MASK, 0, 0x0024};
  commands[2] = WdTransferCmd{io + 0x08, WDT_WRITE_PORT16, 0, 0x0C0D};
  auto handler = [](void*) {};
  EXPECT_FALSE(WDC_IntIsEnabled(h));
  // Disabling interrupts that were never enabled is WDS_ALREADY_DONE, and waiting for zero
  // interrupts is refused.
  EXPECT_EQ(WDC_IntDisable(h), WDS_ALREADY_DONE);
  EXPECT_EQ(WdcWaitInterrupts(h, 0, 0), WDS_INVALID_PARAMETER);
  EXPECT_EQ(WDC_IntEnable(h, commands, 3, 2, handler, &context_, 0), WDS_SUCCESS);
  EXPECT_TRUE(WDC_IntIsEnabled(h));
  EXPECT_EQ(WDC_IntEnable(h, commands, 3, 2, handler, &context_, 0), WDS_ALREADY_DONE);
  // The card drives no interrupt line: nothing runs.
  EXPECT_EQ(WdcWaitInterrupts(h, 1, 1), WDS_TIMEOUT);
  EXPECT_EQ(WDC_IntDisable(h), WDS_SUCCESS);
  EXPECT_FALSE(WDC_IntIsEnabled(h));
  EXPECT_EQ(commands[0].data, 0u);
  EXPECT_EQ(bus_->read_register(0, 0x08), 0);

  // The handler must convert to a function pointer, so the lambda captures nothing and records the
  // action in a static instead.
  static uint32_t event_action;
  auto event_handler = [](WdcEvent* event, void*) { event_action = event->action; };
  EXPECT_EQ(WDC_EventUnregister(h), WDS_ALREADY_DONE);
  EXPECT_EQ(WDC_EventRegister(h, 0x3BF3, event_handler, h, 0), WDS_SUCCESS);
  EXPECT_TRUE(WDC_EventIsRegistered(h));
  EXPECT_EQ(WDC_EventRegister(h, 0x3BF3, event_handler, h, 0), WDS_ALREADY_DONE);
  // The registered action mask 0x3BF3 has bit 0x0002 set and bit 0x0004 clear, so only 0x0002 may
  // be raised.
  EXPECT_EQ(WdcRaiseEvent(h, 0x0004), WDS_INVALID_PARAMETER);  // not among the actions
  EXPECT_EQ(WdcRaiseEvent(h, 0x0002), WDS_SUCCESS);
  ASSERT_EQ(WdcWaitEvents(h, 1, 10000), WDS_SUCCESS);
  EXPECT_EQ(event_action, 0x0002u);

  // Interrupts are enabled again just before the close, to show that the close disables them and
  // drops the event registration too; afterwards the handle itself is refused.
  EXPECT_EQ(WDC_IntEnable(h, commands, 3, 2, handler, h, 0), WDS_SUCCESS);
  EXPECT_EQ(WDC_PciDeviceClose(h), WDS_SUCCESS);
  EXPECT_FALSE(WDC_IntIsEnabled(h));
  EXPECT_FALSE(WDC_EventIsRegistered(h));
  EXPECT_EQ(WdcRaiseEvent(h, 0x0002), WDS_INVALID_HANDLE);
}

TEST_F(KitOnBus, DmaLocksDescribeTheBufferPageByPage) {
  WdcDeviceHandle h = open(0);
  std::vector<uint8_t> buffer(3 * 4096);
  uint8_t* start = buffer.data() + 100;  // not page aligned: first and last page partial
  const uint32_t bytes = 2 * 4096;
  WdDmaLock* lock = nullptr;
  WdDmaPage* pages = nullptr;
  ASSERT_EQ(WDC_DMASGBufLock(h, start, WD_DMA_FROM_DEVICE, bytes, &lock, &pages), WDS_SUCCESS);
  ASSERT_NE(lock, nullptr);
  EXPECT_EQ(pages, lock->pages);
  uint64_t total = 0;
  for (uint32_t i = 0; i < lock->num_pages; ++i) {
    const WdDmaPage& p = lock->pages[i];
    // The page's offset in its page is the buffer's; the bus address is the
    // kit's own, below 4 GB without the 64-bit option.
    EXPECT_EQ(p.physical % 4096, (reinterpret_cast<uintptr_t>(start) + total) % 4096);
    // Without WD_DMA_ADDRESS_64 every page, including its last byte, lies below 4 GB.
    EXPECT_LT(p.physical + p.bytes, 1ull << 32);
    if (i + 1 < lock->num_pages) {
      EXPECT_NE(p.physical + p.bytes, lock->pages[i + 1].physical) << "pages must not be contiguous";
    }
    // Each page is probed: a byte written at the page's start through the CPU pointer must read
    // back through dma_read at that page's bus address.
    uint8_t probe = 0;
    start[total] = static_cast<uint8_t>(0x40 + i);
    EXPECT_TRUE(platform::kit::dma_read(p.physical, &probe, 1));
    EXPECT_EQ(probe, 0x40 + i);
    total += p.bytes;
  }
  EXPECT_EQ(total, bytes);
  // With 4 KB pages, 8192 bytes starting 100 bytes into a page span three pieces of 3996, 4096 and
  // 100 bytes; the check asks only for at least two.
  EXPECT_GE(lock->num_pages, 2u);
  EXPECT_EQ(WDC_DMASyncCpu(lock), WDS_SUCCESS);
  EXPECT_EQ(WDC_DMASyncIo(lock), WDS_SUCCESS);
  const uint64_t first = lock->pages[0].physical;
  EXPECT_EQ(WDC_DMABufUnlock(lock), WDS_SUCCESS);
  uint8_t probe = 0;
  EXPECT_FALSE(platform::kit::dma_write(first, &probe, 1)) << "an unlocked page is a master abort";
  // After an unlock the lock is gone, so a second unlock or a sync on it is refused.
  EXPECT_EQ(WDC_DMABufUnlock(lock), WDS_INVALID_PARAMETER);
  EXPECT_EQ(WDC_DMASyncCpu(lock), WDS_INVALID_PARAMETER);

  void* list = nullptr;
  WdDmaLock* contiguous = nullptr;
  // The contiguous lock allocates its own 1000-byte buffer, returned in list, as one page at a 4
  // KB-aligned bus address; its last byte reads 0.
  ASSERT_EQ(WDC_DMAContigBufLock(h, &list, 0, 1000, &contiguous), WDS_SUCCESS);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(contiguous->num_pages, 1u);
  EXPECT_EQ(contiguous->pages[0].physical % 4096, 0u);
  EXPECT_EQ(static_cast<uint8_t*>(list)[999], 0);
  EXPECT_EQ(WDC_DMABufUnlock(contiguous), WDS_SUCCESS);

  // The 64-bit option puts every other page above 4 GB; nothing and 0
  // bytes are refused.
  ASSERT_EQ(WDC_DMASGBufLock(h, start, WD_DMA_ADDRESS_64, bytes, &lock, nullptr), WDS_SUCCESS);
  // With the 64-bit option the first page lands above 4 GB and the second below it.
  EXPECT_GE(lock->pages[0].physical, 1ull << 32);
  EXPECT_LT(lock->pages[1].physical, 1ull << 32);
  EXPECT_EQ(WDC_DMABufUnlock(lock), WDS_SUCCESS);
  EXPECT_EQ(WDC_DMASGBufLock(h, nullptr, 0, bytes, &lock, nullptr), WDS_INVALID_PARAMETER);
  EXPECT_EQ(WDC_DMASGBufLock(h, start, 0, 0, &lock, nullptr), WDS_INVALID_PARAMETER);
  // No lock is left live: each one taken here was unlocked, and the refused calls created none.
  EXPECT_EQ(platform::kit::dma_counters().live, 0u);

  WDC_PciDeviceClose(h);
  // After the close the lock is refused, and lock is set to nullptr.
  EXPECT_EQ(WDC_DMASGBufLock(h, start, 0, bytes, &lock, nullptr), WDS_INVALID_HANDLE);
  EXPECT_EQ(lock, nullptr);
}

TEST_F(KitOnBus, BusAddressesAreReusedOnceUnlocked) {
  WdcDeviceHandle h = open(0);
  // Far more than the region of addresses below 4 GB holds at once.
  std::vector<uint8_t> buffer(1 << 20);
  WdDmaLock* kept = nullptr;
  // kept holds one page for the whole loop. A thousand rounds of 1 MB each can only succeed if
  // freed addresses are reused, and none may overlap the page kept still holds.
  ASSERT_EQ(WDC_DMASGBufLock(h, buffer.data(), 0, 4096, &kept, nullptr), WDS_SUCCESS);
  for (int round = 0; round < 1000; ++round) {
    WdDmaLock* lock = nullptr;
    ASSERT_EQ(WDC_DMASGBufLock(h, buffer.data(), 0, 1 << 20, &lock, nullptr), WDS_SUCCESS) << round;
    for (uint32_t i = 0; i < lock->num_pages; ++i) {
      // Two ranges [a, a+n) and [b, b+m) overlap exactly when each one starts before the other
      // ends.
      ASSERT_FALSE(lock->pages[i].physical < kept->pages[0].physical + 4096 &&
                   kept->pages[0].physical < lock->pages[i].physical + lock->pages[i].bytes)
          << "a live page's address handed out again";
    }
    ASSERT_EQ(WDC_DMABufUnlock(lock), WDS_SUCCESS);
  }
  EXPECT_EQ(WDC_DMABufUnlock(kept), WDS_SUCCESS);
  WDC_PciDeviceClose(h);
}

// A backend without a run of its own: the kit's run becomes one 32-bit
// mem_write per word, in order, up to the first failure.
class StoreRecorder final : public platform::kit::Backend {
 public:
  // A defaulted operator== lets whole vectors of stores be compared in one EXPECT_EQ.
  struct Store {
    uint64_t address;
    unsigned width;
    uint64_t value;
    bool operator==(const Store&) const = default;
  };
  std::vector<Store> stores;
  // Index in stores of the store that returns WDS_FAILED. SIZE_MAX means that every store
  // succeeds.
  size_t fail_at = SIZE_MAX;  // the store that fails
  // owns_window answers for the 64 bytes starting here, and device_open places the device's one
  // space here.
  uintptr_t window = 0;       // the one window it owns: 64 bytes

  const char* name() const override { return "store recorder"; }
  bool driver_present() override { return true; }
  void set_client_width(unsigned) override {}
  uint32_t driver_version() override { return 0; }
  unsigned request_width() override { return 0; }
  void note_request(uint32_t) override {}
  // No scan, configuration or device info is served: the test opens a device from a zeroed info,
  // and that open reaches device_open directly.
  uint32_t scan(uint32_t, uint32_t, WdPciId*, PciCardSlot*, uint32_t) override { return 0; }
  WdStatus config_read(const PciCardSlot&, uint32_t, void*, uint32_t) override { return WDS_FAILED; }
  WdStatus config_write(const PciCardSlot&, uint32_t, const void*, uint32_t) override { return WDS_FAILED; }
  WdStatus device_info(const PciCardSlot&, platform::kit::DeviceInfo*) override { return WDS_FAILED; }
  // One device, whose one space is the window.
  WdStatus device_open(const PciCardSlot& slot, platform::kit::DeviceInfo* info, uint64_t* token) override {
    *info = platform::kit::DeviceInfo{};
    info->slot = slot;
    info->num_spaces = 1;
    info->spaces[0] = platform::kit::SpaceInfo{true, 64, window, window, 0};
    *token = 1;
    return WDS_SUCCESS;
  }
  void device_close(uint64_t) override {}
  WdStatus device_config_read(uint64_t, uint32_t, void*, uint32_t) override { return WDS_FAILED; }
  WdStatus device_config_write(uint64_t, uint32_t, const void*, uint32_t) override { return WDS_FAILED; }
  WdStatus device_here(uint64_t) override { return WDS_SUCCESS; }
  WdStatus port_read(uint64_t, unsigned, uint64_t*) override { return WDS_FAILED; }
  WdStatus port_write(uint64_t, unsigned, uint64_t) override { return WDS_FAILED; }
  WdStatus mem_read(uint64_t, unsigned, uint64_t*) override { return WDS_FAILED; }
  // The failing store is recorded as well, so after a failure at index k the vector holds k+1
  // entries.
  WdStatus mem_write(uint64_t address, unsigned width, uint64_t value) override {
    stores.push_back({address, width, value});
    return stores.size() - 1 == fail_at ? WDS_FAILED : WDS_SUCCESS;
  }
  WdStatus mem_block_read(uint64_t, void*, uint64_t) override { return WDS_FAILED; }
  WdStatus mem_block_write(uint64_t, const void*, uint64_t) override { return WDS_FAILED; }
  // Once the lower-bound check has passed, the unsigned difference cannot wrap, so the test covers
  // exactly [window, window+64).
  bool owns_window(uintptr_t address) override { return address >= window && address - window < 64; }
  void sleep_us(uint32_t, uint32_t) override {}
};

TEST(KitWindowRuns, WithoutARunOfItsOwnABackendGetsOneStorePerWord) {
  // Static storage keeps the window valid for as long as the backend may use it, and 4-byte
  // alignment keeps each 32-bit store aligned.
  alignas(4) static uint8_t window[64];
  auto recorder = std::make_shared<StoreRecorder>();
  recorder->window = reinterpret_cast<uintptr_t>(window);
  platform::kit::install_backend(recorder);
  ASSERT_EQ(WDC_DriverOpen(), WDS_SUCCESS);
  WdcPciDeviceInfo info{};
  WdcDeviceHandle h = nullptr;
  ASSERT_EQ(WDC_PciDeviceOpen(&h, &info, nullptr), WDS_SUCCESS);
  const uint32_t words[] = {0xA, 0xB, 0xC};
  WdWindowWrite32Block(h, window + 8, words, 3);
  // Word i is expected 8 bytes into the window plus 4 bytes for each word before it.
  const auto at = [&](size_t i) { return static_cast<uint64_t>(recorder->window + 8 + 4 * i); };
  const std::vector<StoreRecorder::Store> all = {{at(0), 4, 0xA}, {at(1), 4, 0xB}, {at(2), 4, 0xC}};
  EXPECT_EQ(recorder->stores, all);

  recorder->stores.clear();
  // The first store succeeds and the second is recorded but fails, so the run stops there and two
  // stores are recorded.
  recorder->fail_at = 1;
  WdWindowWrite32Block(h, window + 8, words, 3);
  EXPECT_EQ(recorder->stores.size(), 2u) << "no store after a failed one";
  WDC_PciDeviceClose(h);
  WDC_DriverClose();
  // Removing the recorder keeps later tests in this process from reaching it.
  platform::kit::install_backend(nullptr);
}

TEST(KitStatus, TextsOfTheStatusValues) {
  const std::pair<WdStatus, const char*> table[] = {
      {WDS_SUCCESS, "Success"},           {0x20000005u, "Insufficient resources"},
      {0x2000000Fu, "Device not found"},  {0x20000011u, "Operation already done"},
      {0x2000001Bu, "Invalid parameter"}, {0x20000020u, "Operation failed"},
      {0x7777u, "Unrecognized status"},
  };
  // Each known status has a fixed text; a value outside the table, such as 0x7777, gives
  // "Unrecognized status".
  for (const auto& [status, text] : table) EXPECT_STREQ(Stat2Str(status), text);
}

TEST_F(KitOnBus, WindowsOfAClosedDeviceAreRefused) {
  WdcDeviceHandle h = open(0);
  auto* window = reinterpret_cast<volatile void*>(h->spaces[1].user_addr);
  WDC_PciDeviceClose(h);
  bus_->clear_probes();
  // A read from a closed device's window returns all ones and the write is dropped; after
  // clear_probes, both refusals are logged.
  EXPECT_EQ(WdWindowRead16(window), 0xFFFF);
  WdWindowWrite32(window, 1);
  EXPECT_EQ(bus_->refused().size(), 2u);
}

// A refused copy in from an emulated window reads as all ones as far as a
// window could hold (the largest of the devices open), and touches nothing
// for a longer length, such as a negative int made size_t.
TEST_F(KitOnBus, RefusedCopiesInFillNoMoreThanAWindowHolds) {
  WdcDeviceHandle h = open(0);
  auto* curve = reinterpret_cast<volatile uint8_t*>(h->spaces[1].user_addr);
  uint64_t largest = 0;
  // Card 0's largest space is its curve space, and the lengths of the cases are measured from it.
  for (uint32_t s = 0; s < h->num_spaces; ++s) largest = std::max<uint64_t>(largest, h->spaces[s].size);
  ASSERT_EQ(largest, h->spaces[1].size);
  const size_t length = static_cast<size_t>(largest);
  struct Case {
    const char* name;
    size_t offset;
    size_t bytes;
    bool filled;
  } cases[] = {
      {"across the end", length - 8, 16, true},
      {"one word longer than any window", 0, length + 4, false},
      {"a negative length", 0x100, static_cast<size_t>(-4), false},
  };
  // Sixteen spare bytes past the largest window let the checks see any write beyond what was
  // filled.
  std::vector<uint8_t> destination(length + 16);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::fill(destination.begin(), destination.end(), 0x5A);
    WdWindowCopyIn(h, destination.data(), curve + c.offset, c.bytes);
    // Only the across-the-end case fills, with 0xFF and just its 16 requested bytes. The overlong
    // and wrapped negative lengths leave every byte at 0x5A.
    const size_t filled = c.filled ? c.bytes : 0;
    EXPECT_EQ(std::count(destination.begin(), destination.begin() + static_cast<std::ptrdiff_t>(filled), 0xFF),
              static_cast<std::ptrdiff_t>(filled));
    EXPECT_EQ(std::count(destination.begin() + static_cast<std::ptrdiff_t>(filled), destination.end(), 0x5A),
              static_cast<std::ptrdiff_t>(destination.size() - filled))
        << "touched beyond what was filled";
  }
  WDC_PciDeviceClose(h);
}

TEST_F(KitOnBus, RawPointerAccessToAWindowFaults) {
  // The threadsafe style runs the death statement in a freshly started copy of the test program
  // rather than in a plain fork of this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  WdcDeviceHandle h = open(0);
  auto* raw = reinterpret_cast<volatile uint16_t*>(h->spaces[1].user_addr);
  // Dereferencing the user address directly, bypassing the WdWindow accessors, must end the
  // process; the empty pattern accepts any message.
  EXPECT_DEATH((void)*raw, "");
  WDC_PciDeviceClose(h);
}

}  // namespace

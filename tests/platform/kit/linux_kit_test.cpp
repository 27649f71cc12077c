// The kit's calls and driver requests through the Linux backend on a PCI
// tree of ordinary files, in each kernel-address width: the scan, the device
// record, the register accesses of both faces, refused requests, the window
// accessors on the mapping, interrupts through a UIO node (also of several
// openings of one device, in this process and another), DMA locks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/fault/fault.h"
#include "platform/kit/backend.h"
#include "platform/kit/kit.h"
#include "platform/kit/linux_backend.h"
#include "tests/platform/kit/fake_pci_tree.h"
#include "tests/platform/kit/fake_uio.h"
#include "tests/platform/kit/kit_entries.h"
#include "tests/build_program.h"
#include "tests/start_program.h"
#include "tests/support/hang_guard.h"

namespace {

using kittest::FakeDevice;

// True when the kit is built with 64-bit kernel addresses; the check that a mapping must end below
// 4 GB runs only in the 32-bit build, where a kernel address could not reach past that.
constexpr bool k64 = MRZ_KERNEL_ADDR_BITS == 64;

// Each test gets a fresh PCI tree of ordinary files holding two devices, a Linux backend over that
// tree installed as the kit's backend, and the kit's driver opened on it.
class KitOnLinux : public ::testing::Test {
 protected:
  // The first device, which the tests address as slot {1,0,0} or 0000:01:00.0, has a 0x20-byte I/O
  // BAR at port 0xD000 and a 4 MB memory BAR at 0xF0000000.
  void SetUp() override {
    FakeDevice card;
    card.bars = {kittest::io_bar(0xD000, 0x20), kittest::mem_bar(0xF0000000, 0x400000)};
    tree_.add(card);
    // The second device is copied from the first, so its ids are the same and a scan for
    // 0x11E3:0x1B finds both. Only its name (domain 2, bus 0, device 7), its single 4 KB memory
    // BAR and its binding to uio_pci_generic differ, and the interrupt tests need that binding.
    FakeDevice other = card;
    other.name = "0002:00:07.0";
    other.bars = {kittest::mem_bar(0xFB000000, 0x1000)};
    other.driver = "uio_pci_generic";
    tree_.add(other);
    // The backend must be installed before WDC_DriverOpen, because every kit call goes through
    // whichever backend is installed at that moment.
    backend_ = std::make_shared<platform::kit::LinuxBackend>(tree_.options());
    platform::kit::install_backend(backend_);
    ASSERT_EQ(WDC_DriverOpen(), WDS_SUCCESS);
  }
  // The driver is closed while the Linux backend is still installed. Only then is the backend
  // removed, so the next test starts with none.
  void TearDown() override {
    WDC_DriverClose();
    platform::kit::install_backend(nullptr);
  }
  // The slot alone is enough: WDC_PciGetDeviceInfo fills the rest of the record before the open.
  // Failures are non-fatal EXPECTs, so a refused open returns nullptr, and callers that depend on
  // the handle assert on it.
  WdcDeviceHandle open(PciCardSlot slot) {
    WdcPciDeviceInfo info{};
    info.slot = slot;
    EXPECT_EQ(WDC_PciGetDeviceInfo(&info), WDS_SUCCESS);
    WdcDeviceHandle h = nullptr;
    EXPECT_EQ(WDC_PciDeviceOpen(&h, &info, nullptr), WDS_SUCCESS) << backend_->last_error();
    return h;
  }
  // The tree keeps one directory per device; resource0 and resource1 are the files behind BAR 0
  // and BAR 1, and tests read them to see what reached the device.
  std::string file(const std::string& device, const std::string& name) const { return tree_.dir(device) + "/" + name; }
  // Sends one transfer request on the kit's driver handle. The record is updated in place, so a
  // read's value comes back in its data field.
  WdStatus transfer(WdTransferRequest& r) { return WdSendRequest(WDC_GetWDHandle(), WD_REQ_TRANSFER, &r, sizeof r); }

  kittest::FakePciTree tree_;
  std::shared_ptr<platform::kit::LinuxBackend> backend_;
};

TEST_F(KitOnLinux, ScanAndDeviceRecordFollowTheTree) {
  WdcPciScanResult scan{};
  // The slots come back in the tree's order: 0000:01:00.0 first, then the domain-2 device.
  ASSERT_EQ(WDC_PciScanDevices(0x11E3, 0x1B, &scan), WDS_SUCCESS);
  ASSERT_EQ(scan.found, 2u);
  EXPECT_EQ(scan.slots[0].bus, 1u);
  // The domain is folded into the bus field above its low 8 bits: domain 2, bus 0 gives 2 * 0x100
  // + 0 = 0x200.
  EXPECT_EQ(scan.slots[1].bus, 0x200u);  // domain 2, bus 0
  EXPECT_EQ(scan.slots[1].slot, 7u);

  WdVersionRequest version{};
  ASSERT_EQ(WdSendRequest(WDC_GetWDHandle(), WD_REQ_VERSION, &version, sizeof version), WDS_SUCCESS);
  EXPECT_GT(version.version, 1229u);

  WdcPciDeviceInfo info{};
  info.slot = scan.slots[0];
  ASSERT_EQ(WDC_PciGetDeviceInfo(&info), WDS_SUCCESS);
  // Besides the two BARs, the record carries a third item for the interrupt. Its start is the line
  // number, 11 here.
  ASSERT_EQ(info.num_items, 3u);
  EXPECT_EQ(info.items[0].kind, static_cast<uint32_t>(WDC_ITEM_IO));
  EXPECT_EQ(info.items[0].start, 0xD000u);
  EXPECT_EQ(info.items[1].kind, static_cast<uint32_t>(WDC_ITEM_MEMORY));
  EXPECT_EQ(info.items[1].start, 0xF0000000u);
  EXPECT_EQ(info.items[1].length, 0x400000u);
  EXPECT_EQ(info.items[2].kind, static_cast<uint32_t>(WDC_ITEM_INTERRUPT));
  EXPECT_EQ(info.items[2].start, 11u);

  WdcDeviceHandle h = open(scan.slots[0]);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->vendor_id, 0x11E3u);
  ASSERT_EQ(h->num_spaces, 2u);
  // For an I/O space the kernel address is the port itself, 0xD000. No mapping stands behind it.
  EXPECT_EQ(h->spaces[0].is_memory, 0u);
  EXPECT_EQ(h->spaces[0].kernel_addr, 0xD000u);
  EXPECT_EQ(h->spaces[1].size, 0x400000u);
  EXPECT_NE(h->spaces[1].user_addr, 0u);
  // For a memory space the kernel address equals the user mapping. A transfer request given that
  // kernel address therefore acts on the same mapped bytes.
  EXPECT_EQ(static_cast<uint64_t>(h->spaces[1].kernel_addr), static_cast<uint64_t>(h->spaces[1].user_addr));
  EXPECT_EQ(WDC_AddrSpaceIsActive(h, 0), 1);
  EXPECT_EQ(WDC_AddrSpaceIsActive(h, 1), 1);
  uint32_t subsystem = 0;
  // Configuration offset 0x2C holds the subsystem vendor ID in its low 16 bits (0x11E3) and the
  // subsystem ID in its high 16 bits (0x1211).
  ASSERT_EQ(WDC_PciReadCfg32(h, 0x2C, &subsystem), WDS_SUCCESS);
  EXPECT_EQ(subsystem, 0x121111E3u);
  EXPECT_EQ(WDC_PciDeviceClose(h), WDS_SUCCESS);
}

TEST_F(KitOnLinux, RegisterAccessesOfBothFacesReachTheFiles) {
  WdcDeviceHandle h = open(PciCardSlot{1, 0, 0});
  const std::string io = file("0000:01:00.0", "resource0");
  const std::string mem = file("0000:01:00.0", "resource1");

  // The kit's calls.
  ASSERT_EQ(WDC_WriteAddr16(h, 0, 0x02, 0x0010), WDS_SUCCESS);
  // read_le reads little-endian bytes back from the BAR's file, which shows that the port write
  // reached offset 2 of BAR 0.
  EXPECT_EQ(tree_.read_le(io, 0x02, 2), 0x0010u);
  ASSERT_EQ(WDC_WriteAddr32(h, 1, 0x1000, 0xA5A5F00D), WDS_SUCCESS);
  EXPECT_EQ(tree_.read_le(mem, 0x1000, 4), 0xA5A5F00Du);
  uint16_t word = 0;
  // The dword 0xA5A5F00D was stored little-endian at 0x1000, so the 16-bit read at 0x1002 gets its
  // high half, 0xA5A5.
  ASSERT_EQ(WDC_ReadAddr16(h, 1, 0x1002, &word), WDS_SUCCESS);
  EXPECT_EQ(word, 0xA5A5);
  // Two bytes at 0x1F would end at 0x21, one byte past the 0x20-byte window, so the kit's range
  // check refuses the read.
  EXPECT_EQ(WDC_ReadAddr16(h, 0, 0x1F, &word), WDS_OUT_OF_RANGE);  // past the window

  // The driver's transfer requests, on the port and the kernel address.
  WdTransferRequest w{};
  // A port request addresses the port directly: space 0's kernel address 0xD000 plus 4 gives
  // 0xD004, which lands at offset 4 of resource0.
  w.address = static_cast<WdKernelAddr>(h->spaces[0].kernel_addr + 0x04);
  w.command = WDT_WRITE_PORT16;
  w.data = 0x1234;
  ASSERT_EQ(transfer(w), WDS_SUCCESS);
  EXPECT_EQ(tree_.read_le(io, 0x04, 2), 0x1234u);
  WdTransferRequest r{};
  r.address = w.address;
  r.command = WDT_READ_PORT16;
  ASSERT_EQ(transfer(r), WDS_SUCCESS);
  EXPECT_EQ(r.data, 0x1234u);

  uint32_t words[4] = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
  WdTransferRequest block{};
  // Four dwords make 16 bytes from offset 0x2000, so the last one lands at 0x200C.
  block.address = static_cast<WdKernelAddr>(h->spaces[1].kernel_addr + 0x2000);
  block.command = WDT_WRITE_MEM_BLOCK32;
  block.bytes = sizeof words;
  block.data = reinterpret_cast<uintptr_t>(words);
  ASSERT_EQ(transfer(block), WDS_SUCCESS);
  EXPECT_EQ(tree_.read_le(mem, 0x200C, 4), 0x44444444u);

  // The window accessors work on the mapping itself.
  auto* curve = reinterpret_cast<volatile uint8_t*>(h->spaces[1].user_addr);
  // These stores go straight into the mapping, bypassing the kit's requests. They show up in
  // resource1 because the mapping is backed by that file.
  WdWindowWrite32(curve + 0x3000, 0x01020304);
  EXPECT_EQ(tree_.read_le(mem, 0x3000, 4), 0x01020304u);
  // 0x01020304 is stored as the bytes 04 03 02 01 from 0x3000, so the 16-bit load at 0x3002 reads
  // 0x0102.
  EXPECT_EQ(WdWindowRead16(curve + 0x3002), 0x0102);
  uint8_t copy[6] = {};
  // Copying from 0x3001 starts at byte 03, so copy[0] is 0x03, copy[1] is 0x02 and copy[2] is
  // 0x01.
  WdWindowCopyIn(h, copy, curve + 0x3001, sizeof copy);
  EXPECT_EQ(copy[0], 0x03);
  EXPECT_EQ(copy[2], 0x01);
  WDC_PciDeviceClose(h);
}

// A request outside every window is refused and leaves its record as it
// was; so is a request on a device that was closed.
TEST_F(KitOnLinux, RequestsOutsideTheWindowsAreRefusedAndChangeNothing) {
  WdcDeviceHandle h = open(PciCardSlot{1, 0, 0});
  const uint64_t port = h->spaces[0].kernel_addr;
  const uint64_t memory = h->spaces[1].kernel_addr;
  // Each case is one request that lies outside every open window. The cases are: two bytes below
  // the port window; the first port past its 0x20 bytes; a port that belongs to no device; the
  // first byte past the 4 MB window; and a 4-byte read starting two bytes before that window's
  // end.
  struct Case {
    const char* name;
    uint64_t address;
    uint32_t command;
  } cases[] = {
      {"port below", port - 2, WDT_READ_PORT16},
      {"port beyond", port + 0x20, WDT_WRITE_PORT8},
      {"a system port", 0x70, WDT_WRITE_PORT8},
      {"memory beyond", memory + 0x400000, WDT_READ_MEM32},
      {"memory across the end", memory + 0x3FFFFE, WDT_READ_MEM32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WdTransferRequest r{};
    r.address = static_cast<WdKernelAddr>(c.address);
    r.command = c.command;
    r.data = 0x77;
    // A copy taken before the call, so that the memcmp can show that a refused request leaves
    // data, address and command exactly as they were.
    const WdTransferRequest before = r;
    EXPECT_EQ(transfer(r), WDS_OUT_OF_RANGE);
    EXPECT_EQ(std::memcmp(&r, &before, sizeof r), 0);
  }
  // Once the device is closed, its port belongs to no open window, so the same request that was in
  // range before is now refused.
  WDC_PciDeviceClose(h);
  WdTransferRequest r{};
  r.address = static_cast<WdKernelAddr>(port);
  r.command = WDT_READ_PORT16;
  EXPECT_EQ(transfer(r), WDS_OUT_OF_RANGE);
  // The I/O BAR's file still reads as zero: none of the refused requests stored anything into it.
  EXPECT_EQ(tree_.read_le(file("0000:01:00.0", "resource0"), 0, 0x20), 0u);
}

// The block accessors of a mapped window check the whole run once against
// the windows opened: a run across a window's end, or in memory that is no
// window, stores nothing and reads as all ones.
TEST_F(KitOnLinux, BlockWindowAccessorsStayInsideTheirWindow) {
  WdcDeviceHandle h = open(PciCardSlot{1, 0, 0});
  const std::string mem = file("0000:01:00.0", "resource1");
  auto* window = reinterpret_cast<volatile uint8_t*>(h->spaces[1].user_addr);
  uint32_t elsewhere[4] = {7, 7, 7, 7};
  const uint32_t words[4] = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
  struct Case {
    const char* name;
    volatile uint8_t* at;
  } cases[] = {
      {"across the end", window + 0x400000 - 8},
      {"past the end", window + 0x400000},
      {"no window", reinterpret_cast<volatile uint8_t*>(elsewhere)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WdWindowWrite32Block(h, c.at, words, 4);
    EXPECT_NE(backend_->last_error().find("outside every window"), std::string::npos) << backend_->last_error();
    WdWindowCopyOut(h, c.at, words, sizeof words);
    uint8_t in[16];
    // The buffer starts as zeros, so 0xFF at both its first and last byte shows that the refused
    // copy in filled the whole 16-byte run.
    std::memset(in, 0, sizeof in);
    WdWindowCopyIn(h, in, c.at, sizeof in);
    EXPECT_EQ(in[0], 0xFF);
    EXPECT_EQ(in[15], 0xFF);
  }
  // The first 8 bytes of the across-the-end run did lie inside the window, yet they stay zero. The
  // run is checked once as a whole, not stored up to the edge.
  EXPECT_EQ(tree_.read_le(mem, 0x400000 - 8, 8), 0u);
  EXPECT_EQ(elsewhere[0], 7u);
  EXPECT_EQ(elsewhere[3], 7u);
  // Inside, the same calls reach the window.
  WdWindowWrite32Block(h, window + 0x400000 - 16, words, 4);
  EXPECT_EQ(tree_.read_le(mem, 0x400000 - 4, 4), 0x44444444u);
  uint8_t in[16] = {};
  WdWindowCopyIn(h, in, window + 0x400000 - 16, sizeof in);
  // in[15] is the top byte of the little-endian word 0x44444444.
  EXPECT_EQ(in[15], 0x44);
  WDC_PciDeviceClose(h);
}

// Every refusal of a block accessor sets the backend's last error, naming
// the run refused; nothing is stored, and a refused copy in fills only a
// length that a window could hold (the largest here is 4 MB): a length that
// is no window's, such as a negative int made size_t, touches nothing.
TEST_F(KitOnLinux, EveryRefusalOfABlockAccessorSaysWhyAndTouchesNoMoreThanAWindowHolds) {
  WdcDeviceHandle h = open(PciCardSlot{1, 0, 0});
  const std::string mem = file("0000:01:00.0", "resource1");
  auto* window = reinterpret_cast<volatile uint8_t*>(h->spaces[1].user_addr);
  // On a 64-bit build this is SIZE_MAX - 3: an int of -4 passed on as a size.
  const size_t negative = static_cast<size_t>(-4);  // (size_t)(int)-4
  enum class Call { Words, CopyIn, CopyOut };
  struct Case {
    const char* name;
    Call call;
    size_t offset;     // in the window
    size_t length;     // words or bytes
    uint64_t refused;  // the bytes the refusal names
    bool filled;       // a copy in fills its destination with 0xFF
  };
  // The byte count that the refusal names for SIZE_MAX / 4 + 1 words, saturated at UINT64_MAX. On
  // a 64-bit build that word count is 2^62, which exceeds UINT64_MAX / 4 = 2^62 - 1, so the count
  // saturates. On a 32-bit build it is 2^30 words, or 2^32 bytes, which a uint64_t holds exactly.
  const uint64_t saturated = SIZE_MAX / 4 + 1 > UINT64_MAX / 4 ? UINT64_MAX : uint64_t{SIZE_MAX / 4 + 1} * 4;
  const Case cases[] = {
      {"words past SIZE_MAX / 4", Call::Words, 0x100, SIZE_MAX / 4 + 1, saturated, false},
      {"a copy in across the end", Call::CopyIn, 0x400000 - 12, 16, 16, true},
      {"a copy in of a negative length", Call::CopyIn, 0x200, negative, negative, false},
      {"a copy in one word longer than any window", Call::CopyIn, 0, 0x400004, 0x400004, false},
      {"a copy out of a negative length", Call::CopyOut, 0x300, negative, negative, false},
  };
  const uint32_t words[4] = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
  // The destination is 16 bytes longer than the largest window. It is long enough to show a fill
  // that the case does not expect, such as the 0x400004-byte one, but it cannot show a fill of the
  // negative length.
  std::vector<uint8_t> destination(0x400010);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a fresh 0x5A pattern, so only bytes that this case's call wrote can
    // differ from it.
    std::fill(destination.begin(), destination.end(), 0x5A);
    switch (c.call) {
      case Call::Words:
        WdWindowWrite32Block(h, window + c.offset, words, c.length);
        break;
      case Call::CopyIn:
        WdWindowCopyIn(h, destination.data(), window + c.offset, c.length);
        break;
      case Call::CopyOut:
        WdWindowCopyOut(h, window + c.offset, destination.data(), c.length);
        break;
    }
    char run[96];
    // The message names the run's byte count in decimal and its start address in hex, taken from
    // window plus the case's offset.
    std::snprintf(run, sizeof run, "of %llu bytes at 0x%llx lies outside every window",
                  static_cast<unsigned long long>(c.refused),
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(window + c.offset)));
    EXPECT_NE(backend_->last_error().find(run), std::string::npos) << backend_->last_error();
    // The only case that fills is the copy in across the end, whose destination must hold 16 bytes
    // of 0xFF and nothing beyond them.
    const size_t filled = c.filled ? static_cast<size_t>(c.length) : 0;
    EXPECT_EQ(std::count(destination.begin(), destination.begin() + filled, 0xFF), static_cast<std::ptrdiff_t>(filled));
    EXPECT_EQ(std::count(destination.begin() + filled, destination.end(), 0x5A),
              static_cast<std::ptrdiff_t>(destination.size() - filled))
        << "touched beyond what was filled";
    // Nothing was stored at the start of the refused run, even where that start lies inside the
    // window.
    EXPECT_EQ(tree_.read_le(mem, c.offset, 8), 0u) << "stored";
  }
  WDC_PciDeviceClose(h);
}

TEST_F(KitOnLinux, KernelAddressesFitTheKitsWidth) {
  WdcDeviceHandle h = open(PciCardSlot{0x200, 7, 0});
  ASSERT_NE(h, nullptr);
  EXPECT_NE(h->spaces[0].user_addr, 0u);
  if (!k64) {
    // In a 32-bit build, every byte of the 4 KB mapping, up to offset 0xFFF, must be addressable
    // as a 32-bit kernel address.
    EXPECT_LE(static_cast<uint64_t>(h->spaces[0].user_addr) + 0xFFF, 0xFFFFFFFFu);
  }
  EXPECT_EQ(static_cast<uint64_t>(h->spaces[0].kernel_addr), static_cast<uint64_t>(h->spaces[0].user_addr));
  WDC_PciDeviceClose(h);
}

TEST_F(KitOnLinux, DmaLocksAreRefused) {
  WdcDeviceHandle h = open(PciCardSlot{1, 0, 0});
  std::vector<uint8_t> buffer(3 * 4096);
  // The lock starts as a non-null sentinel, so that the test can see the refusal clear it to
  // nullptr.
  WdDmaLock* lock = reinterpret_cast<WdDmaLock*>(0x1);
  WdDmaPage* pages = nullptr;
  // 12288 bytes are the buffer's three 4096-byte pages.
  EXPECT_EQ(WDC_DMASGBufLock(h, buffer.data(), WD_DMA_FROM_DEVICE, 12288, &lock, &pages), WDS_NOT_SUPPORTED);
  EXPECT_EQ(lock, nullptr);
  EXPECT_EQ(pages, nullptr);
  void* contiguous = nullptr;
  EXPECT_EQ(WDC_DMAContigBufLock(h, &contiguous, WD_DMA_TO_DEVICE, 4096, &lock), WDS_NOT_SUPPORTED);
  EXPECT_EQ(contiguous, nullptr);
  EXPECT_NE(backend_->last_error().find("IOMMU"), std::string::npos);
  WDC_PciDeviceClose(h);
}

// Interrupts: refused (and not enabled) without UIO; through a UIO node the
// dispatcher runs the acknowledge commands on the device's window, calls the
// handler and unmasks the line behind the acknowledge.
struct Counter {
  // The handler's data: count_interrupt adds one to calls each time it runs.
  std::atomic<int> calls{0};
};
void count_interrupt(void* data) { ++static_cast<Counter*>(data)->calls; }

TEST_F(KitOnLinux, InterruptsNeedUioAndRunTheirCommands) {
  WdcDeviceHandle plain = open(PciCardSlot{1, 0, 0});
  Counter counter;
  // The first device is bound to no UIO driver. Enabling is refused, and the refusal leaves the
  // interrupts not enabled.
  EXPECT_EQ(WDC_IntEnable(plain, nullptr, 0, 0, count_interrupt, &counter, 0), WDS_NOT_SUPPORTED);
  EXPECT_EQ(WDC_IntIsEnabled(plain), 0);
  WDC_PciDeviceClose(plain);

  std::string why;
  // When the environment cannot provide the UIO node, the test is skipped with the reason returned
  // in why.
  const auto uio = kittest::FakeUioDevice::bind(tree_, "0002:00:07.0", 3, &why);
  if (!uio) GTEST_SKIP() << why;

  WdcDeviceHandle h = open(PciCardSlot{0x200, 7, 0});
  const std::string regs = file("0002:00:07.0", "resource0");
  // The status register at 0x4C now holds 0x0024, the same value that the mask command below
  // carries.
  tree_.write_at(regs, 0x4C, std::string("\x24\x00", 2));  // the interrupt status: ours
  WdTransferCmd commands[3] = {};
  // The acknowledge sequence: read the 16-bit status at 0x4C, apply the mask command with 0x0024,
  // then write 0xACED to 0x4E. WD_INT_COPY_BACK makes the value read come back in the first
  // command's data field.
  commands[0] = {static_cast<uint64_t>(h->spaces[0].kernel_addr) + 0x4C, WDT_READ_MEM16, 0, 0};
  commands[1] = {0, WDT_MASK, 0, 0x0024};
  commands[2] = {static_cast<uint64_t>(h->spaces[0].kernel_addr) + 0x4E, WDT_WRITE_MEM16, 0, 0xACED};
  ASSERT_EQ(WDC_IntEnable(h, commands, 3, WD_INT_COPY_BACK, count_interrupt, &counter, 0), WDS_SUCCESS)
      << backend_->last_error();
  // Enabling leaves the UIO line unmasked, ready to deliver.
  EXPECT_FALSE(uio->masked());
  uio->raise();
  ASSERT_EQ(WdcWaitInterrupts(h, 1, 5000), WDS_SUCCESS);
  EXPECT_EQ(counter.calls, 1);
  EXPECT_EQ(commands[0].data, 0x24u);  // copied back
  // The acknowledge write reached the device's file at 0x4E.
  EXPECT_EQ(tree_.read_le(regs, 0x4E, 2), 0xACEDu);
  uio->raise();  // comes once the first is acknowledged and unmasked
  // Waits until the handle has taken two interrupts in all. The second arrives only because the
  // dispatcher unmasked the line after acknowledging the first.
  ASSERT_EQ(WdcWaitInterrupts(h, 2, 5000), WDS_SUCCESS);
  EXPECT_EQ(counter.calls, 2);
  EXPECT_EQ(WDC_IntDisable(h), WDS_SUCCESS);
  // Disabling the only opening masks the line again.
  EXPECT_TRUE(uio->masked());
  EXPECT_EQ(backend_->last_error().find("unmasking"), std::string::npos) << backend_->last_error();
  WDC_PciDeviceClose(h);
}

// ---- Several openings with interrupts ------------------------------------------------

// Far beyond what a delivery takes on a busy machine: a bound for a build
// that never delivers, not a measure.
constexpr uint32_t kDeliveryBoundMs = 120000;
// The fixture's device bound to uio_pci_generic.
constexpr const char* kUioDevice = "0002:00:07.0";
// kUioSlot is the uio device as a slot: domain 2 and bus 0 folded into 0x200, device 7, function
// 0.
constexpr PciCardSlot kUioSlot{0x200, 7, 0};

// Another program's opening of the uio device (platform_kit_uio_opening, on
// the same tree): it enables the interrupts, says so ('e'), takes one
// interrupt and acknowledges it ('i'), then, when told, disables them and
// closes ('d'), or waits to be killed.
class OtherProgram {
 public:
  // Each pipe end is close-on-exec, so the started program receives only the ends handed to it as
  // its streams. If either pipe fails, pid_ stays -1 and started() reports false.
  OtherProgram(const platform::kit::LinuxPciOptions& options, PciCardSlot slot) {
    int to[2], from[2];
    if (pipe2(to, O_CLOEXEC) != 0) return;
    if (pipe2(from, O_CLOEXEC) != 0) {
      close(to[0]);
      close(to[1]);
      return;
    }
    testing_support::ChildStreams streams;
    streams.in = to[0];
    streams.out = from[1];
    pid_ = testing_support::start_program(
        testing_support::program_argv(MRZ_UIO_OPENING, {options.devices, options.dev, options.lockdown,
                                                        std::to_string(slot.bus), std::to_string(slot.slot),
                                                        std::to_string(slot.function)}),
        nullptr, streams);
    // The parent closes the child's ends. Once the child exits, no write end of the from-pipe
    // remains open, so heard() sees end of file and returns 0.
    close(to[0]);
    close(from[1]);
    to_ = to[1];
    from_ = from[0];
  }
  // A program that is still running is killed and reaped, so no zombie outlives the test object.
  ~OtherProgram() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      ended();
    }
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
  }
  bool started() const { return pid_ > 0; }
  // The program's next word; 0 once it has ended.
  char heard() {
    char c = 0;
    // Returns 0 on end of file or on a failed read, and otherwise the single byte read.
    return read(from_, &c, 1) == 1 ? c : 0;
  }
  void tell(char c) { EXPECT_EQ(write(to_, &c, 1), 1); }
  // Only sends the signal; ended() reaps the program and reports -1 for it.
  void kill_it() { kill(pid_, SIGKILL); }
  // Waits for the program's end: its exit status, or -1 when killed.
  int ended() {
    int status = 0;
    // waitpid is retried when a signal interrupts it. Clearing pid_ keeps the destructor from
    // killing or reaping the program a second time.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

// Two openings of one device take its interrupts (two handles of this
// program, or this program and another): when one stops (disables, closes,
// or its process is killed), the other's interrupts keep coming, however the
// command register's Interrupt Disable bit masks them between two; the
// device's interrupt is masked again only when the last one stops.
TEST_F(KitOnLinux, OneOpeningStoppingLeavesTheOthersInterruptsComing) {
  const testing_support::HangGuard guard(600);
  std::string why;
  const auto uio = kittest::FakeUioDevice::bind(tree_, kUioDevice, 3, &why);
  if (!uio) GTEST_SKIP() << why;
  const PciCardSlot slot = kUioSlot;
  // The four ways the other opening can stop: a second handle in this process disables or closes,
  // or another program disables and closes or is killed.
  enum class Other { kHandleDisables, kHandleCloses, kProcessDisables, kProcessKilled };
  const struct Row {
    const char* name;
    Other other;
  } rows[] = {
      {"another handle disables", Other::kHandleDisables},
      {"another handle closes", Other::kHandleCloses},
      {"another program disables and closes", Other::kProcessDisables},
      {"another program is killed", Other::kProcessKilled},
  };
  // Every row opens and closes its own openings, so each row starts from a masked line with no
  // opening.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Counter mine, its;
    WdcDeviceHandle h = open(slot);
    ASSERT_EQ(WDC_IntEnable(h, nullptr, 0, 0, count_interrupt, &mine, 0), WDS_SUCCESS) << backend_->last_error();
    const bool handle = row.other == Other::kHandleDisables || row.other == Other::kHandleCloses;
    WdcDeviceHandle second = nullptr;
    std::unique_ptr<OtherProgram> process;
    if (handle) {
      second = open(slot);
      ASSERT_EQ(WDC_IntEnable(second, nullptr, 0, 0, count_interrupt, &its, 0), WDS_SUCCESS);
    } else {
      process = std::make_unique<OtherProgram>(tree_.options(), slot);
      ASSERT_TRUE(process->started());
      // 'e' means the other program has enabled its interrupts, so the raise below reaches both
      // openings.
      ASSERT_EQ(process->heard(), 'e');
    }
    uio->raise();  // both get it
    ASSERT_EQ(WdcWaitInterrupts(h, 1, kDeliveryBoundMs), WDS_SUCCESS);
    if (handle) {
      ASSERT_EQ(WdcWaitInterrupts(second, 1, kDeliveryBoundMs), WDS_SUCCESS);
    } else {
      // 'i' means the other program took the interrupt and acknowledged it.
      ASSERT_EQ(process->heard(), 'i');
    }
    switch (row.other) {
      case Other::kHandleDisables:
        EXPECT_EQ(WDC_IntDisable(second), WDS_SUCCESS);
        break;
      case Other::kHandleCloses:
        EXPECT_EQ(WDC_PciDeviceClose(second), WDS_SUCCESS);
        second = nullptr;
        break;
      case Other::kProcessDisables:
        process->tell('d');
        // The program exits 0 once it has disabled and closed after being told 'd'.
        EXPECT_EQ(process->ended(), 0);
        break;
      case Other::kProcessKilled:
        process->kill_it();
        // A killed program ends its opening only through its death. The dispatcher must still
        // count it as stopped and keep this opening's line unmasked.
        EXPECT_EQ(process->ended(), -1);
        break;
    }
    // This opening still has its interrupts enabled, so the other's stop must leave the line
    // unmasked.
    EXPECT_FALSE(uio->masked()) << "the other's stop masked the device's interrupt";
    uio->raise();
    EXPECT_EQ(WdcWaitInterrupts(h, 2, kDeliveryBoundMs), WDS_SUCCESS) << "this opening's interrupts stopped";
    // The count includes the interrupt from before the other stopped, which makes two in all.
    EXPECT_EQ(mine.calls, 2);
    EXPECT_EQ(WDC_IntDisable(h), WDS_SUCCESS);
    EXPECT_TRUE(uio->masked()) << "the last opening left the interrupt unmasked";
    // In the row where the second handle was closed, second is already nullptr.
    if (second != nullptr) WDC_PciDeviceClose(second);
    WDC_PciDeviceClose(h);
  }
}

// Two openings that stop at the same moment: one of them is the last and
// masks the device's interrupt, however their stops interleave.
TEST_F(KitOnLinux, OfTwoOpeningsStoppingAtOnceOneMasks) {
  const testing_support::HangGuard guard(600);
  std::string why;
  const auto uio = kittest::FakeUioDevice::bind(tree_, kUioDevice, 3, &why);
  if (!uio) GTEST_SKIP() << why;
  // Twenty rounds, to let the two stops interleave in different orders.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Counter counter;
    WdcDeviceHandle a = open(kUioSlot), b = open(kUioSlot);
    ASSERT_EQ(WDC_IntEnable(a, nullptr, 0, 0, count_interrupt, &counter, 0), WDS_SUCCESS);
    ASSERT_EQ(WDC_IntEnable(b, nullptr, 0, 0, count_interrupt, &counter, 0), WDS_SUCCESS);
    ASSERT_FALSE(uio->masked());
    std::atomic<bool> go{false};
    // The thread spins until go is set, so that closing b starts as close as possible to disabling
    // a.
    std::thread other([&] {
      while (!go) std::this_thread::yield();
      WDC_PciDeviceClose(b);
    });
    go = true;
    WDC_IntDisable(a);
    other.join();
    // Whichever of the two stops comes last must mask the line.
    EXPECT_TRUE(uio->masked());
    // a was only disabled, not closed, so it still needs closing.
    WDC_PciDeviceClose(a);
  }
}

// ---- Every refusal says why ------------------------------------------------------

bool failed(WdStatus status) { return status != WDS_SUCCESS; }
// No-op handlers for rows that need a non-null handler to get past the handler check, so that a
// later check is what refuses.
void ignore_event(WdcEvent*, void*) {}
void ignore_interrupt(void*) {}

// One rule for every entry of the kit: a call that is refused, whatever the
// reason (an argument, a handle, the kit's own checks of a space or of a
// block, the backend's file, right or driver), sets the backend's last error
// to a text that says why; a call that succeeds leaves it as it was. A row
// per refusal, on the Linux backend and, for the refusals without a driver,
// without one; every entry the header declares has a row (those that never
// refuse say so), so an entry added later without its row fails here.
TEST_F(KitOnLinux, EveryRefusalOfEveryEntrySetsTheLastError) {
  // Three handles are prepared: a valid one, one that was opened and then closed, and one that
  // points at an int and is no handle at all.
  WdcDeviceHandle h = open(PciCardSlot{1, 0, 0});
  WdcDeviceHandle closed = open(PciCardSlot{1, 0, 0});
  ASSERT_EQ(WDC_PciDeviceClose(closed), WDS_SUCCESS);
  int not_a_device = 0;
  auto* bogus = reinterpret_cast<WdcDeviceHandle>(&not_a_device);
  auto* window = reinterpret_cast<volatile uint8_t*>(h->spaces[1].user_addr);
  uint32_t elsewhere[4] = {};
  uint16_t word = 0;
  uint32_t dword = 0;
  uint64_t qword = 0;
  uint8_t buffer[64] = {};
  WdcPciScanResult scan{};
  // Bus 9 holds no device in the tree, so calls on this record are refused naming 0000:09:00.0.
  WdcPciDeviceInfo absent{};
  absent.slot = PciCardSlot{9, 0, 0};
  WdcDeviceHandle opened = nullptr;
  WdDmaLock* lock = nullptr;
  WdDmaLock not_a_lock{};
  void* contiguous = nullptr;
  WdVersionRequest version{};
  WdTransferRequest outside{};
  // Port 0xD040 lies beyond the 0x20-byte I/O window.
  outside.address = static_cast<WdKernelAddr>(h->spaces[0].kernel_addr + 0x40);
  outside.command = WDT_READ_PORT16;

  enum class Phase { kDriver, kNoDriver };
  struct Row {
    const char* entry;
    const char* what;
    Phase phase;
    // Entries that return a handle, a pointer or a flag report a refusal as their empty or zero
    // result, and the lambdas turn that into true.
    std::function<bool()> call;  // true when the call reports a refusal
    std::string why;             // a part of the last error; "" for an entry that never refuses
  };
  std::vector<Row> rows = {
      {"WdOpenDriverDevice", "no driver", Phase::kNoDriver, [] { return WdOpenDriverDevice() == WD_NO_DRIVER_HANDLE; },
       "WdOpenDriverDevice: no driver"},
      {"WdCloseDriverDevice", "a handle it never gave", Phase::kDriver,
       [] {
         // The call returns nothing, so the row always reports a refusal, and only the last error
         // can show that the call saw the bad handle.
         WdCloseDriverDevice(7);
         return true;
       },
       "WdCloseDriverDevice: the handle 0x7 is no handle of WdOpenDriverDevice"},
      {"WdSendRequest", "a handle it never gave", Phase::kDriver,
       [&] { return failed(WdSendRequest(7, WD_REQ_VERSION, &version, sizeof version)); },
       "WdSendRequest: the handle 0x7 is no open handle of the driver"},
      {"WdSendRequest", "an unknown code", Phase::kDriver,
       [&] { return failed(WdSendRequest(WDC_GetWDHandle(), 0x1234, &version, sizeof version)); },
       "WdSendRequest: request code 0x1234 is unknown"},
      {"WdSendRequest", "a record of the wrong size", Phase::kDriver,
       [&] { return failed(WdSendRequest(WDC_GetWDHandle(), WD_REQ_VERSION, &version, 3)); },
       "WdSendRequest: a version record of 3 bytes"},
      {"WdSendRequest", "a transfer outside every window", Phase::kDriver,
       [&] { return failed(WdSendRequest(WDC_GetWDHandle(), WD_REQ_TRANSFER, &outside, sizeof outside)); },
       "lies outside every window"},
      {"WDC_SetDebugOptions", "never refuses", Phase::kDriver,
       [] { return failed(WDC_SetDebugOptions(0x21, nullptr)); }, ""},
      {"WDC_DriverOpen", "no driver", Phase::kNoDriver, [&] { return failed(WDC_DriverOpen()); },
       "WDC_DriverOpen: no driver"},
      {"WDC_DriverClose", "never refuses", Phase::kNoDriver, [] { return failed(WDC_DriverClose()); }, ""},
      {"WDC_GetWDHandle", "never refuses: it answers", Phase::kNoDriver,
       [] { return WDC_GetWDHandle() != WD_NO_DRIVER_HANDLE; }, ""},
      {"WDC_Sleep", "never refuses", Phase::kDriver, [] { return failed(WDC_Sleep(1, 0)); }, ""},
      {"WDC_PciScanDevices", "no result record", Phase::kDriver,
       [] { return failed(WDC_PciScanDevices(0x11E3, 0x1B, nullptr)); }, "WDC_PciScanDevices: no record"},
      {"WDC_PciScanDevices", "the driver not open", Phase::kNoDriver,
       [&] { return failed(WDC_PciScanDevices(0x11E3, 0x1B, &scan)); },
       "WDC_PciScanDevices: the kit's driver is not open"},
      {"WDC_PciGetDeviceInfo", "no record", Phase::kDriver, [] { return failed(WDC_PciGetDeviceInfo(nullptr)); },
       "WDC_PciGetDeviceInfo: no record"},
      {"WDC_PciGetDeviceInfo", "no device there", Phase::kDriver, [&] { return failed(WDC_PciGetDeviceInfo(&absent)); },
       "no device 0000:09:00.0 in the PCI tree"},
      {"WDC_PciGetDeviceInfo", "the driver not open", Phase::kNoDriver,
       [&] { return failed(WDC_PciGetDeviceInfo(&absent)); }, "WDC_PciGetDeviceInfo: the kit's driver is not open"},
      {"WDC_PciDeviceOpen", "no place for the handle", Phase::kDriver,
       [&] { return failed(WDC_PciDeviceOpen(nullptr, &absent, nullptr)); }, "WDC_PciDeviceOpen: no place"},
      {"WDC_PciDeviceOpen", "no device there", Phase::kDriver,
       [&] { return failed(WDC_PciDeviceOpen(&opened, &absent, nullptr)); }, "no device 0000:09:00.0 in the PCI tree"},
      {"WDC_PciDeviceOpen", "the driver not open", Phase::kNoDriver,
       [&] { return failed(WDC_PciDeviceOpen(&opened, &absent, nullptr)); },
       "WDC_PciDeviceOpen: the kit's driver is not open"},
      {"WDC_PciDeviceClose", "a closed handle", Phase::kDriver, [&] { return failed(WDC_PciDeviceClose(closed)); },
       "WDC_PciDeviceClose: the handle"},
      {"WDC_AddrSpaceIsActive", "no device", Phase::kDriver, [&] { return WDC_AddrSpaceIsActive(bogus, 0) == 0; },
       "WDC_AddrSpaceIsActive: the handle"},
      {"WDC_GetDevContext", "no device", Phase::kDriver, [&] { return WDC_GetDevContext(bogus) == nullptr; },
       "WDC_GetDevContext: the handle"},
      {"WDC_PciReadCfg8", "no place for the value", Phase::kDriver,
       [&] { return failed(WDC_PciReadCfg8(h, 0, nullptr)); }, "WDC_PciReadCfg8: no place"},
      {"WDC_PciReadCfg16", "past the space", Phase::kDriver, [&] { return failed(WDC_PciReadCfg16(h, 255, &word)); },
       "WDC_PciReadCfg16: 2 bytes at offset 0xff lie outside the 256 bytes"},
      {"WDC_PciReadCfg32", "a closed handle", Phase::kDriver,
       [&] { return failed(WDC_PciReadCfg32(closed, 0, &dword)); }, "WDC_PciReadCfg32: the handle"},
      {"WDC_PciWriteCfg8", "past the space", Phase::kDriver, [&] { return failed(WDC_PciWriteCfg8(h, 256, 0)); },
       "WDC_PciWriteCfg8: 1 bytes at offset 0x100"},
      {"WDC_PciWriteCfg16", "a closed handle", Phase::kDriver, [&] { return failed(WDC_PciWriteCfg16(closed, 4, 0)); },
       "WDC_PciWriteCfg16: the handle"},
      {"WDC_PciWriteCfg32", "past the space", Phase::kDriver, [&] { return failed(WDC_PciWriteCfg32(h, 0xFD, 0)); },
       "WDC_PciWriteCfg32: 4 bytes at offset 0xfd"},
      {"WDC_ReadAddr8", "no place for the value", Phase::kDriver,
       [&] { return failed(WDC_ReadAddr8(h, 0, 0, nullptr)); }, "WDC_ReadAddr8: no place"},
      {"WDC_ReadAddr16", "the kit's range check", Phase::kDriver,
       [&] { return failed(WDC_ReadAddr16(h, 0, 0x1F, &word)); },
       "WDC_ReadAddr16: 2 bytes at offset 0x1f lie outside address space 0 (0x20 bytes)"},
      {"WDC_ReadAddr32", "a space the device lacks", Phase::kDriver,
       [&] { return failed(WDC_ReadAddr32(h, 5, 0, &dword)); }, "WDC_ReadAddr32: address space 5: the device has 2"},
      {"WDC_ReadAddr64", "8 bytes of a port", Phase::kDriver, [&] { return failed(WDC_ReadAddr64(h, 0, 0, &qword)); },
       "WDC_ReadAddr64: address space 0 is an I/O space, which takes no 8-byte access"},
      {"WDC_WriteAddr8", "a closed handle", Phase::kDriver, [&] { return failed(WDC_WriteAddr8(closed, 0, 0, 1)); },
       "WDC_WriteAddr8: the handle"},
      {"WDC_WriteAddr16", "the kit's range check", Phase::kDriver,
       [&] { return failed(WDC_WriteAddr16(h, 1, 0x3FFFFF, 1)); },
       "WDC_WriteAddr16: 2 bytes at offset 0x3fffff lie outside address space 1"},
      {"WDC_WriteAddr32", "a space the device lacks", Phase::kDriver,
       [&] { return failed(WDC_WriteAddr32(h, 2, 0, 1)); }, "WDC_WriteAddr32: address space 2: the device has 2"},
      {"WDC_WriteAddr64", "8 bytes of a port", Phase::kDriver, [&] { return failed(WDC_WriteAddr64(h, 0, 8, 1)); },
       "WDC_WriteAddr64: address space 0 is an I/O space"},
      {"WDC_ReadAddrBlock", "no buffer", Phase::kDriver,
       [&] { return failed(WDC_ReadAddrBlock(h, 1, 0, 4, nullptr, WDC_MODE_32, 0)); }, "WDC_ReadAddrBlock: no buffer"},
      {"WDC_ReadAddrBlock", "a width of 3", Phase::kDriver,
       [&] { return failed(WDC_ReadAddrBlock(h, 1, 0, 6, buffer, 3, 0)); }, "WDC_ReadAddrBlock: access width 3"},
      {"WDC_ReadAddrBlock", "the kit's range check", Phase::kDriver,
       [&] { return failed(WDC_ReadAddrBlock(h, 0, 0x10, 32, buffer, WDC_MODE_16, 0)); },
       "WDC_ReadAddrBlock: 32 bytes at offset 0x10 lie outside address space 0"},
      {"WDC_WriteAddrBlock", "no whole units", Phase::kDriver,
       [&] { return failed(WDC_WriteAddrBlock(h, 1, 0, 6, buffer, WDC_MODE_32, 0)); },
       "WDC_WriteAddrBlock: 6 bytes are no whole number of 4-byte units"},
      {"WDC_WriteAddrBlock", "8-byte units of a port", Phase::kDriver,
       [&] { return failed(WDC_WriteAddrBlock(h, 0, 0, 16, buffer, WDC_MODE_64, 0)); },
       "WDC_WriteAddrBlock: address space 0 is an I/O space"},
      {"WDC_IntEnable", "no handler", Phase::kDriver,
       [&] { return failed(WDC_IntEnable(h, nullptr, 0, 0, nullptr, nullptr, 0)); }, "WDC_IntEnable: no handler"},
      {"WDC_IntEnable", "a device without UIO", Phase::kDriver,
       [&] { return failed(WDC_IntEnable(h, nullptr, 0, 0, ignore_interrupt, nullptr, 0)); }, "uio_pci_generic"},
      {"WDC_IntDisable", "not enabled", Phase::kDriver, [&] { return failed(WDC_IntDisable(h)); },
       "WDC_IntDisable: the device's interrupts are not enabled"},
      {"WDC_IntIsEnabled", "no device", Phase::kDriver, [&] { return WDC_IntIsEnabled(bogus) == 0; },
       "WDC_IntIsEnabled: the handle"},
      {"WDC_EventRegister", "no handler", Phase::kDriver,
       [&] { return failed(WDC_EventRegister(h, 1, nullptr, nullptr, 0)); }, "WDC_EventRegister: no handler"},
      {"WDC_EventRegister", "a closed handle", Phase::kDriver,
       [&] { return failed(WDC_EventRegister(closed, 1, ignore_event, nullptr, 0)); }, "WDC_EventRegister: the handle"},
      {"WDC_EventUnregister", "not registered", Phase::kDriver, [&] { return failed(WDC_EventUnregister(h)); },
       "WDC_EventUnregister: the device's events are not registered"},
      {"WDC_EventIsRegistered", "no device", Phase::kDriver, [&] { return WDC_EventIsRegistered(bogus) == 0; },
       "WDC_EventIsRegistered: the handle"},
      {"WdcRaiseEvent", "not registered", Phase::kDriver, [&] { return failed(WdcRaiseEvent(h, 1)); },
       "WdcRaiseEvent: the device's events are not registered"},
      {"WdcWaitInterrupts", "not enabled", Phase::kDriver, [&] { return failed(WdcWaitInterrupts(h, 1, 0)); },
       "WdcWaitInterrupts: the device's interrupts are not enabled"},
      {"WdcWaitEvents", "not registered", Phase::kDriver, [&] { return failed(WdcWaitEvents(h, 1, 0)); },
       "WdcWaitEvents: the device's events are not registered"},
      {"WDC_DMASGBufLock", "no buffer", Phase::kDriver,
       [&] { return failed(WDC_DMASGBufLock(h, nullptr, WD_DMA_FROM_DEVICE, 64, &lock, nullptr)); },
       "WDC_DMASGBufLock: no buffer"},
      {"WDC_DMASGBufLock", "no DMA on Linux", Phase::kDriver,
       [&] { return failed(WDC_DMASGBufLock(h, buffer, WD_DMA_FROM_DEVICE, 64, &lock, nullptr)); }, "IOMMU"},
      {"WDC_DMAContigBufLock", "0 bytes", Phase::kDriver,
       [&] { return failed(WDC_DMAContigBufLock(h, &contiguous, WD_DMA_TO_DEVICE, 0, &lock)); },
       "WDC_DMAContigBufLock: a buffer of 0 bytes"},
      {"WDC_DMAContigBufLock", "no memory for the buffer", Phase::kDriver,
       [&] {
         // While no_memory is in scope, allocating the contiguous buffer fails. The expected text
         // shows that this refusal comes before the IOMMU refusal of the next row.
         const platform::fault::Armed no_memory(platform::fault::Point::kDmaContiguousBuffer);
         return failed(WDC_DMAContigBufLock(h, &contiguous, WD_DMA_TO_DEVICE, 4096, &lock));
       },
       "WDC_DMAContigBufLock: no memory for a buffer of 4096 bytes"},
      {"WDC_DMAContigBufLock", "no DMA on Linux", Phase::kDriver,
       [&] { return failed(WDC_DMAContigBufLock(h, &contiguous, WD_DMA_TO_DEVICE, 4096, &lock)); }, "IOMMU"},
      {"WDC_DMASyncCpu", "no lock", Phase::kDriver, [&] { return failed(WDC_DMASyncCpu(&not_a_lock)); },
       "WDC_DMASyncCpu: 0x"},
      {"WDC_DMASyncIo", "no lock", Phase::kDriver, [&] { return failed(WDC_DMASyncIo(nullptr)); }, "WDC_DMASyncIo: "},
      {"WDC_DMABufUnlock", "no lock", Phase::kDriver, [&] { return failed(WDC_DMABufUnlock(&not_a_lock)); },
       "WDC_DMABufUnlock: 0x"},
      // The single-word accessors of a real window load and store at the
      // address given, unchecked (their callers keep them inside a window):
      // inside one they never refuse.
      {"WdWindowRead16", "never refuses", Phase::kDriver, [&] { return WdWindowRead16(window) != 0; }, ""},
      {"WdWindowRead32", "never refuses", Phase::kDriver, [&] { return WdWindowRead32(window) != 0; }, ""},
      {"WdWindowWrite16", "never refuses", Phase::kDriver,
       [&] {
         // The single-word writers return nothing, so the row reports no refusal, and the last
         // error must stay "-".
         WdWindowWrite16(window, 0);
         return false;
       },
       ""},
      {"WdWindowWrite32", "never refuses", Phase::kDriver,
       [&] {
         WdWindowWrite32(window, 0);
         return false;
       },
       ""},
      {"WdWindowWrite32Block", "no window", Phase::kDriver,
       [&] {
         // elsewhere's four words make the 16 bytes named in the message. The array is no window,
         // so the run is refused.
         WdWindowWrite32Block(h, elsewhere, elsewhere, 4);
         return true;
       },
       "of 16 bytes at 0x"},
      {"WdWindowCopyIn", "across the window's end", Phase::kDriver,
       [&] {
         // The 8 bytes from 4 before the window's end cross the end by 4.
         WdWindowCopyIn(h, buffer, window + 0x400000 - 4, 8);
         return true;
       },
       "a window access of 8 bytes"},
      {"WdWindowCopyOut", "no window", Phase::kDriver,
       [&] {
         // The 12 bytes go into elsewhere, which is no window.
         WdWindowCopyOut(h, elsewhere, buffer, 12);
         return true;
       },
       "a window access of 12 bytes"},
  };
  // A size within the last page of a 32-bit process does not round up to
  // whole pages: refused before anything is allocated (and cleared).
  if (sizeof(void*) == 4) {
    // Rounding 0xFFFFF001 (4294963201) up to whole 4096-byte pages would pass 2^32 and wrap in a
    // 32-bit size.
    rows.push_back({"WDC_DMAContigBufLock", "a size that wraps", Phase::kDriver,
                    [&] { return failed(WDC_DMAContigBufLock(h, &contiguous, WD_DMA_TO_DEVICE, 0xFFFFF001u, &lock)); },
                    "WDC_DMAContigBufLock: 4294963201 bytes do not round up to whole pages"});
  }

  // Every entry of the header has a row, and every row names an entry.
  std::set<std::string> covered;
  // The entry names covered by the rows. expect_rows_for compares them with the entries the kit
  // header declares, in both directions.
  for (const Row& r : rows) covered.insert(r.entry);
  kittest::expect_rows_for(covered, kittest::declared_kit_entries(), 50, " is no entry of the kit");

  const auto run = [&](Phase phase, platform::kit::Backend& b) {
    for (const Row& r : rows) {
      if (r.phase != phase) continue;
      SCOPED_TRACE(std::string(r.entry) + ", " + r.what);
      // The last error is first set to "-", so a call that leaves it untouched can be told apart
      // from one that sets it.
      b.refuse(WDS_SUCCESS, "-");
      const bool refused = r.call();
      if (r.why.empty()) {
        EXPECT_FALSE(refused);
        EXPECT_EQ(b.last_error(), "-") << "an entry that never refuses set the last error";
      } else {
        EXPECT_TRUE(refused);
        EXPECT_NE(b.last_error().find(r.why), std::string::npos) << b.last_error();
      }
    }
  };
  // The driver phase runs on the Linux backend, with the fixture's driver open.
  run(Phase::kDriver, *backend_);
  // Refused opens and refused contiguous locks must leave their out-parameters null.
  EXPECT_EQ(contiguous, nullptr);
  EXPECT_EQ(opened, nullptr);
  WDC_PciDeviceClose(h);
  // Once the backend is removed, the no-driver phase runs on whatever current_backend() provides
  // in its place.
  platform::kit::install_backend(nullptr);
  run(Phase::kNoDriver, platform::kit::current_backend());
}

// A block of no bytes makes no access and succeeds, in every width, in
// memory and in I/O space alike.
TEST_F(KitOnLinux, ABlockOfNoBytesSucceedsInEveryWidth) {
  WdcDeviceHandle h = open(PciCardSlot{1, 0, 0});
  uint8_t buffer[8] = {};
  for (uint32_t space : {0u, 1u}) {
    for (WdcAddrMode mode : {WDC_MODE_8, WDC_MODE_16, WDC_MODE_32, WDC_MODE_64}) {
      // An 8-byte access of a port is refused before the length is looked at, so that combination
      // is left out.
      if (space == 0 && mode == WDC_MODE_64) continue;  // no 8-byte access of a port
      SCOPED_TRACE("space " + std::to_string(space) + ", width " + std::to_string(mode));
      // With a length of 0, offset 0 and the buffer are never used, and the call succeeds for
      // every width the space accepts.
      EXPECT_EQ(WDC_ReadAddrBlock(h, space, 0, 0, buffer, mode, 0), WDS_SUCCESS) << backend_->last_error();
      EXPECT_EQ(WDC_WriteAddrBlock(h, space, 0, 0, buffer, mode, 0), WDS_SUCCESS) << backend_->last_error();
    }
  }
  WDC_PciDeviceClose(h);
}

}  // namespace

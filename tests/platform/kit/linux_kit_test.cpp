// The kit's calls and driver requests through the Linux backend on a PCI
// tree of ordinary files, in each kernel-address width: the scan, the device
// record, the register accesses of both faces, refused requests, the window
// accessors on the mapping, interrupts through a UIO node, DMA locks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/kit/backend.h"
#include "platform/kit/kit.h"
#include "platform/kit/linux_backend.h"
#include "tests/platform/kit/fake_pci_tree.h"
#include "tests/platform/kit/fake_uio.h"

namespace {

using kittest::FakeDevice;

constexpr bool k64 = MRZ_KERNEL_ADDR_BITS == 64;

class KitOnLinux : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeDevice card;
    card.bars = {kittest::io_bar(0xD000, 0x20), kittest::mem_bar(0xF0000000, 0x400000)};
    tree_.add(card);
    FakeDevice other = card;
    other.name = "0002:00:07.0";
    other.bars = {kittest::mem_bar(0xFB000000, 0x1000)};
    other.driver = "uio_pci_generic";
    tree_.add(other);
    backend_ = std::make_shared<platform::kit::LinuxBackend>(tree_.options());
    platform::kit::install_backend(backend_);
    ASSERT_EQ(WDC_DriverOpen(), WDS_SUCCESS);
  }
  void TearDown() override {
    WDC_DriverClose();
    platform::kit::install_backend(nullptr);
  }
  WdcDeviceHandle open(PciCardSlot slot) {
    WdcPciDeviceInfo info{};
    info.slot = slot;
    EXPECT_EQ(WDC_PciGetDeviceInfo(&info), WDS_SUCCESS);
    WdcDeviceHandle h = nullptr;
    EXPECT_EQ(WDC_PciDeviceOpen(&h, &info, nullptr), WDS_SUCCESS) << backend_->last_error();
    return h;
  }
  std::string file(const std::string& device, const std::string& name) const { return tree_.dir(device) + "/" + name; }
  WdStatus transfer(WdTransferRequest& r) { return WdSendRequest(WDC_GetWDHandle(), WD_REQ_TRANSFER, &r, sizeof r); }

  kittest::FakePciTree tree_;
  std::shared_ptr<platform::kit::LinuxBackend> backend_;
};

TEST_F(KitOnLinux, ScanAndDeviceRecordFollowTheTree) {
  WdcPciScanResult scan{};
  ASSERT_EQ(WDC_PciScanDevices(0x11E3, 0x1B, &scan), WDS_SUCCESS);
  ASSERT_EQ(scan.found, 2u);
  EXPECT_EQ(scan.slots[0].bus, 1u);
  EXPECT_EQ(scan.slots[1].bus, 0x200u);  // domain 2, bus 0
  EXPECT_EQ(scan.slots[1].slot, 7u);

  WdVersionRequest version{};
  ASSERT_EQ(WdSendRequest(WDC_GetWDHandle(), WD_REQ_VERSION, &version, sizeof version), WDS_SUCCESS);
  EXPECT_GT(version.version, 1229u);

  WdcPciDeviceInfo info{};
  info.slot = scan.slots[0];
  ASSERT_EQ(WDC_PciGetDeviceInfo(&info), WDS_SUCCESS);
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
  EXPECT_EQ(h->spaces[0].is_memory, 0u);
  EXPECT_EQ(h->spaces[0].kernel_addr, 0xD000u);
  EXPECT_EQ(h->spaces[1].size, 0x400000u);
  EXPECT_NE(h->spaces[1].user_addr, 0u);
  EXPECT_EQ(static_cast<uint64_t>(h->spaces[1].kernel_addr), static_cast<uint64_t>(h->spaces[1].user_addr));
  EXPECT_EQ(WDC_AddrSpaceIsActive(h, 0), 1);
  EXPECT_EQ(WDC_AddrSpaceIsActive(h, 1), 1);
  uint32_t subsystem = 0;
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
  EXPECT_EQ(tree_.read_le(io, 0x02, 2), 0x0010u);
  ASSERT_EQ(WDC_WriteAddr32(h, 1, 0x1000, 0xA5A5F00D), WDS_SUCCESS);
  EXPECT_EQ(tree_.read_le(mem, 0x1000, 4), 0xA5A5F00Du);
  uint16_t word = 0;
  ASSERT_EQ(WDC_ReadAddr16(h, 1, 0x1002, &word), WDS_SUCCESS);
  EXPECT_EQ(word, 0xA5A5);
  EXPECT_EQ(WDC_ReadAddr16(h, 0, 0x1F, &word), WDS_OUT_OF_RANGE);  // past the window

  // The driver's transfer requests, on the port and the kernel address.
  WdTransferRequest w{};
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
  block.address = static_cast<WdKernelAddr>(h->spaces[1].kernel_addr + 0x2000);
  block.command = WDT_WRITE_MEM_BLOCK32;
  block.bytes = sizeof words;
  block.data = reinterpret_cast<uintptr_t>(words);
  ASSERT_EQ(transfer(block), WDS_SUCCESS);
  EXPECT_EQ(tree_.read_le(mem, 0x200C, 4), 0x44444444u);

  // The window accessors work on the mapping itself.
  auto* curve = reinterpret_cast<volatile uint8_t*>(h->spaces[1].user_addr);
  WdWindowWrite32(curve + 0x3000, 0x01020304);
  EXPECT_EQ(tree_.read_le(mem, 0x3000, 4), 0x01020304u);
  EXPECT_EQ(WdWindowRead16(curve + 0x3002), 0x0102);
  uint8_t copy[6] = {};
  WdWindowCopyIn(copy, curve + 0x3001, sizeof copy);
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
    const WdTransferRequest before = r;
    EXPECT_EQ(transfer(r), WDS_OUT_OF_RANGE);
    EXPECT_EQ(std::memcmp(&r, &before, sizeof r), 0);
  }
  WDC_PciDeviceClose(h);
  WdTransferRequest r{};
  r.address = static_cast<WdKernelAddr>(port);
  r.command = WDT_READ_PORT16;
  EXPECT_EQ(transfer(r), WDS_OUT_OF_RANGE);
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
    WdWindowWrite32Block(c.at, words, 4);
    EXPECT_NE(backend_->last_error().find("outside every window"), std::string::npos) << backend_->last_error();
    WdWindowCopyOut(c.at, words, sizeof words);
    uint8_t in[16];
    std::memset(in, 0, sizeof in);
    WdWindowCopyIn(in, c.at, sizeof in);
    EXPECT_EQ(in[0], 0xFF);
    EXPECT_EQ(in[15], 0xFF);
  }
  EXPECT_EQ(tree_.read_le(mem, 0x400000 - 8, 8), 0u);
  EXPECT_EQ(elsewhere[0], 7u);
  EXPECT_EQ(elsewhere[3], 7u);
  // Inside, the same calls reach the window.
  WdWindowWrite32Block(window + 0x400000 - 16, words, 4);
  EXPECT_EQ(tree_.read_le(mem, 0x400000 - 4, 4), 0x44444444u);
  uint8_t in[16] = {};
  WdWindowCopyIn(in, window + 0x400000 - 16, sizeof in);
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
  const size_t negative = static_cast<size_t>(-4);  // (size_t)(int)-4
  enum class Call { Words, CopyIn, CopyOut };
  struct Case {
    const char* name;
    Call call;
    size_t offset;      // in the window
    size_t length;      // words or bytes
    uint64_t refused;   // the bytes the refusal names
    bool filled;        // a copy in fills its destination with 0xFF
  };
  const uint64_t saturated = SIZE_MAX / 4 + 1 > UINT64_MAX / 4 ? UINT64_MAX : uint64_t{SIZE_MAX / 4 + 1} * 4;
  const Case cases[] = {
      {"words past SIZE_MAX / 4", Call::Words, 0x100, SIZE_MAX / 4 + 1, saturated, false},
      {"a copy in across the end", Call::CopyIn, 0x400000 - 12, 16, 16, true},
      {"a copy in of a negative length", Call::CopyIn, 0x200, negative, negative, false},
      {"a copy in one word longer than any window", Call::CopyIn, 0, 0x400004, 0x400004, false},
      {"a copy out of a negative length", Call::CopyOut, 0x300, negative, negative, false},
  };
  const uint32_t words[4] = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
  std::vector<uint8_t> destination(0x400010);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::fill(destination.begin(), destination.end(), 0x5A);
    switch (c.call) {
      case Call::Words:
        WdWindowWrite32Block(window + c.offset, words, c.length);
        break;
      case Call::CopyIn:
        WdWindowCopyIn(destination.data(), window + c.offset, c.length);
        break;
      case Call::CopyOut:
        WdWindowCopyOut(window + c.offset, destination.data(), c.length);
        break;
    }
    char run[96];
    std::snprintf(run, sizeof run, "of %llu bytes at 0x%llx lies outside every window",
                  static_cast<unsigned long long>(c.refused),
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(window + c.offset)));
    EXPECT_NE(backend_->last_error().find(run), std::string::npos) << backend_->last_error();
    const size_t filled = c.filled ? static_cast<size_t>(c.length) : 0;
    EXPECT_EQ(std::count(destination.begin(), destination.begin() + filled, 0xFF), static_cast<std::ptrdiff_t>(filled));
    EXPECT_EQ(std::count(destination.begin() + filled, destination.end(), 0x5A),
              static_cast<std::ptrdiff_t>(destination.size() - filled))
        << "touched beyond what was filled";
    EXPECT_EQ(tree_.read_le(mem, c.offset, 8), 0u) << "stored";
  }
  WDC_PciDeviceClose(h);
}

TEST_F(KitOnLinux, KernelAddressesFitTheKitsWidth) {
  WdcDeviceHandle h = open(PciCardSlot{0x200, 7, 0});
  ASSERT_NE(h, nullptr);
  EXPECT_NE(h->spaces[0].user_addr, 0u);
  if (!k64) {
    EXPECT_LE(static_cast<uint64_t>(h->spaces[0].user_addr) + 0xFFF, 0xFFFFFFFFu);
  }
  EXPECT_EQ(static_cast<uint64_t>(h->spaces[0].kernel_addr), static_cast<uint64_t>(h->spaces[0].user_addr));
  WDC_PciDeviceClose(h);
}

TEST_F(KitOnLinux, DmaLocksAreRefused) {
  WdcDeviceHandle h = open(PciCardSlot{1, 0, 0});
  std::vector<uint8_t> buffer(3 * 4096);
  WdDmaLock* lock = reinterpret_cast<WdDmaLock*>(0x1);
  WdDmaPage* pages = nullptr;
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
  std::atomic<int> calls{0};
};
void count_interrupt(void* data) { ++static_cast<Counter*>(data)->calls; }

TEST_F(KitOnLinux, InterruptsNeedUioAndRunTheirCommands) {
  WdcDeviceHandle plain = open(PciCardSlot{1, 0, 0});
  Counter counter;
  EXPECT_EQ(WDC_IntEnable(plain, nullptr, 0, 0, count_interrupt, &counter, 0), WDS_NOT_SUPPORTED);
  EXPECT_EQ(WDC_IntIsEnabled(plain), 0);
  WDC_PciDeviceClose(plain);

  std::string why;
  const auto uio = kittest::FakeUioDevice::bind(tree_, "0002:00:07.0", 3, &why);
  if (!uio) GTEST_SKIP() << why;

  WdcDeviceHandle h = open(PciCardSlot{0x200, 7, 0});
  const std::string regs = file("0002:00:07.0", "resource0");
  tree_.write_at(regs, 0x4C, std::string("\x24\x00", 2));  // the interrupt status: ours
  WdTransferCmd commands[3] = {};
  commands[0] = {static_cast<uint64_t>(h->spaces[0].kernel_addr) + 0x4C, WDT_READ_MEM16, 0, 0};
  commands[1] = {0, WDT_MASK, 0, 0x0024};
  commands[2] = {static_cast<uint64_t>(h->spaces[0].kernel_addr) + 0x4E, WDT_WRITE_MEM16, 0, 0xACED};
  ASSERT_EQ(WDC_IntEnable(h, commands, 3, WD_INT_COPY_BACK, count_interrupt, &counter, 0), WDS_SUCCESS)
      << backend_->last_error();
  EXPECT_FALSE(uio->masked());
  uio->raise();
  ASSERT_EQ(WdcWaitInterrupts(h, 1, 5000), WDS_SUCCESS);
  EXPECT_EQ(counter.calls, 1);
  EXPECT_EQ(commands[0].data, 0x24u);  // copied back
  EXPECT_EQ(tree_.read_le(regs, 0x4E, 2), 0xACEDu);
  uio->raise();  // comes once the first is acknowledged and unmasked
  ASSERT_EQ(WdcWaitInterrupts(h, 2, 5000), WDS_SUCCESS);
  EXPECT_EQ(counter.calls, 2);
  EXPECT_EQ(WDC_IntDisable(h), WDS_SUCCESS);
  EXPECT_TRUE(uio->masked());
  EXPECT_EQ(backend_->last_error().find("unmasking"), std::string::npos) << backend_->last_error();
  WDC_PciDeviceClose(h);
}

}  // namespace

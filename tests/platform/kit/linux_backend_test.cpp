// The Linux backend on PCI trees of ordinary files: BAR shapes, domains,
// register accesses at their offsets, refused accesses, rights, devices that
// vanish, drivers that own a device, the enable count, the configuration
// space an unprivileged reader sees, interrupts through a UIO node, DMA.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "platform/kit/linux_backend.h"
#include "tests/platform/kit/fake_pci_tree.h"
#include "tests/platform/kit/fake_uio.h"

namespace {

using kittest::FakeBar;
using kittest::FakeDevice;
using kittest::io_bar;
using kittest::mem_bar;
using platform::kit::DeviceInfo;
using platform::kit::LinuxBackend;

constexpr PciCardSlot kSlot{1, 0, 0};  // 0000:01:00.0

// Mappings of files under `base` that this process holds.
int mappings_under(const std::string& base) {
  std::ifstream maps("/proc/self/maps");
  int n = 0;
  for (std::string line; std::getline(maps, line);) n += line.find(base) != std::string::npos ? 1 : 0;
  return n;
}

class LinuxOnFakeTree : public ::testing::Test {
 protected:
  // An MRZ-400 as it sits in a machine: 32 I/O ports and 4 MB of memory.
  static FakeDevice card() {
    FakeDevice d;
    d.bars = {io_bar(0xD000, 0x20), mem_bar(0xF0000000, 0x400000)};
    return d;
  }
  LinuxBackend& backend(unsigned width = 64) {
    if (!backend_) {
      backend_ = std::make_unique<LinuxBackend>(tree_.options());
      backend_->set_client_width(width);
    }
    return *backend_;
  }
  // The card opened: its token, port base and memory window.
  struct Opened {
    uint64_t token, port, memory;
  };
  Opened open_card() {
    tree_.add(card());
    DeviceInfo info;
    const uint64_t token = open(&info);
    return Opened{token, info.spaces[0].kernel_addr, info.spaces[1].kernel_addr};
  }
  uint64_t open(DeviceInfo* info, PciCardSlot slot = kSlot) {
    uint64_t token = 0;
    EXPECT_EQ(backend().device_open(slot, info, &token), WDS_SUCCESS) << backend().last_error();
    return token;
  }
  std::string file(const std::string& name) const { return tree_.dir("0000:01:00.0") + "/" + name; }

  kittest::FakePciTree tree_;
  std::unique_ptr<LinuxBackend> backend_;
};

// ---- BAR shapes ------------------------------------------------------------

struct ShapeCase {
  const char* name;
  std::vector<FakeBar> bars;
  WdStatus status;
  uint32_t spaces;              // num_spaces on success
  std::vector<uint64_t> sizes;  // per space
  std::vector<bool> memory;     // per space
  const char* message;          // part of last_error() on failure
};
void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

class BarShapes : public LinuxOnFakeTree, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(BarShapes, DescribeAndOpenAsTheKernelShowsThem) {
  const ShapeCase& c = GetParam();
  FakeDevice d;
  d.bars = c.bars;
  tree_.add(d);
  for (unsigned width : {64u, 32u}) {
    SCOPED_TRACE(width);
    backend_.reset();
    backend(width);
    DeviceInfo described;
    ASSERT_EQ(backend().device_info(kSlot, &described), WDS_SUCCESS);
    DeviceInfo info;
    uint64_t token = 0;
    ASSERT_EQ(backend().device_open(kSlot, &info, &token), c.status) << backend().last_error();
    if (c.status != WDS_SUCCESS) {
      EXPECT_NE(backend().last_error().find(c.message), std::string::npos) << backend().last_error();
      EXPECT_EQ(mappings_under(tree_.devices()), 0);
      continue;
    }
    ASSERT_EQ(info.num_spaces, c.spaces);
    EXPECT_EQ(described.num_spaces, c.spaces);
    for (uint32_t s = 0; s < c.spaces; ++s) {
      SCOPED_TRACE(s);
      EXPECT_EQ(info.spaces[s].size, c.sizes[s]);
      EXPECT_EQ(described.spaces[s].size, c.sizes[s]);
      EXPECT_EQ(info.spaces[s].is_memory, c.memory[s]);
      if (c.sizes[s] == 0) {
        EXPECT_EQ(info.spaces[s].kernel_addr, 0u);  // inactive: nothing to reach
        EXPECT_EQ(info.spaces[s].user_addr, 0u);
        continue;
      }
      EXPECT_EQ(info.spaces[s].physical, c.bars[s].start);
      if (c.memory[s]) {
        EXPECT_NE(info.spaces[s].user_addr, 0u);
        EXPECT_EQ(info.spaces[s].kernel_addr, info.spaces[s].user_addr);
        EXPECT_EQ(info.spaces[s].user_addr % 4096, c.bars[s].start % 4096);  // a BAR inside its page
        if (width == 32) {
          EXPECT_LE(info.spaces[s].kernel_addr + c.sizes[s] - 1, 0xFFFFFFFFu);
        }
      } else {
        EXPECT_EQ(info.spaces[s].kernel_addr, c.bars[s].start);  // the port
        EXPECT_EQ(info.spaces[s].user_addr, 0u);
      }
    }
    backend().device_close(token);
    EXPECT_EQ(mappings_under(tree_.devices()), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Linux, BarShapes,
    ::testing::Values(
        ShapeCase{"IoAndMemory",
                  {io_bar(0xD000, 0x20), mem_bar(0xF0000000, 0x400000)},
                  WDS_SUCCESS,
                  2,
                  {0x20, 0x400000},
                  {false, true},
                  ""},
        ShapeCase{"SmallMemoryInsideAPage", {mem_bar(0xFE001040, 0x20)}, WDS_SUCCESS, 1, {0x20}, {true}, ""},
        ShapeCase{"Memory64AboveFourGigabytes",
                  {FakeBar{0x4000000000ull, 0x100000, kittest::kMem64Flags, true}, FakeBar{}, io_bar(0xE000, 0x100)},
                  WDS_SUCCESS,
                  3,
                  {0x100000, 0, 0x100},
                  {true, false, false},
                  ""},
        ShapeCase{"EmptyBarBetween",
                  {io_bar(0xD000, 0x20), FakeBar{}, mem_bar(0xE8000000, 0x1000)},
                  WDS_SUCCESS,
                  3,
                  {0x20, 0, 0x1000},
                  {false, false, true},
                  ""},
        ShapeCase{"SizeZeroBarIsInactive",
                  {FakeBar{0xE8000000, 0, kittest::kMemFlags, false}, io_bar(0xD000, 0x20)},
                  WDS_SUCCESS,
                  2,
                  {0, 0x20},
                  {false, false},
                  ""},
        ShapeCase{"NoBarAtAll", {}, WDS_SUCCESS, 0, {}, {}, ""},
        ShapeCase{"MemoryBarWithoutResourceFile",
                  {io_bar(0xD000, 0x20), FakeBar{0xF0000000, 0x400000, kittest::kMemFlags, false}},
                  WDS_FAILED,
                  0,
                  {},
                  {},
                  "offers no file"},
        ShapeCase{"IoBarWithoutResourceFile",
                  {FakeBar{0xD000, 0x20, kittest::kIoFlags, false}},
                  WDS_FAILED,
                  0,
                  {},
                  {},
                  "/resource0 for it"}),
    [](const auto& info) { return std::string(info.param.name); });

// A BAR the kernel could not place keeps a resource file that reaches the
// addresses from 0 on: it is never opened, and nothing reaches port 0x8 (the
// legacy DMA controller) or address 0 through it. It is described by its
// size without an address, so that the card's kind still shows.
TEST_F(LinuxOnFakeTree, UnplacedBarsAreNeverOpened) {
  struct Case {
    const char* name;
    FakeBar bar;
  } cases[] = {
      {"io at 0", FakeBar{0, 0x20, kittest::kIoFlags, true}},
      {"io unset", FakeBar{0, 0x20, kittest::kIoFlags | 0x20000000, true}},
      {"memory unset", FakeBar{0, 0x1000, kittest::kMemFlags | 0x20000000, true}},
      {"io disabled", FakeBar{0, 0x20, kittest::kIoFlags | 0x10000000, true}},
  };
  uint32_t bus = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDevice d;
    char name[16];
    std::snprintf(name, sizeof name, "0000:%02x:00.0", bus);
    d.name = name;
    d.bars = {c.bar, io_bar(0xD000, 0x20)};
    tree_.add(d);
    DeviceInfo info;
    const uint64_t token = open(&info, PciCardSlot{bus, 0, 0});
    EXPECT_EQ(info.num_spaces, 2u);
    EXPECT_EQ(info.spaces[0].size, c.bar.size);
    EXPECT_EQ(info.spaces[0].is_memory, (c.bar.flags & 0x200) != 0);
    EXPECT_EQ(info.spaces[0].physical, 0u);
    EXPECT_EQ(info.spaces[0].kernel_addr, 0u);
    EXPECT_EQ(info.spaces[0].user_addr, 0u);
    EXPECT_EQ(info.spaces[1].kernel_addr, 0xD000u);
    uint64_t v = 0;
    EXPECT_EQ(backend().port_write(0x8, 1, 0x5A), WDS_OUT_OF_RANGE);
    EXPECT_EQ(backend().port_read(0x8, 1, &v), WDS_OUT_OF_RANGE);
    EXPECT_EQ(backend().mem_read(0x8, 4, &v), WDS_OUT_OF_RANGE);
    EXPECT_EQ(tree_.read_le(tree_.dir(name) + "/resource0", 0, 0x10), 0u);
    EXPECT_EQ(mappings_under(tree_.dir(name) + "/resource0"), 0);
    backend().device_close(token);
    ++bus;
  }
}

// A BAR whose addresses a 32-bit client cannot be given is refused, never
// cut; nothing stays mapped.
TEST_F(LinuxOnFakeTree, AddressesThatDoNotFitA32BitClientAreRefused) {
  FakeDevice d;
  d.bars = {FakeBar{0x100000000ull, 0x20, kittest::kIoFlags, true}};  // ports above 4 G
  tree_.add(d);
  DeviceInfo info;
  uint64_t token = 0;
  EXPECT_EQ(backend(32).device_open(kSlot, &info, &token), WDS_NO_RESOURCES);
  EXPECT_NE(backend().last_error().find("32-bit client"), std::string::npos) << backend().last_error();
  backend_.reset();
  EXPECT_EQ(backend(64).device_open(kSlot, &info, &token), WDS_SUCCESS);
  backend().device_close(token);
  if (sizeof(void*) == 8) {
    // A BAR larger than what 32 bits address.
    FakeDevice big;
    big.name = "0000:02:00.0";
    big.bars = {FakeBar{0x4000000000ull, 0x100000000ull, kittest::kMem64Flags, true}};
    tree_.add(big);
    backend_.reset();
    EXPECT_EQ(backend(32).device_open(PciCardSlot{2, 0, 0}, &info, &token), WDS_NO_RESOURCES) << backend().last_error();
    EXPECT_EQ(mappings_under(tree_.devices()), 0);
  }
}

// ---- Domains and the scan ----------------------------------------------------

TEST_F(LinuxOnFakeTree, ScanOrdersByDomainAndFiltersByIdentity) {
  for (const char* name : {"0001:02:03.4", "0000:05:00.0", "0000:01:00.0"}) {
    FakeDevice d = card();
    d.name = name;
    tree_.add(d);
  }
  FakeDevice other = card();
  other.name = "0000:03:00.0";
  other.vendor = 0x10B5;
  other.device = 0x9054;
  tree_.add(other);

  WdPciId ids[8];
  PciCardSlot slots[8];
  ASSERT_EQ(backend().scan(0x11E3, 0x1B, ids, slots, 8), 3u);
  EXPECT_EQ(slots[0].bus, 1u);
  EXPECT_EQ(slots[1].bus, 5u);
  EXPECT_EQ(slots[2].bus, 0x102u);  // domain 1, bus 2
  EXPECT_EQ(slots[2].slot, 3u);
  EXPECT_EQ(slots[2].function, 4u);
  EXPECT_EQ(backend().scan(0, 0, ids, slots, 8), 4u);
  EXPECT_EQ(ids[1].vendor_id, 0x10B5u);
  EXPECT_EQ(slots[1].bus, 3u);
  EXPECT_EQ(backend().scan(0x10B5, 0, ids, slots, 8), 1u);
  EXPECT_EQ(backend().scan(0, 0, ids, slots, 2), 4u);  // counts all, lists what fits

  // The device of domain 1 is reached through its slot record.
  DeviceInfo info;
  ASSERT_EQ(backend().device_info(PciCardSlot{0x102, 3, 4}, &info), WDS_SUCCESS);
  EXPECT_EQ(info.slot.bus, 0x102u);
  uint32_t dword = 0;
  ASSERT_EQ(backend().config_read(PciCardSlot{0x102, 3, 4}, 0x2C, &dword, 4), WDS_SUCCESS);
  EXPECT_EQ(dword, 0x121111E3u);
  EXPECT_EQ(backend().config_read(PciCardSlot{0x202, 3, 4}, 0x2C, &dword, 4), WDS_DEVICE_NOT_FOUND);
}

// The card's lock files are named by its address as the kernel names the
// device, the domain included.
TEST_F(LinuxOnFakeTree, LockPlacesNameTheCardsAddress) {
  struct Case {
    PciCardSlot slot;
    const char* name;
  } cases[] = {
      {{0x01, 4, 0}, "pci-0000:01:04.0"},
      {{0x103, 0, 0}, "pci-0001:03:00.0"},
      {{0xABCD12, 0x1F, 7}, "pci-abcd:12:1f.7"},
      {{0x1234500, 2, 1}, "pci-12345:00:02.1"},
  };
  for (const Case& c : cases) {
    const platform::kit::CardLockPlace place = backend().card_lock_place(c.slot);
    EXPECT_EQ(place.name, c.name);
    EXPECT_EQ(place.directory, "");
  }
}

// A scan for the MRZ-400 that finds none says once on stderr where it looked
// and how to check; a scan that finds one, or looks for another device, says
// nothing.
TEST_F(LinuxOnFakeTree, AScanWithoutACardSaysSoOnce) {
  FakeDevice other = card();
  other.vendor = 0x10B5;
  other.device = 0x9054;
  tree_.add(other);
  platform::kit::LinuxPciOptions options = tree_.options();
  options.quiet = false;
  const auto printed = [&](auto&& scans) {
    LinuxBackend b(options);
    ::testing::internal::CaptureStderr();
    scans(b);
    return ::testing::internal::GetCapturedStderr();
  };
  const std::string said =
      "mrz: no MRZ-400 card (11e3:001b) found in " + tree_.devices() + "; check with lspci -d 11e3:001b\n";
  EXPECT_EQ(printed([](LinuxBackend& b) {
              for (int i = 0; i < 3; ++i) EXPECT_EQ(b.scan(0x11E3, 0x1B, nullptr, nullptr, 0), 0u);
            }),
            said);
  EXPECT_EQ(printed([](LinuxBackend& b) { EXPECT_EQ(b.scan(0x10B5, 0x9054, nullptr, nullptr, 0), 1u); }), "");
  FakeDevice mine = card();
  mine.name = "0000:02:00.0";
  tree_.add(mine);
  EXPECT_EQ(printed([](LinuxBackend& b) { EXPECT_EQ(b.scan(0x11E3, 0x1B, nullptr, nullptr, 0), 1u); }), "");
}

// ---- Register accesses ---------------------------------------------------------

TEST_F(LinuxOnFakeTree, AccessesLandAtTheirOffsetsInTheResourceFiles) {
  const auto [token, port, memory] = open_card();
  const std::string io = file("resource0"), mem = file("resource1");

  ASSERT_EQ(backend().port_write(port + 0x06, 2, 0xBEEF), WDS_SUCCESS);
  ASSERT_EQ(backend().port_write(port + 0x08, 4, 0x12345678), WDS_SUCCESS);
  ASSERT_EQ(backend().port_write(port + 0x1F, 1, 0x5A), WDS_SUCCESS);
  EXPECT_EQ(tree_.read_le(io, 0x06, 2), 0xBEEFu);
  EXPECT_EQ(tree_.read_le(io, 0x08, 4), 0x12345678u);
  EXPECT_EQ(tree_.read_le(io, 0x1F, 1), 0x5Au);
  EXPECT_EQ(tree_.read_le(io, 0x00, 6), 0u);  // nothing else written
  tree_.write_at(io, 0x10, std::string("\x21\x43\x65\x87", 4));
  uint64_t v = 0;
  ASSERT_EQ(backend().port_read(port + 0x10, 2, &v), WDS_SUCCESS);
  EXPECT_EQ(v, 0x4321u);
  ASSERT_EQ(backend().port_read(port + 0x10, 4, &v), WDS_SUCCESS);
  EXPECT_EQ(v, 0x87654321u);

  ASSERT_EQ(backend().mem_write(memory + 0x3FFFFC, 4, 0xCAFEF00D), WDS_SUCCESS);
  ASSERT_EQ(backend().mem_write(memory + 0x100, 2, 0x1234), WDS_SUCCESS);
  ASSERT_EQ(backend().mem_write(memory + 0x200, 8, 0x0102030405060708ull), WDS_SUCCESS);
  EXPECT_EQ(tree_.read_le(mem, 0x3FFFFC, 4), 0xCAFEF00Du);  // the shared mapping is the file
  EXPECT_EQ(tree_.read_le(mem, 0x100, 2), 0x1234u);
  EXPECT_EQ(tree_.read_le(mem, 0x200, 8), 0x0102030405060708ull);
  tree_.write_at(mem, 0x300, std::string("\x11\x22\x33\x44", 4));
  ASSERT_EQ(backend().mem_read(memory + 0x300, 4, &v), WDS_SUCCESS);
  EXPECT_EQ(v, 0x44332211u);
  ASSERT_EQ(backend().mem_read(memory + 0x301, 1, &v), WDS_SUCCESS);
  EXPECT_EQ(v, 0x22u);

  uint32_t block[4] = {1, 2, 3, 4}, back[4] = {};
  ASSERT_EQ(backend().mem_block_write(memory + 0x1000, block, sizeof block), WDS_SUCCESS);
  EXPECT_EQ(tree_.read_le(mem, 0x100C, 4), 4u);
  ASSERT_EQ(backend().mem_block_read(memory + 0x1000, back, sizeof back), WDS_SUCCESS);
  EXPECT_EQ(std::memcmp(block, back, sizeof block), 0);
  backend().device_close(token);
}

// Every access outside the windows of the devices opened is refused: beside
// a window, across its end, at an arbitrary port, and after the close.
TEST_F(LinuxOnFakeTree, AccessesOutsideTheOpenWindowsAreRefused) {
  const auto [token, port, memory] = open_card();
  uint64_t v = 0;
  struct Case {
    const char* name;
    bool io;
    uint64_t address;
    unsigned width;
  } cases[] = {
      {"port below", true, port - 2, 2},
      {"port across the end", true, port + 0x1E, 4},
      {"port past the end", true, port + 0x20, 1},
      {"port 0x80", true, 0x80, 1},
      {"memory below", false, memory - 4, 4},
      {"memory across the end", false, memory + 0x3FFFFE, 4},
      {"memory past the end", false, memory + 0x400000, 1},
      {"memory as a port", true, memory, 4},
      {"port as memory", false, port, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.io ? backend().port_read(c.address, c.width, &v) : backend().mem_read(c.address, c.width, &v),
              WDS_OUT_OF_RANGE);
    EXPECT_EQ(c.io ? backend().port_write(c.address, c.width, 0) : backend().mem_write(c.address, c.width, 0),
              WDS_OUT_OF_RANGE);
    EXPECT_NE(backend().last_error().find("outside every window"), std::string::npos);
  }
  uint32_t block[2] = {};
  EXPECT_EQ(backend().mem_block_read(memory + 0x3FFFFC, block, 8), WDS_OUT_OF_RANGE);
  EXPECT_EQ(backend().mem_block_write(memory - 4, block, 8), WDS_OUT_OF_RANGE);
  EXPECT_EQ(backend().port_read(port, 8, &v), WDS_INVALID_PARAMETER);  // no 64-bit port access
  EXPECT_EQ(backend().mem_read(memory, 3, &v), WDS_INVALID_PARAMETER);
  EXPECT_EQ(backend().mem_read(memory + 2, 4, &v), WDS_INVALID_PARAMETER);  // misaligned
  EXPECT_EQ(backend().mem_write(memory + 1, 2, 0), WDS_INVALID_PARAMETER);
  EXPECT_NE(backend().last_error().find("not aligned"), std::string::npos);
  EXPECT_EQ(tree_.read_le(file("resource0"), 0, 0x20), 0u);

  backend().device_close(token);
  EXPECT_EQ(backend().port_read(port, 2, &v), WDS_OUT_OF_RANGE);
  EXPECT_EQ(backend().mem_read(memory, 4, &v), WDS_OUT_OF_RANGE);
  backend().device_close(token);  // twice: nothing happens
}

// ---- Devices that go away --------------------------------------------------------

TEST_F(LinuxOnFakeTree, ADeviceThatVanishesIsReportedNotRead) {
  tree_.add(card());
  WdPciId ids[1];
  PciCardSlot slots[1];
  ASSERT_EQ(backend().scan(0x11E3, 0x1B, ids, slots, 1), 1u);
  DeviceInfo info;
  const uint64_t token = open(&info, slots[0]);
  const uint64_t port = info.spaces[0].kernel_addr;
  const uint64_t memory = info.spaces[1].kernel_addr;

  // All ones from a device that is still there are data.
  tree_.write_at(file("resource0"), 0, std::string(4, '\xFF'));
  tree_.write_at(file("resource1"), 0, std::string(8, '\xFF'));
  uint64_t v = 0;
  EXPECT_EQ(backend().port_read(port, 2, &v), WDS_SUCCESS);
  EXPECT_EQ(v, 0xFFFFu);
  EXPECT_EQ(backend().mem_read(memory, 4, &v), WDS_SUCCESS);

  // The device leaves the tree (the files stay open and mapped here).
  std::filesystem::remove_all(tree_.dir("0000:01:00.0"));
  EXPECT_EQ(backend().port_read(port, 2, &v), WDS_DEVICE_NOT_FOUND);
  EXPECT_NE(backend().last_error().find("0000:01:00.0 has left the PCI tree"), std::string::npos);
  EXPECT_EQ(backend().mem_read(memory, 4, &v), WDS_DEVICE_NOT_FOUND);
  uint32_t block[2];
  EXPECT_EQ(backend().mem_block_read(memory, block, 8), WDS_DEVICE_NOT_FOUND);
  EXPECT_EQ(backend().config_read(slots[0], 0, &v, 2), WDS_DEVICE_NOT_FOUND);
  EXPECT_EQ(backend().device_info(slots[0], &info), WDS_DEVICE_NOT_FOUND);
  uint64_t again = 0;
  EXPECT_EQ(backend().device_open(slots[0], &info, &again), WDS_DEVICE_NOT_FOUND);
  EXPECT_NE(backend().last_error().find("no device 0000:01:00.0"), std::string::npos);
  backend().device_close(token);
  EXPECT_EQ(mappings_under(tree_.devices()), 0);
}

// ---- Drivers and the enable count --------------------------------------------------

TEST_F(LinuxOnFakeTree, ADeviceOwnedByAnotherDriverIsNotOpened) {
  struct Case {
    const char* driver;
    WdStatus status;
  } cases[] = {{"nvme", WDS_DEVICE_BUSY},
               {"virtio-pci", WDS_DEVICE_BUSY},
               {"pci-stub", WDS_SUCCESS},
               {"uio_pci_generic", WDS_SUCCESS}};
  int bus = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.driver);
    FakeDevice d = card();
    d.name = "0000:0" + std::to_string(bus) + ":00.0";
    d.driver = c.driver;
    tree_.add(d);
    DeviceInfo info;
    uint64_t token = 0;
    ASSERT_EQ(backend().device_open(PciCardSlot{static_cast<uint32_t>(bus), 0, 0}, &info, &token), c.status);
    if (c.status != WDS_SUCCESS) {
      EXPECT_NE(backend().last_error().find(std::string("bound to the driver ") + c.driver), std::string::npos);
      EXPECT_EQ(mappings_under(tree_.devices()), 0);
    } else {
      backend().device_close(token);
    }
    ++bus;
  }
}

// Two openings of one device: it stays enabled until the last one closes,
// whichever enabled it.
TEST_F(LinuxOnFakeTree, TheLastOpeningOfADeviceDisablesIt) {
  FakeDevice d = card();
  d.enable = 0;
  tree_.add(d);
  const auto enable = [&] {
    std::string text;
    uint64_t count = 9;
    EXPECT_TRUE(platform::kit::pci::read_text(file("enable"), &text));
    EXPECT_TRUE(platform::kit::pci::parse_number(text, &count));
    return count;
  };
  DeviceInfo info;
  const uint64_t first = open(&info);
  const uint64_t second = open(&info);
  EXPECT_EQ(enable(), 1u);
  backend().device_close(first);
  EXPECT_EQ(enable(), 1u);
  uint64_t v = 0;
  EXPECT_EQ(backend().port_read(info.spaces[0].kernel_addr, 2, &v), WDS_SUCCESS);
  backend().device_close(second);
  EXPECT_EQ(enable(), 0u);
}

TEST_F(LinuxOnFakeTree, TheDeviceIsEnabledWhileOpenAndLeftAsFound) {
  for (uint32_t enable : {0u, 1u, 2u}) {
    SCOPED_TRACE(enable);
    FakeDevice d = card();
    d.enable = enable;
    std::filesystem::remove_all(tree_.dir(d.name));
    tree_.add(d);
    DeviceInfo info;
    const uint64_t token = open(&info);
    uint64_t count = 0;
    std::string text;
    ASSERT_TRUE(platform::kit::pci::read_text(file("enable"), &text));
    ASSERT_TRUE(platform::kit::pci::parse_number(text, &count));
    EXPECT_EQ(count, enable == 0 ? 1u : enable);
    backend().device_close(token);
    ASSERT_TRUE(platform::kit::pci::read_text(file("enable"), &text));
    ASSERT_TRUE(platform::kit::pci::parse_number(text, &count));
    EXPECT_EQ(count, enable);
  }
}

// ---- Configuration space ---------------------------------------------------------

// The kernel shows a reader without CAP_SYS_ADMIN only the first 64 bytes: a
// read beyond is an error naming the capability, and the caller's buffer
// keeps what it held.
TEST_F(LinuxOnFakeTree, ConfigurationReadsPastWhatTheKernelShowsAreErrors) {
  FakeDevice d = card();
  d.config_bytes = 64;
  tree_.add(d);
  uint32_t dword = 0;
  ASSERT_EQ(backend().config_read(kSlot, 0x2C, &dword, 4), WDS_SUCCESS);
  EXPECT_EQ(dword, 0x121111E3u);
  for (uint32_t offset : {0x40u, 0x3Eu, 0x80u}) {
    SCOPED_TRACE(offset);
    uint8_t buffer[4] = {0x5A, 0x5A, 0x5A, 0x5A};
    EXPECT_EQ(backend().config_read(kSlot, offset, buffer, 4), WDS_ACCESS_DENIED);
    EXPECT_EQ(buffer[0], 0x5A);
    EXPECT_EQ(buffer[3], 0x5A);
    EXPECT_NE(backend().last_error().find("CAP_SYS_ADMIN"), std::string::npos);
  }
  // A configuration space that simply ends is no matter of rights.
  FakeDevice whole = card();
  whole.name = "0000:02:00.0";
  tree_.add(whole);
  uint8_t buffer[4] = {0x5A, 0x5A, 0x5A, 0x5A};
  EXPECT_EQ(backend().config_read(PciCardSlot{2, 0, 0}, 0xFE, buffer, 4), WDS_FAILED);
  EXPECT_EQ(buffer[0], 0x5A);
  uint16_t command = 0x0007;
  ASSERT_EQ(backend().config_write(kSlot, 0x04, &command, 2), WDS_SUCCESS);
  EXPECT_EQ(tree_.read_le(file("config"), 0x04, 2), 0x0007u);
}

// ---- Rights ------------------------------------------------------------------------

// Runs f in a child process without privileges (as nobody when this process
// is root) and gives its result.
template <class F>
int unprivileged(F f) {
  const pid_t child = fork();
  if (child == 0) {
    if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(99);
    _exit(f());
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
}

// An open or a read that the user has no right to says which file and which
// right; nothing stays mapped.
TEST_F(LinuxOnFakeTree, MissingRightsNameTheFileAndTheRight) {
  FakeDevice d = card();
  d.enable = 0;
  tree_.add(d);
  std::filesystem::permissions(tree_.devices() + "/..",
                               std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                   std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                   std::filesystem::perms::others_exec);
  // As the kernel makes them: resource files for root only, config
  // world-readable, enable writable by root only (as a user without root the
  // owner loses the rights instead).
  const bool root = getuid() == 0;
  const mode_t owner_only = root ? 0600 : 0000, read_only = root ? 0644 : 0444;
  for (const char* name : {"resource0", "resource1"}) chmod(file(name).c_str(), owner_only);
  chmod(file("config").c_str(), read_only);
  chmod(file("enable").c_str(), read_only);
  const platform::kit::LinuxPciOptions options = tree_.options();
  const auto check = [&](auto&& body) {
    return unprivileged([&] {
      LinuxBackend b(options);
      return body(b) ? 0 : 1;
    });
  };
  // The device is not enabled and decodes nothing: enabling it needs root.
  tree_.write_at(file("config"), 0x04, std::string("\0\0", 2));
  EXPECT_EQ(check([](LinuxBackend& b) {
              DeviceInfo info;
              uint64_t token = 0;
              return b.device_open(kSlot, &info, &token) == WDS_ACCESS_DENIED &&
                     b.last_error().find("needs the capability CAP_SYS_ADMIN") != std::string::npos;
            }),
            0);
  // It decodes (as firmware leaves it): the resource files need rights.
  tree_.write_at(file("config"), 0x04, std::string("\3\0", 2));
  const std::string resource0 = file("resource0");
  EXPECT_EQ(check([&](LinuxBackend& b) {
              DeviceInfo info;
              uint64_t token = 0;
              return b.device_open(kSlot, &info, &token) == WDS_ACCESS_DENIED &&
                     b.last_error().find("no read and write access to " + resource0) != std::string::npos &&
                     mappings_under(options.devices) == 0;
            }),
            0);
  chmod(file("config").c_str(), owner_only);
  const std::string config = file("config");
  EXPECT_EQ(check([&](LinuxBackend& b) {
              uint32_t v = 0;
              return b.config_read(kSlot, 0, &v, 4) == WDS_ACCESS_DENIED &&
                     b.last_error().find("no read access to " + config) != std::string::npos;
            }),
            0);
  // With the rights the udev rule gives (group or, here, everyone), it opens.
  for (const char* name : {"resource0", "resource1", "config"}) chmod(file(name).c_str(), 0666);
  EXPECT_EQ(check([](LinuxBackend& b) {
              DeviceInfo info;
              uint64_t token = 0;
              if (b.device_open(kSlot, &info, &token) != WDS_SUCCESS) return false;
              uint64_t v = 0;
              return b.port_write(info.spaces[0].kernel_addr + 2, 2, 0x0010) == WDS_SUCCESS &&
                     b.port_read(info.spaces[0].kernel_addr + 2, 2, &v) == WDS_SUCCESS && v == 0x0010;
            }),
            0);
}

// ---- DMA ---------------------------------------------------------------------------

TEST_F(LinuxOnFakeTree, DmaLocksAreRefusedWithTheReason) {
  tree_.add(card());
  DeviceInfo info;
  const uint64_t token = open(&info);
  std::vector<char> buffer(8192);
  std::vector<platform::kit::Backend::DmaPage> pages{{1, 2}};
  EXPECT_EQ(backend().dma_lock(token, buffer.data(), 8192, true, false, &pages), WDS_NOT_SUPPORTED);
  EXPECT_TRUE(pages.empty());
  EXPECT_NE(backend().last_error().find("vfio-pci"), std::string::npos);
  backend().device_close(token);
}

// ---- Interrupts ----------------------------------------------------------------------

// The device's interrupt through uio_pci_generic: its handler masks with
// the Interrupt Disable bit of the command register, the node refuses
// writes, and the backend unmasks through the config file, keeping the
// other bits of the command word.
TEST_F(LinuxOnFakeTree, InterruptsNeedUioAndComeThroughIt) {
  FakeDevice plain = card();
  tree_.add(plain);
  DeviceInfo info;
  uint64_t token = open(&info);
  EXPECT_EQ(backend().interrupt_enable(token), WDS_NOT_SUPPORTED);
  EXPECT_NE(backend().last_error().find("uio_pci_generic"), std::string::npos);
  EXPECT_FALSE(backend().interrupt_active(token));
  backend().device_close(token);

  FakeDevice bound = card();
  bound.name = "0000:02:00.0";
  bound.driver = "uio_pci_generic";
  tree_.add(bound);
  tree_.write_at(tree_.dir(bound.name) + "/config", 0x04, std::string("\x03\x04", 2));  // masked
  std::string why;
  const auto uio = kittest::FakeUioDevice::bind(tree_, bound.name, 7, &why);
  if (!uio) GTEST_SKIP() << why;
  token = open(&info, PciCardSlot{2, 0, 0});
  ASSERT_EQ(backend().interrupt_enable(token), WDS_SUCCESS) << backend().last_error();
  EXPECT_EQ(uio->command(), 0x0003);  // unmasked, decoding as before
  // The interrupt comes through this process's own file server: the limit
  // is for a build that never delivers it, however busy the machine.
  const auto seen = [&] {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < limit) {
      if (backend().interrupt_active(token)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return backend().interrupt_active(token);
  };
  uio->raise();
  ASSERT_TRUE(seen());
  EXPECT_TRUE(uio->masked());                       // by the handler
  EXPECT_FALSE(backend().interrupt_active(token));  // reported once
  uio->raise();                                     // held while masked
  EXPECT_FALSE(backend().interrupt_active(token));
  backend().interrupt_acknowledged(token);  // unmasked: the held one comes
  ASSERT_TRUE(seen());
  EXPECT_TRUE(uio->masked());
  backend().interrupt_acknowledged(token);
  EXPECT_EQ(uio->command(), 0x0003);
  EXPECT_EQ(backend().last_error().find("unmasking"), std::string::npos) << backend().last_error();
  backend().interrupt_disable(token);
  EXPECT_EQ(uio->command(), 0x0403);  // masked, decoding as before
  uio->raise();
  EXPECT_FALSE(backend().interrupt_active(token));

  // Without write access to config (the rights the device is opened with)
  // the line cannot be unmasked: refused, saying which right is missing and
  // where the README explains it.
  uio->deny_config_writes();
  backend().device_close(token);
  token = open(&info, PciCardSlot{2, 0, 0});
  EXPECT_EQ(backend().interrupt_enable(token), WDS_ACCESS_DENIED);
  EXPECT_NE(backend().last_error().find("need write access to " + tree_.dir(bound.name) + "/config"), std::string::npos)
      << backend().last_error();
  EXPECT_NE(backend().last_error().find("Access to the cards"), std::string::npos);
  EXPECT_TRUE(uio->masked());
  backend().device_close(token);
  backend_.reset();
}

// Every mask and unmask through the command register reads and writes only
// its upper byte (offset 5), which holds Interrupt Disable: another writer
// that clears Bus Master between that read and that write keeps its change.
// The steps run in order on one opening; each starts from the command word
// given, with Bus Master on.
TEST_F(LinuxOnFakeTree, MaskingThroughTheCommandRegisterLeavesItsEnablesToOthers) {
  FakeDevice bound = card();
  bound.driver = "uio_pci_generic";
  tree_.add(bound);
  std::string why;
  const auto uio = kittest::FakeUioDevice::bind(tree_, bound.name, 4, &why);
  if (!uio) GTEST_SKIP() << why;
  constexpr uint16_t kBusMaster = 0x4, kMasked = 0x400, kDecoding = 0x3;
  DeviceInfo info;
  uint64_t token = open(&info);
  struct Step {
    const char* name;
    uint16_t before;  // Interrupt Disable and the decoding enables
    std::function<void()> act;
    bool masked_after;
  };
  const Step steps[] = {
      {"the enable unmasks", kMasked | kDecoding,
       [&] { ASSERT_EQ(backend().interrupt_enable(token), WDS_SUCCESS) << backend().last_error(); }, false},
      {"the acknowledge unmasks", kMasked | kDecoding, [&] { backend().interrupt_acknowledged(token); }, false},
      {"the disable masks", kDecoding, [&] { backend().interrupt_disable(token); }, true},
      {"the enable unmasks again", kMasked | kDecoding,
       [&] { ASSERT_EQ(backend().interrupt_enable(token), WDS_SUCCESS) << backend().last_error(); }, false},
      {"the close masks", kDecoding, [&] { backend().device_close(token); }, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    uio->set_command(s.before | kBusMaster);
    const size_t writes_before = uio->config_writes().size();
    uio->clear_bus_master_after_next_command_read();
    s.act();
    EXPECT_EQ(uio->command(), (s.masked_after ? kMasked : 0) | kDecoding) << "Bus Master set again";
    const std::vector<kittest::FakeUioDevice::ConfigWrite> writes = uio->config_writes();
    ASSERT_EQ(writes.size(), writes_before + 1);
    EXPECT_EQ(writes.back(), (kittest::FakeUioDevice::ConfigWrite{5, 1})) << "the upper byte of the command alone";
  }
  EXPECT_EQ(backend().last_error().find("unmasking"), std::string::npos) << backend().last_error();
  backend_.reset();
}

// A device the kernel assigned no interrupt line: its UIO node answers EIO,
// and the enable is refused with that reason, the command register left as
// it was.
TEST_F(LinuxOnFakeTree, InterruptsOfADeviceWithoutALineAreRefused) {
  FakeDevice bound = card();
  bound.driver = "uio_pci_generic";
  bound.irq = 0;
  tree_.add(bound);
  tree_.write_at(tree_.dir(bound.name) + "/config", 0x04, std::string("\x03\x04", 2));  // masked
  std::string why;
  const auto uio = kittest::FakeUioDevice::bind(tree_, bound.name, 2, &why, false);
  if (!uio) GTEST_SKIP() << why;
  DeviceInfo info;
  const uint64_t token = open(&info);
  EXPECT_EQ(info.interrupt_line, 0u);
  EXPECT_EQ(backend().interrupt_enable(token), WDS_NOT_SUPPORTED);
  EXPECT_NE(backend().last_error().find("the kernel assigned it no interrupt line (" + tree_.dev() + "/uio2 has none)"),
            std::string::npos)
      << backend().last_error();
  EXPECT_FALSE(backend().interrupt_active(token));
  EXPECT_EQ(uio->command(), 0x0403);
  EXPECT_TRUE(uio->config_writes().empty());
  backend().device_close(token);
  EXPECT_TRUE(uio->config_writes().empty()) << "nothing to mask again";
  backend_.reset();
}

}  // namespace

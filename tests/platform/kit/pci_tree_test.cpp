// Readers of the kernel's PCI device tree: names, the slot record's domain,
// number files, the resource table, and the ordered listing of a tree.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/kit/pci_tree.h"
#include "tests/platform/kit/fake_pci_tree.h"

namespace {

namespace pci = platform::kit::pci;

TEST(PciTreeNames, ParseAndPrintTheKernelsNames) {
  struct Case {
    const char* text;
    bool ok;
    pci::Address address;
  } cases[] = {
      {"0000:00:1f.2", true, {0, 0, 0x1F, 2}},
      {"0001:ff:00.7", true, {1, 0xFF, 0, 7}},
      {"10000:03:1f.0", true, {0x10000, 3, 0x1F, 0}},  // a VMD domain: five digits
      {"abcd:0a:0B.1", true, {0xABCD, 0x0A, 0x0B, 1}},
      {"000:00:00.0", false, {}},    // domain too short
      {"0000:0:00.0", false, {}},    // bus of one digit
      {"0000:00:20.0", false, {}},   // device 32
      {"0000:00:00.8", false, {}},   // function 8
      {"0000:00:00.10", false, {}},  // function of two digits
      {"0000:00:00", false, {}},
      {"0000:00:0g.0", false, {}},
      {"pci0000:00", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    pci::Address a{9, 9, 9, 9};
    ASSERT_EQ(pci::parse_name(c.text, &a), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(a, c.address);
    std::string lower(c.text);
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(pci::name_of(a), lower);
  }
}

// The slot record has no domain: the bus field carries it above bit 8, so a
// device of domain 0 keeps its plain bus number and every domain comes back.
TEST(PciTreeNames, TheSlotRecordCarriesTheDomainAboveTheBus) {
  for (const pci::Address a :
       {pci::Address{0, 0x12, 3, 1}, pci::Address{1, 0xFF, 31, 7}, pci::Address{pci::kMaxDomain, 0, 0, 0}}) {
    const PciCardSlot slot = pci::slot_of(a);
    EXPECT_EQ(slot.bus & 0xFF, a.bus);
    EXPECT_EQ(slot.bus >> 8, a.domain);
    EXPECT_EQ(slot.slot, a.device);
    EXPECT_EQ(slot.function, a.function);
    pci::Address back;
    ASSERT_TRUE(pci::address_of(slot, &back));
    EXPECT_EQ(back, a);
  }
  EXPECT_EQ(pci::slot_of(pci::Address{0, 5, 4, 0}).bus, 5u);
  pci::Address ignored;
  EXPECT_FALSE(pci::address_of(PciCardSlot{0, 32, 0}, &ignored));
  EXPECT_FALSE(pci::address_of(PciCardSlot{0, 0, 8}, &ignored));
}

TEST(PciTreeFiles, NumbersAndTheResourceTable) {
  uint64_t v = 0;
  EXPECT_TRUE(pci::parse_number("0x11e3\n", &v));
  EXPECT_EQ(v, 0x11E3u);
  EXPECT_TRUE(pci::parse_number("17", &v));
  EXPECT_EQ(v, 17u);
  for (const char* bad : {"", "\n", "0x", "0x12g", "1 2", "-1", "0x11e3\n\n", "12a"}) {
    EXPECT_FALSE(pci::parse_number(bad, &v)) << bad;
  }

  std::vector<pci::Resource> r;
  ASSERT_TRUE(
      pci::parse_resources("0x000000000000d000 0x000000000000d01f 0x0000000000040101\n"
                           "0x00000000f0000000 0x00000000f03fffff 0x0000000000040200\n"
                           "0x0000000000000000 0x0000000000000000 0x0000000000000000\n"
                           "0x0000004000000000 0x00000040000fffff 0x0000000000140204\n",
                           &r));
  ASSERT_EQ(r.size(), 4u);
  EXPECT_TRUE(r[0].io());
  EXPECT_EQ(r[0].size(), 0x20u);
  EXPECT_TRUE(r[1].memory());
  EXPECT_EQ(r[1].size(), 0x400000u);
  EXPECT_EQ(r[2].size(), 0u);
  EXPECT_EQ(r[3].start, 0x4000000000ull);  // above 4 GB
  EXPECT_EQ(r[3].size(), 0x100000u);
  EXPECT_FALSE(pci::parse_resources("0x1 0x2\n", &r));
  EXPECT_FALSE(pci::parse_resources("0x1 0x2 0x3 0x4\n", &r));
}

// What the kernel keeps of a BAR it could not place is no BAR: start 0 with
// its size kept, or the unset or disabled flag. Only a placed BAR has a size.
TEST(PciTreeFiles, UnplacedBarsHaveNoSize) {
  struct Case {
    const char* line;
    uint64_t size;
  } cases[] = {
      {"0x000000000000d000 0x000000000000d01f 0x0000000000040101", 0x20},  // placed I/O
      {"0x00000000f0000000 0x00000000f03fffff 0x0000000000040200", 0x400000},
      {"0x0000000000000000 0x000000000000001f 0x0000000000040101", 0},  // start 0, size kept
      {"0x0000000000000000 0x000000000000001f 0x0000000020040101", 0},  // and unset
      {"0x000000000000d000 0x000000000000d01f 0x0000000020040101", 0},  // unset, start left
      {"0x00000000f0000000 0x00000000f03fffff 0x0000000010040200", 0},  // disabled
      {"0x0000000000000000 0x0000000000000000 0x0000000000000000", 0},  // empty
      {"0x00000000e8000000 0x00000000e7ffffff 0x0000000000040200", 0},  // end below start
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<pci::Resource> r;
    ASSERT_TRUE(pci::parse_resources(c.line, &r));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].size(), c.size);
  }
}

// The listing is ordered by domain, bus, device and function whatever the
// directory order; names that are not devices and devices whose identity
// cannot be read are left out.
TEST(PciTreeListing, IsOrderedAndSkipsWhatIsNotADevice) {
  kittest::FakePciTree tree;
  for (const char* name : {"0001:00:00.0", "0000:02:00.0", "0000:00:1f.3", "0000:00:1f.0", "0000:00:02.0"}) {
    kittest::FakeDevice d;
    d.name = name;
    tree.add(d);
  }
  std::filesystem::create_directories(tree.devices() + "/not-a-device");
  std::filesystem::create_directories(tree.devices() + "/0000:03:00.0");  // no identity files
  const std::vector<pci::Entry> list = pci::list_devices(tree.devices());
  std::vector<std::string> names;
  for (const pci::Entry& e : list) names.push_back(pci::name_of(e.address));
  EXPECT_EQ(names,
            (std::vector<std::string>{"0000:00:02.0", "0000:00:1f.0", "0000:00:1f.3", "0000:02:00.0", "0001:00:00.0"}));
  EXPECT_EQ(list[0].vendor_id, 0x11E3u);
  EXPECT_EQ(list[0].device_id, 0x1Bu);
  EXPECT_TRUE(pci::list_devices(tree.devices() + "/missing").empty());
}

}  // namespace

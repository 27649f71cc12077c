// This machine's own PCI tree, read only: the kit's scan and configuration
// requests through the Linux backend find, identify and read the devices
// as lspci (pciutils) prints them. Nothing here opens or writes a device:
// they are the machine's disk and network.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/kit/backend.h"
#include "platform/kit/kit.h"
#include "platform/kit/linux_backend.h"
#include "platform/kit/pci_tree.h"
#include "tests/start_program.h"

namespace {

namespace pci = platform::kit::pci;

struct Listed {
  std::string name;
  uint32_t vendor = 0, device = 0;
  std::vector<int> config;  // the bytes lspci shows (-1 where it shows none)
};

// "lspci -D -n -x": a line "dddd:bb:dd.f cccc: vvvv:dddd ..." per device,
// then rows "00: 86 80 ..." of its configuration space, then a blank line.
bool run_lspci(std::vector<Listed>* out, std::string* why) {
  const testing_support::ShellResult lspci = testing_support::run_shell("lspci -D -n -x 2>&1");
  const std::string& text = lspci.output;
  if (lspci.status != 0) {
    *why = "lspci failed (pciutils is installed by scripts/setup): " + text;
    return false;
  }
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    pci::Address a;
    const std::string first = line.substr(0, line.find(' '));
    if (pci::parse_name(first, &a)) {
      Listed l;
      l.name = first;
      const size_t ids = line.find(": ");
      if (ids == std::string::npos || std::sscanf(line.c_str() + ids + 2, "%4x:%4x", &l.vendor, &l.device) != 2) {
        *why = "unexpected lspci line: " + line;
        return false;
      }
      l.config.assign(256, -1);
      out->push_back(l);
      continue;
    }
    unsigned row = 0;
    if (out->empty() || std::sscanf(line.c_str(), "%2x:", &row) != 1 || row > 0xF0) continue;
    std::istringstream bytes(line.substr(line.find(':') + 1));
    for (unsigned i = 0, b = 0; i < 16 && (bytes >> std::hex >> b); ++i)
      out->back().config[row + i] = static_cast<int>(b);
  }
  return true;
}

TEST(ThisMachinesPciTree, TheKitFindsAndReadsWhatLspciShows) {
  if (!platform::kit::linux_pci_tree_present() || pci::list_devices(platform::kit::LinuxPciOptions{}.devices).empty()) {
    GTEST_SKIP() << "this machine has no PCI devices in " << platform::kit::LinuxPciOptions{}.devices;
  }
  std::vector<Listed> listed;
  std::string why;
  ASSERT_TRUE(run_lspci(&listed, &why)) << why;

  auto backend = std::make_shared<platform::kit::LinuxBackend>();
  platform::kit::install_backend(backend);
  ASSERT_EQ(WDC_DriverOpen(), WDS_SUCCESS);

  // The scan request, in the driver's order.
  WdPciScanRequest scan{};
  ASSERT_EQ(WdSendRequest(WDC_GetWDHandle(), WD_REQ_PCI_SCAN, &scan, sizeof scan), WDS_SUCCESS);
  ASSERT_EQ(scan.found, std::min<size_t>(listed.size(), WD_PCI_SCAN_MAX));
  for (uint32_t i = 0; i < scan.found; ++i) {
    const Listed& l = listed[i];
    SCOPED_TRACE(l.name);
    pci::Address a;
    ASSERT_TRUE(pci::address_of(scan.slots[i], &a));
    EXPECT_EQ(pci::name_of(a), l.name);
    EXPECT_EQ(scan.ids[i].vendor_id, l.vendor);
    EXPECT_EQ(scan.ids[i].device_id, l.device);

    // The configuration requests read what lspci read (the status register
    // aside: its bits change by themselves).
    uint8_t config[64];
    WdPciConfigRequest request{};
    request.slot = scan.slots[i];
    request.buffer = config;
    request.offset = 0;
    request.bytes = sizeof config;
    request.read = 1;
    ASSERT_EQ(WdSendRequest(WDC_GetWDHandle(), WD_REQ_PCI_CONFIG, &request, sizeof request), WDS_SUCCESS)
        << backend->last_error();
    for (int b = 0; b < 64; ++b) {
      if (b == 0x06 || b == 0x07 || l.config[b] < 0) continue;
      EXPECT_EQ(config[b], l.config[b]) << "byte " << b;
    }
  }
  // None of them is an MRZ-400 here, so the library's count finds none.
  WdcPciScanResult cards{};
  ASSERT_EQ(WDC_PciScanDevices(0x11E3, 0x1B, &cards), WDS_SUCCESS);
  size_t expected = 0;
  for (const Listed& l : listed) expected += l.vendor == 0x11E3 && l.device == 0x1B ? 1 : 0;
  EXPECT_EQ(cards.found, expected);
  WDC_DriverClose();
  platform::kit::install_backend(nullptr);
}

}  // namespace

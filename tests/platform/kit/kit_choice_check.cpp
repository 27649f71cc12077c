// The kit's own choice in a whole process, run once per environment (see
// CMakeLists.txt): MRZ_TEST_CHOICE names the method expected ("auto": linux
// where the kernel's PCI tree is, else none), or "error:TEXT" an error that
// holds TEXT and leaves the process without a driver.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/kit/backend.h"
#include "platform/kit/kit.h"
#include "platform/kit/linux_backend.h"
#include "platform/kit/pci_tree.h"

namespace {

TEST(KitChoice, FollowsTheEnvironment) {
  const char* expect = std::getenv("MRZ_TEST_CHOICE");
  ASSERT_NE(expect, nullptr) << "set MRZ_TEST_CHOICE";
  std::string expected = expect;
  // A state file left by an earlier run (of another build, perhaps) would be
  // refused: the kit creates it afresh from the description.
  if (const char* state = std::getenv("MRZ_EMU_STATE"); state != nullptr && std::getenv("MRZ_EMU_BUS") != nullptr)
    unlink(state);
  ::testing::internal::CaptureStderr();
  const WdStatus opened = WDC_DriverOpen();
  const std::string said = ::testing::internal::GetCapturedStderr();
  // Emulated cards that the environment asks for are named on stderr; named
  // by MRZ_PCI_BACKEND they are what was asked for, and nothing is said.
  const char* note = std::getenv("MRZ_TEST_NOTE");
  if (note != nullptr) {
    EXPECT_NE(said.find(note), std::string::npos) << said;
  } else {
    EXPECT_EQ(said.find("emulated cards"), std::string::npos) << said;
  }
  if (expected.rfind("error:", 0) == 0) {
    EXPECT_EQ(opened, WDS_NO_DRIVER);
    EXPECT_EQ(platform::kit::chosen_method(), "");
    EXPECT_NE(platform::kit::backend_choice_error().find(expected.substr(6)), std::string::npos)
        << platform::kit::backend_choice_error();
    return;
  }
  if (expected == "auto") expected = platform::kit::linux_pci_tree_present() ? "linux" : "none";
  EXPECT_EQ(platform::kit::chosen_method(), expected);
  EXPECT_EQ(platform::kit::backend_choice_error(), "");
  EXPECT_EQ(opened, expected == "none" ? WDS_NO_DRIVER : WDS_SUCCESS);
  if (expected != "linux") return;
  // On the kernel's tree: the MRZ-400 cards of this machine (none here) are
  // what the scan finds.
  size_t cards = 0;
  for (const auto& e : platform::kit::pci::list_devices(platform::kit::LinuxPciOptions{}.devices)) {
    cards += e.vendor_id == 0x11E3 && e.device_id == 0x1B ? 1 : 0;
  }
  WdcPciScanResult scan{};
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(WDC_PciScanDevices(0x11E3, 0x1B, &scan), WDS_SUCCESS);
  ASSERT_EQ(WDC_PciScanDevices(0x11E3, 0x1B, &scan), WDS_SUCCESS);
  const std::string scanned = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(scan.found, cards);
  // Without a card, the user is told once where none was found.
  EXPECT_EQ(scanned, cards != 0 ? std::string{}
                                : "mrz: no MRZ-400 card (11e3:001b) found in /sys/bus/pci/devices; check with "
                                  "lspci -d 11e3:001b\n");
}

}  // namespace

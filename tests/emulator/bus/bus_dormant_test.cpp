// A process that selects no PCI access (MRZ_PCI_BACKEND=none) and no emulator
// sees no driver and no card.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/kit/kit.h"

namespace {

TEST(KitWithoutConfiguration, HasNoDriverAndFindsNothing) {
  ASSERT_EQ(std::getenv("MRZ_EMU_BUS"), nullptr);
  ASSERT_EQ(std::getenv("MRZ_EMU_STATE"), nullptr);

  EXPECT_EQ(WdOpenDriverDevice(), WD_NO_DRIVER_HANDLE);
  EXPECT_NE(WDC_DriverOpen(), WDS_SUCCESS);
  EXPECT_EQ(WDC_GetWDHandle(), WD_NO_DRIVER_HANDLE);

  WdcPciScanResult result{};
  result.found = 77;
  EXPECT_NE(WDC_PciScanDevices(0x11E3, 0x1B, &result), WDS_SUCCESS);
  EXPECT_EQ(result.found, 77u);  // untouched

  WdPciScanRequest scan{};
  scan.vendor_id = 0x11E3;
  scan.device_id = 0x1B;
  EXPECT_NE(WdSendRequest(WD_NO_DRIVER_HANDLE, WD_REQ_PCI_SCAN, &scan, sizeof scan), WDS_SUCCESS);
  EXPECT_EQ(scan.found, 0u);

  WdcPciDeviceInfo info{};
  WdcDeviceHandle handle = reinterpret_cast<WdcDeviceHandle>(&info);
  EXPECT_NE(WDC_PciDeviceOpen(&handle, &info, nullptr), WDS_SUCCESS);
  EXPECT_EQ(handle, nullptr);

  // Without an emulated window the single-word accessors are plain volatile
  // accesses; a block accessor reaches only a window of the device whose
  // handle it is given, and there is none.
  uint32_t word = 0;
  WdWindowWrite32(&word, 0x12345678u);
  EXPECT_EQ(word, 0x12345678u);
  EXPECT_EQ(WdWindowRead16(&word), 0x5678);
  uint32_t plain[4] = {1, 2, 3, 4};
  const uint32_t words[] = {0xAAAA5555u, 0x12345678u};
  WdWindowWrite32Block(handle, plain + 1, words, 2);
  WdWindowCopyOut(handle, plain + 1, words, sizeof words);
  EXPECT_EQ(plain[1], 2u);
  EXPECT_EQ(plain[2], 3u);
}

}  // namespace

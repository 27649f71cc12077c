// A process whose environment names a bus description finds its cards
// through the kit on first use, with the clock switched to virtual time.
#include <gtest/gtest.h>

#include "platform/kit/kit.h"
#include "platform/runtime/clock.h"

namespace {

TEST(KitConfiguredByEnvironment, FindsTheDescribedCards) {
  ASSERT_EQ(WDC_DriverOpen(), WDS_SUCCESS);
  EXPECT_TRUE(platform::clock::is_virtual());

  WdcPciScanResult result{};
  ASSERT_EQ(WDC_PciScanDevices(0x11E3, 0x1B, &result), WDS_SUCCESS);
  ASSERT_EQ(result.found, 2u);
  EXPECT_EQ(result.slots[0].slot, 4u);
  EXPECT_EQ(result.slots[1].slot, 9u);

  WdcPciDeviceInfo info{};
  info.slot = result.slots[1];
  ASSERT_EQ(WDC_PciGetDeviceInfo(&info), WDS_SUCCESS);
  WdcDeviceHandle zag = nullptr;
  ASSERT_EQ(WDC_PciDeviceOpen(&zag, &info, nullptr), WDS_SUCCESS);
  EXPECT_EQ(zag->num_spaces, 3u);
  EXPECT_GT(zag->spaces[1].size, 0x400000u);
  EXPECT_EQ(WDC_PciDeviceClose(zag), WDS_SUCCESS);
}

}  // namespace

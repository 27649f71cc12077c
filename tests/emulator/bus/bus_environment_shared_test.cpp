// A process configured with a shared card state meets another process (the
// mrzemu tool) on the same card: register writes and the in-use bit travel
// both ways through the kit.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/build_program.h"
#include "tests/emulator/bus/run_command.h"

#include "platform/kit/kit.h"

namespace {

TEST(KitOnSharedState, SeesAnotherProcessOnTheSameCard) {
  const char* state = std::getenv("MRZ_EMU_STATE");
  ASSERT_NE(state, nullptr);
  unlink(state);  // a left-over of an earlier run; the kit creates it afresh
  const std::string tool = testing_support::program_command(MRZEMU_PATH) + " ";

  ASSERT_EQ(WDC_DriverOpen(), WDS_SUCCESS);
  WdcPciScanResult found{};
  ASSERT_EQ(WDC_PciScanDevices(0x11E3, 0x1B, &found), WDS_SUCCESS);
  ASSERT_EQ(found.found, 2u);
  WdcPciDeviceInfo info{};
  info.slot = found.slots[0];
  ASSERT_EQ(WDC_PciGetDeviceInfo(&info), WDS_SUCCESS);
  WdcDeviceHandle card = nullptr;
  ASSERT_EQ(WDC_PciDeviceOpen(&card, &info, nullptr), WDS_SUCCESS);

  uint16_t control = 0xFFFF;
  ASSERT_EQ(WDC_WriteAddr16(card, 0, 0x08, 0x0555), WDS_SUCCESS);
  ASSERT_EQ(WDC_ReadAddr16(card, 0, 0x08, &control), WDS_SUCCESS);
  EXPECT_EQ(control, 0x0555);
  EXPECT_EQ(run_command(tool + "claim " + state + " 0"), "");
  ASSERT_EQ(WDC_ReadAddr16(card, 0, 0x02, &control), WDS_SUCCESS);
  EXPECT_EQ(control & 0x10, 0x10);
  ASSERT_EQ(WDC_WriteAddr16(card, 0, 0x06, 0x4321), WDS_SUCCESS);
  EXPECT_EQ(run_command(tool + "read " + state + " 0 0x06"), "0x4321\n");
  EXPECT_EQ(run_command(tool + "release " + state + " 0"), "");
  ASSERT_EQ(WDC_ReadAddr16(card, 0, 0x02, &control), WDS_SUCCESS);
  EXPECT_EQ(control & 0x10, 0);
  EXPECT_NE(run_command(tool + "show " + state).find("card 1: mrz400"), std::string::npos);
  EXPECT_EQ(WDC_PciDeviceClose(card), WDS_SUCCESS);
  unlink(state);
}

}  // namespace

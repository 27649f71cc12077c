// A fixture that puts an emulated bus, described in the emulator's own text,
// behind the kit and opens the driver as the scanner library does.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "emulator/bus/bus.h"
#include "emulator/bus/description.h"
#include "hardware/plx_lib.h"
#include "hardware/wd_driver.h"
#include "platform/fault/fault.h"
#include "platform/kit/backend.h"
#include "platform/runtime/clock.h"

namespace hwtest {

inline constexpr bool k64 = MRZ_KERNEL_ADDR_BITS == 64;

class OnBus : public ::testing::Test {
 protected:
  // Every case starts without a driver ("none"), never on this machine's own
  // PCI devices.
  OnBus() { platform::kit::install_backend(nullptr); }

  // Builds the bus from `description`, installs it and opens the driver.
  void Start(const std::string& description) {
    emu::BusSpec spec;
    std::string error;
    ASSERT_TRUE(emu::parse_bus_description(description, "", &spec, &error)) << error;
    StartSpec(spec);
  }
  // Builds the bus from `spec`, installs it and opens the driver.
  void StartSpec(const emu::BusSpec& spec) {
    Stop();
    std::string error;
    bus_ = emu::Bus::create(spec, &error);
    ASSERT_TRUE(bus_) << error;
    bus_->install();
    hw::RegisterWinDriver();
    ASSERT_NE(hw::qw_hWD, WD_NO_DRIVER_HANDLE);
    bus_->clear_probes();
  }
  void Stop() {
    if (!bus_) return;
    hw::PLX_LibUninit();
    hw::qw_hWD = WD_NO_DRIVER_HANDLE;
    emu::Bus::uninstall();
    bus_.reset();
  }
  void TearDown() override {
    Stop();
    hw::SetDriverRequestSender(nullptr);
    hw::PlxSetTraceSink(nullptr);
    platform::fault::reset_all();
    hw::PlxOpenOptions = 0x10;
    hw::PlxOpenDeviceId = 0;
    hw::plx_reg_adr_space = 0;
  }

  platform::clock::VirtualScope clock_;
  std::shared_ptr<emu::Bus> bus_;
};

}  // namespace hwtest

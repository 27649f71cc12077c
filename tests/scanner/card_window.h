// A module whose card maps its registers into memory, backed by plain memory:
// sixteen 16-bit registers and the 4 MB curve memory. It reacts to nothing
// (a status bit stays as the test puts it), which is enough to read back what
// the library wrote. The kit sees the card as one open device whose windows
// are that memory, reached by plain loads and stores as a real card's
// mappings are (the kit's block accessors reach only the windows of the
// device whose handle they are given).
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "mrz400.h"
#include "platform/fault/fault.h"
#include "platform/kit/backend.h"
#include "platform/kit/kit.h"
#include "platform/runtime/clock.h"
#include "scanner/adjust.h"
#include "scanner/curve_computation.h"
#include "scanner/curve_memory.h"
#include "scanner/state.h"

namespace mrz_test {

// The kit's backend of a CardWindow: one device, whose two windows are
// plain memory it does not own (as a real card's mappings), and nothing else.
class PlainWindows final : public platform::kit::Backend {
 public:
  PlainWindows(void* registers, uint64_t register_bytes, void* memory, uint64_t memory_bytes) {
    spaces_[0] = platform::kit::SpaceInfo{true, register_bytes, reinterpret_cast<uintptr_t>(registers),
                                          reinterpret_cast<uintptr_t>(registers), 0};
    spaces_[1] = platform::kit::SpaceInfo{true, memory_bytes, reinterpret_cast<uintptr_t>(memory),
                                          reinterpret_cast<uintptr_t>(memory), 0};
  }
  const char* name() const override { return "plain windows"; }
  bool driver_present() override { return true; }
  void set_client_width(unsigned) override {}
  uint32_t driver_version() override { return 1230; }
  unsigned request_width() override { return MRZ_KERNEL_ADDR_BITS; }
  void note_request(uint32_t) override {}
  uint32_t scan(uint32_t, uint32_t, WdPciId*, PciCardSlot*, uint32_t) override { return 0; }
  WdStatus config_read(const PciCardSlot&, uint32_t, void*, uint32_t) override { return none(); }
  WdStatus config_write(const PciCardSlot&, uint32_t, const void*, uint32_t) override { return none(); }
  WdStatus device_info(const PciCardSlot&, platform::kit::DeviceInfo*) override { return none(); }
  WdStatus device_open(const PciCardSlot& slot, platform::kit::DeviceInfo* info, uint64_t* token) override {
    *info = platform::kit::DeviceInfo{};
    info->slot = slot;
    info->num_spaces = 2;
    info->spaces[0] = spaces_[0];
    info->spaces[1] = spaces_[1];
    *token = 1;
    return WDS_SUCCESS;
  }
  void device_close(uint64_t) override {}
  WdStatus device_config_read(uint64_t, uint32_t, void*, uint32_t) override { return none(); }
  WdStatus device_config_write(uint64_t, uint32_t, const void*, uint32_t) override { return none(); }
  WdStatus device_here(uint64_t) override { return WDS_SUCCESS; }
  WdStatus port_read(uint64_t, unsigned, uint64_t*) override { return none(); }
  WdStatus port_write(uint64_t, unsigned, uint64_t) override { return none(); }
  WdStatus mem_read(uint64_t, unsigned, uint64_t*) override { return none(); }
  WdStatus mem_write(uint64_t, unsigned, uint64_t) override { return none(); }
  WdStatus mem_block_read(uint64_t, void*, uint64_t) override { return none(); }
  WdStatus mem_block_write(uint64_t, const void*, uint64_t) override { return none(); }
  bool owns_window(uintptr_t) override { return false; }
  void sleep_us(uint32_t microseconds, uint32_t) override { platform::Delay(microseconds * 1e-6); }

 private:
  WdStatus none() { return refuse(WDS_NOT_SUPPORTED, "a card of plain memory answers nothing else"); }
  platform::kit::SpaceInfo spaces_[2];
};

struct CardWindow {
  std::array<uint16_t, 16> regs{};
  std::vector<uint32_t> memory = std::vector<uint32_t>(mrz::kCurveMemorySize / 4);

  uint16_t reg(int offset) const { return regs[static_cast<std::size_t>(offset) / 2]; }
  void set_reg(int offset, uint16_t v) { regs[static_cast<std::size_t>(offset) / 2] = v; }

  // Point i of the curve area at byte offset area.
  uint16_t point(uint32_t area, std::size_t i) const {
    uint16_t v;
    std::memcpy(&v, reinterpret_cast<const uint8_t*>(memory.data()) + area + 2 * i, sizeof v);
    return v;
  }
  uint16_t x(std::size_t i) const { return point(mrz::kCurveX, i); }
  uint16_t y(std::size_t i) const { return point(mrz::kCurveY, i); }

  // The module's card is this window, opened through the kit (on a backend
  // of its own, installed here; the fixture installs none again at its end).
  void attach(short mod_no) {
    if (handle == nullptr) {
      platform::kit::install_backend(std::make_shared<PlainWindows>(regs.data(), sizeof regs, memory.data(),
                                                                    memory.size() * sizeof(uint32_t)));
      WdcPciDeviceInfo info{};
      EXPECT_EQ(WDC_DriverOpen(), WDS_SUCCESS);
      EXPECT_EQ(WDC_PciDeviceOpen(&handle, &info, nullptr), WDS_SUCCESS);
    }
    mrz::MRZpriv& p = mrz::state().mrz_priv[static_cast<std::size_t>(mod_no)];
    p.mem_mapped = 1;
    p.reg_window = regs.data();
    p.curve_user_adr = memory.data();
    p.dev_handle = handle;
  }

  WdcDeviceHandle handle = nullptr;
};

// The parameters the initialisation file gives by default, on an active
// module with the built-in calibration of the current mode.
inline void default_module(short mod_no) {
  mrz::LibraryState& s = mrz::state();
  MRZdata& d = s.mrz[static_cast<std::size_t>(mod_no)];
  d = MRZdata{};
  d.ACTIVE = 1;
  d.FRAME_SIZE = 9;
  d.MULTIPLEX = 20000;
  d.FRAME_COUNTER = 1;
  d.ZOOM_FACTOR = 1;
  d.RECT_ZOOM_X = 1;
  d.RECT_ZOOM_Y = 1;
  s.mrz_priv[static_cast<std::size_t>(mod_no)].saved_multiplex = 20000;
  s.MRZ_FPGA_ver[static_cast<std::size_t>(mod_no)] = 0x203;
  mrz::mrz_default_adjust_parameters(mod_no);
}

// Module 0 active with the default parameters, in the mode a test chooses
// (hardware by default), its card behind a CardWindow.
class CardModuleTest : public ::testing::Test {
 protected:
  void SetUp() override { use_mode(MRZ_MODE_HARDWARE); }
  void TearDown() override {
    platform::fault::reset_all();
    mrz::reset_library_state();
    WDC_DriverClose();
    platform::kit::install_backend(nullptr);
  }
  void use_mode(int16_t mode) {
    mrz::reset_library_state();
    s.mrz_hardware = mode;
    default_module(0);
    card.attach(0);
  }
  MRZdata& par() { return s.mrz[0]; }
  MRZadjust& adj() { return s.mrz_adj[0]; }
  mrz::MRZpriv& priv() { return s.mrz_priv[0]; }
  const MRZScanInfo& info() { return s.sc_info[0]; }

  mrz::LibraryState& s = mrz::state();
  CardWindow card;
};

}  // namespace mrz_test

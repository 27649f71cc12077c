// A module whose card maps its registers into memory, backed by plain memory:
// sixteen 16-bit registers and the 4 MB curve memory. It reacts to nothing
// (a status bit stays as the test puts it), which is enough to read back what
// the library wrote.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "mrz400.h"
#include "platform/fault/fault.h"
#include "scanner/adjust.h"
#include "scanner/curve_computation.h"
#include "scanner/curve_memory.h"
#include "scanner/state.h"

namespace mrz_test {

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

  void attach(short mod_no) {
    mrz::MRZpriv& p = mrz::state().mrz_priv[static_cast<std::size_t>(mod_no)];
    p.mem_mapped = 1;
    p.reg_window = regs.data();
    p.curve_user_adr = memory.data();
  }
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

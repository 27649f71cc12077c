// Module 0 opened on one healthy emulated MRZ-400 card (registers mapped into
// memory), on the virtual clock, for the benchmarks that reach a card.
#pragma once

#include <benchmark/benchmark.h>

#include <memory>

#include "emulator/bus/bus.h"
#include "platform/kit/kit.h"
#include "platform/runtime/clock.h"
#include "scanner/registers.h"
#include "scanner/self_test_state.h"
#include "scanner/state.h"

namespace mrz_bench {

// Runs body with module 0 on the card, the library and test state fresh
// before and after.
template <typename Body>
void on_emulated_card(benchmark::State& state, Body body) {
  platform::clock::VirtualScope clock;
  mrz::reset_library_state();
  mrz::reset_test_state();
  emu::BusSpec spec;
  spec.cards.push_back(emu::CardSpec{});
  spec.cards.back().options.reg_window = emu::RegWindowKind::Memory;
  std::shared_ptr<emu::Bus> bus = emu::Bus::create(spec);
  WdcDeviceHandle h = nullptr;
  if (bus) {
    bus->install();
    WdcPciDeviceInfo info{};
    info.slot = bus->identity(0).slot;
    if (WDC_DriverOpen() != WDS_SUCCESS || WDC_PciGetDeviceInfo(&info) != WDS_SUCCESS ||
        WDC_PciDeviceOpen(&h, &info, nullptr) != WDS_SUCCESS)
      h = nullptr;
  }
  if (h == nullptr) {
    state.SkipWithError("emulated card does not open");
  } else {
    mrz::LibraryState& s = mrz::state();
    mrz::mrz_set_register_access(0, *h);
    s.mrz_priv[0].dev_handle = h;
    s.mrz_priv[0].curve_user_adr = reinterpret_cast<void*>(h->spaces[1].user_addr);
    s.mrz_priv[0].curve_kernel_adr = h->spaces[1].kernel_addr;
    s.MRZ_FPGA_ver[0] = 0x203;
    s.mrz[0].ACTIVE = 1;
    body();
    WDC_PciDeviceClose(h);
  }
  WDC_DriverClose();
  emu::Bus::uninstall();
  mrz::reset_test_state();
  mrz::reset_library_state();
}

}  // namespace mrz_bench

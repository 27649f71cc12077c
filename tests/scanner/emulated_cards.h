// A fixture of emulated MRZ-400 cards on the emulated PCI bus, one per
// module: each card is opened through the kit and its register access is
// given to the module as the module open does (the driver opened as the
// library does it); the modules are active, in
// hardware mode, with a bus delay of one register read. Time is virtual.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "emulator/bus/bus.h"
#include "hardware/plx_lib.h"
#include "hardware/wd_driver.h"
#include "platform/fault/fault.h"
#include "platform/kit/kit.h"
#include "platform/runtime/clock.h"
#include "scanner/registers.h"
#include "scanner/state.h"

namespace emu {
// The card's register window by name, in test names and failure messages.
inline void PrintTo(RegWindowKind kind, std::ostream* os) { *os << (kind == RegWindowKind::Io ? "ports" : "memory"); }
}  // namespace emu

namespace mrz_test {

// A card whose options the tests change before start().
inline emu::CardSpec mrz_card(emu::RegWindowKind window = emu::RegWindowKind::Io) {
  emu::CardSpec c;
  c.options.reg_window = window;
  return c;
}

// f's result on card i's state, run under the bus lock.
template <typename F>
auto probe_card(emu::Bus& bus, std::size_t i, F f) {
  decltype(f(std::declval<emu::Mrz400State&>())) result{};
  bus.with_card(i, [&](emu::Mrz400State& st) { result = f(st); });
  return result;
}

// Puts the cards on a new emulated bus and makes it the kit's backend.
inline std::shared_ptr<emu::Bus> install_emulated_bus(const std::vector<emu::CardSpec>& cards) {
  emu::BusSpec spec;
  spec.cards = cards;
  std::string error;
  std::shared_ptr<emu::Bus> bus = emu::Bus::create(spec, &error);
  EXPECT_TRUE(bus) << error;
  if (bus) bus->install();
  return bus;
}

class EmulatedCards : public ::testing::Test {
 protected:
  void start(const std::vector<emu::CardSpec>& cards) {
    mrz::reset_library_state();
    bus_ = install_emulated_bus(cards);
    ASSERT_TRUE(bus_);
    hw::RegisterWinDriver();
    ASSERT_NE(hw::qw_hWD, WD_NO_DRIVER_HANDLE);
    mrz::LibraryState& s = mrz::state();
    s.mrz_eep_delay_count = 1;
    for (std::size_t i = 0; i < cards.size(); ++i) {
      WdcPciDeviceInfo info{};
      info.slot = bus_->identity(i).slot;
      ASSERT_EQ(WDC_PciGetDeviceInfo(&info), WDS_SUCCESS);
      WdcDeviceHandle h = nullptr;
      ASSERT_EQ(WDC_PciDeviceOpen(&h, &info, nullptr), WDS_SUCCESS);
      handles_.push_back(h);
      const auto m = static_cast<short>(i);
      mrz::mrz_set_register_access(m, *h);
      s.mrz_priv[i].dev_handle = h;
      s.mrz[i].ACTIVE = 1;
      s.MRZ_FPGA_ver[i] = cards[i].options.fpga_version;
    }
    for (std::size_t i = 0; i < cards.size(); ++i) clear_probes(i);
  }

  void TearDown() override {
    for (WdcDeviceHandle h : handles_) WDC_PciDeviceClose(h);
    handles_.clear();
    hw::PLX_LibUninit();
    hw::qw_hWD = WD_NO_DRIVER_HANDLE;
    emu::Bus::uninstall();
    mrz::reset_library_state();
    platform::fault::reset_all();
  }

  // Runs f on card i's state under the bus lock and returns its result.
  template <typename F>
  auto on_card(std::size_t i, F f) {
    using R = decltype(f(std::declval<emu::Mrz400State&>()));
    if constexpr (std::is_void_v<R>) {
      bus_->with_card(i, [&](emu::Mrz400State& st) { f(st); });
    } else {
      R result{};
      bus_->with_card(i, [&](emu::Mrz400State& st) { result = f(st); });
      return result;
    }
  }

  void clear_probes(std::size_t i) {
    on_card(i, [](emu::Mrz400State& st) { emu::mrz400_reset_probes(st); });
  }

  // The events of one bus of card i since the last probe reset.
  std::vector<emu::BusEvent> bus_log(std::size_t i, emu::BusId which) {
    return on_card(i, [which](emu::Mrz400State& st) {
      const auto& log = which == emu::BusId::Card ? st.card_bus.log : st.box_bus.log;
      std::vector<emu::BusEvent> v;
      for (uint32_t k = 0; k < log.size(); ++k) v.push_back(log.at(k));
      return v;
    });
  }

  // Page and register writes that took effect on card i.
  std::vector<emu::CommittedWrite> committed(std::size_t i) {
    return on_card(i, [](emu::Mrz400State& st) {
      std::vector<emu::CommittedWrite> v;
      for (uint32_t k = 0; k < st.committed.size(); ++k) v.push_back(st.committed.at(k));
      return v;
    });
  }

  // Register accesses of card i (reads and writes, every register).
  uint64_t accesses(std::size_t i) {
    return on_card(i, [](emu::Mrz400State& st) {
      uint64_t n = 0;
      for (uint32_t r = 0; r < emu::kRegisterCount; ++r) n += st.counters.reg_reads[r] + st.counters.reg_writes[r];
      return n;
    });
  }

  platform::clock::VirtualScope clock_;
  std::shared_ptr<emu::Bus> bus_;
  std::vector<WdcDeviceHandle> handles_;
};

}  // namespace mrz_test

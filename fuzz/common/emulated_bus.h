// An emulated bus of one card, installed behind the kit for the whole
// fuzzing process, with the driver opened as the library opens it and the
// virtual clock in use.
#pragma once

#include <cstdlib>
#include <memory>

#include "emulator/bus/bus.h"
#include "hardware/wd_driver.h"
#include "platform/runtime/clock.h"

namespace mrz_fuzz {

inline std::shared_ptr<emu::Bus> install_bus_of(const emu::CardSpec& card) {
  platform::clock::use_virtual(true);
  emu::BusSpec spec;
  spec.cards = {card};
  std::shared_ptr<emu::Bus> bus = emu::Bus::create(spec, nullptr);
  if (!bus) std::abort();
  bus->install();
  hw::RegisterWinDriver();
  return bus;
}

}  // namespace mrz_fuzz

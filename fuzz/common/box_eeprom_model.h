// An in-memory box EEPROM (one 512-byte part per module) behind the box
// EEPROM transport, for the box EEPROM target and its seeds. Installed for
// the lifetime of the object.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "scanner/twowire.h"

namespace fuzz_support {

struct BoxEepromModel {
  std::array<std::array<uint8_t, 512>, 4> cells{};

  BoxEepromModel() {
    current() = this;
    static constexpr mrz::BoxEepromTransport t{read, write};
    mrz::set_box_eeprom_transport(&t);
  }
  ~BoxEepromModel() {
    mrz::set_box_eeprom_transport(nullptr);
    current() = nullptr;
  }
  BoxEepromModel(const BoxEepromModel&) = delete;
  BoxEepromModel& operator=(const BoxEepromModel&) = delete;

  static BoxEepromModel*& current() {
    static BoxEepromModel* m = nullptr;
    return m;
  }
  // The range is checked before the transport is called.
  static int read(short mod_no, uint16_t adr, int no, char* buf) {
    std::memcpy(buf, current()->cells[static_cast<std::size_t>(mod_no)].data() + adr, static_cast<std::size_t>(no));
    return 0;
  }
  static int write(short mod_no, uint16_t adr, int no, const char* buf) {
    std::memcpy(current()->cells[static_cast<std::size_t>(mod_no)].data() + adr, buf, static_cast<std::size_t>(no));
    return 0;
  }
};

}  // namespace fuzz_support

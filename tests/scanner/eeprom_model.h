// An in-memory card EEPROM behind the card EEPROM transport, with the faults
// the tests need: failing reads or writes, a write-protected part that
// acknowledges but keeps its bytes, and a bit flipped on the way back.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "scanner/card_eeprom.h"

namespace mrz_test {

struct Transfer {
  bool write;
  short mod_no;
  uint16_t adr;
  int no;
};

struct EepromModel {
  std::array<std::array<uint8_t, 512>, 4> cells{};  // one part per module
  bool fail_reads = false;
  bool fail_writes = false;
  bool write_protected = false;
  int flip_read_byte = -1;  // address whose bit 0 reads inverted
  std::vector<Transfer> log;

  static EepromModel*& current() {
    static EepromModel* m = nullptr;
    return m;
  }
  static int read(short mod_no, uint16_t adr, int no, char* buf) {
    EepromModel& e = *current();
    e.log.push_back({false, mod_no, adr, no});
    if (e.fail_reads) return -1;
    auto& c = e.cells[static_cast<std::size_t>(mod_no)];
    for (int i = 0; i < no; ++i) {
      uint8_t v = c[adr + i];
      if (adr + i == e.flip_read_byte) v ^= 1;
      buf[i] = static_cast<char>(v);
    }
    return 0;
  }
  static int write(short mod_no, uint16_t adr, int no, const char* data) {
    EepromModel& e = *current();
    e.log.push_back({true, mod_no, adr, no});
    if (e.fail_writes) return -1;
    if (!e.write_protected)
      std::memcpy(&e.cells[static_cast<std::size_t>(mod_no)][adr], data, static_cast<std::size_t>(no));
    return 0;
  }

  EepromModel() {
    current() = this;
    static const mrz::CardEepromTransport t{&EepromModel::read, &EepromModel::write};
    mrz::set_card_eeprom_transport(&t);
  }
  ~EepromModel() {
    mrz::set_card_eeprom_transport(nullptr);
    current() = nullptr;
  }
  EepromModel(const EepromModel&) = delete;
  EepromModel& operator=(const EepromModel&) = delete;

  // Puts text at adr of module m's part (no NUL added).
  void put(short m, uint16_t adr, const char* text) {
    std::memcpy(&cells[static_cast<std::size_t>(m)][adr], text, std::strlen(text));
  }
  // Completes the block [first, first + length) with its checksum byte.
  void seal(short m, uint16_t first, uint16_t length) {
    auto& c = cells[static_cast<std::size_t>(m)];
    c[first + length - 1u] = mrz::eeprom_checksum(&c[first], length - 1u);
  }
};

}  // namespace mrz_test

// Text description of an emulated bus, read by the emulator's own parser.
//
//   # comment
//   driver width=64 version=1230          (width 32, 64 or auto)
//   clock virtual|real ns_per_access=1000 ns_per_byte=10
//   card model=mrz400|zag|small|unassigned|bridge bus=1 slot=4 function=0 serial=1234
//        fpga=0x203 regs=io|mem|mem64k box=present|absent|absent-low
//        eeprom=FILE box_eeprom=FILE subsystem=0x121111E3 vendor=.. device=..
//        fail_open=K spaces=1|2|3 fill=0xA5 t_wr_us=5000 faults=NAME,NAME,...
//
//   card model=plx9050|plx9054 serial_eeprom=none|93c46|93c56|93c66
//        local=0x100000,0x100io,... eeprom_t_wr_us=5000
//        plx_faults=busy_forever,shared_data_pin,vpd_no_ack,write_protect_locked
//
// One statement per line (or separated by ';'). Numbers are decimal or 0x
// hexadecimal; t_wr_us and eeprom_t_wr_us (write-cycle times) are at most an
// hour, each clock cost at most a second.
// EEPROM files hold exactly 512 bytes; relative names are taken
// from `base_dir`. Fault names: dead, stuck_running, start_no_status, busy,
// status_bit3, card_sda_low, card_scl_low, box_sda_short, box_stuck_slave,
// card_eeprom_absent, card_eeprom_protect, box_eeprom_protect.
#pragma once

#include <string>
#include <string_view>

#include "emulator/bus/bus.h"

namespace emu {

// Parses `text` into `spec`. On failure returns false with "line N: why".
bool parse_bus_description(std::string_view text, const std::string& base_dir, BusSpec* spec,
                           std::string* error);

// Reads a 512-byte EEPROM image file.
bool read_eeprom_file(const std::string& path, std::array<uint8_t, kEepromSize>* image, std::string* error);
bool write_eeprom_file(const std::string& path, const std::array<uint8_t, kEepromSize>& image,
                       std::string* error);

}  // namespace emu

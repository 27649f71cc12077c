// Byte-range access to the 512-byte card EEPROM and the image layout of its
// four checksummed blocks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mrz {

// Reads or writes no bytes at byte address adr of the module's card EEPROM.
// A count of 0 or below, or a range ending at byte 512 or beyond, is refused
// before any bus traffic. 0, or -1 for a refused range or a bus failure.
int mrz_read_card_eeprom(short mod_no, uint16_t adr, int no, char* buf);
int mrz_write_card_eeprom(short mod_no, uint16_t adr, int no, const char* data);

// The transfers behind the two functions above, after their range check. The
// card's two-wire bus provides them; tests may put an EEPROM model in its
// place. Both return 0 or -1.
struct CardEepromTransport {
  int (*read)(short mod_no, uint16_t adr, int no, char* buf);
  int (*write)(short mod_no, uint16_t adr, int no, const char* data);
};
// Installs t (null: the card bus again).
void set_card_eeprom_transport(const CardEepromTransport* t);

// A field of the image: its first byte and its length in bytes.
struct EepField {
  uint16_t offset;
  uint32_t length;
};

// The fields of the blocks, in ascending order; each block's checksum byte
// follows its last field.
// Identification (block 0): module type, serial number, production date.
inline constexpr EepField mrz_eep_par[] = {{0, 16}, {16, 16}, {32, 16}};
// User calibration (block 1): min_line_zoom1 (ms), min_line_limit (ms),
// flyback_zoom1 (us), flyback_limit (us), delay_exponent, delay_constant,
// dac_step, max_line_time (s), an unused field, max_zoom, flags. The factory
// calibration (block 3) holds the same fields kFactoryBlockBase bytes further on.
inline constexpr EepField mrz_eep_adj_par[] = {{64, 8},  {72, 8},  {80, 8},  {88, 8},  {96, 4},  {100, 6},
                                               {106, 4}, {110, 6}, {116, 4}, {120, 4}, {124, 12}};
inline constexpr uint16_t kFactoryBlockBase = 240;
// Defines (block 2): first define, second define, and a third field that no
// call exchanges.
inline constexpr EepField mrz_eep_def[] = {{256, 12}, {268, 12}, {280, 16}};

// A block of the image: its first byte and its length, the checksum byte last.
struct EepromBlock {
  uint16_t first;
  uint16_t length;
};
enum : short { EEP_BLOCK_IDENT = 0, EEP_BLOCK_USER = 1, EEP_BLOCK_DEFINES = 2, EEP_BLOCK_FACTORY = 3 };
// Blocks 0 to 2; every other number is the factory block (3).
EepromBlock eeprom_block(short what);

// The byte sum of a good block, checksum included, modulo 256.
constexpr uint8_t kEepromBlockSum = 0x55;
// The checksum byte that completes the block's other bytes.
uint8_t eeprom_checksum(const uint8_t* block, std::size_t length_without_checksum);

}  // namespace mrz

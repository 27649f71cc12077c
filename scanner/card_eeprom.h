// Byte-range access to the 512-byte card EEPROM and the image layout of its
// four checksummed blocks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mrz {

// Reads or writes no bytes at byte address adr of the module's card EEPROM.
// A count of 0 or below, or a range ending at byte 512 or beyond, is refused
// before any bus traffic. 0, or -1 for a refused range or a bus failure.
int mrz_read_card_eeprom(short mod_no, uint16_t adr, int no, char *buf);
int mrz_write_card_eeprom(short mod_no, uint16_t adr, int no, const char *data);

// The transfers behind the two functions above, after their range check. The
// card's two-wire bus provides them; tests may put an EEPROM model in its
// place. Both return 0 or -1.
struct CardEepromTransport {
    int (*read)(short mod_no, uint16_t adr, int no, char *buf);
    int (*write)(short mod_no, uint16_t adr, int no, const char *data);
};
// Installs t (null: the card bus again).
void set_card_eeprom_transport(const CardEepromTransport *t);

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
uint8_t eeprom_checksum(const uint8_t *block, std::size_t length_without_checksum);

}  // namespace mrz

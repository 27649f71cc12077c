/*
 * Routes byte-range EEPROM reads and writes through a replaceable transport after a bounds check,
 * derives each block's address range from its field table, and computes block checksums. Both
 * access functions share the one transport pointer, which set_card_eeprom_transport swaps.
 */
#include "scanner/card_eeprom.h"

#include "scanner/state.h"
#include "scanner/twowire.h"

namespace mrz {

namespace {

// The card's own two-wire bus.
constexpr CardEepromTransport kCardBus{mrz_eep_read_range, mrz_eep_write_range};
const CardEepromTransport* g_transport = &kCardBus;

bool range_ok(uint16_t adr, int no) {
  // Widened to long so adr plus no cannot wrap; with a 512-byte size, adr 500 and no 12 end at 511
  // and pass, while no 13 is refused.
  return no > 0 && static_cast<long>(adr) + no - 1 < static_cast<long>(kEepromSize);
}

}  // namespace

void set_card_eeprom_transport(const CardEepromTransport* t) { g_transport = t != nullptr ? t : &kCardBus; }

int mrz_read_card_eeprom(short mod_no, uint16_t adr, int no, char* buf) {
  if (!range_ok(adr, no)) return -1;
  // Any non-zero transport result becomes -1.
  return g_transport->read(mod_no, adr, no, buf) == 0 ? 0 : -1;
}

int mrz_write_card_eeprom(short mod_no, uint16_t adr, int no, const char* data) {
  if (!range_ok(adr, no)) return -1;
  return g_transport->write(mod_no, adr, no, data) == 0 ? 0 : -1;
}

namespace {

// From the block's first field to its checksum byte behind the last field.
template <std::size_t N>
constexpr EepromBlock block_of(const EepField (&fields)[N], uint16_t base = 0) {
  const uint32_t first = fields[0].offset;
  const uint32_t end = fields[N - 1].offset + fields[N - 1].length;  // the checksum byte
  // User block: first 64, end 124+12=136, length 136-64+1=73; the factory block starts at 304.
  return {static_cast<uint16_t>(base + first), static_cast<uint16_t>(end - first + 1)};
}

}  // namespace

EepromBlock eeprom_block(short what) {
  switch (what) {
    case EEP_BLOCK_IDENT:
      return block_of(mrz_eep_par);
    case EEP_BLOCK_USER:
      return block_of(mrz_eep_adj_par);
    case EEP_BLOCK_DEFINES:
      return block_of(mrz_eep_def);
    default:
      return block_of(mrz_eep_adj_par, kFactoryBlockBase);
  }
}

uint8_t eeprom_checksum(const uint8_t* block, std::size_t length_without_checksum) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < length_without_checksum; ++i) sum += block[i];
  // Wraps modulo 256: a sum of 0x60 gives 0xF5, and 0x60+0xF5=0x155 leaves 0x55.
  return static_cast<uint8_t>(kEepromBlockSum - sum);
}

}  // namespace mrz

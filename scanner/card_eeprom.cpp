#include "scanner/card_eeprom.h"

#include "scanner/state.h"
#include "scanner/twowire.h"

namespace mrz {

namespace {

// The card's own two-wire bus.
constexpr CardEepromTransport kCardBus{mrz_eep_read_range, mrz_eep_write_range};
const CardEepromTransport *g_transport = &kCardBus;

bool range_ok(uint16_t adr, int no) { return no > 0 && static_cast<long>(adr) + no - 1 < static_cast<long>(kEepromSize); }

}  // namespace

void set_card_eeprom_transport(const CardEepromTransport *t) { g_transport = t != nullptr ? t : &kCardBus; }

int mrz_read_card_eeprom(short mod_no, uint16_t adr, int no, char *buf) {
    if (!range_ok(adr, no)) return -1;
    return g_transport->read(mod_no, adr, no, buf) == 0 ? 0 : -1;
}

int mrz_write_card_eeprom(short mod_no, uint16_t adr, int no, const char *data) {
    if (!range_ok(adr, no)) return -1;
    return g_transport->write(mod_no, adr, no, data) == 0 ? 0 : -1;
}

EepromBlock eeprom_block(short what) {
    switch (what) {
    case EEP_BLOCK_IDENT: return {0, 49};
    case EEP_BLOCK_USER: return {64, 73};
    case EEP_BLOCK_DEFINES: return {256, 41};
    default: return {304, 73};
    }
}

uint8_t eeprom_checksum(const uint8_t *block, std::size_t length_without_checksum) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < length_without_checksum; ++i) sum += block[i];
    return static_cast<uint8_t>(kEepromBlockSum - sum);
}

}  // namespace mrz

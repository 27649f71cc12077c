// Access to the sixteen 16-bit registers of an MRZ-400 card (byte offsets
// 0x00 to 0x1E of address space 0; their map is in register_map.h). Callers
// use these only in hardware mode and for a module whose card is open;
// nothing is checked here.
#pragma once

#include <cstdint>

#include "scanner/register_map.h"

struct WdcDeviceRecord;

namespace mrz {

// Reads the register at byte offset Addr as a signed 16-bit value; callers
// that mask or compare convert it to uint16_t first.
short mrz_rd_word(short mod_no, short Addr);
void mrz_wr_word(short mod_no, short Addr, short data);

// Read-modify-write of a register: the bits in clear are cleared, then the
// bits in set are set; every other bit keeps its value.
void mrz_update_word(short mod_no, short Addr, uint16_t clear, uint16_t set);

// Loads value into channel dac_adr of the serial DAC behind register 0x1C
// (bits 0 clock, 1 data, 2 load): four address bits, least significant
// first, then eight value bits, most significant first, then a load pulse.
// The other bits of register 0x1C keep their values.
void set_mrz_dac(short mod_no, unsigned short dac_adr, unsigned char value);

// Takes the register access of the module's card from the kit's record of the
// open card: address space 0 is either a memory window, reached through the
// kit's window accessors, or an I/O port range reached through single
// transfers of the driver. Done whenever the card is opened.
void mrz_set_register_access(short mod_no, const WdcDeviceRecord& card);

}  // namespace mrz

namespace mrz {

// True when the module's registers can be reached: a mapped window, or a
// port base. A card that is not open has neither; its registers read as 0
// and writes to them do nothing.
bool mrz_registers_reachable(short mod_no);

}  // namespace mrz

// Calibration of the scan-curve model (MRZadjust) and the load and save of
// the card EEPROM blocks.
#pragma once

#include "mrz400.h"

namespace mrz {

// The built-in calibration, or the factory calibration when the card carries
// a factory block, into the module's current record. 0, or in hardware mode
// the load status of the factory block (-10, -12): the current record and the
// kept factory copy are then left as they were.
int mrz_default_adjust_parameters(short mod_no);

// Applies the calibration limits to every field of a.
void limit_adjust_parameters(MRZadjust& a);

// Loads block what_to_load (0 identification, 1 user calibration, 2 defines,
// any other the factory calibration) of the card EEPROM into the same bytes
// of buffer (a 512-byte image) and checks its checksum; blocks 1 and 3 are
// then parsed into the module's current calibration. 0; -1 buffer null;
// -10 read error; -12 checksum wrong. Nothing is read in simulation.
int MRZ_load_adjust_para_from_eeprom(short mod_no, char* buffer, short what_to_load);

// Reads block what of the card EEPROM into the same bytes of buffer and checks
// its checksum, parsing nothing: 0; -1 buffer null; -10 read error; -12
// checksum wrong (stored as the load stores them). Nothing is read in
// simulation.
int mrz_check_eeprom_block(short mod_no, char* buffer, short what);

// Completes block what_to_save of buffer with its checksum, writes it, reads
// it back into buffer and verifies it. 0; -1 buffer null; -11 write error
// (also when the bytes read back differ from those written); -10 read-back
// error; -12 read-back checksum wrong. Nothing is written in simulation.
int MRZ_save_adjust_para_in_eeprom(short mod_no, char* buffer, short what_to_save);

}  // namespace mrz

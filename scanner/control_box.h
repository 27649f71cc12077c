// The TQN-UNIT-77 control box behind a card: its EEPROM image and the load
// and save of it over the box bus. The exported TQN_ calls are declared in
// the public header.
//
// Box EEPROM image (bytes 0..64 used): box type text 0..15, serial number
// text 16..31, production date text 32..47, setup bytes 48 and 49 (the
// control word last stored), spare text 50..63, checksum byte 64 making the
// byte sum of 0..64 equal 0x55. Each module keeps its own image
// (LibraryState::tqn_eep_buffer), so that a save writes only the bytes of
// that module's box.
#pragma once

namespace mrz {

// what_to_load / what_to_save: the whole block (bytes 0..64) or the setup
// part (bytes 48..64).
enum : short { TQN_BLOCK_WHOLE = 0, TQN_BLOCK_SETUP = 1 };

// The module's box image.
char* tqn_image(short mod_no);

// Reads the whole block (what 0) or the setup part (any other value) of the
// module's box EEPROM into the same bytes of buffer; the whole block is
// checksummed. 0; -1 buffer null; -21 read error; -23 checksum wrong (the
// buffer keeps what was read). Nothing is read in simulation.
int TQN_load_adjust_para_from_eeprom(short mod_no, char* buffer, short what_to_load);

// Completes the checksum byte of buffer over bytes 0..63, writes the whole
// block (what 0) or the setup part (any other value), reads bytes 0..64 back
// into buffer and verifies them. A setup save takes the rest of the block as
// the box holds it (read first into buffer, only the two setup bytes are the
// caller's) and refuses a block whose checksum is wrong. 0; -1 buffer null;
// -22 write error (also when the bytes read back differ from those written);
// -21 read error; -23 checksum wrong (of the block found by a setup save, or
// read back). Nothing is written in simulation.
int TQN_save_adjust_para_in_eeprom(short mod_no, char* buffer, short what_to_save);

}  // namespace mrz

// The two bit-banged two-wire buses of the MRZ-400 card.
//
// The card-EEPROM bus runs on bits 14 (data) and 15 (clock) of the control
// register and reaches the card's 512-byte EEPROM (device 0xA0). The
// control-box bus runs on bits of the auxiliary register 0x1C (3 data out,
// 4 clock, 5 reset pulse, 6 data in) and reaches the box registers (device
// 0xAE, 8 bytes) and the box EEPROM (device 0xA0, 512 bytes). Both are driven
// through mrz_rd_word/mrz_wr_word on the card of the bus module, the module
// that the last range call, box selection or box bus test named; there is no
// timer: a delay unit is mrz_eep_delay_count dummy reads of register 0, and
// every page write ends with a 10 ms settle time.
//
// Nothing here checks the mode or the module except read_tqn_eep and
// write_tqn_eep, which do nothing in simulation.
//
// Every call that drives a bus is one transaction under the bus lock of the
// bus module's card (card_lock.h), so that no other process's traffic comes
// between; a lock that cannot be had within its wait, or a card that is not
// open, fails the call as a bus failure (card -1, box -3; the box bus test
// -5) without any traffic. A start condition on the card bus that finds the
// part holding the data line low (as a process that died inside a
// transaction can leave it) pulses the clock until the part lets go first.
#pragma once

#include <cstdint>

namespace mrz {

// ---- Card-EEPROM bus ------------------------------------------------------

// Byte-range transfers of the card EEPROM, the range already checked by the
// caller (1 to 512 bytes inside the part). A read that crosses byte 256 runs
// as two block reads; a write as single bytes up to the next 16-byte
// boundary, whole 16-byte pages, then single bytes. 0, or -1 on the first
// failure (a device that does not acknowledge).
int mrz_eep_read_range(short mod_no, uint16_t adr, int no, char* buf);
int mrz_eep_write_range(short mod_no, uint16_t adr, int no, const char* data);

// Block level: a random read of len bytes, a page write of 1 to 16 bytes
// (up to 200 addressing attempts while the part finishes an earlier write).
// 0 or -1.
int mrz_eep_read_block(uint16_t adr, int len, char* buf);
int mrz_eep_write_page(uint16_t adr, int len, const char* data);

// Clears both buses of the module's card (the box bus only where the FPGA
// wires it) as a range call does for the card bus when it finds it not at
// rest: for a card taken over from a program that ended, perhaps inside a
// transaction, before anything else is sent. A page a part was receiving is
// dropped, not written.
void clear_buses(short mod_no);

// ---- Control-box bus ------------------------------------------------------

// Device kinds of tqn_bus_select.
enum : short { TQN_DEVICE_EEPROM = 0, TQN_DEVICE_REGISTERS = 2 };

// Results of the box bus.
enum : int {
  TQN_BUS_OK = 0,
  TQN_BUS_NO_ACK = -3,    // the device did not acknowledge
  TQN_BUS_RANGE = -4,     // range refused
  TQN_BUS_DATA_LOW = -4,  // box bus test: the data line is held low
  TQN_BUS_NO_BOX = -5,    // box bus test: the box registers do not answer
};

// Makes mod_no the bus module and selects the box registers (kind 2) or the
// box EEPROM (any other kind) for the following range calls.
void tqn_bus_select(short mod_no, short kind);

// Byte-range read and write on the box device selected last. 0; -4 a count
// of 0 or below or a range beyond the device; -3 the box did not acknowledge.
int tqn_bus_read(short mod_no, uint16_t adr, int no, char* buf);
int write_24c04_eep(short mod_no, uint16_t adr, int no, const char* buf);

// Selects the box registers (type 0) or the box EEPROM (any other type) and
// reads or writes the range; in simulation 0 with no bus traffic and buf as
// it was. Results as tqn_bus_read.
int read_tqn_eep(short mod_no, short type, uint16_t adr, int no, char* buf);
int write_tqn_eep(short mod_no, short type, uint16_t adr, int no, const char* buf);

// The box EEPROM transfers of read_tqn_eep and write_tqn_eep (any type but
// 0), after the box selection and the range check. The box bus provides
// them; tests may put an EEPROM model in its place. Results as tqn_bus_read.
struct BoxEepromTransport {
  int (*read)(short mod_no, uint16_t adr, int no, char* buf);
  int (*write)(short mod_no, uint16_t adr, int no, const char* buf);
};
// Installs t (null: the box bus again).
void set_box_eeprom_transport(const BoxEepromTransport* t);

// Box bus test: 0 when the box registers acknowledge their address; -4 when
// the box data line is held low and -5 when nothing acknowledges, each after
// the recovery sequence (16 clock pulses, one reset pulse; the data-out and
// clock lines are left low).
int test_TQN_FPGA_access(short mod_no);

// Sends a stop condition on the box bus of the bus module.
void tqn_bus_stop();

}  // namespace mrz

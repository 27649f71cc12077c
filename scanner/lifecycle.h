// Life cycle of the library and its modules: the card scan that numbers the
// cards by serial number, the start-up from the initialisation file, the
// module open with the in-use arbitration between processes, mode changes
// and the release of every card. MRZ_init, MRZ_set_mode, MRZ_close and
// MRZ_get_version are declared in the public header.
//
// Arbitration between processes is the card's in-use bit (control register
// bit 4), tested and set in one step under the card's machine-wide locks
// (card_lock.h), which also tell a live holder from a program that has ended
// and left the bit set.
#pragma once

#include <cstdint>
#include <string>

#include "scanner/state.h"

namespace mrz {

// ---- Card scan ----------------------------------------------------------------

// Clears the library state that every scan starts from and obtains the
// driver handle (opening the kit's driver when it is not open).
void mrz_reset_state();
// Finds the MRZ-400 cards (at most four) and numbers them by ascending
// serial number: module k gets the card with the k-th smallest serial;
// of equal serials the one the driver lists first. A card that cannot be
// identified, whatever the cause (it cannot be opened, also when the count
// could not open it to tell its kind; its lock files cannot be had; its bus
// stays busy beyond the wait; its EEPROM does not answer), comes after the
// others, in the driver's order, and is counted in
// LibraryState::unidentified_cards with its cause.
void mrz_scan_cards();
// The line that says on stderr why a card of the scan was not identified,
// naming the card and the cause.
std::string unidentified_card_text(const LibraryState::EnumeratedCard& card);
// FPGA version, serial number and serial text (at most 15 characters) of
// module mod_no's card: its open card, or else the card it was numbered with,
// opened for the call where the card scan found it and read only when it is
// still that card (open_numbered_card, confirm_numbered_card). 1
// when the serial parsed, 0 when the serial field does not start with a
// number, -10 when the EEPROM cannot be read, -16 when the card cannot be
// opened (also when it is not the module's card any more).
short MRZ_get_serial_number(short mod_no, unsigned int* ser_no, char* serial_no, unsigned short* fver);
// The hardware read of MRZ_get_serial_number on module mod_no's open card:
// the FPGA version and the serial field under the card's bus lock. *cause
// says why the serial could not be read (its bus stayed busy, its EEPROM did
// not answer), Unidentified::kNo when it was.
short read_card_serial(short mod_no, unsigned int* ser_no, char* serial_no, unsigned short* fver,
                       LibraryState::Unidentified* cause);

// ---- Start-up -----------------------------------------------------------------

// Imposes the mode (0 hardware, 120 simulation) on the next MRZ_init.
void MRZ_force_mode(short mode);

// ---- Module open, in-use bit, release -----------------------------------------

// Opens, claims, self-tests, calibrates and parameterises module m; force
// takes over a card whose in-use bit another program holds or a program
// that has ended left set (its scan stopped, its buses cleared). 0, -6 (no
// card left), -7 (no card for the module), or the status of the parameter
// steps.
short mrz_init_module(short m, short force);
// The card's in-use bit (0 or 1); 0 in simulation.
short mrz_test_in_use_bit(short m);
// Hardware mode only: sets (val non-zero) or clears the card's in-use bit,
// stopping a running scan first; the card's claim lock follows the bit.
void MRZ_set_in_use_bit(short mod_no, short val);
// Releases every card this process holds, closes the devices and the bridge
// library.
void mrz_cleanup();
// The refusal of a hardware start-up while the card scan left a card
// unidentified (LibraryState::unidentified_cards): module numbers follow
// the serial numbers of all cards, so no module's card is known and none is
// used. Every module is released and inactive; a module with a card gets
// init status -1, the unidentified card's module -9. Says on stderr which
// card could not be identified; stores and returns -5.
short refuse_unidentified_numbering();

// ---- Library attach and detach ------------------------------------------------

// Attach: clears the forced mode and the scan-done flag, resets the state
// and scans the cards. Once per process; later calls do nothing.
void mrz_attach();
// Detach, at the end of a process: releases every card this process claimed
// (mrz_cleanup), once. In a forked child that is what the child claimed
// itself; its parent's cards are left alone.
void mrz_detach();
// True after mrz_attach: the shared library scanned at load, and MRZ_init
// does not scan again.
bool mrz_attached();

}  // namespace mrz

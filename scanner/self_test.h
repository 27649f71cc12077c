// Card self tests: the register test, the memory test of the 4 MB curve
// memory and the speed test of block reads from it through the driver.
//
// The library runs the register test at every module initialisation
// (MRZ_test_hardware(m, 1, 0)); the test program runs every part, one at a
// time, with resume at a failing position (test state: self_test_state.h).
// Nothing here is exported from the shared library.
//
// In simulation mode every test returns 0 without touching a card. A test of
// a card that is not open (no register window or port base, no curve memory)
// or of a module number outside 0..3 returns -1 with a message saying so and
// touches nothing.
#pragma once

#include <cstdint>

#include "platform/kit/kit.h"
#include "scanner/self_test_state.h"

namespace mrz {

// test_standalone 0 (module initialisation): resets the test state and, with
// `all`, runs the register test; 0 or -17. Non-zero (the test program):
// initialises the library from `config_path`, turns the interactive parts on
// and returns the init result, or with `all` runs `no_of_parts` parts.
short MRZ_test_hardware(short mod_no, short all, short test_standalone);

// Runs one part (enum mrz_test_part) and returns its result; the memory and
// speed parts only under the test panel (`standalone`), else 0. The register
// part claims the card's in-use bit again afterwards (the test clears it).
short MRZ_execute_test_part(short mod_no, short part);

// 0 pass; -1 failure (position kept with break_on_error).
int MRZ_regtest(short mod_no);
// 0 pass or aborted (test_exit); -1 failure or no work buffer.
int MRZ_memtest(short mod_no);
// 0; -1 no work buffer. The result line is left in `message`.
int MRZ_speedtest(short mod_no);

// Sends one transfer request to the driver on the library's driver handle
// (qw_hWD); nothing while that is -1.
void mrz_send_transfer(WdTransferRequest* request);

// Sounds the host's beeper (frequency in hertz, duration in milliseconds);
// non-zero when a beep could be given.
int SDK_Beep(unsigned long dwFreq, unsigned long dwDuration);

// Calls into the module-open code: the interactive start initialises the
// library through `self_test_init` (MRZ_init, on the file `config_path`) and
// part 0 re-claims the card through `self_test_set_in_use_bit`
// (MRZ_set_in_use_bit). Tests may put the stand-ins below in their place:
// the init returns MRZ_ERR_NOT_INIT and changes nothing; the in-use call
// sets or clears register 0x02 bit 4 of an open card in hardware mode.
extern short (*self_test_init)(char* ini_file);
extern void (*self_test_set_in_use_bit)(short mod_no, short val);
short self_test_init_default(char* ini_file);
void self_test_set_in_use_bit_default(short mod_no, short val);

// True when the module's card can be tested: its registers are reachable
// (mapped window or port base) and its curve memory is mapped.
bool self_test_card_open(short mod_no);

// The memory test's own 15-bit generator (the classic run-time rand):
// seeded with test_count, its state kept in mem_random_state.
void mem_random_seed(uint32_t seed);
uint16_t mem_random_next();
// One random memory word: two draws r1, r2; ((r1 & 1) << 15) | r2.
uint16_t mem_random_word();

}  // namespace mrz

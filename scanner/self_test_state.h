// State of the self-test sequence, shared by the card self tests and the test
// program's panel: where a failed test resumes, the abort request, the last
// message and the work buffer.
//
// One set for the process, defined once in the library code. In the test
// program both sides are linked into one program and use these by name; the
// library builds never enable the interactive parts.
//
// The test program reaches the panel through two hooks: the tests call
// `test_process_events` where they let the user interface run (the panel's
// Pause, Stop and Exit may set `test_exit` there), and `test_show_message`
// to show a speed-test result line. Both are null in the library builds,
// which then do nothing at those points.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mrz {

// States of the panel's test sequence.
enum mrz_test_status : int {
  TEST_STOPPED = 0x100,  // stopped; controls not yet updated
  TEST_RUNNING = 0x200,  // test parts are being run
  TEST_PAUSED = 0x300,   // paused; Continue resumes
  TEST_ERROR = 0x400,    // a part failed; the panel shows `message` and pauses
  TEST_IDLE = 0x500,     // stopped, controls updated
  TEST_INITIAL = 0x600,  // after start-up, nothing run yet
};

// Test parts of MRZ_execute_test_part.
enum mrz_test_part : short {
  PART_REGTEST = 0,
  PART_MEMTEST = 1,
  PART_SPEEDTEST = 2,
};

// Size of `message`: the test programs keep 14 bytes more than the library
// builds. Every text the tests build fits the smaller size, and every write
// is bounded by the size of this build.
#if defined(MRZ_PROGRAM_BUILD)
inline constexpr std::size_t kTestMessageSize = 194;
#else
inline constexpr std::size_t kTestMessageSize = 180;
#endif

// Size of `config_path`.
inline constexpr std::size_t kConfigPathSize = 1024;

extern int16_t standalone;              // 1: under the test panel (parts 1 and 2 run, messages, resume)
extern int16_t break_on_error;          // 1: stop at the first mismatch and keep its position
extern int16_t test_exit;               // abort request, seen after processing events
extern char message[kTestMessageSize];  // last failure text or result line
extern uint16_t reg_count;              // register test: table entry to resume at
extern uint16_t pat_count;              // register test: pattern (0..35); memory test: phase (0..4)
extern uint16_t curve_count;            // memory test: block (0..31) to resume at
extern uint32_t adr_count;              // memory test: word of the block (0..65535) to resume at
extern int16_t was_err;                 // memory test: a resume position is stored
extern int16_t bank_count;              // memory test: the last run failed at its very last word
// State of the memory test's own random generator, kept with the resume
// position: a resumed verify continues the sequence where the failing call
// left it. Nothing else draws from this generator.
extern uint32_t mem_random_state;
extern int test_count;                     // completed test cycles; seed of the memory test's random pass
extern uint16_t no_of_parts;               // parts MRZ_test_hardware runs
extern char* string_buf;                   // work buffer of the memory and speed tests; null when none
extern char config_path[kConfigPathSize];  // initialisation file of the interactive start
extern int test_status;                    // enum mrz_test_status; written by the panel only

// Hooks into the test program's user interface; null: nothing happens.
extern void (*test_process_events)();  // processes pending user-interface events
extern void (*test_show_message)();    // shows `message` (appends it to the message box)

// The work buffer: `string_buf` of at least `bytes` bytes (a held buffer
// that is too small is replaced), or null when none can be had.
char* hold_test_buffer(std::size_t bytes);
// Frees the work buffer; `string_buf` is null afterwards. (Tests make the
// buffer's allocation fail through the fault point kSelfTestBuffer.)
void release_test_buffer();

// Writes text into `message`, cut to its size and always terminated.
void set_test_message(const char* text);

// Puts every test-state global and both hooks back to their state at load
// (for tests).
void reset_test_state();

}  // namespace mrz

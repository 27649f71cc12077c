#include "scanner/self_test.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

#include "hardware/wd_driver.h"
#include "mrz400.h"
#include "scanner/card_lock.h"
#include "scanner/library_call.h"
#include "scanner/lifecycle.h"
#include "scanner/register_map.h"
#include "scanner/registers.h"
#include "scanner/state.h"
#include "support/numeric.h"

namespace mrz {

short (*self_test_init)(char* ini_file) = &MRZ_init;
void (*self_test_set_in_use_bit)(short mod_no, short val) = &MRZ_set_in_use_bit;

namespace {

// ---- Register test ----------------------------------------------------------

struct RegTestEntry {
  int32_t offset;  // register byte offset
  int32_t enabled;
  uint32_t mask;
};

// Mask of the auxiliary control register: set per card, by its FPGA version.
constexpr std::size_t kAuxEntry = 12;
constexpr RegTestEntry reg400[14] = {
    {REG_CONTROL, 1, 0xF2E7},  // the in-use bit (4) is left out
    {REG_TIME_CODE, 1, 0xFFFF},       {REG_CURVE_POINTS, 1, 0xFFFF},  {REG_X_START, 1, 0xFFFF},
    {REG_X_LINE_START, 1, 0xFFFF},    {REG_X_LINE_END, 1, 0xFFFF},    {REG_Y_INDEX_1, 1, 0xFFFF},
    {REG_Y_INDEX_2, 1, 0xFFFF},       {REG_Y_INDEX_3, 1, 0xFFFF},     {REG_Y_INDEX_4, 1, 0xFFFF},
    {REG_STEPS_PER_PIXEL, 1, 0xFFFF}, {REG_FRAME_COUNTER, 1, 0xFFFF}, {REG_AUX_CONTROL, 1, 0x0000},
    {REG_MULTIPLEX_STEPS, 1, 0x7FFF},
};

constexpr uint16_t kRegPatternCount = 36;

// Walking one, all ones, walking zero, the two alternating patterns, zero.
constexpr uint16_t reg_pattern(uint16_t p) {
  if (p < 16) return static_cast<uint16_t>(1u << p);
  if (p == 16) return 0xFFFF;
  if (p < 33) return static_cast<uint16_t>(~(1u << (p - 17)));
  if (p == 33) return 0x5555;
  if (p == 34) return 0xAAAA;
  return 0x0000;
}

struct RegTestPlan {
  std::size_t entries;
  uint32_t aux_mask;
};

RegTestPlan reg_test_plan(uint16_t fpga) {
  if (fpga < 0x108) return {12, 0};
  if (fpga < 0x200) return {13, 0x0007};
  if (fpga < 0x203) return {14, 0x0707};
  return {14, 0x3707};
}

// ---- Memory test -------------------------------------------------------------

constexpr uint32_t kBlocks = 32;
constexpr uint32_t kBlockBytes = 0x20000;
constexpr uint32_t kBlockWords = kBlockBytes / 2;
constexpr uint32_t kCurveBytes = kBlocks * kBlockBytes;
constexpr uint16_t kMemPatterns[4] = {0xFFFF, 0x5555, 0xAAAA, 0x0000};
constexpr uint16_t kRandomPhase = 4;

// ---- Speed test ----------------------------------------------------------------

constexpr std::size_t kSpeedBufferBytes = 0x40004;
constexpr uint32_t kSpeedWriteBytes = 0x2000;
constexpr uint32_t kSpeedWriteRequests = 32;
constexpr uint32_t kSpeedReadBytes = 0x40000;
constexpr int kSpeedReads = 12;

// ---- Helpers -----------------------------------------------------------------

MRZpriv& priv(short mod_no) { return state().mrz_priv[static_cast<std::size_t>(mod_no)]; }

volatile uint8_t* curve_memory(short mod_no) { return static_cast<volatile uint8_t*>(priv(mod_no).curve_user_adr); }

void process_events() {
  if (test_process_events != nullptr) test_process_events();
}

// Common entry of every test: 1 when the test is to run on the card, 0 when
// it passes untouched (simulation), -1 when it cannot run (the message says
// why).
int may_test(short mod_no) {
  char text[kTestMessageSize];
  if (!valid_module(mod_no)) {
    std::snprintf(text, sizeof text, "\n  Error - module number %d out of range, nothing tested", mod_no);
    set_test_message(text);
    return -1;
  }
  if (simulation_mode()) return 0;
  // A module this process does not own (a forked parent's) has no card open
  // for it.
  if (!owns_module(mod_no) || !self_test_card_open(mod_no)) {
    std::snprintf(text, sizeof text, "\n  Error - module %d: card not open, nothing tested", mod_no);
    set_test_message(text);
    return -1;
  }
  return 1;
}

// "%-Nx" of a hexadecimal value: the digits, then blanks up to width.
void format_mismatch(const char* head, int addr_width, uint32_t address, uint32_t pattern, uint32_t read) {
  char text[kTestMessageSize];
  std::snprintf(text, sizeof text, "%s0x%-*x   Pattern - 0x%-4x  Read value - 0x%-4x", head, addr_width,
                static_cast<unsigned>(address), static_cast<unsigned>(pattern), static_cast<unsigned>(read));
  set_test_message(text);
}

// "%5.2f" in the "C" locale; a value that is not finite reads "inf".
void append_fixed2(std::string& out, double value) {
  char digits[64];
  std::size_t n;
  if (value == value && value - value == 0) {
    const auto r = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, 2);
    n = static_cast<std::size_t>(r.ptr - digits);
  } else {
    std::memcpy(digits, value < 0 ? "-inf" : "inf", value < 0 ? 4 : 3);
    n = value < 0 ? 4 : 3;
  }
  if (n < 5) out.append(5 - n, ' ');
  out.append(digits, n);
}

// Keeps the position after a failing word (block b, word w of the given
// phase) under break on error.
void store_resume_position(uint32_t b, uint32_t w, uint16_t phase) {
  was_err = 1;
  bank_count = 0;
  pat_count = phase;
  if (w < kBlockWords - 1) {
    curve_count = static_cast<uint16_t>(b);
    adr_count = w + 1;
  } else if (b < kBlocks - 1) {
    curve_count = static_cast<uint16_t>(b + 1);
    adr_count = 0;
  } else {
    curve_count = 0;
    adr_count = 0;
    if (phase < kRandomPhase) {
      pat_count = static_cast<uint16_t>(phase + 1);  // the next pattern starts fresh
    } else {
      bank_count = 1;  // nothing left to test: the resumed call passes
      pat_count = 0;
    }
  }
}

// What the memory test does after a mismatch: kCarryOn, or the test's result:
// -1 failure (with the position kept under break on error), 0 on an abort
// request.
constexpr int kCarryOn = 1;

int on_memory_mismatch(const char* head, uint32_t b, uint32_t w, uint16_t phase, uint16_t expected, uint16_t read) {
  if (standalone == 0) return -1;
  process_events();
  if (test_exit != 0) return 0;
  format_mismatch(head, 8, b * kBlockBytes + w * 2, expected, read);
  if (break_on_error != 0) {
    store_resume_position(b, w, phase);
    return -1;
  }
  return kCarryOn;
}

// Where a phase starts: afresh unless a resume position is stored.
bool fresh_start() { return was_err == 0 || (curve_count == 0 && adr_count == 0); }

}  // namespace

// ---- Calls into the module-open code -------------------------------------------

short self_test_init_default(char*) { return MRZ_ERR_NOT_INIT; }

void self_test_set_in_use_bit_default(short mod_no, short val) {
  if (simulation_mode() || !valid_module(mod_no) || !self_test_card_open(mod_no)) return;
  mrz_update_word(mod_no, REG_CONTROL, kCtrlInUse, val != 0 ? kCtrlInUse : 0);
}

bool self_test_card_open(short mod_no) {
  if (!valid_module(mod_no)) return false;
  const MRZpriv& p = priv(mod_no);
  const bool registers = p.mem_mapped != 0 ? p.reg_window != nullptr : p.io_base != 0;
  return registers && p.curve_user_adr != nullptr;
}

// ---- Generator -----------------------------------------------------------------

void mem_random_seed(uint32_t seed) { mem_random_state = seed; }

uint16_t mem_random_next() {
  mem_random_state = mem_random_state * 214013u + 2531011u;
  return static_cast<uint16_t>((mem_random_state >> 16) & 0x7FFF);
}

uint16_t mem_random_word() {
  const uint16_t r1 = mem_random_next();
  const uint16_t r2 = mem_random_next();
  return static_cast<uint16_t>(((r1 & 1u) << 15) | r2);
}

// ---- Register test ---------------------------------------------------------------

int MRZ_regtest(short mod_no) {
  if (int go = may_test(mod_no); go <= 0) return go;
  mrz_wr_word(mod_no, REG_FPGA_VERSION, 0);

  const RegTestPlan plan = reg_test_plan(state().MRZ_FPGA_ver[static_cast<std::size_t>(mod_no)]);
  if (reg_count >= plan.entries) {
    // A position kept from a card with a longer table: nothing of this
    // card's table would be tested, so the run starts from its beginning.
    reg_count = 0;
    pat_count = 0;
  }
  for (std::size_t e = reg_count; e < plan.entries; ++e) {
    const RegTestEntry& entry = reg400[e];
    if (entry.enabled == 0) continue;
    const uint32_t mask = e == kAuxEntry ? plan.aux_mask : entry.mask;
    const auto offset = static_cast<short>(entry.offset);
    for (uint16_t p = pat_count; p < kRegPatternCount; ++p) {
      const auto v = static_cast<uint16_t>(reg_pattern(p) & mask);
      mrz_wr_word(mod_no, offset, static_cast<short>(v));
      const auto r = static_cast<uint16_t>(static_cast<uint16_t>(mrz_rd_word(mod_no, offset)) & mask);
      if (r == v) continue;
      if (standalone == 0) return -1;
      format_mismatch("\n  Error - reg. address ", 2, static_cast<uint32_t>(offset), v, r);
      if (break_on_error != 0) {
        pat_count = static_cast<uint16_t>(p + 1);
        reg_count = static_cast<uint16_t>(e);
        return -1;
      }
    }
    pat_count = 0;
  }
  return 0;
}

// ---- Memory test -----------------------------------------------------------------

int MRZ_memtest(short mod_no) {
  if (int go = may_test(mod_no); go <= 0) return go;
  mrz_wr_word(mod_no, REG_FPGA_VERSION, 0);

  release_test_buffer();
  if (hold_test_buffer(kBlockBytes) == nullptr) return -1;

  if (bank_count != 0) {
    // The last run failed at the very last word: the call resuming it has
    // nothing left to test. The call after it tests afresh.
    bank_count = 0;
    was_err = 0;
    pat_count = 0;
    return 0;
  }

  // The counter is shared with the register test: a pattern index of that
  // test is no phase of this one, which then starts with its first pattern.
  if (pat_count > kRandomPhase) {
    pat_count = 0;
    was_err = 0;
  }
  volatile uint8_t* mem = curve_memory(mod_no);

  for (uint16_t p = pat_count; p < kRandomPhase; ++p) {
    const uint16_t pattern = kMemPatterns[p];
    const auto marker = static_cast<uint16_t>(~pattern);
    uint32_t start_block = 0, start_word = 0;
    if (fresh_start()) {
      auto* buf = reinterpret_cast<uint16_t*>(string_buf);
      for (uint32_t i = 0; i < kBlockWords; ++i) buf[i] = pattern;
      const uint32_t both = pattern | (static_cast<uint32_t>(pattern) << 16);
      for (uint32_t a = 0; a < kCurveBytes; a += 4) WdWindowWrite32(mem + a, both);
      WdWindowWrite16(mem, marker);
    } else {
      start_block = curve_count;
      start_word = adr_count;
    }
    was_err = 0;
    for (uint32_t b = start_block; b < kBlocks; ++b) {
      if (standalone != 0) {
        process_events();
        if (test_exit != 0) return 0;
      }
      for (uint32_t w = b == start_block ? start_word : 0; w < kBlockWords; ++w) {
        const uint16_t expected = b == 0 && w == 0 ? marker : pattern;
        const uint16_t read = WdWindowRead16(mem + b * kBlockBytes + w * 2);
        if (read == expected) continue;
        const int r = on_memory_mismatch("\n  Error -  Address - ", b, w, p, expected, read);
        if (r != kCarryOn) return r;
      }
    }
  }

  pat_count = kRandomPhase;
  uint32_t start_block = 0, start_word = 0;
  if (fresh_start()) {
    mem_random_seed(static_cast<uint32_t>(test_count));
    for (uint32_t a = 0; a < kCurveBytes; a += 4) {
      const uint16_t low = mem_random_word();
      const uint16_t high = mem_random_word();
      WdWindowWrite32(mem + a, low | (static_cast<uint32_t>(high) << 16));
    }
  } else {
    start_block = curve_count;
    start_word = adr_count;
  }
  was_err = 0;
  // A resumed verify continues the sequence just after the failing word.
  if (start_block == 0 && start_word == 0) mem_random_seed(static_cast<uint32_t>(test_count));
  if (standalone != 0) {
    process_events();
    if (test_exit != 0) return 0;
  }
  for (uint32_t b = start_block; b < kBlocks; ++b) {
    for (uint32_t w = b == start_block ? start_word : 0; w < kBlockWords; ++w) {
      const uint16_t expected = mem_random_word();
      const uint16_t read = WdWindowRead16(mem + b * kBlockBytes + w * 2);
      if (read == expected) continue;
      const int r = on_memory_mismatch("\n  Error - Address - ", b, w, kRandomPhase, expected, read);
      if (r != kCarryOn) return r;
    }
  }
  pat_count = 0;
  return 0;
}

// ---- Speed test --------------------------------------------------------------------

void mrz_send_transfer(WdTransferRequest* request) {
  if (hw::qw_hWD == WD_NO_DRIVER_HANDLE || request == nullptr) return;
  WdSendRequest(hw::qw_hWD, WD_REQ_TRANSFER, request, sizeof *request);
}

namespace {

// One block transfer between the curve memory at `address` and `buffer`,
// 32-bit words with auto-increment.
void send_block(WdKernelAddr address, WdTransferCommand command, uint32_t bytes, void* buffer) {
  WdTransferRequest request{};
  request.address = address;
  request.command = command;
  request.bytes = bytes;
  request.auto_increment = 1;
  request.options = 0;
  request.data = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(buffer));
  mrz_send_transfer(&request);
}

}  // namespace

int MRZ_speedtest(short mod_no) {
  if (int go = may_test(mod_no); go <= 0) return go;
  if (hold_test_buffer(kSpeedBufferBytes) == nullptr) return -1;
  if (standalone != 0) {
    process_events();
    if (test_exit != 0) {
      release_test_buffer();
      return 0;
    }
  }

  const MRZpriv& p = priv(mod_no);
  auto* buf = reinterpret_cast<uint16_t*>(string_buf);

  for (uint32_t k = 0; k < kSpeedWriteRequests; ++k) {
    for (uint32_t i = 0; i < kSpeedWriteBytes / 2; ++i) buf[i] = 0x5555;
    send_block(static_cast<WdKernelAddr>(p.curve_kernel_adr + k * kSpeedWriteBytes), WDT_WRITE_MEM_BLOCK32,
               kSpeedWriteBytes, string_buf);
  }

  const char* label = "      MEM String Transfer ";
  const double t0 = util::QWTimer();
  for (int i = 0; i < kSpeedReads; ++i) {
    WdWindowWrite32(p.curve_user_adr, 0);
    // The block read names the curve memory by its user-mode address.
    send_block(static_cast<WdKernelAddr>(reinterpret_cast<uintptr_t>(p.curve_user_adr)), WDT_READ_MEM_BLOCK32,
               kSpeedReadBytes, string_buf);
  }
  const double dt = util::QWTimer() - t0;

  if (standalone != 0) {
    std::string line = "\n ";
    line += label;
    line += "  Read 256kB -  ";
    append_fixed2(line, dt * 1000 / kSpeedReads);
    line += " msec  -  ";
    append_fixed2(line, dt > 0 ? 3.0 / dt : __builtin_inf());
    line += " MB/sec\n";
    set_test_message(line.c_str());
    if (test_show_message != nullptr) {
      test_show_message();
      process_events();
    }
  }
  release_test_buffer();
  return 0;
}

// ---- Sequences -----------------------------------------------------------------------

short MRZ_execute_test_part(short mod_no, short part) {
  const LibraryCall library_call;
  switch (part) {
    case PART_REGTEST: {
      // The test drives the bus lines and clears the in-use bit until
      // the claim below: no other process's bus traffic or in-use test
      // may come between.
      const CardBusLock bus(valid_module(mod_no) && !simulation_mode() ? mod_no : short{-1});
      if (!bus) {
        char text[kTestMessageSize];
        std::snprintf(text, sizeof text,
                      "\n  Error - module %d: its card is kept busy by another program, nothing tested", mod_no);
        set_test_message(text);
        return -1;
      }
      const int r = MRZ_regtest(mod_no);
      // The register test cleared the in-use bit; claim the card again.
      if (valid_module(mod_no) && (simulation_mode() || self_test_card_open(mod_no)))
        self_test_set_in_use_bit(mod_no, 1);
      return static_cast<short>(r);
    }
    case PART_MEMTEST: {
      if (standalone == 0) return 0;
      const int r = MRZ_memtest(mod_no);
      release_test_buffer();
      return static_cast<short>(r);
    }
    case PART_SPEEDTEST: {
      if (standalone == 0) return 0;
      const int r = MRZ_speedtest(mod_no);
      release_test_buffer();
      return static_cast<short>(r);
    }
    default:
      return 0;
  }
}

short MRZ_test_hardware(short mod_no, short all, short test_standalone) {
  const LibraryCall library_call;
  release_test_buffer();
  standalone = test_standalone;
  short result = 0;
  if (test_standalone == 0) {
    bank_count = 0;
    pat_count = 0;
    reg_count = 0;
    test_exit = 0;
    break_on_error = 0;
    curve_count = 0;
    adr_count = 0;
    was_err = 0;
    test_count = 0;
    no_of_parts = 3;
  } else {
    state().mrz_err = self_test_init(config_path);
    standalone = 1;
    break_on_error = 1;
    short init_status = 0;
    result = MRZ_get_init_status(mod_no, &init_status);
    if (init_status == MRZ_INIT_NOT_DONE) return state().mrz_err;
  }
  if (all != 0) {
    for (uint16_t part = 0; part < no_of_parts; ++part)
      if (MRZ_execute_test_part(mod_no, static_cast<short>(part)) != 0) return MRZ_ERR_HARDWARE_TEST;
    result = 0;
  }
  return result;
}

// ---- Beeper ----------------------------------------------------------------------------

int SDK_Beep(unsigned long dwFreq, unsigned long dwDuration) {
  // A terminal bell is all a Linux host offers without a sound device; its
  // pitch and length are the terminal's.
  (void)dwFreq;
  (void)dwDuration;
  if (isatty(STDERR_FILENO) == 0) return 0;
  return write(STDERR_FILENO, "\a", 1) == 1 ? 1 : 0;
}

}  // namespace mrz

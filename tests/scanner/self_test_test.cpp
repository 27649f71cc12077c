// Card self tests on emulated cards: the register test by FPGA version and
// its resume, the memory test's marker, resume positions, random pass and
// abort, the speed test's result line on the virtual clock, the sequences of
// MRZ_test_hardware and MRZ_execute_test_part, simulation and cards that are
// not open.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "hardware/wd_driver.h"
#include "mrz400.h"
#include "platform/fault/fault.h"
#include "platform/runtime/clock.h"
#include "scanner/lifecycle.h"
#include "scanner/register_map.h"
#include "scanner/self_test.h"
#include "scanner/self_test_state.h"
#include "scanner/state.h"
#include "tests/scanner/emulated_cards.h"

namespace {

using namespace mrz::register_map;

constexpr uint32_t kBlockBytes = 0x20000;

uint32_t byte_address(uint32_t block, uint32_t word) { return block * kBlockBytes + word * 2; }

class SelfTest : public mrz_test::EmulatedCards {
 protected:
  void SetUp() override { mrz::reset_test_state(); }
  void TearDown() override {
    mrz::reset_test_state();
    mrz::self_test_init = &MRZ_init;
    mrz::self_test_set_in_use_bit = &mrz::MRZ_set_in_use_bit;
    EmulatedCards::TearDown();
  }
  // One card per FPGA version, module i on card i, opened as the module
  // open leaves it: registers and curve memory mapped.
  void open_cards(const std::vector<uint16_t>& versions, emu::RegWindowKind window = emu::RegWindowKind::Memory) {
    std::vector<emu::CardSpec> specs;
    for (uint16_t v : versions) {
      emu::CardSpec c = mrz_test::mrz_card(window);
      c.options.fpga_version = v;
      specs.push_back(c);
    }
    start(specs);
    for (std::size_t i = 0; i < handles_.size(); ++i) {
      mrz::MRZpriv& p = mrz::state().mrz_priv[i];
      p.curve_user_adr = reinterpret_cast<void*>(handles_[i]->spaces[1].user_addr);
      p.curve_kernel_adr = handles_[i]->spaces[1].kernel_addr;
    }
  }
  void clear_all_probes() {
    for (std::size_t i = 0; i < handles_.size(); ++i) clear_probes(i);
  }
  // Every access to card i since the last probe reset: registers, curve
  // memory and block transfers.
  uint64_t touches(std::size_t i) {
    return on_card(i, [](emu::Mrz400State& st) {
      const emu::Mrz400Counters& c = st.counters;
      uint64_t n = c.narrow_wide_accesses + c.mem_reads + c.mem_writes + c.block_bytes_read + c.block_bytes_written;
      for (uint32_t r = 0; r < emu::kRegisterCount; ++r) n += c.reg_reads[r] + c.reg_writes[r];
      return n;
    });
  }
  // The test panel's settings for an interactive run.
  static void interactive(int16_t break_on_error = 1) {
    mrz::standalone = 1;
    mrz::break_on_error = break_on_error;
  }
};

// ---- Register test -------------------------------------------------------------

// Registers written by a test and the OR of the values written to each (the
// walking one makes that OR the register's mask), and the first write.
struct WrittenRegisters {
  uint32_t first_offset = 99, first_value = 99;
  std::map<uint32_t, uint16_t> masks;
};

WrittenRegisters written_registers(emu::Mrz400State& st) {
  WrittenRegisters w;
  EXPECT_LT(st.trace.total, st.trace.capacity());
  bool first = true;
  for (uint32_t i = 0; i < st.trace.size(); ++i) {
    const emu::AccessEntry& a = st.trace.at(i);
    if (a.kind != emu::AccessKind::Write) continue;
    if (first) {
      w.first_offset = a.offset;
      w.first_value = a.value;
      first = false;
      continue;
    }
    w.masks[a.offset] = static_cast<uint16_t>(w.masks[a.offset] | a.value);
  }
  return w;
}

struct RegisterPlan {
  uint16_t fpga;
  std::size_t registers;  // 12: up to the frame counter, 13: and the auxiliary control, 14: and the multiplex steps
  uint16_t aux_mask;
  emu::RegWindowKind window;
};
void PrintTo(const RegisterPlan& p, std::ostream* os) {
  *os << std::hex << "0x" << p.fpga << std::dec << ' ';
  emu::PrintTo(p.window, os);
}

class RegisterTestPlan : public SelfTest, public ::testing::WithParamInterface<RegisterPlan> {};

TEST_P(RegisterTestPlan, CoversTheRegistersAndMaskOfTheTestedCardsFpgaVersion) {
  const RegisterPlan c = GetParam();
  // Module 0 holds a card of another version and is tested first: the mask
  // must follow the card under test (module 1), not the one before it.
  const uint16_t other = c.fpga == 0x203 ? 0x107 : 0x203;
  open_cards({other, c.fpga}, c.window);
  ASSERT_EQ(mrz::MRZ_regtest(0), 0);
  clear_all_probes();
  ASSERT_EQ(mrz::MRZ_regtest(1), 0);

  const WrittenRegisters w = on_card(1, written_registers);
  EXPECT_EQ(w.first_offset, 0u);  // the version register is written 0 first
  EXPECT_EQ(w.first_value, 0u);
  std::map<uint32_t, uint16_t> expected = {
      {REG_CONTROL, 0xF2E7},      {REG_TIME_CODE, 0xFFFF},  {REG_CURVE_POINTS, 0xFFFF},    {REG_X_START, 0xFFFF},
      {REG_X_LINE_START, 0xFFFF}, {REG_X_LINE_END, 0xFFFF}, {REG_Y_INDEX_1, 0xFFFF},       {REG_Y_INDEX_2, 0xFFFF},
      {REG_Y_INDEX_3, 0xFFFF},    {REG_Y_INDEX_4, 0xFFFF},  {REG_STEPS_PER_PIXEL, 0xFFFF}, {REG_FRAME_COUNTER, 0xFFFF}};
  if (c.registers >= 13) expected[REG_AUX_CONTROL] = c.aux_mask;
  if (c.registers == 14) expected[REG_MULTIPLEX_STEPS] = 0x7FFF;
  EXPECT_EQ(w.masks, expected);
  EXPECT_EQ(touches(0), 0u);
}

constexpr emu::RegWindowKind kMem = emu::RegWindowKind::Memory, kIo = emu::RegWindowKind::Io;
INSTANTIATE_TEST_SUITE_P(ByFpgaVersion, RegisterTestPlan,
                         ::testing::Values(RegisterPlan{0x107, 12, 0, kMem}, RegisterPlan{0x108, 13, 0x0007, kMem},
                                           RegisterPlan{0x1FF, 13, 0x0007, kMem}, RegisterPlan{0x200, 14, 0x0707, kMem},
                                           RegisterPlan{0x202, 14, 0x0707, kMem}, RegisterPlan{0x203, 14, 0x3707, kMem},
                                           RegisterPlan{0x107, 12, 0, kIo}, RegisterPlan{0x203, 14, 0x3707, kIo}),
                         [](const ::testing::TestParamInfo<RegisterPlan>& i) {
                           char name[32];
                           std::snprintf(name, sizeof name, "Fpga%X%s", i.param.fpga,
                                         i.param.window == kIo ? "Ports" : "Mapped");
                           return std::string(name);
                         });

TEST_F(SelfTest, RegisterTestStopsAtAStuckBitAndResumesAfterTheFailingPattern) {
  open_cards({0x203});
  on_card(0, [](emu::Mrz400State& st) { st.faults.reg_stuck0[REG_X_START / 2] = 0x0080; });
  interactive();

  ASSERT_EQ(mrz::MRZ_regtest(0), -1);
  EXPECT_EQ(mrz::reg_count, 3);  // entry 3 is the X start register
  EXPECT_EQ(mrz::pat_count, 8);  // pattern 7 (0x0080) failed
  EXPECT_STREQ(mrz::message, "\n  Error - reg. address 0xa    Pattern - 0x80    Read value - 0x0   ");

  // The next call starts at entry 3 with pattern 8 (0x0100); the next
  // pattern with bit 7 set is 0xFFFF (pattern 16).
  clear_all_probes();
  ASSERT_EQ(mrz::MRZ_regtest(0), -1);
  on_card(0, [](emu::Mrz400State& st) {
    ASSERT_GE(st.trace.size(), 2u);
    EXPECT_EQ(st.trace.at(0).offset, 0u);
    EXPECT_EQ(st.trace.at(1).offset, uint32_t{REG_X_START});
    EXPECT_EQ(st.trace.at(1).value, 0x0100u);
  });
  EXPECT_EQ(mrz::reg_count, 3);
  EXPECT_EQ(mrz::pat_count, 17);
  EXPECT_STREQ(mrz::message, "\n  Error - reg. address 0xa    Pattern - 0xffff  Read value - 0xff7f");

  // A resumed run that completes leaves the entry where it resumed.
  on_card(0, [](emu::Mrz400State& st) { st.faults.reg_stuck0[REG_X_START / 2] = 0; });
  EXPECT_EQ(mrz::MRZ_regtest(0), 0);
  EXPECT_EQ(mrz::reg_count, 3);
  EXPECT_EQ(mrz::pat_count, 0);
}

TEST_F(SelfTest, RegisterTestPositionBeyondTheCardsTableStartsAfresh) {
  open_cards({0x203, 0x107});
  interactive();
  // Kept from a failure at the multiplex steps register of the newer card.
  mrz::reg_count = 13;
  mrz::pat_count = 5;
  on_card(1, [](emu::Mrz400State& st) { st.faults.reg_stuck0[REG_CONTROL / 2] = 0x0001; });
  EXPECT_EQ(mrz::MRZ_regtest(1), -1);
  EXPECT_EQ(mrz::reg_count, 0);
  EXPECT_EQ(mrz::pat_count, 1);
  EXPECT_STREQ(mrz::message, "\n  Error - reg. address 0x2    Pattern - 0x1     Read value - 0x0   ");
}

TEST_F(SelfTest, RegisterTestWithoutBreakOnErrorCarriesOnAndKeepsTheLastMismatch) {
  open_cards({0x203});
  on_card(0, [](emu::Mrz400State& st) { st.faults.reg_stuck0[REG_X_START / 2] = 0x0080; });
  interactive(0);

  EXPECT_EQ(mrz::MRZ_regtest(0), 0);
  // 0xAAAA is the last pattern with bit 7 set; every register was tested.
  EXPECT_STREQ(mrz::message, "\n  Error - reg. address 0xa    Pattern - 0xaaaa  Read value - 0xaa2a");
  EXPECT_EQ(mrz::reg_count, 0);
  EXPECT_EQ(mrz::pat_count, 0);
  on_card(0, [](emu::Mrz400State& st) { EXPECT_GT(st.counters.reg_writes[REG_MULTIPLEX_STEPS / 2], 0u); });
}

TEST_F(SelfTest, RegisterTestOfTheLibraryFailsAtTheFirstMismatchWithoutMessageOrPosition) {
  open_cards({0x203});
  on_card(0, [](emu::Mrz400State& st) { st.faults.reg_stuck0[REG_X_START / 2] = 0x0080; });
  std::strcpy(mrz::message, "kept");

  EXPECT_EQ(mrz::MRZ_regtest(0), -1);
  EXPECT_STREQ(mrz::message, "kept");
  EXPECT_EQ(mrz::reg_count, 0);
  EXPECT_EQ(mrz::pat_count, 0);
}

TEST_F(SelfTest, RegisterTestClearsTheInUseBitAndTheTestPartClaimsItAgain) {
  open_cards({0x203});
  auto in_use = [&] {
    bool b = false;
    on_card(0, [&](emu::Mrz400State& st) { b = emu::mrz400_in_use(st); });
    return b;
  };
  mrz::self_test_set_in_use_bit(0, 1);
  ASSERT_TRUE(in_use());
  ASSERT_EQ(mrz::MRZ_regtest(0), 0);
  EXPECT_FALSE(in_use());
  ASSERT_EQ(mrz::MRZ_execute_test_part(0, mrz::PART_REGTEST), 0);
  EXPECT_TRUE(in_use());

  // A failing register test claims the card again as well.
  on_card(0, [](emu::Mrz400State& st) { st.faults.reg_stuck1[REG_TIME_CODE / 2] = 0x0001; });
  EXPECT_EQ(mrz::MRZ_execute_test_part(0, mrz::PART_REGTEST), -1);
  EXPECT_TRUE(in_use());
}

// ---- Sequences -------------------------------------------------------------------

TEST_F(SelfTest, LibraryUseResetsTheTestStateAndRunsTheRegisterTestAlone) {
  open_cards({0x203});
  mrz::standalone = mrz::break_on_error = mrz::test_exit = 1;
  mrz::bank_count = mrz::was_err = 1;
  mrz::reg_count = 5;
  mrz::pat_count = mrz::curve_count = 7;
  mrz::adr_count = 9;
  mrz::test_count = 4;
  mrz::no_of_parts = 2;
  ASSERT_NE(mrz::hold_test_buffer(16), nullptr);

  EXPECT_EQ(mrz::MRZ_test_hardware(0, 1, 0), 0);
  EXPECT_EQ(mrz::standalone, 0);
  EXPECT_EQ(mrz::break_on_error, 0);
  EXPECT_EQ(mrz::test_exit, 0);
  EXPECT_EQ(mrz::bank_count, 0);
  EXPECT_EQ(mrz::was_err, 0);
  EXPECT_EQ(mrz::reg_count, 0);
  EXPECT_EQ(mrz::curve_count, 0);
  EXPECT_EQ(mrz::adr_count, 0u);
  EXPECT_EQ(mrz::test_count, 0);
  EXPECT_EQ(mrz::no_of_parts, 3);
  EXPECT_EQ(mrz::string_buf, nullptr);
  on_card(0, [](emu::Mrz400State& st) {
    EXPECT_GT(st.counters.reg_writes[REG_CONTROL / 2], 0u);         // the register test ran
    EXPECT_EQ(st.counters.mem_writes + st.counters.mem_reads, 0u);  // parts 1 and 2 did not
    EXPECT_EQ(st.counters.block_bytes_read + st.counters.block_bytes_written, 0u);
    EXPECT_TRUE(emu::mrz400_in_use(st));
  });

  on_card(0, [](emu::Mrz400State& st) { st.faults.reg_stuck1[REG_FRAME_COUNTER / 2] = 0x8000; });
  EXPECT_EQ(mrz::MRZ_test_hardware(0, 1, 0), MRZ_ERR_HARDWARE_TEST);
  EXPECT_EQ(mrz::MRZ_test_hardware(0, 0, 0), 0);  // without `all` nothing is tested
}

TEST_F(SelfTest, MemoryAndSpeedPartsRunOnlyUnderTheTestPanel) {
  open_cards({0x203});
  clear_all_probes();
  EXPECT_EQ(mrz::MRZ_execute_test_part(0, mrz::PART_MEMTEST), 0);
  EXPECT_EQ(mrz::MRZ_execute_test_part(0, mrz::PART_SPEEDTEST), 0);
  EXPECT_EQ(mrz::MRZ_execute_test_part(0, 3), 0);
  EXPECT_EQ(mrz::MRZ_execute_test_part(0, -1), 0);
  EXPECT_EQ(touches(0), 0u);
}

TEST_F(SelfTest, InteractiveStartInitialisesFromTheConfigPathAndReportsTheInitResult) {
  open_cards({0x203});
  static std::string seen;
  seen.clear();
  std::strcpy(mrz::config_path, "/lab/mrz400.ini");

  // With an initialisation that fails, the module stays "not
  // initialised" and the start reports the init result.
  mrz::self_test_init = &mrz::self_test_init_default;
  EXPECT_EQ(mrz::MRZ_test_hardware(0, 1, 1), MRZ_ERR_NOT_INIT);
  EXPECT_EQ(mrz::state().mrz_err, MRZ_ERR_NOT_INIT);
  EXPECT_EQ(mrz::standalone, 1);
  EXPECT_EQ(mrz::break_on_error, 1);

  mrz::self_test_init = [](char* ini) -> short {
    seen = ini;
    mrz::state().mrz_mod[0].module_type = MRZ_MODULE_TYPE;
    mrz::state().mrz_mod[0].init_status = MRZ_INIT_OK;
    return MRZ_NO_ERROR;
  };
  EXPECT_EQ(mrz::MRZ_test_hardware(0, 0, 1), 0);
  EXPECT_EQ(seen, "/lab/mrz400.ini");

  mrz::no_of_parts = 1;
  on_card(0, [](emu::Mrz400State& st) { st.faults.reg_stuck1[REG_CURVE_POINTS / 2] = 0x0100; });
  EXPECT_EQ(mrz::MRZ_test_hardware(0, 1, 1), MRZ_ERR_HARDWARE_TEST);
  EXPECT_NE(std::strstr(mrz::message, "reg. address 0x8 "), nullptr);
}

// ---- Cards that cannot be tested, simulation --------------------------------------

TEST_F(SelfTest, ACardThatIsNotOpenFailsEveryTestAndIsNotTouched) {
  open_cards({0x203});
  mrz::state().mrz_priv[1] = mrz::MRZpriv{};  // module 1: no card open
  mrz::state().mrz_priv[2] = mrz::state().mrz_priv[0];
  mrz::state().mrz_priv[2].curve_user_adr = nullptr;  // module 2: registers but no curve memory
  interactive();
  clear_all_probes();

  for (short m : {1, 2}) {
    SCOPED_TRACE(m);
    using Test = int (*)(short);
    for (Test t : {Test{&mrz::MRZ_regtest}, Test{&mrz::MRZ_memtest}, Test{&mrz::MRZ_speedtest}}) {
      mrz::message[0] = '\0';
      EXPECT_EQ(t(m), -1);
      EXPECT_NE(std::strstr(mrz::message, "not open"), nullptr) << mrz::message;
    }
    EXPECT_EQ(mrz::MRZ_execute_test_part(m, mrz::PART_REGTEST), -1);
    EXPECT_EQ(mrz::MRZ_test_hardware(m, 1, 0), MRZ_ERR_HARDWARE_TEST);
  }
  for (short m : {-1, 4}) {
    EXPECT_EQ(mrz::MRZ_execute_test_part(m, mrz::PART_REGTEST), -1);
    EXPECT_NE(std::strstr(mrz::message, "out of range"), nullptr);
  }
  EXPECT_EQ(touches(0), 0u);
  EXPECT_EQ(mrz::string_buf, nullptr);
}

TEST_F(SelfTest, SimulationPassesEveryPartWithoutTouchingTheCard) {
  open_cards({0x203});
  on_card(0, [](emu::Mrz400State& st) {
    st.faults.reg_stuck0[REG_TIME_CODE / 2] = 0xFFFF;
    st.faults.dead_card = 1;
  });
  mrz::state().mrz_hardware = MRZ_MODE_SIMULATION;
  interactive();
  clear_all_probes();
  for (short part : {0, 1, 2}) EXPECT_EQ(mrz::MRZ_execute_test_part(0, part), 0) << part;
  mrz::no_of_parts = 3;
  EXPECT_EQ(mrz::MRZ_test_hardware(0, 1, 0), 0);
  EXPECT_EQ(touches(0), 0u);
  on_card(0, [](emu::Mrz400State& st) { EXPECT_TRUE(st.transfers.empty()); });
}

// ---- Memory test -------------------------------------------------------------------

class MemoryTest : public SelfTest {
 protected:
  void SetUp() override {
    SelfTest::SetUp();
    open_cards({0x203});
    interactive();
  }
  // A fault on the word at byte address `address`.
  void fault(uint32_t address, uint16_t stuck0, uint16_t stuck1 = 0, uint16_t read_xor = 0) {
    on_card(0, [&](emu::Mrz400State& st) {
      emu::MemFault& f = st.faults.mem[st.faults.mem_fault_count++];
      f.offset = address;
      f.stuck0 = stuck0;
      f.stuck1 = stuck1;
      f.read_xor = read_xor;
    });
  }
  void clear_faults() {
    on_card(0, [](emu::Mrz400State& st) { st.faults.mem_fault_count = 0; });
  }
  uint16_t stored_word(uint32_t address) {
    uint16_t v = 0;
    on_card(0,
            [&](emu::Mrz400State& st) { v = static_cast<uint16_t>(st.curve[address] | (st.curve[address + 1] << 8)); });
    return v;
  }
  uint64_t memory_writes() {
    uint64_t n = 0;
    on_card(0, [&](emu::Mrz400State& st) { n = st.counters.mem_writes; });
    return n;
  }
  void position(uint16_t phase, uint16_t block, uint32_t word) {
    EXPECT_EQ(mrz::pat_count, phase);
    EXPECT_EQ(mrz::curve_count, block);
    EXPECT_EQ(mrz::adr_count, word);
  }
  // Starts the next call in the random pass without a stored position.
  static void random_pass() {
    mrz::pat_count = 4;
    mrz::was_err = 0;
  }
};

TEST_F(MemoryTest, HealthyCardPassesAndIsLeftHoldingTheRandomWordsOfTheCycle) {
  mrz::test_count = 5;
  ASSERT_EQ(mrz::MRZ_execute_test_part(0, mrz::PART_MEMTEST), 0);
  EXPECT_EQ(mrz::pat_count, 0);
  EXPECT_EQ(mrz::was_err, 0);
  EXPECT_EQ(mrz::string_buf, nullptr);
  EXPECT_EQ(memory_writes(), 5u * 0x100000u + 4u);  // five fills of 32-bit words, four markers
  mrz::mem_random_seed(5);
  const uint16_t first = mrz::mem_random_word();
  const uint16_t second = mrz::mem_random_word();
  EXPECT_EQ(stored_word(0), first);
  EXPECT_EQ(stored_word(2), second);
}

TEST_F(MemoryTest, MarkerWordIsTheInvertedPatternAndTheWordsAfterItHoldThePattern) {
  fault(0, 0, 0xFFFF);  // word 0 reads 0xFFFF where the marker 0x0000 is due
  fault(byte_address(0, 5), 0x0001);
  ASSERT_EQ(mrz::MRZ_memtest(0), -1);
  EXPECT_STREQ(mrz::message, "\n  Error -  Address - 0x0          Pattern - 0x0     Read value - 0xffff");
  position(0, 0, 1);
  EXPECT_EQ(mrz::was_err, 1);

  // The resumed call does not refill: words 1..4 compare with 0xFFFF.
  const uint64_t writes = memory_writes();
  ASSERT_EQ(mrz::MRZ_memtest(0), -1);
  EXPECT_EQ(memory_writes(), writes);
  EXPECT_STREQ(mrz::message, "\n  Error -  Address - 0xa          Pattern - 0xffff  Read value - 0xfffe");
  position(0, 0, 6);
}

TEST_F(MemoryTest, ResumePositionIsTheWordAfterTheFailingOne) {
  const struct {
    uint32_t block, word;
    uint16_t phase, next_block;
    uint32_t next_word;
  } cases[] = {
      {3, 17, 0, 3, 18},
      {3, 65535, 0, 4, 0},
      {31, 65534, 0, 31, 65535},
      {31, 65535, 1, 0, 0},  // the last word: the next pattern starts fresh
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "block " << c.block << " word " << c.word);
    mrz::reset_test_state();
    interactive();
    clear_faults();
    fault(byte_address(c.block, c.word), 0x0001);  // found by pattern 0xFFFF
    ASSERT_EQ(mrz::MRZ_memtest(0), -1);
    position(c.phase, c.next_block, c.next_word);
    EXPECT_EQ(mrz::was_err, 1);
    EXPECT_EQ(mrz::bank_count, 0);
  }
  // After a failure at the very last word the next call starts pattern
  // 0x5555 afresh: it fills the memory again.
  clear_faults();
  fault(byte_address(0, 9), 0, 0x0002);  // found by 0x5555
  const uint64_t writes = memory_writes();
  ASSERT_EQ(mrz::MRZ_memtest(0), -1);
  EXPECT_GT(memory_writes(), writes);
  EXPECT_NE(std::strstr(mrz::message, "Pattern - 0x5555"), nullptr) << mrz::message;
  position(1, 0, 10);
}

TEST_F(MemoryTest, RandomPassResumesWithTheGeneratorWhereTheFailingCallLeftIt) {
  mrz::test_count = 3;
  random_pass();
  fault(byte_address(2, 100), 0, 0, 0x0001);
  fault(byte_address(5, 7), 0, 0, 0x0100);
  ASSERT_EQ(mrz::MRZ_memtest(0), -1);
  position(4, 2, 101);
  const uint16_t at_first = stored_word(byte_address(2, 100));
  char expected[200];
  std::snprintf(expected, sizeof expected, "\n  Error - Address - 0x%-8x   Pattern - 0x%-4x  Read value - 0x%-4x",
                byte_address(2, 100), at_first, at_first ^ 0x0001);
  EXPECT_STREQ(mrz::message, expected);

  // Nothing the process does with the C library's generator disturbs ours.
  std::srand(77);
  (void)std::rand();
  const uint64_t writes = memory_writes();
  ASSERT_EQ(mrz::MRZ_memtest(0), -1);
  EXPECT_EQ(memory_writes(), writes);
  const uint16_t at_second = stored_word(byte_address(5, 7));
  std::snprintf(expected, sizeof expected, "\n  Error - Address - 0x%-8x   Pattern - 0x%-4x  Read value - 0x%-4x",
                byte_address(5, 7), at_second, at_second ^ 0x0100);
  EXPECT_STREQ(mrz::message, expected);
  position(4, 5, 8);

  clear_faults();
  ASSERT_EQ(mrz::MRZ_memtest(0), 0);
  EXPECT_EQ(mrz::pat_count, 0);
}

TEST_F(MemoryTest, FailureAtTheVeryLastWordLetsOnlyTheResumingCallPass) {
  random_pass();
  fault(byte_address(31, 65535), 0, 0, 0x8000);
  ASSERT_EQ(mrz::MRZ_memtest(0), -1);
  EXPECT_EQ(mrz::bank_count, 1);
  position(0, 0, 0);

  // The call that resumes it has nothing left to test.
  clear_all_probes();
  EXPECT_EQ(mrz::MRZ_memtest(0), 0);
  EXPECT_EQ(mrz::bank_count, 0);
  EXPECT_EQ(mrz::was_err, 0);
  on_card(0, [](emu::Mrz400State& st) { EXPECT_EQ(st.counters.mem_reads + st.counters.mem_writes, 0u); });

  // The next one tests afresh from the first pattern and finds a fault.
  fault(byte_address(0, 3), 0x0004);
  EXPECT_EQ(mrz::MRZ_memtest(0), -1);
  position(0, 0, 4);
}

TEST_F(MemoryTest, AbortFromTheEventHookReturnsAtOnceWithoutAPosition) {
  static int calls;
  calls = 0;
  mrz::test_process_events = [] {
    if (++calls == 3) mrz::test_exit = 1;
  };
  fault(byte_address(20, 0), 0x0001);  // would fail if the test got there
  EXPECT_EQ(mrz::MRZ_execute_test_part(0, mrz::PART_MEMTEST), 0);
  EXPECT_EQ(calls, 3);  // once per block: stopped before block 2
  EXPECT_EQ(mrz::was_err, 0);
  position(0, 0, 0);
  EXPECT_EQ(mrz::string_buf, nullptr);

  // After a mismatch the events are processed before anything is kept.
  calls = 0;
  mrz::test_exit = 0;
  mrz::test_process_events = [] {
    if (++calls == 2) mrz::test_exit = 1;  // the block pass, then the mismatch
  };
  clear_faults();
  fault(byte_address(0, 40), 0x0001);
  std::strcpy(mrz::message, "before");
  EXPECT_EQ(mrz::MRZ_memtest(0), 0);
  EXPECT_STREQ(mrz::message, "before");
  EXPECT_EQ(mrz::was_err, 0);
}

TEST_F(MemoryTest, ARegisterTestPatternLeftInTheSharedCounterStartsWithTheFirstPattern) {
  mrz::pat_count = 8;  // a register test stopped after its pattern 7
  fault(byte_address(0, 2), 0x0001);
  EXPECT_EQ(mrz::MRZ_memtest(0), -1);
  EXPECT_NE(std::strstr(mrz::message, "Pattern - 0xffff"), nullptr) << mrz::message;
  position(0, 0, 3);
}

TEST_F(MemoryTest, LibraryUseFailsAtTheFirstMismatchAndAMissingBufferFailsSilently) {
  mrz::standalone = 0;
  fault(byte_address(1, 1), 0x0001);
  std::strcpy(mrz::message, "kept");
  EXPECT_EQ(mrz::MRZ_memtest(0), -1);
  EXPECT_STREQ(mrz::message, "kept");
  EXPECT_EQ(mrz::was_err, 0);

  platform::fault::arm(platform::fault::Point::kSelfTestBuffer, 1);
  clear_all_probes();
  EXPECT_EQ(mrz::MRZ_memtest(0), -1);
  EXPECT_STREQ(mrz::message, "kept");
  EXPECT_EQ(memory_writes(), 0u);
}

// ---- Speed test ------------------------------------------------------------------------

class SpeedTest : public SelfTest {};

TEST_F(SpeedTest, ResultLineTimesTwelveBlockReadsOnTheClock) {
  // 10 ns per transferred byte: 12 reads of 256 kB take 31.45728 ms.
  open_cards({0x203});
  bus_->set_costs(1000, 10);
  interactive();
  static int shown, events;
  static std::string line;
  shown = events = 0;
  mrz::test_show_message = [] {
    ++shown;
    line = mrz::message;
  };
  mrz::test_process_events = [] { ++events; };
  clear_all_probes();

  ASSERT_EQ(mrz::MRZ_execute_test_part(0, mrz::PART_SPEEDTEST), 0);
  const char* expected = "\n       MEM String Transfer   Read 256kB -   2.62 msec  -  95.37 MB/sec\n";
  EXPECT_STREQ(mrz::message, expected);
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(line, expected);
  EXPECT_EQ(events, 2);  // before the transfers and after showing the line
  EXPECT_EQ(mrz::string_buf, nullptr);

  on_card(0, [&](emu::Mrz400State& st) {
    ASSERT_EQ(st.transfers.size(), 44u);
    for (uint32_t k = 0; k < 32; ++k) {
      const emu::BlockTransfer& t = st.transfers.at(k);
      EXPECT_EQ(t.kind, emu::AccessKind::Write);
      EXPECT_EQ(t.via, emu::BlockAddressKind::Kernel);
      EXPECT_EQ(t.offset, k * 0x2000);
      EXPECT_EQ(t.bytes, 0x2000u);
    }
    for (uint32_t k = 32; k < 44; ++k) {
      const emu::BlockTransfer& t = st.transfers.at(k);
      EXPECT_EQ(t.kind, emu::AccessKind::Read);
      EXPECT_EQ(t.via, emu::BlockAddressKind::User);  // the user-mode address, as the request names it
      EXPECT_EQ(t.offset, 0u);
      EXPECT_EQ(t.bytes, 0x40000u);
      EXPECT_TRUE(t.ok);
    }
    // The write phase left 0x5555 in the first 256 kB, the reads a 0 at the start.
    EXPECT_EQ(st.curve[0x3FFFE], 0x55);
    EXPECT_EQ(st.curve[0], 0x00);
    EXPECT_EQ(st.counters.mem_writes, 12u);
  });
}

TEST_F(SpeedTest, LibraryBuildKeepsTheLineAndATimeOfZeroDoesNotBreakTheRate) {
  open_cards({0x203});
  bus_->set_costs(1000, 0);
  interactive();
  ASSERT_EQ(mrz::MRZ_speedtest(0), 0);
  EXPECT_STREQ(mrz::message, "\n       MEM String Transfer   Read 256kB -   0.00 msec  -    inf MB/sec\n");

  // Not under the panel: the transfers run, the message is left alone.
  mrz::standalone = 0;
  std::strcpy(mrz::message, "kept");
  EXPECT_EQ(mrz::MRZ_speedtest(0), 0);
  EXPECT_STREQ(mrz::message, "kept");
}

TEST_F(SpeedTest, AbortBeforeTheTransfersAndMissingBufferOrDriver) {
  open_cards({0x203});
  interactive();
  clear_all_probes();
  mrz::test_process_events = [] { mrz::test_exit = 1; };
  EXPECT_EQ(mrz::MRZ_speedtest(0), 0);
  EXPECT_EQ(mrz::string_buf, nullptr);
  mrz::test_process_events = nullptr;
  mrz::test_exit = 0;

  platform::fault::arm(platform::fault::Point::kSelfTestBuffer, 1);
  EXPECT_EQ(mrz::MRZ_speedtest(0), -1);
  on_card(0, [](emu::Mrz400State& st) { EXPECT_TRUE(st.transfers.empty()); });

  // A work buffer left from a memory test is too small for a block read:
  // the speed test takes one of its own size.
  ASSERT_NE(mrz::hold_test_buffer(0x20000), nullptr);
  EXPECT_EQ(mrz::MRZ_speedtest(0), 0);
  on_card(0, [](emu::Mrz400State& st) { EXPECT_EQ(st.transfers.size(), 44u); });

  // Without a driver handle nothing is sent; the test still completes.
  clear_all_probes();
  hw::qw_hWD = WD_NO_DRIVER_HANDLE;
  EXPECT_EQ(mrz::MRZ_speedtest(0), 0);
  on_card(0, [](emu::Mrz400State& st) { EXPECT_TRUE(st.transfers.empty()); });
}

// ---- Test state ---------------------------------------------------------------------------

TEST_F(SelfTest, MessageIsAlwaysWrittenBounded) {
  const std::string long_text(400, 'x');
  mrz::set_test_message(long_text.c_str());
  EXPECT_EQ(std::strlen(mrz::message), mrz::kTestMessageSize - 1);
  mrz::set_test_message(nullptr);
  EXPECT_STREQ(mrz::message, "");
  EXPECT_EQ(sizeof mrz::message, 180u);  // the library build
}

}  // namespace

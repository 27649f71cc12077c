// The control-box side of the card: box register slave, box bus wiring and
// absence, the reset pulse and its faults.
#include <gtest/gtest.h>

#include "models_fixture.h"

namespace {

using emu::BusEventKind;
using emu_test::Card;
using emu_test::RefMaster;

std::optional<std::vector<uint8_t>> read_regs(RefMaster& m, uint8_t addr, size_t n) {
  return m.read(emu::kDevBoxRegs, addr, n);
}

// The box answers with its version byte. (A line held low makes every
// acknowledge look good, so an acknowledge alone proves nothing.)
bool version_answers(RefMaster& m) {
  auto r = read_regs(m, 0, 1);
  return r && (*r)[0] == 0x11;
}

TEST(BoxRegisters, DefaultsAndAutoIncrementModuloEight) {
  Card card;
  RefMaster m(card, emu::BusId::Box);
  m.idle();
  auto r = read_regs(m, 0, 8);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<uint8_t>{0x11, 0x00, 0x33, 0x3E, 0, 0, 0, 0}));
  r = read_regs(m, 6, 4);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<uint8_t>{0, 0, 0x11, 0x00}));
}

TEST(BoxRegisters, WritesTakeEffectPerByteAndZeroToThreeAreReadOnly) {
  Card card;
  RefMaster m(card, emu::BusId::Box);
  m.idle();
  // Eight bytes from register 2: 2 and 3 ignored, 4..7 taken, 0 and 1 ignored.
  ASSERT_TRUE(m.write(emu::kDevBoxRegs, 2, {0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA0, 0xA1}));
  for (unsigned i = 0; i < 8; ++i) {
    const uint8_t want[] = {0x11, 0x00, 0x33, 0x3E, 0xA4, 0xA5, 0xA6, 0xA7};
    EXPECT_EQ(emu::mrz400_box_reg(card.s(), i), want[i]) << i;
  }
  ASSERT_EQ(card.s().committed.size(), 4u);
  EXPECT_EQ(card.s().committed.at(0).device, emu::kDevBoxRegs);
  EXPECT_EQ(card.s().committed.at(0).address, 4);
  // No write cycle: the next access is answered at once.
  EXPECT_TRUE(read_regs(m, 4, 2));
  // A byte takes effect at its acknowledge, before any STOP.
  m.start();
  ASSERT_TRUE(m.write_byte(emu::kDevBoxRegs));
  ASSERT_TRUE(m.write_byte(5));
  ASSERT_TRUE(m.write_byte(0x5A));
  EXPECT_EQ(emu::mrz400_box_reg(card.s(), 5), 0x5A);
  m.stop();
}

TEST(BoxRegisters, TestApiSetsReadOnlyRegisters) {
  Card card;
  emu::mrz400_set_box_reg(card.s(), 1, 0xFE);
  RefMaster m(card, emu::BusId::Box);
  m.idle();
  auto r = read_regs(m, 1, 1);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0], 0xFE);
}

TEST(BoxBus, BothSlavesShareTheBus) {
  Card card;
  RefMaster m(card, emu::BusId::Box);
  m.idle();
  auto eep = m.read(emu::kDevEeprom, 0, 11);
  ASSERT_TRUE(eep);
  EXPECT_EQ(std::string(eep->begin(), eep->end()), "TQN-UNIT-77");
  EXPECT_EQ(emu::box_block_sum(emu::mrz400_box_eeprom(card.s())), 0x55);
  EXPECT_TRUE(read_regs(m, 0, 1));
  EXPECT_FALSE(m.read(0xB0, 0, 1));  // nobody at 0xB0
}

struct WiringCase {
  const char* name;
  emu::BoxMode mode;
  uint16_t fpga;
  bool line_idle_high;
  bool answers;
};

TEST(BoxBus, WiringTable) {
  const WiringCase cases[] = {
      {"present", emu::BoxMode::Present, 0x203, true, true},
      {"present_0x107", emu::BoxMode::Present, 0x107, true, true},
      {"absent_high", emu::BoxMode::AbsentPulledHigh, 0x203, true, false},
      {"absent_low", emu::BoxMode::AbsentFloatingLow, 0x203, false, false},
      {"old_fpga", emu::BoxMode::Present, 0x106, true, false},
  };
  for (const WiringCase& c : cases) {
    SCOPED_TRACE(c.name);
    emu::Mrz400Options o;
    o.box = c.mode;
    o.fpga_version = c.fpga;
    Card card(o);
    RefMaster m(card, emu::BusId::Box);
    m.idle();
    EXPECT_EQ((card.rd(emu::kRegAux) & emu::kAuxBoxSdaIn) != 0, c.line_idle_high);
    EXPECT_EQ(version_answers(m), c.answers);
    EXPECT_EQ(emu::mrz400_box_wired(card.s()), c.mode == emu::BoxMode::Present && c.fpga >= 0x107);
  }
}

TEST(BoxBus, ResetPulseReleasesAStuckSlaveButNotAShortedLine) {
  struct Case {
    const char* name;
    uint8_t emu::Mrz400Faults::*fault;
    bool released_by_pulse;
  };
  const Case cases[] = {{"stuck_slave", &emu::Mrz400Faults::box_stuck_slave, true},
                        {"short", &emu::Mrz400Faults::box_sda_short, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emu::Mrz400Options o;
    o.faults.*(c.fault) = 1;
    Card card(o);
    RefMaster m(card, emu::BusId::Box);
    m.idle();
    EXPECT_EQ(card.rd(emu::kRegAux) & emu::kAuxBoxSdaIn, 0);
    // Recovery as the library does it: lines low, 16 clocks, one reset pulse.
    const uint16_t v = card.rd(emu::kRegAux) & 0xFF87;
    card.wr(emu::kRegAux, v);
    for (int i = 0; i < 16; ++i) {
      card.wr(emu::kRegAux, v | 0x10);
      card.wr(emu::kRegAux, v);
    }
    card.wr(emu::kRegAux, v | 0x20);
    card.wr(emu::kRegAux, v);
    EXPECT_EQ(card.s().counters.box_reset_pulses, 1u);
    RefMaster m2(card, emu::BusId::Box);
    m2.idle();
    EXPECT_EQ((card.rd(emu::kRegAux) & emu::kAuxBoxSdaIn) != 0, c.released_by_pulse);
    EXPECT_EQ(version_answers(m2), c.released_by_pulse);
  }
}

TEST(BoxBus, ResetPulseAbortsATransactionAndDropsThePage) {
  Card card;
  RefMaster m(card, emu::BusId::Box);
  m.idle();
  const uint8_t before = card.s().box_eeprom[0x70];
  m.start();
  ASSERT_TRUE(m.write_byte(emu::kDevEeprom));
  ASSERT_TRUE(m.write_byte(0x70));
  ASSERT_TRUE(m.write_byte(static_cast<uint8_t>(~before)));
  const uint16_t aux = emu::mrz400_latch(card.s(), emu::kRegAux);
  card.wr(emu::kRegAux, aux | emu::kAuxBoxReset);
  card.wr(emu::kRegAux, aux);
  m.stop();  // the slave is idle: a STOP commits nothing
  EXPECT_EQ(card.s().box_eeprom[0x70], before);
  EXPECT_EQ(card.s().counters.write_cycles, 0u);
  bool aborted = false;
  for (uint32_t i = 0; i < card.s().box_bus.log.size(); ++i)
    aborted = aborted || card.s().box_bus.log.at(i).kind == BusEventKind::Abort;
  EXPECT_TRUE(aborted);
}

TEST(BoxBus, ClearingDataOutWithTheClockHighIsAStart) {
  // The trigger and limit setters clear bits 0-3 of 0x1C in one write; with
  // the box clock high that is a START, which simply restarts reception.
  Card card;
  RefMaster m(card, emu::BusId::Box);
  m.idle();  // clock and data high
  const uint64_t starts = card.s().box_bus.starts;
  const uint16_t aux = emu::mrz400_latch(card.s(), emu::kRegAux);
  card.wr(emu::kRegAux, aux & ~0x000F);
  EXPECT_EQ(card.s().box_bus.starts, starts + 1);
  EXPECT_EQ(card.s().box_bus.slaves[0].mode, emu::SlaveMode::Receive);
  // The next proper transaction works.
  RefMaster m2(card, emu::BusId::Box);
  EXPECT_TRUE(read_regs(m2, 0, 1));
}

TEST(BoxBus, BoxRegisterFaultsUseTheSameKnobs) {
  Card card;
  card.s().faults.box_regs.nack_data = emu::FaultCount::once();
  card.s().faults.box_regs.nack_data_index = -1;
  RefMaster m(card, emu::BusId::Box);
  m.idle();
  EXPECT_FALSE(m.write(emu::kDevBoxRegs, 4, {0x01, 0x82}));
  EXPECT_EQ(emu::mrz400_box_reg(card.s(), 4), 0x00);
  EXPECT_TRUE(m.write(emu::kDevBoxRegs, 4, {0x01, 0x82}));
  EXPECT_EQ(emu::mrz400_box_reg(card.s(), 5), 0x82);
}

}  // namespace

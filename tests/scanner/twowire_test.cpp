// The two bit-banged two-wire buses on emulated cards, checked in the card's
// bus transaction log: range refusals, the read split at byte 256, the page
// split of writes, acknowledge polling and the poll window, the ends of a
// transfer that is not acknowledged, the box bus test with its recovery, and
// the bus module.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "emulated_cards.h"
#include "mrz400.h"
#include "scanner/card_eeprom.h"
#include "scanner/register_map.h"
#include "scanner/twowire.h"
#include "scanner/write_enable.h"

namespace {

using namespace mrz::register_map;
using mrz_test::EmulatedCards;
using mrz_test::mrz_card;

// The log as text: "S" start, "P" stop, "D:A0" device byte, "D:A0-" one
// that nobody acknowledged, "A:FA" word address, "R6"/"W2" runs of data
// bytes read or written, "X" a transfer cut by the box reset.
std::string summary(const std::vector<emu::BusEvent>& log) {
  static const char hex[] = "0123456789ABCDEF";
  std::string s;
  auto byte = [&](char tag, const emu::BusEvent& e) {
    s += tag;
    s += ':';
    s += hex[e.byte >> 4];
    s += hex[e.byte & 15];
    if (!e.ack) s += '-';
    s += ' ';
  };
  for (std::size_t i = 0; i < log.size(); ++i) {
    const emu::BusEvent& e = log[i];
    switch (e.kind) {
      case emu::BusEventKind::Start:
        s += "S ";
        break;
      case emu::BusEventKind::Stop:
        s += "P ";
        break;
      case emu::BusEventKind::Abort:
        s += "X ";
        break;
      case emu::BusEventKind::Device:
        byte('D', e);
        break;
      case emu::BusEventKind::Address:
        byte('A', e);
        break;
      case emu::BusEventKind::DataRead:
      case emu::BusEventKind::DataWrite: {
        const auto kind = e.kind;
        int n = 0;
        while (i < log.size() && log[i].kind == kind) ++n, ++i;
        --i;
        s += (kind == emu::BusEventKind::DataRead ? "R" : "W") + std::to_string(n) + " ";
        break;
      }
    }
  }
  if (!s.empty()) s.pop_back();
  return s;
}

std::array<uint8_t, 512> counting_image() {
  std::array<uint8_t, 512> img{};
  for (std::size_t i = 0; i < img.size(); ++i) img[i] = static_cast<uint8_t>(i * 7 + 3);
  return img;
}

class CardBus : public EmulatedCards {
 protected:
  void SetUp() override {
    emu::CardSpec c = mrz_card();
    c.options.has_card_image = true;
    c.options.card_image = counting_image();
    start({c});
  }
  std::string log() { return summary(bus_log(0, emu::BusId::Card)); }
  emu::SlaveFaults& faults(emu::Mrz400State& st) { return st.faults.card_eeprom; }
};

TEST_F(CardBus, RefusedRangesCauseNoTraffic) {
  char buf[600] = {};
  struct Case {
    uint16_t adr;
    int no;
  } cases[] = {{0, 0}, {0, -1}, {10, 0}, {511, 2}, {0, 513}, {500, 13}, {65535, 2}};
  for (const Case& c : cases) {
    EXPECT_EQ(mrz::mrz_read_card_eeprom(0, c.adr, c.no, buf), -1) << c.adr << "+" << c.no;
    EXPECT_EQ(mrz::mrz_write_card_eeprom(0, c.adr, c.no, buf), -1) << c.adr << "+" << c.no;
  }
  EXPECT_EQ(accesses(0), 0u);
  // The last byte of the part is inside.
  EXPECT_EQ(mrz::mrz_read_card_eeprom(0, 511, 1, buf), 0);
  EXPECT_EQ(static_cast<uint8_t>(buf[0]), counting_image()[511]);
}

TEST_F(CardBus, AReadAcrossByte256RunsAsTwoBlockReads) {
  char buf[10] = {};
  ASSERT_EQ(mrz::mrz_read_card_eeprom(0, 250, 10, buf), 0);
  const auto img = counting_image();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(static_cast<uint8_t>(buf[i]), img[250 + i]) << i;
  EXPECT_EQ(log(), "S D:A0 A:FA S D:A1 R6 P S D:A2 A:00 S D:A3 R4 P");
  // Within one half: one block read, the page bit as the half asks.
  clear_probes(0);
  ASSERT_EQ(mrz::mrz_read_card_eeprom(0, 300, 3, buf), 0);
  EXPECT_EQ(log(), "S D:A2 A:2C S D:A3 R3 P");
  EXPECT_EQ(static_cast<uint8_t>(buf[2]), img[302]);
}

TEST_F(CardBus, WritesSplitIntoSingleBytesAndWholePages) {
  struct Case {
    uint16_t adr;
    int no;
    std::vector<std::pair<uint16_t, int>> pages;  // address and length of each page write
  } cases[] = {
      {14, 20, {{14, 1}, {15, 1}, {16, 16}, {32, 1}, {33, 1}}},
      {0x30, 16, {{0x30, 16}}},
      {5, 3, {{5, 1}, {6, 1}, {7, 1}}},
      {250, 24, {{250, 1}, {251, 1}, {252, 1}, {253, 1}, {254, 1}, {255, 1}, {256, 16}, {272, 1}, {273, 1}}},
      {480, 32, {{480, 16}, {496, 16}}},
  };
  for (const Case& c : cases) {
    clear_probes(0);
    std::vector<char> data(static_cast<std::size_t>(c.no));
    for (int i = 0; i < c.no; ++i) data[static_cast<std::size_t>(i)] = static_cast<char>(0x40 + i);
    ASSERT_EQ(mrz::mrz_write_card_eeprom(0, c.adr, c.no, data.data()), 0) << c.adr;
    std::vector<std::pair<uint16_t, int>> pages;
    for (const emu::CommittedWrite& w : committed(0)) {
      EXPECT_EQ(w.bus, emu::BusId::Card);
      pages.emplace_back(w.address, w.count);
    }
    EXPECT_EQ(pages, c.pages) << c.adr << "+" << c.no;
    const auto cells = on_card(0, [](emu::Mrz400State& st) { return emu::mrz400_card_eeprom(st); });
    for (int i = 0; i < c.no; ++i) EXPECT_EQ(cells[c.adr + static_cast<std::size_t>(i)], 0x40 + i);
  }
}

TEST_F(CardBus, EveryPageWriteSettlesTenMillisecondsOnTheVirtualClock) {
  const char data[18] = "0123456789abcdefg";
  const int64_t t0 = platform::clock::virtual_ns();
  ASSERT_EQ(mrz::mrz_write_card_eeprom(0, 14, 18, data), 0);  // three page writes
  const int64_t elapsed = platform::clock::virtual_ns() - t0;
  EXPECT_GE(elapsed, 30'000'000);
  EXPECT_LT(elapsed, 40'000'000);
}

// A delay unit is mrz_eep_delay_count reads of register 0 of the bus module.
TEST_F(CardBus, TheDelayUnitIsReadsOfRegisterZero) {
  auto reg0_reads = [&] { return on_card(0, [](emu::Mrz400State& st) { return st.counters.reg_reads[0]; }); };
  char b;
  mrz::state().mrz_eep_delay_count = 0;
  ASSERT_EQ(mrz::mrz_read_card_eeprom(0, 0, 1, &b), 0);
  EXPECT_EQ(reg0_reads(), 0u);
  mrz::state().mrz_eep_delay_count = 5;
  ASSERT_EQ(mrz::mrz_read_card_eeprom(0, 0, 1, &b), 0);
  const uint64_t five = reg0_reads();
  EXPECT_GT(five, 0u);
  EXPECT_EQ(five % 5, 0u);
  clear_probes(0);
  mrz::state().mrz_eep_delay_count = 1;
  ASSERT_EQ(mrz::mrz_read_card_eeprom(0, 0, 1, &b), 0);
  EXPECT_EQ(reg0_reads() * 5, five);
}

TEST_F(CardBus, AcknowledgePollingTriesTwoHundredTimes) {
  const char byte = 0x5A;
  on_card(0, [&](emu::Mrz400State& st) { faults(st).nack_next_device_bytes = 199; });
  EXPECT_EQ(mrz::mrz_write_card_eeprom(0, 3, 1, &byte), 0);
  EXPECT_EQ(committed(0).size(), 1u);

  clear_probes(0);
  on_card(0, [&](emu::Mrz400State& st) { faults(st).nack_next_device_bytes = 200; });
  EXPECT_EQ(mrz::mrz_write_card_eeprom(0, 4, 1, &byte), -1);
  EXPECT_TRUE(committed(0).empty());
  int device_bytes = 0;
  for (const emu::BusEvent& e : bus_log(0, emu::BusId::Card)) device_bytes += e.kind == emu::BusEventKind::Device;
  EXPECT_EQ(device_bytes, 200);
}

// The acknowledge is looked for in up to 20 reads of the data line.
TEST_F(CardBus, TheAcknowledgeWindowIsTwentyPolls) {
  char b = 0;
  on_card(0, [&](emu::Mrz400State& st) { faults(st).late_ack_reads = 20; });
  EXPECT_EQ(mrz::mrz_read_card_eeprom(0, 7, 1, &b), 0);
  EXPECT_EQ(static_cast<uint8_t>(b), counting_image()[7]);
  on_card(0, [&](emu::Mrz400State& st) { faults(st).late_ack_reads = 21; });
  EXPECT_EQ(mrz::mrz_read_card_eeprom(0, 7, 1, &b), -1);
}

// The card bus gives up without a stop condition.
TEST_F(CardBus, ANackEndsWithoutAStop) {
  on_card(0, [&](emu::Mrz400State& st) { faults(st).absent = 1; });
  char b = 0;
  EXPECT_EQ(mrz::mrz_read_card_eeprom(0, 0, 1, &b), -1);
  EXPECT_EQ(log(), "S D:A0-");
  clear_probes(0);
  on_card(0, [&](emu::Mrz400State& st) {
    faults(st).absent = 0;
    faults(st).nack_data = emu::FaultCount::once();
  });
  EXPECT_EQ(mrz::mrz_write_card_eeprom(0, 0, 1, &b), -1);
  EXPECT_EQ(log(), "S D:A0 A:00 W1");
}

// A data line held low for good (the line or the part stuck) would pass for
// an acknowledge of every byte and read as zero bytes: every transfer on the
// card bus fails at its start, sends nothing and writes nothing.
TEST_F(CardBus, ADataLineHeldLowFailsEveryTransferAtItsStart) {
  on_card(0, [](emu::Mrz400State& st) { st.faults.card_sda_stuck_low = 1; });
  char buf[32];
  std::memset(buf, 0x5A, sizeof buf);
  struct Call {
    const char* name;
    int (*run)(char*);
  } calls[] = {
      {"range read", [](char* b) { return mrz::mrz_read_card_eeprom(0, 16, 16, b); }},
      {"range write", [](char* b) { return mrz::mrz_write_card_eeprom(0, 16, 16, b); }},
      {"block read", [](char* b) { return mrz::mrz_eep_read_block(16, 16, b); }},
      {"page write", [](char* b) { return mrz::mrz_eep_write_page(16, 16, b); }},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.name);
    clear_probes(0);
    EXPECT_EQ(c.run(buf), -1);
    EXPECT_EQ(log(), "");
    EXPECT_EQ(static_cast<uint8_t>(buf[0]), 0x5A);
  }
  EXPECT_EQ(on_card(0, [](emu::Mrz400State& st) { return emu::mrz400_card_eeprom(st); }), counting_image());
}

// The real bus is the card EEPROM's transport.
TEST_F(CardBus, TheCardEepromTransportIsTheBus) {
  const char text[] = "MRZ-400 on the card bus";
  ASSERT_EQ(mrz::mrz_write_card_eeprom(0, 100, sizeof text, text), 0);
  char back[sizeof text] = {};
  ASSERT_EQ(mrz::mrz_read_card_eeprom(0, 100, sizeof text, back), 0);
  EXPECT_STREQ(back, text);
}

class BoxBus : public EmulatedCards {
 protected:
  void SetUp() override {}
  void start_box(emu::BoxMode mode = emu::BoxMode::Present) {
    emu::CardSpec c = mrz_card();
    c.options.box = mode;
    c.options.has_box_image = true;
    c.options.box_image = counting_image();
    start({c});
  }
  std::string log() { return summary(bus_log(0, emu::BusId::Box)); }
  // Values written to the auxiliary control register, in order.
  std::vector<uint16_t> aux_writes() {
    return on_card(0, [](emu::Mrz400State& st) {
      std::vector<uint16_t> v;
      for (uint32_t k = 0; k < st.trace.size(); ++k) {
        const emu::AccessEntry& e = st.trace.at(k);
        if (e.kind == emu::AccessKind::Write && e.offset == REG_AUX_CONTROL)
          v.push_back(static_cast<uint16_t>(e.value));
      }
      return v;
    });
  }
  // The recovery: all four box bits cleared from v, 16 clock pulses, one
  // reset pulse.
  static std::vector<uint16_t> recovery(uint16_t v) {
    std::vector<uint16_t> r{v};
    for (int i = 0; i < 16; ++i) r.insert(r.end(), {static_cast<uint16_t>(v | kAuxBoxClock), v});
    r.insert(r.end(), {static_cast<uint16_t>(v | kAuxBoxReset), v});
    return r;
  }
  static std::vector<uint16_t> tail(const std::vector<uint16_t>& v, std::size_t n) {
    return n <= v.size() ? std::vector<uint16_t>(v.end() - static_cast<std::ptrdiff_t>(n), v.end()) : v;
  }
};

TEST_F(BoxBus, RegistersAndEepromByRange) {
  start_box();
  char regs[8] = {};
  ASSERT_EQ(mrz::read_tqn_eep(0, 0, 0, 8, regs), 0);
  EXPECT_EQ(regs[0], 0x11);  // version
  EXPECT_EQ(regs[2], 0x33);  // box word
  EXPECT_EQ(log().substr(0, 14), "S D:AE A:00 S ");
  // Out of the eight registers: refused with no traffic.
  clear_probes(0);
  EXPECT_EQ(mrz::read_tqn_eep(0, 0, 7, 2, regs), -4);
  EXPECT_EQ(mrz::write_tqn_eep(0, 0, 8, 1, regs), -4);
  EXPECT_EQ(mrz::read_tqn_eep(0, 1, 0, 0, regs), -4);
  EXPECT_EQ(mrz::write_tqn_eep(0, 1, 511, 2, regs), -4);
  EXPECT_EQ(mrz::read_tqn_eep(0, 1, 0, -3, regs), -4);
  EXPECT_EQ(accesses(0), 0u);
  // The EEPROM across byte 256.
  char buf[4] = {};
  ASSERT_EQ(mrz::read_tqn_eep(0, 1, 254, 4, buf), 0);
  EXPECT_EQ(log(), "S D:A0 A:FE S D:A1 R2 P S D:A2 A:00 S D:A3 R2 P");
  EXPECT_EQ(static_cast<uint8_t>(buf[3]), counting_image()[257]);
  // A register range of at most eight bytes is written one byte at a time.
  clear_probes(0);
  const char word[2] = {0x01, static_cast<char>(0x82)};
  ASSERT_EQ(mrz::write_tqn_eep(0, 0, 4, 2, word), 0);
  ASSERT_EQ(committed(0).size(), 2u);
  EXPECT_EQ(committed(0)[0].device, 0xAE);
  EXPECT_EQ(committed(0)[1].address, 5);
  EXPECT_EQ(on_card(0, [](emu::Mrz400State& st) { return emu::mrz400_box_reg(st, 5); }), 0x82);
}

// A box EEPROM transport takes the EEPROM transfers, after the range check,
// and leaves the box registers on the bus; null puts the box bus back.
struct BoxEepromStub {
  static inline std::vector<std::string> calls;
  static int read(short mod_no, uint16_t adr, int no, char* buf) {
    calls.push_back("R" + std::to_string(mod_no) + ":" + std::to_string(adr) + "+" + std::to_string(no));
    std::memset(buf, 0x5A, static_cast<std::size_t>(no));
    return 0;
  }
  static int write(short mod_no, uint16_t adr, int no, const char*) {
    calls.push_back("W" + std::to_string(mod_no) + ":" + std::to_string(adr) + "+" + std::to_string(no));
    return -3;
  }
};

TEST_F(BoxBus, TheBoxEepromTransportReplacesOnlyTheEepromTransfers) {
  start_box();
  clear_probes(0);
  static constexpr mrz::BoxEepromTransport stub{BoxEepromStub::read, BoxEepromStub::write};
  BoxEepromStub::calls.clear();
  mrz::set_box_eeprom_transport(&stub);
  char buf[4] = {};
  EXPECT_EQ(mrz::read_tqn_eep(0, 1, 300, 4, buf), 0);
  EXPECT_EQ(static_cast<uint8_t>(buf[3]), 0x5A);
  EXPECT_EQ(mrz::write_tqn_eep(0, 1, 10, 2, buf), -3);
  EXPECT_EQ(mrz::read_tqn_eep(0, 1, 511, 2, buf), -4);  // refused before the transport
  EXPECT_EQ(BoxEepromStub::calls, (std::vector<std::string>{"R0:300+4", "W0:10+2"}));
  EXPECT_EQ(log(), "");
  char version = 0;
  EXPECT_EQ(mrz::read_tqn_eep(0, 0, 0, 1, &version), 0);
  EXPECT_EQ(version, 0x11);
  mrz::set_box_eeprom_transport(nullptr);
  ASSERT_EQ(mrz::read_tqn_eep(0, 1, 300, 4, buf), 0);
  EXPECT_EQ(static_cast<uint8_t>(buf[3]), counting_image()[303]);
  EXPECT_EQ(BoxEepromStub::calls.size(), 2u);
}

// The box bus stops after a missing acknowledge.
TEST_F(BoxBus, ANackEndsWithAStop) {
  start_box();
  on_card(0, [](emu::Mrz400State& st) { st.faults.box_eeprom.absent = 1; });
  char b = 0;
  EXPECT_EQ(mrz::read_tqn_eep(0, 1, 0, 1, &b), -3);
  EXPECT_EQ(log(), "S D:A0- P");
  clear_probes(0);
  EXPECT_EQ(mrz::write_tqn_eep(0, 1, 0, 1, &b), -3);  // after 200 addressing attempts
  int device_bytes = 0;
  for (const emu::BusEvent& e : bus_log(0, emu::BusId::Box)) device_bytes += e.kind == emu::BusEventKind::Device;
  EXPECT_EQ(device_bytes, 200);
}

TEST_F(BoxBus, BusTestOfAHealthyBoxNeedsNoRecovery) {
  start_box();
  EXPECT_EQ(mrz::test_TQN_FPGA_access(0), 0);
  EXPECT_EQ(log(), "P S D:AE A:00 P");  // a stop condition first
  EXPECT_EQ(on_card(0, [](emu::Mrz400State& st) { return st.counters.box_reset_pulses; }), 0u);
}

TEST_F(BoxBus, BusTestWithoutABox) {
  start_box(emu::BoxMode::AbsentPulledHigh);
  constexpr uint16_t kBoxLines = kAuxBoxDataOut | kAuxBoxClock | kAuxBoxReset | kAuxBoxDataIn;
  mrz::mrz_wr_word(0, REG_AUX_CONTROL, 0x3105);  // other bits of the register survive
  clear_probes(0);
  EXPECT_EQ(mrz::test_TQN_FPGA_access(0), -5);
  EXPECT_EQ(tail(aux_writes(), 35), recovery(0x3105 & ~kBoxLines));
  EXPECT_EQ(on_card(0, [](emu::Mrz400State& st) { return st.counters.box_reset_pulses; }), 1u);
  // The DAC lines keep their levels; the box lines the card drives end low.
  EXPECT_EQ(static_cast<uint16_t>(mrz::mrz_rd_word(0, REG_AUX_CONTROL)) & (kAuxDacLines | (kBoxLines & ~kAuxBoxDataIn)),
            0x3105 & kAuxDacLines);
}

TEST_F(BoxBus, BusTestWithTheDataLineHeldLow) {
  start_box(emu::BoxMode::AbsentFloatingLow);
  mrz::mrz_wr_word(0, REG_AUX_CONTROL, 0x0100);
  clear_probes(0);
  EXPECT_EQ(mrz::test_TQN_FPGA_access(0), -4);
  // No addressing: a stop condition, the look at the line, the recovery.
  EXPECT_EQ(log().find('D'), std::string::npos);
  EXPECT_EQ(tail(aux_writes(), 35), recovery(0x0100));
}

TEST_F(BoxBus, SimulationTouchesNothing) {
  start_box();
  mrz::state().mrz_hardware = MRZ_MODE_SIMULATION;
  char buf[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(mrz::read_tqn_eep(0, 1, 0, 4, buf), 0);
  EXPECT_EQ(std::string(buf, 4), "abcd");
  EXPECT_EQ(mrz::write_tqn_eep(0, 0, 4, 2, buf), 0);
  EXPECT_EQ(accesses(0), 0u);
}

// Every access of a bus operation, delay units included, goes to the card of
// the module the operation names.
TEST_F(EmulatedCards, EachOperationStaysOnItsModulesCard) {
  emu::CardSpec a = mrz_card(), b = mrz_card(emu::RegWindowKind::Memory);
  a.options.serial_number = 1001;
  b.options.serial_number = 2002;
  start({a, b});
  mrz::state().mrz_eep_delay_count = 5;
  char serial[5] = {};
  ASSERT_EQ(mrz::mrz_read_card_eeprom(1, 16, 4, serial), 0);
  EXPECT_STREQ(serial, "2002");
  EXPECT_EQ(accesses(0), 0u);
  ASSERT_EQ(mrz::mrz_read_card_eeprom(0, 16, 4, serial), 0);
  EXPECT_STREQ(serial, "1001");
  clear_probes(0);
  clear_probes(1);
  EXPECT_EQ(mrz::test_TQN_FPGA_access(1), 0);
  char regs[2] = {};
  EXPECT_EQ(mrz::read_tqn_eep(1, 0, 2, 2, regs), 0);
  EXPECT_EQ(mrz::write_tqn_eep(1, 1, 60, 1, regs), 0);
  EXPECT_EQ(accesses(0), 0u);
  EXPECT_GT(on_card(1, [](emu::Mrz400State& st) { return st.counters.reg_reads[0]; }), 0u);
}

}  // namespace

namespace {

// The card EEPROM calls of the library on the card's own bus, end to end.
TEST_F(EmulatedCards, IdentificationAndCalibrationTravelOverTheCardBus) {
  emu::CardSpec c = mrz_card(emu::RegWindowKind::Memory);
  c.options.serial_number = 4711;
  start({c});
  MRZ_EEP_Data d{};
  ASSERT_EQ(MRZ_get_eeprom_data(0, &d), 0);
  EXPECT_STREQ(d.module_type, "MRZ-400");
  EXPECT_STREQ(d.serial_no, "4711");

  std::strcpy(d.date, "14.12.2026");
  ASSERT_EQ(MRZ_write_eeprom_data(0, mrz::mrz_write_enable_word(), &d), 0);
  const auto cells = on_card(0, [](emu::Mrz400State& st) { return emu::mrz400_card_eeprom(st); });
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&cells[32])), "14.12.2026");
  EXPECT_EQ(emu::card_block_sum(cells, 0), 0x55);

  // A user calibration block: 4 pages and 9 single bytes.
  clear_probes(0);
  MRZadjust a{};
  ASSERT_EQ(MRZ_get_adjust_parameters(0, &a, 1), 0);
  EXPECT_DOUBLE_EQ(a.min_line_zoom1, 0.0024);
  a.delay_constant = 150;
  ASSERT_EQ(MRZ_set_adjust_parameters(0, &a, 1), 0);
  EXPECT_EQ(committed(0).size(), 13u);
  a = MRZadjust{};
  ASSERT_EQ(MRZ_get_adjust_parameters(0, &a, 1), 0);
  EXPECT_EQ(a.delay_constant, 150);
}

}  // namespace

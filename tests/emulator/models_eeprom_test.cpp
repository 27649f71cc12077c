// The 24C04 slaves (card EEPROM on the card bus, box EEPROM on the box bus)
// driven by the reference master.
#include <gtest/gtest.h>

#include <numeric>

#include "models_fixture.h"

namespace {

using emu::BusEventKind;
using emu::FaultCount;
using emu_test::Card;
using emu_test::RefMaster;

std::vector<uint8_t> bytes(const uint8_t* p, size_t n) { return {p, p + n}; }

std::vector<uint8_t> iota_bytes(size_t n, uint8_t first) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

struct BusCase {
  const char* name;
  emu::BusId bus;
};
void PrintTo(const BusCase& c, std::ostream* os) { *os << c.name; }

class EepromTest : public ::testing::TestWithParam<BusCase> {
 protected:
  EepromTest() : card_(opts()), m_(card_, GetParam().bus) { m_.idle(); }

  static emu::Mrz400Options opts() {
    emu::Mrz400Options o;
    std::array<uint8_t, emu::kEepromSize> img{};
    for (unsigned i = 0; i < img.size(); ++i) img[i] = static_cast<uint8_t>(i * 7 + 3);
    o.has_card_image = true;
    o.card_image = img;
    o.has_box_image = true;
    o.box_image = img;
    return o;
  }
  bool card_bus() const { return GetParam().bus == emu::BusId::Card; }
  uint8_t* mem() { return card_bus() ? card_.s().card_eeprom : card_.s().box_eeprom; }
  emu::SlaveFaults& faults() { return card_bus() ? card_.s().faults.card_eeprom : card_.s().faults.box_eeprom; }
  const emu::TwoWireBus& bus() { return card_bus() ? card_.s().card_bus : card_.s().box_bus; }
  void settle() { card_.advance_ms(10); }

  Card card_;
  RefMaster m_;
};

TEST_P(EepromTest, RandomReadAcrossBothHalvesAndSequentialWrapAt512) {
  auto r = m_.read(0xA0, 250, 6);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, bytes(mem() + 250, 6));
  r = m_.read(0xA0, 256, 4);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, bytes(mem() + 256, 4));
  // Sequential read runs over the end of the memory back to address 0.
  r = m_.read(0xA0, 510, 4);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<uint8_t>{mem()[510], mem()[511], mem()[0], mem()[1]}));
  EXPECT_EQ(card_.s().counters.read_p0_mismatch, 0u);
  EXPECT_TRUE(card_.s().protocol_errors.empty());
}

TEST_P(EepromTest, CurrentAddressReadContinuesAfterTheLastByte) {
  ASSERT_TRUE(m_.read(0xA0, 0x120, 3));
  auto r = m_.read_current(0xA0, 0x100, 2);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, bytes(mem() + 0x123, 2));
}

TEST_P(EepromTest, ReadDeviceBytePageBitIsIgnoredButRecorded) {
  ASSERT_TRUE(m_.read(0xA0, 0x10, 1));       // counter now 0x11
  auto r = m_.read_current(0xA0, 0x100, 1);  // device byte 0xA3 but counter in the lower half
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0], mem()[0x11]);
  EXPECT_EQ(card_.s().counters.read_p0_mismatch, 1u);
}

TEST_P(EepromTest, PageWriteCommitsAtStopAndWrapsInsideThePage) {
  const auto data = iota_bytes(6, 0x40);
  ASSERT_TRUE(m_.write(0xA0, 0x10C, data));  // 0x10C..0x10F then 0x100, 0x101
  EXPECT_EQ(bytes(mem() + 0x10C, 4), (std::vector<uint8_t>{0x40, 0x41, 0x42, 0x43}));
  EXPECT_EQ(bytes(mem() + 0x100, 2), (std::vector<uint8_t>{0x44, 0x45}));
  EXPECT_NE(mem()[0x110], 0x44);
  ASSERT_EQ(card_.s().committed.size(), 1u);
  const emu::CommittedWrite& w = card_.s().committed.back();
  EXPECT_EQ(w.device, 0xA0);
  EXPECT_EQ(w.address, 0x10C);
  EXPECT_EQ(w.count, 6);
  EXPECT_EQ(bytes(w.bytes, 6), data);
  EXPECT_EQ(w.bus, GetParam().bus);
}

TEST_P(EepromTest, WriteCycleRefusesDeviceByteUntilTwrHasPassed) {
  ASSERT_TRUE(m_.write(0xA0, 0x20, {1, 2, 3}));
  const int64_t committed_at = card_.s().committed.back().t_ns;
  // During the write cycle the slave NACKs its device byte: polling helps.
  EXPECT_FALSE(m_.read(0xA0, 0x20, 1));
  const int attempts = m_.poll(0xA0, 10000);
  ASSERT_GT(attempts, 1);
  EXPECT_GE(card_.now - committed_at, emu::kDefaultWriteCycleNs);
  auto r = m_.read(0xA0, 0x20, 3);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<uint8_t>{1, 2, 3}));
}

TEST_P(EepromTest, AddressOnlyWriteStartsNoWriteCycle) {
  m_.start();
  ASSERT_TRUE(m_.write_byte(0xA0));
  ASSERT_TRUE(m_.write_byte(0x00));
  m_.stop();
  EXPECT_EQ(card_.s().counters.write_cycles, 0u);
  EXPECT_TRUE(card_.s().committed.empty());
  EXPECT_TRUE(m_.read(0xA0, 0, 1));  // no busy time
}

TEST_P(EepromTest, StartInTheMiddleDropsTheUnfinishedPage) {
  const uint8_t before = mem()[0x30];
  m_.start();
  ASSERT_TRUE(m_.write_byte(0xA0));
  ASSERT_TRUE(m_.write_byte(0x30));
  ASSERT_TRUE(m_.write_byte(static_cast<uint8_t>(before ^ 0xFF)));
  // Repeated START, then a read: the page is never committed.
  auto r = m_.read_current(0xA0, 0, 1);
  ASSERT_TRUE(r);
  EXPECT_EQ(mem()[0x30], before);
  EXPECT_EQ(card_.s().counters.write_cycles, 0u);
}

// The probe that says a STOP would write latched bytes: from the first data
// byte on, until the STOP writes them or a repeated START drops them; never
// for an address-only write or a write-protected part (nothing to write).
TEST_P(EepromTest, AWriteIsPendingFromItsFirstDataByteUntilTheStopOrAStart) {
  const emu::BusId id = GetParam().bus;
  const uint8_t before = mem()[0x50];
  const auto pending = [&] { return emu::mrz400_eeprom_write_pending(card_.s(), id); };
  for (const bool ends_with_stop : {true, false}) {
    SCOPED_TRACE(ends_with_stop ? "stop" : "repeated start");
    settle();
    m_.start();
    ASSERT_TRUE(m_.write_byte(0xA0));
    ASSERT_TRUE(m_.write_byte(0x50));
    EXPECT_FALSE(pending());
    ASSERT_TRUE(m_.write_byte(static_cast<uint8_t>(~before)));
    EXPECT_TRUE(pending());
    EXPECT_EQ(mem()[0x50], before);
    if (ends_with_stop) {
      m_.stop();
      EXPECT_EQ(mem()[0x50], static_cast<uint8_t>(~before));
      mem()[0x50] = before;
    } else {
      m_.start();
      m_.stop();
      EXPECT_EQ(mem()[0x50], before);
    }
    EXPECT_FALSE(pending());
  }
  settle();
  faults().write_protect = 1;
  m_.start();
  ASSERT_TRUE(m_.write_byte(0xA0));
  ASSERT_TRUE(m_.write_byte(0x50));
  ASSERT_TRUE(m_.write_byte(static_cast<uint8_t>(~before)));
  EXPECT_FALSE(pending());
  // The other bus's EEPROM knows nothing of this write.
  faults().write_protect = 0;
  EXPECT_TRUE(pending());
  EXPECT_FALSE(emu::mrz400_eeprom_write_pending(card_.s(), card_bus() ? emu::BusId::Box : emu::BusId::Card));
  m_.stop();
}

TEST_P(EepromTest, ReadEndingWithStopInsteadOfTheNinthClockLeavesTheSlaveIdle) {
  // The last byte is not acknowledged by a ninth clock: the master pulls the
  // data line low, raises the clock and releases the data line. The slave
  // samples an ACK on that rise and must take the STOP that follows.
  m_.start();
  ASSERT_TRUE(m_.write_byte(0xA0));
  ASSERT_TRUE(m_.write_byte(0x33));
  m_.start();
  ASSERT_TRUE(m_.write_byte(0xA1));
  m_.sda(true);
  uint8_t b = 0;
  for (int i = 0; i < 8; ++i) {
    m_.scl(true);
    b = static_cast<uint8_t>((b << 1) | (m_.read_sda() ? 1 : 0));
    m_.scl(false);
  }
  m_.sda(false);
  m_.scl(true);
  m_.sda(true);
  EXPECT_EQ(b, mem()[0x33]);
  const emu::SlaveState& s = bus().slaves[card_bus() ? 0 : 1];
  EXPECT_EQ(s.mode, emu::SlaveMode::Idle);
  EXPECT_EQ(s.sda_out, 1);
  EXPECT_TRUE(card_bus() ? emu::mrz400_card_lines(card_.s()).sda : emu::mrz400_box_lines(card_.s()).sda);
  auto r = m_.read_current(0xA0, 0, 1);  // the counter moved past the byte sent
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0], mem()[0x34]);
}

TEST_P(EepromTest, TransactionLogShowsConditionsBytesAndAcks) {
  emu::mrz400_reset_probes(card_.s());
  ASSERT_TRUE(m_.read(0xA0, 0x105, 2));
  const auto& log = bus().log;
  std::vector<std::pair<BusEventKind, int>> seen;
  for (uint32_t i = 0; i < log.size(); ++i) seen.emplace_back(log.at(i).kind, log.at(i).byte);
  const std::vector<std::pair<BusEventKind, int>> want{{BusEventKind::Start, 0},
                                                       {BusEventKind::Device, 0xA2},
                                                       {BusEventKind::Address, 0x05},
                                                       {BusEventKind::Start, 0},
                                                       {BusEventKind::Device, 0xA3},
                                                       {BusEventKind::DataRead, mem()[0x105]},
                                                       {BusEventKind::DataRead, mem()[0x106]},
                                                       {BusEventKind::Stop, 0}};
  EXPECT_EQ(seen, want);
  EXPECT_EQ(log.at(1).ack, 1);
  EXPECT_EQ(log.at(5).ack, 1);  // master acknowledged the first data byte
  EXPECT_EQ(log.at(6).ack, 0);  // and not the last
}

// --- Fault switches, one table

struct FaultCase {
  const char* name;
  void (*arm)(emu::SlaveFaults&);
  bool write_ok;      // page write of two bytes at 0x40 acknowledged throughout
  bool committed;     // the bytes landed in the memory
  bool read_ok;       // random read of two bytes at 0x40 acknowledged
  bool read_matches;  // ... and gives what the memory holds
};

const FaultCase kFaults[] = {
    {"none", [](emu::SlaveFaults&) {}, true, true, true, true},
    {"absent", [](emu::SlaveFaults& f) { f.absent = 1; }, false, false, false, false},
    {"nack_device_write_once", [](emu::SlaveFaults& f) { f.nack_device_write = FaultCount::once(); }, false, false,
     false, false},  // the read's dummy write is the second device write: it passes...
    {"nack_word_address", [](emu::SlaveFaults& f) { f.nack_word_address = FaultCount::persistent(); }, false, false,
     false, false},
    {"nack_data_1",
     [](emu::SlaveFaults& f) {
       f.nack_data = FaultCount::persistent();
       f.nack_data_index = 1;
     },
     false, false, true, true},
    {"nack_device_read", [](emu::SlaveFaults& f) { f.nack_device_read = FaultCount::persistent(); }, true, true, false,
     false},
    {"write_protect", [](emu::SlaveFaults& f) { f.write_protect = 1; }, true, false, true, true},
    {"flip_0x41",
     [](emu::SlaveFaults& f) {
       f.flips[0] = {0x41, 0x10, 0, FaultCount::once()};
     },
     true, true, true, false},
};

TEST_P(EepromTest, FaultTable) {
  for (const FaultCase& fc : kFaults) {
    SCOPED_TRACE(fc.name);
    Card card(opts());
    RefMaster m(card, GetParam().bus);
    m.idle();
    emu::SlaveFaults& f = card_bus() ? card.s().faults.card_eeprom : card.s().faults.box_eeprom;
    uint8_t* memory = card_bus() ? card.s().card_eeprom : card.s().box_eeprom;
    fc.arm(f);
    const std::vector<uint8_t> before = bytes(memory + 0x40, 2);
    const std::vector<uint8_t> data{static_cast<uint8_t>(~before[0]), static_cast<uint8_t>(~before[1])};
    EXPECT_EQ(m.write(0xA0, 0x40, data), fc.write_ok);
    card.advance_ms(10);
    EXPECT_EQ(bytes(memory + 0x40, 2), fc.committed ? data : before);
    if (std::string(fc.name) == "nack_device_write_once") {
      // The one-shot is spent: a second attempt succeeds.
      EXPECT_TRUE(m.read(0xA0, 0x40, 2));
      continue;
    }
    auto r = m.read(0xA0, 0x40, 2);
    EXPECT_EQ(r.has_value(), fc.read_ok);
    if (r) {
      EXPECT_EQ(*r == bytes(memory + 0x40, 2), fc.read_matches);
    }
  }
}

TEST_P(EepromTest, BusyOneShotNacksExactlyTheNextKDeviceBytes) {
  faults().nack_next_device_bytes = 7;
  EXPECT_EQ(m_.poll(0xA0, 100), 8);
  EXPECT_EQ(faults().nack_next_device_bytes, 0);
  EXPECT_EQ(m_.poll(0xA0, 1), 1);
}

TEST_P(EepromTest, LateAckAppearsOnTheNthReadOfTheAckSlot) {
  for (int n : {1, 5, 20, 21}) {
    SCOPED_TRACE(n);
    faults().late_ack_reads = n;
    m_.ack_polls = 20;
    emu::mrz400_reset_probes(card_.s());
    EXPECT_EQ(m_.read(0xA0, 0x10, 1).has_value(), n <= 20);
    ASSERT_GE(bus().log.size(), 2u);
    EXPECT_EQ(bus().log.at(1).kind, BusEventKind::Device);
    EXPECT_EQ(bus().log.at(1).ack, n <= 20 ? 1 : 0);
  }
}

TEST_P(EepromTest, SlowWriteCycleIsStillBusyAfterTheSettleTime) {
  emu::mrz400_set_write_cycle_ns(card_.s(), GetParam().bus, 15'000'000);
  ASSERT_TRUE(m_.write(0xA0, 0x50, {9}));
  settle();
  EXPECT_FALSE(m_.read(0xA0, 0x50, 1));
  card_.advance_ms(5);
  EXPECT_TRUE(m_.read(0xA0, 0x50, 1));
}

TEST_P(EepromTest, CompensatingFlipsKeepTheByteSum) {
  // Two flips that add and subtract one keep a block's sum but change its bytes.
  mem()[0x60] = 0x10;
  mem()[0x61] = 0x21;
  faults().flips[0] = {0x60, 0x01, 0, FaultCount::once()};
  faults().flips[1] = {0x61, 0x01, 0, FaultCount::once()};
  auto r = m_.read(0xA0, 0x60, 2);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<uint8_t>{0x11, 0x20}));
  r = m_.read(0xA0, 0x60, 2);  // one-shot: the next read is clean
  EXPECT_EQ(*r, (std::vector<uint8_t>{0x10, 0x21}));
}

INSTANTIATE_TEST_SUITE_P(Buses, EepromTest,
                         ::testing::Values(BusCase{"card", emu::BusId::Card}, BusCase{"box", emu::BusId::Box}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Line faults of the card bus

TEST(CardBusLines, FaultTable) {
  struct Case {
    const char* name;
    uint8_t emu::Mrz400Faults::*fault;
    bool acks;            // every acknowledge looks good
    uint16_t reg2_clear;  // bits of register 2 that read 0 with the lines released
    uint16_t reg0;
  };
  const Case cases[] = {
      // A low data line looks like an ACK everywhere and reads as zeros.
      {"sda_stuck_low", &emu::Mrz400Faults::card_sda_stuck_low, true, emu::kCtlSda, 0x0203},
      {"scl_stuck_low", &emu::Mrz400Faults::card_scl_stuck_low, false, emu::kCtlScl, 0x0203},
      // A dead card reads all ones, so the data line always reads high.
      {"dead_card", &emu::Mrz400Faults::dead_card, false, 0, 0xFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emu::Mrz400Options o;
    o.faults.*(c.fault) = 1;
    Card card(o);
    RefMaster m(card, emu::BusId::Card);
    m.idle();
    auto r = m.read(0xA0, 16, 4);
    EXPECT_EQ(r.has_value(), c.acks);
    if (r) {
      EXPECT_EQ(*r, (std::vector<uint8_t>{0, 0, 0, 0}));
    }
    EXPECT_EQ(card.s().card_bus.starts, 0u);  // no condition can be made
    EXPECT_EQ(card.rd(emu::kRegControl) & c.reg2_clear, 0);
    EXPECT_EQ(card.rd(emu::kRegVersion), c.reg0);
  }
}

}  // namespace

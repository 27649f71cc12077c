// Register semantics of the card model: map, status, start/stop, strobe,
// in-use bit, odd and out-of-range accesses, byte/dword lanes, serial DAC and
// the register self-test patterns.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "models_fixture.h"

namespace {

using emu_test::Card;

// Register that dac_load drives: bit 0 is the DAC clock, bit 1 its data and bit 2 its load line,
// as the loader toggles them; the loader keeps the other bits by read-modify-write.
constexpr uint32_t kAux = emu::kRegAux;

// --- Map: what a write leaves for the read-back

struct MapCase {
  // One row of the map: the word written at a byte offset on a fresh card, and the word that both
  // the bus read and mrz400_peek must then return.
  uint32_t offset;
  uint16_t write;
  uint16_t read;
};

TEST(Registers, PowerOnValuesAreZeroExceptTheVersion) {
  Card card;
  // Register 0 reads the fpga_version option, which is 0x0203 on this default card.
  EXPECT_EQ(card.rd(0x00), 0x0203);
  // Register 2 reads the two bus lines, which the zero latches pull low.
  for (uint32_t off = 0x02; off < 0x20; off += 2) EXPECT_EQ(card.rd(off), 0) << off;
}

TEST(Registers, ReadBackTable) {
  const MapCase cases[] = {
      {0x00, 0x0000, 0x0203},  // version: writes ignored
      {0x00, 0xFFFF, 0x0203}, {0x02, 0x0F0F, 0x0F0F},
      {0x02, 0xFFFF, 0xFFFF},  // bus lines released and nobody pulls them
      {0x04, 0xFFF0, 0x0000},  // status: upper bits and bit 0 ignored
      {0x06, 0xA5C3, 0xA5C3}, {0x08, 0xFFFF, 0xFFFF},
      {0x0A, 0x1234, 0x1234}, {0x0C, 0x8001, 0x8001},
      {0x0E, 0x0F0F, 0x0F0F}, {0x10, 0xF0F0, 0xF0F0},
      {0x12, 0x5555, 0x5555}, {0x14, 0xAAAA, 0xAAAA},
      {0x16, 0x0001, 0x0001}, {0x18, 0x8000, 0x8000},
      {0x1A, 0xFFFE, 0xFFFE}, {0x1C, 0xFFFF, 0xFFFF},  // bit 6 is the box line: released, pulled up
      {0x1C, 0x0040, 0x0000},                          // box data-out low pulls the line low; written bit 6 ignored
      {0x1C, 0xFFB7, 0xFFB7},                          // data-out low
      {0x1E, 0xFFFF, 0x7FFF},                          // 15-bit register
  };
  for (const MapCase& c : cases) {
    // Each row gets a fresh card, so the two rows for 0x00 and the three for 0x1C never see each
    // other's writes.
    Card card;
    card.wr(c.offset, c.write);
    EXPECT_EQ(card.rd(c.offset), c.read) << std::hex << c.offset << " " << c.write;
    // mrz400_peek has to return the same word as the bus read for every row.
    EXPECT_EQ(emu::mrz400_peek(card.s(), c.offset), c.read);
  }
  Card card;
  card.wr(0x00, 0);
  card.wr(0x00, 7);
  // Writes to the read-only version register are still counted in reg0_writes, here 2, and they
  // log no protocol error.
  EXPECT_EQ(card.s().counters.reg0_writes, 2u);
  EXPECT_TRUE(card.s().protocol_errors.empty());
}

TEST(Registers, VersionIsTheOption) {
  for (uint16_t v : {0x106, 0x107, 0x108, 0x1FF, 0x200, 0x202, 0x203}) {
    emu::Mrz400Options o;
    o.fpga_version = v;
    Card card(o);
    EXPECT_EQ(card.rd(0), v);
  }
}

TEST(Registers, ReadsOfRegisterZeroAreCounted) {
  Card card;
  for (int i = 0; i < 5; ++i) card.rd(0);
  card.rd(2);
  // Read counters are indexed by word, so offset 2 lands in slot 1.
  EXPECT_EQ(card.s().counters.reg_reads[0], 5u);
  EXPECT_EQ(card.s().counters.reg_reads[1], 1u);
  // The trace holds every access in order: five reads of offset 0, then the read of offset 2 as
  // the last entry.
  ASSERT_EQ(card.s().trace.size(), 6u);
  EXPECT_EQ(card.s().trace.back().offset, 2u);
  EXPECT_EQ(card.s().trace.back().kind, emu::AccessKind::Read);
  // reset_probes empties both the counters and the trace.
  emu::mrz400_reset_probes(card.s());
  EXPECT_EQ(card.s().counters.reg_reads[0], 0u);
  EXPECT_TRUE(card.s().trace.empty());
}

// --- Status, start and stop

TEST(Status, StartIsEdgeTriggeredStopLatchesScanEnded) {
  Card card;
  card.wr(2, 1);
  // A rising edge on bit 0 of register 2 starts the scan: status bit 0 is set and nothing is
  // latched yet.
  EXPECT_EQ(card.rd(4), 1);
  card.wr(2, 1);  // no edge: nothing changes
  EXPECT_EQ(card.rd(4), 1);
  card.wr(2, 0);
  // Dropping the start bit ends the scan: bit 0 clears and bit 1 latches, so status reads 2.
  EXPECT_EQ(card.rd(4), 2);
  card.wr(4, 0x0F);  // write-1-to-clear; bit 0 ignored
  EXPECT_EQ(card.rd(4), 0);
  card.wr(2, 1);  // the latched bit 1 does not block a restart
  EXPECT_TRUE(emu::mrz400_running(card.s()));
}

// One fault row: arm sets a single flag on the options before the card is built, and the two words
// are the status expected after the start write and after the stop write.
struct StatusFaultCase {
  const char* name;
  void (*arm)(emu::Mrz400Faults&);
  uint16_t after_start;
  uint16_t after_stop;
};

TEST(Status, FaultTable) {
  // stuck_running keeps bit 0 set after the stop, start_no_status hides bit 0 while running, busy
  // adds bit 2 to both words and bit3 adds bit 3.
  const StatusFaultCase cases[] = {
      {"none", [](emu::Mrz400Faults&) {}, 0x1, 0x2},
      {"stuck_running", [](emu::Mrz400Faults& f) { f.stuck_running = 1; }, 0x1, 0x1},
      {"start_no_status", [](emu::Mrz400Faults& f) { f.start_no_status = 1; }, 0x0, 0x2},
      {"busy", [](emu::Mrz400Faults& f) { f.status_busy = 1; }, 0x5, 0x6},
      {"bit3", [](emu::Mrz400Faults& f) { f.status_bit3 = 1; }, 0x9, 0xA},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emu::Mrz400Options o;
    c.arm(o.faults);
    Card card(o);
    card.wr(2, 1);
    EXPECT_EQ(card.rd(4), c.after_start);
    card.wr(2, 0);
    EXPECT_EQ(card.rd(4), c.after_stop);
    card.wr(4, 0xE);  // faults keep their bits set
    // Only bits 2 and 3 are compared after the clear, because those are the fault bits and they
    // stay set even though 0xE has just been written to clear them.
    EXPECT_EQ(card.rd(4) & 0xC, c.after_stop & 0xC);
  }
}

TEST(Status, UpperBitsComeFromTheOption) {
  emu::Mrz400Options o;
  o.status_upper = 0xABC;
  Card card(o);
  // status_upper lands in bits 4-15: 0xABC shifted left by four is 0xABC0, with the low four
  // status bits clear.
  EXPECT_EQ(card.rd(4), 0xABC0);
}

TEST(Status, FrameModelEndsAScanAfterTheFrameCounter) {
  emu::Mrz400Options o;
  o.frame_model = true;
  Card card(o);
  card.wr(emu::kRegFrameCounter, 3);
  card.wr(2, 1);
  // After two of the three frames set in the counter, the scan is still running.
  emu::mrz400_advance_frames(card.s(), 2, card.now);
  EXPECT_EQ(card.rd(4), 1);
  emu::mrz400_advance_frames(card.s(), 1, card.now);
  // The third frame ends the scan the same way a stop does: bit 0 off, bit 1 latched.
  EXPECT_EQ(card.rd(4), 2);
  card.wr(2, 1);  // start bit still set: no edge, no restart
  EXPECT_FALSE(emu::mrz400_running(card.s()));

  Card off;  // model off by default
  off.wr(emu::kRegFrameCounter, 1);
  off.wr(2, 1);
  // With the frame model off, 100 frames past a counter of 1 leave the scan running.
  emu::mrz400_advance_frames(off.s(), 100, off.now);
  EXPECT_TRUE(emu::mrz400_running(off.s()));
}

TEST(Strobe, RecordsTheParkPositionOnRisingEdgesWhileStopped) {
  Card card;
  // The park position comes from curve memory: X from word 0 and Y from kCurveYOffset.
  emu::mrz400_mem_write16(card.s(), 0, 0x1234, card.now);
  emu::mrz400_mem_write16(card.s(), emu::kCurveYOffset, 0x5678, card.now);
  card.wr(2, 0x0004);
  card.wr(2, 0x0004);  // no edge
  card.wr(2, 0x0000);
  // Only the first rising edge of bit 2 records a park; the repeated 0x0004 and the fall add
  // nothing.
  ASSERT_EQ(card.s().beam.size(), 1u);
  EXPECT_EQ(card.s().beam.back().x, 0x1234);
  EXPECT_EQ(card.s().beam.back().y, 0x5678);
  card.wr(2, 0x0001);  // running: strobes are not parks
  // 0x0005 is a rising edge of bit 2 while bit 0 keeps the scan running, so it adds no park.
  card.wr(2, 0x0005);
  EXPECT_EQ(card.s().beam.size(), 1u);
}

TEST(InUse, ClaimReleaseAndDelayedClaim) {
  Card card;
  EXPECT_FALSE(emu::mrz400_in_use(card.s()));
  emu::mrz400_claim_external(card.s());
  EXPECT_TRUE(emu::mrz400_in_use(card.s()));
  // The in-use state shows as kCtlInUse in register 2, whether a claim or a register write set it.
  EXPECT_EQ(card.rd(2) & emu::kCtlInUse, emu::kCtlInUse);
  emu::mrz400_release_external(card.s());
  EXPECT_EQ(card.rd(2) & emu::kCtlInUse, 0);
  card.wr(2, emu::kCtlInUse);  // an opener sets it: shared by all openers
  EXPECT_TRUE(emu::mrz400_in_use(card.s()));
  card.wr(2, 0);

  // The delayed claim counts register accesses: with 3, the first two reads still see the card
  // free and the third brings the claim in.
  card.s().faults.claim_after_accesses = 3;
  card.rd(2);
  card.rd(2);
  EXPECT_FALSE(emu::mrz400_in_use(card.s()));
  card.rd(2);
  EXPECT_TRUE(emu::mrz400_in_use(card.s()));
}

// --- Odd, out-of-range and narrow/wide accesses

struct BadAccess {
  // A refused access: the byte offset, the width in bytes, and the error kind the read must log
  // first.
  uint32_t offset;
  unsigned width;
  emu::ProtocolErrorKind kind;
};

TEST(Access, BadOffsetsAreProtocolErrorsReadAllOnesAndWriteNothing) {
  // A dword at 0x1E would reach byte 0x21, so it is out of range; 0xFFFFFFFE with width 4 is out
  // of range rather than wrapping; width 3 is rejected as a bad width.
  const BadAccess cases[] = {
      {0x1D, 2, emu::ProtocolErrorKind::RegOddOffset},         {0x01, 2, emu::ProtocolErrorKind::RegOddOffset},
      {0x20, 2, emu::ProtocolErrorKind::RegOutOfRange},        {0x100, 2, emu::ProtocolErrorKind::RegOutOfRange},
      {0x20, 1, emu::ProtocolErrorKind::RegOutOfRange},        {0x1E, 4, emu::ProtocolErrorKind::RegOutOfRange},
      {0x03, 4, emu::ProtocolErrorKind::RegUnalignedDword},    {0xFFFFFFFEu, 4, emu::ProtocolErrorKind::RegOutOfRange},
      {0xFFFFFFFFu, 1, emu::ProtocolErrorKind::RegOutOfRange}, {0x02, 3, emu::ProtocolErrorKind::RegBadWidth},
  };
  for (const BadAccess& c : cases) {
    Card card;
    // The 0x1C latch is set beforehand so that the final read shows the refused write left it
    // alone.
    card.wr(0x1C, 0x0100);
    // The read must return all ones at the access width: 0xFF for a byte, 0xFFFF for a word, and
    // 0xFFFFFFFF for a dword or the bad width 3.
    const uint32_t ones = c.width == 1 ? 0xFF : c.width == 2 ? 0xFFFF : 0xFFFFFFFF;
    EXPECT_EQ(emu::mrz400_reg_read_width(card.s(), c.offset, c.width, 0), ones) << c.offset;
    emu::mrz400_reg_write_width(card.s(), c.offset, c.width, 0, 0);
    // Each refused access logs exactly one error, the read's first and then the write's.
    ASSERT_EQ(card.s().protocol_errors.size(), 2u) << c.offset;
    EXPECT_EQ(card.s().protocol_errors.at(0).kind, c.kind);
    EXPECT_EQ(card.s().protocol_errors.at(1).access, emu::AccessKind::Write);
    EXPECT_EQ(card.rd(0x1C), 0x0100);  // data-out low: box line low
  }
}

TEST(Access, BytesAndDwordsMapOntoTheWordRegisters) {
  Card card;
  card.wr(0x06, 0x1234);
  card.wr(0x08, 0xABCD);
  // Byte lanes are little-endian: offset 0x06 gives the low byte of register 0x06 and 0x07 gives
  // its high byte.
  EXPECT_EQ(emu::mrz400_reg_read8(card.s(), 0x06, 0), 0x34);
  EXPECT_EQ(emu::mrz400_reg_read8(card.s(), 0x07, 0), 0x12);
  // A dword at 0x06 joins two registers with 0x08 in the upper half: 0xABCD << 16 | 0x1234.
  EXPECT_EQ(emu::mrz400_reg_read32(card.s(), 0x06, 0), 0xABCD1234u);
  emu::mrz400_reg_write8(card.s(), 0x1D, 0xC0, 0);  // high byte of 0x1C only
  // The latch is checked rather than rd, because a read of 0x1C also reflects the box line on bit
  // 6.
  EXPECT_EQ(emu::mrz400_latch(card.s(), 0x1C), 0xC000);
  emu::mrz400_reg_write32(card.s(), 0x0A, 0x55556666u, 0);
  EXPECT_EQ(card.rd(0x0A), 0x6666);
  EXPECT_EQ(card.rd(0x0C), 0x5555);
  EXPECT_TRUE(card.s().protocol_errors.empty());
  // Five accesses were narrow or wide: two byte reads, one dword read, one byte write and one
  // dword write.
  EXPECT_EQ(card.s().counters.narrow_wide_accesses, 5u);
}

TEST(Faults, StuckBitsAndDeadCard) {
  emu::Mrz400Options o;
  o.faults.reg_stuck0[0x06 / 2] = 0x0001;
  o.faults.reg_stuck1[0x06 / 2] = 0x8000;
  Card card(o);
  card.wr(0x06, 0x0001);
  // stuck0 forces bit 0 to 0 and stuck1 forces bit 15 to 1, so a write of 0x0001 reads back 0x8000
  // and 0x7FFE reads back 0xFFFE.
  EXPECT_EQ(card.rd(0x06), 0x8000);
  card.wr(0x06, 0x7FFE);
  EXPECT_EQ(card.rd(0x06), 0xFFFE);

  emu::Mrz400Options d;
  d.faults.dead_card = 1;
  Card dead(d);
  dead.wr(0x06, 0x1234);
  // A dead card reads all ones at every register, the version register included.
  for (uint32_t off = 0; off < 0x20; off += 2) EXPECT_EQ(dead.rd(off), 0xFFFF);
  dead.s().faults.dead_card = 0;  // the write went nowhere
  EXPECT_EQ(dead.rd(0x06), 0);
}

// --- Serial DAC

// The loader as the library drives it: read-modify-write of 0x1C.
void dac_load(Card& card, unsigned channel, uint8_t value) {
  // The loader keeps every other bit of the register and starts with clock, data and load low.
  const uint16_t r = static_cast<uint16_t>(card.rd(kAux) & ~7);
  card.wr(kAux, r);
  // One bit: the data is set while the clock is low, then the clock rises and falls, so the data
  // never changes on the rising edge.
  auto shift = [&](bool b) {
    const uint16_t t = static_cast<uint16_t>(r | (b ? 2 : 0));
    card.wr(kAux, t);
    card.wr(kAux, t | 1);
    card.wr(kAux, t);
  };
  // Four channel bits go out LSB first, then eight value bits MSB first, twelve bits in all,
  // followed by a load pulse on bit 2.
  for (int i = 0; i < 4; ++i) shift((channel >> i) & 1);
  for (int i = 7; i >= 0; --i) shift((value >> i) & 1);
  card.wr(kAux, r | 4);
  card.wr(kAux, r);
}

TEST(Dac, LoadDecodesChannelLsbFirstAndValueMsbFirst) {
  Card card;
  // Bits outside 0-2 are set beforehand to show that the loads keep them.
  card.wr(kAux, 0xC108);
  dac_load(card, 8, 0xA5);
  dac_load(card, 10, 0x3C);
  EXPECT_EQ(emu::mrz400_dac_channel(card.s(), 8), 0xA5);
  EXPECT_EQ(emu::mrz400_dac_channel(card.s(), 10), 0x3C);
  ASSERT_EQ(card.s().dac_loads.size(), 2u);
  // A full load is twelve bits: four of channel and eight of value.
  EXPECT_EQ(card.s().dac_loads.at(0).bits, 12);
  EXPECT_FALSE(card.s().dac_loads.at(0).malformed);
  EXPECT_EQ(emu::mrz400_latch(card.s(), kAux), 0xC108);  // other bits kept, DAC lines low
  EXPECT_EQ(emu::mrz400_last_good_dac_load(card.s())->channel, 10);
}

TEST(Dac, ShiftRegisterPersistsAndShortLoadsAreMalformed) {
  Card card;
  dac_load(card, 3, 0x81);
  // Two more bits, then a load: the last twelve bits are decoded.
  card.wr(kAux, 2);
  card.wr(kAux, 3);
  card.wr(kAux, 0);
  card.wr(kAux, 1);
  card.wr(kAux, 0);
  card.wr(kAux, 4);
  ASSERT_EQ(card.s().dac_loads.size(), 2u);
  const emu::DacLoad& l = card.s().dac_loads.back();
  EXPECT_TRUE(l.malformed);
  // bits counts only the two shifts since the previous load, which is why this load is malformed.
  EXPECT_EQ(l.bits, 2);
  // Previous 12 bits 1100 10000001 (channel 3 LSB first, 0x81) shifted by "1","0".
  EXPECT_EQ(l.value, 0x06);
  EXPECT_EQ(l.channel, 0x4);
  EXPECT_EQ(emu::mrz400_last_good_dac_load(card.s())->channel, 3);
}

TEST(Dac, ClockRiseComesAfterTheDataChangeAndLoadComesLast) {
  Card card;
  // Eleven clock rises, each with data 0.
  for (int i = 0; i < 11; ++i) {
    card.wr(kAux, 0);
    card.wr(kAux, 1);
  }
  // One write: data 1, clock rise, load rise. The new bit is shifted with the
  // new data and is the twelfth bit of the load.
  card.wr(kAux, 0);
  card.wr(kAux, 7);
  ASSERT_EQ(card.s().dac_loads.size(), 1u);
  EXPECT_EQ(card.s().dac_loads.back().bits, 12);
  // Eleven zeros and then the final 1 give channel 0 and value 0x01.
  EXPECT_EQ(card.s().dac_loads.back().value, 0x01);
  // A clock fall with a data change in one write shifts nothing.
  card.wr(kAux, 1);
  card.wr(kAux, 2);
  EXPECT_EQ(card.s().dac.bits_since_load, 0);
  // The next clock rise shifts exactly one bit.
  card.wr(kAux, 3);
  EXPECT_EQ(card.s().dac.bits_since_load, 1);
}

// --- The register self test as the library runs it

struct RegEntry {
  // A register the self test walks, with the mask of bits it expects to read back.
  uint32_t offset;
  uint16_t mask;
};

std::vector<RegEntry> regtest_entries(uint16_t fpga) {
  // Register 2 is masked to 0xF2E7, and each of the eleven registers from 0x06 to 0x1A keeps all
  // sixteen bits.
  std::vector<RegEntry> e{{0x02, 0xF2E7}};
  for (uint32_t off = 0x06; off <= 0x1A; off += 2) e.push_back({off, 0xFFFF});
  // 0x1C joins from version 0x108 with a mask that widens at 0x200 and again at 0x203; 0x1E joins
  // at 0x200 with its fifteen bits. For 0x1FF this gives thirteen entries, with mask 0x0007 on
  // 0x1C.
  if (fpga >= 0x108)
    e.push_back({0x1C, static_cast<uint16_t>(fpga >= 0x203 ? 0x3707 : fpga >= 0x200 ? 0x0707 : 0x0007)});
  if (fpga >= 0x200) e.push_back({0x1E, 0x7FFF});
  return e;
}

std::vector<uint16_t> regtest_patterns() {
  // Sixteen walking ones, all ones, sixteen walking zeros, the two alternating patterns and zero
  // make 36 patterns, and the last one leaves the register clear.
  std::vector<uint16_t> p;
  for (int i = 0; i < 16; ++i) p.push_back(static_cast<uint16_t>(1u << i));
  p.push_back(0xFFFF);
  for (int i = 0; i < 16; ++i) p.push_back(static_cast<uint16_t>(~(1u << i)));
  p.push_back(0x5555);
  p.push_back(0xAAAA);
  p.push_back(0x0000);
  return p;
}

class RegisterSelfTest : public ::testing::TestWithParam<uint16_t> {};

TEST_P(RegisterSelfTest, EveryPatternReadsBackAndTheEepromNeverAnswers) {
  emu::Mrz400Options o;
  o.fpga_version = GetParam();
  Card card(o);
  card.wr(kAux, 0xC000);  // bits 14-15 as module init leaves them
  emu::mrz400_claim_external(card.s());
  card.wr(0, 0);
  const auto patterns = regtest_patterns();
  ASSERT_EQ(patterns.size(), 36u);
  for (const RegEntry& e : regtest_entries(GetParam())) {
    for (uint16_t p : patterns) {
      const uint16_t v = p & e.mask;
      card.wr(e.offset, v);
      EXPECT_EQ(card.rd(e.offset) & e.mask, v) << std::hex << e.offset << " " << p;
      // No pattern makes slave 0 on the card bus pull its data line low or reach its acknowledge
      // slot.
      EXPECT_EQ(card.s().card_bus.slaves[0].sda_out, 1);
      EXPECT_NE(card.s().card_bus.slaves[0].mode, emu::SlaveMode::AckSlot);
    }
    // The final zero pattern leaves each register's masked bits clear.
    EXPECT_EQ(card.rd(e.offset) & e.mask, 0);
  }
  EXPECT_TRUE(card.s().protocol_errors.empty());
  // The walk's zero written to register 2 leaves in-use clear, even though an external claim was
  // made before the walk.
  EXPECT_FALSE(emu::mrz400_in_use(card.s()));
  EXPECT_EQ(card.s().counters.write_cycles, 0u);
  // Only the walk over 0x1C touches the DAC: three malformed one-bit loads.
  const uint32_t want_loads = GetParam() >= 0x108 ? 3 : 0;
  ASSERT_EQ(card.s().dac_loads.size(), want_loads);
  for (uint32_t i = 0; i < want_loads; ++i) {
    EXPECT_TRUE(card.s().dac_loads.at(i).malformed);
    EXPECT_EQ(card.s().dac_loads.at(i).bits, 1);
  }
  if (GetParam() >= 0x108) {
    // Bits 14-15 set before the walk are gone, cleared by the zero pattern on 0x1C.
    EXPECT_EQ(emu::mrz400_latch(card.s(), kAux) & 0xC000, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(FpgaVersions, RegisterSelfTest,
                         ::testing::Values(0x106, 0x107, 0x108, 0x1FF, 0x200, 0x202, 0x203), [](const auto& info) {
                           // Names look like v1FF for version 0x1FF; 16 bytes hold any 16-bit
                           // value in this form.
                           char name[16];
                           std::snprintf(name, sizeof name, "v%X", static_cast<unsigned>(info.param));
                           return std::string(name);
                         });

TEST(RegisterSelfTestFaults, CardBusLineStuckLowFailsEntryZero) {
  struct Case {
    const char* name;
    uint8_t emu::Mrz400Faults::*line;
    uint16_t first_failing_pattern;
  };
  const Case cases[] = {{"sda", &emu::Mrz400Faults::card_sda_stuck_low, 0x4000},
                        {"scl", &emu::Mrz400Faults::card_scl_stuck_low, 0x8000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emu::Mrz400Options o;
    o.faults.*(c.line) = 1;
    Card card(o);
    uint16_t first = 0;
    for (uint16_t p : regtest_patterns()) {
      // Only register 2 is walked, using the self test's mask.
      const uint16_t v = p & 0xF2E7;
      card.wr(2, v);
      if ((card.rd(2) & 0xF2E7) != v) {
        first = p;
        break;
      }
    }
    // Walking ones reach the stuck bit first: a stuck data line fails on bit 14, so 0x4000 is the
    // first failure, and a stuck clock line fails on bit 15, so 0x8000. A zero here would mean no
    // pattern failed.
    EXPECT_EQ(first, c.first_failing_pattern);
  }
}

}  // namespace

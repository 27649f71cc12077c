// The PLX bridge models: the Microwire EEPROM on its pins, and the bridges'
// registers, configuration space and local bus.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "emulator/models/plx_bridge.h"

namespace {

using emu::MicrowireKind;
using emu::MwOp;

constexpr int64_t kTwr = emu::kDefaultWriteCycleNs;

// Drives the EEPROM's pins as a bridge would, on a clock of its own: every
// pin change takes 1 us.
struct Wire {
  explicit Wire(MicrowireKind kind) {
    emu::microwire_init(m, kind);
    for (uint32_t i = 0; i < 256; ++i) m.mem[i] = static_cast<uint16_t>(0x1000 + i);
  }
  void pins(bool cs, bool sk) {
    now += 1000;
    emu::microwire_pins(m, cs, sk, di, now);
  }
  void select(bool on) { pins(on, false); }
  void bit(int b) {
    di = b != 0;
    pins(m.cs != 0, false);
    pins(m.cs != 0, true);
    pins(m.cs != 0, false);
  }
  void bits(const std::string& s) {
    for (char c : s) bit(c == '1');
  }
  // One whole command in a selection of its own.
  void command(const std::string& s) {
    select(true);
    bits(s);
    select(false);
  }
  bool sample() const { return emu::microwire_sample(m, now); }
  uint16_t read_word() {
    uint16_t w = 0;
    for (int i = 0; i < 16; ++i) {
      bit(di);
      w = static_cast<uint16_t>(w << 1 | (sample() ? 1 : 0));
    }
    return w;
  }
  void wait(int64_t ns) { now += ns; }
  const emu::MwCommand& last() const { return m.log.back(); }
  emu::MicrowireState m{};
  bool di = false;
  int64_t now = 0;
};

// Enable and disable: the two top address bits, then don't-cares to the
// part's full address length.
std::string Ewen(unsigned address_bits) { return "10011" + std::string(address_bits - 2, '0'); }
std::string Ewds(unsigned address_bits) { return "10000" + std::string(address_bits - 2, '0'); }

TEST(Microwire, ReadStartsOnTheFirstOneAndStreamsWords) {
  Wire w(MicrowireKind::C46);
  w.bits("1");  // clocks while deselected are ignored
  w.select(true);
  w.bits("000110");          // leading zeros, start, READ
  w.bits("111110");          // address 62
  EXPECT_FALSE(w.sample());  // the dummy 0
  EXPECT_EQ(w.read_word(), 0x103E);
  EXPECT_EQ(w.read_word(), 0x103F);
  EXPECT_EQ(w.read_word(), 0x1000);  // wraps at the end of the device
  w.select(false);
  EXPECT_TRUE(w.sample());  // released: pulled up
  ASSERT_EQ(w.m.log.size(), 1u);
  EXPECT_EQ(w.last().op, MwOp::Read);
  EXPECT_EQ(w.last().address, 62);
  EXPECT_EQ(w.last().data, 3);
  EXPECT_EQ(std::string(w.last().bits).substr(0, 9), "110111110");
}

// Every part takes a command only with all of its address bits: a 93C46 has
// 6, a 93C56 (whose top bit is a don't-care) and a 93C66 have 8.
TEST(Microwire, CommandsNeedTheFullAddressLengthOfThePart) {
  struct Case {
    MicrowireKind kind;
    unsigned address_bits;
    uint16_t words;
  };
  for (const Case& c :
       {Case{MicrowireKind::C46, 6, 64}, Case{MicrowireKind::C56, 8, 128}, Case{MicrowireKind::C66, 8, 256}}) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    Wire w(c.kind);
    EXPECT_EQ(w.m.addr_bits, c.address_bits);
    EXPECT_EQ(w.m.words, c.words);
    // One bit short: nothing happens.
    w.command(Ewen(c.address_bits).substr(0, 2 + c.address_bits));
    EXPECT_EQ(w.last().op, MwOp::Incomplete);
    EXPECT_EQ(w.m.write_enabled, 0u);
    if (c.address_bits == 8) {
      w.command(Ewen(6));  // the 93C46's enable on a part with 8 address bits
      EXPECT_EQ(w.last().op, MwOp::Incomplete);
      EXPECT_EQ(w.m.write_enabled, 0u);
    }
    w.command(Ewen(c.address_bits) + "1111");  // surplus clocks are ignored
    EXPECT_EQ(w.last().op, MwOp::Ewen);
    EXPECT_EQ(w.m.write_enabled, 1u);
    // A write cut short programs nothing.
    const std::string address = std::string(c.address_bits - 1, '0') + "1";
    w.command("101" + address + "101010111100110");
    EXPECT_EQ(w.last().op, MwOp::Incomplete);
    EXPECT_EQ(w.m.mem[1], 0x1001);
    EXPECT_EQ(w.m.programs, 0u);
    w.command("101" + address + "1010101111001101");
    EXPECT_EQ(w.last().op, MwOp::Write);
    EXPECT_EQ(w.m.mem[1], 0xABCD);
    w.wait(kTwr);
    w.command(Ewds(c.address_bits).substr(0, 2 + c.address_bits));
    EXPECT_EQ(w.m.write_enabled, 1u);
    w.command(Ewds(c.address_bits));
    EXPECT_EQ(w.last().op, MwOp::Ewds);
    EXPECT_EQ(w.m.write_enabled, 0u);
  }
}

TEST(Microwire, WritesNeedEnableAndProgramWhenSelectDrops) {
  Wire w(MicrowireKind::C56);
  w.command(
      "101"
      "00000101"
      "1010101111001101");  // WRITE word 5 while disabled
  EXPECT_EQ(w.m.mem[5], 0x1005);
  EXPECT_EQ(w.last().op, MwOp::Write);
  EXPECT_EQ(w.last().accepted, 0);
  EXPECT_EQ(w.m.programs, 0u);

  w.command(Ewen(8));
  w.select(true);
  w.bits(
      "101"
      "10000101"
      "1010101111001101"
      "0000");                    // word 0x85 of 128 -> 5; surplus clocks ignored
  EXPECT_EQ(w.m.mem[5], 0x1005);  // not before select drops
  w.select(false);
  EXPECT_EQ(w.m.mem[5], 0xABCD);
  EXPECT_EQ(w.last().accepted, 1);
  EXPECT_EQ(w.last().address, 5);
  w.wait(kTwr);

  w.command(
      "111"
      "00000101");  // ERASE
  EXPECT_EQ(w.last().op, MwOp::Erase);
  EXPECT_EQ(w.m.mem[5], 0xFFFF);
  w.wait(kTwr);
  w.command(
      "100"
      "01000000"
      "0101010101010101");  // WRAL
  EXPECT_EQ(w.last().op, MwOp::Wral);
  EXPECT_EQ(w.m.mem[0], 0x5555);
  EXPECT_EQ(w.m.mem[127], 0x5555);
  EXPECT_EQ(w.m.mem[128], 0x1080);  // beyond the part
  w.wait(kTwr);
  w.command(
      "100"
      "10000000");  // ERAL
  EXPECT_EQ(w.last().op, MwOp::Eral);
  EXPECT_EQ(w.m.mem[64], 0xFFFF);
  EXPECT_EQ(w.m.programs, 4u);
}

// While a word programs the part takes no command: selected, it shows busy
// on DO until the write-cycle time has passed, then ready; a command whose
// start bit comes after that runs, even in the same selection.
TEST(Microwire, BusyUntilTheWriteCycleHasPassed) {
  Wire w(MicrowireKind::C46);
  w.command(Ewen(6));
  w.command(
      "101"
      "000001"
      "0000000000000001");
  const int64_t programmed = w.now;
  w.select(true);
  EXPECT_FALSE(w.sample());  // busy
  w.bits(Ewds(6));           // lost
  w.select(false);
  EXPECT_TRUE(w.sample());  // released
  EXPECT_EQ(w.last().op, MwOp::Ignored);
  EXPECT_STREQ(w.last().bits, Ewds(6).c_str());
  EXPECT_EQ(w.m.write_enabled, 1u);
  w.command(
      "101"
      "000010"
      "0000000000000010");  // a second word without waiting: lost
  EXPECT_EQ(w.last().op, MwOp::Ignored);
  EXPECT_EQ(w.m.mem[2], 0x1002);

  w.select(true);
  w.wait(programmed + kTwr - w.now - 2000);
  EXPECT_FALSE(w.sample());
  w.wait(2000);
  EXPECT_TRUE(w.sample());  // ready
  w.bits("0" + Ewds(6));
  w.select(false);
  EXPECT_EQ(w.last().op, MwOp::Ewds);
  EXPECT_EQ(w.m.write_enabled, 0u);
  EXPECT_EQ(w.m.programs, 1u);
}

TEST(Microwire, BusyForeverAndAClockOfAnotherProcess) {
  Wire stuck(MicrowireKind::C46);
  stuck.m.busy_forever = 1;
  stuck.select(true);
  EXPECT_TRUE(stuck.sample());  // no programming yet
  stuck.select(false);
  stuck.command(Ewen(6));
  stuck.command(
      "111"
      "000001");
  stuck.select(true);
  stuck.wait(3'600'000'000'000);
  EXPECT_FALSE(stuck.sample());

  // An end stamped more than a write cycle ahead of this clock came from
  // another process's clock: the programming is over.
  Wire w(MicrowireKind::C46);
  w.select(true);
  w.m.busy_until_ns = w.now + kTwr + 1;
  EXPECT_TRUE(w.sample());
  w.m.busy_until_ns = w.now + kTwr;
  EXPECT_FALSE(w.sample());
}

TEST(Microwire, SharedDataPinReadsDataInAndDataOut) {
  Wire w(MicrowireKind::C46);
  w.m.shared_data_pin = 1;
  w.select(true);
  w.bits(
      "110"
      "000010");  // word 2, last address bit 0: data in stays low
  EXPECT_EQ(w.read_word(), 0);
  w.select(false);
  w.select(true);
  w.bits(
      "110"
      "000010");
  w.di = true;
  EXPECT_EQ(w.read_word(), 0x1002);
}

// ---- Bridges ----------------------------------------------------------------------------

struct Bridge {
  explicit Bridge(emu::PlxChip chip, MicrowireKind eeprom = MicrowireKind::C56) {
    emu::PlxBridgeOptions o;
    o.chip = chip;
    o.eeprom = eeprom;
    o.has_image = true;
    for (uint32_t i = 0; i < 256; ++i) o.image[i] = static_cast<uint16_t>(i);
    emu::plx_power_on(*st, config, o);
  }
  uint32_t cfg32(uint32_t off) const {
    uint32_t v;
    std::memcpy(&v, config + off, 4);
    return v;
  }
  void cfg_write(uint32_t off, uint32_t v, uint32_t bytes) {
    uint8_t in[4];
    std::memcpy(in, &v, 4);
    emu::plx_config_write(*st, config, off, in, bytes);
  }
  std::unique_ptr<emu::PlxBridgeState> st = std::make_unique<emu::PlxBridgeState>();
  uint8_t config[256] = {};
};

TEST(PlxBridge, ConfigurationSpaceOfA9054) {
  Bridge b(emu::PlxChip::P9054);
  EXPECT_EQ(b.cfg32(0), 0x905410B5u);
  EXPECT_EQ(b.config[0x34], 0x40);
  EXPECT_EQ(b.config[0x41], 0x48);
  EXPECT_EQ(b.config[0x49], 0x4C);
  EXPECT_EQ(b.config[0x4D], 0x00);
  b.cfg_write(0x40, 0xFFFFFFFF, 4);  // the chain is read-only
  EXPECT_EQ(b.config[0x41], 0x48);
  b.config[0x06] = 0xFF;
  b.config[0x07] = 0xFF;
  b.cfg_write(0x04, 0xFFFF0000, 4);  // status: only bits 11-14 clear by writing ones
  EXPECT_EQ(b.cfg32(0x04) >> 16, 0x87FFu);

  // VPD: a read sets the flag with the data; a write clears it.
  b.cfg_write(0x4E, 0x0008, 2);
  EXPECT_EQ(b.config[0x4F] & 0x80, 0x80);
  EXPECT_EQ(b.cfg32(0x50), 0x00040005u);
  b.st->regs[emu::kP54ProtArea] = 0x04;  // boundary at byte 0x10
  b.cfg_write(0x50, 0x12345678, 4);
  b.cfg_write(0x4E, 0x800C, 2);  // below the boundary: ignored
  EXPECT_EQ(b.config[0x4F] & 0x80, 0);
  EXPECT_EQ(b.st->eeprom.mem[6], 6);
  b.cfg_write(0x4E, 0x8010, 2);
  EXPECT_EQ(b.st->eeprom.mem[8], 0x1234);
  EXPECT_EQ(b.st->eeprom.mem[9], 0x5678);

  Bridge t(emu::PlxChip::P9050);
  EXPECT_EQ(t.config[0x34], 0);  // no capabilities
}

TEST(PlxBridge, CntrlResetAndReload) {
  Bridge b(emu::PlxChip::P9054);
  const uint32_t present = static_cast<uint32_t>(emu::plx_reg_read(*b.st, emu::kP54Cntrl, 4));
  EXPECT_EQ(present & (emu::kCntrlPresent | emu::kCntrlDataOut), emu::kCntrlPresent | emu::kCntrlDataOut);
  // Reloaded at power-on: register 0x40 from EEPROM bytes 0x30-0x33.
  EXPECT_EQ(emu::plx_reg_read(*b.st, 0x40, 4), 0x00180019u);
  emu::plx_reg_write(*b.st, b.config, 0x40, 4, 0xAAAAAAAA);
  emu::plx_reg_write(*b.st, b.config, 0x00, 4, 0x12345678);
  emu::plx_reg_write(*b.st, b.config, emu::kP54Cntrl, 4, emu::kCntrlReset);
  EXPECT_EQ(emu::plx_reg_read(*b.st, 0x00, 4), 0xFFF00000u);  // default range
  EXPECT_EQ(emu::plx_reg_read(*b.st, 0x40, 4), 0u);
  emu::plx_reg_write(*b.st, b.config, emu::kP54Cntrl, 4, emu::kCntrlReload);
  EXPECT_EQ(emu::plx_reg_read(*b.st, 0x40, 4), 0x00180019u);

  Bridge none(emu::PlxChip::P9050, MicrowireKind::None);
  const uint32_t absent = static_cast<uint32_t>(emu::plx_reg_read(*none.st, emu::kP50Cntrl, 4));
  EXPECT_EQ(absent & (emu::kCntrlPresent | emu::kCntrlDataOut), emu::kCntrlDataOut);
}

TEST(PlxBridge, LocalSpacesMapOntoTheLocalRam) {
  Bridge b(emu::PlxChip::P9050);
  // Space 3 (local 1), a 1 MB window: the base keeps address bits 20 up.
  emu::plx_reg_write(*b.st, b.config, emu::kP50Las0ba + 4, 4, 0x00230001);
  emu::plx_local_write(*b.st, 1, 0x4567, 4, 0xCAFEBABE);
  EXPECT_EQ(b.st->last_local_address, 0x00204567u);
  EXPECT_EQ(emu::plx_local_read(*b.st, 1, 0x4567, 2), 0xBABEu);
  emu::plx_reg_write(*b.st, b.config, emu::kP50Las0ba + 4, 4, 0x00230000);  // disabled
  EXPECT_EQ(emu::plx_local_read(*b.st, 1, 0x4567, 2), 0xFFFFu);
  emu::plx_local_write(*b.st, 1, 0x4567, 1, 0);
  EXPECT_EQ(b.st->local_ram[0x04567], 0xBE);
}

}  // namespace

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

// Drives the EEPROM's pins as a bridge would.
struct Wire {
  explicit Wire(MicrowireKind kind) {
    emu::microwire_init(m, kind);
    for (uint32_t i = 0; i < 256; ++i) m.mem[i] = static_cast<uint16_t>(0x1000 + i);
  }
  void select(bool on) { emu::microwire_pins(m, on, false, di); }
  void bit(int b) {
    di = b != 0;
    emu::microwire_pins(m, m.cs != 0, false, di);
    emu::microwire_pins(m, m.cs != 0, true, di);
    emu::microwire_pins(m, m.cs != 0, false, di);
  }
  void bits(const std::string& s) {
    for (char c : s) bit(c == '1');
  }
  uint16_t read_word() {
    uint16_t w = 0;
    for (int i = 0; i < 16; ++i) {
      bit(di);
      w = static_cast<uint16_t>(w << 1 | (emu::microwire_sample(m) ? 1 : 0));
    }
    return w;
  }
  const emu::MwCommand& last() const { return m.log.back(); }
  emu::MicrowireState m{};
  bool di = false;
};

TEST(Microwire, ReadStartsOnTheFirstOneAndStreamsWords) {
  Wire w(MicrowireKind::C46);
  w.bits("1");  // clocks while deselected are ignored
  w.select(true);
  w.bits("000110");  // leading zeros, start, READ
  w.bits("111110");  // address 62
  EXPECT_FALSE(emu::microwire_sample(w.m));  // the dummy 0
  EXPECT_EQ(w.read_word(), 0x103E);
  EXPECT_EQ(w.read_word(), 0x103F);
  EXPECT_EQ(w.read_word(), 0x1000);  // wraps at the end of the device
  w.select(false);
  EXPECT_TRUE(emu::microwire_sample(w.m));  // released: pulled up
  ASSERT_EQ(w.m.log.size(), 1u);
  EXPECT_EQ(w.last().op, MwOp::Read);
  EXPECT_EQ(w.last().address, 62);
  EXPECT_EQ(w.last().data, 3);
  EXPECT_EQ(std::string(w.last().bits).substr(0, 9), "110111110");
}

TEST(Microwire, WritesNeedEnableAndProgramWhenSelectDrops) {
  Wire w(MicrowireKind::C56);
  w.select(true);
  w.bits("101" "00000101" "1010101111001101");  // WRITE word 5 while disabled
  w.select(false);
  EXPECT_EQ(w.m.mem[5], 0x1005);
  EXPECT_EQ(w.last().op, MwOp::Write);
  EXPECT_EQ(w.last().accepted, 0);

  w.select(true);
  w.bits("100110000");  // EWEN: the two high address bits decide; the rest are don't-care
  w.select(false);
  EXPECT_EQ(w.last().op, MwOp::Ewen);
  w.select(true);
  w.bits("101" "10000101" "1010101111001101" "0000");  // word 0x85 of 128 -> 5; surplus clocks ignored
  EXPECT_EQ(w.m.mem[5], 0x1005);  // not before select drops
  w.select(false);
  EXPECT_EQ(w.m.mem[5], 0xABCD);
  EXPECT_EQ(w.last().accepted, 1);
  EXPECT_EQ(w.last().address, 5);

  w.select(true);
  w.bits("10000000000");  // EWDS
  w.select(false);
  EXPECT_EQ(w.last().op, MwOp::Ewds);
  EXPECT_EQ(w.m.write_enabled, 0u);

  w.select(true);
  w.bits("1010");  // cut short
  w.select(false);
  EXPECT_EQ(w.last().op, MwOp::Incomplete);
}

TEST(Microwire, ReadyBusyAfterAWrite) {
  for (int polls : {0, 3, -1}) {
    SCOPED_TRACE(polls);
    Wire w(MicrowireKind::C46);
    w.m.busy_polls = polls < 0 ? 0 : static_cast<uint32_t>(polls);
    w.m.busy_forever = polls < 0 ? 1 : 0;
    w.select(true);
    w.bits("100110000");
    w.select(false);
    w.select(true);
    w.bits("101" "000001" "0000000000000001");
    w.select(false);
    w.select(true);
    const int shown = polls < 0 ? 50 : polls;
    for (int i = 0; i < shown; ++i) EXPECT_FALSE(emu::microwire_sample(w.m)) << i;
    if (polls >= 0) {
      EXPECT_TRUE(emu::microwire_sample(w.m));
    }
    // A start bit ends the status display; commands are still decoded.
    w.bits("100000000");
    w.select(false);
    EXPECT_EQ(w.last().op, MwOp::Ewds);
  }
}

TEST(Microwire, SharedDataPinReadsDataInAndDataOut) {
  Wire w(MicrowireKind::C46);
  w.m.shared_data_pin = 1;
  w.select(true);
  w.bits("110" "000010");  // word 2, last address bit 0: data in stays low
  EXPECT_EQ(w.read_word(), 0);
  w.select(false);
  w.select(true);
  w.bits("110" "000010");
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

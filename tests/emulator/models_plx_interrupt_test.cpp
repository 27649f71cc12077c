// The interrupt line of the PLX bridge models: which register states drive
// it, which bits the PCI side cannot write, and how it is acknowledged.
#include <gtest/gtest.h>

#include <memory>

#include "emulator/models/plx_bridge.h"

namespace {

using emu::PlxChip;

// The bridge has no EEPROM. The 256-byte configuration array is handed to power-on and to every
// register write.
struct Bridge {
  explicit Bridge(PlxChip chip) {
    emu::PlxBridgeOptions o;
    o.chip = chip;
    o.eeprom = emu::MicrowireKind::None;
    emu::plx_power_on(*st, config, o);
  }
  uint32_t reg(uint32_t offset) { return static_cast<uint32_t>(emu::plx_reg_read(*st, offset, 4)); }
  void write(uint32_t offset, unsigned width, uint64_t value) { emu::plx_reg_write(*st, config, offset, width, value); }
  bool line() const { return emu::plx_interrupt_active(*st); }
  std::unique_ptr<emu::PlxBridgeState> st = std::make_unique<emu::PlxBridgeState>();
  uint8_t config[256] = {};
};

// On the 9050 the line rises only when both bits of 0x0500 are set and a local input is active.
// Either bit alone, or 0x00FF, keeps it low.
TEST(PlxInterruptLine, Target9050NeedsBothEnablesAndAnActiveInput) {
  struct Case {
    uint16_t intcsr;
    int input;  // 0 none, 1 LINTi1, 2 LINTi2
    bool line;
  };
  for (const Case& c : {Case{0x0500, 1, true}, Case{0x0500, 2, true}, Case{0x0500, 0, false}, Case{0x0100, 1, false},
                        Case{0x0400, 2, false}, Case{0x00FF, 1, false}}) {
    SCOPED_TRACE(testing::Message() << std::hex << c.intcsr << " input " << c.input);
    Bridge b(PlxChip::P9050);
    b.write(emu::kP50Intcsr, 2, c.intcsr);
    if (c.input != 0) emu::plx_local_interrupt(*b.st, static_cast<uint32_t>(c.input), true);
    EXPECT_EQ(b.line(), c.line);
  }
}

TEST(PlxInterruptLine, Target9050StatusBitsAreTheInputsOnly) {
  Bridge b(PlxChip::P9050);
  b.write(emu::kP50Intcsr, 2, 0xFFFF);
  // Bits 0x24 only reflect the local inputs, so writing ones does not set them.
  EXPECT_EQ(b.reg(emu::kP50Intcsr) & 0x24, 0u);  // written ones do not stick
  emu::plx_local_interrupt(*b.st, 2, true);
  b.write(emu::kP50Intcsr, 2, 0x0000);  // the acknowledge clears the enables, not the input
  // Input 2 shows as 0x0020, and it stays set after the enables are cleared.
  EXPECT_EQ(b.reg(emu::kP50Intcsr) & 0xFFFF, 0x0020u);
  EXPECT_FALSE(b.line());
  b.write(emu::kP50Intcsr, 2, 0x0500);
  EXPECT_TRUE(b.line());
  emu::plx_local_interrupt(*b.st, 2, false);
  EXPECT_FALSE(b.line());
  // A soft reset keeps the level of the input.
  emu::plx_local_interrupt(*b.st, 1, true);
  b.write(emu::kP50Cntrl, 4, emu::kCntrlReset);
  // Input 1 shows as 0x04 across the soft reset; input 2 was dropped earlier, so 0x20 is clear.
  EXPECT_EQ(b.reg(emu::kP50Intcsr) & 0x24, 0x04u);
}

TEST(PlxInterruptLine, Master9054DmaDoneInterruptUntilClearedThroughDmacsr) {
  for (uint32_t ch : {0u, 1u}) {
    SCOPED_TRACE(ch);
    Bridge b(PlxChip::P9054);
    const uint32_t mode = emu::kP54DmaMode[ch];
    b.write(mode, 4, 0x20400);
    // The read-modify-write keeps the other INTCSR bits while it adds 0x100 and the channel's DMA
    // enable.
    b.write(emu::kP54Intcsr, 4, b.reg(emu::kP54Intcsr) | 0x100 | emu::kIntcsrDmaEnable[ch]);
    EXPECT_FALSE(b.line());
    emu::plx_dma_done(*b.st, ch);
    EXPECT_TRUE(b.line());
    EXPECT_EQ(b.reg(emu::kP54Intcsr) & emu::kIntcsrDmaActive[ch], emu::kIntcsrDmaActive[ch]);
    EXPECT_EQ(emu::plx_reg_read(*b.st, emu::kP54DmaCsr[ch], 1) & emu::kDmaCsrDone, emu::kDmaCsrDone);
    // INTCSR writes leave the pending bit alone.
    b.write(emu::kP54Intcsr, 4, b.reg(emu::kP54Intcsr) & ~emu::kIntcsrDmaActive[ch]);
    EXPECT_TRUE(b.line());
    // Only writing the clear bit through DMACSR lowers the line and the active bit; afterwards
    // DMACSR reads back just the done bit.
    b.write(emu::kP54DmaCsr[ch], 1, emu::kDmaCsrClearInt);
    EXPECT_FALSE(b.line());
    EXPECT_EQ(b.reg(emu::kP54Intcsr) & emu::kIntcsrDmaActive[ch], 0u);
    EXPECT_EQ(emu::plx_reg_read(*b.st, emu::kP54DmaCsr[ch], 1), emu::kDmaCsrDone);  // bit 3 not kept
  }
}

TEST(PlxInterruptLine, Master9054RoutingAndEnables) {
  struct Case {
    uint32_t mode;    // DMAMODE of channel 0
    uint32_t intcsr;  // enables written
    bool line;
  };
  // Without 0x20000 in the mode, the done interrupt goes to the local side. Without 0x400 there is
  // no done interrupt. INTCSR needs both 0x100 and 0x40000; 0x80000 does not stand in for 0x40000.
  for (const Case& c : {Case{0x20400, 0x40100, true}, Case{0x00400, 0x40100, false},  // to the local side
                        Case{0x20000, 0x40100, false},                                // no done interrupt
                        Case{0x20400, 0x40000, false}, Case{0x20400, 0x80100, false}}) {
    SCOPED_TRACE(testing::Message() << std::hex << c.mode << " " << c.intcsr);
    Bridge b(PlxChip::P9054);
    b.write(emu::kP54DmaMode[0], 4, c.mode);
    b.write(emu::kP54Intcsr, 4, c.intcsr);
    emu::plx_dma_done(*b.st, 0);
    EXPECT_EQ(b.line(), c.line);
  }
  Bridge local(PlxChip::P9054);
  // With 0x900 enabled, raising local input 1 drives the line and sets 0x8000 in INTCSR.
  local.write(emu::kP54Intcsr, 4, 0x900);
  EXPECT_FALSE(local.line());
  emu::plx_local_interrupt(*local.st, 1, true);
  EXPECT_TRUE(local.line());
  EXPECT_EQ(local.reg(emu::kP54Intcsr) & 0x8000, 0x8000u);
}

}  // namespace

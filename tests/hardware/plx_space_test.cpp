// Address spaces, local-bus access and the 9054 soft reset of the bridge
// library on emulated PLX bridges.
#include <cstring>
#include <string>
#include <vector>

#include "hardware/plx_space.h"
#include "tests/hardware/plx_fixture.h"

namespace {

using emu::PlxChip;
using hwtest::PlxCard;

class PlxSpace : public hwtest::PlxOnBus {
 protected:
  // Reads one byte of bridge 0's emulated local RAM, bypassing the library. The address is masked
  // with kPlxLocalRamSize - 1, so a high local address such as 0x7FFFFFF8 is looked up at its
  // masked position.
  uint8_t Ram(uint32_t local_address) {
    uint8_t v = 0;
    bus_->with_bridge(
        0, [&](emu::PlxBridgeState& st, uint8_t*) { v = st.local_ram[local_address & (emu::kPlxLocalRamSize - 1)]; });
    return v;
  }
  // Offset inside the window of the most recent local access, as bridge 0 recorded it. Together
  // with the base register, it shows how the library split a local address into a window base and
  // an offset.
  uint32_t LastOffset() {
    uint32_t v = 0;
    bus_->with_bridge(0, [&](emu::PlxBridgeState& st, uint8_t*) { v = st.last_local_offset; });
    return v;
  }
  // Counts the register writes in the access log since the last clear_probes. A refused call must
  // leave this at zero, which shows it was refused before touching the bridge.
  size_t RegisterWrites() {
    size_t n = 0;
    for (const emu::PlxAccess& a : bus_->plx_accesses()) n += a.kind == emu::PlxAccess::RegWrite ? 1 : 0;
    return n;
  }
};

// ---- Local access ----------------------------------------------------------------

struct LocalCase {
  PlxChip chip;
  uint32_t space;
  uint32_t local_address;
  // Size given to every local space of the card, so whichever space the case uses has this window.
  uint32_t window;
  // Register offset that holds the window's local base for this chip and space: 0x04 or 0xF4 on
  // the 9054, and 0x14 to 0x20 on the 9050.
  uint32_t base_reg;
  // Expected base register value: the address rounded down to the window, with bit 0 set. For
  // example, 0x12345678 in a 0x100000 window gives 0x12300000 | 1 = 0x12300001.
  uint32_t base_value;
  // Address modulo the window: 0x12345678 & 0xFFFFF = 0x45678.
  uint32_t offset;
};

// For every chip and space, each access width and a block both write and read through the window,
// and must land at the right cells of the local RAM.
TEST_F(PlxSpace, LocalAccessMovesTheWindowAndLandsInTheLocalRam) {
  // The last case sits at the very end of its window: offset 0xFFFF8 plus an 8-byte access ends at
  // exactly 0x100000, the window size, so it is still accepted.
  const LocalCase cases[] = {
      {PlxChip::P9054, 3, 0x12345678, 0x100000, 0xF4, 0x12300001, 0x45678},
      {PlxChip::P9054, 2, 0x12345678, 0x100000, 0x04, 0x12300001, 0x45678},
      {PlxChip::P9054, 2, 0x00001234, 0x1000, 0x04, 0x00001001, 0x234},
      {PlxChip::P9050, 2, 0x00ABCDE0, 0x10000, 0x14, 0x00AB0001, 0xCDE0},
      {PlxChip::P9050, 3, 0x00ABCDE0, 0x1000, 0x18, 0x00ABC001, 0xDE0},
      {PlxChip::P9050, 4, 0x000FFFF0, 0x100, 0x1C, 0x000FFF01, 0xF0},
      {PlxChip::P9050, 5, 0x7FFFFFF8, 0x100000, 0x20, 0x7FF00001, 0xFFFF8},
  };
  for (const LocalCase& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<uint32_t>(c.chip)) + " space " + std::to_string(c.space));
    emu::CardSpec card = PlxCard(c.chip);
    for (uint32_t i = 0; i < 4; ++i) card.plx.local_size[i] = c.window;
    // Each case restarts the bus with one card, so state from earlier cases cannot leak in.
    StartCards({card});
    WdcDeviceHandle device = Open(c.chip);
    ASSERT_NE(device, nullptr);

    // Each narrower write sends the low bytes of this value, and the RAM check expects them
    // little-endian: byte i is value >> 8*i, so 0x11 is first.
    const uint64_t value = 0x8877665544332211ull;
    // After a write, checks the window base, the offset, and the bytes in RAM. It then clears the
    // base so that the next access is seen to set the window itself.
    auto check = [&](unsigned width, WdStatus written) {
      SCOPED_TRACE(width);
      EXPECT_EQ(written, WDS_SUCCESS);
      EXPECT_EQ(Reg(c.base_reg), c.base_value);
      EXPECT_EQ(LastOffset(), c.offset);
      for (unsigned i = 0; i < width; ++i) EXPECT_EQ(Ram(c.local_address + i), static_cast<uint8_t>(value >> (8 * i)));
      SetReg(c.base_reg, 0);  // the next access must set the window again
    };
    check(1, hw::PLX_WriteAddrLocal8(device, c.space, c.local_address, static_cast<uint8_t>(value)));
    uint8_t v8 = 0;
    // The base register was just cleared by check, so this read returns 0x11 only if it programs
    // the window on its own.
    EXPECT_EQ(hw::PLX_ReadAddrLocal8(device, c.space, c.local_address, &v8), WDS_SUCCESS);
    EXPECT_EQ(v8, 0x11);
    check(2, hw::PLX_WriteAddrLocal16(device, c.space, c.local_address, static_cast<uint16_t>(value)));
    uint16_t v16 = 0;
    EXPECT_EQ(hw::PLX_ReadAddrLocal16(device, c.space, c.local_address, &v16), WDS_SUCCESS);
    EXPECT_EQ(v16, 0x2211);
    check(4, hw::PLX_WriteAddrLocal32(device, c.space, c.local_address, static_cast<uint32_t>(value)));
    uint32_t v32 = 0;
    EXPECT_EQ(hw::PLX_ReadAddrLocal32(device, c.space, c.local_address, &v32), WDS_SUCCESS);
    EXPECT_EQ(v32, 0x44332211u);
    // The 64-bit access covers 8 bytes. This is what makes the last case reach the window's end.
    check(8, hw::PLX_WriteAddrLocal64(device, c.space, c.local_address, value));
    uint64_t v64 = 0;
    EXPECT_EQ(hw::PLX_ReadAddrLocal64(device, c.space, c.local_address, &v64), WDS_SUCCESS);
    EXPECT_EQ(v64, value);

    // A block of 8 bytes, written and read back in 32-bit units.
    const uint8_t block[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // 8 bytes in WDC_MODE_32 are two 32-bit units. The window is left set from the 64-bit read.
    EXPECT_EQ(hw::PLX_WriteAddrLocalBlock(device, c.space, c.local_address, 8, block, WDC_MODE_32, 0), WDS_SUCCESS);
    EXPECT_EQ(Reg(c.base_reg), c.base_value);
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(Ram(c.local_address + i), block[i]);
    uint8_t back[8] = {};
    // Cleared again so that the block read must set the window itself.
    SetReg(c.base_reg, 0);
    EXPECT_EQ(hw::PLX_ReadAddrLocalBlock(device, c.space, c.local_address, 8, back, WDC_MODE_32, 0), WDS_SUCCESS);
    EXPECT_EQ(std::memcmp(back, block, 8), 0);
    // Closed each round, because the next case starts a new card.
    hw::PLX_DeviceClose(device);
  }
}

// Every access the bridge cannot make safely is refused before any register
// is written.
TEST_F(PlxSpace, LocalAccessRefusesWhatIsNotAnActiveLocalWindow) {
  emu::CardSpec p54 = PlxCard(PlxChip::P9054);
  p54.plx.local_size[0] = 0x1000;
  p54.plx.local_size[1] = 0x1000;
  emu::CardSpec p50 = PlxCard(PlxChip::P9050);
  p50.plx.local_size[0] = 0x1000;
  p50.plx.local_size[1] = 0x1000;
  // Without this, 9050 space 3 would be active; the case "9050 inactive space 3" depends on it.
  p50.local_bar[1] = emu::kLocalBarUnassigned;  // space 3 inactive; spaces 4 and 5 not there
  StartCards({p54, p50});
  WdcDeviceHandle m = Open(PlxChip::P9054);
  WdcDeviceHandle t = Open(PlxChip::P9050);
  struct Case {
    const char* what;
    WdcDeviceHandle device;
    uint32_t space;
    uint32_t local;
  } cases[] = {
      {"space 0", m, 0, 0},
      {"space 1", m, 1, 0},
      {"9054 space 4", m, 4, 0},
      {"9054 space 5", m, 5, 0},
      {"9050 space 0", t, 0, 0},
      {"9050 inactive space 3", t, 3, 0},
      {"9050 space 4 not there", t, 4, 0},
      {"9050 space 6", t, 6, 0},
      {"past the window end", m, 2, 0xFFE},
      {"null handle", nullptr, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the log so that RegisterWrites counts only this case's three calls.
    bus_->clear_probes();
    uint32_t v = 0;
    EXPECT_EQ(hw::PLX_ReadAddrLocal32(c.device, c.space, c.local, &v), WDS_INVALID_PARAMETER);
    EXPECT_EQ(hw::PLX_WriteAddrLocal32(c.device, c.space, c.local, 1), WDS_INVALID_PARAMETER);
    uint8_t block[4] = {};
    EXPECT_EQ(hw::PLX_WriteAddrLocalBlock(c.device, c.space, c.local, 4, block, WDC_MODE_32, 0), WDS_INVALID_PARAMETER);
    EXPECT_EQ(RegisterWrites(), 0u);
  }
  // The last call in the loop was the block write with a null handle, so its text is what remains.
  EXPECT_STREQ(hw::PLX_GetLastErr(), "PLX_WriteAddrLocalBlock: NULL device handle\n");
  // A block must fit the window too; without auto-increment only one unit.
  uint8_t big[16] = {};
  // 16 bytes from 0xFF8 end at 0x1008, which is 8 bytes past the window.
  EXPECT_EQ(hw::PLX_WriteAddrLocalBlock(m, 2, 0xFF8, 16, big, WDC_MODE_32, 0), WDS_INVALID_PARAMETER);
  EXPECT_EQ(
      std::string(hw::PLX_GetLastErr()).rfind("PLX_WriteAddrLocalBlock: Error - 16 bytes at local address 0xFF8", 0),
      0u);
  // Without increment, every unit goes to 0xFFC. Since 0xFFC + 4 = 0x1000, the one unit fits even
  // though 16 bytes were asked for.
  EXPECT_EQ(hw::PLX_WriteAddrLocalBlock(m, 2, 0xFFC, 16, big, WDC_MODE_32, WDC_BLOCK_NO_INCREMENT), WDS_SUCCESS);
  uint8_t one = 0;
  EXPECT_EQ(hw::PLX_ReadAddrLocal8(m, 2, 0xFFF, &one), WDS_SUCCESS);  // the last byte of the window
  hw::PLX_DeviceClose(t);
  // The handle pointer is still non-null, so the refusal reports a null context instead of a null
  // handle.
  EXPECT_EQ(hw::PLX_ReadAddrLocal8(t, 2, 0, &one), WDS_INVALID_PARAMETER);  // closed
  EXPECT_STREQ(hw::PLX_GetLastErr(), "PLX_ReadAddrLocal8: NULL device context\n");
  hw::PLX_DeviceClose(m);
}

// An I/O local space is reached through its ports in the same way.
TEST_F(PlxSpace, IoLocalSpace) {
  emu::CardSpec card = PlxCard(PlxChip::P9050);
  card.plx.local_size[0] = 0x100;
  card.plx.local_io[0] = true;
  StartCards({card});
  WdcDeviceHandle device = Open(PlxChip::P9050);
  // 0x12345 in a 0x100 I/O window: the base is 0x12300 with bit 0 set, and the offset is 0x45,
  // just as in a memory window.
  ASSERT_EQ(hw::PLX_WriteAddrLocal16(device, 2, 0x00012345, 0xA55A), WDS_SUCCESS);
  EXPECT_EQ(Reg(0x14), 0x00012301u);
  EXPECT_EQ(Ram(0x12345), 0x5A);
  EXPECT_EQ(Ram(0x12346), 0xA5);
  uint16_t value = 0;
  ASSERT_EQ(hw::PLX_ReadAddrLocal16(device, 2, 0x00012345, &value), WDS_SUCCESS);
  EXPECT_EQ(value, 0xA55A);
  // Offset 0xFF plus 2 bytes reaches 0x101, one past the window, so the write is refused.
  EXPECT_EQ(hw::PLX_WriteAddrLocal16(device, 2, 0x000123FF, 0), WDS_INVALID_PARAMETER);  // past the window
  // No port access was refused by the emulated bus, so the refused write never reached a port.
  EXPECT_TRUE(bus_->refused().empty());
  hw::PLX_DeviceClose(device);
}

// ---- Address spaces -----------------------------------------------------------------

TEST_F(PlxSpace, AddressSpaceDescriptions) {
  emu::CardSpec card = PlxCard(PlxChip::P9054);
  // local_size[0] and local_bar[0] describe what the library reports as BAR 2, and local_bar[1]
  // describes BAR 3.
  card.plx.local_size[0] = 0x400000;
  card.local_bar[0] = 0xFE000000;
  card.local_bar[1] = emu::kLocalBarUnassigned;
  StartCards({card});
  WdcDeviceHandle device = Open(PlxChip::P9054);
  EXPECT_EQ(hw::PLX_GetNumAddrSpaces(device), 4u);
  // A null handle reports zero spaces instead of failing silently, and it sets the error text.
  EXPECT_EQ(hw::PLX_GetNumAddrSpaces(nullptr), 0u);
  EXPECT_STREQ(hw::PLX_GetLastErr(), "PLX_GetNumAddrSpaces: NULL device handle\n");

  struct Case {
    uint32_t number;
    const char* type;
    const char* name;
    const char* range;
  } cases[] = {
      {0, "Memory", "BAR 0", "0x00000000E0000000 - 0x00000000E00000FF (256 bytes)"},
      {1, "I/O", "BAR 1", "0x000000000000C000 - 0x000000000000C0FF (256 bytes)"},
      {2, "Memory", "BAR 2", "0x00000000FE000000 - 0x00000000FE3FFFFF (4194304 bytes)"},
      {3, "Memory", "BAR 3", "Inactive address space"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    hw::PlxAddrSpaceInfo info{};
    info.number = c.number;
    ASSERT_EQ(hw::PLX_GetAddrSpaceInfo(device, &info), 1);
    EXPECT_STREQ(info.type, c.type);
    EXPECT_STREQ(info.name, c.name);
    EXPECT_STREQ(info.range, c.range);
  }
  for (uint32_t number : {4u, 0xFFFFFFFFu}) {
    hw::PlxAddrSpaceInfo info{};
    info.number = number;
    EXPECT_EQ(hw::PLX_GetAddrSpaceInfo(device, &info), 0);
    // The number is printed as signed, so 0xFFFFFFFF appears as -1.
    const std::string shown = number == 4 ? "4" : "-1";
    EXPECT_EQ(hw::PLX_GetLastErr(),
              "PLX_GetAddrSpaceInfo: Error - Address space " + shown + " is out of range (0 - 3)\n");
    // info was zeroed, so an empty name shows that nothing was filled in on failure.
    EXPECT_EQ(info.name[0], '\0');
  }
  hw::PlxAddrSpaceInfo info{};
  EXPECT_EQ(hw::PLX_GetAddrSpaceInfo(nullptr, &info), 0);
  EXPECT_STREQ(hw::PLX_GetLastErr(), "PLX_GetAddrSpaceInfo: NULL device handle\n");
  // A null info pointer is refused as well, without any message being checked here.
  EXPECT_EQ(hw::PLX_GetAddrSpaceInfo(device, nullptr), 0);
  hw::PLX_DeviceClose(device);
}

// ---- Soft reset ------------------------------------------------------------------------

using Kind = emu::PlxAccess::Kind;
// One recorded access without its value, so that sequences compare by kind and offset alone.
struct Step {
  Kind kind;
  uint32_t offset;
};

std::vector<Step> Steps(const std::vector<emu::PlxAccess>& accesses) {
  std::vector<Step> out;
  for (const emu::PlxAccess& a : accesses) out.push_back(Step{a.kind, a.offset});
  return out;
}

// Renders steps as text so a mismatch prints both sequences in full. Each name is chosen by
// indexing the table with the Kind value, so the table must follow the enumerators' values.
std::string Show(const std::vector<Step>& steps) {
  static const char* names[] = {"reg read", "reg write", "cfg read", "cfg write", "sleep"};
  std::string s;
  for (const Step& st : steps) s += std::string(names[st.kind]) + " " + std::to_string(st.offset) + "; ";
  return s;
}

// The soft reset must make the same accesses in the same order. With an EEPROM it also saves and
// restores the registers the reload would overwrite.
TEST_F(PlxSpace, SoftResetAccessOrderWithAndWithoutAnEeprom) {
  for (bool eeprom : {true, false}) {
    SCOPED_TRACE(eeprom ? "EEPROM" : "no EEPROM");
    emu::CardSpec card = PlxCard(PlxChip::P9054, eeprom ? emu::MicrowireKind::C56 : emu::MicrowireKind::None);
    // An all-zero image except for one word, so the reload visibly changes register 0x40.
    card.plx.has_image = true;
    for (uint16_t& w : card.plx.image) w = 0;
    card.plx.image[0x30 / 2] = 0xAAAA;  // reloaded into register 0x40
    StartCards({card});
    WdcDeviceHandle device = Open(PlxChip::P9054);
    // Registers set before the reset, so the checks below can show which values the reset keeps,
    // restores, or returns to default.
    SetReg(0x40, 0x11111111);
    SetReg(0x44, 0x22222222);
    // Bit 0 of 0xE8 must still be set after the reset; the reset reads 0xE8 and writes it back.
    SetReg(0xE8, 0x00000001);
    SetReg(0x6C, 0x6000ABCD);  // reset and reload bits are not kept
    SetReg(0x00, 0x12345678);  // back to its default by the reset
    // Byte 0x07 is the high byte of the status word at 0x06. 0x7A sets all of bits 11 to 14, which
    // are 0x7800 of the word.
    bus_->with_bridge(0, [](emu::PlxBridgeState&, uint8_t* config) {
      config[0x07] = 0x7A;  // status: error bits 11-14 and others set
      hwtest::Put32(config, 0x48, 0xFFFFFFFF);
      hwtest::Put32(config, 0x44, 0xFFFFFFFF);
    });
    // Only the reset's own accesses are recorded from here.
    bus_->clear_probes();
    const int64_t before = platform::clock::virtual_ns();

    hw::PLX_SoftResetMaster(device);

    // The order is: clear the status errors, read 0xE8 and CNTRL (0x6C), save 0x40 and 0x44 if an
    // EEPROM is present, pulse the reset, save the configuration bytes, pulse the reload, write
    // 0xE8 back, and then restore what was saved.
    std::vector<Step> expected = {{Kind::CfgRead, 0x06},
                                  {Kind::CfgWrite, 0x06},
                                  {Kind::RegRead, 0xE8},
                                  {Kind::RegRead, 0x6C},
                                  {Kind::RegRead, 0x6C}};
    if (eeprom) expected.insert(expected.end(), {{Kind::RegRead, 0x40}, {Kind::RegRead, 0x44}});
    expected.insert(expected.end(), {{Kind::RegWrite, 0x6C}, {Kind::Sleep, 1}, {Kind::RegWrite, 0x6C}});
    if (eeprom) {
      expected.insert(expected.end(), {{Kind::CfgRead, 0x3C}, {Kind::CfgRead, 0x44}, {Kind::CfgRead, 0x4A}});
    }
    expected.insert(expected.end(), {{Kind::RegWrite, 0x6C},
                                     {Kind::Sleep, 1},
                                     {Kind::RegWrite, 0x6C},
                                     {Kind::RegRead, 0xE8},
                                     {Kind::RegWrite, 0xE8}});
    if (eeprom) {
      expected.insert(expected.end(), {{Kind::RegWrite, 0x40},
                                       {Kind::RegWrite, 0x44},
                                       {Kind::CfgWrite, 0x3C},
                                       {Kind::CfgWrite, 0x44},
                                       {Kind::CfgWrite, 0x4A}});
    }
    const std::vector<emu::PlxAccess> accesses = bus_->plx_accesses();
    const std::vector<Step> got = Steps(accesses);
    // Compared as text and asserted, because the value checks below assume this exact order.
    ASSERT_EQ(Show(got), Show(expected));
    // The writes of CNTRL: reset, saved, reload, saved.
    std::vector<uint64_t> cntrl;
    for (const emu::PlxAccess& a : accesses) {
      if (a.kind == Kind::RegWrite && a.offset == 0x6C) cntrl.push_back(a.value);
      if (a.kind == Kind::Sleep) {
        // Every wait is the same length, and the two waits together must advance the virtual clock
        // by at least 10 s.
        EXPECT_EQ(a.value, 5000000u);
      }
    }
    // As read, with the read-only EEPROM bits (present, data out pulled up).
    const uint64_t saved = eeprom ? 0x1800ABCD : 0x0800ABCD;
    // The reset bit 0x40000000 is set and then cleared, and the reload bit 0x20000000 likewise.
    EXPECT_EQ(cntrl, (std::vector<uint64_t>{saved | 0x40000000, saved, saved | 0x20000000, saved}));
    EXPECT_GE(platform::clock::virtual_ns() - before, int64_t{10'000'000'000});

    // Shifting by 16 gives the status word, and 0x7800 masks the bits 11 to 14 that were set
    // before.
    EXPECT_EQ(Config(0x04) >> 16 & 0x7800, 0u);  // error bits cleared
    EXPECT_EQ(Reg(0x00), 0xFFF00000u);           // default range of a 1 MB space
    EXPECT_EQ(Reg(0xE8) & 1u, 1u);
    if (eeprom) {
      EXPECT_EQ(Reg(0x40), 0x11111111u);  // saved over the reload
      EXPECT_EQ(Reg(0x44), 0x22222222u);
      // These are the values as the emulated configuration space holds them after the restore,
      // starting from all ones.
      EXPECT_EQ(Config(0x48), 0xFF3DFFFFu);
      EXPECT_EQ(Config(0x44), 0xFFFF7FFFu);
    } else {
      EXPECT_EQ(Reg(0x40), 0u);  // the reset's default, nothing saved
    }
    hw::PLX_DeviceClose(device);
  }
}

// The reset's configuration writes reach only the registers they mean, each
// as the register it is: the status word to clear its error bits, and the
// registers the reload sets. Another writer's change of the registers beside
// them (the command word, the bytes of the dwords around them) stays, and so
// does its change of a restored register made before the reload: the values
// put back are those right before the reload, not before the reset's wait.
TEST_F(PlxSpace, SoftResetWritesOnlyTheConfigurationRegistersItMeans) {
  // The image is all zeros, so the reload alone would clear the restored registers.
  emu::CardSpec card = PlxCard(PlxChip::P9054);
  card.plx.has_image = true;
  for (uint16_t& w : card.plx.image) w = 0;
  StartCards({card});
  WdcDeviceHandle device = Open(PlxChip::P9054);
  uint8_t* config = nullptr;
  bus_->with_bridge(0, [&](emu::PlxBridgeState&, uint8_t* c) {
    config = c;
    c[0x07] = 0xF9;  // every error bit of the status word set
    c[0x3C] = 0x0A;  // interrupt line
    // Distinct values at 0x44 and 0x48, so that writes wider than meant would show up.
    hwtest::Put32(c, 0x44, 0x00000003);
    hwtest::Put32(c, 0x48, 0x00080000);
  });
  bus_->clear_probes();
  // Another writer once the reset has waited (at the first register access
  // after its wait, under the bus lock): it sets Interrupt Disable and
  // clears Bus Master in the command word, gives the card another interrupt
  // line and changes the byte beside the hot-swap status.
  const int64_t start = platform::clock::virtual_ns();
  // Ensures the other writer acts only once, on the first access at least 5 s of virtual time
  // after start, which is after the reset's first wait.
  bool written = false;
  bus_->observe_accesses([&](size_t) {
    if (written || platform::clock::virtual_ns() - start < 5'000'000'000) return;
    written = true;
    // Clears bit 2 of the command word.
    config[0x04] = static_cast<uint8_t>(config[0x04] & ~0x04);
    // Bit 2 of byte 0x05 is bit 10 (0x0400) of the command word.
    config[0x05] = static_cast<uint8_t>(config[0x05] | 0x04);
    config[0x3C] = 0x0B;
    config[0x4B] = 0x77;
  });
  // Taken before the reset, so the expected command word is built from it plus only the other
  // writer's change.
  const uint16_t command_before = static_cast<uint16_t>(Config(0x04));

  hw::PLX_SoftResetMaster(device);
  // Removed so that the Config reads below cannot trigger it.
  bus_->observe_accesses({});

  ASSERT_TRUE(written);
  std::vector<std::pair<uint32_t, unsigned>> writes;
  for (const emu::PlxAccess& a : bus_->plx_accesses()) {
    if (a.kind == Kind::CfgWrite) writes.emplace_back(a.offset, a.width);
  }
  // The offset and width of each configuration write: status word, interrupt line, a 16-bit write
  // at 0x44, and one byte at 0x4A. None of them is a full dword that could overwrite 0x04 or 0x4B.
  const std::vector<std::pair<uint32_t, unsigned>> meant = {{0x06, 2}, {0x3C, 1}, {0x44, 2}, {0x4A, 1}};
  EXPECT_EQ(writes, meant);
  // The command word from before the reset with bit 2 cleared and 0x0400 set. This holds only if
  // the reset never writes 0x04.
  EXPECT_EQ(Config(0x04) & 0xFFFF, (command_before & ~0x0004u) | 0x0400u) << "the other writer's command word";
  EXPECT_EQ(Config(0x04) >> 16 & 0x7800, 0u) << "the error bits cleared";
  // 0x0B survives because 0x3C is read again after the wait, and that later value is what gets
  // restored.
  EXPECT_EQ(Config(0x3C) & 0xFF, 0x0Bu) << "the other writer's interrupt line";
  EXPECT_EQ(Config(0x48) >> 24, 0x77u) << "the byte beside the hot-swap status";
  hw::PLX_DeviceClose(device);
}

TEST_F(PlxSpace, SoftResetAndPresenceCheckTheirHandle) {
  StartCards({PlxCard(PlxChip::P9054)});
  hw::PLX_SoftResetMaster(nullptr);
  EXPECT_STREQ(hw::PLX_GetLastErr(), "PLX_SoftResetMaster: NULL device handle\n");
  EXPECT_EQ(hw::PLX_EEPROMIsPresent(nullptr), 0);
  EXPECT_STREQ(hw::PLX_GetLastErr(), "PLX_EEPROMIsPresent: NULL device handle\n");
  EXPECT_TRUE(bus_->plx_accesses().empty());
  WdcDeviceHandle device = Open(PlxChip::P9054);
  EXPECT_EQ(hw::PLX_EEPROMIsPresent(device), 1);
  hw::PLX_DeviceClose(device);
  // After close, the reset reports a null context and does nothing further.
  hw::PLX_SoftResetMaster(device);
  EXPECT_STREQ(hw::PLX_GetLastErr(), "PLX_SoftResetMaster: NULL device context\n");
  // The bus restarts with a card without an EEPROM, and presence must then read 0.
  StartCards({PlxCard(PlxChip::P9054, emu::MicrowireKind::None)});
  device = Open(PlxChip::P9054);
  EXPECT_EQ(hw::PLX_EEPROMIsPresent(device), 0);
  hw::PLX_DeviceClose(device);
}

}  // namespace

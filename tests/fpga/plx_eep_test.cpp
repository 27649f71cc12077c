// The bridge configuration EEPROM tools on emulated PLX bridges.
#include "fpga/plx_eep.h"

#include <cstring>
#include <string>
#include <vector>

#include "tests/hardware/plx_fixture.h"

namespace {

using emu::MicrowireKind;
using emu::PlxChip;
using hwtest::Bits;
using hwtest::PlxCard;

// Fill for the bytes the calls must leave alone; any other value there means a write past the
// words.
constexpr uint8_t kCanary = 0xEE;

class PciEep : public hwtest::PlxOnBus {
 protected:
  // Clears both global handles so every test starts with neither one set, and the handle
  // assertions see only that test's calls.
  void SetUp() override {
    fpga::hndl = nullptr;
    fpga::hndl54 = nullptr;
  }
  // Clears the handles again before the base fixture's own teardown.
  void TearDown() override {
    fpga::hndl = nullptr;
    fpga::hndl54 = nullptr;
    hwtest::PlxOnBus::TearDown();
  }
  // A bridge whose EEPROM word i holds 0x100 + i.
  WdcDeviceHandle StartWith(PlxChip chip, MicrowireKind eeprom, void (*tune)(emu::CardSpec&) = nullptr) {
    emu::CardSpec card = PlxCard(chip, eeprom);
    card.plx.has_image = true;
    // Word i holds 0x100 + i, so any word read back shows its own index.
    for (uint16_t i = 0; i < 256; ++i) card.plx.image[i] = static_cast<uint16_t>(0x100 + i);
    // tune runs after the image is filled, so it can change any part of the card.
    if (tune != nullptr) tune(card);
    StartCards({card});
    WdcDeviceHandle device = Open(chip);
    // Drops whatever the open sent, so Commands() holds only the commands of the call under test.
    ClearCommands();
    return device;
  }
  // Counts the register reads at one offset across every access the bus has recorded.
  size_t CntrlReads(uint32_t offset) {
    size_t n = 0;
    for (const emu::PlxAccess& a : bus_->plx_accesses()) {
      n += a.kind == emu::PlxAccess::RegRead && a.offset == offset ? 1 : 0;
    }
    return n;
  }
};

using ReadFn = int16_t (*)(WdcDeviceHandle, uint16_t, uint16_t, int16_t, int16_t, uint8_t*);
using WriteFn = int16_t (*)(WdcDeviceHandle, uint16_t, uint16_t, int16_t, int16_t, const uint8_t*);

// ---- Geometry ------------------------------------------------------------------------

struct GeometryCase {
  // size is the EEPROM size in bytes, start and count are in bytes, and first and words give the
  // expected word range.
  uint16_t size;
  int16_t start, count;
  uint32_t first, words;
};
// Worked rows: start 5 rounds down to word 2; a count of 3 needs 2 words; a start past the end,
// 600 in 512 bytes, clamps to the last word, 255; a count of 0 or less still gives one word; start
// 4 with count 1000 keeps the 254 words from 2 to 255; 128 bytes starting at 126 leave only word
// 63.
constexpr GeometryCase kGeometry[] = {
    {512, 0, 2, 0, 1},      {512, -5, 2, 0, 1},     {512, 600, 2, 255, 1},   {512, 510, 2, 255, 1},
    {512, 0, 0, 0, 1},      {512, 0, -3, 0, 1},     {512, 0, 3, 0, 2},       {512, 5, 2, 2, 1},
    {512, 4, 1000, 2, 254}, {512, 5, 1000, 2, 254}, {512, 509, 100, 254, 2}, {128, 126, 4, 63, 1},
    {2, 0, 10, 0, 1},       {40000, 100, 2, 50, 1},
};

TEST(PciEepGeometry, ClampsStartAndCountIntoTheEeprom) {
  for (const GeometryCase& c : kGeometry) {
    SCOPED_TRACE(std::to_string(c.size) + " " + std::to_string(c.start) + " " + std::to_string(c.count));
    const fpga::PciEepGeometry g = fpga::pci_eep_geometry(c.size, c.start, c.count);
    EXPECT_EQ(g.first_word, c.first);
    EXPECT_EQ(g.words, c.words);
  }
}

// Both families move exactly the words of the geometry: never a byte past
// them into the caller's buffer.
TEST_F(PciEep, ReadsMoveTheGeometrysWordsAndNothingMore) {
  for (bool family54 : {false, true}) {
    SCOPED_TRACE(family54 ? "54 family" : "50 family");
    const PlxChip chip = family54 ? PlxChip::P9054 : PlxChip::P9050;
    WdcDeviceHandle device = StartWith(chip, MicrowireKind::C66);
    const uint16_t plx_chip = family54 ? 0x9054 : 0x9030;  // 0x9030: CNTRL 0x50 with 8 address bits
    const ReadFn read = family54 ? fpga::read_pci_eep54 : fpga::read_pci_eep;
    for (const GeometryCase& c : kGeometry) {
      if (c.size != 512) continue;
      SCOPED_TRACE(std::to_string(c.start) + " " + std::to_string(c.count));
      // Sixteen canary bytes past the expected words catch any overrun.
      std::vector<uint8_t> buffer(2 * c.words + 16, kCanary);
      ASSERT_EQ(read(device, plx_chip, c.size, c.start, c.count, buffer.data()), 0);
      for (uint32_t i = 0; i < c.words; ++i) {
        uint16_t word;
        std::memcpy(&word, buffer.data() + 2 * i, 2);
        // Each word read should be 0x100 plus its EEPROM index.
        EXPECT_EQ(word, 0x100 + c.first + i) << i;
      }
      for (size_t i = 2 * c.words; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], kCanary) << i;
    }
    hw::PLX_DeviceClose(device);
  }
}

// ---- Chips --------------------------------------------------------------------------------

TEST_F(PciEep, ChipSelectsRegisterAndAddressBits) {
  struct Case {
    PlxChip bridge;
    MicrowireKind eeprom;
    uint16_t plx_chip;
    uint32_t cntrl;
    unsigned address_bits;
  } cases[] = {
      {PlxChip::P9054, MicrowireKind::C56, 0x9054, 0x6C, 8},
      {PlxChip::P9050, MicrowireKind::C46, 0x9050, 0x50, 6},
      {PlxChip::P9050, MicrowireKind::C66, 0x9030, 0x50, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plx_chip);
    WdcDeviceHandle device = StartWith(c.bridge, c.eeprom);
    uint16_t word = 0;
    // Two bytes from byte 6 are word 3, which holds 0x103.
    ASSERT_EQ(fpga::read_pci_eep(device, c.plx_chip, 128, 6, 2, reinterpret_cast<uint8_t*>(&word)), 0);
    EXPECT_EQ(word, 0x103);
    // plx_chip alone picks CNTRL and the address width: size is 128 in every row, and the
    // 50-family reader serves the 9054 too.
    EXPECT_EQ(fpga::plx_ctrl_reg, c.cntrl);
    const std::vector<emu::MwCommand> log = Commands();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].op, emu::MwOp::Read);
    // The command starts with 110, followed by address 3 in the chip's address width.
    EXPECT_EQ(std::string(log[0].bits).substr(0, 3 + c.address_bits), "110" + Bits(3, c.address_bits));
    EXPECT_EQ(CntrlReads(c.cntrl == 0x6C ? 0x6C : 0x50), 2u + 1u + 16u);  // start, answer, bits
    hw::PLX_DeviceClose(device);
  }
}

// ---- Round trips --------------------------------------------------------------------------

TEST_F(PciEep, WritesRoundTripInBothFamilies) {
  struct Case {
    bool family54;
    PlxChip bridge;
    MicrowireKind eeprom;
    uint16_t plx_chip;
    uint16_t size;
    unsigned address_bits;
  } cases[] = {
      {false, PlxChip::P9050, MicrowireKind::C46, 0x9050, 128, 6},
      {true, PlxChip::P9054, MicrowireKind::C56, 0x9054, 256, 8},
      {true, PlxChip::P9054, MicrowireKind::C66, 0x9054, 512, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    WdcDeviceHandle device = StartWith(c.bridge, c.eeprom);
    const ReadFn read = c.family54 ? fpga::read_pci_eep54 : fpga::read_pci_eep;
    const WriteFn write = c.family54 ? fpga::write_pci_eep54 : fpga::write_pci_eep;
    const uint16_t words[4] = {0xDEAD, 0xBEEF, 0x0000, 0xFFFF};
    // Eight bytes from byte 10 are words 5 to 8, so words 4 and 9 keep their image values.
    ASSERT_EQ(write(device, c.plx_chip, c.size, 10, 8, reinterpret_cast<const uint8_t*>(words)), 0);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(Word(5 + i), words[i]);
    EXPECT_EQ(Word(4), 0x104);
    EXPECT_EQ(Word(9), 0x109);

    const std::vector<emu::MwCommand> log = Commands();
    ASSERT_EQ(log.size(), 6u);
    EXPECT_EQ(log[0].op, emu::MwOp::Ewen);
    // The enable is 100 followed by all-ones address bits, as wide as the chip's address.
    EXPECT_EQ(log[0].bits, "100" + std::string(c.address_bits, '1'));
    for (uint32_t i = 0; i < 4; ++i) {
      EXPECT_EQ(log[1 + i].op, emu::MwOp::Write);
      EXPECT_EQ(log[1 + i].accepted, 1);
      // Each write is 101, then the word's address, then the sixteen data bits.
      EXPECT_EQ(log[1 + i].bits, "101" + Bits(5 + i, c.address_bits) + Bits(words[i], 16));
    }
    EXPECT_EQ(log[5].op, emu::MwOp::Ewds);
    EXPECT_STREQ(log[5].bits, "10000000000");  // eight 0s after 1, 0, 0 for every kind

    uint16_t back[4] = {};
    ASSERT_EQ(read(device, c.plx_chip, c.size, 10, 8, reinterpret_cast<uint8_t*>(back)), 0);
    EXPECT_EQ(std::memcmp(back, words, sizeof words), 0);
    hw::PLX_DeviceClose(device);
  }
}

// The write disable still goes out after a word that never finishes; a part
// stuck programming ignores it, as it ignores everything.
TEST_F(PciEep, AWordThatNeverFinishesStopsTheWriteAndStillSendsTheDisable) {
  WdcDeviceHandle device =
      StartWith(PlxChip::P9054, MicrowireKind::C56, [](emu::CardSpec& c) { c.plx.busy_forever = true; });
  const uint16_t words[3] = {1, 2, 3};
  const int64_t before = platform::clock::virtual_ns();
  // The call returns -2 once the first word never finishes, and no second word is sent.
  EXPECT_EQ(fpga::write_pci_eep54(device, 0x9054, 256, 0, 6, reinterpret_cast<const uint8_t*>(words)), -2);
  EXPECT_GE(platform::clock::virtual_ns() - before, int64_t{100'000'000});  // 100 polls 1 ms apart
  EXPECT_EQ(Word(0), 1);
  EXPECT_EQ(Word(1), 0x101);  // not written
  const std::vector<emu::MwCommand> log = Commands();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1].op, emu::MwOp::Write);
  // The disable is still sent, but the busy part logs it as Ignored.
  EXPECT_EQ(log[2].op, emu::MwOp::Ignored);
  EXPECT_STREQ(log[2].bits, "10000000000");

  // A write cycle of 50 ms: the polls wait it out and every word is written.
  device = StartWith(PlxChip::P9054, MicrowireKind::C56, [](emu::CardSpec& c) { c.plx.eeprom_t_wr_ns = 50'000'000; });
  // 50 ms fits inside 100 polls 1 ms apart, so all three words are written and the call returns 0.
  EXPECT_EQ(fpga::write_pci_eep54(device, 0x9054, 256, 0, 6, reinterpret_cast<const uint8_t*>(words)), 0);
  EXPECT_EQ(Word(2), 3);
  hw::PLX_DeviceClose(device);
}

TEST_F(PciEep, NoEepromGivesMinusTwoAndLeavesTheBufferAlone) {
  for (bool family54 : {false, true}) {
    SCOPED_TRACE(family54);
    const PlxChip chip = family54 ? PlxChip::P9054 : PlxChip::P9050;
    WdcDeviceHandle device = StartWith(chip, MicrowireKind::None);
    std::vector<uint8_t> buffer(8, kCanary);
    const ReadFn read = family54 ? fpga::read_pci_eep54 : fpga::read_pci_eep;
    const uint16_t plx_chip = family54 ? 0x9054 : 0x9050;
    // With no EEPROM to answer, the read returns -2 and the buffer keeps its canary bytes.
    EXPECT_EQ(read(device, plx_chip, 128, 0, 8, buffer.data()), -2);
    EXPECT_EQ(buffer, std::vector<uint8_t>(8, kCanary));
    // Two reads as in every call, then 100 reads that never find an answer.
    EXPECT_EQ(CntrlReads(family54 ? 0x6C : 0x50), 2u + 100u);
    EXPECT_EQ(Reg(family54 ? 0x6C : 0x50) & 0x07000000u, 0u);  // deselected
    hw::PLX_DeviceClose(device);
  }
}

// Every call leaves CNTRL's upper half with the three lines low and its
// lower half as it was read.
TEST_F(PciEep, CntrlAfterwards) {
  for (bool write : {false, true}) {
    SCOPED_TRACE(write);
    WdcDeviceHandle device = StartWith(PlxChip::P9054, MicrowireKind::C56);
    // The lower half is 0x1234 and one bit is set in the upper half, to show what each call keeps.
    SetReg(0x6C, 0x00401234);
    uint16_t word = 0x4242;
    const int16_t result = write ? fpga::write_pci_eep54(device, 0x9054, 256, 2, 2, reinterpret_cast<uint8_t*>(&word))
                                 : fpga::read_pci_eep54(device, 0x9054, 256, 2, 2, reinterpret_cast<uint8_t*>(&word));
    EXPECT_EQ(result, 0);
    // The register ends as it was set: the upper half's bit survives and the three lines are low.
    EXPECT_EQ(Reg(0x6C), 0x00401234u);
    // low_word holds the lower half as the call read it.
    EXPECT_EQ(fpga::low_word, 0x1234);
    for (const emu::PlxAccess& a : bus_->plx_accesses()) {
      if (a.kind == emu::PlxAccess::RegWrite) {
        // Every register write the call makes carries that lower half unchanged.
        EXPECT_EQ(a.value & 0xFFFFu, 0x1234u);
      }
    }
    hw::PLX_DeviceClose(device);
  }
}

TEST_F(PciEep, OnlyThe54FamilySetsHndl54) {
  WdcDeviceHandle device = StartWith(PlxChip::P9054, MicrowireKind::C56);
  uint16_t word = 0;
  ASSERT_EQ(fpga::read_pci_eep(device, 0x9054, 256, 0, 2, reinterpret_cast<uint8_t*>(&word)), 0);
  // The 50-family reader sets only hndl, even for a 9054.
  EXPECT_EQ(fpga::hndl, device);
  EXPECT_EQ(fpga::hndl54, nullptr);
  fpga::hndl = nullptr;
  ASSERT_EQ(fpga::write_pci_eep54(device, 0x9054, 256, 0, 2, reinterpret_cast<uint8_t*>(&word)), 0);
  // The 54-family writer sets only hndl54, so hndl stays null from the reset above.
  EXPECT_EQ(fpga::hndl54, device);
  EXPECT_EQ(fpga::hndl, nullptr);
  hw::PLX_DeviceClose(device);
}

TEST_F(PciEep, RefusedCallsTouchNothing) {
  WdcDeviceHandle device = StartWith(PlxChip::P9054, MicrowireKind::C56);
  uint8_t buffer[4] = {kCanary, kCanary, kCanary, kCanary};
  struct Case {
    const char* what;
    WdcDeviceHandle device;
    uint16_t size;
    uint8_t* buffer;
  } cases[] = {
      {"null handle", nullptr, 256, buffer},
      {"size 0", device, 0, buffer},
      {"size 1", device, 1, buffer},
      {"null buffer", device, 256, nullptr},
  };
  // A null handle, a size under 2 bytes or a null buffer makes all four calls return -2.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(fpga::read_pci_eep(c.device, 0x9054, c.size, 0, 2, c.buffer), -2);
    EXPECT_EQ(fpga::read_pci_eep54(c.device, 0x9054, c.size, 0, 2, c.buffer), -2);
    EXPECT_EQ(fpga::write_pci_eep(c.device, 0x9054, c.size, 0, 2, c.buffer), -2);
    EXPECT_EQ(fpga::write_pci_eep54(c.device, 0x9054, c.size, 0, 2, c.buffer), -2);
  }
  hw::PLX_DeviceClose(device);
  // A closed handle is refused the same way.
  EXPECT_EQ(fpga::read_pci_eep54(device, 0x9054, 256, 0, 2, buffer), -2);  // closed
  EXPECT_EQ(fpga::write_pci_eep(device, 0x9054, 256, 0, 2, buffer), -2);
  // None of the refused calls touches the bus or sets either handle.
  EXPECT_TRUE(bus_->plx_accesses().empty());
  EXPECT_EQ(fpga::hndl, nullptr);
  EXPECT_EQ(fpga::hndl54, nullptr);
  EXPECT_EQ(buffer[0], kCanary);
}

// With data in and data out on one pin the EEPROM's answer only comes
// through while data in is held high, as the 54 family does.
TEST_F(PciEep, SharedDataPin) {
  WdcDeviceHandle device =
      StartWith(PlxChip::P9054, MicrowireKind::C56, [](emu::CardSpec& c) { c.plx.shared_data_pin = true; });
  uint16_t word = 0;
  ASSERT_EQ(fpga::read_pci_eep54(device, 0x9054, 256, 4, 2, reinterpret_cast<uint8_t*>(&word)), 0);
  // Bytes 4-5 are word 2, which holds 0x102, read while the 54 family holds data in high.
  EXPECT_EQ(word, 0x102);
  // Word 2 ends in address bit 0 = 0: the 50 family holds data in low.
  ASSERT_EQ(fpga::read_pci_eep(device, 0x9054, 256, 4, 2, reinterpret_cast<uint8_t*>(&word)), 0);
  // With data in held low, the shared pin reads 0 for all sixteen answer bits.
  EXPECT_EQ(word, 0);
  hw::PLX_DeviceClose(device);
}

TEST_F(PciEep, PauseOnlyInTheBuildThatHasOne) {
  // Each pause runs the build's MRZ_TEST_PAUSE_STEPS steps; if that is 0, the expected count below
  // is 0 too.
  EXPECT_EQ(fpga::kPciEepPauseSteps, uint32_t{MRZ_TEST_PAUSE_STEPS});
  WdcDeviceHandle device = StartWith(PlxChip::P9050, MicrowireKind::C46);
  const uint64_t before = fpga::pci_eep_pause_steps_run();
  uint16_t word = 0;
  ASSERT_EQ(fpga::read_pci_eep(device, 0x9050, 128, 0, 2, reinterpret_cast<uint8_t*>(&word)), 0);
  const uint64_t steps = fpga::pci_eep_pause_steps_run() - before;
  // Start 1, ten command bits of 3 pauses, 16 read bits of 1.
  EXPECT_EQ(steps, uint64_t{MRZ_TEST_PAUSE_STEPS} * (1 + 3 * 10 + 16));
  hw::PLX_DeviceClose(device);
}

}  // namespace

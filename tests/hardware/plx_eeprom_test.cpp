// The bridge's serial EEPROM through the bridge library: VPD on a 9054 and
// bit by bit through CNTRL on both chips, on emulated bridges.
#include <string>
#include <vector>

#include "hardware/plx_space.h"
#include "platform/runtime/clock.h"
#include "tests/hardware/plx_fixture.h"

namespace {

using emu::MicrowireKind;
using emu::PlxChip;
using hwtest::Bits;
using hwtest::PlxCard;

// Formats a device handle the way the library's error messages print it, so expected messages can
// be built from the handle actually returned.
std::string Handle(WdcDeviceHandle device) { return std::string("0x") + hw::FormatPointer(device).text; }

class PlxEeprom : public hwtest::PlxOnBus {
 protected:
  // A 9054 with a zeroed 93C56 unless told otherwise.
  WdcDeviceHandle Start54(void (*tune)(emu::CardSpec&) = nullptr) {
    emu::CardSpec card = PlxCard(PlxChip::P9054, MicrowireKind::C56);
    // has_image with every word then zeroed gives each test a known all-zero EEPROM; tune runs
    // after this, so a test can still override any of it before the bus starts.
    card.plx.has_image = true;
    for (uint16_t& w : card.plx.image) w = 0;
    if (tune != nullptr) tune(card);
    StartCards({card});
    return Open(PlxChip::P9054);
  }
  // Filters the bus's access log down to its Sleep entries, which is how the tests count the
  // library's waits; Open clears the log, so counts start at the open unless a test clears it
  // again.
  std::vector<emu::PlxAccess> Sleeps() {
    std::vector<emu::PlxAccess> out;
    for (const emu::PlxAccess& a : bus_->plx_accesses()) {
      if (a.kind == emu::PlxAccess::Sleep) out.push_back(a);
    }
    return out;
  }
};

// ---- VPD --------------------------------------------------------------------------------

TEST_F(PlxEeprom, VpdRoundTripsShareTheWordsOfTheRunTimeView) {
  WdcDeviceHandle device = Start54();
  // Bit 31 of the dword at 0x6C is the lock; the low bits 0x1234 let the final check confirm that
  // the whole dword comes back unchanged, not only the lock.
  SetReg(0x6C, 0x80001234);  // VPD lock bit set: cleared during the access only
  // A 32-bit write at byte 0x40 lands in 16-bit words 0x20 and 0x21, high half first: 0xCAFE, then
  // 0xF00D.
  ASSERT_EQ(hw::PLX_EEPROM_VPD_Write32(device, 0x40, 0xCAFEF00D), WDS_SUCCESS);
  EXPECT_EQ(Word(0x20), 0xCAFE);
  EXPECT_EQ(Word(0x21), 0xF00D);
  EXPECT_EQ(Reg(0x6C), 0x80001234u);
  // Byte 2 of the dword at 0x0C (byte offset 0x0E) is the protect boundary; the scan below looks
  // for a one-byte write of 0x10 there, so the library must lower it for the write and then put
  // 0x30 back.
  EXPECT_EQ(Reg(0x0C) >> 16 & 0xFF, 0x30u);  // boundary back to its value
  bool unlocked = false, boundary_lowered = false;
  // Scans the whole log: the order is not checked, only that an unlocking write to 0x6C and the
  // byte-wide boundary write both took place.
  for (const emu::PlxAccess& a : bus_->plx_accesses()) {
    if (a.kind == emu::PlxAccess::RegWrite && a.offset == 0x6C && (a.value & 0x80000000u) == 0) unlocked = true;
    if (a.kind == emu::PlxAccess::RegWrite && a.offset == 0x0E && a.width == 1 && a.value == 0x10) {
      boundary_lowered = true;
    }
  }
  EXPECT_TRUE(unlocked);
  EXPECT_TRUE(boundary_lowered);

  uint32_t value = 0;
  // The run-time path, with the 9054's mask 0x80, reads the same words the VPD path wrote, and the
  // reverse is checked below, so both views use byte offsets into one EEPROM.
  EXPECT_EQ(hw::PLX_EEPROM_RT_Read32(device, 0x40, &value, 0x80), WDS_SUCCESS);
  EXPECT_EQ(value, 0xCAFEF00Du);
  EXPECT_EQ(hw::PLX_EEPROM_VPD_Read32(device, 0x40, &value), WDS_SUCCESS);
  EXPECT_EQ(value, 0xCAFEF00Du);
  ASSERT_EQ(hw::PLX_EEPROM_RT_Write32(device, 0x44, 0x01020304, 0x80), WDS_SUCCESS);
  EXPECT_EQ(hw::PLX_EEPROM_VPD_Read32(device, 0x44, &value), WDS_SUCCESS);
  EXPECT_EQ(value, 0x01020304u);
  hw::PLX_DeviceClose(device);
}

TEST_F(PlxEeprom, VpdWriteBelowTheProtectBoundaryFailsAndRestoresTheBridge) {
  // write_protect_locked makes the emulated part refuse the write; offset 0x10 is word 8, which
  // lies below the boundary.
  WdcDeviceHandle device = Start54([](emu::CardSpec& c) { c.plx.write_protect_locked = true; });
  SetReg(0x6C, 0x80000000);
  // The failure is found by verification: the read-back returns the untouched zeros, so the
  // message reports 0x00000000.
  ASSERT_EQ(hw::PLX_EEPROM_VPD_Write32(device, 0x10, 0x11223344), WDS_FAILED);
  EXPECT_EQ(hw::PLX_GetLastErr(),
            "PLX_EEPROM_VPD_Write32: Error - Wrote 0x11223344, read back 0x00000000 (device handle " + Handle(device) +
                ")\n");
  // Words 8 and 9 keep the image's zeros, and both the lock and the boundary are restored on the
  // failing path too.
  EXPECT_EQ(Word(0x08), 0);
  EXPECT_EQ(Word(0x09), 0);
  EXPECT_EQ(Reg(0x6C), 0x80000000u);
  EXPECT_EQ(Reg(0x0C) >> 16 & 0xFF, 0x30u);
  hw::PLX_DeviceClose(device);
}

TEST_F(PlxEeprom, VpdWithoutAcknowledge) {
  // vpd_no_ack keeps the bridge from ever flagging a VPD read as complete.
  WdcDeviceHandle device = Start54([](emu::CardSpec& c) { c.plx.vpd_no_ack = true; });
  SetReg(0x6C, 0x80005555);
  // Clears the access log so that Sleeps() counts only the waits of this read.
  bus_->clear_probes();
  // Sentinel: a failed read must leave the caller's output untouched.
  uint32_t value = 0x5A5A5A5A;
  ASSERT_EQ(hw::PLX_EEPROM_VPD_Read32(device, 0x20, &value), WDS_FAILED);
  EXPECT_EQ(hw::PLX_GetLastErr(),
            "PLX_EEPROM_VPD_Read32: Error - Acknowledge to EEPROM read was not received (device handle " +
                Handle(device) + ")\n");
  EXPECT_EQ(value, 0x5A5A5A5Au);
  EXPECT_EQ(Reg(0x6C), 0x80005555u);
  const std::vector<emu::PlxAccess> sleeps = Sleeps();
  // The read polls a bounded number of times before it reports the missing acknowledge: ten
  // sleeps, each logged with value 20000.
  ASSERT_EQ(sleeps.size(), 10u);
  for (const emu::PlxAccess& s : sleeps) {
    EXPECT_EQ(s.value, 20000u);
    EXPECT_EQ(s.offset, 0u);  // the EEPROM waits' option word
  }
  // The write goes on without a time-out and the read-back decides.
  ASSERT_EQ(hw::PLX_EEPROM_VPD_Write32(device, 0x20, 1), WDS_FAILED);
  // With no acknowledge, every read-back comes out all ones, so the write of 1 fails its
  // verification with 0xFFFFFFFF.
  EXPECT_EQ(hw::PLX_GetLastErr(),
            "PLX_EEPROM_VPD_Write32: Error - Wrote 0x00000001, read back 0xFFFFFFFF (device handle " + Handle(device) +
                ")\n");
  EXPECT_EQ(Reg(0x6C), 0x80005555u);
  hw::PLX_DeviceClose(device);
}

TEST_F(PlxEeprom, ThirtyTwoBitCallsRefuseMisalignedOffsetsAndBadHandles) {
  WdcDeviceHandle device = Start54();
  uint32_t value = 0;
  const std::string h = Handle(device);
  EXPECT_EQ(hw::PLX_EEPROM_VPD_Read32(device, 2, &value), WDS_INVALID_PARAMETER);
  EXPECT_EQ(hw::PLX_GetLastErr(),
            "PLX_EEPROM_VPD_Read32: Error - offset (0x2) is not a multiple of 4 (device handle: " + h + ")\n");
  EXPECT_EQ(hw::PLX_EEPROM_VPD_Write32(device, 2, 0), WDS_INVALID_PARAMETER);
  EXPECT_EQ(hw::PLX_GetLastErr(),
            "PLX_EEPROM_VPD_Write32: Error - offset (0x2) is not a multiple of 4 (device handle: " + h + ")\n");
  EXPECT_EQ(hw::PLX_EEPROM_RT_Read32(device, 2, &value, 0x80), WDS_INVALID_PARAMETER);
  EXPECT_EQ(hw::PLX_GetLastErr(),
            "PLX_EEPROM_RT_Read32: Error - offset (0x2) is not a multiple of 4 (device handle: " + h + ")\n");
  EXPECT_EQ(hw::PLX_EEPROM_RT_Write32(device, 0x1E, 0, 0x80), WDS_INVALID_PARAMETER);
  EXPECT_EQ(hw::PLX_GetLastErr(),
            "PLX_EEPROM_RT_Write32: Error - offset (0x1E) is not a multiple of 4 (device handle: " + h + ")\n");
  // Open cleared the log, so an empty log proves that every alignment refusal came before the
  // library touched the bridge.
  EXPECT_TRUE(bus_->plx_accesses().empty());
  // 16-bit calls take any offset: the word is the offset halved.
  EXPECT_EQ(hw::PLX_EEPROM_RT_Write16(device, 3, 0xBEEF, 0x80), WDS_SUCCESS);
  // Byte offset 3 halves to word 1 (3 / 2 = 1), and no alignment refusal applies.
  EXPECT_EQ(Word(1), 0xBEEF);

  uint16_t word = 0;
  // Null handles are refused with a message that names the function; the null output pointer below
  // is refused as well, checked here only by its status.
  EXPECT_EQ(hw::PLX_EEPROM_VPD_Read32(nullptr, 0, &value), WDS_INVALID_PARAMETER);
  EXPECT_STREQ(hw::PLX_GetLastErr(), "PLX_EEPROM_VPD_Read32: NULL device handle\n");
  EXPECT_EQ(hw::PLX_EEPROM_RT_Read16(nullptr, 0, &word, 0x80), WDS_INVALID_PARAMETER);
  EXPECT_STREQ(hw::PLX_GetLastErr(), "PLX_EEPROM_RT_Read16: NULL device handle\n");
  EXPECT_EQ(hw::PLX_EEPROM_RT_Write16(nullptr, 0, 0, 0x80), WDS_INVALID_PARAMETER);
  EXPECT_STREQ(hw::PLX_GetLastErr(), "PLX_EEPROM_RT_Write16: NULL device handle\n");
  EXPECT_EQ(hw::PLX_EEPROM_VPD_Read32(device, 0, nullptr), WDS_INVALID_PARAMETER);
  hw::PLX_DeviceClose(device);
  // After the close, the handle no longer has a device context, and the message names the context
  // rather than the handle.
  EXPECT_EQ(hw::PLX_EEPROM_VPD_Write32(device, 0, 0), WDS_INVALID_PARAMETER);
  EXPECT_STREQ(hw::PLX_GetLastErr(), "PLX_EEPROM_VPD_Write32: NULL device context\n");
}

TEST_F(PlxEeprom, CapabilityChainValidation) {
  struct Case {
    uint32_t offset;  // configuration byte spoiled (0: none)
    int result;
    const char* message;
  } cases[] = {
      {0, 1, nullptr},
      {0x34, 0, "PLX_EEPROM_VPD_Validate: NEW_CAP register validation failed\n"},
      {0x41, 0, "PLX_EEPROM_VPD_Validate: PMNEXT register validation failed\n"},
      {0x49, 0, "PLX_EEPROM_VPD_Validate: HS_NEXT register validation failed\n"},
      {0x4D, 0, "PLX_EEPROM_VPD_Validate: VPD_NEXT register validation failed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    WdcDeviceHandle device = Start54();
    if (c.offset != 0) {
      // Flips bit 0 of one configuration byte; each offset sits in a different link of the
      // capability chain, so each case expects the message for its own link.
      bus_->with_bridge(0, [&](emu::PlxBridgeState&, uint8_t* config) { config[c.offset] ^= 0x01; });
    }
    // Plants a known last error so the unspoiled case can show that a passing validation records
    // none.
    hw::PlxRecordError("untouched");
    EXPECT_EQ(hw::PLX_EEPROM_VPD_Validate(device), c.result);
    EXPECT_STREQ(hw::PLX_GetLastErr(), c.message != nullptr ? c.message : "untouched");
    hw::PLX_DeviceClose(device);
  }
  // A bridge with no EEPROM: validation returns 0 with a not-found message even though the
  // capability chain is intact.
  StartCards({PlxCard(PlxChip::P9054, MicrowireKind::None)});
  WdcDeviceHandle device = Open(PlxChip::P9054);
  EXPECT_EQ(hw::PLX_EEPROM_VPD_Validate(device), 0);
  EXPECT_EQ(hw::PLX_GetLastErr(),
            "PLX_EEPROM_VPD_Validate: Error - serial EEPROM was not found on board (handle " + Handle(device) + ")\n");
  EXPECT_EQ(hw::PLX_EEPROM_VPD_Validate(nullptr), 0);
  EXPECT_STREQ(hw::PLX_GetLastErr(), "PLX_EEPROM_VPD_Validate: NULL device handle\n");
  hw::PLX_DeviceClose(device);
}

// ---- Run-time access ---------------------------------------------------------------------

struct RtCase {
  PlxChip chip;
  MicrowireKind eeprom;
  // Passed as-is to the RT calls: 0x20 in the 9050 cases, 0x80 in the 9054 ones.
  uint16_t mask;
  // The part's address width: 6 for the 93C46, 8 for the 93C56 and the 93C66.
  unsigned address_bits;
  uint32_t offset;  // byte offset of a 16-bit word
};

TEST_F(PlxEeprom, RunTimeRoundTripsAndTheirWireSequence) {
  // Offsets reach the top word of each part: 0x7E is word 0x3F, the last one with 6 address bits;
  // 0xFE and 0x1FE give words 0x7F and 0xFF.
  const RtCase cases[] = {
      {PlxChip::P9050, MicrowireKind::C46, 0x20, 6, 0x0A},
      {PlxChip::P9050, MicrowireKind::C46, 0x20, 6, 0x7E},
      {PlxChip::P9054, MicrowireKind::C56, 0x80, 8, 0xFE},
      {PlxChip::P9054, MicrowireKind::C66, 0x80, 8, 0x1FE},
  };
  for (const RtCase& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.eeprom)) + " offset " + std::to_string(c.offset));
    emu::CardSpec card = PlxCard(c.chip, c.eeprom);
    StartCards({card});
    WdcDeviceHandle device = Open(c.chip);
    // The EEPROM is word-addressed: byte offset 0xFE becomes word 0x7F.
    const uint32_t word = c.offset / 2;
    ASSERT_EQ(hw::PLX_EEPROM_RT_Write16(device, c.offset, 0xA5C3, c.mask), WDS_SUCCESS);
    EXPECT_EQ(Word(word), 0xA5C3);
    const std::vector<emu::MwCommand> log = Commands();
    // One 16-bit write is exactly four commands: enable, write, disable, then a read that
    // verifies.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].op, emu::MwOp::Ewen);
    // With 8 address bits, "10011" plus six zeros makes 11 bits; with 6 address bits it is 9 bits,
    // the length the bench test below shows failing on an 8-bit part.
    EXPECT_EQ(log[0].bits, "10011" + std::string(c.address_bits - 2, '0'));  // the part's full length
    EXPECT_EQ(log[1].op, emu::MwOp::Write);
    EXPECT_EQ(log[1].accepted, 1);
    EXPECT_EQ(log[1].address, word);
    // Start bit and opcode "101", then the word address in address_bits bits, then 16 data bits,
    // each field most significant first.
    EXPECT_EQ(log[1].bits, "101" + Bits(word, c.address_bits) + Bits(0xA5C3, 16));
    EXPECT_EQ(log[2].op, emu::MwOp::Ewds);  // after the word has programmed
    EXPECT_EQ(log[2].bits, "10000" + std::string(c.address_bits - 2, '0'));
    EXPECT_EQ(log[3].op, emu::MwOp::Read);  // the verification: one word streamed out
    // data counts the words streamed out; 1 means the verification stops after a single word.
    EXPECT_EQ(log[3].data, 1);
    // Only the first 3 + address_bits bits are compared, because the read's log also holds the
    // bits clocked after the address.
    EXPECT_EQ(std::string(log[3].bits).substr(0, 3 + c.address_bits), "110" + Bits(word, c.address_bits));

    // A read costs 83 EEPROM waits of 500 us with 8 address bits (79 with 6).
    bus_->clear_probes();
    uint16_t value = 0;
    ASSERT_EQ(hw::PLX_EEPROM_RT_Read16(device, c.offset, &value, c.mask), WDS_SUCCESS);
    EXPECT_EQ(value, 0xA5C3);
    // For the 93C56 case this is 2 + 3 * (3 + 8) + 3 * 16 = 83: three waits for each bit sent or
    // received, plus two for the select.
    EXPECT_EQ(Sleeps().size(), 2u + 3 * (3 + c.address_bits) + 3 * 16);  // select on and off, bits

    // Rounds down to a multiple of 4 so the 32-bit calls accept it: 0x0A becomes 0x08, which is
    // words 4 and 5.
    const uint32_t offset32 = c.offset & ~3u;
    ASSERT_EQ(hw::PLX_EEPROM_RT_Write32(device, offset32, 0x12345678, c.mask), WDS_SUCCESS);
    // As in the VPD test, the high half goes to the lower word.
    EXPECT_EQ(Word(offset32 / 2), 0x1234);
    EXPECT_EQ(Word(offset32 / 2 + 1), 0x5678);
    uint32_t value32 = 0;
    ASSERT_EQ(hw::PLX_EEPROM_RT_Read32(device, offset32, &value32, c.mask), WDS_SUCCESS);
    EXPECT_EQ(value32, 0x12345678u);
    hw::PLX_DeviceClose(device);
  }
}

// A part that never finishes programming: the write gives up after its
// bounded ready poll and says so, instead of reading back a busy line.
TEST_F(PlxEeprom, RunTimeWriteToAPartThatStaysBusyFails) {
  // busy_forever keeps the part's ready line low after any write.
  WdcDeviceHandle device = Start54([](emu::CardSpec& c) { c.plx.busy_forever = true; });
  EXPECT_EQ(hw::PLX_EEPROM_RT_Write16(device, 8, 0x0000, 0x80), WDS_FAILED);
  EXPECT_EQ(hw::PLX_GetLastErr(),
            "PLX_EEPROM_RT_Write16: Error - EEPROM still busy 50 ms after writing 0x0000 "
            "(device handle " +
                Handle(device) + ")\n");
  EXPECT_EQ(Word(4), 0x0000);  // the word itself went in
  hw::PLX_DeviceClose(device);
}

// The serial EEPROM bit by bit through CNTRL, driven the way a library
// would, to show what the emulated part refuses.
class Bitbang {
 public:
  // Drives CNTRL at 0x6C directly with WDC register writes, bypassing the bridge library, so the
  // test controls the exact bits and timing of each command.
  explicit Bitbang(WdcDeviceHandle device) : device_(device) {}
  void select(bool on) { set(kSelect, on); }
  // Each bit is put on the data-in line before the clock rises and falls, so the data is already
  // set when the clock rises.
  void send(const std::string& bits) {
    for (char b : bits) {
      set(kDataIn, b == '1');
      set(kClock, true);
      set(kClock, false);
    }
  }
  // Gives each command a select pulse of its own, which is what separates one command from the
  // next on the wire.
  void command(const std::string& bits) {
    select(true);
    send(bits);
    select(false);
  }
  // Selected, DO low while the part programs; waits 500 us between polls.
  bool wait_ready() {
    select(true);
    bool ready = false;
    // Bounded at 100 polls with 500 us between them, about 50 ms in all, so a part that never gets
    // ready makes this return false instead of hanging.
    for (int poll = 0; poll < 100 && !ready; ++poll) {
      uint32_t v = 0;
      WDC_ReadAddr32(device_, 0, 0x6C, &v);
      ready = (v & kDataOut) != 0;
      if (!ready) platform::Delay(0.0005);
    }
    select(false);
    return ready;
  }

 private:
  // CNTRL bits 24 to 27: the clock, the select, data into the part, and data read back out of it.
  static constexpr uint32_t kClock = 1u << 24, kSelect = 1u << 25, kDataIn = 1u << 26, kDataOut = 1u << 27;
  void set(uint32_t bit, bool on) {
    // cntrl_ shadows the last value written, so each set rewrites the whole dword from it and any
    // other bits of the register are written as zero.
    cntrl_ = on ? cntrl_ | bit : cntrl_ & ~bit;
    WDC_WriteAddr32(device_, 0, 0x6C, cntrl_);
  }
  WdcDeviceHandle device_;
  // Starts at 0, so the first write clears every CNTRL bit, select included.
  uint32_t cntrl_ = 0;
};

// The bench is no longer on the library's side: the 93C46's 9-bit enable
// leaves a 93C56 write-protected, and a second word sent without waiting for
// the first to program is lost; the full-length enable and the ready poll
// between the words make both go in.
TEST_F(PlxEeprom, AWrongLengthEnableOrASkippedReadyPollFails) {
  struct Case {
    const char* what;
    const char* enable;
    bool poll;
    // The expected contents of words 5 and 6 once both writes are done.
    uint16_t word5, word6;
  } cases[] = {
      {"9-bit enable on 8 address bits", "100110000", true, 0x0000, 0x0000},
      {"no ready poll between the words", "10011000000", false, 0x1234, 0x0000},
      {"as the part wants it", "10011000000", true, 0x1234, 0x5678},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WdcDeviceHandle device = Start54();
    Bitbang wire(device);
    // The enable is sent as the case gives it; the 9-bit form leaves the 8-address-bit part
    // write-protected, so both words stay zero.
    wire.command(c.enable);
    wire.command("101" + Bits(5, 8) + Bits(0x1234, 16));
    // Without this poll, the second write is sent while the first is still programming: word 6 is
    // lost while word 5 keeps 0x1234.
    if (c.poll) {
      EXPECT_TRUE(wire.wait_ready());
    }
    wire.command("101" + Bits(6, 8) + Bits(0x5678, 16));
    // The final poll lets the last write finish before the words are inspected.
    EXPECT_TRUE(wire.wait_ready());
    EXPECT_EQ(Word(5), c.word5);
    EXPECT_EQ(Word(6), c.word6);
    hw::PLX_DeviceClose(device);
  }
}

// A word that fails its verification fails the 32-bit write as well.
TEST_F(PlxEeprom, RunTimeWriteFailuresAreReported) {
  // With MicrowireKind::None no part answers, so every verification read comes back as all ones.
  StartCards({PlxCard(PlxChip::P9050, MicrowireKind::None)});
  WdcDeviceHandle device = Open(PlxChip::P9050);
  EXPECT_EQ(hw::PLX_EEPROM_RT_Write16(device, 4, 0x1234, 0x20), WDS_FAILED);
  EXPECT_EQ(hw::PLX_GetLastErr(),
            "PLX_EEPROM_RT_Write16: Error - Wrote 0x1234, read back 0xFFFF (device handle " + Handle(device) + ")\n");
  // Byte 4 is words 2 and 3; whichever half is not 0xFFFF fails verification, and that alone fails
  // the whole 32-bit call.
  EXPECT_EQ(hw::PLX_EEPROM_RT_Write32(device, 4, 0x1234FFFF, 0x20), WDS_FAILED);  // the high word fails
  EXPECT_EQ(hw::PLX_EEPROM_RT_Write32(device, 4, 0xFFFF5678, 0x20), WDS_FAILED);  // the low word fails
  // All ones matches what the absent part reads back, so both words pass verification.
  EXPECT_EQ(hw::PLX_EEPROM_RT_Write32(device, 4, 0xFFFFFFFF, 0x20), WDS_SUCCESS);
  hw::PLX_DeviceClose(device);
}

}  // namespace

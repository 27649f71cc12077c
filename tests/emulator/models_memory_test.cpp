// Curve memory of the card model and the EEPROM image builders.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "models_fixture.h"

namespace {

using emu_test::Card;

// The 32-bit store at 0x100 splits little-endian: its low half 0xAAAA reads back at 0x100 and its
// high half 0xBBBB at 0x102. A halfword at kCurveMemSize-2 appears as the upper 16 bits of the
// 32-bit read at kCurveMemSize-4, and its high byte 0x12 lands in the last byte of the raw array.
TEST(CurveMemory, LittleEndianWithThirtyTwoBitWritesAndSixteenBitReads) {
  Card card;
  emu::Mrz400State& s = card.s();
  emu::mrz400_mem_write32(s, 0x100, 0xBBBBAAAAu, 0);  // earlier point in the low half
  EXPECT_EQ(emu::mrz400_mem_read16(s, 0x100, 0), 0xAAAA);
  EXPECT_EQ(emu::mrz400_mem_read16(s, 0x102, 0), 0xBBBB);
  emu::mrz400_mem_write16(s, emu::kCurveMemSize - 2, 0x1234, 0);
  EXPECT_EQ(emu::mrz400_mem_read32(s, emu::kCurveMemSize - 4, 0), 0x12340000u);
  EXPECT_EQ(s.curve[emu::kCurveMemSize - 1], 0x12);
  EXPECT_TRUE(s.protocol_errors.empty());
}

// curve_fill seeds the memory at power-on, so a high halfword reads 0xA5A5; a default card reads
// zeros, here checked at 0x200000.
TEST(CurveMemory, PowerOnFill) {
  emu::Mrz400Options o;
  o.curve_fill = 0xA5;
  Card card(o);
  EXPECT_EQ(emu::mrz400_mem_read16(card.s(), 0x3FFFFE, 0), 0xA5A5);
  Card zero;
  EXPECT_EQ(emu::mrz400_mem_read32(zero.s(), 0x200000, 0), 0u);
}

// Each case makes one bad read and one bad write on a fresh card, so exactly two protocol errors
// are expected, and a rejected read returns all ones. The 0xFFFFFFFE case with width 4 would wrap
// past 32 bits to offset 2, yet it is still out of range.
TEST(CurveMemory, OutOfRangeAndMisalignedAccessesAreProtocolErrors) {
  struct Case {
    uint32_t offset;
    unsigned width;
    emu::ProtocolErrorKind kind;
  };
  const Case cases[] = {{emu::kCurveMemSize, 2, emu::ProtocolErrorKind::MemOutOfRange},
                        {emu::kCurveMemSize - 2, 4, emu::ProtocolErrorKind::MemOutOfRange},
                        {0xFFFFFFFEu, 4, emu::ProtocolErrorKind::MemOutOfRange},
                        {1, 2, emu::ProtocolErrorKind::MemUnaligned},
                        {2, 4, emu::ProtocolErrorKind::MemUnaligned}};
  for (const Case& c : cases) {
    Card card;
    emu::Mrz400State& s = card.s();
    if (c.width == 2) {
      EXPECT_EQ(emu::mrz400_mem_read16(s, c.offset, 0), 0xFFFF);
      emu::mrz400_mem_write16(s, c.offset, 0x1111, 0);
    } else {
      EXPECT_EQ(emu::mrz400_mem_read32(s, c.offset, 0), 0xFFFFFFFFu);
      emu::mrz400_mem_write32(s, c.offset, 0x11111111u, 0);
    }
    // Streaming the offset into the assertion names the failing case.
    ASSERT_EQ(s.protocol_errors.size(), 2u) << c.offset;
    EXPECT_EQ(s.protocol_errors.at(0).kind, c.kind);
    // The rejected write must not be folded down onto the start of memory; for example, offset 1
    // rounded to 0 would show up here.
    EXPECT_EQ(emu::mrz400_mem_read32(s, 0, 0), 0u);  // nothing written anywhere near
  }
}

// Writing 0x2000 bytes at 0x2000 fills 0x2000..0x3FFF. A full 0x40000-byte read from 0 then shows
// zero on both sides of that range, at 0x1FFF and 0x4000.
TEST(CurveMemory, BlockTransfersRecordTheirAddressKind) {
  Card card;
  emu::Mrz400State& s = card.s();
  std::vector<uint8_t> buf(0x2000, 0x55);
  ASSERT_TRUE(emu::mrz400_mem_block_write(s, 0x2000, buf.data(), 0x2000, 0, emu::BlockAddressKind::Kernel));
  std::vector<uint8_t> back(0x40000);
  ASSERT_TRUE(emu::mrz400_mem_block_read(s, 0, back.data(), 0x40000, 0, emu::BlockAddressKind::User));
  EXPECT_EQ(back[0x1FFF], 0);
  EXPECT_EQ(back[0x2000], 0x55);
  EXPECT_EQ(back[0x3FFF], 0x55);
  EXPECT_EQ(back[0x4000], 0);
  // A 2-byte read starting at the last byte runs past the end. It returns false, is logged as a
  // third transfer with ok cleared and adds one protocol error. It passes no address kind.
  EXPECT_FALSE(emu::mrz400_mem_block_read(s, emu::kCurveMemSize - 1, back.data(), 2, 0));
  ASSERT_EQ(s.transfers.size(), 3u);
  EXPECT_EQ(s.transfers.at(0).via, emu::BlockAddressKind::Kernel);
  EXPECT_EQ(s.transfers.at(1).via, emu::BlockAddressKind::User);
  EXPECT_EQ(s.transfers.at(1).bytes, 0x40000u);
  EXPECT_FALSE(s.transfers.at(2).ok);
  // The failed read adds nothing, so only the successful 0x40000 bytes are counted.
  EXPECT_EQ(s.counters.block_bytes_read, 0x40000u);
  EXPECT_EQ(s.protocol_errors.size(), 1u);
}

// Each case arms one entry of the memory fault table before power-on. With mask 0x0100, writing
// 0xFFFF reads 0xFEFF. With 0x0001, writing 0 reads 1. With 0x8000 in the fourth field, 0x5555 ^
// 0x8000 gives 0xD555. A fault at 0x1002 leaves the word at 0x1000 unchanged.
TEST(CurveMemory, FaultTable) {
  struct Case {
    const char* name;
    void (*arm)(emu::Mrz400Faults&);
    uint32_t offset;
    uint16_t write;
    uint16_t read;
  };
  const Case cases[] = {
      {"stuck0",
       [](emu::Mrz400Faults& f) {
         f.mem[0] = {0x1000, 0x0100, 0, 0, 0};
         f.mem_fault_count = 1;
       },
       0x1000, 0xFFFF, 0xFEFF},
      {"stuck1",
       [](emu::Mrz400Faults& f) {
         f.mem[0] = {0x1000, 0, 0x0001, 0, 0};
         f.mem_fault_count = 1;
       },
       0x1000, 0x0000, 0x0001},
      {"xor",
       [](emu::Mrz400Faults& f) {
         f.mem[0] = {0x1000, 0, 0, 0x8000, 0};
         f.mem_fault_count = 1;
       },
       0x1000, 0x5555, 0xD555},
      {"other_word_untouched",
       [](emu::Mrz400Faults& f) {
         f.mem[0] = {0x1002, 0xFFFF, 0, 0, 0};
         f.mem_fault_count = 1;
       },
       0x1000, 0x5555, 0x5555},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emu::Mrz400Options o;
    c.arm(o.faults);
    Card card(o);
    emu::Mrz400State& s = card.s();
    emu::mrz400_mem_write16(s, c.offset, c.write, 0);
    EXPECT_EQ(emu::mrz400_mem_read16(s, c.offset, 0), c.read);
    // The fault must show the same way through 16-bit reads, the low half of 32-bit reads and
    // block reads.
    EXPECT_EQ(emu::mrz400_mem_read32(s, c.offset, 0) & 0xFFFF, c.read);
    uint8_t two[2];
    ASSERT_TRUE(emu::mrz400_mem_block_read(s, c.offset, two, 2, 0));
    // Block bytes are put back together little-endian to compare with the 16-bit value.
    EXPECT_EQ(two[0] | (two[1] << 8), c.read);
  }
}

// With 0x100000 in the alias mask, address 0x100000 folds onto 0, so the 0xFFFF written there
// replaces the 0x0000 at 0. A block write at 0x100002 lands at 2, and its bytes 0x12, 0x34 read
// back as 0x3412.
TEST(CurveMemory, AddressLineAliasFoldsOntoAddressZero) {
  emu::Mrz400Options o;
  o.faults.mem_alias_mask = 0x100000;  // one address line ignored
  Card card(o);
  emu::Mrz400State& s = card.s();
  emu::mrz400_mem_write16(s, 0, 0x0000, 0);
  emu::mrz400_mem_write16(s, 0x100000, 0xFFFF, 0);
  EXPECT_EQ(emu::mrz400_mem_read16(s, 0, 0), 0xFFFF);
  const uint8_t b[2] = {0x12, 0x34};
  ASSERT_TRUE(emu::mrz400_mem_block_write(s, 0x100002, b, 2, 0));
  EXPECT_EQ(emu::mrz400_mem_read16(s, 2, 0), 0x3412);
}

// On a dead card the write is lost and every read gives all ones. The block read still reports
// success, and its fourth byte is 0xFF.
TEST(CurveMemory, DeadCardReadsAllOnes) {
  emu::Mrz400Options o;
  o.faults.dead_card = 1;
  Card card(o);
  emu::mrz400_mem_write16(card.s(), 0, 0, 0);
  EXPECT_EQ(emu::mrz400_mem_read16(card.s(), 0, 0), 0xFFFF);
  uint8_t b[4];
  ASSERT_TRUE(emu::mrz400_mem_block_read(card.s(), 0, b, 4, 0));
  EXPECT_EQ(b[3], 0xFF);
}

// A run of 32-bit stores is the same as its stores one by one: memory,
// counts and protocol errors, with and without faults, inside and past the
// end of the memory.
TEST(CurveMemory, ARunOfStoresIsItsStoresOneByOne) {
  struct Case {
    const char* name;
    void (*arm)(emu::Mrz400Faults&);
    uint32_t offset;
  };
  const Case cases[] = {
      {"healthy", [](emu::Mrz400Faults&) {}, 0x200000},
      {"high_address_line_alias", [](emu::Mrz400Faults& f) { f.mem_alias_mask = 0x100000; }, 0x0FFFF8},
      {"low_address_line_alias", [](emu::Mrz400Faults& f) { f.mem_alias_mask = 0x2; }, 0x1000},
      {"dead_card", [](emu::Mrz400Faults& f) { f.dead_card = 1; }, 0x1000},
      {"past_the_end", [](emu::Mrz400Faults&) {}, emu::kCurveMemSize - 8},
      {"misaligned", [](emu::Mrz400Faults&) {}, 0x1002},
  };
  // Each case stores the same four words, stamped with time 7, into two cards built from identical
  // options. One card takes a single run and the other takes four separate stores.
  const uint32_t words[] = {0x11110000u, 0x33332222u, 0x55554444u, 0x77776666u};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emu::Mrz400Options o;
    c.arm(o.faults);
    // In past_the_end, the first two words fit and the last two fall outside. In
    // high_address_line_alias, the words at 0x100000 and 0x100004 fold onto 0 and 4.
    Card run(o), single(o);
    emu::mrz400_mem_write32_run(run.s(), c.offset, words, 4, 7);
    for (uint32_t i = 0; i < 4; ++i) emu::mrz400_mem_write32(single.s(), c.offset + 4 * i, words[i], 7);
    // The whole curve arrays must match byte for byte, not just the words that were touched.
    EXPECT_EQ(std::memcmp(run.s().curve, single.s().curve, emu::kCurveMemSize), 0);
    EXPECT_EQ(run.s().counters.mem_writes, single.s().counters.mem_writes);
    ASSERT_EQ(run.s().protocol_errors.size(), single.s().protocol_errors.size());
    // Protocol errors must match in order, in kind and in offset, not only in count.
    for (uint32_t i = 0; i < run.s().protocol_errors.size(); ++i) {
      EXPECT_EQ(run.s().protocol_errors.at(i).kind, single.s().protocol_errors.at(i).kind);
      EXPECT_EQ(run.s().protocol_errors.at(i).offset, single.s().protocol_errors.at(i).offset);
    }
  }
  // A healthy run reads back word by word and counts as four 32-bit stores; the block-copy counter
  // stays at zero.
  Card healthy;
  emu::mrz400_mem_write32_run(healthy.s(), 0x200000, words, 4, 0);
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(emu::mrz400_mem_read32(healthy.s(), 0x200000 + 4 * i, 0), words[i]);
  EXPECT_EQ(healthy.s().counters.mem_writes, 4u) << "four 32-bit stores";
  EXPECT_EQ(healthy.s().counters.block_bytes_written, 0u) << "not a block copy";
  // Offsets that wrap past 32 bits are out of range, never back at 0.
  Card wrap;
  // 0xFFFFFFF8 + 4*i passes 2^32 at i = 2 and would wrap to 0 and 4. All four stores must instead
  // be errors, and offset 0 keeps its zero.
  emu::mrz400_mem_write32_run(wrap.s(), 0xFFFFFFF8u, words, 4, 0);
  EXPECT_EQ(wrap.s().protocol_errors.size(), 4u);
  EXPECT_EQ(emu::mrz400_mem_read32(wrap.s(), 0, 0), 0u);
}

// --- Image builders

std::string text(const std::array<uint8_t, emu::kEepromSize>& img, unsigned off, unsigned n) {
  // The string is built from n raw bytes, NULs included, so comparisons can check terminators as
  // well as text.
  return std::string(reinterpret_cast<const char*>(img.data() + off), n);
}

// With factory_block set, all four blocks sum to 0x55. The expected strings carry an embedded NUL
// to check zero termination.
TEST(Images, CardImageBlocksSumToU) {
  emu::CardImageFields fields;
  fields.serial = "1234";
  fields.factory_block = true;
  fields.flags = "01";
  fields.define1 = "DEF-ONE";
  const auto img = emu::build_card_image(fields);
  for (int b = 0; b < 4; ++b) EXPECT_EQ(emu::card_block_sum(img, b), 0x55) << b;
  EXPECT_EQ(text(img, 0, 8), std::string("MRZ-400\0", 8));
  EXPECT_EQ(text(img, 16, 5), std::string("1234\0", 5));
  EXPECT_EQ(text(img, 256, 8), std::string("DEF-ONE\0", 8));
  // Block 1 holds the built-in calibration as the library formats it.
  const std::pair<unsigned, const char*> texts[] = {
      {64, "2.400000"}, {72, "0.400000"}, {80, "850.0000"}, {88, "150.0000"}, {96, "1.20"}, {100, "000130"},
      {106, "0002"},    {110, "1000.0"},  {116, "0000"},    {120, "0010"},    {124, "01"}};
  // Each calibration text must appear at its offset in block 1 and again 240 bytes further on.
  for (const auto& [off, want] : texts) {
    EXPECT_EQ(text(img, off, static_cast<unsigned>(std::strlen(want))), want) << off;
    EXPECT_EQ(text(img, off + 240, static_cast<unsigned>(std::strlen(want))), want) << off + 240;
  }
  // The zero at 126 follows the two-character text at 124.
  EXPECT_EQ(img[126], 0);
}

// A default image has no factory block, so block 3 does not sum to 0x55.
TEST(Images, SumHelpersAndCorruption) {
  auto img = emu::build_card_image({});
  EXPECT_NE(emu::card_block_sum(img, 3), 0x55);  // no factory block by default
  emu::card_set_block_sum(img, 1, 0x54);
  EXPECT_EQ(emu::card_block_sum(img, 1), 0x54);
  emu::card_fix_checksum(img, 1);
  // Changing one byte at 70, inside block 1, breaks that block's 0x55 sum.
  emu::corrupt_byte(img, 70);
  EXPECT_NE(emu::card_block_sum(img, 1), 0x55);
  // Block 2 starts at 256 and is 41 bytes long; block 7 starts at 304.
  EXPECT_EQ(emu::card_block_range(2).first, 256);
  EXPECT_EQ(emu::card_block_range(2).length, 41);
  EXPECT_EQ(emu::card_block_range(7).first, 304);

  auto box = emu::build_box_image({});
  EXPECT_EQ(emu::box_block_sum(box), 0x55);
  EXPECT_EQ(text(box, 16, 6), "B30001");
  EXPECT_EQ(box[48], 0x00);
  EXPECT_EQ(box[49], 0x82);
  emu::box_set_block_sum(box, 0x54);
  EXPECT_EQ(emu::box_block_sum(box), 0x54);
}

// serial_number 4711 is written as the decimal text "4711" with a terminating NUL, and block 0
// still sums to 0x55 afterwards.
TEST(Images, PowerOnWritesTheSerialNumberIntoTheCardImage) {
  emu::Mrz400Options o;
  o.serial_number = 4711;
  Card card(o);
  const auto img = emu::mrz400_card_eeprom(card.s());
  EXPECT_EQ(text(img, 16, 5), std::string("4711\0", 5));
  EXPECT_EQ(emu::card_block_sum(img, 0), 0x55);
  emu::CardImageFields fields;
  fields.serial = "0815 xyz";
  auto other = emu::build_card_image(fields);
  // Replacing the whole image takes its serial text as given, including the space.
  emu::mrz400_set_card_eeprom(card.s(), other);
  EXPECT_EQ(text(emu::mrz400_card_eeprom(card.s()), 16, 8), "0815 xyz");
}

}  // namespace

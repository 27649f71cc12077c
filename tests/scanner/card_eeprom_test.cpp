// Calibration, identification and defines on emulated cards, end to end over
// the card's two-wire bus: the texts a save leaves on the card, the limits of
// what a card holds, the checksum of every block, the bus cost of each block,
// the sources and saves in both modes, the faults of a real EEPROM (missing
// acknowledges, a slow write cycle, bits flipped on the way back, a
// write-protected part), and the LabVIEW variant with a failing resize.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "emulated_cards.h"
#include "mrz400.h"
#include "platform/fault/fault.h"
#include "platform/labview/lvstring.h"
#include "platform/runtime/clock.h"
#include "scanner/adjust.h"
#include "scanner/card_eeprom.h"
#include "scanner/write_enable.h"

namespace {

using mrz_test::EmulatedCards;
using mrz_test::mrz_card;
using Image = std::array<uint8_t, 512>;

// Puts text (no NUL) at adr of an image.
void put(Image& img, uint16_t adr, const std::string& text) { std::memcpy(&img[adr], text.data(), text.size()); }

std::string text(const Image& img, uint16_t adr, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(&img[adr]), n);
}

// A card leaving the factory with both calibration blocks, and the user block
// told apart from the factory block by its delay constant.
Image factory_image() {
  emu::CardImageFields f;
  f.serial = "1001";
  f.factory_block = true;
  f.flags = "01";
  f.define1 = "DEF-ONE";
  f.define2 = "DEF-TWO";
  Image img = emu::build_card_image(f);
  put(img, 100, "000321");
  emu::card_fix_checksum(img, 1);
  put(img, 340, "000654");
  emu::card_fix_checksum(img, 3);
  return img;
}

class CardEeprom : public EmulatedCards {
 protected:
  void start_with(const std::vector<Image>& images) {
    std::vector<emu::CardSpec> cards;
    for (const Image& img : images) {
      emu::CardSpec c = mrz_card();
      c.options.has_card_image = true;
      c.options.card_image = img;
      cards.push_back(c);
    }
    start(cards);
  }
  void start_one(const Image& img = factory_image()) { start_with({img}); }

  Image eeprom(std::size_t i = 0) {
    return on_card(i, [](emu::Mrz400State& st) { return emu::mrz400_card_eeprom(st); });
  }
  void set_eeprom(const Image& img, std::size_t i = 0) {
    on_card(i, [&](emu::Mrz400State& st) { emu::mrz400_set_card_eeprom(st, img); });
  }
  template <typename F>
  void with_faults(F f, std::size_t i = 0) {
    on_card(i, [&](emu::Mrz400State& st) { f(st.faults.card_eeprom); });
  }
  // Page writes that reached the EEPROM: {first address, byte count}.
  std::vector<std::pair<int, int>> pages(std::size_t i = 0) {
    std::vector<std::pair<int, int>> v;
    for (const emu::CommittedWrite& w : committed(i)) v.emplace_back(w.address, w.count);
    return v;
  }
  char* image() { return reinterpret_cast<char*>(s.eep_buffer.data()); }

  mrz::LibraryState& s = mrz::state();
  const uint16_t enable = mrz::mrz_write_enable_word();
};

MRZadjust builtin() {
  MRZadjust a{};
  a.min_line_zoom1 = 0.0024;
  a.min_line_limit = 0.0004;
  a.max_line_time = 1000.0;
  a.flyback_zoom1 = 0.00085;
  a.flyback_limit = 0.00015;
  a.delay_exponent = 1.2;
  a.delay_constant = 130;
  a.dac_step = 2;
  a.spare_word = 1;
  a.max_zoom = 10;
  return a;
}

// ---- Texts and checksums ----------------------------------------------------

TEST_F(CardEeprom, SavedDefaultsLeaveTheseTextsOnTheCardAndLoadBackExactly) {
  Image blank{};
  std::memset(blank.data(), 0xFF, blank.size());  // an erased part
  start_one(blank);
  MRZadjust a{};
  ASSERT_EQ(MRZ_get_adjust_parameters(0, &a, MRZ_ADJUST_DEFAULTS), 0);
  a.flags = 0;
  ASSERT_EQ(MRZ_set_adjust_parameters(0, &a, 1), 0);

  const Image card = eeprom();
  EXPECT_EQ(text(card, 64, 8), "2.400000");
  EXPECT_EQ(text(card, 72, 8), "0.400000");
  EXPECT_EQ(text(card, 80, 8), "850.0000");
  EXPECT_EQ(text(card, 88, 8), "150.0000");
  EXPECT_EQ(text(card, 96, 4), "1.20");
  EXPECT_EQ(text(card, 100, 6), "000130");
  EXPECT_EQ(text(card, 106, 4), "0002");
  EXPECT_EQ(text(card, 110, 6), "1000.0");
  EXPECT_EQ(text(card, 116, 4), "0000");
  EXPECT_EQ(text(card, 120, 4), "0010");
  EXPECT_EQ(text(card, 124, 2), "00");
  EXPECT_EQ(card[126], 0);
  EXPECT_EQ(emu::card_block_sum(card, 1), 0x55);
  EXPECT_EQ(card[63], 0xFF);  // nothing outside the block
  EXPECT_EQ(card[137], 0xFF);

  // Back into a record that holds other values.
  s.mrz_adj[0] = MRZadjust{};
  s.mrz_adj[0].spare_word = 1;
  s.mrz_adj[0].flags = 9;
  MRZadjust back{};
  ASSERT_EQ(MRZ_get_adjust_parameters(0, &back, MRZ_ADJUST_USER_EEPROM), 0);
  const MRZadjust expected = builtin();
  EXPECT_EQ(std::memcmp(&back, &expected, sizeof back), 0);
  EXPECT_EQ(s.mrz_priv[0].eep_flags, 0);
}

TEST_F(CardEeprom, EveryBlockChecksOutAndAnyFlippedByteGivesMinus12) {
  const Image good = factory_image();
  start_one(good);
  const struct {
    short what;
    uint16_t first, length;
  } blocks[] = {{0, 0, 49}, {1, 64, 73}, {2, 256, 41}, {3, 304, 73}, {7, 304, 73}};
  for (const auto& b : blocks) {
    unsigned sum = 0;
    for (unsigned i = 0; i < b.length; ++i) sum += good[b.first + i];
    EXPECT_EQ(sum & 0xFF, 0x55u) << b.what;
    ASSERT_EQ(mrz::MRZ_load_adjust_para_from_eeprom(0, image(), b.what), 0) << b.what;
    for (unsigned i = 0; i < b.length; ++i) {
      Image bad = good;
      bad[b.first + i] ^= 0x20;
      set_eeprom(bad);
      s.mrz_err = 0;
      EXPECT_EQ(mrz::MRZ_load_adjust_para_from_eeprom(0, image(), b.what), -12) << b.what << " byte " << i;
      EXPECT_EQ(s.mrz_err, -12);
    }
    set_eeprom(good);
  }
}

// What a card holds passes through the limits; a field holding no number
// keeps the value of the current record.
TEST_F(CardEeprom, LoadedFieldsAreLimited) {
  const struct {
    uint16_t adr;
    const char* card_text;
    const char* what;
    bool (*check)(const MRZadjust&);
  } cases[] = {
      {64, "0.000000", "min_line_zoom1 0 ms", [](const MRZadjust& a) { return a.min_line_zoom1 == 1e-5; }},
      {64, "99999.00", "min_line_zoom1 100 s", [](const MRZadjust& a) { return a.min_line_zoom1 == 1.0; }},
      {72, "-5.00000", "min_line_limit -5 ms", [](const MRZadjust& a) { return a.min_line_limit == 1e-5; }},
      {80, "0.001000", "flyback_zoom1 1 ns", [](const MRZadjust& a) { return a.flyback_zoom1 == 5e-6; }},
      {88, "2000000.", "flyback_limit 2 s", [](const MRZadjust& a) { return a.flyback_limit == 1.0; }},
      {96, "0.50", "delay_exponent 0.5", [](const MRZadjust& a) { return a.delay_exponent == 1.0; }},
      {96, "2.50", "delay_exponent 2.5", [](const MRZadjust& a) { return a.delay_exponent == 2.0; }},
      {100, "001001", "delay_constant 1001", [](const MRZadjust& a) { return a.delay_constant == 1000; }},
      {106, "0000", "dac_step 0", [](const MRZadjust& a) { return a.dac_step == 1; }},
      {106, "2000", "dac_step 2000", [](const MRZadjust& a) { return a.dac_step == 1024; }},
      {110, "5000.0", "max_line_time 5000", [](const MRZadjust& a) { return a.max_line_time == 1000.0; }},
      {110, "0.0010", "max_line_time 1 ms", [](const MRZadjust& a) { return a.max_line_time == 0.01; }},
      {120, "0000", "max_zoom 0", [](const MRZadjust& a) { return a.max_zoom == 10; }},
      {120, "-020", "max_zoom -20", [](const MRZadjust& a) { return a.max_zoom == 10; }},
      {120, "9999", "max_zoom 9999", [](const MRZadjust& a) { return a.max_zoom == 1024; }},
      {120, "ZOOM", "max_zoom no number", [](const MRZadjust& a) { return a.max_zoom == 77; }},
      {106, "\xff\xff\xff\xff", "dac_step erased", [](const MRZadjust& a) { return a.dac_step == 3; }},
  };
  start_one();
  for (const auto& c : cases) {
    Image img = factory_image();
    put(img, c.adr, c.card_text);
    emu::card_fix_checksum(img, 1);
    set_eeprom(img);
    s.mrz_adj[0].max_zoom = 77;
    s.mrz_adj[0].dac_step = 3;
    MRZadjust a{};
    ASSERT_EQ(MRZ_get_adjust_parameters(0, &a, MRZ_ADJUST_USER_EEPROM), 0) << c.what;
    EXPECT_TRUE(c.check(a)) << c.what;
    EXPECT_EQ(std::memcmp(&a, &s.mrz_adj[0], sizeof a), 0) << c.what;
  }
}

// ---- Bus cost -----------------------------------------------------------------

TEST_F(CardEeprom, EachBlockCostsItsPageWritesTheirSettleTimeAndOneReadBack) {
  start_one();
  using Pages = std::vector<std::pair<int, int>>;
  const struct {
    short what;
    Pages pages;
  } cases[] = {
      {0, {{0, 16}, {16, 16}, {32, 16}, {48, 1}}},
      {1,
       {{64, 16},
        {80, 16},
        {96, 16},
        {112, 16},
        {128, 1},
        {129, 1},
        {130, 1},
        {131, 1},
        {132, 1},
        {133, 1},
        {134, 1},
        {135, 1},
        {136, 1}}},
      {2,
       {{256, 16},
        {272, 16},
        {288, 1},
        {289, 1},
        {290, 1},
        {291, 1},
        {292, 1},
        {293, 1},
        {294, 1},
        {295, 1},
        {296, 1}}},
      {3,
       {{304, 16},
        {320, 16},
        {336, 16},
        {352, 16},
        {368, 1},
        {369, 1},
        {370, 1},
        {371, 1},
        {372, 1},
        {373, 1},
        {374, 1},
        {375, 1},
        {376, 1}}},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(mrz::MRZ_load_adjust_para_from_eeprom(0, image(), c.what), 0);
    clear_probes(0);
    const int64_t t0 = platform::clock::virtual_ns();
    ASSERT_EQ(mrz::MRZ_save_adjust_para_in_eeprom(0, image(), c.what), 0) << c.what;
    const int64_t spent = platform::clock::virtual_ns() - t0;
    EXPECT_EQ(pages(), c.pages) << c.what;
    EXPECT_GE(spent, static_cast<int64_t>(c.pages.size()) * 10'000'000) << c.what;
    EXPECT_LT(spent, static_cast<int64_t>(c.pages.size()) * 10'000'000 + 60'000'000) << c.what;
    // One block read follows the writes: the bytes of the block, once.
    int reads = 0;
    for (const emu::BusEvent& e : bus_log(0, emu::BusId::Card)) reads += e.kind == emu::BusEventKind::DataRead;
    EXPECT_EQ(reads, static_cast<int>(mrz::eeprom_block(c.what).length)) << c.what;
  }
  EXPECT_EQ(eeprom(), factory_image());  // rewritten as they were
}

// ---- Sources and saves in both modes -------------------------------------------

TEST_F(CardEeprom, SourcesInHardware) {
  start_one();
  const struct {
    short from;
    uint16_t eep_flags;
    uint16_t returned;  // delay constant given to the caller
    uint16_t current;   // ... and left in the current record
    uint16_t factory;   // ... in the kept factory copy
    bool bus;           // the card's EEPROM was read
  } cases[] = {
      {0, 0, 5, 5, 8, false},      {1, 0, 321, 321, 8, true}, {9, 0, 321, 321, 8, true},
      {-1, 0, 321, 321, 8, true},  {3, 0, 654, 654, 8, true},  // read without the factory flag; the kept copy stays
      {2, 0, 130, 130, 8, false},                              // built-in defaults
      {2, 1, 654, 654, 654, true},                             // the factory block, which becomes the kept copy
  };
  for (const auto& c : cases) {
    s.mrz_adj[0] = builtin();
    s.mrz_adj[0].delay_constant = 5;
    s.mrz_adj_default2[0] = builtin();
    s.mrz_adj_default2[0].delay_constant = 8;
    s.mrz_priv[0].eep_flags = c.eep_flags;
    clear_probes(0);
    MRZadjust out{};
    ASSERT_EQ(MRZ_get_adjust_parameters(0, &out, c.from), 0) << c.from;
    EXPECT_EQ(out.delay_constant, c.returned) << c.from;
    EXPECT_EQ(s.mrz_adj[0].delay_constant, c.current) << c.from;
    EXPECT_EQ(s.mrz_adj_default2[0].delay_constant, c.factory) << c.from;
    EXPECT_EQ(!bus_log(0, emu::BusId::Card).empty(), c.bus) << c.from;
    EXPECT_TRUE(committed(0).empty()) << c.from;
  }
  // A user block load takes the card's flags.
  s.mrz_priv[0].eep_flags = 0;
  MRZadjust out{};
  ASSERT_EQ(MRZ_get_adjust_parameters(0, &out, 1), 0);
  EXPECT_EQ(out.flags, 1);
  EXPECT_EQ(s.mrz_priv[0].eep_flags, 1);
}

TEST_F(CardEeprom, SourcesInSimulationTouchNoCard) {
  start_one();
  s.mrz_hardware = MRZ_MODE_SIMULATION;
  const struct {
    short from;
    uint16_t eep_flags;
    uint16_t returned, current;
  } cases[] = {
      {0, 1, 5, 5},     {1, 1, 5, 5}, {9, 1, 5, 5}, {3, 0, 5, 5},  // no factory block: the current record
      {3, 1, 8, 5},                                                // the kept factory copy, only returned
      {2, 0, 130, 130},                                            // built-in defaults
      {2, 1, 8, 8},                                                // the kept factory copy becomes current
  };
  for (const auto& c : cases) {
    s.mrz_adj[0] = builtin();
    s.mrz_adj[0].delay_constant = 5;
    s.mrz_adj_default2[0] = builtin();
    s.mrz_adj_default2[0].delay_constant = 8;
    s.mrz_priv[0].eep_flags = c.eep_flags;
    MRZadjust out{};
    ASSERT_EQ(MRZ_get_adjust_parameters(0, &out, c.from), 0) << c.from;
    EXPECT_EQ(out.delay_constant, c.returned) << c.from;
    EXPECT_EQ(s.mrz_adj[0].delay_constant, c.current) << c.from;
  }
  s.mrz_priv[0].eep_flags = 0;
  MRZadjust out{};
  ASSERT_EQ(MRZ_get_adjust_parameters(0, &out, 2), 0);
  EXPECT_EQ(out.max_zoom, 32);
  EXPECT_EQ(accesses(0), 0u);
}

TEST_F(CardEeprom, SavesInHardware) {
  start_one();
  const struct {
    short save_to_eep;
    int first_page;      // -1: nothing written
    uint16_t text_at;    // where the delay constant lands
    uint16_t eep_flags;  // after the call (flags of the record 0, before 1)
    uint16_t factory;    // kept factory copy's dac_step after the call
  } cases[] = {
      {0, -1, 0, 1, 7},    {1, 64, 100, 0, 7},  {5, 64, 100, 0, 7},
      {-1, 64, 100, 0, 7}, {3, 304, 340, 1, 0},  // the caller's record as passed, before the limits
  };
  for (const auto& c : cases) {
    set_eeprom(factory_image());
    s.mrz_priv[0].eep_flags = 1;
    s.mrz_adj_default2[0].dac_step = 7;
    clear_probes(0);
    MRZadjust a = builtin();
    a.delay_constant = 222;
    a.dac_step = 0;  // stored and saved as 1
    a.flags = 0;
    ASSERT_EQ(MRZ_set_adjust_parameters(0, &a, c.save_to_eep), 0) << c.save_to_eep;
    EXPECT_EQ(s.mrz_adj[0].delay_constant, 222);
    EXPECT_EQ(s.mrz_adj[0].dac_step, 1);
    EXPECT_EQ(s.mrz_priv[0].eep_flags, c.eep_flags) << c.save_to_eep;
    EXPECT_EQ(s.mrz_adj_default2[0].dac_step, c.factory) << c.save_to_eep;
    const auto written = pages();
    if (c.first_page < 0) {
      EXPECT_TRUE(bus_log(0, emu::BusId::Card).empty());
      EXPECT_EQ(eeprom(), factory_image());
      continue;
    }
    ASSERT_EQ(written.size(), 13u) << c.save_to_eep;
    EXPECT_EQ(written.front().first, c.first_page) << c.save_to_eep;
    const Image card = eeprom();
    EXPECT_EQ(text(card, c.text_at, 6), "000222") << c.save_to_eep;
    EXPECT_EQ(text(card, c.text_at + 6, 4), "0001") << c.save_to_eep;
    EXPECT_EQ(emu::card_block_sum(card, c.text_at == 100 ? 1 : 3), 0x55);
  }
}

TEST_F(CardEeprom, SavesInSimulationFormatTheImageAndWriteNothing) {
  start_one();
  s.mrz_hardware = MRZ_MODE_SIMULATION;
  for (short save : {short(0), short(1), short(3), short(6)}) {
    s.eep_buffer.fill(0);
    MRZadjust a = builtin();
    a.delay_constant = 444;
    ASSERT_EQ(MRZ_set_adjust_parameters(0, &a, save), 0) << save;
    EXPECT_EQ(s.mrz_adj[0].delay_constant, 444);
    const uint16_t at = save == 3 ? 340 : 100;
    EXPECT_EQ(std::string(image() + at, 6), save == 0 ? std::string(6, '\0') : "000444") << save;
  }
  EXPECT_EQ(accesses(0), 0u);
  EXPECT_EQ(eeprom(), factory_image());
}

// ---- Faults of the part ---------------------------------------------------------

TEST_F(CardEeprom, UnansweredReadGivesMinus10AndLeavesTheRecord) {
  start_one();
  s.mrz_adj[0] = builtin();
  s.mrz_adj[0].delay_constant = 5;
  const MRZadjust before = s.mrz_adj[0];
  with_faults([](emu::SlaveFaults& f) { f.nack_device_read = emu::FaultCount::persistent(); });
  for (short from : {short(1), short(3)}) {
    MRZadjust out{};
    out.delay_constant = 99;
    s.mrz_err = 0;
    EXPECT_EQ(MRZ_get_adjust_parameters(0, &out, from), -10) << from;
    EXPECT_EQ(s.mrz_err, -10);
    EXPECT_EQ(out.delay_constant, 99);
    EXPECT_EQ(std::memcmp(&s.mrz_adj[0], &before, sizeof before), 0) << from;
  }
  MRZadjust out{};
  // The word address not acknowledged fails the read too.
  with_faults([](emu::SlaveFaults& f) {
    f.nack_device_read = emu::FaultCount::off();
    f.nack_word_address = emu::FaultCount::once();
  });
  EXPECT_EQ(MRZ_get_adjust_parameters(0, &out, 1), -10);
  EXPECT_EQ(MRZ_get_adjust_parameters(0, &out, 1), 0);
  EXPECT_EQ(out.delay_constant, 321);
}

// The defaults of a card that carries a factory block are that block: when
// it cannot be had, the call fails and the module keeps what it runs on.
TEST_F(CardEeprom, DefaultsFromADamagedFactoryBlockFailAndChangeNothing) {
  const struct {
    const char* what;
    int flipped;      // the byte changed, or -1
    bool unanswered;  // the part answers no read
    short status;
  } cases[] = {
      {"one byte changed", 342, false, MRZ_ERR_EEPROM_CHECKSUM},
      {"checksum byte changed", 376, false, MRZ_ERR_EEPROM_CHECKSUM},
      {"unanswered", -1, true, MRZ_ERR_EEPROM_READ},
  };
  start_one();
  for (const auto& c : cases) {
    Image img = factory_image();
    if (c.flipped >= 0) emu::corrupt_byte(img, static_cast<unsigned>(c.flipped));
    set_eeprom(img);
    const bool unanswered = c.unanswered;
    with_faults([unanswered](emu::SlaveFaults& f) {
      f.nack_device_read = unanswered ? emu::FaultCount::persistent() : emu::FaultCount::off();
    });
    s.mrz_adj[0] = builtin();
    s.mrz_adj[0].delay_constant = 200;  // the user calibration in use
    s.mrz_adj_default2[0] = builtin();
    s.mrz_adj_default2[0].delay_constant = 300;  // the last good factory block
    s.mrz_priv[0].eep_flags = 1;
    const MRZadjust current = s.mrz_adj[0];
    const MRZadjust kept = s.mrz_adj_default2[0];
    MRZadjust out{};
    out.delay_constant = 99;
    s.mrz_err = 0;
    EXPECT_EQ(MRZ_get_adjust_parameters(0, &out, MRZ_ADJUST_DEFAULTS), c.status) << c.what;
    EXPECT_EQ(s.mrz_err, c.status) << c.what;
    EXPECT_EQ(out.delay_constant, 99) << c.what;
    EXPECT_EQ(std::memcmp(&s.mrz_adj[0], &current, sizeof current), 0) << c.what;
    EXPECT_EQ(std::memcmp(&s.mrz_adj_default2[0], &kept, sizeof kept), 0) << c.what;
    EXPECT_EQ(s.mrz_priv[0].eep_flags, 1) << c.what;
    EXPECT_TRUE(committed(0).empty()) << c.what;
  }
}

// The flags field holds two digits: a save of flags it cannot hold is
// refused before anything changes; storing alone keeps any value.
TEST_F(CardEeprom, FlagsBeyondTwoDigitsAreNotSaved) {
  start_one();
  for (uint16_t flags : {uint16_t{100}, uint16_t{110}, uint16_t{256}, uint16_t{65535}}) {
    for (short save : {short{1}, short{3}, short{-1}}) {
      s.mrz_adj[0] = builtin();
      s.mrz_adj[0].delay_constant = 5;
      s.mrz_adj_default2[0] = builtin();
      s.mrz_priv[0].eep_flags = 1;
      const auto state_before = s.mrz_adj;
      const auto kept_before = s.mrz_adj_default2;
      const auto image_before = s.eep_buffer;
      clear_probes(0);
      MRZadjust a = builtin();
      a.delay_constant = 222;
      a.flags = flags;
      s.mrz_err = 0;
      EXPECT_EQ(MRZ_set_adjust_parameters(0, &a, save), MRZ_ERR_PARAMETER_VALUE) << flags << " " << save;
      EXPECT_EQ(s.mrz_err, MRZ_ERR_PARAMETER_VALUE);
      EXPECT_TRUE(bus_log(0, emu::BusId::Card).empty()) << flags << " " << save;
      EXPECT_EQ(eeprom(), factory_image()) << flags << " " << save;
      EXPECT_EQ(std::memcmp(&s.mrz_adj, &state_before, sizeof state_before), 0) << flags << " " << save;
      EXPECT_EQ(std::memcmp(&s.mrz_adj_default2, &kept_before, sizeof kept_before), 0) << flags << " " << save;
      EXPECT_EQ(s.eep_buffer, image_before) << flags << " " << save;
      EXPECT_EQ(s.mrz_priv[0].eep_flags, 1);
    }
    MRZadjust a = builtin();
    a.flags = flags;
    EXPECT_EQ(MRZ_set_adjust_parameters(0, &a, 0), 0) << flags;
    EXPECT_EQ(s.mrz_adj[0].flags, flags);
  }
  // The largest that fits reads back as saved.
  MRZadjust a = builtin();
  a.flags = 99;
  ASSERT_EQ(MRZ_set_adjust_parameters(0, &a, 1), 0);
  EXPECT_EQ(text(eeprom(), 124, 3), std::string("99\0", 3));
  MRZadjust back{};
  ASSERT_EQ(MRZ_get_adjust_parameters(0, &back, MRZ_ADJUST_USER_EEPROM), 0);
  EXPECT_EQ(back.flags, 99);
  EXPECT_EQ(s.mrz_priv[0].eep_flags, 99);
}

TEST_F(CardEeprom, UnacknowledgedWriteGivesMinus11) {
  start_one();
  MRZadjust a = builtin();
  a.delay_constant = 222;
  // No data byte acknowledged: the first page fails.
  with_faults([](emu::SlaveFaults& f) {
    f.nack_data = emu::FaultCount::persistent();
    f.nack_data_index = -1;
  });
  s.mrz_err = 0;
  EXPECT_EQ(MRZ_set_adjust_parameters(0, &a, 1), -11);
  EXPECT_EQ(s.mrz_err, -11);
  EXPECT_EQ(s.mrz_adj[0].delay_constant, 222);  // the record holds the new values
  EXPECT_TRUE(committed(0).empty());
  EXPECT_EQ(text(eeprom(), 100, 6), "000321");

  // A part that never answers its device byte: 200 attempts, then -11.
  with_faults([](emu::SlaveFaults& f) {
    f.nack_data = emu::FaultCount::off();
    f.nack_device_write = emu::FaultCount::persistent();
  });
  clear_probes(0);
  EXPECT_EQ(MRZ_set_adjust_parameters(0, &a, 1), -11);
  int attempts = 0;
  for (const emu::BusEvent& e : bus_log(0, emu::BusId::Card)) attempts += e.kind == emu::BusEventKind::Device;
  EXPECT_EQ(attempts, 200);

  // The read-back not answered: -10, with the block written.
  with_faults([](emu::SlaveFaults& f) {
    f.nack_device_write = emu::FaultCount::off();
    f.nack_device_read = emu::FaultCount::persistent();
  });
  EXPECT_EQ(MRZ_set_adjust_parameters(0, &a, 1), -10);
  EXPECT_EQ(s.mrz_err, -10);
  EXPECT_EQ(text(eeprom(), 100, 6), "000222");
}

TEST_F(CardEeprom, SlowWriteCycles) {
  start_one();
  MRZadjust a = builtin();
  a.delay_constant = 222;
  // Longer than the settle time: the next page waits through acknowledge
  // polling, but the read-back right after the last page finds the part busy.
  on_card(0, [](emu::Mrz400State& st) { emu::mrz400_set_write_cycle_ns(st, emu::BusId::Card, 14'000'000); });
  clear_probes(0);
  s.mrz_err = 0;
  EXPECT_EQ(MRZ_set_adjust_parameters(0, &a, 1), -10);
  EXPECT_EQ(s.mrz_err, -10);
  EXPECT_EQ(committed(0).size(), 13u);
  EXPECT_EQ(text(eeprom(), 100, 6), "000222");
  int busy = 0;
  for (const emu::BusEvent& e : bus_log(0, emu::BusId::Card)) busy += e.kind == emu::BusEventKind::Device && !e.ack;
  EXPECT_GT(busy, 12);  // each page after the first polled at least once
  // Once the cycle is over the block reads back good.
  platform::clock::advance_ns(20'000'000);
  MRZadjust back{};
  EXPECT_EQ(MRZ_get_adjust_parameters(0, &back, 1), 0);
  EXPECT_EQ(back.delay_constant, 222);

  // Longer than 200 addressing attempts: the second page fails.
  on_card(0, [](emu::Mrz400State& st) { emu::mrz400_set_write_cycle_ns(st, emu::BusId::Card, 1'000'000'000); });
  platform::clock::advance_ns(1'000'000'000);
  clear_probes(0);
  a.delay_constant = 333;
  EXPECT_EQ(MRZ_set_adjust_parameters(0, &a, 1), -11);
  EXPECT_EQ(committed(0).size(), 1u);

  // Within the settle time: no polling at all.
  on_card(0, [](emu::Mrz400State& st) { emu::mrz400_set_write_cycle_ns(st, emu::BusId::Card, 5'000'000); });
  platform::clock::advance_ns(1'000'000'000);
  clear_probes(0);
  EXPECT_EQ(MRZ_set_adjust_parameters(0, &a, 1), 0);
  for (const emu::BusEvent& e : bus_log(0, emu::BusId::Card)) EXPECT_TRUE(e.ack || e.kind != emu::BusEventKind::Device);
}

TEST_F(CardEeprom, BitsFlippedOnTheWayBack) {
  start_one();
  // A load that sees one flipped bit.
  with_faults([](emu::SlaveFaults& f) { f.flips[0] = {100, 0x01, 0, emu::FaultCount::once()}; });
  MRZadjust out{};
  s.mrz_err = 0;
  EXPECT_EQ(MRZ_get_adjust_parameters(0, &out, 1), -12);
  EXPECT_EQ(s.mrz_err, -12);
  EXPECT_EQ(MRZ_get_adjust_parameters(0, &out, 1), 0);

  // The read-back of a save sees one: -12.
  MRZadjust a = builtin();
  a.delay_constant = 222;
  with_faults([](emu::SlaveFaults& f) { f.flips[0] = {70, 0x04, 0, emu::FaultCount::once()}; });
  EXPECT_EQ(MRZ_set_adjust_parameters(0, &a, 1), -12);
  EXPECT_EQ(s.mrz_err, -12);

  // Two flips that keep the byte sum ('0' + 1 and '1' - 1) pass the
  // checksum; the bytes compared with those written do not.
  a.delay_constant = 201;  // "000201": '0' at 104 and '1' at 105
  with_faults([](emu::SlaveFaults& f) {
    f.flips[0] = {104, 0x01, 0, emu::FaultCount::once()};
    f.flips[1] = {105, 0x01, 0, emu::FaultCount::once()};
  });
  s.mrz_err = 0;
  EXPECT_EQ(MRZ_set_adjust_parameters(0, &a, 1), -11);
  EXPECT_EQ(s.mrz_err, -11);
  EXPECT_EQ(std::string(image() + 100, 6), "000210");  // the image holds what was read
  EXPECT_EQ(text(eeprom(), 100, 6), "000201");         // the card what was written
}

// A write-protected part gives back what it held: a block that was never
// written (no valid checksum) as well. That is a write failure too, not a
// wrong checksum; a read-back that went wrong once still gives -12.
TEST_F(CardEeprom, WriteProtectedPartFailsTheSaveOfAnInvalidBlockAsAWriteError) {
  Image erased{};
  std::memset(erased.data(), 0xFF, erased.size());
  emu::CardImageFields f;
  f.serial = "1001";
  const Image no_factory_block = emu::build_card_image(f);
  start_one(erased);
  with_faults([](emu::SlaveFaults& fl) { fl.write_protect = 1; });
  for (const Image& img : {erased, no_factory_block}) {
    set_eeprom(img);
    MRZadjust a = builtin();
    for (short block : {short{3}, short{1}}) {
      if (block == 1 && img != erased) continue;  // that card's user block is valid
      s.mrz_err = 0;
      EXPECT_EQ(MRZ_set_adjust_parameters(0, &a, block), MRZ_ERR_EEPROM_WRITE) << block;
      EXPECT_EQ(s.mrz_err, MRZ_ERR_EEPROM_WRITE) << block;
    }
    MRZ_EEP_Data d{};
    std::strcpy(d.serial_no, "9999");
    if (img == erased) {
      EXPECT_EQ(MRZ_write_eeprom_data(0, enable, &d), MRZ_ERR_EEPROM_WRITE);
    }
    EXPECT_EQ(eeprom(), img);
  }
}

TEST_F(CardEeprom, WriteProtectedPartFailsTheSave) {
  start_one();
  with_faults([](emu::SlaveFaults& f) { f.write_protect = 1; });
  MRZadjust a = builtin();
  a.delay_constant = 222;
  s.mrz_err = 0;
  EXPECT_EQ(MRZ_set_adjust_parameters(0, &a, 1), -11);
  EXPECT_EQ(s.mrz_err, -11);
  EXPECT_EQ(eeprom(), factory_image());
  EXPECT_TRUE(committed(0).empty());
  EXPECT_EQ(std::string(image() + 100, 6), "000321");  // the old block, read back

  MRZ_EEP_Data d{};
  std::strcpy(d.module_type, "MRZ-400");
  std::strcpy(d.serial_no, "9999");
  EXPECT_EQ(MRZ_write_eeprom_data(0, enable, &d), -11);
  EXPECT_STREQ(d.serial_no, "9999");  // the caller's record as given
  MRZ_EEP_Def def{};
  std::strcpy(def.define1, "NEW");
  EXPECT_EQ(MRZ_write_eeprom_defines(0, &def), -11);
  EXPECT_STREQ(def.define1, "NEW");
  EXPECT_EQ(eeprom(), factory_image());
}

// ---- Identification and defines ----------------------------------------------------

TEST_F(CardEeprom, IdentificationInSimulationTouchesNoCard) {
  start_one();
  s.mrz_hardware = MRZ_MODE_SIMULATION;
  const char* serials[] = {"0001", "0002", "0003", "0004"};
  for (short m = 0; m < 4; ++m) {
    s.mrz[static_cast<std::size_t>(m)].ACTIVE = 1;
    MRZ_EEP_Data d;
    std::memset(&d, '#', sizeof d);
    ASSERT_EQ(MRZ_get_eeprom_data(m, &d), 0);
    EXPECT_EQ(std::string(d.module_type, 8), std::string("MRZ-400\0", 8));
    EXPECT_EQ(std::string(d.serial_no, 6), std::string(serials[m]) + std::string("\0#", 2));
    EXPECT_EQ(std::string(d.date, 12), std::string("18.05.2006\0#", 12));
  }
  EXPECT_EQ(accesses(0), 0u);
}

TEST_F(CardEeprom, AWrongEnableWordWritesNothing) {
  start_one();
  ASSERT_EQ(mrz::MRZ_load_adjust_para_from_eeprom(0, image(), 0), 0);
  const auto before = s.eep_buffer;
  clear_probes(0);
  MRZ_EEP_Data d{};
  std::strcpy(d.serial_no, "4711");
  s.mrz_err = 0;
  EXPECT_EQ(MRZ_write_eeprom_data(0, static_cast<unsigned short>(enable ^ 0x8000), &d), -13);
  EXPECT_EQ(s.mrz_err, -13);
  EXPECT_EQ(accesses(0), 0u);
  EXPECT_EQ(s.eep_buffer, before);
  EXPECT_EQ(eeprom(), factory_image());
}

TEST_F(CardEeprom, SixteenCharacterSerialAndTheRefillFromWhatWasReadBack) {
  start_one();
  MRZ_EEP_Data d;
  std::memset(&d, 'z', sizeof d);  // nothing terminated
  std::memcpy(d.module_type, "MRZ-400", 8);
  std::memcpy(d.serial_no, "0123456789ABCDEF", 16);
  std::memcpy(d.date, "14.12.2026", 11);
  ASSERT_EQ(MRZ_write_eeprom_data(0, enable, &d), 0);
  const Image card = eeprom();
  EXPECT_EQ(text(card, 0, 16), std::string("MRZ-400\0\0\0\0\0\0\0\0\0", 16));
  EXPECT_EQ(text(card, 16, 16), "0123456789ABCDEF");
  EXPECT_EQ(text(card, 32, 16), std::string("14.12.2026\0\0\0\0\0\0", 16));
  EXPECT_EQ(emu::card_block_sum(card, 0), 0x55);
  EXPECT_EQ(pages(), (std::vector<std::pair<int, int>>{{0, 16}, {16, 16}, {32, 16}, {48, 1}}));
  // The record now holds the fields as read back: zero-padded.
  EXPECT_EQ(std::string(d.module_type, 16), std::string("MRZ-400\0\0\0\0\0\0\0\0\0", 16));
  EXPECT_EQ(std::string(d.date, 16), std::string("14.12.2026\0\0\0\0\0\0", 16));

  MRZ_EEP_Data back;
  std::memset(&back, '#', sizeof back);
  ASSERT_EQ(MRZ_get_eeprom_data(0, &back), 0);
  EXPECT_EQ(std::string(back.serial_no, 16), "0123456789ABCDEF");  // no terminator
  EXPECT_EQ(back.date[15], '\0');

  platform::LVStringOwner type = platform::MakeLVString(""), serial = platform::MakeLVString(""),
                          date = platform::MakeLVString("");
  MRZ_LV_EEP_Data lv{type.get(), serial.get(), date.get()};
  ASSERT_EQ(MRZ_LV_get_eeprom_data(0, &lv), 0);
  EXPECT_EQ(platform::LVStringView(type.get()), "MRZ-400");
  EXPECT_EQ(platform::LVStringView(serial.get()), "0123456789ABCDEF");
  EXPECT_EQ(platform::LVStringView(date.get()), "14.12.2026");
}

TEST_F(CardEeprom, IdentificationFaults) {
  start_one();
  MRZ_EEP_Data d;
  std::memset(&d, 'x', sizeof d);
  with_faults([](emu::SlaveFaults& f) { f.nack_device_read = emu::FaultCount::once(); });
  EXPECT_EQ(MRZ_get_eeprom_data(0, &d), -10);
  EXPECT_EQ(d.serial_no[0], 'x');
  with_faults([](emu::SlaveFaults& f) { f.flips[0] = {17, 0x02, 0, emu::FaultCount::once()}; });
  EXPECT_EQ(MRZ_get_eeprom_data(0, &d), -12);
  EXPECT_EQ(d.serial_no[0], 'x');
  ASSERT_EQ(MRZ_get_eeprom_data(0, &d), 0);
  EXPECT_STREQ(d.serial_no, "1001");

  std::strcpy(d.serial_no, "2002");
  with_faults([](emu::SlaveFaults& f) { f.nack_data = emu::FaultCount::once(); });
  s.mrz_err = 0;
  EXPECT_EQ(MRZ_write_eeprom_data(0, enable, &d), -11);
  EXPECT_EQ(s.mrz_err, -11);
  EXPECT_STREQ(d.serial_no, "2002");
}

TEST_F(CardEeprom, DefinesWriteKeepsTheThirdFieldOfItsOwnCard) {
  Image first = factory_image(), second = factory_image();
  put(first, 280, "OTHER-PROGRAM-16");
  emu::card_fix_checksum(first, 2);
  put(second, 280, "SECOND-CARD-DATA");
  emu::card_fix_checksum(second, 2);
  start_with({first, second});
  // The shared image last held the second card's defines.
  MRZ_EEP_Def def{};
  ASSERT_EQ(MRZ_get_eeprom_defines(1, &def), 0);
  EXPECT_STREQ(def.define1, "DEF-ONE");
  EXPECT_EQ(std::string(image() + 280, 16), "SECOND-CARD-DATA");

  std::memcpy(def.define1, "LASER-488nm!", 12);  // full length
  std::strcpy(def.define2, "PMT");
  std::memset(def.reserved, 'r', sizeof def.reserved);
  clear_probes(0);
  ASSERT_EQ(MRZ_write_eeprom_defines(0, &def), 0);
  const Image card = eeprom(0);
  EXPECT_EQ(text(card, 256, 12), "LASER-488nm!");
  EXPECT_EQ(text(card, 268, 12), std::string("PMT\0\0\0\0\0\0\0\0\0", 12));
  EXPECT_EQ(text(card, 280, 16), "OTHER-PROGRAM-16");
  EXPECT_EQ(emu::card_block_sum(card, 2), 0x55);
  EXPECT_EQ(std::string(def.reserved, 16), std::string(16, '\0'));  // refilled
  EXPECT_EQ(pages().size(), 11u);
  EXPECT_EQ(eeprom(1), second);

  MRZ_EEP_Def back;
  std::memset(&back, '#', sizeof back);
  ASSERT_EQ(MRZ_get_eeprom_defines(0, &back), 0);
  EXPECT_EQ(std::string(back.define1, 12), "LASER-488nm!");
  EXPECT_STREQ(back.define2, "PMT");
}

TEST_F(CardEeprom, DefinesWriteAfterAFailedRead) {
  Image img = factory_image();
  put(img, 280, "KEEP-THESE-BYTES");
  img[296] ^= 0x40;  // wrong checksum
  start_one(img);
  MRZ_EEP_Def def{};
  std::strcpy(def.define1, "A");

  // Unreadable: refused before any write.
  with_faults([](emu::SlaveFaults& f) { f.nack_device_read = emu::FaultCount::once(); });
  s.mrz_err = 0;
  EXPECT_EQ(MRZ_write_eeprom_defines(0, &def), -10);
  EXPECT_EQ(s.mrz_err, -10);
  EXPECT_TRUE(committed(0).empty());
  EXPECT_EQ(eeprom(), img);

  // Read but with a wrong checksum: rewritten from the bytes read.
  ASSERT_EQ(MRZ_write_eeprom_defines(0, &def), 0);
  const Image card = eeprom();
  EXPECT_EQ(text(card, 280, 16), "KEEP-THESE-BYTES");
  EXPECT_EQ(text(card, 256, 2), std::string("A\0", 2));
  EXPECT_EQ(emu::card_block_sum(card, 2), 0x55);
}

TEST_F(CardEeprom, DefinesInSimulationTouchNoCard) {
  start_one();
  s.mrz_hardware = MRZ_MODE_SIMULATION;
  MRZ_EEP_Def def;
  std::memset(&def, 'y', sizeof def);
  EXPECT_EQ(MRZ_get_eeprom_defines(0, &def), 0);
  EXPECT_EQ(def.define1[0], 'y');
  std::strcpy(def.define1, "SIM");
  EXPECT_EQ(MRZ_write_eeprom_defines(0, &def), 0);
  EXPECT_STREQ(def.define1, "SIM");
  EXPECT_EQ(accesses(0), 0u);
}

// ---- LabVIEW ----------------------------------------------------------------------

// A resize that fails on the second handle: the first has its text, the copy
// stops there, and the status is the resize error.
TEST_F(CardEeprom, LabViewCopiesStopAtAFailingResize) {
  start_one();
  platform::LVStringOwner type = platform::MakeLVString("1234567");  // same length as "MRZ-400": no resize
  platform::LVStringOwner serial = platform::MakeLVString("a serial of twenty..");
  platform::LVStringOwner date = platform::MakeLVString("old date");
  MRZ_LV_EEP_Data lv{type.get(), serial.get(), date.get()};
  platform::fault::arm(platform::fault::Point::kLabViewResize, platform::fault::kEveryPass);
  platform::lv::reset_resize_calls();
  EXPECT_EQ(MRZ_LV_get_eeprom_data(0, &lv), platform::kMgFullErr);
  EXPECT_EQ(platform::lv::resize_calls(), 1);
  EXPECT_EQ(platform::LVStringView(type.get()), "MRZ-400");
  EXPECT_EQ(platform::LVStringView(serial.get()), "a serial of twenty..");
  EXPECT_EQ(platform::LVStringView(date.get()), "old date");

  // A failed read is reported before the copies; the handles get their own
  // texts back, cut to 15 characters.
  platform::fault::disarm(platform::fault::Point::kLabViewResize);
  with_faults([](emu::SlaveFaults& f) { f.nack_device_read = emu::FaultCount::once(); });
  EXPECT_EQ(MRZ_LV_get_eeprom_data(0, &lv), -10);
  EXPECT_EQ(platform::LVStringView(serial.get()), "a serial of twe");
  EXPECT_EQ(platform::LVStringView(date.get()), "old date");
}

}  // namespace

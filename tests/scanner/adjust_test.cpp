// Calibration record: built-in defaults, limits, get and set in both modes,
// and the card EEPROM blocks behind them (texts, checksums, verification).
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>

#include "eeprom_model.h"
#include "mrz400.h"
#include "platform/runtime/clock.h"
#include "scanner/adjust.h"
#include "scanner/state.h"

namespace {

using mrz_test::EepromModel;

class Adjust : public ::testing::Test {
 protected:
  void SetUp() override {
    mrz::reset_library_state();
    for (auto& d : s.mrz) {
      d.ACTIVE = 1;
      d.ZOOM_FACTOR = 1;
    }
  }
  void TearDown() override { mrz::reset_library_state(); }

  MRZadjust defaults(short m = 0) {
    mrz::mrz_default_adjust_parameters(m);
    return s.mrz_adj[static_cast<std::size_t>(m)];
  }
  std::string cell_text(short m, uint16_t adr, std::size_t n) const {
    return std::string(reinterpret_cast<const char*>(&eep.cells[static_cast<std::size_t>(m)][adr]), n);
  }
  unsigned block_sum(short m, uint16_t first, uint16_t length) const {
    unsigned sum = 0;
    for (unsigned i = 0; i < length; ++i) sum += eep.cells[static_cast<std::size_t>(m)][first + i];
    return sum & 0xFF;
  }
  char* image() { return reinterpret_cast<char*>(s.eep_buffer.data()); }

  mrz::LibraryState& s = mrz::state();
  EepromModel eep;
};

void expect_builtin(const MRZadjust& a, int16_t max_zoom) {
  EXPECT_EQ(a.min_line_zoom1, 0.0024);
  EXPECT_EQ(a.min_line_limit, 0.0004);
  EXPECT_EQ(a.max_line_time, 1000.0);
  EXPECT_EQ(a.flyback_zoom1, 0.00085);
  EXPECT_EQ(a.flyback_limit, 0.00015);
  EXPECT_EQ(a.delay_exponent, 1.2);
  EXPECT_EQ(a.delay_constant, 130);
  EXPECT_EQ(a.dac_step, 2);
  EXPECT_EQ(a.max_zoom, max_zoom);
}

TEST_F(Adjust, BuiltInDefaultsResetTheTimingOfTheModule) {
  s.mrz[1].ZOOM_FACTOR = 2;
  s.sc_info[1].curve_valid = 1;
  s.mrz_adj[1].flags = 7;
  const MRZadjust a = defaults(1);
  expect_builtin(a, 10);
  EXPECT_EQ(a.spare_word, 1);
  EXPECT_EQ(a.flags, 7);  // left as it was
  EXPECT_DOUBLE_EQ(s.mrz_priv[1].min_line_time, 0.0004 + 0.002 / 2);
  EXPECT_DOUBLE_EQ(s.sc_info[1].line_flyback, 0.00015 + 0.0007 / 2);
  EXPECT_EQ(s.sc_info[1].curve_valid, 0);

  s.mrz_hardware = MRZ_MODE_SIMULATION;
  EXPECT_EQ(defaults(2).max_zoom, 32);
}

TEST_F(Adjust, SavedDefaultsHaveTheseTextsAndLoadBackExactly) {
  MRZadjust a = defaults();
  a.flags = 0;
  ASSERT_EQ(MRZ_set_adjust_parameters(0, &a, 1), 0);
  EXPECT_EQ(cell_text(0, 64, 8), "2.400000");
  EXPECT_EQ(cell_text(0, 72, 8), "0.400000");
  EXPECT_EQ(cell_text(0, 80, 8), "850.0000");
  EXPECT_EQ(cell_text(0, 88, 8), "150.0000");
  EXPECT_EQ(cell_text(0, 96, 4), "1.20");
  EXPECT_EQ(cell_text(0, 100, 6), "000130");
  EXPECT_EQ(cell_text(0, 106, 4), "0002");
  EXPECT_EQ(cell_text(0, 110, 6), "1000.0");
  EXPECT_EQ(cell_text(0, 116, 4), "0000");
  EXPECT_EQ(cell_text(0, 120, 4), "0010");
  EXPECT_EQ(cell_text(0, 124, 2), "00");
  EXPECT_EQ(eep.cells[0][126], 0);
  EXPECT_EQ(block_sum(0, 64, 73), 0x55u);

  // Load into a record that holds other values.
  s.mrz_adj[0] = MRZadjust{};
  s.mrz_adj[0].flags = 5;
  s.eep_buffer.fill(0);
  ASSERT_EQ(mrz::MRZ_load_adjust_para_from_eeprom(0, image(), 1), 0);
  expect_builtin(s.mrz_adj[0], 10);
  EXPECT_EQ(s.mrz_adj[0].flags, 0);
  EXPECT_EQ(s.mrz_priv[0].eep_flags, 0);
}

TEST_F(Adjust, SaveCostsOneBlockWriteAndOneReadBack) {
  MRZadjust a = defaults();
  ASSERT_EQ(MRZ_set_adjust_parameters(0, &a, 1), 0);
  ASSERT_EQ(eep.log.size(), 2u);
  EXPECT_TRUE(eep.log[0].write);
  EXPECT_EQ(eep.log[0].adr, 64);
  EXPECT_EQ(eep.log[0].no, 73);
  EXPECT_FALSE(eep.log[1].write);
  EXPECT_EQ(eep.log[1].adr, 64);
  EXPECT_EQ(eep.log[1].no, 73);
}

struct LimitCase {
  const char* what;
  void (*set)(MRZadjust&);
  bool (*check)(const MRZadjust&);
};

TEST_F(Adjust, LimitsApplyToTheStoredRecord) {
  const LimitCase cases[] = {
      {"delay_exponent 0.5", [](MRZadjust& a) { a.delay_exponent = 0.5; },
       [](const MRZadjust& a) { return a.delay_exponent == 1.0; }},
      {"delay_exponent 3", [](MRZadjust& a) { a.delay_exponent = 3; },
       [](const MRZadjust& a) { return a.delay_exponent == 2.0; }},
      {"max_zoom 0", [](MRZadjust& a) { a.max_zoom = 0; }, [](const MRZadjust& a) { return a.max_zoom == 10; }},
      {"max_zoom -5", [](MRZadjust& a) { a.max_zoom = -5; }, [](const MRZadjust& a) { return a.max_zoom == 10; }},
      {"max_zoom 5000", [](MRZadjust& a) { a.max_zoom = 5000; }, [](const MRZadjust& a) { return a.max_zoom == 1024; }},
      {"dac_step 0", [](MRZadjust& a) { a.dac_step = 0; }, [](const MRZadjust& a) { return a.dac_step == 1; }},
      {"dac_step 2000", [](MRZadjust& a) { a.dac_step = 2000; }, [](const MRZadjust& a) { return a.dac_step == 1024; }},
      {"delay_constant 40000", [](MRZadjust& a) { a.delay_constant = 40000; },
       [](const MRZadjust& a) { return a.delay_constant == 1000; }},
      {"max_line_time 5000", [](MRZadjust& a) { a.max_line_time = 5000; },
       [](const MRZadjust& a) { return a.max_line_time == 1000.0; }},
      {"max_line_time 0", [](MRZadjust& a) { a.max_line_time = 0; },
       [](const MRZadjust& a) { return a.max_line_time == 0.01; }},
      {"min_line_zoom1 0", [](MRZadjust& a) { a.min_line_zoom1 = 0; },
       [](const MRZadjust& a) { return a.min_line_zoom1 == 1e-5; }},
      {"min_line_limit 2", [](MRZadjust& a) { a.min_line_limit = 2; },
       [](const MRZadjust& a) { return a.min_line_limit == 1.0; }},
      {"flyback_zoom1 -1", [](MRZadjust& a) { a.flyback_zoom1 = -1; },
       [](const MRZadjust& a) { return a.flyback_zoom1 == 5e-6; }},
      {"flyback_limit NaN", [](MRZadjust& a) { a.flyback_limit = 0.0 / 0.0 * 0; },
       [](const MRZadjust& a) { return a.flyback_limit == 5e-6; }},
  };
  for (const auto& c : cases) {
    MRZadjust a = defaults();
    c.set(a);
    ASSERT_EQ(MRZ_set_adjust_parameters(0, &a, 0), 0) << c.what;
    EXPECT_TRUE(c.check(s.mrz_adj[0])) << c.what;
  }
  EXPECT_TRUE(eep.log.empty());  // storing only touches no EEPROM
}

TEST_F(Adjust, EveryBlockChecksOutAndAnyFlippedByteGivesMinus12) {
  const struct {
    short what;
    uint16_t first, length;
  } blocks[] = {{0, 0, 49}, {1, 64, 73}, {2, 256, 41}, {3, 304, 73}, {7, 304, 73}};
  for (const auto& b : blocks) {
    auto& c = eep.cells[0];
    c.fill(0);
    eep.put(0, b.first, "0000");  // the calibration blocks need numbers
    eep.seal(0, b.first, b.length);
    ASSERT_EQ(mrz::MRZ_load_adjust_para_from_eeprom(0, image(), b.what), 0) << b.what;
    for (unsigned i = 0; i < b.length; ++i) {
      c[b.first + i] ^= 0x10;
      s.mrz_err = 0;
      EXPECT_EQ(mrz::MRZ_load_adjust_para_from_eeprom(0, image(), b.what), -12) << b.what << " byte " << i;
      EXPECT_EQ(s.mrz_err, -12);
      c[b.first + i] ^= 0x10;
    }
  }
}

TEST_F(Adjust, ThreeDecimalsAndFieldWidthsSurviveTheRoundTrip) {
  MRZadjust a = defaults();
  a.delay_exponent = 1.234;
  a.flags = 7;
  a.min_line_zoom1 = 0.0012345;  // 1.2345 ms is kept to 1/1000 ms
  ASSERT_EQ(MRZ_set_adjust_parameters(0, &a, 1), 0);
  EXPECT_EQ(cell_text(0, 96, 4), "1.23");
  EXPECT_EQ(cell_text(0, 124, 3), std::string("07\0", 3));
  ASSERT_EQ(mrz::MRZ_load_adjust_para_from_eeprom(0, image(), 1), 0);
  EXPECT_EQ(s.mrz_adj[0].delay_exponent, 1.23);
  EXPECT_EQ(s.mrz_adj[0].flags, 7);
  EXPECT_EQ(s.mrz_adj[0].min_line_zoom1, 1.234 * 0.001);
  // Flags the two digits of the field do not hold are not saved.
  a.flags = 123;
  EXPECT_EQ(MRZ_set_adjust_parameters(0, &a, 1), MRZ_ERR_PARAMETER_VALUE);
  EXPECT_EQ(cell_text(0, 124, 3), std::string("07\0", 3));
}

TEST_F(Adjust, FieldsWithoutANumberKeepTheCurrentValueThenTheLimitsApply) {
  MRZadjust a = defaults();
  ASSERT_EQ(MRZ_set_adjust_parameters(0, &a, 1), 0);
  eep.put(0, 72, "abcdefgh");  // min_line_limit
  eep.put(0, 106, "    ");     // dac_step
  eep.put(0, 120, "-   ");     // max_zoom
  eep.put(0, 96, "nan ");      // delay_exponent
  eep.seal(0, 64, 73);
  s.mrz_adj[0].min_line_limit = 0.0005;
  s.mrz_adj[0].dac_step = 0;  // kept, then limited to 1
  s.mrz_adj[0].max_zoom = 20;
  s.mrz_adj[0].delay_exponent = 1.5;
  ASSERT_EQ(mrz::MRZ_load_adjust_para_from_eeprom(0, image(), 1), 0);
  EXPECT_EQ(s.mrz_adj[0].min_line_limit, 0.0005);
  EXPECT_EQ(s.mrz_adj[0].dac_step, 1);
  EXPECT_EQ(s.mrz_adj[0].max_zoom, 20);
  EXPECT_EQ(s.mrz_adj[0].delay_exponent, 1.5);
  EXPECT_EQ(s.mrz_adj[0].min_line_zoom1, 0.0024);
}

TEST_F(Adjust, FactorySaveWritesBlock3AndKeepsTheCallersRecord) {
  MRZadjust a = defaults();
  a.flags = 0;
  s.mrz_priv[0].eep_flags = 1;
  a.dac_step = 0;
  a.max_zoom = 0;
  ASSERT_EQ(MRZ_set_adjust_parameters(0, &a, 3), 0);
  ASSERT_EQ(eep.log.size(), 2u);
  EXPECT_EQ(eep.log[0].adr, 304);
  EXPECT_EQ(eep.log[0].no, 73);
  EXPECT_EQ(cell_text(0, 304, 8), "2.400000");
  EXPECT_EQ(cell_text(0, 346, 4), "0001");  // dac_step limited before the save
  EXPECT_EQ(block_sum(0, 304, 73), 0x55u);
  EXPECT_EQ(s.mrz_priv[0].eep_flags, 1);         // kept by a factory save
  EXPECT_EQ(s.mrz_adj_default2[0].dac_step, 0);  // as the caller passed it
  EXPECT_EQ(s.mrz_adj[0].dac_step, 1);
}

// The kept factory copy holds the caller's record as passed; whatever hands
// it out, the defaults (from 2) or the factory source in simulation (from
// 3), gives it limited.
TEST_F(Adjust, KeptFactoryCopyIsLimitedWheneverItIsHandedOut) {
  s.mrz_hardware = MRZ_MODE_SIMULATION;
  MRZadjust a = defaults();
  a.dac_step = 0;
  a.max_zoom = -5;
  a.delay_exponent = std::numeric_limits<double>::quiet_NaN();
  ASSERT_EQ(MRZ_set_adjust_parameters(0, &a, 3), 0);
  s.mrz_priv[0].eep_flags = 1;
  for (short from : {short{3}, short{2}}) {
    MRZadjust out{};
    ASSERT_EQ(MRZ_get_adjust_parameters(0, &out, from), 0) << from;
    EXPECT_EQ(out.dac_step, 1) << from;
    EXPECT_EQ(out.max_zoom, 10) << from;
    EXPECT_TRUE(out.delay_exponent >= 1 && out.delay_exponent <= 2) << from << " " << out.delay_exponent;
  }
  EXPECT_EQ(s.mrz_adj[0].dac_step, 1);
  EXPECT_EQ(s.mrz_adj_default2[0].dac_step, 0);  // the copy itself stays as passed
}

TEST_F(Adjust, SourcesInSimulation) {
  s.mrz_hardware = MRZ_MODE_SIMULATION;
  MRZadjust cur = defaults();
  cur.delay_constant = 111;
  s.mrz_adj[0] = cur;
  MRZadjust factory = cur;
  factory.delay_constant = 222;
  s.mrz_adj_default2[0] = factory;
  MRZadjust out{};
  for (short from : {short(0), short(1), short(3), short(9)}) {
    ASSERT_EQ(MRZ_get_adjust_parameters(0, &out, from), 0);
    EXPECT_EQ(out.delay_constant, 111) << from;
  }
  s.mrz_priv[0].eep_flags = 1;
  ASSERT_EQ(MRZ_get_adjust_parameters(0, &out, 3), 0);
  EXPECT_EQ(out.delay_constant, 222);
  EXPECT_EQ(s.mrz_adj[0].delay_constant, 111);  // only returned
  EXPECT_TRUE(eep.log.empty());
  // A save in simulation formats the image and writes nothing.
  ASSERT_EQ(MRZ_set_adjust_parameters(0, &cur, 1), 0);
  EXPECT_TRUE(eep.log.empty());
  EXPECT_EQ(std::string(image() + 100, 6), "000111");
}

TEST_F(Adjust, SourcesInHardware) {
  MRZadjust user = defaults();
  user.delay_constant = 321;
  ASSERT_EQ(MRZ_set_adjust_parameters(0, &user, 1), 0);
  MRZadjust factory = user;
  factory.delay_constant = 654;
  ASSERT_EQ(MRZ_set_adjust_parameters(0, &factory, 3), 0);
  s.mrz_adj[0].delay_constant = 5;
  MRZadjust out{};
  ASSERT_EQ(MRZ_get_adjust_parameters(0, &out, 0), 0);
  EXPECT_EQ(out.delay_constant, 5);
  ASSERT_EQ(MRZ_get_adjust_parameters(0, &out, 1), 0);
  EXPECT_EQ(out.delay_constant, 321);
  // Block 3 is read even without the factory flag, and stays current.
  s.mrz_priv[0].eep_flags = 0;
  ASSERT_EQ(MRZ_get_adjust_parameters(0, &out, 3), 0);
  EXPECT_EQ(out.delay_constant, 654);
  EXPECT_EQ(s.mrz_adj[0].delay_constant, 654);
  ASSERT_EQ(MRZ_get_adjust_parameters(0, &out, 4), 0);  // any other value: user block
  EXPECT_EQ(out.delay_constant, 321);
  ASSERT_EQ(MRZ_get_adjust_parameters(0, &out, 2), 0);
  EXPECT_EQ(out.delay_constant, 130);
}

TEST_F(Adjust, DefaultsWithAFactoryBlockLoadItInHardware) {
  MRZadjust factory = defaults();
  factory.delay_constant = 654;
  ASSERT_EQ(MRZ_set_adjust_parameters(0, &factory, 3), 0);
  s.mrz_adj[0].delay_constant = 1;
  s.mrz_priv[0].eep_flags = 1;
  mrz::mrz_default_adjust_parameters(0);
  EXPECT_EQ(s.mrz_adj[0].delay_constant, 654);
  EXPECT_EQ(s.mrz_adj_default2[0].delay_constant, 654);
  // An unreadable factory block leaves the current record and the kept
  // copy as they were.
  s.mrz_adj[0].delay_constant = 2;
  eep.fail_reads = true;
  EXPECT_EQ(mrz::mrz_default_adjust_parameters(0), MRZ_ERR_EEPROM_READ);
  EXPECT_EQ(s.mrz_adj[0].delay_constant, 2);
  EXPECT_EQ(s.mrz_adj_default2[0].delay_constant, 654);
}

TEST_F(Adjust, BusFailuresAndUnverifiedWrites) {
  MRZadjust a = defaults();
  ASSERT_EQ(MRZ_set_adjust_parameters(0, &a, 1), 0);
  const MRZadjust before = s.mrz_adj[0];
  MRZadjust out{};

  eep.fail_reads = true;
  EXPECT_EQ(MRZ_get_adjust_parameters(0, &out, 1), -10);
  EXPECT_EQ(s.mrz_err, -10);
  EXPECT_EQ(std::memcmp(&s.mrz_adj[0], &before, sizeof before), 0);
  EXPECT_EQ(MRZ_set_adjust_parameters(0, &a, 1), -10);  // the read-back fails
  eep.fail_reads = false;

  eep.fail_writes = true;
  s.mrz_err = 0;
  EXPECT_EQ(MRZ_set_adjust_parameters(0, &a, 1), -11);
  EXPECT_EQ(s.mrz_err, -11);
  eep.fail_writes = false;

  // A write-protected part acknowledges and gives back its old, valid block.
  eep.write_protected = true;
  MRZadjust changed = a;
  changed.delay_constant = 999;
  s.mrz_err = 0;
  EXPECT_EQ(MRZ_set_adjust_parameters(0, &changed, 1), -11);
  EXPECT_EQ(s.mrz_err, -11);
  EXPECT_EQ(std::string(image() + 100, 6), "000130");  // the image holds what was read back
  eep.write_protected = false;

  // A bit that reads inverted at every read: the part gives back, the same
  // each time, other bytes than were written, as a write-protected one
  // does. (A bit flipped once on the way back gives -12: see the card
  // EEPROM tests.)
  eep.flip_read_byte = 70;
  EXPECT_EQ(MRZ_set_adjust_parameters(0, &a, 1), -11);
  EXPECT_EQ(s.mrz_err, -11);
  EXPECT_EQ(mrz::MRZ_load_adjust_para_from_eeprom(0, image(), 1), -12);
}

// The card bus is the default transport. Without a driver every register
// read gives 0: the data line seems held low, every byte is "acknowledged"
// and reads as zero, so no block passes its checksum.
// A card that is not open gives no bus (its lines would read low, as an
// acknowledge): nothing is written or read.
TEST_F(Adjust, WithoutAnOpenCardTheCardBusFails) {
  platform::clock::VirtualScope clock;
  mrz::set_card_eeprom_transport(nullptr);
  MRZadjust a = defaults();
  EXPECT_EQ(MRZ_set_adjust_parameters(0, &a, 1), -11);
  EXPECT_EQ(mrz::MRZ_load_adjust_para_from_eeprom(0, image(), 0), -10);
}

TEST_F(Adjust, GuardsAndNullArguments) {
  MRZadjust a = defaults();
  s.mrz_err = 0;
  EXPECT_EQ(MRZ_get_adjust_parameters(4, &a, 0), -6);
  EXPECT_EQ(s.mrz_err, -6);
  EXPECT_EQ(MRZ_set_adjust_parameters(-1, &a, 0), -6);
  s.mrz[2].ACTIVE = 0;
  s.mrz_err = 0;
  EXPECT_EQ(MRZ_get_adjust_parameters(2, &a, 0), -8);
  EXPECT_EQ(s.mrz_err, -8);
  EXPECT_EQ(MRZstd_set_adjust_parameters(2, &a, 0), -8);
  s.mrz_err = 0;
  EXPECT_EQ(MRZ_get_adjust_parameters(0, nullptr, 1), 0);
  EXPECT_EQ(MRZstd_set_adjust_parameters(0, nullptr, 1), 0);
  EXPECT_EQ(mrz::MRZ_load_adjust_para_from_eeprom(0, nullptr, 1), -1);
  EXPECT_EQ(mrz::MRZ_save_adjust_para_in_eeprom(0, nullptr, 1), -1);
  EXPECT_EQ(s.mrz_err, 0);
  EXPECT_TRUE(eep.log.empty());
}

TEST_F(Adjust, RangeRefusalsComeBeforeAnyTransfer) {
  char buf[600] = {};
  EXPECT_EQ(mrz::mrz_read_card_eeprom(0, 0, 0, buf), -1);
  EXPECT_EQ(mrz::mrz_read_card_eeprom(0, 0, -4, buf), -1);
  EXPECT_EQ(mrz::mrz_read_card_eeprom(0, 501, 12, buf), -1);  // ends at byte 512
  EXPECT_EQ(mrz::mrz_write_card_eeprom(0, 511, 2, buf), -1);
  EXPECT_TRUE(eep.log.empty());
  EXPECT_EQ(mrz::mrz_read_card_eeprom(0, 500, 12, buf), 0);  // ends at byte 511
  EXPECT_EQ(eep.log.size(), 1u);
}

}  // namespace

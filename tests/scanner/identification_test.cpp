// Card identification and defines: texts in simulation, the blocks in the
// card EEPROM, the write interlock, the LabVIEW variant and the third field of
// the defines block.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "eeprom_model.h"
#include "mrz400.h"
#include "platform/fault/fault.h"
#include "platform/labview/lvstring.h"
#include "scanner/state.h"
#include "scanner/write_enable.h"

namespace {

using mrz_test::EepromModel;

class Identification : public ::testing::Test {
 protected:
  void SetUp() override {
    mrz::reset_library_state();
    for (auto& d : s.mrz) d.ACTIVE = 1;
  }
  void TearDown() override { mrz::reset_library_state(); }

  static std::string field(const char* f, std::size_t n) { return std::string(f, n); }
  std::string cells(short m, uint16_t adr, std::size_t n) const {
    return std::string(reinterpret_cast<const char*>(&eep.cells[static_cast<std::size_t>(m)][adr]), n);
  }
  // An identification block on module m's card.
  void card_ident(short m, const char* type, const char* serial, const char* date) {
    eep.put(m, 0, type);
    eep.put(m, 16, serial);
    eep.put(m, 32, date);
    eep.seal(m, 0, 49);
  }

  mrz::LibraryState& s = mrz::state();
  EepromModel eep;
  const uint16_t enable = mrz::mrz_write_enable_word();
};

TEST_F(Identification, SimulationGivesFixedTexts) {
  s.mrz_hardware = MRZ_MODE_SIMULATION;
  MRZ_EEP_Data d;
  std::memset(&d, 'x', sizeof d);
  EXPECT_EQ(MRZ_get_eeprom_data(1, &d), 0);
  EXPECT_STREQ(d.module_type, "MRZ-400");
  EXPECT_STREQ(d.serial_no, "0002");
  EXPECT_STREQ(d.date, "18.05.2006");
  EXPECT_EQ(d.serial_no[5], 'x');  // the rest of each field keeps its bytes
  EXPECT_TRUE(eep.log.empty());

  MRZ_EEP_Def def;
  std::memset(&def, 'y', sizeof def);
  EXPECT_EQ(MRZ_get_eeprom_defines(0, &def), 0);
  EXPECT_EQ(def.define1[0], 'y');  // no simulated defines
  // Writes store nothing on a card and leave the caller's record.
  std::strcpy(d.serial_no, "777");
  EXPECT_EQ(MRZ_write_eeprom_data(0, enable, &d), 0);
  EXPECT_STREQ(d.serial_no, "777");
  EXPECT_TRUE(eep.log.empty());
}

TEST_F(Identification, ReadsTheIdentificationBlock) {
  card_ident(2, "MRZ-400", "0123456789ABCDEF", "01.02.2003");  // a full-length serial
  MRZ_EEP_Data d;
  std::memset(&d, 'x', sizeof d);
  ASSERT_EQ(MRZ_get_eeprom_data(2, &d), 0);
  EXPECT_EQ(field(d.module_type, 16), std::string("MRZ-400\0\0\0\0\0\0\0\0\0", 16));
  EXPECT_EQ(field(d.serial_no, 16), "0123456789ABCDEF");  // no terminator
  EXPECT_STREQ(d.date, "01.02.2003");
  ASSERT_EQ(eep.log.size(), 1u);
  EXPECT_EQ(eep.log[0].adr, 0);
  EXPECT_EQ(eep.log[0].no, 49);
}

TEST_F(Identification, ReadFailuresLeaveTheRecord) {
  card_ident(0, "MRZ-400", "1100", "x");
  eep.cells[0][20] ^= 1;
  MRZ_EEP_Data d;
  std::memset(&d, 'x', sizeof d);
  EXPECT_EQ(MRZ_get_eeprom_data(0, &d), -12);
  EXPECT_EQ(s.mrz_err, -12);
  EXPECT_EQ(d.module_type[0], 'x');
  eep.fail_reads = true;
  EXPECT_EQ(MRZ_get_eeprom_data(0, &d), -10);
  EXPECT_EQ(d.module_type[0], 'x');
}

TEST_F(Identification, WriteNeedsTheEnableWord) {
  MRZ_EEP_Data d{};
  std::strcpy(d.serial_no, "4711");
  s.eep_buffer[16] = 'Q';
  s.mrz_err = 0;
  EXPECT_EQ(MRZ_write_eeprom_data(0, static_cast<unsigned short>(enable + 1), &d), -13);
  EXPECT_EQ(s.mrz_err, -13);
  EXPECT_TRUE(eep.log.empty());
  EXPECT_EQ(s.eep_buffer[16], 'Q');
  // A null record is no error, even before the enable word.
  EXPECT_EQ(MRZ_write_eeprom_data(0, 0, nullptr), 0);
}

TEST_F(Identification, WriteStoresTheBlockAndRefillsFromWhatWasReadBack) {
  MRZ_EEP_Data d;
  std::memset(&d, 'z', sizeof d);  // no terminators: bounded copies
  std::memcpy(d.module_type, "MRZ-400", 8);
  std::memcpy(d.serial_no, "0123456789ABCDEF", 16);
  std::memcpy(d.date, "14.12.2026", 11);
  ASSERT_EQ(MRZ_write_eeprom_data(1, enable, &d), 0);
  EXPECT_EQ(cells(1, 0, 16), std::string("MRZ-400\0\0\0\0\0\0\0\0\0", 16));
  EXPECT_EQ(cells(1, 16, 16), "0123456789ABCDEF");
  EXPECT_EQ(cells(1, 32, 11), std::string("14.12.2026\0", 11));
  unsigned sum = 0;
  for (int i = 0; i < 49; ++i) sum += eep.cells[1][static_cast<std::size_t>(i)];
  EXPECT_EQ(sum & 0xFF, 0x55u);
  EXPECT_EQ(d.date[15], '\0');  // refilled from the image: zero-padded

  // A write-protected part: -11 and the record as the caller gave it.
  eep.write_protected = true;
  std::memcpy(d.serial_no, "9999", 5);
  EXPECT_EQ(MRZ_write_eeprom_data(1, enable, &d), -11);
  EXPECT_STREQ(d.serial_no, "9999");
  EXPECT_EQ(cells(1, 16, 4), "0123");
}

TEST_F(Identification, DefinesRoundTripAndKeepTheThirdFieldOfTheCard) {
  // Module 1's card holds a third field written by another program.
  eep.put(1, 256, "DEF-A");
  eep.put(1, 280, "OTHER-PROGRAM-16");
  eep.seal(1, 256, 41);
  // The shared image holds another card's bytes.
  std::memcpy(s.eep_buffer.data() + 280, "FOREIGN-CARD-XYZ", 16);

  MRZ_EEP_Def def{};
  std::memcpy(def.define1, "LASER-488nm!", 12);  // full length
  std::strcpy(def.define2, "PMT");
  std::memset(def.reserved, 'r', sizeof def.reserved);
  ASSERT_EQ(MRZ_write_eeprom_defines(1, &def), 0);
  EXPECT_EQ(cells(1, 280, 16), "OTHER-PROGRAM-16");
  EXPECT_EQ(cells(1, 256, 12), "LASER-488nm!");
  EXPECT_EQ(cells(1, 268, 12), std::string("PMT\0\0\0\0\0\0\0\0\0", 12));
  EXPECT_EQ(def.reserved[0], 0);  // refilled: the reserved bytes zeroed

  MRZ_EEP_Def back;
  std::memset(&back, 'x', sizeof back);
  ASSERT_EQ(MRZ_get_eeprom_defines(1, &back), 0);
  EXPECT_EQ(field(back.define1, 12), "LASER-488nm!");
  EXPECT_STREQ(back.define2, "PMT");
  for (char c : back.reserved) EXPECT_EQ(c, 0);
}

TEST_F(Identification, DefinesWriteAfterAFailedRead) {
  MRZ_EEP_Def def{};
  std::strcpy(def.define1, "A");
  eep.fail_reads = true;
  EXPECT_EQ(MRZ_write_eeprom_defines(0, &def), -10);
  EXPECT_EQ(s.mrz_err, -10);
  for (const auto& t : eep.log) EXPECT_FALSE(t.write);
  eep.fail_reads = false;

  // A block failing its checksum is rewritten with the bytes read.
  eep.put(0, 280, "KEEP-THESE-BYTES");
  eep.cells[0][296] = 0x12;  // wrong checksum
  eep.log.clear();
  EXPECT_EQ(MRZ_write_eeprom_defines(0, &def), 0);
  EXPECT_EQ(cells(0, 280, 16), "KEEP-THESE-BYTES");
  ASSERT_GE(eep.log.size(), 2u);
  EXPECT_TRUE(eep.log[1].write);
  EXPECT_EQ(eep.log[1].adr, 256);
  EXPECT_EQ(eep.log[1].no, 41);
}

TEST_F(Identification, GuardsComeFirst) {
  MRZ_EEP_Data d{};
  MRZ_EEP_Def def{};
  for (short m : {short(-1), short(4)}) {
    s.mrz_err = 0;
    EXPECT_EQ(MRZ_get_eeprom_data(m, &d), -6);
    EXPECT_EQ(s.mrz_err, -6);
    EXPECT_EQ(MRZ_write_eeprom_data(m, enable, &d), -6);
    EXPECT_EQ(MRZstd_get_eeprom_defines(m, &def), -6);
    EXPECT_EQ(MRZstd_write_eeprom_defines(m, nullptr), -6);
  }
  s.mrz[3].ACTIVE = 0;
  EXPECT_EQ(MRZ_get_eeprom_data(3, nullptr), -8);
  EXPECT_EQ(s.mrz_err, -8);
  EXPECT_EQ(MRZ_LV_get_eeprom_data(3, nullptr), -8);
  EXPECT_EQ(MRZ_LV_get_eeprom_data(0, nullptr), 0);
  EXPECT_TRUE(eep.log.empty());
}

class LabViewIdentification : public Identification {
 protected:
  platform::LVStringOwner type = platform::MakeLVString("old type");
  platform::LVStringOwner serial = platform::MakeLVString("a serial of twenty..");
  platform::LVStringOwner date = platform::MakeLVString("");
  MRZ_LV_EEP_Data lv{type.get(), serial.get(), date.get()};
};

// The guards come before any handle is used; a NULL handle (or one whose
// record pointer is NULL) is answered as a NULL record is: nothing done.
TEST_F(LabViewIdentification, GuardsFirstAndNullHandlesDoNothing) {
  card_ident(0, "MRZ-400", "1234", "18.05.2006");
  LVStr* no_record = nullptr;
  const MRZ_LV_EEP_Data with_nulls[] = {
      {nullptr, nullptr, nullptr}, {type.get(), nullptr, date.get()}, {type.get(), serial.get(), &no_record}};
  for (MRZ_LV_EEP_Data d : with_nulls) {
    s.mrz_err = 0;
    EXPECT_EQ(MRZ_LV_get_eeprom_data(100, &d), MRZ_ERR_MODULE_NUMBER);
    EXPECT_EQ(s.mrz_err, MRZ_ERR_MODULE_NUMBER);
    EXPECT_EQ(MRZ_LV_get_eeprom_data(0, &d), 0);
  }
  EXPECT_EQ(MRZ_LV_get_eeprom_data(100, &lv), MRZ_ERR_MODULE_NUMBER);
  s.mrz[2].ACTIVE = 0;
  EXPECT_EQ(MRZ_LV_get_eeprom_data(2, &lv), MRZ_ERR_NOT_ACTIVE);
  EXPECT_TRUE(eep.log.empty());
  EXPECT_EQ(platform::LVStringView(type.get()), "old type");
  EXPECT_EQ(platform::LVStringView(serial.get()), "a serial of twenty..");  // not even cut
}

TEST_F(LabViewIdentification, FillsTheHandles) {
  card_ident(0, "MRZ-400", "0123456789ABCDEF", "18.05.2006");
  EXPECT_EQ(MRZ_LV_get_eeprom_data(0, &lv), 0);
  EXPECT_EQ(platform::LVStringView(type.get()), "MRZ-400");
  EXPECT_EQ(platform::LVStringView(serial.get()), "0123456789ABCDEF");  // all 16 characters
  EXPECT_EQ(platform::LVStringView(date.get()), "18.05.2006");
}

TEST_F(LabViewIdentification, FailedReadGivesTheHandlesTheirOwnTextsCut) {
  eep.fail_reads = true;
  EXPECT_EQ(MRZ_LV_get_eeprom_data(0, &lv), -10);
  EXPECT_EQ(platform::LVStringView(type.get()), "old type");
  EXPECT_EQ(platform::LVStringView(serial.get()), "a serial of twe");  // 15 characters
}

TEST_F(LabViewIdentification, FailingResizeIsReported) {
  s.mrz_hardware = MRZ_MODE_SIMULATION;
  const platform::fault::Armed failing(platform::fault::Point::kLabViewResize);
  EXPECT_EQ(MRZ_LV_get_eeprom_data(1, &lv), platform::kMgFullErr);
  // The first copy back failed, so none of the handles changed.
  EXPECT_EQ(platform::LVStringView(type.get()), "old type");
  EXPECT_EQ(platform::LVStringView(date.get()), "");
}

// A setting that is not a word from 1 to 65535 leaves the default in force
// and is reported; 0, what an uninitialised argument carries, is refused.
// Not set (null or empty) is no fault.
TEST(WriteEnable, SettingTextGivesTheWordOrTheDefault) {
  constexpr uint16_t kDefault = mrz::kDefaultWriteEnableWord;
  const struct {
    const char* text;
    uint16_t word;
    bool reported;
  } cases[] = {{nullptr, kDefault, false}, {"", kDefault, false},   {"1234", 1234, false},
               {"0x1A2b", 0x1A2B, false},  {"65535", 65535, false}, {"1", 1, false},
               {"65536", kDefault, true},  {"-1", kDefault, true},  {"12ab", kDefault, true},
               {"0x", kDefault, true},     {" 12", kDefault, true}, {"abc", kDefault, true},
               {"0", kDefault, true},      {"0x0", kDefault, true}, {"000", kDefault, true}};
  for (const auto& c : cases) {
    const std::string name = c.text ? c.text : "null";
    std::string complaint = "old";
    EXPECT_EQ(mrz::write_enable_word_from(c.text, &complaint), c.word) << name;
    if (c.reported) {
      EXPECT_EQ(complaint.rfind("MRZ_EEPROM_WRITE_ENABLE=\"" + name + "\"", 0), 0u) << complaint;
      EXPECT_NE(complaint.find("0x5157"), std::string::npos) << complaint;
    } else {
      EXPECT_EQ(complaint, "") << name;
    }
    EXPECT_EQ(mrz::write_enable_word_from(c.text), c.word) << name;
  }
  std::string complaint;
  mrz::write_enable_word_from("\x1b[2J", &complaint);
  EXPECT_EQ(complaint.find('\x1b'), std::string::npos) << "no control character reaches the terminal";
}

// The setting is read at the first use, and a bad one reported once.
TEST(WriteEnable, AMalformedSettingIsReportedOnceOnStandardError) {
  mrz::forget_write_enable_word();
  setenv(mrz::kWriteEnableVariable, "abc", 1);
  ::testing::internal::CaptureStderr();
  const uint16_t first = mrz::mrz_write_enable_word();
  setenv(mrz::kWriteEnableVariable, "1234", 1);  // read once: no longer looked at
  const uint16_t second = mrz::mrz_write_enable_word();
  const std::string printed = ::testing::internal::GetCapturedStderr();
  unsetenv(mrz::kWriteEnableVariable);
  mrz::forget_write_enable_word();
  EXPECT_EQ(first, mrz::kDefaultWriteEnableWord);
  EXPECT_EQ(second, mrz::kDefaultWriteEnableWord);
  EXPECT_EQ(printed.rfind("MRZ_EEPROM_WRITE_ENABLE=\"abc\"", 0), 0u) << printed;
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
  EXPECT_EQ(printed.back(), '\n');
}

}  // namespace

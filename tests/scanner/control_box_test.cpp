// The control box on emulated cards with and without a box: initialisation
// over the set-ups a lab meets, the refusal of a box that never came up, the
// control word, version and status, the EEPROM identification and setup with
// its write interlock, simulation, and two boxes that keep their own bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>

#include "emulated_cards.h"
#include "mrz400.h"
#include "platform/labview/lvstring.h"
#include "scanner/control_box.h"
#include "scanner/write_enable.h"

namespace {

using mrz_test::EmulatedCards;
using mrz_test::mrz_card;

emu::CardSpec box_card(const std::string& spare = "", uint8_t sum = 0x55) {
  emu::CardSpec c = mrz_card();
  emu::BoxImageFields f;
  f.spare = spare;
  c.options.has_box_image = true;
  c.options.box_image = emu::build_box_image(f);
  if (sum != 0x55) emu::box_set_block_sum(c.options.box_image, sum);
  return c;
}

// The texts of the emulated box as it leaves the factory, which are also
// those the library gives in simulation.
void expect_factory_texts(const TQN_EEP_Data& d) {
  EXPECT_STREQ(d.box_type, "TQN-UNIT-77");
  EXPECT_STREQ(d.serial_no, "B30001");
  EXPECT_STREQ(d.date, "18.03.2010");
}

class ControlBox : public EmulatedCards {
 protected:
  void SetUp() override {}
  // Cards as the module initialisation leaves them: box never initialised,
  // the configured control word 0x00, 0x82.
  void start_boxes(const std::vector<emu::CardSpec>& cards) {
    start(cards);
    for (std::size_t i = 0; i < cards.size(); ++i) {
      s().mrz_priv[i].box_init_status = s().mrz_priv_orig[i].box_init_status = TQN_INIT_NEVER;
      s().tqn_orig[i] = TQNdata{0x00, 0x82};
    }
  }
  static mrz::LibraryState& s() { return mrz::state(); }
  short box_status(short m) {
    short st = 99;
    EXPECT_EQ(TQN_get_init_status(m, &st), 0);
    EXPECT_EQ(s().mrz_priv_orig[static_cast<std::size_t>(m)].box_init_status, st) << "template";
    return st;
  }
  std::array<uint8_t, 512> box_eeprom(std::size_t i) {
    return on_card(i, [](emu::Mrz400State& st) { return emu::mrz400_box_eeprom(st); });
  }
  uint8_t box_sum(std::size_t i) { return emu::box_block_sum(box_eeprom(i)); }
  std::string spare(std::size_t i) {
    const auto e = box_eeprom(i);
    return std::string(reinterpret_cast<const char*>(&e[50]));
  }
  const uint16_t enable = mrz::mrz_write_enable_word();
};

struct InitCase {
  const char* name;
  std::function<void(emu::CardSpec&)> setup;
  short status;  // box status after TQN_init
  short result;
  short last_error;
};
void PrintTo(const InitCase& c, std::ostream* os) { *os << c.name; }

class ControlBoxInit : public ControlBox, public ::testing::WithParamInterface<InitCase> {};

TEST_P(ControlBoxInit, SettlesTheBoxStatus) {
  const InitCase& c = GetParam();
  emu::CardSpec card = box_card();
  c.setup(card);
  start_boxes({card});
  s().mrz_err = 0;
  EXPECT_EQ(TQN_init(0), c.result);
  EXPECT_EQ(box_status(0), c.status);
  EXPECT_EQ(s().mrz_err, c.last_error);
}

INSTANTIATE_TEST_SUITE_P(
    SetUps, ControlBoxInit,
    ::testing::Values(
        InitCase{"Healthy", [](emu::CardSpec&) {}, 0, 0, 0},
        InitCase{"FpgaWithoutBoxBus", [](emu::CardSpec& c) { c.options.fpga_version = 0x106; }, -3, -20, -20},
        InitCase{"BoxAbsent", [](emu::CardSpec& c) { c.options.box = emu::BoxMode::AbsentPulledHigh; }, -5, -20, -20},
        InitCase{"DataLineStuckLow", [](emu::CardSpec& c) { c.options.faults.box_sda_short = 1; }, -4, -20, -20},
        InitCase{"EepromNotAnswering", [](emu::CardSpec& c) { c.options.faults.box_eeprom.absent = 1; }, -6, -21, -21},
        InitCase{"ChecksumOneOff", [](emu::CardSpec& c) { emu::box_set_block_sum(c.options.box_image, 0x54); }, -1, -23,
                 -23},
        InitCase{"ControlWordNotWritten",
                 [](emu::CardSpec& c) { c.options.faults.box_regs.nack_data = emu::FaultCount::persistent(); }, -7, -22,
                 -22}),
    [](const auto& info) { return std::string(info.param.name); });

// A wrong checksum does not stop the box (its control word is written), but
// no setup save makes the damaged block good: it stays as it is, with the
// status -1, until the identification is written on purpose.
TEST_F(ControlBox, ADamagedBlockStaysDamagedUntilWrittenOnPurpose) {
  start_boxes({box_card("kept", 0x54)});
  const auto damaged = box_eeprom(0);
  ASSERT_EQ(box_sum(0), 0x54);
  EXPECT_EQ(TQN_init(0), -23);
  EXPECT_EQ(box_status(0), -1);
  EXPECT_EQ(on_card(0, [](emu::Mrz400State& st) { return emu::mrz400_box_reg(st, 5); }), 0x82);
  EXPECT_EQ(box_eeprom(0), damaged);

  TQNdata word{0x12, 0x02};
  EXPECT_EQ(TQN_set_parameters(0, &word), -23);
  EXPECT_EQ(on_card(0, [](emu::Mrz400State& st) { return emu::mrz400_box_reg(st, 4); }), 0x12);
  EXPECT_EQ(box_eeprom(0), damaged);
  TQN_EEP_Data d{};
  EXPECT_EQ(TQN_get_eeprom_data(0, &d), -23);
  unsigned char version = 0;
  EXPECT_EQ(TQN_get_version(0, &version), 0);  // the box is used all the same
  EXPECT_EQ(box_status(0), -1);
  EXPECT_EQ(TQN_init(0), -23);  // a later start-up neither
  EXPECT_EQ(box_eeprom(0), damaged);

  std::strcpy(d.box_type, "TQN-UNIT-77");
  std::strcpy(d.serial_no, "B30002");
  std::strcpy(d.date, "01.02.2024");
  std::strcpy(d.spare, "new");
  EXPECT_EQ(TQN_write_eeprom_data(0, enable, &d), 0);
  EXPECT_EQ(box_status(0), 0);
  EXPECT_EQ(box_sum(0), 0x55);
  EXPECT_EQ(spare(0), "new");
  EXPECT_EQ(TQN_set_parameters(0, &word), 0);
  EXPECT_EQ(box_sum(0), 0x55);
  EXPECT_EQ(box_eeprom(0)[48], 0x12);
}

// A setup save writes only the setup bytes: the rest of the block (here the
// spare text, which another program rewrote meanwhile) is taken as the box
// holds it, never from this process's older image.
TEST_F(ControlBox, SetupSaveKeepsTheBoxsOwnIdentification) {
  start_boxes({box_card("old")});
  ASSERT_EQ(TQN_init(0), 0);
  on_card(0, [](emu::Mrz400State& st) {
    auto img = emu::mrz400_box_eeprom(st);
    std::memcpy(&img[50], "other", 6);
    emu::box_fix_checksum(img);
    emu::mrz400_set_box_eeprom(st, img);
  });
  TQNdata word{0x34, 0x82};
  EXPECT_EQ(TQN_set_parameters(0, &word), 0);
  EXPECT_EQ(spare(0), "other");
  EXPECT_EQ(box_sum(0), 0x55);
  EXPECT_EQ(box_eeprom(0)[48], 0x34);
}

TEST_F(ControlBox, ABoxThatNeverCameUpRefusesEveryCallButItsStatus) {
  emu::CardSpec card = box_card();
  card.options.fpga_version = 0x106;
  start_boxes({card});
  ASSERT_EQ(TQN_init(0), -20);
  clear_probes(0);
  platform::LVStringOwner a = platform::MakeLVString("a"), b = platform::MakeLVString("b"),
                          c = platform::MakeLVString("c");
  TQN_LV_EEP_Data lv{a.get(), b.get(), c.get()};
  TQN_LV_EEP_Setup setup{};
  TQNdata word{1, 2};
  unsigned char version;
  unsigned short status;
  TQN_EEP_Data data{};
  const std::function<short()> calls[] = {
      [&] { return TQN_set_parameters(0, &word); },    [&] { return TQN_get_version(0, &version); },
      [&] { return TQN_read_status(0, &status); },     [&] { return TQN_get_parameters(0, 0, &word); },
      [&] { return TQN_get_eeprom_data(0, &data); },   [&] { return TQN_write_eeprom_data(0, enable, &data); },
      [&] { return TQN_LV_get_eeprom_data(0, &lv); },  [&] { return TQN_LV_get_eeprom_setup(0, &setup); },
      [&] { return TQNstd_get_version(0, &version); },
  };
  for (const auto& call : calls) {
    s().mrz_err = 0;
    EXPECT_EQ(call(), -24);
    EXPECT_EQ(s().mrz_err, -24);
  }
  EXPECT_EQ(box_status(0), -3);
  EXPECT_EQ(TQNstd_get_init_status(0, nullptr), 0);
  EXPECT_EQ(accesses(0), 0u);
  // TQN_init itself still runs, and keeps the status.
  EXPECT_EQ(TQN_init(0), -20);
}

TEST_F(ControlBox, GuardsComeFirst) {
  start_boxes({box_card()});
  s().mrz[0].ACTIVE = 0;
  short st;
  EXPECT_EQ(TQN_init(0), -8);
  EXPECT_EQ(TQN_get_init_status(0, &st), -8);
  EXPECT_EQ(TQN_init(4), -6);
  EXPECT_EQ(TQN_get_init_status(-1, &st), -6);
  EXPECT_EQ(s().mrz_err, -6);
  EXPECT_EQ(accesses(0), 0u);
}

TEST_F(ControlBox, NullRecordsDoNothing) {
  start_boxes({box_card()});
  ASSERT_EQ(TQN_init(0), 0);
  clear_probes(0);
  EXPECT_EQ(TQN_set_parameters(0, nullptr), 0);
  EXPECT_EQ(TQN_get_version(0, nullptr), 0);
  EXPECT_EQ(TQN_get_init_status(0, nullptr), 0);
  EXPECT_EQ(TQN_read_status(0, nullptr), 0);
  EXPECT_EQ(TQN_get_parameters(0, 0, nullptr), 0);
  EXPECT_EQ(TQN_get_eeprom_data(0, nullptr), 0);
  EXPECT_EQ(TQN_write_eeprom_data(0, 0, nullptr), 0);
  EXPECT_EQ(TQN_LV_get_eeprom_data(0, nullptr), 0);
  EXPECT_EQ(TQN_LV_get_eeprom_setup(0, nullptr), 0);
  EXPECT_EQ(accesses(0), 0u);
}

// The guards come before any handle is used; a NULL handle (or one whose
// record pointer is NULL) is answered as a NULL record is: nothing done.
TEST_F(ControlBox, LabViewTextsGuardsFirstAndNullHandlesDoNothing) {
  start_boxes({box_card()});
  ASSERT_EQ(TQN_init(0), 0);
  clear_probes(0);
  platform::LVStringOwner a = platform::MakeLVString("a text longer than sixteen");
  LVStr* no_record = nullptr;
  const TQN_LV_EEP_Data with_nulls[] = {
      {nullptr, nullptr, nullptr}, {a.get(), nullptr, a.get()}, {a.get(), a.get(), &no_record}};
  for (TQN_LV_EEP_Data d : with_nulls) {
    s().mrz_err = 0;
    EXPECT_EQ(TQN_LV_get_eeprom_data(100, &d), MRZ_ERR_MODULE_NUMBER);
    EXPECT_EQ(s().mrz_err, MRZ_ERR_MODULE_NUMBER);
    EXPECT_EQ(TQN_LV_get_eeprom_data(0, &d), 0);
  }
  TQN_LV_EEP_Data lv{a.get(), a.get(), a.get()};
  EXPECT_EQ(TQN_LV_get_eeprom_data(-1, &lv), MRZ_ERR_MODULE_NUMBER);
  EXPECT_EQ(accesses(0), 0u);
  EXPECT_EQ(platform::LVStringView(a.get()), "a text longer than sixteen");  // not even cut
}

TEST_F(ControlBox, SetParametersWritesTheWordAndSavesTheSetup) {
  start_boxes({box_card("spare text")});
  ASSERT_EQ(TQN_init(0), 0);
  clear_probes(0);
  TQNdata word{0x15, 0x02};
  ASSERT_EQ(TQNstd_set_parameters(0, &word), 0);
  EXPECT_EQ(word.byte1, 0x82);  // bit 7 always set, and the caller sees it
  const auto writes = committed(0);
  ASSERT_GE(writes.size(), 2u);
  // Two single-byte register writes, then the setup part of the EEPROM.
  EXPECT_EQ(writes[0].device, 0xAE);
  EXPECT_EQ(writes[0].address, 4);
  EXPECT_EQ(writes[0].count, 1);
  EXPECT_EQ(writes[0].bytes[0], 0x15);
  EXPECT_EQ(writes[1].device, 0xAE);
  EXPECT_EQ(writes[1].address, 5);
  EXPECT_EQ(writes[1].bytes[0], 0x82);
  for (std::size_t k = 2; k < writes.size(); ++k) {
    EXPECT_EQ(writes[k].device, 0xA0);
    EXPECT_GE(writes[k].address, 48);
  }
  const auto e = box_eeprom(0);
  EXPECT_EQ(e[48], 0x15);
  EXPECT_EQ(e[49], 0x82);
  EXPECT_EQ(box_sum(0), 0x55);
  EXPECT_EQ(spare(0), "spare text");
  EXPECT_EQ(s().tqn[0].byte0, 0x15);

  TQNdata back{};
  EXPECT_EQ(TQN_get_parameters(0, 0, &back), 0);  // the box registers
  EXPECT_EQ(back.byte0, 0x15);
  EXPECT_EQ(back.byte1, 0x82);
  EXPECT_EQ(TQN_get_parameters(0, 1, &back), 0);  // the box word
  EXPECT_EQ(back.byte0, 0x33);
  EXPECT_EQ(back.byte1, 0x3E);
  EXPECT_EQ(TQN_get_parameters(0, 2, &back), 0);  // the setup bytes in the EEPROM
  EXPECT_EQ(back.byte0, 0x15);
  EXPECT_EQ(back.byte1, 0x82);
}

TEST_F(ControlBox, VersionStatusAndBadFrom) {
  start_boxes({box_card()});
  ASSERT_EQ(TQN_init(0), 0);
  on_card(0, [](emu::Mrz400State& st) { emu::mrz400_set_box_reg(st, 1, 0xFE); });
  unsigned short status = 0;
  EXPECT_EQ(TQN_read_status(0, &status), 0);
  EXPECT_EQ(status, 0xFFFE);
  EXPECT_EQ(s().mrz_priv[0].box_status, -2);
  unsigned char version = 0;
  EXPECT_EQ(TQN_get_version(0, &version), 0);
  EXPECT_EQ(version, 0x11);
  TQNdata word{7, 7};
  for (short from : {3, -1, 100}) {
    s().mrz_err = 0;
    EXPECT_EQ(TQN_get_parameters(0, from, &word), -15);
    EXPECT_EQ(s().mrz_err, -15);
  }
  EXPECT_EQ(word.byte0, 7);
  // A box that stops answering: read errors.
  on_card(0, [](emu::Mrz400State& st) { st.faults.box_regs.absent = 1; });
  EXPECT_EQ(TQN_get_version(0, &version), -21);
  EXPECT_EQ(TQN_read_status(0, &status), -21);
  EXPECT_EQ(TQN_get_parameters(0, 1, &word), -21);
  EXPECT_EQ(s().mrz_err, -21);
}

TEST_F(ControlBox, EepromIdentificationReadAndWritten) {
  start_boxes({box_card("old spare")});
  ASSERT_EQ(TQN_init(0), 0);
  TQN_EEP_Data d;
  std::memset(&d, 'x', sizeof d);
  ASSERT_EQ(TQN_get_eeprom_data(0, &d), 0);
  expect_factory_texts(d);
  EXPECT_EQ(d.setup[1], 0x82);
  EXPECT_STREQ(d.spare, "old spare");

  std::memcpy(d.serial_no, "0123456789ABCDEF", 16);  // a full field, no terminator
  std::strcpy(d.date, "01.01.2027");
  std::strcpy(d.spare, "new spare");
  ASSERT_EQ(TQN_write_eeprom_data(0, enable, &d), 0);
  EXPECT_EQ(box_sum(0), 0x55);
  EXPECT_EQ(spare(0), "new spare");
  const auto e = box_eeprom(0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&e[16]), 16), "0123456789ABCDEF");

  TQN_EEP_Data back{};
  ASSERT_EQ(TQN_get_eeprom_data(0, &back), 0);
  EXPECT_EQ(std::string(back.serial_no, 16), "0123456789ABCDEF");
  EXPECT_STREQ(back.date, "01.01.2027");

  // LabVIEW: the three texts through handles, and the setup bytes.
  platform::LVStringOwner a = platform::MakeLVString("x"), b = platform::MakeLVString("y"),
                          c = platform::MakeLVString("z");
  TQN_LV_EEP_Data lv{a.get(), b.get(), c.get()};
  EXPECT_EQ(TQN_LV_get_eeprom_data(0, &lv), 0);
  EXPECT_EQ(platform::LVStringView(a.get()), "TQN-UNIT-77");
  EXPECT_EQ(platform::LVStringView(b.get()), "0123456789ABCDEF");
  EXPECT_EQ(platform::LVStringView(c.get()), "01.01.2027");
  TQN_LV_EEP_Setup setup{{9, 9}};
  EXPECT_EQ(TQN_LV_get_eeprom_setup(0, &setup), 0);
  EXPECT_EQ(setup.setup[0], 0x00);
  EXPECT_EQ(setup.setup[1], 0x82);
}

TEST_F(ControlBox, AWrongEnableWordWritesNothing) {
  start_boxes({box_card()});
  ASSERT_EQ(TQN_init(0), 0);
  clear_probes(0);
  TQN_EEP_Data d{};
  std::strcpy(d.box_type, "changed");
  s().mrz_err = 0;
  EXPECT_EQ(TQN_write_eeprom_data(0, static_cast<unsigned short>(enable + 1), &d), -13);
  EXPECT_EQ(s().mrz_err, -13);
  EXPECT_TRUE(committed(0).empty());
  EXPECT_TRUE(bus_log(0, emu::BusId::Box).empty());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(mrz::tqn_image(0))), "TQN-UNIT-77");
}

// A part that acknowledges but keeps its old bytes is caught by comparing
// what comes back with what was written.
TEST_F(ControlBox, AWriteProtectedEepromFailsTheSave) {
  start_boxes({box_card()});
  ASSERT_EQ(TQN_init(0), 0);
  on_card(0, [](emu::Mrz400State& st) { st.faults.box_eeprom.write_protect = 1; });
  TQN_EEP_Data d{};
  ASSERT_EQ(TQN_get_eeprom_data(0, &d), 0);
  std::strcpy(d.date, "02.02.2022");
  EXPECT_EQ(TQN_write_eeprom_data(0, enable, &d), -22);
  EXPECT_EQ(s().mrz_err, -22);
  TQNdata word{0x44, 0x82};
  EXPECT_EQ(TQN_set_parameters(0, &word), -22);
}

TEST_F(ControlBox, WritingTheBlockClearsAChecksumStatus) {
  start_boxes({box_card("", 0x54)});
  s().mrz_priv[0].box_init_status = s().mrz_priv_orig[0].box_init_status = TQN_INIT_CHECKSUM;
  TQN_EEP_Data d{};
  EXPECT_EQ(TQN_get_eeprom_data(0, &d), -23);
  std::strcpy(d.box_type, "TQN-UNIT-77");
  EXPECT_EQ(TQN_write_eeprom_data(0, enable, &d), 0);
  EXPECT_EQ(box_status(0), 0);
  EXPECT_EQ(box_sum(0), 0x55);
}

TEST_F(ControlBox, SimulationAnswersWithFixedValues) {
  start_boxes({box_card()});
  s().mrz_hardware = MRZ_MODE_SIMULATION;
  EXPECT_EQ(TQN_init(0), 0);
  EXPECT_EQ(box_status(0), 0);
  unsigned char version = 0;
  EXPECT_EQ(TQN_get_version(0, &version), 0);
  EXPECT_EQ(version, 0x11);
  TQNdata word{};
  EXPECT_EQ(TQN_get_parameters(0, 1, &word), 0);
  EXPECT_EQ(word.byte0, 0x33);
  EXPECT_EQ(word.byte1, 0x3E);
  word = {};
  EXPECT_EQ(TQN_get_parameters(0, 0, &word), 0);
  EXPECT_EQ(word.byte0, 0x33);
  EXPECT_EQ(word.byte1, 0x3E);
  TQN_EEP_Data d;
  std::memset(&d, 'x', sizeof d);
  EXPECT_EQ(TQN_get_eeprom_data(0, &d), 0);
  expect_factory_texts(d);
  EXPECT_EQ(d.spare[0], 'x');
  TQN_LV_EEP_Setup setup{{5, 6}};
  EXPECT_EQ(TQN_LV_get_eeprom_setup(0, &setup), 0);
  EXPECT_EQ(setup.setup[0], 5);
  EXPECT_EQ(TQN_write_eeprom_data(0, enable, &d), 0);
  unsigned short status = 1;
  EXPECT_EQ(TQN_read_status(0, &status), 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(accesses(0), 0u);
}

// Each box keeps its own identification and spare text: a setup save on
// one box never writes bytes of the other.
TEST_F(ControlBox, TwoBoxesKeepTheirSpareTexts) {
  emu::CardSpec a = box_card("first box"), b = box_card("second box");
  b.options.box_image[16] = 'C';  // another serial number
  emu::box_fix_checksum(b.options.box_image);
  start_boxes({a, b});
  ASSERT_EQ(TQN_init(0), 0);
  ASSERT_EQ(TQN_init(1), 0);
  TQNdata w0{0x01, 0x80}, w1{0x02, 0x80};
  ASSERT_EQ(TQN_set_parameters(0, &w0), 0);
  ASSERT_EQ(TQN_set_parameters(1, &w1), 0);
  ASSERT_EQ(TQN_set_parameters(0, &w0), 0);
  TQN_EEP_Data d{};
  ASSERT_EQ(TQN_get_eeprom_data(1, &d), 0);
  ASSERT_EQ(TQN_set_parameters(0, &w0), 0);
  EXPECT_EQ(spare(0), "first box");
  EXPECT_EQ(spare(1), "second box");
  EXPECT_EQ(box_eeprom(0)[16], 'B');
  EXPECT_EQ(box_eeprom(1)[16], 'C');
  EXPECT_EQ(box_sum(0), 0x55);
  EXPECT_EQ(box_sum(1), 0x55);
  EXPECT_EQ(box_eeprom(0)[48], 0x01);
  EXPECT_EQ(box_eeprom(1)[48], 0x02);
}

}  // namespace

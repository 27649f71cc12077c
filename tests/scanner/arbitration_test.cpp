// The library on emulated cards against other programs, in one process: a
// live holder (its claim lock held) told from a program that has ended (the
// in-use bit alone), the forced take-over of the latter, a card bus kept busy
// elsewhere, modules that were released, and calibration blocks found
// damaged at the start-up.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "mrz400.h"
#include "scanner/card_lock.h"
#include "scanner/registers.h"
#include "tests/scanner/bus_waits.h"
#include "tests/scanner/lifecycle_fixture.h"

namespace {

using mrz_test::card_with_serial;

using mrz_test::kModule0;
constexpr const char* kNoModule = "MRZ400\n[MRZ_BASE]\nSIMULATION = 0\n[MRZ_MODULE1]\nACTIVE = 0\n";

class Arbitration : public mrz_test::LibraryLifecycle {
 public:
  short start_up(const char* text) { return init(text); }

 protected:
  void TearDown() override {
    mrz::set_card_lock_wait(10.0);
    LibraryLifecycle::TearDown();
  }
  bool running(std::size_t card) { return mrz_test::probe_card(*bus_, card, emu::mrz400_running); }
  // The card scans as if a program had started it.
  void start_scanning(std::size_t card) {
    bus_->with_card(card, [](emu::Mrz400State& st) {
      const uint16_t control = emu::mrz400_latch(st, emu::kRegControl);
      emu::mrz400_reg_write(st, emu::kRegControl, static_cast<uint16_t>(control | emu::kCtlStart), 0);
    });
  }
  std::array<uint8_t, emu::kEepromSize> card_eeprom(std::size_t card) {
    return mrz_test::probe_card(*bus_, card, emu::mrz400_card_eeprom);
  }
};

TEST_F(Arbitration, ALiveHolderAndAProgramThatHasEndedAreToldApart) {
  start({card_with_serial(1001), card_with_serial(1002)});
  hold_elsewhere(0);
  claim_elsewhere(1);
  EXPECT_EQ(init("MRZ400\n[MRZ_BASE]\n[MRZ_MODULE1]\nACTIVE = 1\n[MRZ_MODULE2]\nACTIVE = 1\n"), MRZ_ERR_NO_ACTIVE);
  EXPECT_EQ(info(0).in_use, -1);
  EXPECT_EQ(info(0).init_status, MRZ_INIT_IN_USE_ELSEWHERE);
  EXPECT_EQ(info(1).in_use, -2);
  EXPECT_EQ(info(1).init_status, MRZ_INIT_IN_USE_ELSEWHERE);
  MRZ_LV_ModInfo lv{};
  EXPECT_EQ(MRZ_LV_get_module_info(1, &lv), 0);
  EXPECT_EQ(lv.in_use, -2);

  // A holder that lets go of its claim is a program that has ended too.
  end_elsewhere();
  int want[4] = {1, 0, 0, 0};
  EXPECT_EQ(MRZ_set_mode(MRZ_MODE_HARDWARE, 0, want), MRZ_ERR_NO_ACTIVE);
  EXPECT_EQ(info(0).in_use, -1);  // not tested again without force
  EXPECT_EQ(MRZ_set_mode(MRZ_MODE_HARDWARE, 1, want), MRZ_MODE_HARDWARE);
  EXPECT_EQ(info(0).in_use, 1);
  EXPECT_EQ(hold_lock(0, "claim"), -1);  // this process holds the claim now
}

TEST_F(Arbitration, TheTakeOverFromAProgramThatHasEndedStopsItsScan) {
  start({card_with_serial(1001)});
  claim_elsewhere(0);
  start_scanning(0);
  ASSERT_TRUE(running(0));
  EXPECT_EQ(init(kModule0), MRZ_ERR_NO_ACTIVE);
  EXPECT_EQ(info(0).in_use, -2);
  EXPECT_TRUE(running(0));  // left alone without force
  int want[4] = {1, 0, 0, 0};
  EXPECT_EQ(MRZ_set_mode(MRZ_MODE_HARDWARE, 1, want), MRZ_MODE_HARDWARE);
  EXPECT_EQ(info(0).in_use, 1);
  EXPECT_EQ(info(0).init_status, MRZ_INIT_OK);
  EXPECT_FALSE(running(0));
  EXPECT_TRUE(card_in_use(0));
}

TEST_F(Arbitration, ACardBusKeptBusyElsewhereIsAClearStatusAfterABoundedWait) {
  start({card_with_serial(1001)});
  ASSERT_EQ(init(kModule0), 0);
  mrz::set_card_lock_wait(0.05);
  const int bus = hold_lock(0, "bus");
  ASSERT_GE(bus, 0);
  MRZadjust a{};
  EXPECT_EQ(MRZ_get_adjust_parameters(0, &a, MRZ_ADJUST_USER_EEPROM), MRZ_ERR_EEPROM_READ);
  EXPECT_EQ(MRZ_set_adjust_parameters(0, &a, 1), MRZ_ERR_EEPROM_WRITE);
  TQN_EEP_Data d{};
  EXPECT_EQ(TQN_get_eeprom_data(0, &d), MRZ_ERR_TQN_EEPROM_READ);
  EXPECT_EQ(mrz::MRZ_execute_test_part(0, mrz::PART_REGTEST), -1);
  EXPECT_NE(std::string(mrz::message).find("kept busy by another program"), std::string::npos) << mrz::message;
  // The release cannot clear the in-use bit without the bus: the close
  // says so and leaves the bit as a program that has ended would.
  EXPECT_EQ(MRZ_close(), MRZ_ERR_WINDRIVER);
  EXPECT_TRUE(card_in_use(0));
  // A start-up meanwhile takes the busy bus for a live holder's.
  EXPECT_EQ(init(kModule0), MRZ_ERR_NO_ACTIVE);
  EXPECT_EQ(info(0).in_use, -1);
  ::close(bus);
  EXPECT_EQ(MRZ_get_adjust_parameters(0, &a, MRZ_ADJUST_USER_EEPROM), MRZ_ERR_NOT_ACTIVE);
  int want[4] = {1, 0, 0, 0};
  EXPECT_EQ(MRZ_set_mode(MRZ_MODE_HARDWARE, 1, want), MRZ_MODE_HARDWARE);
  EXPECT_EQ(MRZ_get_adjust_parameters(0, &a, MRZ_ADJUST_USER_EEPROM), 0);
}

// ---- A card bus kept busy through a whole call ----------------------------------------

struct BusyCall {
  const char* name;
  std::function<short()> call;
  short status;   // what the call gives when the card's bus stays busy
  bool scanning;  // the card scans before the call (and so after it)
};
void PrintTo(const BusyCall& c, std::ostream* os) { *os << c.name; }

class BusyBus : public Arbitration, public ::testing::WithParamInterface<BusyCall> {
 protected:
  uint64_t register_writes(std::size_t card) {
    uint64_t n = 0;
    bus_->with_card(card, [&](emu::Mrz400State& st) {
      for (uint32_t r = 0; r < emu::kRegisterCount; ++r) n += st.counters.reg_writes[r];
    });
    return n;
  }
};

// Another program keeps the card's bus beyond the wait: the call waits once
// for the whole of it, not once for each access of the registers that carry
// the bus lines (the waits counted, however long each took), and fails
// without writing a single register of the card.
TEST_P(BusyBus, TheCallWaitsOnceFailsAndWritesNothing) {
  start({card_with_serial(1001)});
  ASSERT_EQ(init(kModule0), 0);
  if (GetParam().scanning) {
    ASSERT_EQ(MRZ_start_scan(0), 0);
  }
  mrz::set_card_lock_wait(0.05);
  const int bus = hold_lock(0, "bus");
  ASSERT_GE(bus, 0);
  const uint64_t writes = register_writes(0);
  const uint16_t control = latch(0, emu::kRegControl);
  const uint64_t waits = mrz_test::bus_waits();
  EXPECT_EQ(GetParam().call(), GetParam().status);
  EXPECT_EQ(mrz_test::bus_waits() - waits, 1u);  // every access waiting would make 3 to 20 waits
  EXPECT_EQ(register_writes(0), writes);
  EXPECT_EQ(latch(0, emu::kRegControl), control);
  EXPECT_EQ(running(0), GetParam().scanning);
  EXPECT_TRUE(card_in_use(0));
  ::close(bus);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, BusyBus,
    ::testing::Values(
        BusyCall{"StopScan", [] { return MRZ_stop_scan(0); }, MRZ_ERR_STOP_SCAN, true},
        BusyCall{"StartScan", [] { return MRZ_start_scan(0); }, MRZ_ERR_START_SCAN, false},
        BusyCall{"ParkBeam", [] { return MRZ_park_beam(0, 1, 1, nullptr, nullptr); }, MRZ_ERR_STOP_SCAN, true},
        BusyCall{"PrepareScanCurve", [] { return MRZ_prepare_scan_curve(0); }, MRZ_ERR_WINDRIVER, true},
        BusyCall{"SetParameter", [] { return MRZ_set_parameter(0, MRZ_LASERS_ACTIVE, 3); }, MRZ_ERR_WINDRIVER, true},
        BusyCall{"SetParameterOfEveryModule", [] { return MRZ_set_parameter(-1, MRZ_SCAN_POLAR, 2); },
                 MRZ_ERR_WINDRIVER, true},
        BusyCall{"SetParameters",
                 [] {
                   MRZdata d{};
                   MRZ_get_parameters(0, &d);
                   d.LASERS_ACTIVE = 3;
                   return MRZ_set_parameters(0, &d);
                 },
                 MRZ_ERR_WINDRIVER, true},
        BusyCall{"Close", [] { return MRZ_close(); }, MRZ_ERR_WINDRIVER, true},
        BusyCall{"SetModeReleasingTheModule",
                 [] {
                   int none[4] = {0, 0, 0, 0};
                   return MRZ_set_mode(MRZ_MODE_HARDWARE, 0, none);
                 },
                 MRZ_ERR_WINDRIVER, true},
        BusyCall{"SetModeIntoSimulation",
                 [] {
                   int first[4] = {1, 0, 0, 0};
                   return MRZ_set_mode(MRZ_MODE_SIMULATION, 0, first);
                 },
                 MRZ_ERR_WINDRIVER, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Released modules -----------------------------------------------------------------

struct Release {
  const char* name;
  std::function<void(Arbitration&)> release;
};
void PrintTo(const Release& r, std::ostream* os) { *os << r.name; }

class Released : public Arbitration, public ::testing::WithParamInterface<Release> {};

TEST_P(Released, AModuleReleasedByTheLibraryIsInactiveAndNoCallReachesItsCard) {
  start({card_with_serial(1001)});
  ASSERT_EQ(init(kModule0), 0);
  ASSERT_EQ(MRZ_test_if_active(0), 1);
  GetParam().release(*this);
  EXPECT_FALSE(card_in_use(0));
  EXPECT_EQ(MRZ_test_if_active(0), 0);
  const uint64_t before = register_accesses(0);
  unsigned char version = 0x5A;
  EXPECT_EQ(TQN_get_version(0, &version), MRZ_ERR_NOT_ACTIVE);
  EXPECT_EQ(version, 0x5A);
  EXPECT_EQ(MRZ_stop_scan(0), MRZ_ERR_NOT_ACTIVE);
  EXPECT_EQ(MRZ_start_scan(0), MRZ_ERR_NOT_ACTIVE);
  EXPECT_EQ(MRZ_park_beam(0, 1, 1, nullptr, nullptr), MRZ_ERR_NOT_ACTIVE);
  MRZadjust a{};
  EXPECT_EQ(MRZ_get_adjust_parameters(0, &a, MRZ_ADJUST_USER_EEPROM), MRZ_ERR_NOT_ACTIVE);
  EXPECT_EQ(MRZ_set_parameter(0, MRZ_LINE_TIME, 0.004f), MRZ_ERR_NOT_ACTIVE);
  EXPECT_EQ(register_accesses(0), before);
}

INSTANTIATE_TEST_SUITE_P(
    ByTheLibrary, Released,
    ::testing::Values(Release{"Close", [](Arbitration&) { EXPECT_EQ(MRZ_close(), 2); }},
                      Release{"InitWithoutActiveModule",
                              [](Arbitration& t) { EXPECT_EQ(t.start_up(kNoModule), MRZ_ERR_NO_ACTIVE); }},
                      Release{"SetModeWithoutTheModule",
                              [](Arbitration&) {
                                int none[4] = {0, 0, 0, 0};
                                EXPECT_EQ(MRZ_set_mode(MRZ_MODE_HARDWARE, 0, none), MRZ_ERR_NO_ACTIVE);
                              }},
                      Release{"Cleanup", [](Arbitration&) { mrz::mrz_cleanup(); }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A user calibration lost at the start-up --------------------------------------------

TEST_F(Arbitration, AUserCalibrationBlockLostIsReportedAndTheBuiltInOneUsed) {
  emu::CardSpec c = card_with_serial(1001);
  emu::CardImageFields fields;
  c.options.card_image = emu::build_card_image(fields);
  c.options.card_image[100] ^= 0x01;  // a save that was cut off
  c.options.has_card_image = true;
  start({c});
  const auto damaged = card_eeprom(0);
  EXPECT_EQ(init(kModule0), 0);  // the module is in use all the same
  EXPECT_EQ(info(0).init_status, MRZ_INIT_CALIBRATION_ERROR);
  short status = 0;
  EXPECT_EQ(MRZ_get_init_status(0, &status), 0);
  EXPECT_EQ(status, MRZ_INIT_CALIBRATION_ERROR);
  EXPECT_EQ(MRZ_test_if_active(0), 1);
  EXPECT_EQ(card_eeprom(0), damaged);  // nothing rewritten
  MRZadjust a{};
  EXPECT_EQ(MRZ_get_adjust_parameters(0, &a, MRZ_ADJUST_CURRENT), 0);
  EXPECT_EQ(a.min_line_zoom1, 0.0024);
  EXPECT_EQ(a.delay_constant, 130);

  // Another start-up says the same; a save on purpose makes it good.
  EXPECT_EQ(init(kModule0), 0);
  EXPECT_EQ(info(0).init_status, MRZ_INIT_CALIBRATION_ERROR);
  a.delay_constant = 140;
  EXPECT_EQ(MRZ_set_adjust_parameters(0, &a, 1), 0);
  EXPECT_EQ(info(0).init_status, MRZ_INIT_OK);
  EXPECT_EQ(init(kModule0), 0);
  EXPECT_EQ(info(0).init_status, MRZ_INIT_OK);
  EXPECT_EQ(MRZ_get_adjust_parameters(0, &a, MRZ_ADJUST_CURRENT), 0);
  EXPECT_EQ(a.delay_constant, 140);
}

// ---- A factory calibration damaged at the start-up --------------------------------------

// A card with both calibration blocks, the user block told from the factory
// block by its delay constant (321 and 654), the bytes at `flipped` changed
// afterwards (a save cut off).
emu::CardSpec card_with_calibration(const char* flags, const std::vector<unsigned>& flipped) {
  emu::CardSpec c = card_with_serial(1001);
  emu::CardImageFields fields;
  fields.factory_block = true;
  fields.flags = flags;
  auto& img = c.options.card_image;
  img = emu::build_card_image(fields);
  std::memcpy(&img[100], "000321", 6);
  emu::card_fix_checksum(img, 1);
  std::memcpy(&img[340], "000654", 6);
  emu::card_fix_checksum(img, 3);
  for (unsigned k : flipped) emu::corrupt_byte(img, k);
  c.options.has_card_image = true;
  return c;
}

struct Damage {
  const char* name;
  const char* flags;  // of the user block
  std::vector<unsigned> flipped;
  short init_status;
  uint16_t delay_constant;  // the calibration the module runs on
};
void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

class DamagedCalibration : public Arbitration, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedCalibration, TheStartUpSaysWhichBlockIsDamagedAndRewritesNothing) {
  const Damage& d = GetParam();
  start({card_with_calibration(d.flags, d.flipped)});
  const auto before = card_eeprom(0);
  EXPECT_EQ(init(kModule0), 0);  // the module is in use all the same
  EXPECT_EQ(info(0).init_status, d.init_status);
  EXPECT_EQ(MRZ_test_if_active(0), 1);
  MRZadjust a{};
  EXPECT_EQ(MRZ_get_adjust_parameters(0, &a, MRZ_ADJUST_CURRENT), 0);
  EXPECT_EQ(a.delay_constant, d.delay_constant);
  EXPECT_EQ(init(kModule0), 0);  // another start-up says the same
  EXPECT_EQ(info(0).init_status, d.init_status);
  EXPECT_EQ(card_eeprom(0), before);
}

INSTANTIATE_TEST_SUITE_P(
    StartUp, DamagedCalibration,
    ::testing::Values(Damage{"BothBlocksGood", "01", {}, MRZ_INIT_OK, 321},
                      Damage{"FactoryBlockDamaged", "01", {340}, MRZ_INIT_FACTORY_CALIBRATION_ERROR, 321},
                      Damage{"FactoryChecksumByteDamaged", "01", {376}, MRZ_INIT_FACTORY_CALIBRATION_ERROR, 321},
                      // The user block does not claim a factory block: whatever
                      // those bytes hold is none.
                      Damage{"UnclaimedFactoryBlockDamaged", "00", {340}, MRZ_INIT_OK, 321},
                      // The lost user block is the graver damage; the built-in
                      // calibration is used.
                      Damage{"BothBlocksDamaged", "01", {100, 340}, MRZ_INIT_CALIBRATION_ERROR, 130}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Arbitration, DefaultsFromADamagedFactoryBlockFailUntilTheBlockIsSavedAgain) {
  start({card_with_calibration("01", {340})});
  ASSERT_EQ(init(kModule0), 0);
  ASSERT_EQ(info(0).init_status, MRZ_INIT_FACTORY_CALIBRATION_ERROR);
  mrz::LibraryState& s = mrz::state();
  const MRZadjust current = s.mrz_adj[0];
  const MRZadjust kept = s.mrz_adj_default2[0];
  for (short from : {short{MRZ_ADJUST_DEFAULTS}, short{MRZ_ADJUST_FACTORY_EEPROM}}) {
    MRZadjust out{};
    out.delay_constant = 7;
    s.mrz_err = 0;
    EXPECT_EQ(MRZ_get_adjust_parameters(0, &out, from), MRZ_ERR_EEPROM_CHECKSUM) << from;
    EXPECT_EQ(s.mrz_err, MRZ_ERR_EEPROM_CHECKSUM) << from;
    EXPECT_EQ(out.delay_constant, 7) << from;
    EXPECT_EQ(std::memcmp(&s.mrz_adj[0], &current, sizeof current), 0) << from;
    EXPECT_EQ(std::memcmp(&s.mrz_adj_default2[0], &kept, sizeof kept), 0) << from;
  }
  EXPECT_EQ(current.delay_constant, 321);

  // A user save leaves the factory block damaged; a factory save mends it.
  MRZadjust a = current;
  EXPECT_EQ(MRZ_set_adjust_parameters(0, &a, 1), 0);
  EXPECT_EQ(info(0).init_status, MRZ_INIT_FACTORY_CALIBRATION_ERROR);
  a.delay_constant = 655;
  EXPECT_EQ(MRZ_set_adjust_parameters(0, &a, 3), 0);
  EXPECT_EQ(info(0).init_status, MRZ_INIT_OK);
  EXPECT_EQ(init(kModule0), 0);
  EXPECT_EQ(info(0).init_status, MRZ_INIT_OK);
  MRZadjust out{};
  EXPECT_EQ(MRZ_get_adjust_parameters(0, &out, MRZ_ADJUST_CURRENT), 0);
  EXPECT_EQ(out.delay_constant, 321);
  EXPECT_EQ(MRZ_get_adjust_parameters(0, &out, MRZ_ADJUST_DEFAULTS), 0);
  EXPECT_EQ(out.delay_constant, 655);
}

}  // namespace

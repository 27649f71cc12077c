// Module queries and the argument guards shared by the exported functions.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "mrz400.h"
#include "scanner/register_map.h"
#include "scanner/registers.h"
#include "scanner/state.h"

// Declared with C linkage so the test can call this entry point by that name; the test expects it
// to fill a record byte for byte as MRZ_get_module_info does.
extern "C" short c_caller_get_module_info(short mod_no, MRZModInfo* info);

namespace {

class Queries : public ::testing::Test {
 protected:
  // The library state is shared by all tests, so it is reset before and after each test: no test
  // sees another's entries or errors.
  void SetUp() override { mrz::reset_library_state(); }
  void TearDown() override { mrz::reset_library_state(); }
  // Bound once when the fixture is built; tests stage scan and open results by writing straight
  // into this shared state.
  mrz::LibraryState& s = mrz::state();

  // A module entry as the card scan and the module open leave it.
  MRZModInfo& card(short m, int16_t in_use, int16_t init_status) {
    // The index is not checked here, so callers pass only 0 to 3; the slot 5 + m gives each module
    // its own slot number.
    MRZModInfo& e = s.mrz_mod[static_cast<std::size_t>(m)];
    e.module_type = MRZ_MODULE_TYPE;
    e.bus_number = 3;
    e.slot_number = static_cast<int16_t>(5 + m);
    e.in_use = in_use;
    e.init_status = init_status;
    e.base_adr = 0xE000;
    std::strcpy(e.serial_no, "1100");
    return e;
  }
};

// 4 and -1 lie just outside 0 to 3; the other three are the limits of short.
const short kBadModules[] = {4, -1, 5, -32768, 32767};

// mrz_err is cleared before each call so that a value stored earlier cannot satisfy the check. The
// scan is marked done so that MRZ_get_version gets as far as its module check instead of returning
// -7.
TEST_F(Queries, BadModuleNumbersAreRefusedAndStored) {
  MRZModInfo info{};
  MRZ_LV_ModInfo lv{};
  short st = 0;
  unsigned short v = 0;
  s.mrz_scan_done = true;
  for (short m : kBadModules) {
    s.mrz_err = 0;
    EXPECT_EQ(MRZ_test_if_active(m), -6) << m;
    EXPECT_EQ(s.mrz_err, -6);
    s.mrz_err = 0;
    EXPECT_EQ(MRZ_get_init_status(m, &st), -6) << m;
    EXPECT_EQ(s.mrz_err, -6);
    s.mrz_err = 0;
    EXPECT_EQ(MRZ_get_module_info(m, &info), -6) << m;
    EXPECT_EQ(s.mrz_err, -6);
    s.mrz_err = 0;
    EXPECT_EQ(MRZ_LV_get_module_info(m, &lv), -6) << m;
    EXPECT_EQ(s.mrz_err, -6);
    s.mrz_err = 0;
    EXPECT_EQ(MRZ_get_version(m, &v), -6) << m;
    EXPECT_EQ(s.mrz_err, -6);
  }
}

// A stale -12 is left in mrz_err to show that these calls report the ACTIVE word without storing
// anything.
TEST_F(Queries, ActiveWordIsReportedWithoutStoring) {
  s.mrz_err = -12;
  s.mrz[2].ACTIVE = 1;
  EXPECT_EQ(MRZ_test_if_active(2), 1);
  EXPECT_EQ(MRZ_test_if_active(1), 0);
  EXPECT_EQ(MRZstd_test_if_active(2), 1);
  EXPECT_EQ(s.mrz_err, -12);
}

// After the reset the mode is hardware; the raw 120 checks the number callers receive once
// simulation is set.
TEST_F(Queries, ModeWordIsReported) {
  EXPECT_EQ(MRZ_get_mode(), MRZ_MODE_HARDWARE);
  s.mrz_hardware = MRZ_MODE_SIMULATION;
  EXPECT_EQ(MRZ_get_mode(), 120);
  EXPECT_EQ(MRZstd_get_mode(), 120);
}

// Filling the record with 0x5A shows any field the call leaves unwritten. After the reset, entry 0
// has type 0 and init status 0, the pair that marks a never-filled entry.
TEST_F(Queries, NeverFilledEntryIsRepairedBeforeItIsReported) {
  MRZModInfo info;
  std::memset(&info, 0x5A, sizeof info);
  EXPECT_EQ(MRZ_get_module_info(0, &info), 0);
  EXPECT_EQ(info.module_type, -1);
  EXPECT_EQ(info.bus_number, -1);
  EXPECT_EQ(info.slot_number, -1);
  EXPECT_EQ(info.init_status, -1);
  EXPECT_EQ(info.in_use, 0);
  EXPECT_EQ(info.base_adr, 0);
  EXPECT_STREQ(info.serial_no, "");
  // The repair is made in the live table.
  EXPECT_EQ(s.mrz_mod[0].module_type, -1);

  // Only type and init status 0 together mark a never-filled entry; the
  // repair keeps in_use, base_adr and the serial number.
  s.mrz_mod[1].in_use = 1;
  s.mrz_mod[1].base_adr = 0x1234;
  std::strcpy(s.mrz_mod[1].serial_no, "77");
  short st = 5;
  EXPECT_EQ(MRZ_get_init_status(1, &st), 0);
  EXPECT_EQ(st, -1);
  EXPECT_EQ(s.mrz_mod[1].module_type, -1);
  EXPECT_EQ(s.mrz_mod[1].in_use, 1);
  EXPECT_EQ(s.mrz_mod[1].base_adr, 0x1234);
  EXPECT_STREQ(s.mrz_mod[1].serial_no, "77");

  // The LabVIEW query makes the same repair, here on entry 2.
  MRZ_LV_ModInfo lv{};
  EXPECT_EQ(MRZ_LV_get_module_info(2, &lv), 0);
  EXPECT_EQ(lv.module_type, -1);
  EXPECT_EQ(lv.init_status, -1);
}

// Type MRZ_MODULE_TYPE with init status 0 is not the never-filled pair, so the entry comes back
// unchanged, byte for byte.
TEST_F(Queries, InitialisedEntryIsNotTouched) {
  card(3, 1, 0);
  MRZModInfo info{};
  EXPECT_EQ(MRZ_get_module_info(3, &info), 0);
  EXPECT_EQ(std::memcmp(&info, &s.mrz_mod[3], sizeof info), 0);
  EXPECT_EQ(info.module_type, 120);
  EXPECT_EQ(info.init_status, 0);
  EXPECT_EQ(info.bus_number, 3);
}

// A null record is refused with -15, which is also stored. MRZ_get_init_status instead returns 0
// and stores nothing.
TEST_F(Queries, NullRecordsFollowTheirGuard) {
  s.mrz_err = 0;
  EXPECT_EQ(MRZ_get_module_info(0, nullptr), -15);
  EXPECT_EQ(s.mrz_err, -15);
  s.mrz_err = 0;
  EXPECT_EQ(MRZ_LV_get_module_info(0, nullptr), -15);
  EXPECT_EQ(s.mrz_err, -15);
  s.mrz_err = 0;
  EXPECT_EQ(MRZ_get_init_status(0, nullptr), 0);
  EXPECT_EQ(s.mrz_err, 0);
  // The module number is checked before the record.
  EXPECT_EQ(MRZ_get_module_info(4, nullptr), -6);
}

// Modules 0 to 2 are staged in use, failed and idle; module 3 stays never-filled and is repaired.
// All four call paths must give the same bytes.
TEST_F(Queries, LabViewInfoAgreesWithTheFullRecord) {
  card(0, 1, 0);
  card(1, -1, -6);
  card(2, 0, -5).base_adr = 0;
  for (short m = 0; m < 4; ++m) {
    MRZModInfo full{};
    MRZ_LV_ModInfo lv{};
    ASSERT_EQ(MRZ_get_module_info(m, &full), 0);
    ASSERT_EQ(MRZ_LV_get_module_info(m, &lv), 0);
    // Only the first sizeof lv bytes (12) of the full record are compared.
    EXPECT_EQ(std::memcmp(&lv, &full, sizeof lv), 0) << m;  // same six words, same order
    MRZModInfo viac{}, twin{};
    EXPECT_EQ(c_caller_get_module_info(m, &viac), 0);
    EXPECT_EQ(MRZstd_get_module_info(m, &twin), 0);
    EXPECT_EQ(std::memcmp(&viac, &full, sizeof full), 0) << m;
    EXPECT_EQ(std::memcmp(&twin, &full, sizeof full), 0) << m;
  }
}

class Version : public Queries {
 protected:
  // The scan is marked done and module 0's FPGA version is preset to 0x107, so the cases that
  // answer from the scan have a value to report.
  void SetUp() override {
    Queries::SetUp();
    s.mrz_scan_done = true;
    s.MRZ_FPGA_ver[0] = 0x107;
  }
};

// Without a scan, even module 9 gets -7, which is not stored, and v keeps its 7.
TEST_F(Version, RefusedUntilTheCardsWereScannedWithoutStoring) {
  s.mrz_scan_done = false;
  s.mrz_err = -12;
  unsigned short v = 7;
  EXPECT_EQ(MRZ_get_version(0, &v), -7);
  EXPECT_EQ(MRZ_get_version(9, &v), -7);  // before the module check
  EXPECT_EQ(s.mrz_err, -12);
  EXPECT_EQ(v, 7);
}

// A module whose type is -1 gets -8, which is stored, and v is left untouched.
TEST_F(Version, ModuleWithoutCardIsNotActive) {
  s.mrz_mod[1].module_type = -1;
  unsigned short v = 7;
  EXPECT_EQ(MRZ_get_version(1, &v), -8);
  EXPECT_EQ(s.mrz_err, -8);
  EXPECT_EQ(v, 7);
}

// A card not in use answers with the version from the scan. In simulation it answers 0, and a null
// pointer still returns 0.
TEST_F(Version, CardNotInUseAnswersFromTheScan) {
  card(0, 0, -1);
  unsigned short v = 0;
  EXPECT_EQ(MRZ_get_version(0, &v), 0);
  EXPECT_EQ(v, 0x107);
  s.mrz_hardware = MRZ_MODE_SIMULATION;
  EXPECT_EQ(MRZstd_get_version(0, &v), 0);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(MRZ_get_version(0, nullptr), 0);
}

// The simulated answer is also written back into the scan table.
TEST_F(Version, SimulatedModuleInUseIs0x203) {
  s.mrz_hardware = MRZ_MODE_SIMULATION;
  card(0, 1, 0);
  unsigned short v = 0;
  EXPECT_EQ(MRZ_get_version(0, &v), 0);
  EXPECT_EQ(v, 0x203);
  EXPECT_EQ(s.MRZ_FPGA_ver[0], 0x203);
}

TEST_F(Version, CardInUseIsReadFromItsVersionRegister) {
  std::array<uint16_t, 16> regs{};
  // The window is an array of 16-bit words, so a register's byte offset is halved to index it.
  regs[mrz::REG_FPGA_VERSION / 2] = 0x8203;  // a value with the top bit set reads back unchanged
  card(0, 1, 0);
  s.mrz_priv[0].mem_mapped = 1;
  s.mrz_priv[0].reg_window = regs.data();
  unsigned short v = 0;
  EXPECT_EQ(MRZ_get_version(0, &v), 0);
  EXPECT_EQ(v, 0x8203);
}

// Without the fixture this test resets the state itself. The final reset also drops the window
// pointer into the local array before the array goes out of scope.
TEST(Registers, MappedWindowIsAccessedByWordsAtEvenOffsets) {
  mrz::reset_library_state();
  std::array<uint16_t, 16> regs{};
  auto& p = mrz::state().mrz_priv[1];
  p.mem_mapped = 1;
  p.reg_window = regs.data();
  regs[mrz::REG_STATUS / 2] = 0x8001;
  // The word is returned as a signed short: 0x8001 reads as -32767.
  EXPECT_EQ(mrz::mrz_rd_word(1, mrz::REG_STATUS), -32767);
  // An odd offset: the word at the even offset below it.
  mrz::mrz_wr_word(1, mrz::REG_AUX_CONTROL + 1, static_cast<short>(0xBEEF));
  EXPECT_EQ(regs[mrz::REG_AUX_CONTROL / 2], 0xBEEF);
  EXPECT_EQ(regs[mrz::REG_MULTIPLEX_STEPS / 2], 0);
  mrz::reset_library_state();
}

}  // namespace

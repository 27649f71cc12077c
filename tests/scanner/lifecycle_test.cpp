// The library's life cycle on emulated cards, through the exported
// interface: card scan and numbering, start-up from the initialisation file,
// module open with the in-use claim, mode changes and release.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <ostream>
#include <string>

#include "scanner/library_call.h"
#include "scanner/register_map.h"
#include "scanner/registers.h"
#include "tests/scanner/lifecycle_fixture.h"
#include "tests/support/hang_guard.h"

namespace {

using namespace mrz::register_map;
using mrz_test::card_with_serial;
using mrz_test::card_with_serial_text;

// Plain fixture for the TEST_F cases below. Each case starts from reset library and test state and
// a fresh virtual clock. TearDown releases locks held as another process, then cleans up and
// removes every initialisation file written through ini().
class Lifecycle : public mrz_test::LibraryLifecycle {};

using mrz_test::kModule0;
// Hardware file (SIMULATION = 0) with modules 0 and 1 active. With one card only module 0 finds a
// card, and with two cards both are claimed.
constexpr const char* kModules01 =
    "MRZ400\n[MRZ_BASE]\nSIMULATION = 0\n[MRZ_MODULE1]\nACTIVE = 1\n[MRZ_MODULE2]\nACTIVE = 1\n";
// The same two active modules, but SIMULATION = 120, which the cases below treat as simulation.
// Any other value stays in hardware, as SimulationValueOtherThan120LeavesTheMode shows.
constexpr const char* kSimulation01 =
    "MRZ400\n[MRZ_BASE]\nSIMULATION = 120\n[MRZ_MODULE1]\nACTIVE = 1\n[MRZ_MODULE2]\nACTIVE = 1\n";

// ---- Card scan and numbering ---------------------------------------------------

struct NumberingCase {
  // Used as the gtest case name by PrintTo and by the instantiation's name generator, so it must
  // be a valid identifier.
  const char* name;
  std::vector<uint32_t> serials;     // in the driver's order
  std::vector<std::string> modules;  // serial text of modules 0..3 ("" none)
  // Read only for modules whose serial text is not empty, so it may be shorter than four entries
  // (empty for NoCard).
  std::vector<uint32_t> card_index;  // driver index of modules 0.. with a card
};
// Found by gtest through argument-dependent lookup, so a failing case prints its name instead of
// the struct's raw bytes.
void PrintTo(const NumberingCase& c, std::ostream* os) { *os << c.name; }

class Numbering : public mrz_test::LibraryLifecycle, public ::testing::WithParamInterface<NumberingCase> {};

// Runs only the reset and the scan, with no MRZ_init, so the tables show what the scan alone
// leaves: modules numbered by ascending serial, driver order kept on ties, no card opened or
// claimed.
TEST_P(Numbering, ModulesFollowAscendingSerials) {
  const NumberingCase& c = GetParam();
  std::vector<emu::CardSpec> cards;
  for (uint32_t s : c.serials) cards.push_back(card_with_serial(s));
  start(cards);
  // Resets first, so the scan starts from empty tables rather than from a previous state.
  mrz::mrz_reset_state();
  mrz::mrz_scan_cards();
  const mrz::LibraryState& s = mrz::state();
  for (std::size_t m = 0; m < 4; ++m) {
    const MRZModInfo& e = s.mrz_mod[m];
    SCOPED_TRACE(m);
    // The scan only identifies cards: no module is initialised, claimed or given a base address.
    EXPECT_EQ(e.init_status, MRZ_INIT_NOT_DONE);
    EXPECT_EQ(e.in_use, 0);
    EXPECT_EQ(e.base_adr, 0);
    if (c.modules[m].empty()) {
      // A module without a card is marked -1 in its type, slot and bus.
      EXPECT_EQ(e.module_type, -1);
      EXPECT_EQ(e.slot_number, -1);
      EXPECT_EQ(e.bus_number, -1);
    } else {
      EXPECT_EQ(e.module_type, MRZ_MODULE_TYPE);
      EXPECT_STREQ(e.serial_no, c.modules[m].c_str());
      // MRZcardNum maps module to driver index. In LowerSerialFoundSecond the serials are {1200,
      // 1100} in driver order, so module 0 is 1100 at driver index 1 and module 1 is 1200 at index
      // 0.
      EXPECT_EQ(s.MRZcardNum[m], c.card_index[m]);
      EXPECT_EQ(static_cast<uint32_t>(e.slot_number), bus_->identity(c.card_index[m]).slot.slot);
    }
    // The saved copy of the table must equal the live one byte for byte after the scan.
    EXPECT_EQ(std::memcmp(&s.orig_mrz_mod[m], &e, sizeof e), 0);
  }
  // Every card the scan opened is closed again.
  for (std::size_t m = 0; m < 4; ++m) EXPECT_EQ(s.mrz_priv[m].dev_handle, nullptr);
}

// FiveCards shows that only the first four cards in driver order are numbered. Serial 1100, at
// driver index 4, is left out although it is the smallest. The other four sort to {1200, 1300,
// 1400, 1500} at driver indices {3, 2, 1, 0}.
INSTANTIATE_TEST_SUITE_P(
    Scan, Numbering,
    ::testing::Values(NumberingCase{"LowerSerialFoundSecond", {1200, 1100}, {"1100", "1200", "", ""}, {1, 0}},
                      NumberingCase{"EqualSerialsKeepDriverOrder", {1300, 1300}, {"1300", "1300", "", ""}, {0, 1}},
                      NumberingCase{"FiveCardsOnlyFirstFourListed",
                                    {1500, 1400, 1300, 1200, 1100},
                                    {"1200", "1300", "1400", "1500"},
                                    {3, 2, 1, 0}},
                      NumberingCase{"NoCard", {}, {"", "", "", ""}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The serial text "0815 xyz" gives the number 815 for sorting and the text "0815" (its first word,
// leading zero kept). Since 815 < 900, this card, at driver index 0, becomes module 0.
TEST_F(Lifecycle, SerialFieldIsParsedAsANumberAndItsFirstWord) {
  start({card_with_serial_text("0815 xyz"), card_with_serial(900)});
  mrz::mrz_reset_state();
  mrz::mrz_scan_cards();
  const mrz::LibraryState& s = mrz::state();
  EXPECT_STREQ(s.mrz_mod[0].serial_no, "0815");  // 815 < 900
  EXPECT_EQ(s.MRZcardNum[0], 0u);
  EXPECT_STREQ(s.mrz_mod[1].serial_no, "900");
}

// A 16-character field is cut to 15 characters plus the terminator. The buffer is filled with 'x'
// first, so a write past byte 16 would show at text[16].
TEST_F(Lifecycle, FullLengthSerialFieldIsCutToFifteenCharacters) {
  start({card_with_serial_text("1234567890123456")});
  mrz::mrz_reset_state();
  mrz::mrz_scan_cards();  // module 0 numbered with the card
  unsigned int number = 0;
  char text[32];
  std::memset(text, 'x', sizeof text);
  text[sizeof text - 1] = '\0';
  // The last out-parameter is passed as null; the call still fills number and text and returns 1
  // here.
  ASSERT_EQ(mrz::MRZ_get_serial_number(0, &number, text, nullptr), 1);
  EXPECT_EQ(std::string(text), "123456789012345");
  EXPECT_EQ(text[16], 'x');  // nothing written beyond the 16 bytes
}

// "abc" holds no number, so the card gets serial 0 and empty text and sorts before serial 5. It is
// still counted as identified, so MRZ_init initialises both modules.
TEST_F(Lifecycle, SerialFieldWithoutANumberGivesSerialZeroAndNoText) {
  start({card_with_serial_text("abc"), card_with_serial(5)});
  mrz::mrz_reset_state();
  mrz::mrz_scan_cards();
  EXPECT_STREQ(mrz::state().mrz_mod[0].serial_no, "");
  EXPECT_EQ(mrz::state().MRZcardNum[0], 0u);  // serial 0 comes first
  // Read all the same, so the card has its place: both modules are used.
  EXPECT_EQ(init(kModules01), 0);
  EXPECT_EQ(info(0).init_status, MRZ_INIT_OK);
  EXPECT_EQ(info(1).init_status, MRZ_INIT_OK);
}

// A card whose serial number the scan cannot read. Cards 1000 and 1100; the
// two module sections differ in their zoom.
struct Unidentified {
  // Gtest case name, as in NumberingCase.
  const char* name;
  std::size_t bad;    // driver index of the card not identified
  bool by_bus_lock;   // its bus lock held elsewhere; else its open at the scan fails
  const char* other;  // the serial of the card that is identified
};
void PrintTo(const Unidentified& c, std::ostream* os) { *os << c.name; }

// The by_bus_lock case lowers the card-lock wait to 0.05 so that the scan gives up on the held bus
// lock quickly. TearDown sets it back to 10.0 before the shared clean-up runs.
class UnidentifiedCard : public mrz_test::LibraryLifecycle, public ::testing::WithParamInterface<Unidentified> {
 protected:
  void TearDown() override {
    mrz::set_card_lock_wait(10.0);
    LibraryLifecycle::TearDown();
  }
};


// Numbered after the identified card, and no card is used, since either
// module number may be wrong; a later MRZ_init reads the serial number again
// and numbers both cards by serial.
TEST_P(UnidentifiedCard, UsesNoCardUntilAnotherStartUpIdentifiesIt) {
  // Cards are listed as 1100 then 1000, so ascending serial puts driver index 1 first. A bad index
  // of 1 makes the smaller serial the unidentified card, and a bad index of 0 the larger.
  const Unidentified& c = GetParam();
  std::vector<emu::CardSpec> cards{card_with_serial(1100), card_with_serial(1000)};
  // Open 1 is the card count and open 2 is the scan, so only the scan fails to reach the card.
  if (!c.by_bus_lock) cards[c.bad].fail_open_at = 2;  // the scan's open (the count opens each card first)
  start(cards);
  if (c.by_bus_lock) {
    // Holds the card's "bus" lock as another process would; hold_lock returns -1 if the lock is
    // already taken, which the assertion catches.
    mrz::set_card_lock_wait(0.05);
    ASSERT_GE(held_.emplace_back(hold_lock(c.bad, "bus")), 0);
  }

  // With one card unidentified, neither module is used, although the other card's serial was read.
  EXPECT_EQ(init(mrz_test::kTwoModulesZooms1And4), MRZ_ERR_NO_ACTIVE);
  EXPECT_EQ(MRZ_get_mode(), MRZ_MODE_HARDWARE);
  // Module 0 is always the identified card and module 1 the unidentified one, whichever driver
  // index failed.
  const MRZModInfo known = info(0), unknown = info(1);
  EXPECT_STREQ(known.serial_no, c.other);
  EXPECT_EQ(known.init_status, MRZ_INIT_NOT_DONE);
  EXPECT_EQ(known.module_type, MRZ_MODULE_TYPE);
  EXPECT_STREQ(unknown.serial_no, "");
  EXPECT_EQ(unknown.init_status, MRZ_INIT_NOT_IDENTIFIED);
  EXPECT_EQ(unknown.module_type, MRZ_MODULE_TYPE);
  // The slot is still recorded for the unidentified card, from the bus identity rather than from
  // the serial.
  EXPECT_EQ(unknown.slot_number, static_cast<int16_t>(bus_->identity(c.bad).slot.slot));
  int want[4] = {1, 1, 0, 0};
  // The second argument forces a takeover elsewhere, but even forced, hardware mode refuses while
  // a card is unidentified.
  EXPECT_EQ(MRZ_set_mode(MRZ_MODE_HARDWARE, 1, want), MRZ_ERR_NO_ACTIVE);
  for (short m = 0; m < 2; ++m) {
    EXPECT_EQ(MRZ_test_if_active(m), 0) << m;
    EXPECT_EQ(info(m).in_use, 0) << m;
    EXPECT_FALSE(card_in_use(static_cast<std::size_t>(m))) << m;
  }
  // Simulation needs no card.
  EXPECT_EQ(MRZ_set_mode(MRZ_MODE_SIMULATION, 0, want), MRZ_MODE_SIMULATION);
  // Back in hardware the refusal repeats and the status stays NOT_IDENTIFIED, so the earlier
  // switch to simulation did not clear it.
  EXPECT_EQ(MRZ_set_mode(MRZ_MODE_HARDWARE, 0, want), MRZ_ERR_NO_ACTIVE);
  EXPECT_EQ(info(1).init_status, MRZ_INIT_NOT_IDENTIFIED);

  // Drops the held bus lock (a no-op in the failed-open cases). The next MRZ_init rescans and
  // succeeds, so the injected open failure does not recur in it.
  end_elsewhere();
  EXPECT_EQ(init(mrz_test::kTwoModulesZooms1And4), 0);
  // In ascending serial order 1000 then 1100. Zoom 1 comes from file section 1 and zoom 4 from
  // section 2, so each card must run on its own module's settings.
  const char* serials[2] = {"1000", "1100"};
  const float zooms[2] = {1.0f, 4.0f};
  for (short m = 0; m < 2; ++m) {
    const MRZModInfo i = info(m);
    EXPECT_STREQ(i.serial_no, serials[m]) << m;
    EXPECT_EQ(i.init_status, MRZ_INIT_OK) << m;
    EXPECT_EQ(i.in_use, 1) << m;
    float zoom = 0;
    EXPECT_EQ(MRZ_get_parameter(m, MRZ_ZOOM_FACTOR, &zoom), 0) << m;
    EXPECT_EQ(zoom, zooms[m]) << m;
  }
}

INSTANTIATE_TEST_SUITE_P(Scan, UnidentifiedCard,
                         ::testing::Values(Unidentified{"SmallerSerialNotOpened", 1, false, "1100"},
                                           Unidentified{"LargerSerialNotOpened", 0, false, "1000"},
                                           Unidentified{"SmallerSerialBusBusy", 1, true, "1100"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- MRZ_init ------------------------------------------------------------------------

TEST_F(Lifecycle, InitOpensClaimsSelfTestsAndInitialisesTheCard) {
  // A full hardware start-up on one card: open, claim of the in-use bit, self test, curve load and
  // box initialisation, all through MRZ_init.
  start({card_with_serial(1001)});
  EXPECT_EQ(init(kModule0), 0);
  const MRZModInfo i = info(0);
  EXPECT_EQ(i.module_type, MRZ_MODULE_TYPE);
  EXPECT_EQ(i.in_use, 1);
  EXPECT_EQ(i.init_status, MRZ_INIT_OK);
  EXPECT_STREQ(i.serial_no, "1001");
  // The reported base is the low 16 bits of the private I/O base.
  EXPECT_EQ(i.base_adr, static_cast<uint16_t>(mrz::state().mrz_priv[0].io_base));
  EXPECT_EQ(MRZ_test_if_active(0), 1);
  EXPECT_EQ(MRZ_test_if_active(1), 0);
  EXPECT_TRUE(card_in_use(0));
  EXPECT_EQ(MRZ_get_mode(), MRZ_MODE_HARDWARE);
  EXPECT_EQ(mrz::state().mrz_eep_delay_count, 5);
  // The register test ran (it writes every tested register), the curve is
  // loaded and the box initialised with the configured control word.
  bus_->with_card(0, [](emu::Mrz400State& st) { EXPECT_GT(st.counters.reg_writes[REG_TIME_CODE / 2], 30u); });
  MRZScanInfo si{};
  EXPECT_EQ(MRZ_get_scan_info(0, &si), 0);
  EXPECT_EQ(si.curve_valid, 1);
  short box = 0;
  EXPECT_EQ(TQN_get_init_status(0, &box), 0);
  EXPECT_EQ(box, TQN_INIT_OK);
  // card_with_serial defaults to version 0x203, which gets the high aux-control bits. Compare the
  // 0x108 card later, which never gets them.
  EXPECT_EQ(latch(0, REG_AUX_CONTROL) & kAuxHighBits, kAuxHighBits);  // newer cards
}

// A null path reads no file: module 0 alone runs with the built-in values checked below.
TEST_F(Lifecycle, NullFileInitialisesModuleZeroWithTheDefaults) {
  start({card_with_serial(1001)});
  EXPECT_EQ(MRZ_init(nullptr), 0);
  const mrz::LibraryState& s = mrz::state();
  EXPECT_EQ(s.mrz_orig[0].ACTIVE, 1);
  EXPECT_EQ(s.mrz_orig[0].FRAME_SIZE, 9);
  EXPECT_EQ(s.mrz_orig[0].MULTIPLEX, 20000);
  EXPECT_EQ(s.mrz_orig[0].FRAME_COUNTER, 1);
  EXPECT_FLOAT_EQ(s.mrz_orig[0].LINE_TIME, 0.0032f);
  EXPECT_FLOAT_EQ(s.mrz_orig[0].L1_POWER, 50.0f);
  EXPECT_EQ(s.tqn_orig[0].byte0, 0x00);
  EXPECT_EQ(s.tqn_orig[0].byte1, 0x82);
  EXPECT_EQ(info(0).in_use, 1);
  for (short m = 1; m < 4; ++m) EXPECT_EQ(MRZ_test_if_active(m), 0) << m;
  EXPECT_EQ(MRZ_get_mode(), MRZ_MODE_HARDWARE);
}

// Worked values from the file: ACTIVE 7 is stored as 1; FRAME_COUNTER 0 as 1; TQN_CTRL 0x0182
// splits into byte0 0x82 and byte1 0x01; MULTIPLEX 0x4e20 reads as 20000; RECT_ZOOM_X 3 is stored
// as 0.0.
TEST_F(Lifecycle, ModuleKeysAreReadAndStored) {
  start({card_with_serial(1001)});
  EXPECT_EQ(init("MRZ400\n[MRZ_BASE]\n[MRZ_MODULE1]\nACTIVE = 7\nFRAME_COUNTER = 0\nTQN_CTRL = 0x0182\n"
                 "RECT_ZOOM_X = 3\nMULTIPLEX = 0x4e20\nL1_POWER = 12.5\nSCAN_TRIGGER = 2\n"),
            0);
  const mrz::LibraryState& s = mrz::state();
  EXPECT_EQ(s.mrz_orig[0].ACTIVE, 1);
  EXPECT_EQ(s.mrz_orig[0].FRAME_COUNTER, 1);
  EXPECT_EQ(s.tqn_orig[0].byte0, 0x82);
  EXPECT_EQ(s.tqn_orig[0].byte1, 0x01 | 0x80);  // the box write sets bit 7 in the record
  EXPECT_EQ(s.mrz_orig[0].RECT_ZOOM_X, 0.0f);
  EXPECT_EQ(s.mrz_orig[0].MULTIPLEX, 20000);
  EXPECT_FLOAT_EQ(s.mrz_orig[0].L1_POWER, 12.5f);
  EXPECT_EQ(s.mrz_orig[0].SCAN_TRIGGER, 2);
  bus_->with_card(0, [](emu::Mrz400State& st) {
    // The two control bytes land in box registers 4 and 5 as 0x82 and 0x81.
    EXPECT_EQ(st.box_regs[4], 0x82);
    EXPECT_EQ(st.box_regs[5], 0x81);
  });
}

TEST_F(Lifecycle, FileErrors) {
  start({card_with_serial(1001)});
  EXPECT_EQ(init(kModule0), 0);
  // A sentinel in mrz_err shows that file errors return their code without storing it, unlike
  // NO_ACTIVE in AllModulesInactiveGivesNoActive.
  mrz::state().mrz_err = -19;
  // A file without [MRZ_BASE] counts as not openable, the same code as a missing path.
  EXPECT_EQ(init("MRZ400\n[MRZ_MODULE1]\nACTIVE = 1\n"), MRZ_ERR_OPEN_INI);  // no base section
  EXPECT_EQ(mrz::state().mrz_err, -19);
  char missing[] = "/nonexistent/mrz400.ini";
  EXPECT_EQ(MRZ_init(missing), MRZ_ERR_OPEN_INI);
  // A file missing the leading MRZ400 line is invalid rather than unopenable.
  EXPECT_EQ(init("[MRZ_BASE]\nSIMULATION = 0\n"), MRZ_ERR_INVALID_INI);
  // A refused file leaves the card as the last good call left it.
  EXPECT_EQ(info(0).in_use, 1);
  EXPECT_TRUE(card_in_use(0));
  // MRZ_close returns 2 when it had modules to release;
  // CloseReleasesEverythingOnceAndLeavesTheCardAlone shows a second call returns 1.
  EXPECT_EQ(MRZ_close(), 2);
  EXPECT_FALSE(card_in_use(0));
}

// A line the reader cannot read would silently end a lookup (the keys and
// sections behind it lost, the built-in defaults driving the card): the file
// is refused with -4 before the mode changes or any card is touched.
TEST_F(Lifecycle, ALineTooLongRefusesTheWholeFile) {
  // First claims the card, so each refused file can be seen to leave the claim and mode of the
  // last good call.
  start({card_with_serial(1001)});
  ASSERT_EQ(init(kModule0), 0);
  // A 400-character line: ';', 399 'x', then the line end.
  const std::string comment = ";" + std::string(399, 'x') + "\n";
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"base section, before the mode",
       "MRZ400\n[MRZ_BASE]\n" + comment + "SIMULATION = 120\n[MRZ_MODULE1]\nACTIVE = 1\n"},
      {"module section",
       "MRZ400\n[MRZ_BASE]\nSIMULATION = 0\n[MRZ_MODULE1]\n" + comment + "L1_POWER = 5\n[MRZ_MODULE2]\nACTIVE = 1\n"},
      {"behind the last section", std::string(kModule0) + "[OTHER]\n" + comment},
      {"last line without a line end", std::string(kModule0) + std::string(300, 'x')},
  };
  for (const auto& c : cases) {
    mrz::state().mrz_err = -19;
    // Counting register accesses before and after proves no card register is touched by a refused
    // file.
    const uint64_t before = register_accesses(0);
    EXPECT_EQ(init(c.text), MRZ_ERR_READ_INI) << c.name;
    EXPECT_EQ(register_accesses(0), before) << c.name;
    EXPECT_EQ(mrz::state().mrz_err, -19) << c.name;  // returned as it is, like the other file errors
    EXPECT_EQ(MRZ_get_mode(), MRZ_MODE_HARDWARE) << c.name;
    EXPECT_EQ(info(0).in_use, 1) << c.name;
    EXPECT_TRUE(card_in_use(0)) << c.name;
  }
  // A line of 299 characters is still read.
  EXPECT_EQ(init(std::string(kModule0) + "L1_POWER = 7 ;" + std::string(285, 'x') + "\n"), 0);
  EXPECT_FLOAT_EQ(mrz::state().mrz_orig[0].L1_POWER, 7.0f);
}

// Only a regular file is read: a FIFO would block the start-up and a device
// never ends.
TEST_F(Lifecycle, InitReadsARegularFileOnly) {
  // Bounds the run in case opening the FIFO blocks.
  testing_support::HangGuard guard;
  start({card_with_serial(1001)});
  ASSERT_EQ(init(kModule0), 0);
  // The FIFO path is built from a fresh ini() path, so it is unique per case and process; adding
  // it to files_ has TearDown remove it.
  const std::string fifo = ini("") + ".fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  files_.push_back(fifo);
  // Neither the FIFO nor the device is read, and the card claimed by the earlier init stays
  // claimed.
  for (std::string path : {fifo, std::string("/dev/zero")}) {
    EXPECT_EQ(MRZ_init(path.data()), MRZ_ERR_OPEN_INI) << path;
    EXPECT_TRUE(card_in_use(0)) << path;
  }
}

// A base section with no module sections activates module 0 with defaults, and the second card is
// left unclaimed.
TEST_F(Lifecycle, BaseSectionOnlyRunsModuleZeroWithDefaults) {
  start({card_with_serial(1001), card_with_serial(1002)});
  EXPECT_EQ(init("MRZ400\n[MRZ_BASE]\n"), 0);
  EXPECT_EQ(MRZ_test_if_active(0), 1);
  EXPECT_EQ(MRZ_test_if_active(1), 0);
  EXPECT_TRUE(card_in_use(0));
  EXPECT_FALSE(card_in_use(1));
}

// The second file deactivates every module, so the card claimed by the first init is released.
// Unlike file errors, this result is also stored in mrz_err.
TEST_F(Lifecycle, AllModulesInactiveGivesNoActive) {
  start({card_with_serial(1001)});
  EXPECT_EQ(init(kModule0), 0);
  EXPECT_TRUE(card_in_use(0));
  EXPECT_EQ(init("MRZ400\n[MRZ_BASE]\n[MRZ_MODULE1]\nACTIVE = 0\n[MRZ_MODULE2]\nACTIVE = 0\n"
                 "[MRZ_MODULE3]\nACTIVE = 0\n[MRZ_MODULE4]\nACTIVE = 0\n"),
            MRZ_ERR_NO_ACTIVE);
  EXPECT_EQ(mrz::state().mrz_err, MRZ_ERR_NO_ACTIVE);
  EXPECT_FALSE(card_in_use(0));
}

// The init still returns 0 because module 0 runs. Module 1 finds no card and stays NOT_DONE with
// type -1.
TEST_F(Lifecycle, TwoActiveModulesWithOneCardStopAfterTheFirst) {
  start({card_with_serial(1001)});
  EXPECT_EQ(init(kModules01), 0);
  EXPECT_EQ(info(0).init_status, MRZ_INIT_OK);
  EXPECT_EQ(info(1).init_status, MRZ_INIT_NOT_DONE);
  EXPECT_EQ(info(1).module_type, -1);
  EXPECT_EQ(MRZ_test_if_active(1), 0);
}

// Module 1 active with only one card present: no card for it, nothing opened, and initialising it
// by hand returns NOT_INIT.
TEST_F(Lifecycle, OnlySecondModuleActiveWithOneCardHasNoCard) {
  start({card_with_serial(1001)});
  EXPECT_EQ(init("MRZ400\n[MRZ_BASE]\n[MRZ_MODULE1]\nACTIVE = 0\n[MRZ_MODULE2]\nACTIVE = 1\n"), MRZ_ERR_NO_ACTIVE);
  EXPECT_EQ(info(1).init_status, MRZ_INIT_NOT_DONE);
  EXPECT_EQ(MRZ_test_if_active(1), 0);
  EXPECT_EQ(mrz::mrz_init_module(1, 0), MRZ_ERR_NOT_INIT);
  EXPECT_FALSE(card_in_use(0));
  EXPECT_EQ(mrz::state().mrz_priv[1].dev_handle, nullptr);
}

// In simulation the four modules report slots 10 to 13 and version 0x203. Only the two active
// modules are typed and claimed, with base 0. Start and version calls then touch no register.
TEST_F(Lifecycle, SimulationTouchesNoCard) {
  start({card_with_serial(1001)});
  EXPECT_EQ(init(kSimulation01), 0);
  EXPECT_EQ(MRZ_get_mode(), MRZ_MODE_SIMULATION);
  for (short m = 0; m < 4; ++m) {
    const MRZModInfo i = info(m);
    EXPECT_EQ(i.slot_number, 10 + m);
    EXPECT_EQ(mrz::state().MRZ_FPGA_ver[static_cast<std::size_t>(m)], 0x203);
    EXPECT_EQ(i.module_type, m < 2 ? MRZ_MODULE_TYPE : -1) << m;
    if (m < 2) {
      EXPECT_EQ(i.in_use, 1);
      EXPECT_EQ(i.init_status, MRZ_INIT_OK);
      EXPECT_EQ(i.base_adr, 0);
    }
  }
  EXPECT_FALSE(card_in_use(0));
  const uint64_t before = register_accesses(0);
  EXPECT_EQ(MRZ_start_scan(0), 0);
  unsigned short v = 0;
  EXPECT_EQ(MRZ_get_version(0, &v), 0);
  EXPECT_EQ(v, 0x203);
  EXPECT_EQ(register_accesses(0), before);
}

// Only 120 selects simulation; 5 leaves hardware, and the card is claimed.
TEST_F(Lifecycle, SimulationValueOtherThan120LeavesTheMode) {
  start({card_with_serial(1001)});
  EXPECT_EQ(init("MRZ400\n[MRZ_BASE]\nSIMULATION = 5\n[MRZ_MODULE1]\nACTIVE = 1\n"), 0);
  EXPECT_EQ(MRZ_get_mode(), MRZ_MODE_HARDWARE);
  EXPECT_TRUE(card_in_use(0));
}

// Repeated inits with the same simulation file must not drop back to hardware or claim the card.
TEST_F(Lifecycle, RepeatedInitWithTheSameSimulationFileStaysInSimulation) {
  start({card_with_serial(1001)});
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(init(kSimulation01), 0);
    EXPECT_EQ(MRZ_get_mode(), MRZ_MODE_SIMULATION) << k;
  }
  EXPECT_FALSE(card_in_use(0));
}

// The forced mode overrides the file's SIMULATION = 0, so the card stays unclaimed.
TEST_F(Lifecycle, ForcedModeWinsOverTheKey) {
  start({card_with_serial(1001)});
  mrz::MRZ_force_mode(MRZ_MODE_SIMULATION);
  EXPECT_EQ(init(kModule0), 0);
  EXPECT_EQ(MRZ_get_mode(), MRZ_MODE_SIMULATION);
  EXPECT_FALSE(card_in_use(0));
}

// ---- Initialisation statuses ---------------------------------------------------------

TEST_F(Lifecycle, FailedSelfTestLeavesTheModuleUsableAndKeepsItsStatus) {
  // A bit stuck at 1 in the curve-points register fails the register test.
  start({card_with_serial(1001)});
  bus_->with_card(0, [](emu::Mrz400State& st) { st.faults.reg_stuck1[REG_CURVE_POINTS / 2] = 0x0100; });
  EXPECT_EQ(init(kModule0), 0);
  EXPECT_EQ(info(0).init_status, MRZ_INIT_SELF_TEST_ERROR);
  EXPECT_EQ(MRZ_test_if_active(0), 1);
  EXPECT_TRUE(card_in_use(0));
  bus_->with_card(0, [](emu::Mrz400State& st) { st.faults.reg_stuck1[REG_CURVE_POINTS / 2] = 0; });
  EXPECT_EQ(init(kModule0), 0);
  // Clearing the fault and initialising again does not clear the error status, yet the module
  // stays usable throughout.
  EXPECT_EQ(info(0).init_status, MRZ_INIT_SELF_TEST_ERROR);  // made 0 only from -1
}

TEST_F(Lifecycle, BadIdentificationBlockGivesEepromStatus) {
  emu::CardSpec c = card_with_serial(1001);
  emu::CardImageFields fields;
  fields.serial = "1001";
  c.options.card_image = emu::build_card_image(fields);
  // Overwrites block 0's checksum field, so the identification block fails its check. The module
  // is still initialised and active, with EEPROM status.
  emu::card_set_block_sum(c.options.card_image, 0, 0x54);
  c.options.has_card_image = true;
  start({c});
  EXPECT_EQ(init(kModule0), 0);
  EXPECT_EQ(info(0).init_status, MRZ_INIT_EEPROM_ERROR);
  EXPECT_EQ(MRZ_test_if_active(0), 1);
}

TEST_F(Lifecycle, CardThatCannotBeOpenedIsInactive) {
  emu::CardSpec c = card_with_serial(1001);
  // With the module open failing, the module stays inactive with base 0 and the card unclaimed.
  c.fail_open_at = 3;  // the count's and the scan's opens work, the module open fails
  start({c});
  EXPECT_EQ(init(kModule0), MRZ_ERR_NO_ACTIVE);
  EXPECT_EQ(info(0).init_status, MRZ_INIT_OPEN_ERROR);
  EXPECT_EQ(info(0).base_adr, 0);
  EXPECT_EQ(MRZ_test_if_active(0), 0);
  EXPECT_FALSE(card_in_use(0));
}

// Phases: held elsewhere, so the module is refused and closed; released elsewhere, still refused
// without force; bit set elsewhere with no lock held, and a forced set_mode takes the card over.
TEST_F(Lifecycle, CardHeldElsewhereIsInactiveAndClosedUntilForced) {
  start({card_with_serial(1001)});
  hold_elsewhere(0);
  EXPECT_EQ(init(kModule0), MRZ_ERR_NO_ACTIVE);
  MRZModInfo i = info(0);
  EXPECT_EQ(i.in_use, -1);
  EXPECT_EQ(i.init_status, MRZ_INIT_IN_USE_ELSEWHERE);
  EXPECT_EQ(MRZ_test_if_active(0), 0);
  EXPECT_EQ(mrz::state().mrz_priv[0].dev_handle, nullptr);
  const uint64_t before = register_accesses(0);
  EXPECT_EQ(MRZ_start_scan(0), MRZ_ERR_NOT_ACTIVE);
  // Reading a closed card gives 0 without a bus access, which the unchanged counter confirms.
  EXPECT_EQ(mrz::mrz_rd_word(0, REG_CONTROL), 0);  // the closed card is not reached
  EXPECT_EQ(register_accesses(0), before);

  // Stays held without force, also when the other process let go.
  bus_->with_card(0, [](emu::Mrz400State& st) { emu::mrz400_release_external(st); });
  end_elsewhere();
  EXPECT_EQ(init(kModule0), MRZ_ERR_NO_ACTIVE);
  EXPECT_EQ(info(0).init_status, MRZ_INIT_IN_USE_ELSEWHERE);

  // Sets the bit again without holding the claim lock, so the forced switch can take it over.
  claim_elsewhere(0);
  int want[4] = {1, 0, 0, 0};
  EXPECT_EQ(MRZ_set_mode(MRZ_MODE_HARDWARE, 1, want), MRZ_MODE_HARDWARE);
  i = info(0);
  EXPECT_EQ(i.in_use, 1);
  EXPECT_EQ(i.init_status, MRZ_INIT_OK);
  EXPECT_TRUE(card_in_use(0));
  EXPECT_EQ(MRZ_close(), 2);
  EXPECT_FALSE(card_in_use(0));  // the taken-over bit is released as ours
}

TEST_F(Lifecycle, TakeOverWorksWithAMappedWindowWhoseLowBitsAreZero) {
  // A memory window aligned to 64 KiB has zero low 16 bits, so base_adr is 0 whether or not the
  // card is open. Takeover and release must not rely on it.
  emu::CardSpec c = card_with_serial(1001);
  c.options.reg_window = emu::RegWindowKind::Memory;
  c.options.reg_window_align_64k = true;
  start({c});
  claim_elsewhere(0);
  EXPECT_EQ(init(kModule0), MRZ_ERR_NO_ACTIVE);
  EXPECT_EQ(info(0).base_adr, 0);  // the reported base says nothing about being open
  int want[4] = {1, 0, 0, 0};
  EXPECT_EQ(MRZ_set_mode(MRZ_MODE_HARDWARE, 1, want), MRZ_MODE_HARDWARE);
  EXPECT_EQ(info(0).in_use, 1);
  EXPECT_TRUE(card_in_use(0));
  // mrz_cleanup alone releases the taken-over bit.
  mrz::mrz_cleanup();
  EXPECT_FALSE(card_in_use(0));
}

// ---- Mode changes ---------------------------------------------------------------------

TEST_F(Lifecycle, SetModeBeforeInitAndWithoutItsArray) {
  // Before any MRZ_init both set_mode and get_version give NOT_INIT.
  start({card_with_serial(1001)});
  int want[4] = {1, 0, 0, 0};
  EXPECT_EQ(MRZ_set_mode(MRZ_MODE_SIMULATION, 0, want), MRZ_ERR_NOT_INIT);
  unsigned short v = 0;
  EXPECT_EQ(MRZ_get_version(0, &v), MRZ_ERR_NOT_INIT);
  EXPECT_EQ(init(kModule0), 0);
  // After init, a null module array is refused and stored in mrz_err, and the mode and claim stay
  // as they were.
  EXPECT_EQ(MRZ_set_mode(MRZ_MODE_SIMULATION, 0, nullptr), MRZ_ERR_PARAMETER_VALUE);
  EXPECT_EQ(mrz::state().mrz_err, MRZ_ERR_PARAMETER_VALUE);
  EXPECT_EQ(MRZ_get_mode(), MRZ_MODE_HARDWARE);
  EXPECT_TRUE(card_in_use(0));
}

// Only hardware (0) and simulation (120) are modes: any other value is
// refused before a module or card changes.
TEST_F(Lifecycle, SetModeRefusesEveryOtherModeBeforeAnythingChanges) {
  // Card 1 stays unclaimed (only module 0 active), so an accepted set_mode with want {1, 1} would
  // show as a claim on it.
  start({card_with_serial(1001), card_with_serial(1002)});
  ASSERT_EQ(init(kModule0), 0);
  const mrz::LibraryState& s = mrz::state();
  // Copies of the module table and data records, compared after each refused mode to prove nothing
  // in them changed.
  const auto table = s.mrz_mod;
  const auto records = s.mrz;
  int want[4] = {1, 1, 0, 0};
  // Values next to 0 and 120 (1, 121) and unrelated ones (5, 7, -1).
  for (short mode : {short{1}, short{5}, short{7}, short{121}, short{-1}}) {
    mrz::state().mrz_err = 0;
    const uint64_t before0 = register_accesses(0), before1 = register_accesses(1);
    EXPECT_EQ(MRZ_set_mode(mode, 1, want), MRZ_ERR_PARAMETER_VALUE) << mode;
    EXPECT_EQ(s.mrz_err, MRZ_ERR_PARAMETER_VALUE) << mode;
    EXPECT_EQ(register_accesses(0), before0) << mode;
    EXPECT_EQ(register_accesses(1), before1) << mode;
    EXPECT_EQ(std::memcmp(&s.mrz_mod, &table, sizeof table), 0) << mode;
    EXPECT_EQ(std::memcmp(&s.mrz, &records, sizeof records), 0) << mode;
    EXPECT_EQ(MRZ_get_mode(), MRZ_MODE_HARDWARE) << mode;
    EXPECT_TRUE(card_in_use(0)) << mode;
    EXPECT_FALSE(card_in_use(1)) << mode;
  }
}

// The switch releases both claimed cards. Only module 0 was asked for, so it alone becomes a
// simulated module (slot 10, base 0) and modules 1 to 3 get type -1.
TEST_F(Lifecycle, SwitchToSimulationReleasesTheCardsThisProcessHeld) {
  start({card_with_serial(1001), card_with_serial(1002)});
  EXPECT_EQ(init(kModules01), 0);
  EXPECT_TRUE(card_in_use(0));
  EXPECT_TRUE(card_in_use(1));
  int want[4] = {1, 0, 0, 0};
  EXPECT_EQ(MRZ_set_mode(MRZ_MODE_SIMULATION, 0, want), MRZ_MODE_SIMULATION);
  const MRZModInfo i = info(0);
  EXPECT_EQ(i.module_type, MRZ_MODULE_TYPE);
  EXPECT_EQ(i.slot_number, 10);
  EXPECT_EQ(i.base_adr, 0);
  EXPECT_EQ(i.init_status, MRZ_INIT_OK);
  for (short m = 1; m < 4; ++m) EXPECT_EQ(info(m).module_type, -1) << m;
  EXPECT_FALSE(card_in_use(0));
  EXPECT_FALSE(card_in_use(1));
  EXPECT_EQ(MRZ_get_mode(), MRZ_MODE_SIMULATION);
}

// The claim is re-tested on the way back to hardware: the card taken during simulation leaves
// module 0 refused and closed.
TEST_F(Lifecycle, BackToHardwareTestsTheBitAgain) {
  start({card_with_serial(1001)});
  EXPECT_EQ(init(kModule0), 0);
  int want[4] = {1, 0, 0, 0};
  EXPECT_EQ(MRZ_set_mode(MRZ_MODE_SIMULATION, 0, want), MRZ_MODE_SIMULATION);
  hold_elsewhere(0);  // taken while this process simulated
  EXPECT_EQ(MRZ_set_mode(MRZ_MODE_HARDWARE, 0, want), MRZ_ERR_NO_ACTIVE);
  EXPECT_EQ(info(0).in_use, -1);
  EXPECT_EQ(info(0).init_status, MRZ_INIT_IN_USE_ELSEWHERE);
  EXPECT_TRUE(card_in_use(0));  // still the other process's
  EXPECT_EQ(mrz::state().mrz_priv[0].dev_handle, nullptr);
}

// The first MRZ_init is in simulation, so the tables hold simulated modules (version 0x203, slot
// 10). Switching to hardware must open only the one real card and read its own version 0x108.
// Module 1, asked for but without a card, stays typed -1 and closed.
TEST_F(Lifecycle, AfterSimulationOnlyTheEnumeratedCardsAreOpenedWithTheirOwnVersion) {
  start({card_with_serial(1001, 0x108)});
  EXPECT_EQ(init(kSimulation01), 0);  // first call in simulation: the tables hold simulated modules
  unsigned short v = 0;
  EXPECT_EQ(MRZ_get_version(0, &v), 0);
  EXPECT_EQ(v, 0x203);
  int want[4] = {1, 1, 0, 0};
  EXPECT_EQ(MRZ_set_mode(MRZ_MODE_HARDWARE, 0, want), MRZ_MODE_HARDWARE);
  EXPECT_EQ(info(0).in_use, 1);
  EXPECT_EQ(static_cast<uint32_t>(info(0).slot_number), bus_->identity(0).slot.slot);  // not the simulated 10
  EXPECT_EQ(info(1).module_type, -1);
  EXPECT_EQ(MRZ_test_if_active(1), 0);
  EXPECT_EQ(mrz::state().mrz_priv[1].dev_handle, nullptr);
  EXPECT_EQ(mrz::state().MRZ_FPGA_ver[0], 0x108);
  EXPECT_EQ(latch(0, REG_AUX_CONTROL) & kAuxHighBits, 0);  // an older card never gets the newer bits
  EXPECT_EQ(MRZ_get_version(0, &v), 0);
  EXPECT_EQ(v, 0x108);
}

// Module 0, not asked for, is released and marked not in use in both the live and the saved table.
TEST_F(Lifecycle, SetModeReleasesModulesNotAskedFor) {
  start({card_with_serial(1001), card_with_serial(1002)});
  EXPECT_EQ(init(kModules01), 0);
  int want[4] = {0, 1, 0, 0};
  EXPECT_EQ(MRZ_set_mode(MRZ_MODE_HARDWARE, 0, want), MRZ_MODE_HARDWARE);
  EXPECT_FALSE(card_in_use(0));
  EXPECT_TRUE(card_in_use(1));
  EXPECT_EQ(info(0).in_use, 0);
  EXPECT_EQ(MRZ_test_if_active(0), 0);
  EXPECT_EQ(mrz::state().orig_mrz_mod[0].in_use, 0);
  int none[4] = {0, 0, 0, 0};
  // Asking for no module releases the last claimed card and returns NO_ACTIVE.
  EXPECT_EQ(MRZ_set_mode(MRZ_MODE_HARDWARE, 0, none), MRZ_ERR_NO_ACTIVE);
  EXPECT_FALSE(card_in_use(1));
}

// Closing clears both the scan-start and in-use bits, so the scan is stopped before the card is
// released.
TEST_F(Lifecycle, ReleaseStopsARunningScanFirst) {
  start({card_with_serial(1001)});
  EXPECT_EQ(init(kModule0), 0);
  EXPECT_EQ(MRZ_start_scan(0), 0);
  EXPECT_EQ(latch(0, REG_CONTROL) & kCtrlScanStart, kCtrlScanStart);
  EXPECT_EQ(MRZ_close(), 2);
  EXPECT_EQ(latch(0, REG_CONTROL) & (kCtrlInUse | kCtrlScanStart), 0);
}

// MRZ_init stops the scan, which latches the card's "ended" bit: the first
// start of a card that does not start is refused all the same.
TEST_F(Lifecycle, FirstStartAfterInitOfACardThatDoesNotStartFails) {
  // The card never raises its start status, so only the bit latched by the init's stop could make
  // a start look successful.
  emu::CardSpec c = card_with_serial(1001);
  c.options.faults.start_no_status = 1;
  start({c});
  ASSERT_EQ(init(kModule0), 0);
  short word = 0;
  // Reads the status word, confirming the "ended" bit is already latched before the start.
  ASSERT_EQ(MRZ_test_state(0, &word, 0), 0);
  ASSERT_EQ(word & kStatusEnded, kStatusEnded);
  EXPECT_EQ(MRZ_start_scan(0), MRZ_ERR_START_SCAN);
  EXPECT_EQ(mrz::state().mrz_err, MRZ_ERR_START_SCAN);
}

// ---- Close and version ----------------------------------------------------------------

TEST_F(Lifecycle, CloseReleasesEverythingOnceAndLeavesTheCardAlone) {
  // MRZ_close returns 2 on the first call and 1 when nothing is left. Afterwards the tables show
  // no card and register calls on module 0 do not reach the bus.
  start({card_with_serial(1001)});
  EXPECT_EQ(init(kModule0), 0);
  EXPECT_EQ(MRZ_close(), 2);
  EXPECT_EQ(MRZ_close(), 1);
  EXPECT_FALSE(card_in_use(0));
  const MRZModInfo i = info(0);
  EXPECT_EQ(i.module_type, -1);
  EXPECT_EQ(i.in_use, 0);
  EXPECT_EQ(i.init_status, MRZ_INIT_NOT_DONE);
  EXPECT_EQ(mrz::state().mrz_priv[0].dev_handle, nullptr);
  const uint64_t before = register_accesses(0);
  EXPECT_EQ(mrz::mrz_rd_word(0, REG_FPGA_VERSION), 0);
  mrz::mrz_wr_word(0, REG_CONTROL, kCtrlInUse);
  EXPECT_EQ(register_accesses(0), before);
  // A later init finds the card again.
  EXPECT_EQ(init(kModule0), 0);
  EXPECT_EQ(info(0).in_use, 1);
  EXPECT_TRUE(card_in_use(0));
}

// After MRZ_close no module is active, in either mode: the parameter setter
// for every module (-1) answers as before the first MRZ_init and sets nothing.
class CloseInMode : public mrz_test::LibraryLifecycle, public ::testing::WithParamInterface<const char*> {};

// Module -1 addresses every active module. Before init and after close it returns NO_ACTIVE; after
// init it sets both active modules.
TEST_P(CloseInMode, LeavesNoActiveModuleForTheSetterOfEveryModule) {
  start({card_with_serial(1001), card_with_serial(1002)});
  EXPECT_EQ(MRZ_set_parameter(-1, MRZ_LASERS_ACTIVE, 1), MRZ_ERR_NO_ACTIVE);
  ASSERT_EQ(init(GetParam()), 0);
  EXPECT_EQ(MRZ_set_parameter(-1, MRZ_LASERS_ACTIVE, 1), 0);
  EXPECT_EQ(mrz::state().active_modules, 2u);
  EXPECT_EQ(MRZ_close(), 2);
  EXPECT_EQ(mrz::state().active_modules, 0u);
  mrz::state().mrz_err = 0;
  EXPECT_EQ(MRZ_set_parameter(-1, MRZ_LASERS_ACTIVE, 2), MRZ_ERR_NO_ACTIVE);
  EXPECT_EQ(mrz::state().mrz_err, MRZ_ERR_NO_ACTIVE);
  // The refused value 2 must not reach any data record.
  for (const MRZdata& d : mrz::state().mrz) EXPECT_NE(d.LASERS_ACTIVE, 2);
}

// Index 0 is kModules01 and index 1 is kSimulation01, named for the mode each selects.
INSTANTIATE_TEST_SUITE_P(Modes, CloseInMode, ::testing::Values(kModules01, kSimulation01),
                         [](const auto& info) { return info.index == 0 ? "Hardware" : "Simulation"; });

// Module 0 is open, so 0x202 is read from its card. Module 1 is only scanned and reports 0x108
// from the scan. Module 2 has no card, 4 is out of range, and in simulation module 0 reports
// 0x203.
TEST_F(Lifecycle, VersionInBothModes) {
  start({card_with_serial(1001, 0x202), card_with_serial(1002, 0x108)});
  EXPECT_EQ(init(kModule0), 0);
  unsigned short v = 0;
  EXPECT_EQ(MRZ_get_version(0, &v), 0);
  EXPECT_EQ(v, 0x202);  // read from the card
  EXPECT_EQ(MRZ_get_version(1, &v), 0);
  EXPECT_EQ(v, 0x108);  // known from the scan
  EXPECT_EQ(MRZ_get_version(2, &v), MRZ_ERR_NOT_ACTIVE);
  EXPECT_EQ(MRZ_get_version(4, &v), MRZ_ERR_MODULE_NUMBER);
  int want[4] = {1, 0, 0, 0};
  EXPECT_EQ(MRZ_set_mode(MRZ_MODE_SIMULATION, 0, want), MRZ_MODE_SIMULATION);
  EXPECT_EQ(MRZ_get_version(0, &v), 0);
  EXPECT_EQ(v, 0x203);
}

// ---- Self test with a standalone caller ------------------------------------------------

TEST_F(Lifecycle, StandaloneSelfTestInitialisesFromTheConfigPath) {
  // The self test starts the library itself from mrz::config_path; the path is copied with strcpy,
  // so it must fit that buffer.
  start({card_with_serial(1001)});
  const std::string path = ini(kModule0);
  std::strcpy(mrz::config_path, path.c_str());
  EXPECT_EQ(mrz::MRZ_test_hardware(0, 0, 1), 0);
  EXPECT_EQ(info(0).init_status, MRZ_INIT_OK);
  // The run marks the library as started standalone.
  EXPECT_EQ(mrz::standalone, 1);
  // With every part: the init's own register test and then the panel's
  // register part fail on the card's fault; the module is still used and
  // the card stays claimed.
  bus_->with_card(0, [](emu::Mrz400State& st) { st.faults.reg_stuck1[REG_CURVE_POINTS / 2] = 0x0100; });
  // A bit stuck in the curve-points register makes both the init's register test and the hardware
  // test's register part fail.
  EXPECT_EQ(mrz::MRZ_test_hardware(0, 1, 1), MRZ_ERR_HARDWARE_TEST);
  EXPECT_EQ(info(0).init_status, MRZ_INIT_SELF_TEST_ERROR);
  EXPECT_TRUE(card_in_use(0));  // the register part claims the card again
}

TEST_F(Lifecycle, StandaloneSelfTestReportsAnInitThatLeftTheModuleUninitialised) {
  // No card and a missing file: the self test returns the init's OPEN_INI instead of testing a
  // module left uninitialised.
  start({});
  std::strcpy(mrz::config_path, "/nonexistent/mrz400.ini");
  EXPECT_EQ(mrz::MRZ_test_hardware(0, 1, 1), MRZ_ERR_OPEN_INI);
}

// ---- Control box at module open ----------------------------------------------------------

TEST_F(Lifecycle, BoxStatusAtModuleOpen) {
  // The card with version 0x106 reports no box bus, the card with its box absent and lines pulled
  // high reports no acknowledgement, and the default card reports OK. Every module still
  // initialises OK.
  emu::CardSpec no_box = card_with_serial(1002);
  no_box.options.box = emu::BoxMode::AbsentPulledHigh;
  start({card_with_serial(1001, 0x106), no_box, card_with_serial(1003)});
  EXPECT_EQ(init("MRZ400\n[MRZ_BASE]\n[MRZ_MODULE1]\nACTIVE = 1\n[MRZ_MODULE2]\nACTIVE = 1\n"
                 "[MRZ_MODULE3]\nACTIVE = 1\n"),
            0);
  short box = 0;
  EXPECT_EQ(TQN_get_init_status(0, &box), 0);
  EXPECT_EQ(box, TQN_INIT_NO_BOX_BUS);
  EXPECT_EQ(TQN_get_init_status(1, &box), 0);
  EXPECT_EQ(box, TQN_INIT_NO_ACK);
  EXPECT_EQ(TQN_get_init_status(2, &box), 0);
  EXPECT_EQ(box, TQN_INIT_OK);
  for (short m = 0; m < 3; ++m) EXPECT_EQ(info(m).init_status, MRZ_INIT_OK) << m;  // the box does not count
  TQN_EEP_Data d{};
  EXPECT_EQ(TQN_get_eeprom_data(2, &d), 0);
  // The box's type text is read back from card 2's box EEPROM.
  EXPECT_STREQ(d.box_type, "TQN-UNIT-77");
}

}  // namespace

namespace {

// ---- Attach and detach ------------------------------------------------------------------

class Attach : public mrz_test::LibraryLifecycle {
 protected:
  // Detach runs first. The calls are then reopened, since the process goes on after the detach,
  // before the shared clean-up.
  void TearDown() override {
    mrz::mrz_detach();
    mrz::reopen_calls_after_end();  // the process goes on after the detach
    LibraryLifecycle::TearDown();
  }
  // The emulated card's open count, used to tell a scan's opens from a module open.
  uint32_t opens(std::size_t card) { return bus_->identity(card).opens; }
};

// Serials {1200, 1100} make driver index 1 module 0. Attach scans once; a second attach opens
// nothing, and MRZ_init adds only the module open, one more open on card 1. Detach then releases
// the claim and closes the module.
TEST_F(Attach, ScansOnceAndInitDoesNotScanAgain) {
  start({card_with_serial(1200), card_with_serial(1100)});
  mrz::mrz_attach();
  EXPECT_TRUE(mrz::mrz_attached());
  EXPECT_STREQ(info(0).serial_no, "1100");
  const uint32_t after_scan = opens(1);
  mrz::mrz_attach();  // once per process
  EXPECT_EQ(opens(1), after_scan);
  EXPECT_EQ(MRZ_init(nullptr), 0);
  EXPECT_EQ(opens(1), after_scan + 1);  // the module open only
  EXPECT_TRUE(card_in_use(1));
  mrz::mrz_detach();
  EXPECT_FALSE(mrz::mrz_attached());
  EXPECT_FALSE(card_in_use(1));
  EXPECT_EQ(mrz::state().mrz_priv[0].dev_handle, nullptr);
}

}  // namespace

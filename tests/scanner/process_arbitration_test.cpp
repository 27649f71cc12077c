// One card, several real processes (mrz_client on the shared library, the
// cards in a shared emulated state): processes that start together, a
// library load (card scan) beside a process that saves, holders that are
// killed, and the EEPROM write cycles seen across processes on the virtual
// clock.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <array>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/scanner/process_races.h"

namespace {

using mrz_test::Client;
using mrz_test::Eeprom;
using mrz_test::kOneCard;
using mrz_test::SharedCards;
using mrz_test::status_of;
using mrz_test::word;

// MRZ_get_adjust_parameters as mrz_client prints the built-in calibration.
constexpr const char* kBuiltInCalibration = "0 0.0024 0.0004 1000 0.00085 0.00015 1.2 130 2 10";

// The byte sum of bytes first..last: 0x55 for a good block.
uint8_t block_sum(const Eeprom& e, std::size_t first, std::size_t last) {
  unsigned sum = 0;
  for (std::size_t i = first; i <= last; ++i) sum += e[i];
  return static_cast<uint8_t>(sum);
}
bool user_block_good(const Eeprom& card) { return block_sum(card, 64, 136) == 0x55; }
bool box_block_good(const Eeprom& box) { return block_sum(box, 0, 64) == 0x55; }

double seconds_now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void pause_us(long us) {
  timespec t{0, us * 1000L};
  nanosleep(&t, nullptr);
}

// ---- Races --------------------------------------------------------------------------

TEST(CardArbitration, OfProcessesStartingTogetherExactlyOneHoldsTheCard) { mrz_test::start_together(4, 5); }

TEST(CardArbitration, LoadingTheLibraryWhileAnotherProcessSavesDamagesNoEepromByte) { mrz_test::load_beside_saves(6); }

// ---- Holders that are killed --------------------------------------------------------

TEST(KilledHolder, ItsScanRunsOnUntilAForcedTakeOverStopsIt) {
  SharedCards cards("killed_scan", kOneCard);
  {
    Client holder(cards.env());
    ASSERT_EQ(holder.ask("init " + cards.ini()), "0");
    ASSERT_EQ(holder.ask("start 0"), "0");
    const int status = holder.kill_with(SIGKILL);
    ASSERT_TRUE(WIFSIGNALED(status));
  }
  EXPECT_TRUE(cards.in_use(0));  // what a killed client leaves
  EXPECT_TRUE(cards.running(0));

  Client next(cards.env());
  EXPECT_EQ(next.ask("init " + cards.ini()), "-5");
  EXPECT_EQ(status_of(next), "0 120 -2 -6");  // held by a program that has ended
  EXPECT_EQ(next.ask("setmode 0 0 1 0 0 0"), "-5");
  EXPECT_EQ(status_of(next), "0 120 -2 -6");
  EXPECT_TRUE(cards.running(0));
  EXPECT_EQ(next.ask("setmode 0 1 1 0 0 0"), "0");
  EXPECT_EQ(status_of(next), "0 120 1 0");
  EXPECT_FALSE(cards.running(0));
  EXPECT_TRUE(cards.in_use(0));
  EXPECT_EQ(next.finish(), 0);
  EXPECT_FALSE(cards.in_use(0));
}

struct CutSave {
  const char* name;
  const char* what;  // for mrz_client's "saves"
  emu::BusId bus;    // the bus of the EEPROM the save writes
  bool (*good)(const Eeprom& card, const Eeprom& box);
};
void PrintTo(const CutSave& c, std::ostream* os) { *os << c.name; }

class KilledSaver : public ::testing::TestWithParam<CutSave> {};

// The saver is killed while a block is half written (the part takes it page
// by page). The next process finds the holder ended; its forced take-over
// reports the torn block and runs on what is left, and a save on purpose
// makes the block good again.
//
// The kill must leave no page latched in the EEPROM: the part writes latched
// bytes at the next STOP condition, and the next start-up begins the bus with
// one; the block would change after it was judged torn (or be whole again
// when the latched page was its last). A kill that leaves one is tried again
// on fresh cards.
TEST_P(KilledSaver, TheTornBlockIsReportedAndWrittenAnewOnlyOnPurpose) {
  const CutSave& cut = GetParam();
  std::unique_ptr<SharedCards> cards;
  // The block is torn and stays as it is until someone writes it again.
  const auto torn_for_good = [&] {
    return cards->probe(0, [&](emu::Mrz400State& st) {
      return !cut.good(emu::mrz400_card_eeprom(st), emu::mrz400_box_eeprom(st)) &&
             !emu::mrz400_eeprom_write_pending(st, cut.bus);
    });
  };
  bool torn = false;
  for (int attempt = 0; attempt < 10 && !torn; ++attempt) {
    cards.reset();
    cards = std::make_unique<SharedCards>(std::string(cut.name) + std::to_string(attempt), kOneCard);
    Client holder(cards->env());
    ASSERT_EQ(holder.ask("init " + cards->ini()), "0");
    holder.send(std::string("saves 0 ") + cut.what);
    // Killed as soon as a save has changed the block and waits for the
    // part's write cycle.
    const double end = seconds_now() + 60;
    while (!torn_for_good() && seconds_now() < end) pause_us(50);
    holder.kill_with(SIGKILL);
    torn = torn_for_good();
  }
  ASSERT_TRUE(torn);
  const Eeprom card = cards->card_eeprom(0), box = cards->box_eeprom(0);

  Client next(cards->env());
  EXPECT_EQ(word(next.ask("info 0"), 5), "1001");  // its card scan read the serial
  EXPECT_EQ(next.ask("init " + cards->ini()), "-5");
  EXPECT_EQ(status_of(next), "0 120 -2 -6");
  EXPECT_EQ(next.ask("setmode 0 1 1 0 0 0"), "0");
  EXPECT_EQ(word(status_of(next), 2), "1");
  // The start-up wrote nothing over the torn block.
  EXPECT_EQ(cards->card_eeprom(0), card);
  EXPECT_EQ(cards->box_eeprom(0), box);
  if (cut.bus == emu::BusId::Card) {
    EXPECT_EQ(next.ask("initstatus 0"), "0 -7");
    EXPECT_EQ(next.ask("adjust 0 0"), kBuiltInCalibration);
    EXPECT_EQ(next.ask("saveadjust 0 1"), "0");
    EXPECT_EQ(next.ask("initstatus 0"), "0 0");
  } else {
    EXPECT_EQ(next.ask("initstatus 0"), "0 0");
    EXPECT_EQ(next.ask("tqnstatus 0"), "0 -1");
    EXPECT_EQ(word(next.ask("tqnget 0"), 0), "-23");
    EXPECT_EQ(next.ask("tqnwrite 0 1"), "0");
    EXPECT_EQ(next.ask("tqnstatus 0"), "0 0");
  }
  EXPECT_TRUE(cut.good(cards->card_eeprom(0), cards->box_eeprom(0)));
  EXPECT_EQ(next.finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(Blocks, KilledSaver,
                         ::testing::Values(CutSave{"UserCalibration", "card", emu::BusId::Card,
                                                   [](const Eeprom& c, const Eeprom&) { return user_block_good(c); }},
                                           CutSave{"BoxIdentification", "box", emu::BusId::Box,
                                                   [](const Eeprom&, const Eeprom& b) { return box_block_good(b); }}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The virtual clock across processes -----------------------------------------------

// A write cycle started by one process ends for the next as on a card: the
// second process, whose own clock starts near 0 again, saves and reads.
TEST(SharedVirtualClock, ASecondProcessSavesAndReadsWhatTheFirstSaved) {
  SharedCards cards("virtual_clock", kOneCard);
  std::string saved;
  {
    Client first(cards.env());
    ASSERT_EQ(first.ask("init " + cards.ini()), "0");
    ASSERT_EQ(first.ask("saveadjust 0 1"), "0");
    ASSERT_EQ(first.ask("tqnwrite 0 1"), "0");
    saved = first.ask("adjust 0 1");
    EXPECT_EQ(first.finish(), 0);
  }
  Client second(cards.env());
  ASSERT_EQ(second.ask("init " + cards.ini()), "0");
  EXPECT_EQ(second.ask("initstatus 0"), "0 0");
  EXPECT_EQ(second.ask("adjust 0 1"), saved);
  EXPECT_EQ(second.ask("tqnget 0"), "0 B30001 other spare");
  EXPECT_EQ(second.ask("saveadjust 0 0"), "0");
  EXPECT_EQ(second.ask("tqnwrite 0 0"), "0");
  EXPECT_EQ(second.ask("tqnget 0"), "0 B30000 spare");
  EXPECT_NE(second.ask("adjust 0 1"), saved);
  EXPECT_EQ(second.finish(), 0);
}

}  // namespace

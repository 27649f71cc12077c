// The card locks against a forked child and against a card bus that another
// process keeps busy, with real processes (mrz_client on the shared library,
// the card in a shared emulated state).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <functional>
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

// ---- Forked children ------------------------------------------------------------------

struct ChildCall {
  const char* name;
  std::function<std::string(const std::string& ini)> commands;  // for mrz_client's "child"
  const char* answers;                                          // joined by '|'
};
void PrintTo(const ChildCall& c, std::ostream* os) { *os << c.name; }

class ForkedChild : public ::testing::TestWithParam<ChildCall> {};

// The parent holds the card and scans; a forked child calls the library and
// ends normally. The parent's card stays claimed and scanning, another
// program sees a live holder, and the parent still drives and releases it.
TEST_P(ForkedChild, ReleasesNothingOfItsParentAndSeesItAsALiveHolder) {
  SharedCards cards(std::string("child_") + GetParam().name, kOneCard);
  Client parent(cards.env());
  ASSERT_EQ(parent.ask("init " + cards.ini()), "0");
  ASSERT_EQ(parent.ask("start 0"), "0");
  EXPECT_EQ(parent.ask("child " + GetParam().commands(cards.ini())), GetParam().answers);
  EXPECT_EQ(parent.answer(), "0");  // the child's exit status
  EXPECT_TRUE(cards.in_use(0));
  EXPECT_TRUE(cards.running(0));
  {
    Client other(cards.env());
    EXPECT_EQ(other.ask("init " + cards.ini()), "-5");
    EXPECT_EQ(status_of(other), "0 120 -1 -6");  // a live holder, not one that has ended
    EXPECT_EQ(other.ask("setmode 0 0 1 0 0 0"), "-5");
    EXPECT_EQ(other.finish(), 0);
  }
  EXPECT_TRUE(cards.running(0));
  EXPECT_EQ(parent.ask("stop 0"), "0");
  EXPECT_FALSE(cards.running(0));
  EXPECT_EQ(parent.ask("start 0"), "0");
  EXPECT_EQ(status_of(parent), "0 120 1 0");
  EXPECT_EQ(parent.ask("close"), "2");
  EXPECT_FALSE(cards.in_use(0));
  EXPECT_FALSE(cards.running(0));
  EXPECT_EQ(parent.finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, ForkedChild,
    ::testing::Values(
        ChildCall{"Close", [](const std::string&) { return "close;close"; }, "2|1"},
        ChildCall{"Init", [](const std::string& ini) { return "init " + ini + ";initstatus 0;active 0;close"; },
                  "-5|0 -6|0|2"},
        ChildCall{"SetMode", [](const std::string&) { return "setmode 0 0 1 0 0 0;initstatus 0"; }, "-5|0 -6"},
        ChildCall{"OnlyItsEnd", [](const std::string&) { return ""; }, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A child takes its parent's card over (with force: the only way a child
// drives a card its parent holds) and saves calibrations on it while the
// parent reads the block: each waits for the other's bus traffic, so every
// read finds a whole block, every save succeeds, and no other byte changes.
TEST(ForkedChildBus, ItsSavesAndItsParentsReadsNeverInterleave) {
  SharedCards cards("child_bus", kOneCard);
  Client parent(cards.env());
  ASSERT_EQ(parent.ask("init " + cards.ini()), "0");
  std::array<Eeprom, 2> card{};
  std::array<std::string, 2> calibration;
  for (int k = 0; k < 2; ++k) {
    ASSERT_EQ(parent.ask("saveadjust 0 " + std::to_string(k)), "0");
    card[k] = cards.card_eeprom(0);
    calibration[k] = parent.ask("adjust 0 1");
  }
  const Eeprom box = cards.box_eeprom(0);
  constexpr int kSaves = 8;
  std::string saves = "setmode 0 1 1 0 0 0", all_saved = "0";
  for (int i = 0; i < kSaves; ++i) {
    saves += ";saveadjust 0 " + std::to_string(i % 2);
    all_saved += "|0";
  }
  ASSERT_EQ(parent.ask("childbg " + saves), "started");
  for (int read = 0; read < 4 * kSaves; ++read) {
    const std::string r = parent.ask("adjust 0 1");
    ASSERT_TRUE(r == calibration[0] || r == calibration[1]) << "read " << read << ": " << r;
  }
  EXPECT_EQ(parent.ask("childwait"), all_saved + " 0");
  EXPECT_EQ(cards.card_eeprom(0), card[(kSaves - 1) % 2]);
  EXPECT_EQ(cards.box_eeprom(0), box);
  EXPECT_FALSE(cards.in_use(0));  // the child's end released what it took over
  EXPECT_EQ(parent.ask("adjust 0 1"), calibration[(kSaves - 1) % 2]);
  EXPECT_EQ(parent.finish(), 0);
  EXPECT_FALSE(cards.in_use(0));
}

// ---- A card bus kept busy -------------------------------------------------------------

struct BusyCommand {
  const char* command;
  const char* result;
};
struct BusyRelease {
  const char* name;
  std::vector<BusyCommand> calls;  // the last one releases the card
};
void PrintTo(const BusyRelease& r, std::ostream* os) { *os << r.name; }

class BusyCardBus : public ::testing::TestWithParam<BusyRelease> {};

// Another process holds the card's bus lock beyond the wait (10 s): each call
// waits once and fails, and writes nothing to the card: the scan runs on and
// the in-use bit stays. A release (the close, or a mode change without the
// module) then says it was not done and leaves the card as a program that
// has ended would, for a forced take-over.
TEST_P(BusyCardBus, ScanCallsAndTheReleaseFailAfterOneWaitAndWriteNothing) {
  SharedCards cards(std::string("busy_bus_") + GetParam().name, kOneCard);
  Client holder(cards.env());
  ASSERT_EQ(holder.ask("init " + cards.ini()), "0");
  ASSERT_EQ(holder.ask("start 0"), "0");
  const int bus = ::open(cards.lock_file(0, "bus").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(bus, 0);
  ASSERT_EQ(::flock(bus, LOCK_EX), 0);
  for (const BusyCommand& c : GetParam().calls) {
    const std::string waits = holder.ask("buswaits");
    EXPECT_EQ(holder.ask(c.command), c.result) << c.command;
    // One wait for the call, not one for each register access (which
    // takes six of them for the stop, three for the close), however long
    // each took.
    EXPECT_EQ(std::stoull(holder.ask("buswaits")) - std::stoull(waits), 1u) << c.command;
    EXPECT_TRUE(cards.running(0)) << c.command;
    EXPECT_TRUE(cards.in_use(0)) << c.command;
  }
  ::close(bus);
  Client next(cards.env());
  EXPECT_EQ(next.ask("init " + cards.ini()), "-5");
  EXPECT_EQ(status_of(next), "0 120 -2 -6");
  EXPECT_EQ(next.ask("setmode 0 1 1 0 0 0"), "0");
  EXPECT_FALSE(cards.running(0));
  EXPECT_EQ(next.finish(), 0);
  EXPECT_FALSE(cards.in_use(0));
  EXPECT_EQ(holder.finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(Releases, BusyCardBus,
                         ::testing::Values(BusyRelease{"Close", {{"stop 0", "-19"}, {"close", "-16"}}},
                                           BusyRelease{"SetModeWithoutTheModule", {{"setmode 0 0 0 0 0 0", "-16"}}}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Lock files that cannot be had ----------------------------------------------------

// A directory where the card's bus lock file belongs: the program does not
// use the card, and says once on stderr which path breaks which rule.
TEST(UnusableLockFile, IsSaidOnceOnStderrAndTheCardIsNotUsed) {
  SharedCards cards("lock_dir_file", kOneCard);
  const std::string bus = cards.lock_file(0, "bus");
  ASSERT_EQ(::mkdir(bus.c_str(), 0755), 0);
  std::string env;
  for (const std::string& e : cards.env()) env += " " + testing_support::shell_quoted(e);
  const std::string out =
      mrz_test::run("printf 'init %s\\ninit %s\\ninitstatus 0\\n' " + testing_support::shell_quoted(cards.ini()) + " " +
                    testing_support::shell_quoted(cards.ini()) + " | env -u MRZ_EMU_BUS" + env + " " +
                    testing_support::program_command(MRZ_CLIENT) + " " + MRZ64_LIBRARY + " 2>&1");
  const std::string said =
      "mrz: card lock file \"" + bus + "\" refused: it is a directory, not a regular file; the card is not used\n";
  const std::size_t at = out.find(said);
  EXPECT_NE(at, std::string::npos) << out;
  EXPECT_EQ(out.find(said, at + 1), std::string::npos) << out;  // once
  // The card is not identified at the load's scan either, so no card is used
  // and its module says so (-9).
  std::string answers;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("mrz: ", 0) != 0) answers += line + "\n";
  EXPECT_EQ(answers, "-5\n-5\n0 -9\n") << out;
  EXPECT_FALSE(cards.in_use(0));
  ::rmdir(bus.c_str());
}

}  // namespace

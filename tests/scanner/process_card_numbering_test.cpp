// Module numbers across real processes when the card scan at library load
// cannot identify a card (its locks cannot be had, its bus is busy, the count
// cannot open it): no card may run on another module's settings. Two emulated cards on a
// shared bus, listed by the driver in the order serial 1002, serial 1001, and
// an initialisation file whose two module sections differ in their zoom.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <ostream>
#include <string>

#include "tests/scanner/lifecycle_fixture.h"
#include "tests/scanner/process_races.h"

namespace {

using mrz_test::Client;
using mrz_test::SharedCards;
using mrz_test::word;

constexpr const char* kCards1002Then1001 = "inline:card serial=1002; card serial=1001";
constexpr std::size_t kCard1002 = 0;  // driver index
constexpr std::size_t kCard1001 = 1;

// "type in_use init serial" of a module, from mrz_client's info line.
std::string module_line(Client& c, int m) {
  const std::string a = c.ask("info " + std::to_string(m));
  return word(a, 0) + " " + word(a, 1) + " " + word(a, 2) + " " + word(a, 3) + " " + word(a, 5);
}

class NumberingAcrossProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& ch : test)
      if (ch == '/') ch = '_';
    tag_ = "numbering_" + test;
    cards_ = std::make_unique<SharedCards>(tag_, kCards1002Then1001);
    ini_ = mrz_test::temp_path("numbering_ini_" + test);
    std::ofstream(ini_) << mrz_test::kTwoModulesZooms1And4;
  }
  void TearDown() override {
    cards_.reset();
    std::remove(ini_.c_str());
  }

  // The start-up refused: no card claimed, neither module active, the card
  // that could not be identified numbered after the other.
  void expect_refused(Client& c, const std::string& identified_serial) {
    EXPECT_EQ(c.ask("init " + ini_), "-5");
    EXPECT_EQ(module_line(c, 0), "0 120 0 -1 " + identified_serial);
    EXPECT_EQ(module_line(c, 1), "0 120 0 -9 -");
    EXPECT_EQ(c.ask("active 0"), "0");
    EXPECT_EQ(c.ask("active 1"), "0");
    // A forced mode change does not use the cards either.
    EXPECT_EQ(c.ask("setmode 0 1 1 1 0 0"), "-5");
    EXPECT_EQ(c.ask("active 0"), "0");
    EXPECT_EQ(c.ask("active 1"), "0");
    EXPECT_FALSE(cards_->in_use(kCard1001));
    EXPECT_FALSE(cards_->in_use(kCard1002));
  }

  // Both cards on the module their serial numbers give, each with its own
  // module's settings.
  void expect_numbered_by_serial(Client& c) {
    EXPECT_EQ(c.ask("init " + ini_), "0");
    EXPECT_EQ(module_line(c, 0), "0 120 1 0 1001");
    EXPECT_EQ(module_line(c, 1), "0 120 1 0 1002");
    EXPECT_EQ(c.ask("param 0 10"), "0 1");  // ZOOM_FACTOR
    EXPECT_EQ(c.ask("param 1 10"), "0 4");
    EXPECT_TRUE(cards_->in_use(kCard1001));
    EXPECT_TRUE(cards_->in_use(kCard1002));
  }

  // Other cards in place of the two.
  void use_cards(const std::string& description) {
    cards_.reset();
    cards_ = std::make_unique<SharedCards>(tag_, description);
  }

  // The shared library loaded by a shell pipeline that sends `commands`:
  // everything it writes, stderr included.
  std::string run_client(const std::string& commands) {
    std::string env;
    for (const std::string& e : cards_->env()) env += " " + e;
    return mrz_test::run("printf '" + commands + "' | env -u MRZ_EMU_BUS" + env + " " +
                         testing_support::program_command(MRZ_CLIENT) + " " + MRZ64_LIBRARY + " 2>&1");
  }

  std::unique_ptr<SharedCards> cards_;
  std::string tag_;
  std::string ini_;
};

struct BrokenLock {
  const char* name;
  std::size_t card;          // whose bus lock file is a directory
  const char* other_serial;  // the card that is identified
};
void PrintTo(const BrokenLock& b, std::ostream* os) { *os << b.name; }

class UnavailableLockFile : public NumberingAcrossProcesses, public ::testing::WithParamInterface<BrokenLock> {};

// A directory in place of a card's bus lock file: the card cannot be
// identified, so no module number is known. Whichever card it is (the one
// with the smaller serial would leave the other on module 0's settings), no
// card is used until the lock file can be had; then the next MRZ_init of the
// same process identifies the card and numbers both by serial.
TEST_P(UnavailableLockFile, NoCardIsUsedUntilTheCardIsIdentified) {
  const BrokenLock& b = GetParam();
  const std::string bus_lock = cards_->lock_file(b.card, "bus");
  ASSERT_EQ(mkdir(bus_lock.c_str(), 0755), 0);
  {
    Client c(cards_->env());
    EXPECT_EQ(module_line(c, 0), "0 120 0 -1 " + std::string(b.other_serial));
    EXPECT_EQ(module_line(c, 1), "0 120 0 -1 -");
    expect_refused(c, b.other_serial);
    ASSERT_EQ(rmdir(bus_lock.c_str()), 0);
    expect_numbered_by_serial(c);
    EXPECT_EQ(c.finish(), 0);
  }
  EXPECT_FALSE(cards_->in_use(kCard1001));
  EXPECT_FALSE(cards_->in_use(kCard1002));
}

// The refusal names the card on stderr.
TEST_P(UnavailableLockFile, TheRefusalSaysWhichCardCouldNotBeIdentified) {
  const BrokenLock& b = GetParam();
  const std::string bus_lock = cards_->lock_file(b.card, "bus");
  ASSERT_EQ(mkdir(bus_lock.c_str(), 0755), 0);
  const std::string out = run_client("init " + ini_ + "\\nexit\\n");
  EXPECT_NE(out.find("could not be identified (its lock files cannot be had): no card is used"), std::string::npos)
      << out;
  EXPECT_NE(out.find("card lock file \"" + bus_lock + "\" refused: it is a directory"), std::string::npos) << out;
  EXPECT_NE(out.find("\n-5\n"), std::string::npos) << out;
  EXPECT_FALSE(cards_->in_use(kCard1001));
  EXPECT_FALSE(cards_->in_use(kCard1002));
}

INSTANTIATE_TEST_SUITE_P(Cards, UnavailableLockFile,
                         ::testing::Values(BrokenLock{"OfTheSmallerSerial", kCard1001, "1002"},
                                           BrokenLock{"OfTheLargerSerial", kCard1002, "1001"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A card that the count at load cannot open to tell its kind: counted all
// the same, numbered after card 1002 and unidentified, so that card 1002
// never runs on module 0's settings. MRZ_init looks for it again: an open
// that failed once finds it and numbers both cards by serial; a card that
// never opens (its address spaces left unassigned) keeps every card unused,
// and stderr says which card and why.
struct CountCannotOpen {
  const char* name;
  const char* cards;
  const char* cause;  // "" when MRZ_init identifies the card
};
void PrintTo(const CountCannotOpen& c, std::ostream* os) { *os << c.name; }

class CardTheCountCannotOpen : public NumberingAcrossProcesses,
                               public ::testing::WithParamInterface<CountCannotOpen> {};

TEST_P(CardTheCountCannotOpen, IsCountedAndMovesNoCardsModule) {
  const CountCannotOpen& p = GetParam();
  use_cards(p.cards);
  {
    Client c(cards_->env());
    EXPECT_EQ(module_line(c, 0), "0 120 0 -1 1002");
    EXPECT_EQ(module_line(c, 1), "0 120 0 -1 -");
    if (p.cause[0] == '\0') {
      expect_numbered_by_serial(c);
    } else {
      expect_refused(c, "1002");
    }
    EXPECT_EQ(c.finish(), 0);
  }
  EXPECT_FALSE(cards_->in_use(kCard1001));
  EXPECT_FALSE(cards_->in_use(kCard1002));
  if (p.cause[0] != '\0') {
    const std::string out = run_client("init " + ini_ + "\\nexit\\n");
    EXPECT_NE(out.find("mrz: the card on PCI bus 1, slot 5 could not be identified (" + std::string(p.cause) +
                       "): no card is used"),
              std::string::npos)
        << out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cards, CardTheCountCannotOpen,
    ::testing::Values(CountCannotOpen{"OnceAtLoad", "inline:card serial=1002; card serial=1001 fail_open=1", ""},
                      CountCannotOpen{"Ever", "inline:card serial=1002; card model=unassigned serial=1001",
                                      "the card cannot be opened: Device does not have any active memory or I/O "
                                      "address spaces"}),
    [](const auto& info) { return std::string(info.param.name); });

// Another process holds the bus lock of card 1001 through the load and the
// first MRZ_init (each gives up after the bus wait of 10 s): card 1002 alone
// would be numbered module 0 and run on module 0's settings, so nothing is
// used. Once the lock is let go, MRZ_init numbers both cards by serial.
TEST_F(NumberingAcrossProcesses, ABusLockHeldElsewhereAtLoadUsesNoCardUntilItIsFree) {
  const int held = ::open(cards_->lock_file(kCard1001, "bus").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  Client c(cards_->env());
  EXPECT_EQ(module_line(c, 0), "0 120 0 -1 1002");  // answered once the load gave up
  EXPECT_EQ(module_line(c, 1), "0 120 0 -1 -");
  expect_refused(c, "1002");
  ::close(held);
  expect_numbered_by_serial(c);
  EXPECT_EQ(c.finish(), 0);
}

}  // namespace

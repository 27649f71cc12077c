// The set of cards changes between two MRZ_inits of a program that loaded
// the shared library, which numbered the cards at its load: emulated cards
// shared with this test process, which takes cards out and puts them in as
// another process would. Cards 1111 (slot 4, module 0, zoom 1) and 2222
// (slot 5, module 1, zoom 4) are there at the load; card 3333 comes in slot
// 3, in front of them in the driver's order, and card 5555 in place of card
// 1111. Each module opens only the card it was numbered with; a card that is
// gone or another in its place leaves the module unopened, and stderr says
// so: no card runs on another module's settings.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>

#include "tests/scanner/lifecycle_fixture.h"
#include "tests/scanner/process_races.h"

namespace {

using mrz_test::Client;
using mrz_test::SharedCards;
using mrz_test::word;

constexpr const char* kFourCards =
    "inline:card serial=3333 slot=3 absent=1; card serial=1111 slot=4; card serial=2222 slot=5; "
    "card serial=5555 slot=4 absent=1";
constexpr std::size_t kCard3333 = 0, kCard1111 = 1, kCard2222 = 2, kCard5555 = 3;

constexpr const char* kNumberedOnce =
    " (the cards are numbered once, when the program starts: start it again to number the cards there are now)\n";

struct Change {
  const char* name;
  std::size_t out;      // the card taken out, or none
  std::size_t in;       // the card put in, or none
  const char* module0;  // "type in_use init serial" of module 0 after the change
  const char* says;     // the line on stderr, "" none
};
void PrintTo(const Change& c, std::ostream* os) { *os << c.name; }

constexpr std::size_t kNone = 99;

const Change kChanges[] = {
    {"CardRemoved", kCard1111, kNone, "120 0 -5 1111",
     "mrz: module 0 is not opened: its card, serial 1111 on PCI bus 1, slot 4, is not there any more"},
    {"CardAddedInFront", kNone, kCard3333, "120 1 0 1111", ""},
    {"CardReplacedInItsSlot", kCard1111, kCard5555, "120 0 -5 1111",
     "mrz: module 0 is not opened: the card on PCI bus 1, slot 4 is serial 5555, not its card, serial 1111"},
};

// "type in_use init serial" of a module, from mrz_client's info line.
std::string module_of(Client& c, int m) {
  const std::string a = c.ask("info " + std::to_string(m));
  return word(a, 1) + " " + word(a, 2) + " " + word(a, 3) + " " + word(a, 5);
}

class ChangedCardsAcrossStartUps : public ::testing::TestWithParam<Change> {
 protected:
  void SetUp() override {
    const std::string test = GetParam().name;
    cards_ = std::make_unique<SharedCards>("changed_" + test, kFourCards);
    ini_ = mrz_test::temp_path("changed_ini_" + test);
    said_ = mrz_test::temp_path("changed_stderr_" + test);
    std::ofstream(ini_) << mrz_test::kTwoModulesZooms1And4;
  }
  void TearDown() override {
    cards_.reset();
    std::remove(ini_.c_str());
    std::remove(said_.c_str());
  }

  std::string said() {
    std::ifstream in(said_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::unique_ptr<SharedCards> cards_;
  std::string ini_, said_;
};

TEST_P(ChangedCardsAcrossStartUps, AModuleUsesOnlyTheCardItWasNumberedWith) {
  const Change& change = GetParam();
  {
    Client c(cards_->env(), said_);
    EXPECT_EQ(c.ask("init " + ini_), "0");
    EXPECT_EQ(module_of(c, 0), "120 1 0 1111");
    EXPECT_EQ(module_of(c, 1), "120 1 0 2222");

    if (change.out != kNone) {
      ASSERT_TRUE(cards_->bus()->remove_card(change.out));
    }
    if (change.in != kNone) {
      ASSERT_TRUE(cards_->bus()->insert_card(change.in));
    }
    EXPECT_EQ(c.ask("init " + ini_), "0");
    EXPECT_EQ(module_of(c, 0), change.module0);
    EXPECT_EQ(module_of(c, 1), "120 1 0 2222");
    EXPECT_EQ(c.ask("param 1 10"), "0 4");  // ZOOM_FACTOR
    EXPECT_EQ(c.ask("start 1"), "0");
    EXPECT_TRUE(cards_->running(kCard2222));
    const bool module0_has_its_card = change.says[0] == '\0';
    EXPECT_EQ(c.ask("start 0"), module0_has_its_card ? "0" : "-8");
    if (module0_has_its_card) {
      EXPECT_EQ(c.ask("param 0 10"), "0 1");
      EXPECT_TRUE(cards_->running(kCard1111));
    }
    // The cards that were not there at the load are left alone.
    for (std::size_t card : {kCard3333, kCard5555}) {
      EXPECT_FALSE(cards_->in_use(card)) << card;
      EXPECT_FALSE(cards_->running(card)) << card;
    }
    EXPECT_EQ(c.finish(), 0);
  }
  EXPECT_FALSE(cards_->in_use(kCard2222));
  const std::string text = said();
  if (change.says[0] == '\0') {
    EXPECT_EQ(text.find("mrz: module"), std::string::npos) << text;
  } else {
    EXPECT_NE(text.find(std::string(change.says) + kNumberedOnce), std::string::npos) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Changes, ChangedCardsAcrossStartUps, ::testing::ValuesIn(kChanges),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

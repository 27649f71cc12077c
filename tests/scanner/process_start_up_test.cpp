// An MRZ_init refused for its file after a switch to simulation, as whole
// processes (mrz_client on the shared library, two cards in a shared
// emulated state): the program stays in simulation with the modules it had,
// and none of its calls reaches a card, whether another program has taken
// the cards meanwhile, nobody has, or the program is a forked child of the
// cards' holder.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/scanner/process_races.h"

namespace {

using mrz_test::Client;
using mrz_test::Eeprom;
using mrz_test::kTwoCards;
using mrz_test::SharedCards;

constexpr const char* kBothModules =
    "MRZ400\n[MRZ_BASE]\nSIMULATION = 0\n[MRZ_MODULE1]\nACTIVE = 1\n[MRZ_MODULE2]\nACTIVE = 1\n";

// Both cards of a shared state, an initialisation file with a module on
// each, and the name of a file that does not exist.
struct TwoCards {
  explicit TwoCards(const std::string& tag)
      : cards(tag, kTwoCards), ini(mrz_test::temp_path("two_" + tag)), missing(mrz_test::temp_path("missing_" + tag)) {
    std::ofstream(ini) << kBothModules;
  }
  ~TwoCards() { std::remove(ini.c_str()); }

  // What a call must not change on a card it does not hold.
  struct Card {
    bool in_use, running;
    Eeprom eeprom;
    uint64_t accesses;
    bool operator==(const Card& o) const {
      return in_use == o.in_use && running == o.running && eeprom == o.eeprom && accesses == o.accesses;
    }
  };
  Card card(std::size_t c) { return Card{cards.in_use(c), cards.running(c), cards.card_eeprom(c), cards.accesses(c)}; }

  SharedCards cards;
  std::string ini, missing;
};

// The calls of the reproduction, after the refused MRZ_init: a stop on
// card 0, a start on card 1, the defines written to card 0's EEPROM, and the
// mode. In simulation each succeeds without touching a card.
constexpr const char* kCallsAfter = "stop 0;call MRZ_start_scan 1;call MRZ_write_eeprom_defines 0;mode";
constexpr const char* kSimulatedAnswers = "0|0|0|120";

std::string as_lines(std::string commands) {
  for (char& c : commands)
    if (c == ';') c = '\n';
  return commands;
}

// Runs the ';'-separated commands one by one; their answers joined by '|'.
std::string ask_each(Client& c, const std::string& commands) {
  std::string answers, line;
  std::istringstream in(as_lines(commands));
  while (std::getline(in, line)) answers += (answers.empty() ? "" : "|") + c.ask(line);
  return answers;
}

TEST(RefusedInitAfterSimulation, ReachesNoCardThatAnotherProgramTookMeanwhile) {
  TwoCards t("refused_other");
  Client program(t.cards.env());
  ASSERT_EQ(program.ask("init " + t.ini), "0");
  ASSERT_EQ(program.ask("setmode 120 0 1 1 1 1"), "120");  // both cards free
  Client other(t.cards.env());
  ASSERT_EQ(other.ask("init " + t.ini), "0");
  ASSERT_EQ(other.ask("start 0"), "0");
  const TwoCards::Card card0 = t.card(0), card1 = t.card(1);
  EXPECT_EQ(program.ask("init " + t.missing), "-1");
  EXPECT_EQ(ask_each(program, kCallsAfter), kSimulatedAnswers);
  EXPECT_EQ(program.ask("info 0").substr(0, 9), "0 120 1 0");  // its simulated module, as before
  EXPECT_TRUE(t.card(0) == card0);
  EXPECT_TRUE(t.card(1) == card1);
  EXPECT_TRUE(t.cards.running(0));
  EXPECT_EQ(other.ask("info 1").substr(0, 9), "0 120 1 0");
  EXPECT_EQ(program.finish(), 0);
  EXPECT_TRUE(t.cards.running(0));  // the program's end took nothing of the other's
  EXPECT_TRUE(t.cards.in_use(0));
  EXPECT_TRUE(t.cards.in_use(1));
  EXPECT_EQ(other.ask("close"), "2");
  EXPECT_EQ(other.finish(), 0);
}

// Nobody took the cards: the program drives none of them from simulation,
// so another program can claim them and is alone on them.
TEST(RefusedInitAfterSimulation, LeavesTheFreeCardsFreeForTheNextProgram) {
  TwoCards t("refused_free");
  Client program(t.cards.env());
  ASSERT_EQ(program.ask("init " + t.ini), "0");
  ASSERT_EQ(program.ask("setmode 120 0 1 1 1 1"), "120");
  const TwoCards::Card card0 = t.card(0), card1 = t.card(1);
  EXPECT_EQ(program.ask("init " + t.missing), "-1");
  EXPECT_EQ(program.ask("call MRZ_start_scan 0"), "0");
  EXPECT_EQ(ask_each(program, kCallsAfter), kSimulatedAnswers);
  EXPECT_TRUE(t.card(0) == card0);
  EXPECT_TRUE(t.card(1) == card1);
  EXPECT_FALSE(t.cards.in_use(0));
  EXPECT_FALSE(t.cards.running(0));
  Client next(t.cards.env());
  EXPECT_EQ(next.ask("init " + t.ini), "0");
  EXPECT_EQ(next.ask("info 0").substr(0, 9), "0 120 1 0");
  EXPECT_EQ(next.finish(), 0);
  EXPECT_EQ(program.finish(), 0);
}

// The same sequence in a forked child of the program that holds both cards
// and scans on card 0: the parent's scan runs on and its EEPROM keeps its
// bytes.
TEST(RefusedInitAfterSimulation, InAForkedChildReachesNoCardOfItsParent) {
  TwoCards t("refused_child");
  Client parent(t.cards.env());
  ASSERT_EQ(parent.ask("init " + t.ini), "0");
  ASSERT_EQ(parent.ask("start 0"), "0");
  const TwoCards::Card card0 = t.card(0), card1 = t.card(1);
  EXPECT_EQ(parent.ask("child setmode 120 0 1 1 1 1;init " + t.missing + ";" + kCallsAfter),
            std::string("120|-1|") + kSimulatedAnswers);
  EXPECT_EQ(parent.answer(), "0");  // the child's exit status
  EXPECT_TRUE(t.card(0) == card0);
  EXPECT_TRUE(t.card(1) == card1);
  EXPECT_TRUE(t.cards.running(0));
  EXPECT_EQ(parent.ask("stop 0"), "0");
  EXPECT_EQ(parent.ask("close"), "2");
  EXPECT_FALSE(t.cards.in_use(0));
  EXPECT_FALSE(t.cards.in_use(1));
  EXPECT_EQ(parent.finish(), 0);
}

}  // namespace

// Children of a program that holds a card, as whole processes (mrz_client
// on the shared library, the cards in a shared emulated state), however they
// were made: with fork(), with glibc's _Fork() or the fork system call
// (neither runs a fork handler), or as a descendant that receives the
// process id of its ancestor once that has ended. A child drives only what
// it claimed itself, and its normal end releases exactly that.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/scanner/export_list.h"
#include "tests/scanner/process_races.h"

namespace {

using mrz_test::Client;
using mrz_test::Eeprom;
using mrz_test::kOneCard;
using mrz_test::kTwoCards;
using mrz_test::SharedCards;
using mrz_test::status_of;

// The answers of a "childfile" child, once the child has ended (the file
// appears after the library's exit handlers have run); "-" when it never
// appears.
std::string answers_at_end(const std::string& path) {
  struct stat st {};
  for (int i = 0; i < 12000 && stat(path.c_str(), &st) != 0; ++i) usleep(10000);
  std::ifstream in(path);
  std::string line = "-";
  std::getline(in, line);
  return line;
}

// A scratch file of the test: written, or its path only.
std::string scratch(const std::string& name, const char* text = nullptr) {
  const std::string path = mrz_test::temp_path(name);
  std::remove(path.c_str());
  if (text != nullptr) std::ofstream(path) << text;
  return path;
}

constexpr const char* kModule1 = "MRZ400\n[MRZ_BASE]\nSIMULATION = 0\n[MRZ_MODULE2]\nACTIVE = 1\n";

// ---- The end of a child ---------------------------------------------------------------

struct ChildEnd {
  const char* name;
  const char* commands;  // for mrz_client's "child"; {} is module 1's initialisation file
  const char* answers;
};
void PrintTo(const ChildEnd& c, std::ostream* os) { *os << c.name; }

class ForkedChildEnd : public ::testing::TestWithParam<ChildEnd> {};

// The parent holds card 0 and scans; a child (or grandchild) claims card 1,
// scans and ends normally: card 1 is released and stopped, card 0 stays the
// parent's.
TEST_P(ForkedChildEnd, ReleasesWhatTheChildClaimedAndNothingOfItsParent) {
  SharedCards cards(std::string("end_") + GetParam().name, kTwoCards);
  const std::string module1 = scratch(std::string("module1_") + GetParam().name, kModule1);
  Client parent(cards.env());
  ASSERT_EQ(parent.ask("init " + cards.ini()), "0");
  ASSERT_EQ(parent.ask("start 0"), "0");
  std::string commands = GetParam().commands;
  if (const std::size_t at = commands.find("{}"); at != std::string::npos) commands.replace(at, 2, module1);
  EXPECT_EQ(parent.ask("child " + commands), GetParam().answers);
  EXPECT_EQ(parent.answer(), "0");  // the child's exit status
  EXPECT_FALSE(cards.in_use(1));
  EXPECT_FALSE(cards.running(1));
  EXPECT_TRUE(cards.in_use(0));
  EXPECT_TRUE(cards.running(0));
  {
    Client next(cards.env());
    EXPECT_EQ(next.ask("init " + module1), "0");
    EXPECT_EQ(next.ask("info 1").substr(0, 9), "0 120 1 0");  // free, not left by a program that has ended
    EXPECT_EQ(next.finish(), 0);
  }
  EXPECT_EQ(parent.ask("stop 0"), "0");
  EXPECT_EQ(parent.ask("close"), "2");
  EXPECT_FALSE(cards.in_use(0));
  EXPECT_EQ(parent.finish(), 0);
  std::remove(module1.c_str());
}

INSTANTIATE_TEST_SUITE_P(Ends, ForkedChildEnd,
                         ::testing::Values(ChildEnd{"ItsExitAfterItsInit", "init {};start 1", "0|0"},
                                           ChildEnd{"ItsExitAfterItsModeChange", "setmode 0 0 0 1 0 0;start 1", "0|0"},
                                           ChildEnd{"AGrandchildsExit", "grandchild init {},start 1", "0|0|0"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A child outlives its parent, then claims the card its parent held (the
// same module) and ends normally: the card is released.
TEST(ForkedChildEnd, OfAChildThatOutlivedItsParentReleasesTheCardItClaimedThen) {
  SharedCards cards("end_orphan", kOneCard);
  const std::string go = scratch("end_orphan_go"), out = scratch("end_orphan_out");
  Client parent(cards.env());
  ASSERT_EQ(parent.ask("init " + cards.ini()), "0");
  ASSERT_EQ(parent.ask("start 0"), "0");
  EXPECT_NE(parent.ask("childfile " + out + " waitfile " + go + ";init " + cards.ini() + ";start 0"), "");
  EXPECT_EQ(parent.finish(), 0);
  EXPECT_FALSE(cards.in_use(0));
  std::ofstream(go) << "go\n";
  EXPECT_EQ(answers_at_end(out), "ok|0|0");
  EXPECT_FALSE(cards.in_use(0));
  EXPECT_FALSE(cards.running(0));
  Client next(cards.env());
  EXPECT_EQ(next.ask("init " + cards.ini()), "0");
  EXPECT_EQ(status_of(next), "0 120 1 0");
  EXPECT_EQ(next.finish(), 0);
  std::remove(go.c_str());
  std::remove(out.c_str());
}

// ---- The ways a child comes to be --------------------------------------------------

// How a child of the holder is made (mrz_client's "childvia"): with fork(),
// which runs the fork handlers; with glibc's _Fork() and the fork system
// call, which run none; and as a descendant that receives the process id of
// its ancestor, the holder, once that has ended (made in a process-id
// namespace of its own, where that id is free).
struct Way {
  const char* name;
  const char* how;  // "fork", "_Fork", "syscall", or "pid" for the holder's id
};
void PrintTo(const Way& w, std::ostream* os) { *os << w.name; }

constexpr Way kFork{"Fork", "fork"};
constexpr Way kUnderscoreFork{"UnderscoreFork", "_Fork"};
constexpr Way kForkSystemCall{"ForkSystemCall", "syscall"};
constexpr Way kReusedPid{"PidOfTheEndedHolder", "pid"};

// Starts a child of `parent` the way `way` says, running `commands` (joined
// by ';') with its answers in `out`; the direct child's process id.
std::string start_child(Client& parent, const Way& way, const std::string& out, const std::string& commands) {
  std::string how = way.how;
  if (how == "pid") how += ":" + parent.ask("pid");
  return parent.ask("childvia " + how + " " + out + " " + commands);
}

// The answers of a child, split; a child that could not be made as asked
// (no process-id namespace here) answered "skip REASON".
std::vector<std::string> split_answers(const std::string& line) {
  std::vector<std::string> answers;
  std::istringstream joined(line);
  for (std::string a; std::getline(joined, a, '|');) answers.push_back(a);
  return answers;
}

// ---- Every exported call of a child on its parent's module --------------------------

// One row per function of the export list, in the order the child calls
// them: the number it is called with (export_calls.h: the module, or what
// the call takes instead) and what a child answers that did not claim the
// module itself, made in any way. Calls on the module answer as for a
// module that is not active; MRZ_close releases nothing of the parent's;
// MRZ_init and MRZ_set_mode into hardware meet the card held by a running
// program and leave it unread; simulation takes no card.
struct ChildCallRow {
  std::string name;
  short number;
  std::string answer;
};

std::vector<ChildCallRow> child_call_rows() {
  struct Row {
    const char* name;
    const char* family;  // "MRZ", "TQN", or nullptr for a call without a twin
    const char* answer;
    const char* twin_answer = nullptr;  // when the twin, called second, answers otherwise
    short number = 0;
  };
  const Row rows[] = {
      {"test_if_active", "MRZ", "0"},
      {"get_init_status", "MRZ", "0 0"},
      {"get_module_info", "MRZ", "0 120 0 0"},
      {"MRZ_LV_get_module_info", nullptr, "0 120 0 0"},
      {"get_version", "MRZ", "0 515"},
      {"get_adjust_parameters", "MRZ", "-8"},
      {"set_adjust_parameters", "MRZ", "-8"},
      {"set_parameters", "MRZ", "-8"},
      {"get_parameters", "MRZ", "-8"},
      {"get_parameter", "MRZ", "-8"},
      {"set_parameter", "MRZ", "-8"},
      {"set_parameter", "MRZ", "-5", nullptr, -1},
      {"get_eeprom_data", "MRZ", "-8"},
      {"write_eeprom_data", "MRZ", "-8"},
      {"get_eeprom_defines", "MRZ", "-8"},
      {"write_eeprom_defines", "MRZ", "-8"},
      {"MRZ_LV_get_eeprom_data", nullptr, "-8"},
      {"prepare_scan_curve", "MRZ", "-8"},
      {"start_scan", "MRZ", "-8"},
      {"stop_scan", "MRZ", "-8"},
      {"test_state", "MRZ", "-8"},
      {"park_beam", "MRZ", "-8"},
      {"get_scan_info", "MRZ", "0"},
      {"init", "TQN", "-8"},
      {"set_parameters", "TQN", "-8"},
      {"get_version", "TQN", "-8"},
      {"get_init_status", "TQN", "-8"},
      {"read_status", "TQN", "-8"},
      {"get_parameters", "TQN", "-8"},
      {"get_eeprom_data", "TQN", "-8"},
      {"write_eeprom_data", "TQN", "-8"},
      {"TQN_LV_get_eeprom_data", nullptr, "-8"},
      {"TQN_LV_get_eeprom_setup", nullptr, "-8"},
      {"get_mode", "MRZ", "0"},
      {"get_error_string", "MRZ", "0"},
      {"close", "MRZ", "2", "1"},  // the second close finds nothing started
      {"init", "MRZ", "-5"},
      {"set_mode", "MRZ", "-5", nullptr, MRZ_MODE_HARDWARE},
      {"set_mode", "MRZ", "120", nullptr, MRZ_MODE_SIMULATION},
  };
  std::vector<ChildCallRow> calls;
  for (const Row& r : rows) {
    if (r.family == nullptr) {
      calls.push_back({r.name, r.number, r.answer});
    } else {
      calls.push_back({std::string(r.family) + "_" + r.name, r.number, r.answer});
      calls.push_back({std::string(r.family) + "std_" + r.name, r.number, r.twin_answer ? r.twin_answer : r.answer});
    }
  }
  return calls;
}

// A function added to the interface later needs its row.
TEST(ChildCallTable, HasARowForEveryFunctionOfTheExportList) {
  std::set<std::string> rows;
  for (const ChildCallRow& r : child_call_rows()) rows.insert(r.name);
  EXPECT_EQ(rows, mrz_test::export_list());
}

struct Holder {
  const char* name;
  // What becomes of the parent once the child is made; when it closes or
  // ends, a third program then holds the card and scans.
  enum Parent { kLives, kCloses, kEnds } parent;
};
void PrintTo(const Holder& h, std::ostream* os) { *os << h.name; }

class ChildCalls : public ::testing::TestWithParam<std::tuple<Way, Holder>> {};

// The parent holds the card and scans, and makes a child; then it lives on,
// closes or ends, and in the last two cases a third program holds the card
// and scans. The child calls every exported function on the module it
// inherited: each answers as its row says, and not one access reaches the
// card, whose holder's scan runs on.
TEST_P(ChildCalls, AnswerAsForAModuleNotActiveAndNeverReachTheCard) {
  const auto& [way, holder_case] = GetParam();
  const std::string tag = std::string("calls_") + way.name + "_" + holder_case.name;
  SharedCards cards(tag, kOneCard);
  const std::string go = scratch(tag + "_go"), out = scratch(tag + "_out");
  Client parent(cards.env());
  ASSERT_EQ(parent.ask("init " + cards.ini()), "0");
  ASSERT_EQ(parent.ask("start 0"), "0");
  const std::vector<ChildCallRow> calls = child_call_rows();
  std::string commands = "waitfile " + go;
  for (const ChildCallRow& c : calls) commands += ";call " + c.name + " " + std::to_string(c.number);
  const std::string child = start_child(parent, way, out, commands);

  std::unique_ptr<Client> third;
  if (holder_case.parent == Holder::kCloses) {
    EXPECT_EQ(parent.ask("close"), "2");
  } else if (holder_case.parent == Holder::kEnds) {
    EXPECT_EQ(parent.finish(), 0);
  }
  if (holder_case.parent != Holder::kLives) {
    third = std::make_unique<Client>(cards.env());
    ASSERT_EQ(third->ask("init " + cards.ini()), "0");
    ASSERT_EQ(third->ask("start 0"), "0");
  }
  Client& holder = third ? *third : parent;
  const uint64_t before = cards.accesses(0);
  const Eeprom card = cards.card_eeprom(0), box = cards.box_eeprom(0);
  std::ofstream(go) << "go\n";
  const std::string line = answers_at_end(out);
  if (holder_case.parent != Holder::kEnds) {
    EXPECT_EQ(parent.ask("waitchild " + child), "0");  // its exit status
  }
  std::remove(go.c_str());
  std::remove(out.c_str());
  if (line.rfind("skip ", 0) == 0) GTEST_SKIP() << line.substr(5);

  const std::vector<std::string> answers = split_answers(line);
  ASSERT_EQ(answers.size(), calls.size() + 1) << line;
  EXPECT_EQ(answers[0], "ok");
  for (std::size_t i = 0; i < calls.size(); ++i)
    EXPECT_EQ(answers[i + 1], calls[i].answer) << calls[i].name << " " << calls[i].number;
  EXPECT_EQ(cards.accesses(0), before);
  EXPECT_EQ(cards.card_eeprom(0), card);
  EXPECT_EQ(cards.box_eeprom(0), box);
  EXPECT_TRUE(cards.running(0));
  EXPECT_TRUE(cards.in_use(0));
  EXPECT_TRUE(cards.claim_held(0));
  EXPECT_EQ(holder.ask("stop 0"), "0");
  EXPECT_EQ(holder.ask("close"), "2");
  EXPECT_FALSE(cards.in_use(0));
}

constexpr Holder kParentAlive{"ParentAlive", Holder::kLives};
constexpr Holder kParentClosed{"ParentClosed", Holder::kCloses};
constexpr Holder kParentEnded{"ParentEnded", Holder::kEnds};

std::string child_case_name(const ::testing::TestParamInfo<std::tuple<Way, Holder>>& info) {
  return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Ways, ChildCalls,
                         ::testing::Combine(::testing::Values(kFork, kUnderscoreFork, kForkSystemCall),
                                            ::testing::Values(kParentAlive, kParentClosed, kParentEnded)),
                         child_case_name);
INSTANTIATE_TEST_SUITE_P(ReusedPid, ChildCalls,
                         ::testing::Combine(::testing::Values(kReusedPid), ::testing::Values(kParentEnded)),
                         child_case_name);

// ---- The end of a child that made no call ------------------------------------------

class ChildEndWithoutACall : public ::testing::TestWithParam<Way> {};

// The parent holds the card and scans, and makes a child that calls nothing
// and ends normally (its exit runs the library's release). For the child
// whose id is the parent's, the parent ends first and a third program holds
// the card and scans. The holder's card scans on, its in-use bit and claim
// lock stay the holder's (another program sees a running holder), and
// nothing of the child reached the card.
TEST_P(ChildEndWithoutACall, ReleasesNothingOfTheCardsHolder) {
  const Way& way = GetParam();
  const std::string tag = std::string("end_") + way.name;
  SharedCards cards(tag, kOneCard);
  const std::string go = scratch(tag + "_go"), out = scratch(tag + "_out");
  Client parent(cards.env());
  ASSERT_EQ(parent.ask("init " + cards.ini()), "0");
  ASSERT_EQ(parent.ask("start 0"), "0");
  const std::string child = start_child(parent, way, out, "waitfile " + go);
  const bool parent_ends = std::string(way.how) == "pid";
  std::unique_ptr<Client> third;
  if (parent_ends) {
    EXPECT_EQ(parent.finish(), 0);
    third = std::make_unique<Client>(cards.env());
    ASSERT_EQ(third->ask("init " + cards.ini()), "0");
    ASSERT_EQ(third->ask("start 0"), "0");
  }
  Client& holder = third ? *third : parent;
  const uint64_t before = cards.accesses(0);
  std::ofstream(go) << "go\n";
  const std::string line = answers_at_end(out);
  if (!parent_ends) {
    EXPECT_EQ(parent.ask("waitchild " + child), "0");
  }
  std::remove(go.c_str());
  std::remove(out.c_str());
  if (line.rfind("skip ", 0) == 0) GTEST_SKIP() << line.substr(5);
  EXPECT_EQ(line, "ok");
  EXPECT_EQ(cards.accesses(0), before);
  EXPECT_TRUE(cards.running(0));
  EXPECT_TRUE(cards.in_use(0));
  EXPECT_TRUE(cards.claim_held(0));
  {
    Client other(cards.env());
    EXPECT_EQ(other.ask("init " + cards.ini()), "-5");
    EXPECT_EQ(status_of(other), "0 120 -1 -6");  // a running holder
    EXPECT_EQ(other.finish(), 0);
  }
  EXPECT_TRUE(cards.running(0));
  EXPECT_EQ(holder.ask("stop 0"), "0");
  EXPECT_EQ(holder.ask("close"), "2");
  EXPECT_FALSE(cards.in_use(0));
}

INSTANTIATE_TEST_SUITE_P(Ways, ChildEndWithoutACall,
                         ::testing::Values(kFork, kUnderscoreFork, kForkSystemCall, kReusedPid),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

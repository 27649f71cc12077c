// Forked children of a program that holds a card, as whole processes
// (mrz_client on the shared library, the cards in a shared emulated state):
// a child drives only what it claimed itself, and its normal end releases
// exactly that.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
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

constexpr const char* kTwoCards = "inline:card serial=1001; card serial=1002";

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

// Every access a card has counted: registers, curve memory, blocks.
uint64_t accesses(SharedCards& cards, std::size_t card) {
  return cards.probe(card, [](emu::Mrz400State& st) {
    uint64_t n = st.counters.mem_reads + st.counters.mem_writes + st.counters.block_bytes_read +
                 st.counters.block_bytes_written + st.counters.narrow_wide_accesses;
    for (uint32_t r = 0; r < emu::kRegisterCount; ++r) n += st.counters.reg_reads[r] + st.counters.reg_writes[r];
    return n;
  });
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

// ---- Every call of a child on its parent's module -------------------------------------

struct ModuleCall {
  std::string call;      // mrz_client's "call" arguments
  std::string expected;  // the child's answer
};

// Every exported call that takes a module number, with its stdcall twin
// (the LabVIEW calls have none), on module 0 (-1 where it takes every
// module), and what a child answers that did not claim the module itself:
// as for a module that is not active.
std::vector<ModuleCall> every_module_call() {
  struct Row {
    const char* name;
    const char* family;  // "MRZ", "TQN", or nullptr for a call without a twin
    const char* expected;
    short module = 0;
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
      {"set_parameter", "MRZ", "-5", -1},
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
  };
  std::vector<ModuleCall> calls;
  for (const Row& r : rows) {
    const std::string m = " " + std::to_string(r.module);
    if (r.family == nullptr) {
      calls.push_back({std::string(r.name) + m, r.expected});
    } else {
      calls.push_back({std::string(r.family) + "_" + r.name + m, r.expected});
      calls.push_back({std::string(r.family) + "std_" + r.name + m, r.expected});
    }
  }
  return calls;
}

struct Holder {
  const char* name;
  // What becomes of the parent once the child is forked; when it closes or
  // ends, a third program then holds the card and scans.
  enum Parent { kLives, kCloses, kEnds } parent;
};
void PrintTo(const Holder& h, std::ostream* os) { *os << h.name; }

class ForkedChildCalls : public ::testing::TestWithParam<Holder> {};

// The parent holds the card and scans, and forks; then it lives on, closes
// or ends, and in the last two cases a third program holds the card and
// scans. The child calls every exported function on the module it inherited:
// each answers as for a module that is not active, and not one access
// reaches the card, whose holder's scan runs on.
TEST_P(ForkedChildCalls, AnswerAsForAModuleNotActiveAndNeverReachTheCard) {
  const std::string tag = std::string("calls_") + GetParam().name;
  SharedCards cards(tag, kOneCard);
  const std::string go = scratch(tag + "_go"), out = scratch(tag + "_out");
  Client parent(cards.env());
  ASSERT_EQ(parent.ask("init " + cards.ini()), "0");
  ASSERT_EQ(parent.ask("start 0"), "0");
  const std::vector<ModuleCall> calls = every_module_call();
  std::string commands = "waitfile " + go;
  for (const ModuleCall& c : calls) commands += ";call " + c.call;
  const std::string child = parent.ask("childfile " + out + " " + commands);

  std::unique_ptr<Client> third;
  if (GetParam().parent == Holder::kCloses) {
    EXPECT_EQ(parent.ask("close"), "2");
  } else if (GetParam().parent == Holder::kEnds) {
    EXPECT_EQ(parent.finish(), 0);
  }
  if (GetParam().parent != Holder::kLives) {
    third = std::make_unique<Client>(cards.env());
    ASSERT_EQ(third->ask("init " + cards.ini()), "0");
    ASSERT_EQ(third->ask("start 0"), "0");
  }
  Client& holder = third ? *third : parent;
  const uint64_t before = accesses(cards, 0);
  const Eeprom card = cards.card_eeprom(0), box = cards.box_eeprom(0);
  std::ofstream(go) << "go\n";
  const std::string line = answers_at_end(out);
  if (GetParam().parent != Holder::kEnds) {
    EXPECT_EQ(parent.ask("waitchild " + child), "0");  // its exit status
  }

  std::vector<std::string> answers;
  std::istringstream joined(line);
  for (std::string a; std::getline(joined, a, '|');) answers.push_back(a);
  ASSERT_EQ(answers.size(), calls.size() + 1);
  EXPECT_EQ(answers[0], "ok");
  for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(answers[i + 1], calls[i].expected) << calls[i].call;
  EXPECT_EQ(accesses(cards, 0), before);
  EXPECT_EQ(cards.card_eeprom(0), card);
  EXPECT_EQ(cards.box_eeprom(0), box);
  EXPECT_TRUE(cards.running(0));
  EXPECT_TRUE(cards.in_use(0));
  EXPECT_EQ(holder.ask("stop 0"), "0");
  EXPECT_EQ(holder.ask("close"), "2");
  EXPECT_FALSE(cards.in_use(0));
  std::remove(go.c_str());
  std::remove(out.c_str());
}

INSTANTIATE_TEST_SUITE_P(Holders, ForkedChildCalls,
                         ::testing::Values(Holder{"ParentAlive", Holder::kLives},
                                           Holder{"ParentClosed", Holder::kCloses},
                                           Holder{"ParentEnded", Holder::kEnds}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// Whole processes on emulated cards: the shared library loaded by a host
// program (mrz_client) scans at load, and two processes arbitrate one card
// through its in-use bit on a shared emulated bus, with mrzemu as a third
// party.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/scanner/process_client.h"
#include "tests/support/hang_guard.h"

namespace {

using mrz_test::Client;
using mrz_test::mrzemu_command;
using mrz_test::run;
using mrz_test::status_of;
using mrz_test::temp_path;

TEST(LibraryProcess, LoadScansAndNumbersTheCardsOfTheEnvironment) {
  Client c({"MRZ_EMU_BUS=inline:card serial=1200; card serial=1100"});
  // Before MRZ_init: the cards are known, numbered by serial, not opened.
  EXPECT_EQ(c.ask("info 0"), "0 120 0 -1 0 1100");
  EXPECT_EQ(c.ask("info 1"), "0 120 0 -1 0 1200");
  EXPECT_EQ(c.ask("info 2"), "0 -1 0 -1 0 -");
  EXPECT_EQ(c.ask("version 1"), "-7 0");  // not before MRZ_init
  EXPECT_EQ(c.ask("init -"), "0");
  const std::string info = c.ask("info 0");
  EXPECT_EQ(info.rfind("0 120 1 0 ", 0), 0u) << info;
  EXPECT_EQ(c.ask("version 1"), "0 " + std::to_string(0x203));
  EXPECT_EQ(c.ask("close"), "2");
  EXPECT_EQ(c.ask("close"), "1");
  EXPECT_EQ(c.finish(), 0);
}

// The description is read while the library loads: one that is no regular
// file (a FIFO, a device that never ends) starts no bus and holds up nothing.
TEST(LibraryProcess, ADescriptionThatIsNoRegularFileDoesNotHoldUpTheLoad) {
  testing_support::HangGuard guard;
  const std::string fifo = temp_path("bus.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string("/dev/zero")}) {
    Client c({"MRZ_EMU_BUS=" + path});
    EXPECT_EQ(c.ask("info 0"), "0 -1 0 -1 0 -") << path;
    EXPECT_EQ(c.finish(), 0) << path;
  }
  unlink(fifo.c_str());
}

TEST(LibraryProcess, RepeatedInitWithASimulationFileStaysInSimulation) {
  const std::string ini = temp_path("simulation.ini");
  std::ofstream(ini) << "MRZ400\n[MRZ_BASE]\nSIMULATION = 120\n[MRZ_MODULE1]\nACTIVE = 1\n";
  {
    Client c({"MRZ_EMU_BUS=inline:card serial=1001"});
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(c.ask("init " + ini), "0");
      EXPECT_EQ(c.ask("mode"), "120") << k;
    }
    const std::string info = c.ask("info 0");
    EXPECT_EQ(info.rfind("0 120 1 0 0 ", 0), 0u) << info;  // simulated: base 0
    EXPECT_EQ(c.finish(), 0);
  }
  std::remove(ini.c_str());
}

TEST(LibraryProcess, WithoutCardsInitReportsNoActiveModule) {
  Client c({"MRZ_EMU_BUS=inline:card model=zag"});
  EXPECT_EQ(c.ask("info 0"), "0 -1 0 -1 0 -");
  EXPECT_EQ(c.ask("init -"), "-5");
  EXPECT_EQ(c.finish(), 0);
}

// A state file cut short: the load neither hangs nor aborts; it finds no
// card and says why on stderr.
TEST(LibraryProcess, ADamagedStateFileGivesNoCardsAndSaysWhy) {
  const std::string state = temp_path("damaged_state");
  std::remove(state.c_str());
  ASSERT_EQ(run(mrzemu_command() + " create " + state + " 'inline:card serial=1001' 2>&1"), "");
  struct stat st {};
  ASSERT_EQ(stat(state.c_str(), &st), 0);
  ASSERT_EQ(truncate(state.c_str(), st.st_size / 2), 0);
  const std::string out = run("printf 'info 0\\ninit -\\n' | env -u MRZ_EMU_BUS MRZ_EMU_STATE=" + state + " " +
                              testing_support::program_command(MRZ_CLIENT) + " " + MRZ64_LIBRARY + " 2>&1");
  EXPECT_NE(out.find("mrz: no PCI access: PCI access method emulator: emulated bus state file " + state +
                     " refused: wrong file size (a truncated file)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("0 -1 0 -1 0 -\n-5\n"), std::string::npos) << out;
  std::remove(state.c_str());
}

class SharedCard : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& ch : test)
      if (ch == '/') ch = '_';
    state_ = temp_path("state_" + test);
    std::remove(state_.c_str());
    ini_ = temp_path("ini_" + test);
    locks_ = temp_path("locks_" + test);
    mrz_test::fresh_dir(locks_);
    std::ofstream(ini_) << "MRZ400\n[MRZ_BASE]\nSIMULATION = 0\n[MRZ_MODULE1]\nACTIVE = 1\n";
    const std::string out =
        run(mrzemu_command() + " create " + state_ + " 'inline:card serial=1001 regs=" + GetParam() + "' 2>&1");
    ASSERT_TRUE(out.empty() || out.find("error") == std::string::npos) << out;
  }
  void TearDown() override {
    run(mrzemu_command() + " remove " + state_ + " 2>&1");
    std::remove(ini_.c_str());
    mrz_test::remove_dir(locks_);
  }

  // The card's locks in a directory of the test's own.
  std::vector<std::string> env() const { return {"MRZ_EMU_STATE=" + state_, "MRZ_LOCK_DIR=" + locks_}; }
  bool in_use() const { return run(mrzemu_command() + " show " + state_).find("in use yes") != std::string::npos; }
  void emu(const std::string& what) const { run(mrzemu_command() + " " + what + " " + state_ + " 0"); }

  std::string state_, ini_, locks_;
};

TEST_P(SharedCard, SecondProcessSeesTheCardHeldAndTakesItOverOnlyWithForce) {
  Client first(env());
  EXPECT_EQ(first.ask("init " + ini_), "0");
  EXPECT_EQ(status_of(first), "0 120 1 0");
  EXPECT_TRUE(in_use());

  Client second(env());
  EXPECT_EQ(second.ask("init " + ini_), "-5");
  EXPECT_EQ(status_of(second), "0 120 -1 -6");
  EXPECT_EQ(second.ask("active 0"), "0");
  EXPECT_EQ(second.ask("setmode 0 0 1 0 0 0"), "-5");  // without force: still held
  EXPECT_EQ(status_of(second), "0 120 -1 -6");

  EXPECT_EQ(second.ask("setmode 0 1 1 0 0 0"), "0");
  EXPECT_EQ(status_of(second), "0 120 1 0");
  EXPECT_EQ(second.ask("active 0"), "1");
  EXPECT_TRUE(in_use());
  EXPECT_EQ(second.ask("close"), "2");
  EXPECT_FALSE(in_use());
  EXPECT_EQ(second.finish(), 0);
  EXPECT_EQ(first.finish(), 0);
  EXPECT_FALSE(in_use());
}

TEST_P(SharedCard, EndOfTheHoldingProcessReleasesTheCardButAForkedChildDoesNot) {
  {
    Client first(env());
    EXPECT_EQ(first.ask("init " + ini_), "0");
    EXPECT_EQ(first.ask("fork"), "0");
    EXPECT_TRUE(in_use());  // the child's exit released nothing
    EXPECT_EQ(first.finish(), 0);
  }
  EXPECT_FALSE(in_use());
  Client next(env());
  EXPECT_EQ(next.ask("init " + ini_), "0");
  EXPECT_EQ(status_of(next), "0 120 1 0");
  EXPECT_EQ(next.finish(), 0);
  EXPECT_FALSE(in_use());
}

// A tool that set the in-use bit and ended is a program that has ended.
TEST_P(SharedCard, CardClaimedByAnotherToolIsLeftAloneUntilForced) {
  emu("claim");
  Client c(env());
  EXPECT_EQ(c.ask("init " + ini_), "-5");
  EXPECT_EQ(status_of(c), "0 120 -2 -6");
  EXPECT_EQ(c.ask("close"), "2");
  EXPECT_TRUE(in_use());  // not this process's to release
  EXPECT_EQ(c.ask("init " + ini_), "-5");
  EXPECT_EQ(c.ask("setmode 0 1 1 0 0 0"), "0");
  EXPECT_EQ(status_of(c), "0 120 1 0");
  EXPECT_EQ(c.finish(), 0);
  EXPECT_FALSE(in_use());  // taken over, so released as this process's own
}

INSTANTIATE_TEST_SUITE_P(Windows, SharedCard, ::testing::Values("io", "mem64k"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace

// The whole program on the library: the start-up with the shipped example
// files, the panel on emulated cards (two cards, the first held by another
// process) and in simulation mode, Start clicked and a cycle run; the main
// panel is saved as an image under the build tree. And the built program
// itself, which ends when it finds no initialisation file.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "emulator/bus/bus.h"
#include "emulator/bus/environment.h"
#include "mrz400.h"
#include "platform/fs/fs.h"
#include "platform/registry/store.h"
#include "platform/runtime/clock.h"
#include "tests/build_program.h"
#include "tests/scanner/lifecycle_fixture.h"
#include "testpanel/test_program.h"
#include "uir/test_driver.h"
#include "uir/testing.h"
#include "uir/userint.h"

namespace testpanel_test {
namespace {

namespace fs = std::filesystem;
using namespace testpanel;

[[maybe_unused]] const bool kOffscreen = ::setenv("QT_QPA_PLATFORM", "offscreen", 0) == 0;

const std::string kExamples = TESTPANEL_EXAMPLES;
const std::string kOutput = TESTPANEL_OUTPUT_DIR;

void process_events() { ProcessSystemEvents(); }

// What the panel showed while the program ran.
struct Seen {
  std::string status[kModules];
  int status_colour[kModules] = {};
  short act_mod = -2;
  std::string title;
  int start_dimmed = -1;
  int cycles = -1;
  std::string messages;
  int final_status = 0;
  int speed_enabled = 0;
};

class ProgramRun : public mrz_test::LibraryLifecycle {
 protected:
  void SetUp() override {
    LibraryLifecycle::SetUp();
    uir::test::Reset();
    root_ = fs::path(::testing::TempDir()) /
            ("testpanel_run_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "registry");
    fs::create_directories(root_ / "prog");
    platform::registry::set_store_dir((root_ / "registry").string());
    platform::fs::set_project_dir_override((root_ / "prog").string());
    scanner = library_scanner();
    // As the program's main sets them (mrz_test32x64).
    mrz::test_process_events = &process_events;
    mrz::test_show_message = &disp_mes;
  }

  void TearDown() override {
    LibraryLifecycle::TearDown();
    uir::test::Reset();
    platform::fs::set_project_dir_override("");
    platform::registry::set_store_dir("");
    fs::remove_all(root_);
  }

  void cards_from_example() {
    emu::BusSpec spec;
    std::string error;
    ASSERT_TRUE(emu::load_description(kExamples + "/cards.desc", &spec, &error)) << error;
    start(spec.cards);
  }

  // Runs the program with the options; inside its event loop the panel is
  // saved as `image`, the speed test is chosen too, Start is clicked, the timer runs until the cycle is
  // done, and Exit is clicked.
  int run(std::vector<std::string> args, const std::string& image) {
    args.insert(args.begin(), "mrz_test32x64");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    bool done = false;
    uir::test::SetLoopHook([&] {
      if (done) return;
      done = true;
      for (int i = 0; i < kModules; ++i) {
        GetCtrlVal(module_panel, module_status_line(i), &seen_.status[i]);
        GetCtrlAttribute(module_panel, module_status_line(i), uir::kAttrTextColor, &seen_.status_colour[i]);
      }
      seen_.act_mod = act_mod;
      GetPanelAttribute(main_panel, uir::kAttrTitle, &seen_.title);
      GetCtrlAttribute(main_panel, kStart, uir::kAttrDimmed, &seen_.start_dimmed);
      EXPECT_EQ(uir::test::SavePanelImage(main_panel, kOutput + "/" + image), 0);
      // The speed test is a part of its own: chosen among the custom parts.
      uir::test::Click(main_panel, kPartSelection);
      uir::test::Click(main_panel, kSpeedPart);
      seen_.speed_enabled = test_part[2].enabled;
      uir::test::Click(main_panel, kStart);
      for (int t = 0; t < 100 && mrz::test_status != mrz::TEST_IDLE; ++t) uir::test::AdvanceTimers(0.1);
      seen_.final_status = mrz::test_status;
      GetCtrlVal(main_panel, kCycles, &seen_.cycles);
      GetCtrlVal(main_panel, kMessages, &seen_.messages);
      uir::test::SavePanelImage(main_panel, kOutput + "/after_" + image);
      uir::test::Click(main_panel, 13);  // Exit
    });
    ::testing::internal::CaptureStdout();
    const int r = test_program_main(static_cast<int>(args.size()), argv.data());
    ::testing::internal::GetCapturedStdout();
    return r;
  }

  fs::path root_;
  Seen seen_;
};

TEST_F(ProgramRun, HardwareModeOnTwoEmulatedCardsOneHeldByAnotherProcess) {
  cards_from_example();
  hold_elsewhere(0);  // serial 1001: M1
  ASSERT_EQ(run({"-f" + kExamples + "/mrz400.ini", "-qw"}, "testpanel_hardware.png"), 0);

  EXPECT_EQ(seen_.status[0].rfind("M1 -  MRZ-400  already in use, S/N 1001 - B3, addr. ", 0), 0u) << seen_.status[0];
  EXPECT_EQ(seen_.status_colour[0], uir::kColorRed);
  EXPECT_EQ(seen_.status[1].rfind("M2 -  MRZ-400   S/N 1002 - A8, addr. ", 0), 0u) << seen_.status[1];
  EXPECT_NE(seen_.status[1].find(", slot 7"), std::string::npos) << seen_.status[1];
  EXPECT_EQ(seen_.status_colour[1], uir::kColorDarkGreen);
  EXPECT_EQ(seen_.status[2], "M3 -  Not found");
  EXPECT_EQ(seen_.act_mod, 1);
  EXPECT_EQ(seen_.title, "M2  MRZ-400 Hardware Test v.1.90");
  EXPECT_EQ(seen_.start_dimmed, 0);

  EXPECT_EQ(seen_.final_status, mrz::TEST_IDLE);
  EXPECT_EQ(seen_.speed_enabled, 1);
  EXPECT_EQ(seen_.cycles, 1);
  // The speed test's result line, shown as it came; no failure.
  EXPECT_NE(seen_.messages.find("MEM String Transfer   Read 256kB - "), std::string::npos) << seen_.messages;
  EXPECT_EQ(seen_.messages.find("Error"), std::string::npos) << seen_.messages;

  // The card of the other process stays its own; ours is released at exit.
  EXPECT_TRUE(card_in_use(0));
  EXPECT_FALSE(card_in_use(1));
}

TEST_F(ProgramRun, SimulationMode) {
  ASSERT_EQ(run({"-f" + kExamples + "/simulation.ini", "-qw"}, "testpanel_simulation.png"), 0);
  EXPECT_EQ(seen_.status[0], "M1 -  MRZ-400  No errors");
  EXPECT_EQ(seen_.status[1], "M2 -  MRZ-400  No errors");
  EXPECT_EQ(seen_.status_colour[0], uir::kColorDarkGreen);
  EXPECT_EQ(seen_.act_mod, 0);
  EXPECT_EQ(seen_.title, "M1  MRZ-400 Hardware Test v.1.90 - Simulation mode");
  EXPECT_EQ(seen_.final_status, mrz::TEST_IDLE);
  EXPECT_EQ(seen_.cycles, 1);
  EXPECT_EQ(seen_.messages, "");
}

// Both deliverables, as built.
class ProgramBinary : public ::testing::TestWithParam<const char*> {};

TEST_P(ProgramBinary, EndsWhenItFindsNoInitialisationFile) {
  const std::string command = std::string("QT_QPA_PLATFORM=offscreen QW_REGISTRY_DIR=") + ::testing::TempDir() + " " +
                              testing_support::program_command(GetParam()) + " -f/nonexistent/dir/lab 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  const int status = ::pclose(p);
  EXPECT_EQ(out, "File /nonexistent/dir/lab.ini does not exist\n");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 255);
}

INSTANTIATE_TEST_SUITE_P(Deliverables, ProgramBinary, ::testing::Values(MRZ_TEST_PROGRAM, MRZ_TEST_PROGRAM32),
                         [](const auto& info) { return fs::path(info.param).filename().string(); });

// The built program on a card shared with this process, ended by a signal
// (a kill, its terminal closed, Ctrl+C) while it holds the card: it ends as
// on Exit, and nothing is left claimed.
class ProgramSignal : public ::testing::TestWithParam<std::tuple<const char*, int>> {
 protected:
  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name)
      if (c == '/') c = '_';
    root_ = fs::path(::testing::TempDir()) / ("testpanel_signal_" + name);
    fs::remove_all(root_);
    fs::create_directories(root_ / "locks");
    fs::create_directories(root_ / "registry");
    std::ofstream(root_ / "hw.ini") << "MRZ400\n[MRZ_BASE]\nSIMULATION = 0\n[MRZ_MODULE1]\nACTIVE = 1\n";
    emu::BusSpec spec;
    spec.cards.resize(1);
    spec.virtual_clock = false;  // the program's panel timer runs on the real clock
    std::string error;
    bus_ = emu::Bus::create_shared(spec, (root_ / "state").string(), &error);
    ASSERT_TRUE(bus_) << error;
  }
  void TearDown() override {
    bus_.reset();
    fs::remove_all(root_);
  }
  bool in_use() {
    bool v = false;
    bus_->with_card(0, [&](emu::Mrz400State& st) { v = emu::mrz400_in_use(st); });
    return v;
  }

  fs::path root_;
  std::shared_ptr<emu::Bus> bus_;
};

TEST_P(ProgramSignal, EndsAsOnExitAndReleasesItsCard) {
  const auto [program, signal] = GetParam();
  std::vector<std::string> args = testing_support::program_argv(program, {"-f" + (root_ / "hw.ini").string()});
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::string(*e).rfind("MRZ_EMU_", 0) != 0) env.push_back(*e);
  env.push_back("MRZ_EMU_STATE=" + (root_ / "state").string());
  env.push_back("MRZ_LOCK_DIR=" + (root_ / "locks").string());
  env.push_back("QW_REGISTRY_DIR=" + (root_ / "registry").string());
  env.push_back("QT_QPA_PLATFORM=offscreen");
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  for (std::string& e : env) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
  // A test that stops early leaves no program behind.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } reaper{pid};

  // Waits up to a minute for `done`, or for the program's end.
  int status = 0;
  const auto wait_for = [&](const auto& done) {
    for (int waited = 0; waited < 6000 && !done(); ++waited) {
      if (waitpid(pid, &status, WNOHANG) == pid) {
        reaper.pid = 0;
        return;
      }
      const timespec pause{0, 10'000'000};
      nanosleep(&pause, nullptr);
    }
  };
  // The claim as the wait saw it: a second look could fall into the
  // start-up's register test, which writes the control register whole and
  // sets the in-use bit again after it.
  bool claimed = false;
  wait_for([&] { return claimed = in_use(); });
  ASSERT_NE(reaper.pid, 0) << "the program ended by itself, status " << status;
  ASSERT_TRUE(claimed) << "the program did not claim its card within a minute";
  ::kill(pid, signal);
  wait_for([] { return false; });
  ASSERT_EQ(reaper.pid, 0) << "the program did not end within a minute of the signal";
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(in_use());
}

INSTANTIATE_TEST_SUITE_P(Deliverables, ProgramSignal,
                         ::testing::Combine(::testing::Values(MRZ_TEST_PROGRAM, MRZ_TEST_PROGRAM32),
                                            ::testing::Values(SIGTERM, SIGHUP, SIGINT)),
                         [](const auto& info) {
                           const int signal = std::get<1>(info.param);
                           return fs::path(std::get<0>(info.param)).filename().string() + "_" +
                                  (signal == SIGTERM  ? "SIGTERM"
                                   : signal == SIGHUP ? "SIGHUP"
                                                      : "SIGINT");
                         });

}  // namespace
}  // namespace testpanel_test

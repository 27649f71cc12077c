// The whole program on the library: the start-up with the shipped example
// files, the panel on emulated cards (two cards, the first held by another
// process) and in simulation mode, Start clicked and a cycle run; the main
// panel is saved as an image under the build tree. And the built program
// itself, which ends when it finds no initialisation file, and which a
// signal ends as Exit does: once, again and again, or while it asks a
// question; and which ends without a display before it touches a card.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <sys/wait.h>
#include <time.h>

#include <chrono>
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
#include "tests/start_program.h"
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
  const testing_support::ShellResult run = testing_support::run_shell(command);
  const std::string& out = run.output;
  const int status = run.status;
  EXPECT_EQ(out, "File /nonexistent/dir/lab.ini does not exist\n");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 255);
}

INSTANTIATE_TEST_SUITE_P(Deliverables, ProgramBinary, ::testing::Values(MRZ_TEST_PROGRAM, MRZ_TEST_PROGRAM32),
                         [](const auto& info) { return fs::path(info.param).filename().string(); });

// A built program on emulated cards shared with this process (the example
// cards: M1 serial 1001, M2 serial 1002), ended by signals: a kill, its
// terminal closed, Ctrl+C; or started without a display.
class SignalledProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name)
      if (c == '/') c = '_';
    root_ = fs::path(::testing::TempDir()) / ("testpanel_signal_" + name);
    fs::remove_all(root_);
    fs::create_directories(root_ / "locks");
    fs::create_directories(root_ / "registry");
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    bus_.reset();
    fs::remove_all(root_);
  }

  // The bus of `cards` (the program's panel timer runs on the real clock).
  void make_bus(std::vector<emu::CardSpec> cards) {
    emu::BusSpec spec;
    spec.cards = std::move(cards);
    spec.virtual_clock = false;
    std::string error;
    bus_ = emu::Bus::create_shared(spec, (root_ / "state").string(), &error);
    ASSERT_TRUE(bus_) << error;
  }
  void example_bus() {
    emu::BusSpec spec;
    std::string error;
    ASSERT_TRUE(emu::load_description(kExamples + "/cards.desc", &spec, &error)) << error;
    make_bus(spec.cards);
  }

  bool in_use(std::size_t card) {
    bool v = false;
    bus_->with_card(card, [&](emu::Mrz400State& st) { v = emu::mrz400_in_use(st); });
    return v;
  }

  // Starts `program` on the bus; its standard output and error come to
  // out_. It has no display: Qt's platform is `qt_platform` (nullptr: none
  // named, Qt's own choice).
  void spawn(const std::string& program, const std::vector<std::string>& options,
             const char* qt_platform = "offscreen") {
    std::vector<std::string> args = testing_support::program_argv(program, options);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string v = *e;
      if (v.rfind("MRZ_EMU_", 0) == 0 || v.rfind("QT_QPA_PLATFORM=", 0) == 0 || v.rfind("DISPLAY=", 0) == 0 ||
          v.rfind("WAYLAND_DISPLAY=", 0) == 0)
        continue;
      env.push_back(v);
    }
    env.push_back("MRZ_EMU_STATE=" + (root_ / "state").string());
    env.push_back("MRZ_LOCK_DIR=" + (root_ / "locks").string());
    env.push_back("QW_REGISTRY_DIR=" + (root_ / "registry").string());
    if (qt_platform != nullptr) env.push_back(std::string("QT_QPA_PLATFORM=") + qt_platform);
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    testing_support::ChildStreams streams;
    streams.out = pipe_fds[1];
    streams.err = pipe_fds[1];
    pid_ = testing_support::start_program(args, &env, streams);
    ::close(pipe_fds[1]);
    out_ = pipe_fds[0];
    ASSERT_GT(pid_, 0);
  }

  // Waits for `done` or for the program's end (then pid_ is 0 and status_
  // holds how it ended), reading its output meanwhile, at most `seconds` of
  // real time: the default is a bound for a program that hangs, far beyond
  // what a start-up or an end takes on a busy machine.
  template <typename Done>
  void wait_for(const Done& done, double seconds = kLimitSeconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (pid_ > 0 && !done() && std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = 0;
        while (out_ >= 0) read_output(0);
        return;
      }
      read_output(10);
    }
  }
  void wait_for_end() {
    wait_for([] { return false; });
  }

  void read_output(int wait_ms) {
    if (out_ < 0) {
      const timespec pause{0, wait_ms * 1'000'000L};
      nanosleep(&pause, nullptr);
      return;
    }
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) {
      if (pid_ == 0) {  // ended: what it wrote has been read
        ::close(out_);
        out_ = -1;
      }
      return;
    }
    char buf[256];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n > 0) {
      output_.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      ::close(out_);
      out_ = -1;
    }
  }

  // The program ended by itself with 0, as after Exit (no signal killed it).
  void expect_ended_as_on_exit() {
    ASSERT_EQ(pid_, 0) << "the program did not end within its limit after the signal";
    ASSERT_TRUE(WIFEXITED(status_)) << "ended by signal " << (WIFSIGNALED(status_) ? WTERMSIG(status_) : 0);
    EXPECT_EQ(WEXITSTATUS(status_), 0);
  }

  static constexpr double kLimitSeconds = 300;
  fs::path root_;
  std::shared_ptr<emu::Bus> bus_;
  pid_t pid_ = 0;
  int status_ = 0;
  int out_ = -1;
  std::string output_;
};

std::string signal_name(int signal) {
  return signal == SIGTERM ? "SIGTERM" : signal == SIGHUP ? "SIGHUP" : "SIGINT";
}

// The deliverables, on one card.
class ProgramSignal : public SignalledProgram, public ::testing::WithParamInterface<std::tuple<const char*, int>> {
 protected:
  void start_on_one_card() {
    std::ofstream(root_ / "hw.ini") << "MRZ400\n[MRZ_BASE]\nSIMULATION = 0\n[MRZ_MODULE1]\nACTIVE = 1\n";
    make_bus(std::vector<emu::CardSpec>(1));
    spawn(std::get<0>(GetParam()), {"-f" + (root_ / "hw.ini").string()});
    // Once seen claimed is enough: the register test of the start-up clears
    // the in-use bit for a moment.
    bool claimed = false;
    wait_for([&] { return claimed = in_use(0); });
    ASSERT_NE(pid_, 0) << "the program ended by itself, status " << status_;
    ASSERT_TRUE(claimed) << "the program did not claim its card within its limit";
  }
};

TEST_P(ProgramSignal, EndsAsOnExitAndReleasesItsCard) {
  start_on_one_card();
  ::kill(pid_, std::get<1>(GetParam()));
  wait_for_end();
  expect_ended_as_on_exit();
  EXPECT_FALSE(in_use(0));
}

// Ctrl+C pressed again, another kill: the signals that come while the
// program releases its card only ask for the end again.
TEST_P(ProgramSignal, FurtherSignalsWhileItEndsDoNotCutTheReleaseShort) {
  start_on_one_card();
  // The signal every 0.1 s until the program has ended (600 times at most).
  // Not until the card reads free: the start-up's register test clears the
  // in-use bit for a moment, and the signals would stop there.
  for (int sent = 0; sent < 600 && pid_ > 0; ++sent) {
    ::kill(pid_, std::get<1>(GetParam()));
    wait_for([] { return false; }, 0.1);
  }
  wait_for_end();
  expect_ended_as_on_exit();
  EXPECT_FALSE(in_use(0));
}

INSTANTIATE_TEST_SUITE_P(Deliverables, ProgramSignal,
                         ::testing::Combine(::testing::Values(MRZ_TEST_PROGRAM, MRZ_TEST_PROGRAM32),
                                            ::testing::Values(SIGTERM, SIGHUP, SIGINT)),
                         [](const auto& info) {
                           return fs::path(std::get<0>(info.param)).filename().string() + "_" +
                                  signal_name(std::get<1>(info.param));
                         });

// Without a display (none named, Qt's platform its own choice or xcb) the
// window cannot open: the program says so and how to run it without one,
// and ends with its status before it has touched a card (reached over SSH,
// say, it must not leave the lab's cards claimed).
class ProgramWithoutDisplay : public SignalledProgram,
                              public ::testing::WithParamInterface<std::tuple<const char*, const char*>> {};

TEST_P(ProgramWithoutDisplay, EndsWithAMessageBeforeItTouchesACard) {
  example_bus();
  const char* platform = std::get<1>(GetParam());
  spawn(std::get<0>(GetParam()), {"-f" + kExamples + "/mrz400.ini"}, platform[0] != '\0' ? platform : nullptr);
  wait_for_end();
  ASSERT_EQ(pid_, 0) << "the program did not end within its limit; output: " << output_;
  ASSERT_TRUE(WIFEXITED(status_)) << "ended by signal " << (WIFSIGNALED(status_) ? WTERMSIG(status_) : 0)
                                  << "; output: " << output_;
  EXPECT_EQ(WEXITSTATUS(status_), 255);
  EXPECT_NE(output_.find("The hardware test program cannot show its window (no display?) and ends; no card was "
                         "touched.\nWithout a display start it with QT_QPA_PLATFORM=offscreen"),
            std::string::npos)
      << output_;
  EXPECT_NE(output_.find("or run testpanel/examples/run"), std::string::npos) << output_;
  for (std::size_t card = 0; card < 2; ++card) {
    EXPECT_EQ(bus_->identity(card).opens, 0u) << card;
    bus_->with_card(card, [&](emu::Mrz400State& st) {
      uint64_t accesses = 0;
      for (uint32_t r = 0; r < emu::kRegisterCount; ++r)
        accesses += st.counters.reg_reads[r] + st.counters.reg_writes[r];
      EXPECT_EQ(accesses, 0u) << card;
      EXPECT_FALSE(emu::mrz400_in_use(st)) << card;
    });
  }
}

INSTANTIATE_TEST_SUITE_P(Deliverables, ProgramWithoutDisplay,
                         ::testing::Combine(::testing::Values(MRZ_TEST_PROGRAM, MRZ_TEST_PROGRAM32),
                                            ::testing::Values("", "xcb")),
                         [](const auto& info) {
                           return fs::path(std::get<0>(info.param)).filename().string() + "_" +
                                  (std::get<1>(info.param)[0] != '\0' ? std::get<1>(info.param) : "default");
                         });

// The program holds M2; M1 is claimed by a program that has ended. The
// person chooses M1 and the program asks whether to take it over; a signal
// comes while the question is open.
class AskingProgramSignal : public SignalledProgram, public ::testing::WithParamInterface<int> {};

TEST_P(AskingProgramSignal, ClosesTheQuestionAsNoEndsAndReleasesItsCard) {
  example_bus();
  bus_->with_card(0, [](emu::Mrz400State& st) { emu::mrz400_claim_external(st); });
  spawn(MRZ_ASKING_PROGRAM, {"-f" + kExamples + "/mrz400.ini"});
  wait_for([&] { return output_.find("asking\n") != std::string::npos; });
  ASSERT_NE(pid_, 0) << "the program ended by itself, status " << status_ << ", output: " << output_;
  ASSERT_NE(output_.find("asking\n"), std::string::npos) << "no question within the limit";
  ASSERT_TRUE(in_use(1));

  ::kill(pid_, GetParam());
  wait_for_end();
  expect_ended_as_on_exit();
  EXPECT_FALSE(in_use(1));
  EXPECT_TRUE(in_use(0)) << "M1 was taken over";
}

INSTANTIATE_TEST_SUITE_P(Signals, AskingProgramSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return signal_name(info.param); });

}  // namespace
}  // namespace testpanel_test

// The ways a program that holds a card and scans ends, as whole processes
// (mrz_client on the shared library, the card in a shared emulated state):
// its normal end releases the card (and waits for a call that another of its
// threads is inside); every other end leaves the card as a killed program
// leaves it. Never a crash, never a card that scans with its in-use bit
// clear.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/scanner/process_races.h"
#include "tests/support/hang_guard.h"

namespace {

using mrz_test::Client;
using mrz_test::kOneCard;
using mrz_test::SharedCards;
using mrz_test::status_of;

constexpr const char* kGaveUp = "mrz: the program ended while another of its threads was still inside a library call";

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The calls a worker thread makes over and over on module 0: the curve
// computation and its buffers, the scan, the registers, the box.
constexpr const char* kWorkerCalls =
    "MRZ_prepare_scan_curve,MRZ_start_scan,MRZ_set_parameter,MRZ_stop_scan,MRZ_get_scan_info,TQN_read_status,"
    "MRZ_start_scan";

// What the card shows once the program has ended, as a next program sees it.
enum class Left {
  kReleased,  // stopped, its in-use bit clear, free for the next program
  kAsKilled,  // claimed as a program that has ended leaves it: its bit set, nobody's claim lock
};

void expect_card_left(SharedCards& cards, Left left) {
  EXPECT_FALSE(cards.running(0) && !cards.in_use(0)) << "the card scans with its in-use bit clear";
  EXPECT_FALSE(cards.claim_held(0));
  Client next(cards.env());
  if (left == Left::kReleased) {
    EXPECT_FALSE(cards.in_use(0));
    EXPECT_FALSE(cards.running(0));
    EXPECT_EQ(next.ask("init " + cards.ini()), "0");
    EXPECT_EQ(status_of(next), "0 120 1 0");
  } else {
    EXPECT_TRUE(cards.in_use(0));
    EXPECT_EQ(next.ask("init " + cards.ini()), "-5");
    EXPECT_EQ(status_of(next), "0 120 -2 -6");  // held by a program that has ended
  }
  EXPECT_EQ(next.finish(), 0);
}

// Whether the process runs cat now (its program replaced).
bool is_cat(pid_t pid) {
  char target[4096] = {};
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  const std::string exe(target, n > 0 ? static_cast<std::size_t>(n) : 0);
  return exe.size() >= 4 && exe.compare(exe.size() - 4, 4, "/cat") == 0;
}

bool exited_normally(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// A program that holds card 0 and scans, its standard error in a file.
struct CardHolder {
  explicit CardHolder(const std::string& tag)
      : cards(tag, kOneCard), errors(mrz_test::temp_path(tag + "_stderr")), client(cards.env(), errors) {
    EXPECT_EQ(client.ask("init " + cards.ini()), "0");
    EXPECT_EQ(client.ask("start 0"), "0");
    EXPECT_TRUE(cards.running(0));
  }
  ~CardHolder() { std::remove(errors.c_str()); }
  SharedCards cards;
  std::string errors;
  Client client;
};

TEST(ProgramEnd, ExitFromMainReleasesTheCard) {
  CardHolder h("end_exit");
  EXPECT_TRUE(exited_normally(h.client.finish()));
  EXPECT_EQ(read_file(h.errors).find(kGaveUp), std::string::npos);
  expect_card_left(h.cards, Left::kReleased);
}

// exit() while a worker thread is inside one call after another: the end
// waits for the call in progress and lets no other begin, then releases the
// card. (A call that took longer than the end waits would leave the card as
// a killed program leaves it and say so; either way nothing crashes and no
// card scans without its bit.) Several rounds, so that the exit meets the
// worker in many places.
TEST(ProgramEnd, ExitWhileAnotherThreadIsInsideACallWaitsForIt) {
  constexpr int kRounds = 8;
  int released = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    CardHolder h("end_beside_call");
    EXPECT_EQ(h.client.ask(std::string("worker 0 ") + kWorkerCalls), "started");
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 3));
    EXPECT_TRUE(exited_normally(h.client.finish()));
    const bool gave_up = read_file(h.errors).find(kGaveUp) != std::string::npos;
    released += gave_up ? 0 : 1;
    expect_card_left(h.cards, gave_up ? Left::kAsKilled : Left::kReleased);
  }
  std::printf("%d of %d ends released the card after the worker's call\n", released, kRounds);
}

// exit() while a worker thread is held up inside a call for longer than the
// end waits (its card access waits for the emulated bus, which this test
// holds): the end says so on stderr, releases and frees nothing, and the
// process ends normally; the card is left as a killed program leaves it.
TEST(ProgramEnd, ExitWhileAnotherThreadStaysInsideACallLeavesTheCardAsKilled) {
  const testing_support::HangGuard hang(300);  // the end's own wait, over 10 s, is part of it
  CardHolder h("end_stuck_call");
  std::atomic<bool> holding{false}, let_go{false};
  std::thread bus_holder([&] {
    h.cards.probe(0, [&](emu::Mrz400State&) {
      holding = true;
      while (!let_go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return 0;
    });
  });
  while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(h.client.ask("worker 0 MRZ_stop_scan"), "started");
  while (!h.cards.bus_waited_for()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const int status = h.client.end_by("exit");
  let_go = true;
  bus_holder.join();
  EXPECT_TRUE(exited_normally(status)) << status;
  EXPECT_NE(read_file(h.errors).find(kGaveUp), std::string::npos) << read_file(h.errors);
  EXPECT_TRUE(h.cards.running(0));
  expect_card_left(h.cards, Left::kAsKilled);
}

// The ends that run no exit handler of the program leave the card as a
// killed program leaves it: _exit, quick_exit (it runs only what was
// registered with at_quick_exit), a signal, and exec (the process lives on
// as another program; the library's lock files close with the old one).
struct OtherEnd {
  const char* name;
  const char* command;  // sent to the holder; none: SIGTERM
};
void PrintTo(const OtherEnd& e, std::ostream* os) { *os << e.name; }

class OtherProgramEnd : public ::testing::TestWithParam<OtherEnd> {};

TEST_P(OtherProgramEnd, LeavesTheCardClaimedAndScanningAsAKilledProgram) {
  CardHolder h(std::string("end_") + GetParam().name);
  const std::string command = GetParam().command;
  if (command.empty()) {
    const int status = h.client.kill_with(SIGTERM);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  } else if (command == "exec") {
    // The program is replaced by cat, which echoes its input until that
    // closes: the process lives on, and the card is left meanwhile.
    h.client.send("exec /bin/cat");
    while (!is_cat(h.client.pid())) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(h.client.ask("still here"), "still here");
    EXPECT_TRUE(h.cards.in_use(0));
    EXPECT_TRUE(h.cards.running(0));
    EXPECT_FALSE(h.cards.claim_held(0));
    EXPECT_TRUE(exited_normally(h.client.end_by("")));
  } else {
    EXPECT_TRUE(exited_normally(h.client.end_by(command)));
  }
  EXPECT_TRUE(h.cards.running(0));
  expect_card_left(h.cards, Left::kAsKilled);
}

INSTANTIATE_TEST_SUITE_P(Ends, OtherProgramEnd,
                         ::testing::Values(OtherEnd{"UnderscoreExit", "_exit"}, OtherEnd{"QuickExit", "quick_exit"},
                                           OtherEnd{"Exec", "exec"}, OtherEnd{"Signal", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

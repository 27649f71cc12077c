// Every early return of MRZ_init and MRZ_set_mode, on emulated cards, some of
// them held by another program: a call refused before it starts leaves the
// mode, every module and every card as they were, and no return of either
// leaves a module active in hardware mode without this process's claim of
// its card, or lets a call reach a card that another program holds.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <tuple>

#include "scanner/library_call.h"
#include "tests/scanner/lifecycle_fixture.h"
#include "tests/support/hang_guard.h"

namespace {

using mrz_test::card_with_serial;

constexpr const char* kTwoModules =
    "MRZ400\n[MRZ_BASE]\nSIMULATION = 0\n[MRZ_MODULE1]\nACTIVE = 1\n[MRZ_MODULE2]\nACTIVE = 1\n";
constexpr const char* kTwoSimulated =
    "MRZ400\n[MRZ_BASE]\nSIMULATION = 120\n[MRZ_MODULE1]\nACTIVE = 1\n[MRZ_MODULE2]\nACTIVE = 1\n";

// Two cards, 1001 and 1002: module m's card is card m. The library is
// attached as the shared library is when it is loaded: it scanned the cards
// then, and MRZ_init does not scan them again (a program build's MRZ_init
// scans after simulation, reading each card's serial number to number them,
// whoever holds the card).
class StartUpReturns : public mrz_test::LibraryLifecycle {
 protected:
  // With `not_identified`, another program keeps card 1's bus busy from
  // before the load on: the scan cannot read its serial number.
  void start(const std::vector<emu::CardSpec>& cards, bool not_identified = false) {
    LibraryLifecycle::start(cards);
    if (not_identified) {
      mrz::set_card_lock_wait(0.05);
      ASSERT_GE(held_.emplace_back(hold_lock(1, "bus")), 0);
    }
    mrz::mrz_attach();
  }
  void TearDown() override {
    mrz::mrz_detach();
    mrz::reopen_calls_after_end();  // the process goes on after the detach
    mrz::set_card_lock_wait(10.0);
    LibraryLifecycle::TearDown();
  }

  // Everything a refused call must leave as it was.
  struct Snapshot {
    int16_t mode = 0;
    std::array<MRZModInfo, 4> table{};
    std::array<int16_t, 4> active{};
    std::array<bool, 4> held{}, opened{}, device{};
    std::array<bool, 2> bits{}, running{};
    bool operator==(const Snapshot& o) const {
      return mode == o.mode && std::memcmp(table.data(), o.table.data(), sizeof table) == 0 && active == o.active &&
             held == o.held && opened == o.opened && device == o.device && bits == o.bits && running == o.running;
    }
  };
  Snapshot snapshot() {
    const mrz::LibraryState& s = mrz::state();
    Snapshot n;
    n.mode = s.mrz_hardware;
    n.table = s.mrz_mod;
    for (std::size_t m = 0; m < 4; ++m) {
      n.active[m] = s.mrz[m].ACTIVE;
      n.held[m] = mrz::holds_card(static_cast<short>(m));
      n.opened[m] = s.opened[m];
      n.device[m] = s.mrz_priv[m].dev_handle != nullptr;
    }
    for (std::size_t c = 0; c < 2; ++c) {
      n.bits[c] = card_in_use(c);
      n.running[c] = running(c);
    }
    return n;
  }

  bool running(std::size_t card) { return mrz_test::probe_card(*bus_, card, emu::mrz400_running); }
  uint64_t accesses(std::size_t card) {
    return mrz_test::probe_card(*bus_, card, [](emu::Mrz400State& st) {
      uint64_t n = st.counters.mem_reads + st.counters.mem_writes + st.counters.block_bytes_read +
                   st.counters.block_bytes_written;
      for (uint32_t r = 0; r < emu::kRegisterCount; ++r) n += st.counters.reg_reads[r] + st.counters.reg_writes[r];
      return n;
    });
  }

  // Another program holds the card and scans on it.
  void held_and_scanning_elsewhere(std::size_t card) {
    hold_elsewhere(card);
    bus_->with_card(card, [](emu::Mrz400State& st) { st.running = 1; });
    elsewhere_[card] = true;
  }

  // The other program lets its cards go: released, stopped, its locks given
  // up.
  void let_go_elsewhere() {
    end_elsewhere();
    for (std::size_t c = 0; c < 2; ++c) {
      if (!elsewhere_[c]) continue;
      bus_->with_card(c, [](emu::Mrz400State& st) {
        emu::mrz400_release_external(st);
        st.running = 0;
      });
      elsewhere_[c] = false;
    }
  }

  // Whether some process holds the card's claim lock (taken for a moment
  // when it is free).
  bool claim_lock_busy(std::size_t card) {
    const int fd = hold_lock(card, "claim");
    if (fd < 0) return true;
    ::close(fd);
    return false;
  }

  // The rule of the module claims: in hardware mode a module that is active
  // is one whose card this process holds: the library's record says so, the
  // card's in-use bit is set and its claim lock is held, and no other
  // program holds the card.
  void expect_no_module_active_without_its_claim(const std::string& where) {
    const mrz::LibraryState& s = mrz::state();
    if (s.mrz_hardware != MRZ_MODE_HARDWARE) return;
    for (short m = 0; m < 4; ++m) {
      const auto i = static_cast<std::size_t>(m);
      if (s.mrz[i].ACTIVE == 0) continue;
      SCOPED_TRACE(where + ", module " + std::to_string(m));
      ASSERT_LT(i, 2u) << "active without a card";
      EXPECT_TRUE(mrz::holds_card(m));
      EXPECT_TRUE(card_in_use(i));
      EXPECT_TRUE(claim_lock_busy(i));
      EXPECT_FALSE(elsewhere_[i]);
    }
  }

  // Calls that reach a card when the module is this process's: each one
  // reaches only cards that this process holds.
  void expect_calls_reach_only_held_cards(const std::string& where) {
    MRZ_EEP_Def defines{};
    std::snprintf(defines.define1, sizeof defines.define1, "written");
    const std::function<void()> calls[] = {[] { MRZ_stop_scan(0); }, [] { MRZ_start_scan(1); },
                                           [&] { MRZ_write_eeprom_defines(0, &defines); },
                                           [] { MRZ_set_parameter(-1, MRZ_L1_POWER, 20.0f); }};
    for (const auto& call : calls) {
      const std::array<uint64_t, 2> before{accesses(0), accesses(1)};
      const std::array<bool, 2> was_running{running(0), running(1)};
      call();
      for (std::size_t c = 0; c < 2; ++c) {
        SCOPED_TRACE(where + ", card " + std::to_string(c));
        if (accesses(c) != before[c]) {
          EXPECT_TRUE(mrz::holds_card(static_cast<short>(c)));
          EXPECT_FALSE(elsewhere_[c]);
        }
        if (elsewhere_[c]) {
          EXPECT_EQ(running(c), was_running[c]);
        }
      }
    }
  }

  std::array<bool, 2> elsewhere_{};
};

// ---- MRZ_init: the returns before the file is read ---------------------------------

// Where the process stands when the call comes.
struct Before {
  const char* name;
  enum Kind {
    kHardware,                 // holds both cards, scans on card 0
    kSimulationAfterHardware,  // switched to simulation; another program then took both cards and scans on 0
    kSimulationFromTheStart,   // started in simulation; another program holds card 0 and scans
  } kind;
};
void PrintTo(const Before& b, std::ostream* os) { *os << b.name; }

struct FileReturn {
  const char* name;
  enum Kind { kText, kMissing, kDirectory, kFifo, kNoMemory } kind;
  std::string text;  // kText: the file
  short result;
};
void PrintTo(const FileReturn& r, std::ostream* os) { *os << r.name; }

class InitFileReturns : public StartUpReturns, public ::testing::WithParamInterface<std::tuple<Before, FileReturn>> {
 protected:
  void arrive(const Before& b) {
    int all[4] = {1, 1, 1, 1};
    switch (b.kind) {
      case Before::kHardware:
        ASSERT_EQ(init(kTwoModules), 0);
        ASSERT_EQ(MRZ_start_scan(0), 0);
        break;
      case Before::kSimulationAfterHardware:
        ASSERT_EQ(init(kTwoModules), 0);
        ASSERT_EQ(MRZ_set_mode(MRZ_MODE_SIMULATION, 0, all), MRZ_MODE_SIMULATION);
        held_and_scanning_elsewhere(0);
        held_and_scanning_elsewhere(1);
        break;
      case Before::kSimulationFromTheStart:
        ASSERT_EQ(init(kTwoSimulated), 0);
        held_and_scanning_elsewhere(0);
        break;
    }
  }

  std::string path_of(const FileReturn& r) {
    switch (r.kind) {
      case FileReturn::kText:
      case FileReturn::kNoMemory:
        return ini(r.text);
      case FileReturn::kMissing:
        return ini("") + ".missing";
      case FileReturn::kDirectory:
        return ::testing::TempDir();
      case FileReturn::kFifo: {
        const std::string fifo = ini("") + ".fifo";
        EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        files_.push_back(fifo);
        return fifo;
      }
    }
    return {};
  }
};

TEST_P(InitFileReturns, LeaveTheModeEveryModuleAndEveryCardAsTheyWere) {
  const testing_support::HangGuard hang;
  const auto& [before, file] = GetParam();
  start({card_with_serial(1001), card_with_serial(1002)});
  arrive(before);
  std::string path = path_of(file);
  const Snapshot was = snapshot();
  const std::array<uint64_t, 2> reached{accesses(0), accesses(1)};
  {
    const bool no_memory = file.kind == FileReturn::kNoMemory;
    const platform::fault::Armed armed(platform::fault::Point::kParameterSet, no_memory ? 1 : 0);
    EXPECT_EQ(MRZ_init(path.data()), file.result);
  }
  EXPECT_TRUE(snapshot() == was) << "the refused call changed the mode, a module or a card";
  EXPECT_EQ(accesses(0), reached[0]);
  EXPECT_EQ(accesses(1), reached[1]);
  expect_no_module_active_without_its_claim("after the refused MRZ_init");
  expect_calls_reach_only_held_cards("after the refused MRZ_init");
}

INSTANTIATE_TEST_SUITE_P(
    Returns, InitFileReturns,
    ::testing::Combine(
        ::testing::Values(Before{"Hardware", Before::kHardware},
                          Before{"SimulationAfterHardware", Before::kSimulationAfterHardware},
                          Before{"SimulationFromTheStart", Before::kSimulationFromTheStart}),
        ::testing::Values(
            FileReturn{"Missing", FileReturn::kMissing, "", MRZ_ERR_OPEN_INI},
            FileReturn{"Directory", FileReturn::kDirectory, "", MRZ_ERR_OPEN_INI},
            FileReturn{"Fifo", FileReturn::kFifo, "", MRZ_ERR_OPEN_INI},
            FileReturn{"NoMrz400Line", FileReturn::kText, "[MRZ_BASE]\nSIMULATION = 0\n", MRZ_ERR_INVALID_INI},
            FileReturn{"LineOf300Characters", FileReturn::kText,
                       std::string(kTwoModules) + std::string(300, 'x') + "\n", MRZ_ERR_READ_INI},
            FileReturn{"NoBaseSection", FileReturn::kText, "MRZ400\n[MRZ_MODULE1]\nACTIVE = 1\n", MRZ_ERR_OPEN_INI},
            FileReturn{"NoMemoryForTheParameterSets", FileReturn::kNoMemory, kTwoModules, MRZ_ERR_MEMORY})),
    [](const auto& info) { return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name; });

// ---- MRZ_init: the returns after the file is read ----------------------------------

// A good file changes the modules as it says; whatever it ends with, no
// module is active without its claim, and no card that another program
// holds is reached.
struct LaterReturn {
  const char* name;
  const char* file;
  bool held_elsewhere;  // another program holds both cards and scans on 0
  bool unidentified;    // the scan could not read card 1's serial number
  short result;
};
void PrintTo(const LaterReturn& r, std::ostream* os) { *os << r.name; }

class InitLaterReturns : public StartUpReturns, public ::testing::WithParamInterface<LaterReturn> {};

TEST_P(InitLaterReturns, LeaveNoModuleActiveWithoutItsClaim) {
  const LaterReturn& r = GetParam();
  start({card_with_serial(1001), card_with_serial(1002)}, r.unidentified);
  for (const char* first : {kTwoSimulated, kTwoModules}) {
    SCOPED_TRACE(first);
    if (!r.unidentified) {
      ASSERT_EQ(init(first), 0);
    }
    if (r.held_elsewhere) {
      int all[4] = {1, 1, 1, 1};
      MRZ_set_mode(MRZ_MODE_SIMULATION, 0, all);
      held_and_scanning_elsewhere(0);
      held_and_scanning_elsewhere(1);
    }
    const std::array<bool, 2> was_running{running(0), running(1)};
    const std::array<uint64_t, 2> reached{accesses(0), accesses(1)};
    EXPECT_EQ(init(r.file), r.result);
    for (std::size_t c = 0; c < 2; ++c) {
      if (!elsewhere_[c]) continue;
      EXPECT_EQ(accesses(c), reached[c]) << c;
      EXPECT_EQ(running(c), was_running[c]) << c;
      EXPECT_TRUE(card_in_use(c)) << c;
    }
    expect_no_module_active_without_its_claim("after MRZ_init");
    expect_calls_reach_only_held_cards("after MRZ_init");
    let_go_elsewhere();
    if (r.unidentified) break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Returns, InitLaterReturns,
    ::testing::Values(LaterReturn{"NoModuleActive", "MRZ400\n[MRZ_BASE]\n[MRZ_MODULE1]\nACTIVE = 0\n", false, false,
                                  MRZ_ERR_NO_ACTIVE},
                      LaterReturn{"EveryCardHeldElsewhere", kTwoModules, true, false, MRZ_ERR_NO_ACTIVE},
                      LaterReturn{"ACardNotIdentified", kTwoModules, false, true, MRZ_ERR_NO_ACTIVE},
                      LaterReturn{"Started", kTwoModules, false, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- MRZ_set_mode ------------------------------------------------------------------

struct ModeReturn {
  const char* name;
  enum Kind {
    kBeforeInit,     // no MRZ_init yet
    kNoArray,        // no in_use array
    kOtherMode,      // a mode other than 0 and 120
    kNothingAsked,   // into hardware, no module asked for
    kHeldElsewhere,  // into hardware; another program holds both cards and scans on 0
    kBusBusy,        // a release whose card bus another program keeps busy
    kNotIdentified,  // into hardware with a card the scan could not identify
    kSimulation,     // into simulation
  } kind;
  short result;
  bool refused_before_anything;  // nothing may change
};
void PrintTo(const ModeReturn& r, std::ostream* os) { *os << r.name; }

class SetModeReturns : public StartUpReturns, public ::testing::WithParamInterface<ModeReturn> {};

TEST_P(SetModeReturns, LeaveNoModuleActiveWithoutItsClaim) {
  const ModeReturn& r = GetParam();
  start({card_with_serial(1001), card_with_serial(1002)}, r.kind == ModeReturn::kNotIdentified);
  int all[4] = {1, 1, 1, 1}, none[4] = {0, 0, 0, 0}, second[4] = {0, 1, 0, 0};
  if (r.kind == ModeReturn::kNotIdentified) {
    ASSERT_EQ(init(kTwoModules), MRZ_ERR_NO_ACTIVE);
  } else if (r.kind != ModeReturn::kBeforeInit) {
    ASSERT_EQ(init(kTwoModules), 0);
    ASSERT_EQ(MRZ_start_scan(0), 0);
  }
  if (r.kind == ModeReturn::kHeldElsewhere) {
    ASSERT_EQ(MRZ_set_mode(MRZ_MODE_SIMULATION, 0, all), MRZ_MODE_SIMULATION);
    held_and_scanning_elsewhere(0);
    held_and_scanning_elsewhere(1);
  }
  if (r.kind == ModeReturn::kBusBusy) {
    mrz::set_card_lock_wait(0.05);
    ASSERT_GE(held_.emplace_back(hold_lock(0, "bus")), 0);
  }
  const Snapshot was = snapshot();
  const std::array<uint64_t, 2> reached{accesses(0), accesses(1)};
  short got = 0;
  switch (r.kind) {
    case ModeReturn::kNoArray:
      got = MRZ_set_mode(MRZ_MODE_HARDWARE, 0, nullptr);
      break;
    case ModeReturn::kOtherMode:
      got = MRZ_set_mode(5, 0, all);
      break;
    case ModeReturn::kNothingAsked:
      got = MRZ_set_mode(MRZ_MODE_HARDWARE, 0, none);
      break;
    case ModeReturn::kBusBusy:
      got = MRZ_set_mode(MRZ_MODE_HARDWARE, 0, second);
      break;
    case ModeReturn::kSimulation:
      got = MRZ_set_mode(MRZ_MODE_SIMULATION, 0, all);
      break;
    default:
      got = MRZ_set_mode(MRZ_MODE_HARDWARE, 0, all);
      break;
  }
  EXPECT_EQ(got, r.result);
  if (r.refused_before_anything) {
    EXPECT_TRUE(snapshot() == was) << "the refused call changed the mode, a module or a card";
    EXPECT_EQ(accesses(0), reached[0]);
    EXPECT_EQ(accesses(1), reached[1]);
  }
  for (std::size_t c = 0; c < 2; ++c) {
    if (elsewhere_[c]) {
      EXPECT_EQ(accesses(c), reached[c]) << c;
    }
  }
  end_elsewhere();  // the busy bus let go: the module checks may read the cards
  expect_no_module_active_without_its_claim("after MRZ_set_mode");
  expect_calls_reach_only_held_cards("after MRZ_set_mode");
}

INSTANTIATE_TEST_SUITE_P(
    Returns, SetModeReturns,
    ::testing::Values(ModeReturn{"BeforeInit", ModeReturn::kBeforeInit, MRZ_ERR_NOT_INIT, true},
                      ModeReturn{"NoArray", ModeReturn::kNoArray, MRZ_ERR_PARAMETER_VALUE, true},
                      ModeReturn{"OtherMode", ModeReturn::kOtherMode, MRZ_ERR_PARAMETER_VALUE, true},
                      ModeReturn{"NothingAsked", ModeReturn::kNothingAsked, MRZ_ERR_NO_ACTIVE, false},
                      ModeReturn{"CardsHeldElsewhere", ModeReturn::kHeldElsewhere, MRZ_ERR_NO_ACTIVE, false},
                      ModeReturn{"ReleaseOnABusyBus", ModeReturn::kBusBusy, MRZ_ERR_WINDRIVER, false},
                      ModeReturn{"ACardNotIdentified", ModeReturn::kNotIdentified, MRZ_ERR_NO_ACTIVE, false},
                      ModeReturn{"Simulation", ModeReturn::kSimulation, MRZ_MODE_SIMULATION, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// Seeded random sequences of the library's calls on emulated cards that
// another program shares (mrz_client on the shared library, claiming and
// scanning cards at times of its own): start-ups from good files in hardware
// and simulation mode and from files that are refused, mode switches, closes
// and every exported call on any module, in any order. One rule is checked
// at every access that this process makes to a card's registers or memories
// (an EEPROM is read and written through the registers): the process holds
// the card's claim lock at that moment, as the kernel granted it.
//
// The library runs in this process, attached as the shared library is when
// it is loaded: its card scan, which reads every card's serial number to
// number them, comes before the sequences. The lock calls of this process
// are counted through link-time wraps of flock and close (see
// CMakeLists.txt); the accesses through the emulated bus's observer.
//
// CI runs a fixed set of seeds, each for a bounded number of steps, within a
// bound of time that the first seed is not held to: however slow the
// machine, one whole sequence is checked. MRZ_CLAIM_SEQUENCE_SEEDS (how
// many seeds, from 1) and MRZ_CLAIM_SEQUENCE_SECONDS run it longer.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "mrz400.h"
#include "scanner/lifecycle.h"
#include "scanner/state.h"
#include "tests/scanner/export_calls.h"
#include "tests/scanner/process_races.h"

// ---- This process's flock locks, as the kernel granted them ------------------------

namespace {

struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator<(const FileId& o) const { return device != o.device ? device < o.device : inode < o.inode; }
  bool operator==(const FileId& o) const { return device == o.device && inode == o.inode; }
};

std::mutex g_locks_mutex;
std::map<int, FileId> g_locked;  // open file -> the file it holds an exclusive lock on

}  // namespace

extern "C" {
int __real_flock(int fd, int operation);
int __real_close(int fd);

int __wrap_flock(int fd, int operation) {
  const int r = __real_flock(fd, operation);
  if (r == 0) {
    const std::lock_guard lock(g_locks_mutex);
    struct stat st {};
    if ((operation & LOCK_EX) != 0 && fstat(fd, &st) == 0) {
      g_locked[fd] = FileId{st.st_dev, st.st_ino};
    } else if ((operation & (LOCK_UN | LOCK_SH)) != 0) {
      g_locked.erase(fd);
    }
  }
  return r;
}

int __wrap_close(int fd) {
  {
    const std::lock_guard lock(g_locks_mutex);
    g_locked.erase(fd);
  }
  return __real_close(fd);
}
}

namespace {

bool locked_here(const FileId& file) {
  const std::lock_guard lock(g_locks_mutex);
  for (const auto& [fd, id] : g_locked)
    if (id == file) return true;
  return false;
}

using mrz_test::Client;
using mrz_test::SharedCards;

constexpr std::size_t kCards = 3;  // serials 1001, 1002, 1003: modules 0, 1, 2; module 3 has none
constexpr const char* kThreeCards = "inline:card serial=1001; card serial=1002; card serial=1003";

int env_number(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

// An initialisation file with the modules of `mask` (bits 0..3) active.
std::string module_file(int simulation, unsigned mask) {
  std::string text = "MRZ400\n[MRZ_BASE]\nSIMULATION = " + std::to_string(simulation) + "\n";
  for (int m = 0; m < 4; ++m)
    text += "[MRZ_MODULE" + std::to_string(m + 1) + "]\nACTIVE = " + std::to_string((mask >> m) & 1) + "\n";
  return text;
}

class Sequence {
 public:
  Sequence(SharedCards& cards, Client& other, uint32_t seed) : cards_(cards), other_(other), random_(seed) {
    for (std::size_t c = 0; c < kCards; ++c) {
      struct stat st {};
      EXPECT_EQ(stat(cards.lock_file(c, "claim").c_str(), &st), 0);
      claim_files_[c] = FileId{st.st_dev, st.st_ino};
    }
    scratch_ = mrz_test::temp_path("sequence_" + std::to_string(seed));
    std::remove(scratch_.c_str());
    ::mkdir(scratch_.c_str(), 0700);
    fifo_ = scratch_ + "/fifo.ini";
    ::mkfifo(fifo_.c_str(), 0600);
    write("no_mrz400.ini", "[MRZ_BASE]\nSIMULATION = 0\n[MRZ_MODULE1]\nACTIVE = 1\n");
    write("long_line.ini", module_file(0, 1) + std::string(300, 'x') + "\n");
    write("no_base.ini", "MRZ400\n[MRZ_MODULE1]\nACTIVE = 1\n");
    calls_ = mrz_test::export_calls([](const char* name) { return dlsym(RTLD_DEFAULT, name); });
    for (const auto& [name, call] : calls_) names_.push_back(name);
  }
  ~Sequence() {
    for (const char* name : {"good.ini", "other.ini", "no_mrz400.ini", "long_line.ini", "no_base.ini", "fifo.ini"})
      std::remove((scratch_ + "/" + name).c_str());
    ::rmdir(scratch_.c_str());
  }

  // The observer of this process's card accesses: each one is checked.
  void observe(std::size_t card) {
    ++observed_;
    if (card < kCards && locked_here(claim_files_[card])) return;
    if (violations_.size() < 20) violations_.push_back("card " + std::to_string(card) + " at step " + step_);
  }

  void run(int steps, std::chrono::steady_clock::time_point deadline) {
    for (int i = 0; i < steps && std::chrono::steady_clock::now() < deadline; ++i) {
      if (pick(100) < 15)
        other_step();
      else
        own_step();
      log_.push_back(step_);
    }
  }

  const std::vector<std::string>& violations() const { return violations_; }
  uint64_t observed() const { return observed_; }
  const std::vector<std::string>& log() const { return log_; }

 private:
  uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(random_); }

  void write(const std::string& name, const std::string& text) { std::ofstream(scratch_ + "/" + name) << text; }

  std::string file(const std::string& name, const std::string& text) {
    write(name, text);
    return scratch_ + "/" + name;
  }

  // The modules the other program holds now.
  unsigned others_modules() {
    unsigned held = 0;
    for (int m = 0; m < 4; ++m) {
      const std::string info = other_.ask("info " + std::to_string(m));
      if (mrz_test::word(info, 2) == "1") held |= 1u << m;
    }
    return held;
  }

  void own_step() {
    const uint32_t kind = pick(100);
    short result = 0;
    if (kind < 12) {
      const unsigned mask = pick(16);
      const int simulation = pick(3) == 0 ? 120 : 0;
      std::string path = file("good.ini", module_file(simulation, mask));
      step_ = "MRZ_init(" + std::to_string(simulation) + ", modules " + std::to_string(mask) + ")";
      result = MRZ_init(path.data());
    } else if (kind < 25) {
      static const char* const kRefused[] = {"missing.ini",   "fifo.ini",      "",
                                             "no_mrz400.ini", "long_line.ini", "no_base.ini"};
      const char* name = kRefused[pick(6)];
      std::string path = scratch_ + "/" + name;
      step_ = std::string("MRZ_init(refused ") + (name[0] != '\0' ? name : "directory") + ")";
      result = MRZ_init(path.data());
    } else if (kind < 27) {
      step_ = "MRZ_init(NULL)";
      result = MRZ_init(nullptr);
    } else if (kind < 40) {
      const short mode = pick(2) == 0 ? MRZ_MODE_HARDWARE : MRZ_MODE_SIMULATION;
      const unsigned mask = pick(16);
      // A take-over only of cards that no running program holds: a card
      // taken from a running program is driven by both, as the take-over
      // means.
      const short force = pick(3) == 0 && (mask & others_modules()) == 0 ? 1 : 0;
      int want[4];
      for (int m = 0; m < 4; ++m) want[m] = static_cast<int>((mask >> m) & 1);
      step_ = "MRZ_set_mode(" + std::to_string(mode) + ", " + std::to_string(force) + ", modules " +
              std::to_string(mask) + ")";
      result = MRZ_set_mode(mode, force, want);
    } else if (kind < 43) {
      step_ = "MRZ_close";
      result = MRZ_close();
    } else {
      const std::string& name = names_[pick(static_cast<uint32_t>(names_.size()))];
      short number = static_cast<short>(static_cast<int>(pick(6)) - 1);  // module -1..4
      if (name.find("set_mode") != std::string::npos) number = pick(2) == 0 ? 0 : 120;
      step_ = name + "(" + std::to_string(number) + ")";
      step_ += " -> " + calls_.at(name)(number);
      return;
    }
    step_ += " -> " + std::to_string(result);
  }

  // The other program claims cards (MRZ_init or MRZ_set_mode without
  // take-over), starts and stops scans, and lets its cards go.
  void other_step() {
    const uint32_t kind = pick(4);
    std::string command;
    if (kind == 0) {
      command = "init " + file("other.ini", module_file(0, 1 + pick(7)));
    } else if (kind == 1) {
      const unsigned mask = pick(16);
      command = "setmode 0 0";
      for (int m = 0; m < 4; ++m) command += " " + std::to_string((mask >> m) & 1);
    } else if (kind == 2) {
      command = std::string(pick(2) == 0 ? "start " : "stop ") + std::to_string(pick(3));
    } else {
      command = "close";
    }
    step_ = "other: " + command;
    step_ += " -> " + other_.ask(command);
  }

  SharedCards& cards_;
  Client& other_;
  std::mt19937 random_;
  std::array<FileId, kCards> claim_files_{};
  std::string scratch_, fifo_;
  mrz_test::ExportCalls calls_;
  std::vector<std::string> names_;
  std::string step_ = "start";
  std::vector<std::string> violations_, log_;
  uint64_t observed_ = 0;
};

TEST(ClaimSequences, NoAccessReachesACardWhoseClaimThisProcessDoesNotHold) {
  const int seeds = env_number("MRZ_CLAIM_SEQUENCE_SEEDS", 10);
  const int seconds = env_number("MRZ_CLAIM_SEQUENCE_SECONDS", 20);
  constexpr int kSteps = 50;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int ran = 0;
  uint64_t accesses = 0;
  for (uint32_t seed = 1;
       seed <= static_cast<uint32_t>(seeds) && (seed == 1 || std::chrono::steady_clock::now() < deadline); ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    SharedCards cards("sequence_" + std::to_string(seed), kThreeCards);
    ::setenv("MRZ_LOCK_DIR", cards.locks().c_str(), 1);
    mrz::reset_library_state();
    cards.bus()->install();
    mrz::mrz_attach();
    {
      Client other(cards.env());
      Sequence sequence(cards, other, seed);
      cards.bus()->observe_accesses([&](std::size_t card) { sequence.observe(card); });
      sequence.run(kSteps, seed == 1 ? std::chrono::steady_clock::time_point::max() : deadline);
      cards.bus()->observe_accesses({});
      EXPECT_TRUE(sequence.violations().empty()) << [&] {
        std::string text = "accesses without the card's claim:\n";
        for (const std::string& v : sequence.violations()) text += "  " + v + "\n";
        text += "the sequence:\n";
        for (const std::string& s : sequence.log()) text += "  " + s + "\n";
        return text;
      }();
      ran += static_cast<int>(sequence.log().size());
      accesses += sequence.observed();
      if (std::getenv("MRZ_CLAIM_SEQUENCE_LOG") != nullptr)
        for (const std::string& step : sequence.log()) std::printf("%u: %s\n", seed, step.c_str());
      MRZ_close();
      EXPECT_EQ(other.finish(), 0);
    }
    mrz::mrz_detach();
    emu::Bus::uninstall();
    mrz::reset_library_state();
  }
  // The sequences reached the cards they held: the observer saw them.
  EXPECT_GT(accesses, 0u);
  std::printf("%d steps of random sequences, %llu card accesses checked\n", ran,
              static_cast<unsigned long long>(accesses));
}

}  // namespace

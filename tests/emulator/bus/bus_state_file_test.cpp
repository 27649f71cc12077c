// The shared state file as a process meets it: nothing of a damaged one is
// trusted (it is refused with its reason, never hung on or run), and
// creating cards leaves the memory nobody touched untouched.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "emulator/bus/bus.h"
#include "emulator/bus/bus_impl.h"
#include "emulator/bus/environment.h"
#include "tests/build_program.h"
#include "tests/emulator/bus/run_command.h"

namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::vector<uint8_t> bytes;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    uint8_t buffer[65536];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(f);
  }
  return bytes;
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::fclose(f);
}

// Pages of [p, p + bytes) the process has in memory.
size_t ResidentPages(const void* p, size_t bytes) {
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t first = (reinterpret_cast<uintptr_t>(p) + page - 1) / page * page;
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) / page * page;
  std::vector<unsigned char> in(static_cast<size_t>((end - first) / page));
  if (mincore(reinterpret_cast<void*>(first), end - first, in.data()) != 0) return ~size_t{0};
  size_t n = 0;
  for (unsigned char c : in) n += c & 1u;
  return n;
}

// A card of each model family in a state file.
emu::BusSpec ThreeModels() {
  emu::BusSpec spec;
  spec.cards.push_back(emu::CardSpec{});
  spec.cards.push_back(emu::plx_card(emu::PlxChip::P9054));
  spec.cards.push_back(emu::xil_dma_card());
  return spec;
}

class StateFile : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    base_ = "/dev/shm/mrz_state_file_test_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
    unlink(base_.c_str());
  }
  void TearDown() override {
    for (const std::string& p : made_) unlink(p.c_str());
  }
  std::string Path(const std::string& name) {
    made_.push_back(base_ + "_" + name);
    unlink(made_.back().c_str());
    return made_.back();
  }
  std::string base_;
  std::vector<std::string> made_;
};

TEST_F(StateFile, CreatingCardsLeavesTheirMemoryUntouched) {
  const size_t curve_pages = emu::kCurveMemSize / static_cast<size_t>(sysconf(_SC_PAGESIZE));
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "state file" : "private");
    emu::BusSpec spec;
    spec.cards.assign(4, emu::CardSpec{});
    spec.cards[3].options.curve_fill = 0xA5;  // a fill is written: every page is there
    std::string error;
    std::shared_ptr<emu::Bus> bus =
        shared ? emu::Bus::create_shared(spec, Path("untouched"), &error) : emu::Bus::create(spec, &error);
    ASSERT_TRUE(bus) << error;
    for (size_t card = 0; card < 4; ++card) {
      size_t resident = 0;
      bus->with_card(card, [&](emu::Mrz400State& st) { resident = ResidentPages(st.curve, sizeof st.curve); });
      EXPECT_EQ(resident, card == 3 ? curve_pages - 1 : 0u) << card;
    }
    // The memory reads as the power-on state all the same.
    EXPECT_EQ(bus->read_register(0, emu::kRegVersion), 0x0203);
    bus->with_card(0, [&](emu::Mrz400State& st) { EXPECT_EQ(st.curve[emu::kCurveMemSize - 1], 0); });
  }
}

// A damaged or foreign file: refused with the reason, at once or after a
// bounded wait for its lock; the sound original still attaches.
TEST_F(StateFile, DamagedFilesAreRefusedWithTheirReason) {
  const std::string original = Path("original");
  std::string error;
  std::shared_ptr<emu::Bus> bus = emu::Bus::create_shared(ThreeModels(), original, &error);
  ASSERT_TRUE(bus) << error;
  const std::vector<uint8_t> sound = ReadFile(original);
  ASSERT_FALSE(sound.empty());
  // Where card i's identity sits in the file.
  auto identity_at = [&](size_t card) {
    const emu::CardIdentity id = bus->identity(card);
    const void* at = memmem(sound.data(), sound.size(), &id, sizeof id);
    EXPECT_NE(at, nullptr);
    return at == nullptr ? 0 : static_cast<size_t>(static_cast<const uint8_t*>(at) - sound.data());
  };
  auto put32 = [](std::vector<uint8_t>& f, size_t at, uint32_t v) { std::memcpy(f.data() + at, &v, 4); };
  auto put64 = [](std::vector<uint8_t>& f, size_t at, uint64_t v) { std::memcpy(f.data() + at, &v, 8); };
  const size_t card0 = identity_at(0);

  struct Damage {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> bytes;  // on the file's bytes
    std::function<void(emu::Bus&)> state;              // on the attached copy's cards
    const char* reason;
  };
  const Damage cases[] = {
      {"magic", [](auto& f) { f[0] = 'X'; }, nullptr, "is not an emulated bus state file"},
      {"layout", [&](auto& f) { put32(f, 8, 5); }, nullptr, "refused: wrong layout version"},
      {"card count", [&](auto& f) { put32(f, 12, 9); }, nullptr, "refused: wrong card count"},
      {"cut short", [](auto& f) { f.resize(f.size() / 2); }, nullptr, "refused: wrong file size"},
      {"cut into the header", [](auto& f) { f.resize(100); }, nullptr, "refused: a truncated file"},
      {"model", [&](auto& f) { put32(f, card0 + offsetof(emu::CardIdentity, model), 99); }, nullptr,
       "refused: card 0: wrong card model"},
      {"spaces", [&](auto& f) { put32(f, card0 + offsetof(emu::CardIdentity, num_spaces), 6); }, nullptr,
       "refused: card 0: wrong number of address spaces"},
      {"space size", [&](auto& f) { put64(f, card0 + offsetof(emu::CardIdentity, space_size) + 8, uint64_t{1} << 30); },
       nullptr, "refused: card 0: wrong address space sizes"},
      {"two-wire counter", nullptr,
       [](emu::Bus& b) { b.with_card(0, [](emu::Mrz400State& st) { st.card_bus.slaves[0].counter = 0xFFFF; }); },
       "refused: card 0: wrong card bus slaves"},
      {"box register counter", nullptr,
       [](emu::Bus& b) { b.with_card(0, [](emu::Mrz400State& st) { st.box_bus.slaves[0].counter = 8; }); },
       "refused: card 0: wrong box bus slaves"},
      {"EEPROM words", nullptr,
       [](emu::Bus& b) { b.with_bridge(1, [](emu::PlxBridgeState& st, uint8_t*) { st.eeprom.words = 4096; }); },
       "refused: card 1: wrong serial EEPROM geometry"},
      {"EEPROM address", nullptr,
       [](emu::Bus& b) {
         b.with_bridge(1, [](emu::PlxBridgeState& st, uint8_t*) { st.eeprom.current.address = 300; });
       },
       "refused: card 1: wrong serial EEPROM address"},
      {"local spaces", nullptr,
       [](emu::Bus& b) { b.with_bridge(1, [](emu::PlxBridgeState& st, uint8_t*) { st.num_local = 3; }); },
       "refused: card 1: wrong local space count"},
      {"FIFO entries", nullptr,
       [](emu::Bus& b) { b.with_xil(2, [](emu::XilDmaState& st, uint8_t*) { st.entries[1] = 513; }); },
       "refused: card 2: wrong FIFO entries"},
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.what);
    const std::string copy = Path(d.what);
    std::vector<uint8_t> bytes = sound;
    if (d.bytes) d.bytes(bytes);
    WriteFile(copy, bytes);
    if (d.state) {
      std::shared_ptr<emu::Bus> sound_copy = emu::Bus::attach(copy, &error);
      ASSERT_TRUE(sound_copy) << error;
      d.state(*sound_copy);
    }
    error.clear();
    EXPECT_FALSE(emu::Bus::attach(copy, &error, 100ms));
    EXPECT_NE(error.find(d.reason), std::string::npos) << error;
    EXPECT_NE(error.find(copy), std::string::npos) << error;
  }
  EXPECT_TRUE(emu::Bus::attach(original, &error)) << error;
}

// Another process attaches to `path`, takes the bus lock, copies the file to
// `copy` (when given) and ends with the lock held; its process id.
pid_t DieHoldingTheLock(const std::string& path, const std::string& copy) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::shared_ptr<emu::Bus> other = emu::Bus::attach(path, nullptr);
    if (!other) _exit(1);
    other->lock_and_abandon();
    if (!copy.empty()) {
      const std::vector<uint8_t> bytes = ReadFile(path);
      FILE* f = std::fopen(copy.c_str(), "wb");
      if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) _exit(2);
      std::fclose(f);
    }
    _exit(0);
  }
  int status = -1;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return pid;
}

// A copy taken while another process held the bus lock names a holder that
// will never let go: after a bounded wait the file is refused.
TEST_F(StateFile, AForeignLockWordIsRefusedAfterABoundedWait) {
  const std::string original = Path("locked");
  const std::string copy = Path("copy");
  std::string error;
  ASSERT_TRUE(emu::Bus::create_shared(ThreeModels(), original, &error)) << error;
  const pid_t pid = DieHoldingTheLock(original, copy);
  EXPECT_FALSE(emu::Bus::attach(copy, &error, 200ms));
  EXPECT_NE(error.find("refused: the bus lock stayed held for 200 ms by thread " + std::to_string(pid) +
                       ", which does not exist"),
            std::string::npos)
      << error;
}

// A holder that lives is a process using the bus: the attach waits for it
// past its wait, however long a busy machine keeps the holder from letting
// go. Here a thread of this process holds the lock for three waits.
TEST_F(StateFile, ALiveHoldersLockIsWaitedForPastTheWait) {
  const std::string path = Path("live_holder");
  std::string error;
  std::shared_ptr<emu::Bus> holder = emu::Bus::create_shared(ThreeModels(), path, &error);
  ASSERT_TRUE(holder) << error;
  constexpr auto kWait = std::chrono::milliseconds(500);
  std::atomic<bool> held{false};
  std::atomic<int64_t> attach_began_ns{0};
  std::thread holding([&] {
    holder->with_card(0, [&](emu::Mrz400State&) {
      held = true;
      // Lets go three waits after the attach began.
      while (attach_began_ns == 0 || std::chrono::steady_clock::now().time_since_epoch().count() <
                                         attach_began_ns + 3 * kWait.count() * 1'000'000)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  });
  while (!held) std::this_thread::yield();
  attach_began_ns = std::chrono::steady_clock::now().time_since_epoch().count();
  std::shared_ptr<emu::Bus> bus = emu::Bus::attach(path, &error, kWait);
  holding.join();
  EXPECT_TRUE(bus) << error;
}

// A held lock word that names no holder (the holder let go of it at the
// moment a round of the wait ran out, or a file names none) is not a holder
// that does not exist: the attach goes on waiting, every round.
TEST_F(StateFile, AHeldLockWithoutANamedHolderIsWaitedForEveryRound) {
  const std::string original = Path("unnamed");
  const std::string copy = Path("unnamed_copy");
  std::string error;
  ASSERT_TRUE(emu::Bus::create_shared(ThreeModels(), original, &error)) << error;
  DieHoldingTheLock(original, copy);
  std::vector<uint8_t> bytes = ReadFile(copy);
  const size_t owner = offsetof(emu::Header, mutex) + offsetof(pthread_mutex_t, __data.__owner);
  ASSERT_LE(owner + sizeof(int), bytes.size());
  std::memset(bytes.data() + owner, 0, sizeof(int));
  WriteFile(copy, bytes);
  EXPECT_FALSE(emu::Bus::attach(copy, &error, 10ms));
  EXPECT_NE(error.find("refused: the bus lock stayed held for 300 ms"), std::string::npos) << error;
}

// The lock of a holder that died is taken over at the attach (this needs the
// kernel's robust lock lists, which qemu's user mode does not keep).
TEST_F(StateFile, ADeadHoldersLockIsTakenOverAtTheAttach) {
  const std::string path = Path("dead_holder");
  std::string error;
  ASSERT_TRUE(emu::Bus::create_shared(ThreeModels(), path, &error)) << error;
  DieHoldingTheLock(path, "");
  std::shared_ptr<emu::Bus> bus = emu::Bus::attach(path, &error);
  ASSERT_TRUE(bus) << error;
  EXPECT_EQ(bus->lock_recoveries(), 1u);
}

// The environment's damaged file: no cards, the reason given, and the file
// left as it is (never created over, though a description is given).
TEST_F(StateFile, FromTheEnvironmentADamagedFileGivesNoBusAndSaysWhy) {
  const std::string path = Path("environment");
  std::string error;
  ASSERT_TRUE(emu::Bus::create_shared(ThreeModels(), path, &error)) << error;
  std::vector<uint8_t> bytes = ReadFile(path);
  bytes.resize(bytes.size() - 4096);
  WriteFile(path, bytes);
  setenv("MRZ_EMU_STATE", path.c_str(), 1);
  setenv("MRZ_EMU_BUS", "inline:card serial=1", 1);
  std::string why;
  std::shared_ptr<platform::kit::Backend> backend = emu::backend_method().create(&why);
  unsetenv("MRZ_EMU_STATE");
  unsetenv("MRZ_EMU_BUS");
  EXPECT_FALSE(backend);
  EXPECT_EQ(why, "emulated bus state file " + path + " refused: wrong file size (a truncated file)");
  EXPECT_EQ(ReadFile(path), bytes);
}

// A file system too small for the state (64 KiB, one card needs megabytes):
// the creation says "no space" and leaves no file, whether mrzemu creates it
// or a process from its environment. A sparse file left there would kill the
// first process that touches a page past the free space, with SIGBUS.
class SmallFileSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "mrz_small_fs_" + std::to_string(getpid());
    rmdir(dir_.c_str());
    ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0) << std::strerror(errno);
    if (mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=64k") != 0) {
      const int why = errno;
      rmdir(dir_.c_str());
      dir_.clear();
      GTEST_SKIP() << "no small tmpfs can be mounted here: " << std::strerror(why);
    }
  }
  void TearDown() override {
    if (dir_.empty()) return;
    umount2(dir_.c_str(), MNT_DETACH);
    rmdir(dir_.c_str());
  }
  std::string dir_;
};

TEST_F(SmallFileSystem, AStateFileThatDoesNotFitIsRefusedAtItsCreation) {
  const std::string path = dir_ + "/state";
  const auto says_no_space = [&](const std::string& text) {
    return text.find("no space for " + path + ": the bus state needs ") != std::string::npos &&
           text.find(" bytes on its file system") != std::string::npos;
  };
  const std::string tool = testing_support::program_command(MRZEMU_PATH);
  const std::string out = run_command(tool + " create " + path + " 'inline:card serial=1' 2>&1");
  EXPECT_TRUE(says_no_space(out)) << out;
  EXPECT_NE(out.find("[failed]"), std::string::npos) << out;
  struct stat st {};
  EXPECT_NE(stat(path.c_str(), &st), 0);

  setenv("MRZ_EMU_STATE", path.c_str(), 1);
  setenv("MRZ_EMU_BUS", "inline:card serial=1", 1);
  std::string why;
  std::shared_ptr<platform::kit::Backend> backend = emu::backend_method().create(&why);
  unsetenv("MRZ_EMU_STATE");
  unsetenv("MRZ_EMU_BUS");
  EXPECT_FALSE(backend);
  EXPECT_TRUE(says_no_space(why)) << why;
  EXPECT_NE(stat(path.c_str(), &st), 0);
}

}  // namespace

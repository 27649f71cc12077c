// Emulated cards: creating a bus of four MRZ-400 cards in private memory and
// in a shared state file, as a test or the library's load does it, and
// MRZ_init on such a bus.
//
// Creation: the floor is what a single card's curve memory costs when every
// page of it is touched once: creation should cost far less than four of
// those.
//
// MRZ_init of four cards (hardware mode, virtual clock): each iteration is
// timed beside its floor, the same number of register reads as the
// MRZ_init made on the four cards (the emulator counts them), straight
// through the register access, without the card locks. Counters: floor_us,
// ratio (MRZ_init / floor), register_accesses, and the system calls of the
// card locks per MRZ_init: getpid_calls and flock_calls. They are counted
// by wrapping the two functions at link time (--wrap, see CMakeLists.txt):
// every call the library's code makes goes through the counters below.
// Short calls on a card are timed the same way (BM_ShortCallsOnACard).
#include <benchmark/benchmark.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "benchmarks/bench_timing.h"
#include "emulator/bus/bus.h"
#include "emulator/models/mrz400.h"
#include "mrz400.h"
#include "platform/runtime/clock.h"
#include "scanner/registers.h"
#include "scanner/register_map.h"
#include "scanner/state.h"

namespace {
uint64_t g_getpid_calls = 0;
uint64_t g_flock_calls = 0;
}  // namespace

// The link-time wraps of getpid and flock.
extern "C" {
pid_t __real_getpid();
int __real_flock(int fd, int operation);
pid_t __wrap_getpid() {
  ++g_getpid_calls;
  return __real_getpid();
}
int __wrap_flock(int fd, int operation) {
  ++g_flock_calls;
  return __real_flock(fd, operation);
}
}

namespace {

emu::BusSpec four_cards() {
  emu::BusSpec spec;
  spec.cards.assign(4, emu::CardSpec{});
  return spec;
}

// Floor: fresh anonymous memory of one curve memory, every page written.
void BM_FloorTouchOneCurveMemory(benchmark::State& state) {
  for (auto _ : state) {
    void* p = mmap(nullptr, emu::kCurveMemSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      state.SkipWithError("mmap failed");
      return;
    }
    std::memset(p, 0, emu::kCurveMemSize);
    benchmark::DoNotOptimize(p);
    munmap(p, emu::kCurveMemSize);
  }
}
BENCHMARK(BM_FloorTouchOneCurveMemory)->Unit(benchmark::kMicrosecond);

void BM_CreateFourCardsPrivate(benchmark::State& state) {
  const emu::BusSpec spec = four_cards();
  for (auto _ : state) {
    std::shared_ptr<emu::Bus> bus = emu::Bus::create(spec);
    if (!bus) {
      state.SkipWithError("bus not created");
      return;
    }
    benchmark::DoNotOptimize(bus.get());
  }
}
BENCHMARK(BM_CreateFourCardsPrivate)->Unit(benchmark::kMicrosecond);

void BM_CreateFourCardsShared(benchmark::State& state) {
  const emu::BusSpec spec = four_cards();
  const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  const std::string path = std::string(dir) + "/mrz_bench_" + std::to_string(getpid());
  for (auto _ : state) {
    std::shared_ptr<emu::Bus> bus = emu::Bus::create_shared(spec, path);
    if (!bus) {
      state.SkipWithError("shared bus not created");
      return;
    }
    benchmark::DoNotOptimize(bus.get());
    state.PauseTiming();
    bus.reset();
    std::remove(path.c_str());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CreateFourCardsShared)->Unit(benchmark::kMicrosecond);

// Register reads and writes the cards of the bus have counted so far.
uint64_t register_accesses(emu::Bus& bus) {
  uint64_t n = 0;
  for (std::size_t card = 0; card < 4; ++card) {
    bus.with_card(card, [&](emu::Mrz400State& st) {
      for (std::size_t r = 0; r < emu::kRegisterCount; ++r) n += st.counters.reg_reads[r] + st.counters.reg_writes[r];
    });
  }
  return n;
}

void BM_InitFourCards(benchmark::State& state) {
  const platform::clock::VirtualScope clock;
  mrz::reset_library_state();
  std::shared_ptr<emu::Bus> bus = emu::Bus::create(four_cards());
  if (!bus) {
    state.SkipWithError("bus not created");
    return;
  }
  bus->install();
  const std::string ini = "/tmp/mrz_bench_init_" + std::to_string(getpid()) + ".ini";
  std::ofstream(ini) << "MRZ400\n[MRZ_BASE]\nSIMULATION = 0\n[MRZ_MODULE1]\nACTIVE = 1\n[MRZ_MODULE2]\nACTIVE = 1\n"
                        "[MRZ_MODULE3]\nACTIVE = 1\n[MRZ_MODULE4]\nACTIVE = 1\n";
  std::string path = ini;
  // The first call scans the cards; the timed ones open them again.
  if (MRZ_init(path.data()) != 0 || mrz::state().active_modules != 4) {
    state.SkipWithError("MRZ_init does not take the four cards");
  } else {
    double total = 0, floor = 0;
    uint64_t accesses = 0, getpids = 0, flocks = 0;
    for (auto _ : state) {
      const uint64_t a0 = register_accesses(*bus), g0 = g_getpid_calls, f0 = g_flock_calls;
      short r = 0;
      const double t = mrz_bench::seconds([&] { r = MRZ_init(path.data()); });
      getpids += g_getpid_calls - g0;
      flocks += g_flock_calls - f0;
      const uint64_t n = register_accesses(*bus) - a0;
      accesses += n;
      if (r != 0) state.SkipWithError("MRZ_init failed");
      floor += mrz_bench::seconds([&] {
        for (uint64_t k = 0; k < n; ++k) benchmark::DoNotOptimize(mrz::mrz_rd_word(0, mrz::REG_STATUS));
      });
      total += t;
      state.SetIterationTime(t);
    }
    const auto calls = static_cast<double>(state.iterations());
    state.counters["floor_us"] = floor / calls * 1e6;
    state.counters["ratio"] = total / floor;
    state.counters["register_accesses"] = static_cast<double>(accesses) / calls;
    state.counters["getpid_calls"] = static_cast<double>(getpids) / calls;
    state.counters["flock_calls"] = static_cast<double>(flocks) / calls;
  }
  MRZ_close();
  emu::Bus::uninstall();
  mrz::reset_library_state();
  std::remove(ini.c_str());
}
BENCHMARK(BM_InitFourCards)->UseManualTime()->Unit(benchmark::kMillisecond);

// Short calls on a card a module holds: MRZ_set_parameter of LASERS_ACTIVE
// (a read-modify-write of two registers) and MRZ_get_parameter (no card
// access), each run 1000 times beside a floor of as many plain register
// reads as the set made. What every call pays on entry (the ownership
// question, the call count that the end of the program waits for) shows in
// the ratios; getpid_calls per call.
void BM_ShortCallsOnACard(benchmark::State& state) {
  const platform::clock::VirtualScope clock;
  mrz::reset_library_state();
  emu::BusSpec spec;
  spec.cards.assign(1, emu::CardSpec{});
  std::shared_ptr<emu::Bus> bus = emu::Bus::create(spec);
  if (!bus) {
    state.SkipWithError("bus not created");
    return;
  }
  bus->install();
  const std::string ini = "/tmp/mrz_bench_short_" + std::to_string(getpid()) + ".ini";
  std::ofstream(ini) << "MRZ400\n[MRZ_BASE]\nSIMULATION = 0\n[MRZ_MODULE1]\nACTIVE = 1\n";
  std::string path = ini;
  if (MRZ_init(path.data()) != 0) {
    state.SkipWithError("MRZ_init does not take the card");
  } else {
    constexpr int kCalls = 1000;
    double set_total = 0, get_total = 0, floor = 0;
    uint64_t getpids = 0, accesses = 0;
    for (auto _ : state) {
      const uint64_t a0 = register_accesses(*bus), g0 = g_getpid_calls;
      const double set = mrz_bench::seconds([&] {
        for (int k = 0; k < kCalls; ++k) benchmark::DoNotOptimize(MRZ_set_parameter(0, MRZ_LASERS_ACTIVE, 3.0f));
      });
      const uint64_t n = register_accesses(*bus) - a0;
      const double get = mrz_bench::seconds([&] {
        float v = 0;
        for (int k = 0; k < kCalls; ++k) benchmark::DoNotOptimize(MRZ_get_parameter(0, MRZ_ZOOM_FACTOR, &v));
      });
      getpids += g_getpid_calls - g0;
      accesses += n;
      floor += mrz_bench::seconds([&] {
        for (uint64_t k = 0; k < n; ++k) benchmark::DoNotOptimize(mrz::mrz_rd_word(0, mrz::REG_STATUS));
      });
      set_total += set;
      get_total += get;
      state.SetIterationTime(set + get);
    }
    const auto calls = static_cast<double>(state.iterations()) * 2 * kCalls;
    state.counters["set_ns"] = set_total / (calls / 2) * 1e9;
    state.counters["get_ns"] = get_total / (calls / 2) * 1e9;
    state.counters["floor_ns"] = floor / (calls / 2) * 1e9;
    state.counters["set_ratio"] = set_total / floor;
    state.counters["register_accesses"] = static_cast<double>(accesses) / (calls / 2);
    state.counters["getpid_calls"] = static_cast<double>(getpids) / calls;
  }
  MRZ_close();
  emu::Bus::uninstall();
  mrz::reset_library_state();
  std::remove(ini.c_str());
}
BENCHMARK(BM_ShortCallsOnACard)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

// Creating emulated cards: a bus of four MRZ-400 cards in private memory and
// in a shared state file, as a test or the library's load does it. The floor
// is what a single card's curve memory costs when every page of it is
// touched once: creation should cost far less than four of those.
#include <benchmark/benchmark.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "emulator/bus/bus.h"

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

}  // namespace

// Card self tests on an emulated card: the full memory test (four pattern
// passes and the random pass over the 4 MB curve memory, every word through
// the kit's window accessors) and the register test.
#include <benchmark/benchmark.h>

#include "benchmarks/emulated_card.h"
#include "scanner/self_test.h"
#include "scanner/self_test_state.h"

namespace {

using mrz_bench::on_emulated_card;

void BM_MemoryTestFull(benchmark::State& state) {
  on_emulated_card(state, [&] {
    for (auto _ : state) {
      mrz::standalone = 1;
      mrz::break_on_error = 1;
      mrz::pat_count = 0;
      mrz::was_err = 0;
      if (mrz::MRZ_execute_test_part(0, mrz::PART_MEMTEST) != 0) state.SkipWithError("memory test failed");
    }
    // Each run fills and verifies the 4 MB five times.
    state.SetBytesProcessed(state.iterations() * 5 * 2 * 0x400000);
  });
}
BENCHMARK(BM_MemoryTestFull)->Unit(benchmark::kMillisecond);

void BM_RegisterTest(benchmark::State& state) {
  on_emulated_card(state, [&] {
    for (auto _ : state) {
      if (mrz::MRZ_regtest(0) != 0) state.SkipWithError("register test failed");
    }
  });
}
BENCHMARK(BM_RegisterTest)->Unit(benchmark::kMicrosecond);

}  // namespace

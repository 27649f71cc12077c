// The scan-curve computation for the largest curves (4096 pixels, dac_step 1,
// the shortest line time: the most points), in simulation and in hardware
// mode on an emulated card, each beside its floor measured in the same run
// and interleaved with it, iteration by iteration, so that a loaded machine
// weighs on both alike:
//  - simulation: as many sin calls as the computation makes (the points that
//    cannot be had without one);
//  - hardware: those sin calls plus as many 32-bit stores into plain memory
//    as the curves take.
// Counters: floor_us and ratio (computation / floor); in hardware mode also
// simulation_us, a simulation-mode computation of the same curves in the same
// iterations, and vs_simulation (hardware / simulation).
//
// The heap is trimmed (malloc_trim) before every timed loop: the computation
// must not depend on what the allocator kept from earlier calls.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "benchmarks/bench_timing.h"
#include "benchmarks/emulated_card.h"
#include "mrz400.h"
#include "scanner/adjust.h"
#include "scanner/curve_memory.h"
#include "scanner/state.h"

namespace {

struct Shape {
  uint16_t frame_size;
  int16_t scan_type;
};

constexpr Shape kRamp4096{12, 0};
constexpr Shape kStepped4096{12, 2};
constexpr Shape kSine4096{12, 4};
constexpr Shape kRect4096x16384{0x8000 | (14 << 8) | (12 << 4), 0};
constexpr Shape kSteppedEdges256{8, 2};  // 128 steps per pixel: edges of 6 points

// Module 0 active with the default calibration, dac_step 1 (lines of 32768
// points) and a line time at its minimum (the most return points).
void set_parameters(const Shape& shape) {
  mrz::LibraryState& s = mrz::state();
  MRZdata& d = s.mrz[0];
  d.ACTIVE = 1;
  d.FRAME_SIZE = shape.frame_size;
  d.SCAN_TYPE = shape.scan_type;
  d.MULTIPLEX = 20000;
  d.ZOOM_FACTOR = 1;
  d.RECT_ZOOM_X = 1;
  d.RECT_ZOOM_Y = 1;
  d.SCAN_RATE = 1;
  d.LINE_TIME = 0;
  s.mrz_priv[0].saved_multiplex = 20000;
  mrz::mrz_default_adjust_parameters(0);
  s.mrz_adj[0].dac_step = 1;
}

// What the last computation made: its sin (or cos) calls and its 32-bit
// curve-memory words.
struct Work {
  std::size_t sin_calls = 0;
  std::size_t words = 0;
};

Work work_of_last_curve() {
  const mrz::LibraryState& s = mrz::state();
  const MRZScanInfo& i = s.sc_info[0];
  const int w = (s.mrz[0].SCAN_TYPE >> 1) & 7;
  const bool single = (s.mrz[0].SCAN_TYPE & 1) != 0;
  const std::size_t S = i.steps_per_pixel, p = i.pixels_per_line, n = i.lines_per_frame;
  const std::size_t P = S * p;
  const auto F = static_cast<std::size_t>(std::lround(i.line_flyback / i.point_time));
  const std::size_t G = single ? F : static_cast<std::size_t>(std::lround(i.frame_flyback / i.point_time));
  Work k;
  if (w == 2)
    k.sin_calls = P;
  else if (w == 1)
    k.sin_calls = F + (S >= 60 ? (p - 1) * (S / 20) : 0);
  else
    k.sin_calls = F;
  if (!single) k.sin_calls += G;
  k.words = mrz::curve_words(P + F) + mrz::curve_words(n + G);
  return k;
}

using mrz_bench::seconds;

// The floors: `calls` sines over a full period, and `words` volatile 32-bit
// stores into plain memory.
void sin_floor(std::size_t calls) {
  const double step = 2 * 3.14159265358979323846 / static_cast<double>(calls);
  double sum = 0;
  for (std::size_t k = 0; k < calls; ++k) sum += std::sin(static_cast<double>(k) * step);
  benchmark::DoNotOptimize(sum);
}

void store_floor(volatile uint32_t* memory, std::size_t words) {
  for (std::size_t k = 0; k < words; ++k) memory[k] = static_cast<uint32_t>(k);
}

short prepare_in(int16_t mode) {
  mrz::state().mrz_hardware = mode;
  return MRZ_prepare_scan_curve(0);
}

// The timed loop of the computation in hardware or simulation mode, the
// module set up for it; the heap is trimmed first.
void measure(benchmark::State& st, bool hardware) {
  const Work k = work_of_last_curve();
  std::vector<uint32_t> plain(hardware ? mrz::kCurveMemorySize / 4 : 0);
  const int16_t mode = hardware ? MRZ_MODE_HARDWARE : MRZ_MODE_SIMULATION;
  malloc_trim(0);
  double total = 0, floor = 0, sim = 0;
  for (auto _ : st) {
    const double t = seconds([&] { benchmark::DoNotOptimize(prepare_in(mode)); });
    floor += seconds([&] { sin_floor(k.sin_calls); });
    if (hardware) {
      sim += seconds([] { benchmark::DoNotOptimize(prepare_in(MRZ_MODE_SIMULATION)); });
      floor += seconds([&] { store_floor(plain.data(), k.words); });
    }
    total += t;
    st.SetIterationTime(t);
  }
  const auto n = static_cast<double>(st.iterations());
  st.counters["sin_calls"] = static_cast<double>(k.sin_calls);
  st.counters["floor_us"] = floor / n * 1e6;
  st.counters["ratio"] = total / floor;
  if (hardware) {
    st.counters["words"] = static_cast<double>(k.words);
    st.counters["simulation_us"] = sim / n * 1e6;
    st.counters["vs_simulation"] = total / sim;
  }
}

void simulation(benchmark::State& st, Shape shape) {
  mrz::reset_library_state();
  mrz::state().mrz_hardware = MRZ_MODE_SIMULATION;  // the calibration of the mode
  set_parameters(shape);
  if (prepare_in(MRZ_MODE_SIMULATION) != 0) st.SkipWithError("computation failed");
  measure(st, false);
  mrz::reset_library_state();
}

void hardware(benchmark::State& st, Shape shape) {
  mrz_bench::on_emulated_card(st, [&] {
    set_parameters(shape);
    if (prepare_in(MRZ_MODE_HARDWARE) != 0 || prepare_in(MRZ_MODE_SIMULATION) != 0)
      st.SkipWithError("computation failed");
    measure(st, true);
  });
}

#define MRZ_CURVE_CASE(mode, name, shape) \
  BENCHMARK_CAPTURE(mode, name, shape)->UseManualTime()->Unit(benchmark::kMicrosecond)

MRZ_CURVE_CASE(simulation, ramp_4096, kRamp4096);
MRZ_CURVE_CASE(simulation, stepped_4096, kStepped4096);
MRZ_CURVE_CASE(simulation, sine_4096, kSine4096);
MRZ_CURVE_CASE(simulation, rect_4096x16384, kRect4096x16384);
MRZ_CURVE_CASE(simulation, stepped_edges_256, kSteppedEdges256);
MRZ_CURVE_CASE(hardware, ramp_4096, kRamp4096);
MRZ_CURVE_CASE(hardware, stepped_4096, kStepped4096);
MRZ_CURVE_CASE(hardware, sine_4096, kSine4096);
MRZ_CURVE_CASE(hardware, rect_4096x16384, kRect4096x16384);
MRZ_CURVE_CASE(hardware, stepped_edges_256, kSteppedEdges256);

}  // namespace

// The scan-curve computation for the largest curves, in simulation, beside
// the time to store the same number of points into curve memory with the
// 32-bit pair stores the card receives.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "mrz400.h"
#include "scanner/adjust.h"
#include "scanner/curve_memory.h"
#include "scanner/state.h"

namespace {

struct Shape {
    uint16_t frame_size;
    int16_t scan_type;
};

// Module 0 in simulation with the default parameters, dac_step 1 (the longest
// lines: 32768 points) and a line time at its minimum (the most return points).
void setup(const Shape &shape) {
    mrz::reset_library_state();
    mrz::LibraryState &s = mrz::state();
    s.mrz_hardware = MRZ_MODE_SIMULATION;
    MRZdata &d = s.mrz[0];
    d.ACTIVE = 1;
    d.FRAME_SIZE = shape.frame_size;
    d.SCAN_TYPE = shape.scan_type;
    d.MULTIPLEX = 20000;
    d.ZOOM_FACTOR = 1;
    d.SCAN_RATE = 1;
    d.LINE_TIME = 0;
    s.mrz_priv[0].saved_multiplex = 20000;
    mrz::mrz_default_adjust_parameters(0);
    s.mrz_adj[0].dac_step = 1;
}

// Points of both curves of the last computation.
std::size_t curve_points() {
    const MRZScanInfo &i = mrz::state().sc_info[0];
    const auto line = static_cast<std::size_t>(i.steps_per_pixel) * i.pixels_per_line;
    const auto x_return = static_cast<std::size_t>(std::lround(i.line_flyback / i.point_time));
    const auto y_return = static_cast<std::size_t>(std::lround(i.frame_flyback / i.point_time));
    return line + x_return + i.lines_per_frame + y_return;
}

void prepare(benchmark::State &st, Shape shape) {
    setup(shape);
    if (MRZ_prepare_scan_curve(0) != 0) st.SkipWithError("computation failed");
    const std::size_t points = curve_points();
    for (auto _ : st) benchmark::DoNotOptimize(MRZ_prepare_scan_curve(0));
    st.counters["points"] = static_cast<double>(points);
    st.counters["steps_per_pixel"] = mrz::state().sc_info[0].steps_per_pixel;
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * points));
}

void store(benchmark::State &st, Shape shape) {
    setup(shape);
    MRZ_prepare_scan_curve(0);
    const std::size_t points = curve_points();
    std::vector<uint32_t> memory(mrz::kCurveMemorySize / 4);
    std::vector<uint16_t> curve(65536, 0x8000);
    const std::size_t x_points = points / 2, y_points = points - x_points;
    for (auto _ : st) {
        mrz::store_curve_points(memory.data(), mrz::kCurveX, curve.data(), x_points);
        mrz::store_curve_points(memory.data(), mrz::kCurveY, curve.data(), y_points);
        benchmark::ClobberMemory();
    }
    st.counters["points"] = static_cast<double>(points);
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * points));
}

constexpr Shape kRamp4096{12, 0};
constexpr Shape kStepped4096{12, 2};
constexpr Shape kSteppedEdges256{8, 2};  // 128 steps per pixel: edges of 6 points
constexpr Shape kSine4096{12, 4};

BENCHMARK_CAPTURE(prepare, ramp_4096, kRamp4096)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(prepare, stepped_4096, kStepped4096)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(prepare, stepped_edges_256, kSteppedEdges256)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(prepare, sine_4096, kSine4096)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(store, ramp_4096, kRamp4096)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(store, stepped_4096, kStepped4096)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(store, stepped_edges_256, kSteppedEdges256)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(store, sine_4096, kSine4096)->Unit(benchmark::kMicrosecond);

}  // namespace

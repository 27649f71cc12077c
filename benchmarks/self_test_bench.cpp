// Card self tests on an emulated card: the full memory test (four pattern
// passes and the random pass over the 4 MB curve memory, every word through
// the kit's window accessors) and the register test.
#include <benchmark/benchmark.h>

#include <memory>

#include "emulator/bus/bus.h"
#include "platform/kit/kit.h"
#include "platform/runtime/clock.h"
#include "scanner/registers.h"
#include "scanner/self_test.h"
#include "scanner/state.h"
#include "scanner/test_state.h"

namespace {

// Runs body on module 0 opened on a healthy emulated card, with the library
// and test state fresh before and after.
template <typename Body>
void on_emulated_card(benchmark::State &state, Body body) {
    platform::clock::VirtualScope clock;
    mrz::reset_library_state();
    mrz::reset_test_state();
    emu::BusSpec spec;
    spec.cards.push_back(emu::CardSpec{});
    spec.cards.back().options.reg_window = emu::RegWindowKind::Memory;
    std::shared_ptr<emu::Bus> bus = emu::Bus::create(spec);
    WdcDeviceHandle h = nullptr;
    if (bus) {
        bus->install();
        WdcPciDeviceInfo info{};
        info.slot = bus->identity(0).slot;
        if (WDC_DriverOpen() != WDS_SUCCESS || WDC_PciGetDeviceInfo(&info) != WDS_SUCCESS ||
            WDC_PciDeviceOpen(&h, &info, nullptr) != WDS_SUCCESS)
            h = nullptr;
    }
    if (h == nullptr) {
        state.SkipWithError("emulated card does not open");
    } else {
        mrz::LibraryState &s = mrz::state();
        mrz::mrz_set_register_access(0, *h);
        s.mrz_priv[0].dev_handle = h;
        s.mrz_priv[0].curve_user_adr = reinterpret_cast<void *>(h->spaces[1].user_addr);
        s.mrz_priv[0].curve_kernel_adr = h->spaces[1].kernel_addr;
        s.MRZ_FPGA_ver[0] = 0x203;
        s.mrz[0].ACTIVE = 1;
        body();
        WDC_PciDeviceClose(h);
    }
    WDC_DriverClose();
    emu::Bus::uninstall();
    mrz::reset_test_state();
    mrz::reset_library_state();
}

void BM_MemoryTestFull(benchmark::State &state) {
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

void BM_RegisterTest(benchmark::State &state) {
    on_emulated_card(state, [&] {
        for (auto _ : state) {
            if (mrz::MRZ_regtest(0) != 0) state.SkipWithError("register test failed");
        }
    });
}
BENCHMARK(BM_RegisterTest)->Unit(benchmark::kMicrosecond);

}  // namespace

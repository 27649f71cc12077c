// Cards on an emulated PCI bus, opened through the kit and set up as library
// modules the way the module open leaves them: device handle, mapped curve
// memory, register window (memory-mapped or port base) and FPGA version.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "emulator/bus/bus.h"
#include "platform/kit/kit.h"
#include "scanner/state.h"

namespace mrz_test {

class EmulatedCards {
public:
    // One card per FPGA version, registers memory-mapped unless io_registers.
    explicit EmulatedCards(const std::vector<uint16_t> &fpga_versions, bool io_registers = false,
                           int64_t ns_per_byte = 10) {
        emu::BusSpec spec;
        spec.ns_per_access = 1000;
        spec.ns_per_byte = ns_per_byte;
        for (uint16_t v : fpga_versions) {
            emu::CardSpec card;
            card.options.fpga_version = v;
            card.options.reg_window = io_registers ? emu::RegWindowKind::Io : emu::RegWindowKind::Memory;
            spec.cards.push_back(card);
        }
        std::string error;
        bus_ = emu::Bus::create(spec, &error);
        if (!bus_) throw std::runtime_error(error);
        bus_->install();
        if (WDC_DriverOpen() != WDS_SUCCESS) throw std::runtime_error("driver does not open");
        for (std::size_t i = 0; i < fpga_versions.size(); ++i) {
            WdcPciDeviceInfo info{};
            info.slot = bus_->identity(i).slot;
            WdcDeviceHandle h = nullptr;
            if (WDC_PciGetDeviceInfo(&info) != WDS_SUCCESS || WDC_PciDeviceOpen(&h, &info, nullptr) != WDS_SUCCESS)
                throw std::runtime_error("card does not open");
            handles_.push_back(h);
        }
    }
    ~EmulatedCards() {
        for (WdcDeviceHandle h : handles_) WDC_PciDeviceClose(h);
        WDC_DriverClose();
        emu::Bus::uninstall();
    }
    EmulatedCards(const EmulatedCards &) = delete;
    EmulatedCards &operator=(const EmulatedCards &) = delete;

    // Makes card `card` the open card of module mod_no in hardware mode.
    void attach(short mod_no, std::size_t card) {
        mrz::LibraryState &s = mrz::state();
        const WdcDeviceHandle h = handles_.at(card);
        mrz::MRZpriv &p = s.mrz_priv[static_cast<std::size_t>(mod_no)];
        p.dev_handle = h;
        p.curve_user_adr = reinterpret_cast<void *>(h->spaces[1].user_addr);
        p.curve_kernel_adr = h->spaces[1].kernel_addr;
        p.io_base = h->spaces[0].kernel_addr;
        p.mem_mapped = h->spaces[0].is_memory != 0 ? 1 : 0;
        p.reg_window = reinterpret_cast<volatile uint16_t *>(h->spaces[0].user_addr);
        s.MRZ_FPGA_ver[static_cast<std::size_t>(mod_no)] = fpga(card);
        s.mrz[static_cast<std::size_t>(mod_no)].ACTIVE = 1;
        s.mrz_hardware = MRZ_MODE_HARDWARE;
    }

    uint16_t fpga(std::size_t card) {
        uint16_t v = 0;
        bus_->with_card(card, [&](emu::Mrz400State &st) { v = st.fpga_version; });
        return v;
    }
    void with_card(std::size_t card, const std::function<void(emu::Mrz400State &)> &f) { bus_->with_card(card, f); }
    void reset_probes() {
        for (std::size_t i = 0; i < handles_.size(); ++i)
            with_card(i, [](emu::Mrz400State &st) { emu::mrz400_reset_probes(st); });
    }
    // Register and memory accesses of a card since the last probe reset.
    uint64_t accesses(std::size_t card) {
        uint64_t n = 0;
        with_card(card, [&](emu::Mrz400State &st) {
            const emu::Mrz400Counters &c = st.counters;
            for (uint32_t r = 0; r < emu::kRegisterCount; ++r) n += c.reg_reads[r] + c.reg_writes[r];
            n += c.reg0_writes + c.narrow_wide_accesses + c.mem_reads + c.mem_writes + c.block_bytes_read +
                 c.block_bytes_written;
        });
        return n;
    }
    emu::Bus &bus() { return *bus_; }

private:
    std::shared_ptr<emu::Bus> bus_;
    std::vector<WdcDeviceHandle> handles_;
};

}  // namespace mrz_test

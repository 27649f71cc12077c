// A fixture for the library's life cycle on emulated cards: the cards sit on
// the emulated bus, and the library finds, opens and claims them itself
// (MRZ_init, MRZ_set_mode). Initialisation files are written to a temporary
// directory. Time is virtual.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "emulator/bus/bus.h"
#include "hardware/plx_lib.h"
#include "hardware/wd_driver.h"
#include "mrz400.h"
#include "platform/runtime/clock.h"
#include "scanner/lifecycle.h"
#include "scanner/self_test.h"
#include "scanner/state.h"
#include "scanner/test_state.h"
#include "tests/scanner/emulated_cards.h"

namespace mrz_test {

inline emu::CardSpec card_with_serial(uint32_t serial, uint16_t fpga = 0x203) {
    emu::CardSpec c;
    c.options.serial_number = serial;
    c.options.fpga_version = fpga;
    return c;
}

// A card whose EEPROM serial field holds `text`.
inline emu::CardSpec card_with_serial_text(const std::string &text) {
    emu::CardSpec c;
    emu::CardImageFields fields;
    fields.serial = text;
    c.options.card_image = emu::build_card_image(fields);
    c.options.has_card_image = true;
    return c;
}

class LibraryLifecycle : public ::testing::Test {
protected:
    void SetUp() override {
        mrz::reset_library_state();
        mrz::reset_test_state();
        mrz::self_test_init = &MRZ_init;
        mrz::self_test_set_in_use_bit = &mrz::MRZ_set_in_use_bit;
    }

    void TearDown() override {
        mrz::mrz_cleanup();
        hw::PLX_LibUninit();
        hw::qw_hWD = WD_NO_DRIVER_HANDLE;
        emu::Bus::uninstall();
        mrz::reset_library_state();
        mrz::reset_test_state();
        for (const std::string &f : files_) std::remove(f.c_str());
    }

    void start(const std::vector<emu::CardSpec> &cards) {
        bus_ = install_emulated_bus(cards);
        ASSERT_TRUE(bus_);
    }

    // Writes an initialisation file and returns its path.
    std::string ini(const std::string &text) {
        const std::string path = ::testing::TempDir() + "mrz_lifecycle_" + std::to_string(files_.size()) + "_" +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".ini";
        std::ofstream(path, std::ios::binary) << text;
        files_.push_back(path);
        return path;
    }

    short init(const std::string &text) {
        std::string path = ini(text);
        return MRZ_init(path.data());
    }

    MRZModInfo info(short m) {
        MRZModInfo i{};
        EXPECT_EQ(MRZ_get_module_info(m, &i), 0);
        return i;
    }

    bool card_in_use(std::size_t card) {
        bool v = false;
        bus_->with_card(card, [&](emu::Mrz400State &st) { v = emu::mrz400_in_use(st); });
        return v;
    }

    void claim_elsewhere(std::size_t card) {
        bus_->with_card(card, [](emu::Mrz400State &st) { emu::mrz400_claim_external(st); });
    }

    uint16_t latch(std::size_t card, uint32_t offset) {
        uint16_t v = 0;
        bus_->with_card(card, [&](emu::Mrz400State &st) { v = emu::mrz400_latch(st, offset); });
        return v;
    }

    uint64_t register_accesses(std::size_t card) {
        uint64_t n = 0;
        bus_->with_card(card, [&](emu::Mrz400State &st) {
            for (uint32_t r = 0; r < emu::kRegisterCount; ++r) n += st.counters.reg_reads[r] + st.counters.reg_writes[r];
        });
        return n;
    }

    platform::clock::VirtualScope clock_;
    std::shared_ptr<emu::Bus> bus_;
    std::vector<std::string> files_;
};

}  // namespace mrz_test

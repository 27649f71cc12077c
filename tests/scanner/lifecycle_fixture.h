// A fixture for the library's life cycle on emulated cards: the cards sit on
// the emulated bus, and the library finds, opens and claims them itself
// (MRZ_init, MRZ_set_mode). Initialisation files are written to a temporary
// directory. Time is virtual.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "emulator/bus/bus.h"
#include "hardware/plx_lib.h"
#include "hardware/wd_driver.h"
#include "mrz400.h"
#include "platform/fault/fault.h"
#include "platform/runtime/clock.h"
#include "scanner/card_lock.h"
#include "scanner/library_call.h"
#include "scanner/lifecycle.h"
#include "scanner/self_test.h"
#include "scanner/self_test_state.h"
#include "scanner/state.h"
#include "tests/scanner/emulated_cards.h"

namespace mrz_test {

// An initialisation file with module 0 active on a card.
inline constexpr const char* kModule0 = "MRZ400\n[MRZ_BASE]\nSIMULATION = 0\n[MRZ_MODULE1]\nACTIVE = 1\n";
// Modules 0 and 1 (file sections 1 and 2) active, with zooms 1 and 4, so
// that a card run on the other module's settings shows.
inline constexpr const char* kTwoModulesZooms1And4 =
    "MRZ400\n[MRZ_BASE]\nSIMULATION = 0\n[MRZ_MODULE1]\nACTIVE = 1\nZOOM_FACTOR = 1\n"
    "[MRZ_MODULE2]\nACTIVE = 1\nZOOM_FACTOR = 4\n";

inline emu::CardSpec card_with_serial(uint32_t serial, uint16_t fpga = 0x203) {
  emu::CardSpec c;
  c.options.serial_number = serial;
  c.options.fpga_version = fpga;
  return c;
}

// A card whose EEPROM serial field holds `text`.
inline emu::CardSpec card_with_serial_text(const std::string& text) {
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
    end_elsewhere();
    // A test that ran the end of the program (mrz_detach) goes on: its
    // clean-up is a call like any other.
    mrz::reopen_calls_after_end();
    mrz::mrz_cleanup();
    hw::PLX_LibUninit();
    hw::qw_hWD = WD_NO_DRIVER_HANDLE;
    emu::Bus::uninstall();
    mrz::reset_library_state();
    mrz::reset_test_state();
    platform::fault::reset_all();
    for (const std::string& f : files_) std::remove(f.c_str());
  }

  void start(const std::vector<emu::CardSpec>& cards) {
    bus_ = install_emulated_bus(cards);
    ASSERT_TRUE(bus_);
  }

  // Writes an initialisation file and returns its path.
  std::string ini(const std::string& text) {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name)
      if (c == '/') c = '_';  // a parameterised case
    // Named after the process too: test programs built twice (once per
    // kernel-address width) run the same cases at the same time.
    const std::string path = ::testing::TempDir() + "mrz_lifecycle_" + std::to_string(getpid()) + "_" +
                             std::to_string(files_.size()) + "_" + name + ".ini";
    std::ofstream(path, std::ios::binary) << text;
    files_.push_back(path);
    return path;
  }

  short init(const std::string& text) {
    std::string path = ini(text);
    return MRZ_init(path.data());
  }

  MRZModInfo info(short m) {
    MRZModInfo i{};
    EXPECT_EQ(MRZ_get_module_info(m, &i), 0);
    return i;
  }

  bool card_in_use(std::size_t card) { return probe_card(*bus_, card, emu::mrz400_in_use); }

  // Another program set the card's in-use bit and has ended: nobody holds
  // the card's claim lock.
  void claim_elsewhere(std::size_t card) {
    bus_->with_card(card, [](emu::Mrz400State& st) { emu::mrz400_claim_external(st); });
  }

  // Another program holds the card and runs: the in-use bit set and the
  // card's claim lock held (on a file of the test's own, as another
  // process would).
  void hold_elsewhere(std::size_t card) {
    claim_elsewhere(card);
    const int fd = hold_lock(card, "claim");
    ASSERT_GE(fd, 0);
    held_.push_back(fd);
  }

  // Takes one of the card's lock files as another process would; the open
  // file, or -1 when the lock is taken already.
  int hold_lock(std::size_t card, const char* kind) {
    const std::string path = mrz::card_lock_file(bus_->identity(card).slot, kind);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0) << path;
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // The other program ends (its locks go with it).
  void end_elsewhere() {
    for (int fd : held_) ::close(fd);
    held_.clear();
  }

  uint16_t latch(std::size_t card, uint32_t offset) {
    uint16_t v = 0;
    bus_->with_card(card, [&](emu::Mrz400State& st) { v = emu::mrz400_latch(st, offset); });
    return v;
  }

  uint64_t register_accesses(std::size_t card) {
    uint64_t n = 0;
    bus_->with_card(card, [&](emu::Mrz400State& st) {
      for (uint32_t r = 0; r < emu::kRegisterCount; ++r) n += st.counters.reg_reads[r] + st.counters.reg_writes[r];
    });
    return n;
  }

  platform::clock::VirtualScope clock_;
  std::shared_ptr<emu::Bus> bus_;
  std::vector<std::string> files_;
  std::vector<int> held_;  // lock files held as another process
};

}  // namespace mrz_test

// The whole library through the Linux backend and the kernel's file
// interface: an emulated MRZ-400 (registers as I/O ports) served as a PCI
// device tree through FUSE. MRZ_init finds, opens, claims and self-tests the
// card, reads its calibration over the two-wire bus, computes and loads the
// scan curve; a scan starts and stops. Everything the library observes must
// equal a run of the same library on the same card on the emulated bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/kit/backend.h"
#include "platform/kit/linux_backend.h"
#include "tests/platform/kit/pci_fuse.h"
#include "tests/scanner/lifecycle_fixture.h"

namespace {

constexpr const char* kModule0 = "MRZ400\n[MRZ_BASE]\nSIMULATION = 0\n[MRZ_MODULE1]\nACTIVE = 1\nZOOM_FACTOR = 2\n";

emu::CardSpec test_card() {
  emu::CardSpec c;
  c.options.reg_window = emu::RegWindowKind::Io;
  emu::CardImageFields fields;
  fields.serial = "4321";
  fields.date = "01.02.2024";
  c.options.card_image = emu::build_card_image(fields);
  c.options.has_card_image = true;
  return c;
}

// What the library makes of the card, and what the card holds afterwards.
struct Observed {
  short init = 0;
  MRZModInfo info{};
  short adjust_status = 0;
  MRZadjust adjust{};
  short eeprom_status = 0;
  MRZ_EEP_Data eeprom{};
  MRZScanInfo scan{};
  short box = 0;
  short start = 0;
  bool running = false;
  short state = 0;
  short stop = 0;
  bool running_after_stop = false;
  std::vector<uint8_t> curve;
};

class LibraryOnLinux : public mrz_test::LibraryLifecycle {
 protected:
  // The served card sits at the same PCI location in every test process:
  // each test keeps the card's machine-wide locks in a directory of its own.
  void SetUp() override {
    mrz_test::LibraryLifecycle::SetUp();
    char dir[] = "/tmp/mrz_fuse_locks_XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    locks_ = dir;
    ::setenv("MRZ_LOCK_DIR", locks_.c_str(), 1);
  }
  void TearDown() override {
    mrz_test::LibraryLifecycle::TearDown();
    backend_.reset();
    tree_.reset();  // unmounts
    fuse_bus_.reset();
    ::unsetenv("MRZ_LOCK_DIR");
    if (!locks_.empty()) std::filesystem::remove_all(locks_);
  }

  // Serves a card through FUSE and puts the Linux backend on that tree.
  void serve(std::string* why) {
    emu::BusSpec spec;
    spec.cards = {test_card()};
    fuse_bus_ = emu::Bus::create(spec, why);
    ASSERT_TRUE(fuse_bus_) << *why;
    tree_ = kittest::FusePciTree::mount(fuse_bus_, why);
    if (!tree_) return;
    backend_ = std::make_shared<platform::kit::LinuxBackend>(
        platform::kit::LinuxPciOptions{tree_->root(), tree_->root() + "/no-dev", tree_->lockdown(), true});
    platform::kit::install_backend(backend_);
  }

  bool running(emu::Bus& bus) {
    bool r = false;
    bus.with_card(0, [&](emu::Mrz400State& st) { r = emu::mrz400_running(st); });
    return r;
  }

  Observed run(emu::Bus& bus, const std::function<std::vector<uint8_t>()>& curve) {
    Observed r;
    r.init = init(kModule0);
    EXPECT_EQ(MRZ_get_module_info(0, &r.info), 0);
    r.adjust_status = MRZ_get_adjust_parameters(0, &r.adjust, MRZ_ADJUST_USER_EEPROM);
    r.eeprom_status = MRZ_get_eeprom_data(0, &r.eeprom);
    EXPECT_EQ(MRZ_get_scan_info(0, &r.scan), 0);
    EXPECT_EQ(TQN_get_init_status(0, &r.box), 0);
    r.curve = curve();
    r.start = MRZ_start_scan(0);
    r.running = running(bus);
    EXPECT_EQ(MRZ_test_state(0, &r.state, 0), 0);
    r.stop = MRZ_stop_scan(0);
    r.running_after_stop = running(bus);
    return r;
  }

  std::shared_ptr<emu::Bus> fuse_bus_;
  std::unique_ptr<kittest::FusePciTree> tree_;
  std::shared_ptr<platform::kit::LinuxBackend> backend_;
  std::string locks_;
};

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

TEST_F(LibraryOnLinux, RunsACardThroughTheKernelsFileInterfaceAsOnTheEmulatedBus) {
  // The reference: the same card on the emulated bus.
  start({test_card()});
  const Observed expected = run(*bus_, [&] {
    std::vector<uint8_t> c(emu::kCurveMemSize);
    bus_->with_card(0, [&](emu::Mrz400State& st) { std::memcpy(c.data(), st.curve, c.size()); });
    return c;
  });
  ASSERT_EQ(expected.init, 0);
  mrz::mrz_cleanup();
  hw::PLX_LibUninit();
  hw::qw_hWD = WD_NO_DRIVER_HANDLE;
  emu::Bus::uninstall();
  bus_.reset();
  mrz::reset_library_state();
  mrz::reset_test_state();

  std::string why;
  serve(&why);
  if (!tree_) GTEST_SKIP() << why;
  const auto began = std::chrono::steady_clock::now();
  const Observed got = run(*fuse_bus_, [&] { return read_file(tree_->memory_file(0, 1)); });
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  EXPECT_EQ(backend_->last_error(), "");

  EXPECT_EQ(got.init, 0);
  EXPECT_EQ(got.info.module_type, MRZ_MODULE_TYPE);
  EXPECT_EQ(got.info.in_use, 1);
  EXPECT_EQ(got.info.init_status, MRZ_INIT_OK);
  EXPECT_STREQ(got.info.serial_no, "4321");
  EXPECT_EQ(got.info.bus_number, 1);
  EXPECT_EQ(got.info.slot_number, 4);
  EXPECT_EQ(got.info.base_adr, 0xD000);  // the port of the I/O BAR
  EXPECT_EQ(std::memcmp(&got.info, &expected.info, sizeof got.info), 0);
  EXPECT_EQ(got.adjust_status, expected.adjust_status);
  EXPECT_EQ(std::memcmp(&got.adjust, &expected.adjust, sizeof got.adjust), 0);
  EXPECT_EQ(got.eeprom_status, expected.eeprom_status);
  EXPECT_EQ(std::memcmp(&got.eeprom, &expected.eeprom, sizeof got.eeprom), 0);
  EXPECT_EQ(got.scan.curve_valid, 1);
  EXPECT_EQ(std::memcmp(&got.scan, &expected.scan, sizeof got.scan), 0);
  EXPECT_EQ(got.box, TQN_INIT_OK);
  ASSERT_EQ(got.curve.size(), expected.curve.size());
  EXPECT_TRUE(got.curve == expected.curve) << "the curve memory differs";
  EXPECT_NE(std::count(got.curve.begin(), got.curve.end(), 0), static_cast<long>(got.curve.size()));
  EXPECT_EQ(got.start, 0);
  EXPECT_TRUE(got.running);
  EXPECT_EQ(got.state & 1, 1);
  EXPECT_EQ(got.stop, 0);
  EXPECT_FALSE(got.running_after_stop);

  // The card saw its register window only in 16-bit accesses, each one a
  // read or write of two bytes of the BAR's file, inside it.
  const std::vector<kittest::FuseAccess> accesses = tree_->accesses();
  ASSERT_GT(accesses.size(), 1000u);
  size_t other = 0;
  for (const kittest::FuseAccess& a : accesses) other += a.bar != 0 || a.bytes != 2 || a.offset % 2 != 0 ? 1 : 0;
  EXPECT_EQ(other, 0u);
  fuse_bus_->with_card(0, [](emu::Mrz400State& st) {
    EXPECT_TRUE(st.protocol_errors.empty());
    EXPECT_EQ(st.counters.narrow_wide_accesses, 0u);
  });
  // Claimed and enabled while the library holds it; left as found after.
  EXPECT_EQ(tree_->enable_count(0), 1u);
  mrz::mrz_cleanup();
  EXPECT_EQ(tree_->enable_count(0), 0u);
  RecordProperty("register_accesses", static_cast<int>(accesses.size()));
  RecordProperty("seconds", std::to_string(seconds));
}

// A card that leaves while the library holds it: every call returns, with
// the backend saying what happened, and the close still ends.
TEST_F(LibraryOnLinux, ACardRemovedWhileOpenIsReportedWithoutHanging) {
  std::string why;
  serve(&why);
  if (!tree_) GTEST_SKIP() << why;
  ASSERT_EQ(init(kModule0), 0);
  tree_->remove_card(0);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_NE(MRZ_start_scan(0), 0);
  short state = 0;
  MRZ_test_state(0, &state, 1);
  MRZ_stop_scan(0);
  MRZadjust adjust{};
  EXPECT_NE(MRZ_get_adjust_parameters(0, &adjust, MRZ_ADJUST_USER_EEPROM), 0);
  mrz::mrz_cleanup();
  // A bound for a call that hangs only: the calls take up to ten seconds on
  // an idle machine (under qemu), and a busy one may take many times that.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(), 300.0);
  EXPECT_NE(backend_->last_error().find("0000:01:04.0"), std::string::npos) << backend_->last_error();
  // Nothing of the card is mapped any more.
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) EXPECT_EQ(line.find(tree_->memory_file(0, 1)), std::string::npos);
}

// Under the kernel's lockdown the card's memory BAR cannot be mapped: the
// backend refuses the card at its opening, naming the lockdown, and the
// library counts no card. Reads of the I/O BAR would still pass, but none is
// made.
TEST_F(LibraryOnLinux, TheKernelsLockdownIsNamed) {
  std::string why;
  serve(&why);
  if (!tree_) GTEST_SKIP() << why;
  std::ofstream(tree_->lockdown()) << "none [integrity] confidentiality\n";
  tree_->lock_down();
  EXPECT_EQ(init(kModule0), -5);
  EXPECT_TRUE(tree_->accesses().empty());
  EXPECT_NE(backend_->last_error().find("lockdown (integrity)"), std::string::npos) << backend_->last_error();
  EXPECT_NE(backend_->last_error().find("BAR 1"), std::string::npos) << backend_->last_error();
}

// The lockdown as the backend meets it on a card it holds: port reads pass,
// port and configuration writes are refused with the lockdown named.
TEST_F(LibraryOnLinux, UnderLockdownPortReadsPassAndWritesAreRefused) {
  std::string why;
  serve(&why);
  if (!tree_) GTEST_SKIP() << why;
  platform::kit::DeviceInfo info;
  uint64_t token = 0;
  WdPciId ids[1];
  PciCardSlot slots[1];
  ASSERT_EQ(backend_->scan(0, 0, ids, slots, 1), 1u);
  ASSERT_EQ(backend_->device_open(slots[0], &info, &token), WDS_SUCCESS) << backend_->last_error();
  std::ofstream(tree_->lockdown()) << "none [integrity] confidentiality\n";
  tree_->lock_down();
  uint64_t value = 0;
  EXPECT_EQ(backend_->port_read(info.spaces[0].kernel_addr, 2, &value), WDS_SUCCESS) << backend_->last_error();
  EXPECT_EQ(backend_->port_write(info.spaces[0].kernel_addr, 2, 0), WDS_ACCESS_DENIED);
  EXPECT_NE(backend_->last_error().find("lockdown (integrity)"), std::string::npos) << backend_->last_error();
  const uint16_t command = 0x0003;
  EXPECT_EQ(backend_->config_write(slots[0], 4, &command, 2), WDS_ACCESS_DENIED);
  uint16_t read_back = 0;
  EXPECT_EQ(backend_->config_read(slots[0], 4, &read_back, 2), WDS_SUCCESS);
  backend_->device_close(token);
  uint64_t again = 0;
  EXPECT_EQ(backend_->device_open(slots[0], &info, &again), WDS_ACCESS_DENIED);
  EXPECT_NE(backend_->last_error().find("lockdown (integrity)"), std::string::npos) << backend_->last_error();
}

}  // namespace

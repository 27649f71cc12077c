// Every way the card scan can be left with a card it cannot identify, as one
// table: on the emulated bus, and through the Linux backend on emulated cards
// served as a PCI device tree (FUSE), where the kernel's refusals are made.
// Two cards: the driver lists serial 1100 first and serial 1000 second, and
// serial 1000 (module 0 by its serial) is the one that cannot be identified,
// so that a scan that skipped it would put card 1100 on module 0's settings.
// Whatever the cause, the card is counted and numbered after the identified
// one, no card is used, its module shows -9, and stderr names the card and
// the cause.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/platform/kit/served_cards_fixture.h"

namespace {

constexpr std::size_t kCard1100 = 0, kCard1000 = 1;  // driver order


enum class Fault {
  // Emulated bus.
  kCountCannotOpen,     // the open with which the count tells the card's kind fails
  kScanCannotOpen,      // the open for the serial number fails
  kNoActiveSpace,       // every address space left unassigned: the open finds nothing to reach
  kLockFileDirectory,   // a directory in place of the card's bus lock file
  kBusHeldElsewhere,    // another process holds the card's bus lock beyond the wait
  kEepromAbsent,        // the card EEPROM never answers
  kEepromDataLineLow,   // the card EEPROM's data line stuck low
  kEepromClockLineLow,  // the card EEPROM's clock line stuck low
  kDeadCard,            // every register reads all ones
  // Linux backend.
  kBoundToOtherDriver,  // another kernel driver owns the card
  kBarFilesRefused,     // no right to the card's BAR files
  kCannotBeEnabled,     // the card decodes nothing and may not be enabled
  kLockdown,            // the kernel's lockdown (reaches both cards)
  kLockDirectoryUnsafe, // the lock directory writable by all and not sticky (reaches both cards)
  kRegistersUnplaced,   // BAR 0 left unplaced
  kCurveMemoryUnplaced, // BAR 1 left unplaced
};

struct Cause {
  const char* name;
  Fault fault;
  const char* says;       // the cause as the refusal names it
  const char* also_says;  // a line of its own on stderr that says more ("" none)
};
void PrintTo(const Cause& c, std::ostream* os) { *os << c.name; }

bool on_linux(Fault f) { return f >= Fault::kBoundToOtherDriver; }

constexpr Cause kCauses[] = {
    {"CountCannotOpenIt", Fault::kCountCannotOpen, "the card cannot be opened: Failed opening a WDC device handle", ""},
    {"ScanCannotOpenIt", Fault::kScanCannotOpen, "the card cannot be opened: Failed opening a WDC device handle", ""},
    {"NoActiveAddressSpace", Fault::kNoActiveSpace,
     "the card cannot be opened: Device does not have any active memory or I/O address spaces", ""},
    {"LockFileCannotBeOpened", Fault::kLockFileDirectory, "its lock files cannot be had",
     ".bus\" refused: it is a directory, not a regular file; the card is not used"},
    {"BusBusyBeyondTheWait", Fault::kBusHeldElsewhere, "another program kept its two-wire bus busy beyond the wait",
     ""},
    {"EepromSilent", Fault::kEepromAbsent, "its EEPROM did not answer the read of the serial number", ""},
    {"EepromDataLineLow", Fault::kEepromDataLineLow, "its EEPROM did not answer the read of the serial number", ""},
    {"EepromClockLineLow", Fault::kEepromClockLineLow, "its EEPROM did not answer the read of the serial number", ""},
    {"DeadCard", Fault::kDeadCard, "its EEPROM did not answer the read of the serial number", ""},
    {"BoundToAnotherDriver", Fault::kBoundToOtherDriver,
     "the card cannot be opened: Failed opening a WDC device handle. Error 0x20000108 - Device is owned by another "
     "driver",
     "mrz PCI access: 0000:01:05.0 is bound to the driver parport_pc"},
    {"NoAccessToItsBarFiles", Fault::kBarFilesRefused,
     "the card cannot be opened: Failed opening a WDC device handle. Error 0x20000107 - Access denied",
     "mrz PCI access: opening BAR 0 of 0000:01:05.0: no read and write access to"},
    {"CannotBeEnabled", Fault::kCannotBeEnabled,
     "the card cannot be opened: Failed opening a WDC device handle. Error 0x20000107 - Access denied",
     "mrz PCI access: 0000:01:05.0 is not enabled, and enabling it"},
    {"KernelLockdown", Fault::kLockdown,
     "the card cannot be opened: Failed opening a WDC device handle. Error 0x20000107 - Access denied",
     "mrz PCI access: opening BAR 1 of 0000:01:05.0: the kernel's lockdown (integrity) forbids"},
    {"LockDirectoryRefused", Fault::kLockDirectoryUnsafe, "its lock files cannot be had",
     "others may write to it but it has no sticky bit; the card is not used"},
    {"RegistersUnplaced", Fault::kRegistersUnplaced, "its registers or its curve memory have no address", ""},
    {"CurveMemoryUnplaced", Fault::kCurveMemoryUnplaced, "its registers or its curve memory have no address", ""},
};

class UnidentifiedCard : public kittest::ServedCards, public ::testing::WithParamInterface<Cause> {
 protected:
  void TearDown() override {
    mrz::set_card_lock_wait(10.0);
    kittest::ServedCards::TearDown();
  }

  // The cards with the fault put in place; false (with the reason) when
  // the Linux rows cannot be served here.
  bool start_with(Fault fault, std::string* why) {
    std::vector<emu::CardSpec> cards{port_card(1100), port_card(1000)};
    emu::CardSpec& bad = cards[kCard1000];
    switch (fault) {
      case Fault::kCountCannotOpen:
        bad.fail_open_at = 1;
        break;
      case Fault::kScanCannotOpen:
        bad.fail_open_at = 2;
        break;
      case Fault::kNoActiveSpace:
        bad.model = emu::CardModel::Unassigned;
        bad.options.serial_number = 1000;
        break;
      case Fault::kEepromAbsent:
        bad.options.faults.card_eeprom.absent = 1;
        break;
      case Fault::kEepromDataLineLow:
        bad.options.faults.card_sda_stuck_low = 1;
        break;
      case Fault::kEepromClockLineLow:
        bad.options.faults.card_scl_stuck_low = 1;
        break;
      case Fault::kDeadCard:
        bad.options.faults.dead_card = 1;
        break;
      default:
        break;
    }
    if (!on_linux(fault)) {
      start(cards);
      if (fault == Fault::kLockFileDirectory) {
        EXPECT_EQ(::mkdir(mrz::card_lock_file(bus_->identity(kCard1000).slot, "bus").c_str(), 0755), 0);
      }
      if (fault == Fault::kBusHeldElsewhere) {
        mrz::set_card_lock_wait(0.05);
        held_.push_back(hold_lock(kCard1000, "bus"));
        EXPECT_GE(held_.back(), 0);
      }
      return true;
    }
    if (!serve(cards, why)) return false;
    switch (fault) {
      case Fault::kBoundToOtherDriver:
        tree_->bind_driver(kCard1000, "parport_pc");
        break;
      case Fault::kBarFilesRefused:
        tree_->refuse_bars(kCard1000);
        break;
      case Fault::kCannotBeEnabled: {
        tree_->refuse_enable(kCard1000);
        const uint16_t decodes_nothing = 0;
        served_->config_write(served_->identity(kCard1000).slot, 0x04, &decodes_nothing, 2);
        break;
      }
      case Fault::kLockdown:
        std::ofstream(tree_->lockdown()) << "none [integrity] confidentiality\n";
        tree_->lock_down();
        break;
      case Fault::kLockDirectoryUnsafe:
        EXPECT_EQ(::chmod(locks_.c_str(), 0777), 0);
        break;
      case Fault::kRegistersUnplaced:
        tree_->unplace_bar(kCard1000, 0);
        break;
      case Fault::kCurveMemoryUnplaced:
        tree_->unplace_bar(kCard1000, 1);
        break;
      default:
        break;
    }
    use_tree(false);
    return true;
  }
};

TEST_P(UnidentifiedCard, IsNumberedLastAndNoCardIsUsed) {
  const Cause& c = GetParam();
  std::string why;
  if (!start_with(c.fault, &why)) GTEST_SKIP() << why;
  const bool both = c.fault == Fault::kLockdown || c.fault == Fault::kLockDirectoryUnsafe;

  ::testing::internal::CaptureStderr();
  const short r = init(mrz_test::kTwoModulesZooms1And4);
  const std::string said = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(r, MRZ_ERR_NO_ACTIVE);
  EXPECT_EQ(MRZ_get_mode(), MRZ_MODE_HARDWARE);
  const MRZModInfo first = info(0), second = info(1);
  // Card 1100 keeps its place ahead of the card that was not identified
  // (with the lockdown or the lock directory refused neither is
  // identified: the driver's order).
  EXPECT_EQ(first.module_type, MRZ_MODULE_TYPE);
  EXPECT_EQ(first.init_status, both ? MRZ_INIT_NOT_IDENTIFIED : MRZ_INIT_NOT_DONE);
  EXPECT_STREQ(first.serial_no, both ? "" : "1100");
  EXPECT_EQ(second.module_type, MRZ_MODULE_TYPE);
  EXPECT_EQ(second.init_status, MRZ_INIT_NOT_IDENTIFIED);
  EXPECT_STREQ(second.serial_no, "");
  const PciCardSlot bad = cards().identity(kCard1000).slot;
  EXPECT_EQ(second.bus_number, static_cast<int16_t>(bad.bus));
  EXPECT_EQ(second.slot_number, static_cast<int16_t>(bad.slot));
  EXPECT_EQ(info(2).module_type, -1);

  // The card and the cause on stderr.
  const std::string line = "mrz: the card on PCI bus " + std::to_string(bad.bus) + ", slot " +
                           std::to_string(bad.slot) + " could not be identified (" + c.says;
  EXPECT_NE(said.find(line), std::string::npos) << said;
  EXPECT_NE(said.find("): no card is used, since every module number depends on it\n"), std::string::npos) << said;
  EXPECT_NE(said.find(c.also_says), std::string::npos) << said;

  // Neither card used, also when asked for by force.
  int want[4] = {1, 1, 0, 0};
  EXPECT_EQ(MRZ_set_mode(MRZ_MODE_HARDWARE, 1, want), MRZ_ERR_NO_ACTIVE);
  for (short m = 0; m < 2; ++m) {
    EXPECT_EQ(MRZ_test_if_active(m), 0) << m;
    EXPECT_EQ(info(m).in_use, 0) << m;
  }
  EXPECT_FALSE(in_use(kCard1000));
  EXPECT_FALSE(in_use(kCard1100));
}

INSTANTIATE_TEST_SUITE_P(Causes, UnidentifiedCard, ::testing::ValuesIn(kCauses),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

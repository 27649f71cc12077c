// The set of cards changes between two start-ups of one program: a card
// taken out, a card put in front of the others, a card replaced by another
// in the same slot. The cards are numbered once, by serial number; each
// module opens the card at the slot its numbering recorded and uses it only
// when it is still the card of its serial number, so no card runs on another
// module's settings. One table: on the emulated bus every way a module's
// card is opened, between two start-ups of the program; through the Linux
// backend on emulated cards served as a PCI device tree (FUSE), the start-up
// after the numbering at the library's load, with module 0 alone (every
// register access there is a file access: a whole start-up takes seconds).
//
// Cards 1111 (slot 4, module 0, zoom 1) and 2222 (slot 5, module 1, zoom 4)
// are there at the numbering; card 3333 comes in slot 3, in front of them in
// the driver's order, and card 5555 in place of card 1111.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/platform/kit/served_cards_fixture.h"

namespace {

constexpr std::size_t kCard3333 = 0, kCard1111 = 1, kCard2222 = 2, kCard5555 = 3;  // on the bus

constexpr const char* kNumberedOnce =
    " (the cards are numbered once, when the program starts: start it again to number the cards there are now)\n";

enum class Change { kRemoved, kAddedInFront, kReplaced };
enum class Open { kInit, kSetMode, kSetModeForced, kSerialNumber };
enum class Cards { kEmulatedBus, kLinuxTree };

struct Row {
  Change change;
  Open open;
  Cards cards;
};

std::string name_of(const Row& r) {
  const char* change[] = {"CardRemoved", "CardAddedInFront", "CardReplacedInItsSlot"};
  const char* open[] = {"MRZ_init", "MRZ_set_mode", "MRZ_set_mode_forced", "MRZ_get_serial_number"};
  const char* cards[] = {"EmulatedBus", "LinuxTree"};
  return std::string(change[static_cast<int>(r.change)]) + "_" + open[static_cast<int>(r.open)] + "_" +
         cards[static_cast<int>(r.cards)];
}
void PrintTo(const Row& r, std::ostream* os) { *os << name_of(r); }

std::vector<Row> all_rows() {
  std::vector<Row> rows;
  for (Change c : {Change::kRemoved, Change::kAddedInFront, Change::kReplaced}) {
    for (Open o : {Open::kInit, Open::kSetMode, Open::kSetModeForced, Open::kSerialNumber})
      rows.push_back(Row{c, o, Cards::kEmulatedBus});
    rows.push_back(Row{c, Open::kInit, Cards::kLinuxTree});
  }
  return rows;
}

class ChangedCards : public kittest::ServedCards, public ::testing::WithParamInterface<Row> {
 protected:
  void TearDown() override {
    mrz::mrz_detach();
    kittest::ServedCards::TearDown();
  }

  static emu::CardSpec card(uint32_t serial, uint32_t slot, bool absent) {
    emu::CardSpec c = port_card(serial);
    c.slot = slot;
    c.absent = absent ? 1 : 0;
    return c;
  }

  // Cards 1111 and 2222 there; false (with the reason) when the Linux rows
  // cannot be served here.
  bool start_cards(Cards where, std::string* why) {
    if (where == Cards::kEmulatedBus) {
      start({card(3333, 3, true), card(1111, 4, false), card(2222, 5, false), card(5555, 4, true)});
      return true;
    }
    // Card 5555 waits in a slot of its own on the bus and comes into the
    // tree in slot 4.
    if (!serve({card(3333, 3, false), card(1111, 4, false), card(2222, 5, false), card(5555, 6, false)}, why))
      return false;
    tree_->remove_card(kCard3333);
    tree_->remove_card(kCard5555);
    use_tree(true);
    return true;
  }

  void change(Change c) {
    const bool emulated = !tree_;
    switch (c) {
      case Change::kRemoved:
        if (emulated) {
          ASSERT_TRUE(bus_->remove_card(kCard1111));
        } else {
          tree_->remove_card(kCard1111);
        }
        break;
      case Change::kAddedInFront:
        if (emulated) {
          ASSERT_TRUE(bus_->insert_card(kCard3333));
        } else {
          tree_->insert_card(kCard3333);
        }
        break;
      case Change::kReplaced:
        if (emulated) {
          ASSERT_TRUE(bus_->remove_card(kCard1111));
          ASSERT_TRUE(bus_->insert_card(kCard5555));
        } else {
          tree_->replace_card(kCard1111, kCard5555);
        }
        break;
    }
  }
};

TEST_P(ChangedCards, AModuleUsesOnlyTheCardItWasNumberedWith) {
  const Row& row = GetParam();
  std::string why;
  if (!start_cards(row.cards, &why)) GTEST_SKIP() << why;
  const bool module0_has_its_card = row.change == Change::kAddedInFront;
  const bool linux_tree = row.cards == Cards::kLinuxTree;

  // The cards are numbered: 1111 module 0, 2222 module 1. On the Linux tree
  // at the load, as the shared library numbers them; on the emulated bus
  // by the first start-up (or by the card scan alone).
  int both[4] = {1, 1, 0, 0};
  if (linux_tree) {
    mrz::mrz_attach();
  } else if (row.open == Open::kSerialNumber) {
    mrz::mrz_reset_state();
    mrz::mrz_scan_cards();
  } else {
    ASSERT_EQ(init(mrz_test::kTwoModulesZooms1And4), 0);
    EXPECT_TRUE(in_use(kCard1111));
    // Into simulation, which releases both cards, and back below.
    if (row.open != Open::kInit) {
      ASSERT_EQ(MRZ_set_mode(MRZ_MODE_SIMULATION, 0, both), MRZ_MODE_SIMULATION);
    }
  }
  EXPECT_STREQ(info(0).serial_no, "1111");
  EXPECT_STREQ(info(1).serial_no, "2222");

  change(row.change);
  ::testing::internal::CaptureStderr();
  short r = 0;
  unsigned int serial = 0;
  char text[16] = {};
  switch (row.open) {
    case Open::kInit:
      r = init(linux_tree ? mrz_test::kModule0 : mrz_test::kTwoModulesZooms1And4);
      break;
    case Open::kSetMode:
    case Open::kSetModeForced:
      r = MRZ_set_mode(MRZ_MODE_HARDWARE, row.open == Open::kSetModeForced ? 1 : 0, both);
      break;
    case Open::kSerialNumber:
      r = mrz::MRZ_get_serial_number(0, &serial, text, nullptr);
      break;
  }
  const std::string said = ::testing::internal::GetCapturedStderr();

  // What stderr says about module 0.
  const std::string where = "PCI bus 1, slot 4";
  const std::string line =
      row.change == Change::kRemoved
          ? "mrz: module 0 is not opened: its card, serial 1111 on " + where + ", is not there any more" + kNumberedOnce
          : "mrz: module 0 is not opened: the card on " + where + " is serial 5555, not its card, serial 1111" +
                kNumberedOnce;
  if (module0_has_its_card) {
    EXPECT_EQ(said.find("mrz: module"), std::string::npos) << said;
  } else {
    EXPECT_NE(said.find(line), std::string::npos) << said;
  }
  // Neither card that was not there at the numbering is used.
  EXPECT_FALSE(in_use(kCard3333));
  EXPECT_FALSE(in_use(kCard5555));

  if (row.open == Open::kSerialNumber) {
    if (module0_has_its_card) {
      EXPECT_EQ(r, 1);
      EXPECT_EQ(serial, 1111u);
      EXPECT_STREQ(text, "1111");
    } else {
      EXPECT_EQ(r, MRZ_ERR_WINDRIVER);
    }
    EXPECT_EQ(mrz::MRZ_get_serial_number(1, &serial, text, nullptr), 1);
    EXPECT_EQ(serial, 2222u);
    return;
  }

  // Module 0 has card 1111, or no card at all: an open error. Module 1
  // keeps card 2222 on its own settings.
  if (linux_tree) {
    EXPECT_EQ(r, module0_has_its_card ? 0 : MRZ_ERR_NO_ACTIVE);
  } else {
    EXPECT_EQ(r, row.open == Open::kInit ? 0 : MRZ_MODE_HARDWARE);
    const MRZModInfo second = info(1);
    EXPECT_EQ(second.init_status, MRZ_INIT_OK);
    EXPECT_EQ(second.in_use, 1);
    EXPECT_TRUE(in_use(kCard2222));
    float zoom = 0;
    EXPECT_EQ(MRZ_get_parameter(1, MRZ_ZOOM_FACTOR, &zoom), 0);
    EXPECT_EQ(zoom, 4.0f);
    EXPECT_EQ(MRZ_start_scan(1), 0);
    EXPECT_TRUE(running(kCard2222));
  }
  const MRZModInfo first = info(0);
  EXPECT_EQ(first.module_type, MRZ_MODULE_TYPE);
  EXPECT_EQ(first.slot_number, 4);
  EXPECT_STREQ(first.serial_no, "1111");
  if (module0_has_its_card) {
    EXPECT_EQ(first.init_status, MRZ_INIT_OK);
    EXPECT_EQ(first.in_use, 1);
    EXPECT_TRUE(in_use(kCard1111));
    EXPECT_EQ(MRZ_start_scan(0), 0);
    EXPECT_TRUE(running(kCard1111));
  } else {
    EXPECT_EQ(first.init_status, MRZ_INIT_OPEN_ERROR);
    EXPECT_EQ(MRZ_test_if_active(0), 0);
    EXPECT_EQ(MRZ_start_scan(0), MRZ_ERR_NOT_ACTIVE);
  }
  EXPECT_FALSE(running(kCard3333));
  EXPECT_FALSE(running(kCard5555));
}

INSTANTIATE_TEST_SUITE_P(Changes, ChangedCards, ::testing::ValuesIn(all_rows()),
                         [](const auto& info) { return name_of(info.param); });

}  // namespace

namespace {

// The card in its slot whose serial number cannot be read again (its EEPROM
// no longer answers) cannot be told from another card: it is not used.
TEST_F(ChangedCards, ACardWhoseSerialNumberCannotBeReadAgainIsNotUsed) {
  start({card(1111, 4, false), card(2222, 5, false)});
  ASSERT_EQ(init(mrz_test::kTwoModulesZooms1And4), 0);
  bus_->with_card(0, [](emu::Mrz400State& st) { st.faults.card_eeprom.absent = 1; });
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(init(mrz_test::kTwoModulesZooms1And4), 0);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("mrz: module 0 is not opened: the serial number of the card on PCI bus 1, slot 4 cannot be "
                      "read to tell it from another card than its own, serial 1111\n"),
            std::string::npos)
      << said;
  EXPECT_EQ(info(0).init_status, MRZ_INIT_OPEN_ERROR);
  EXPECT_EQ(MRZ_test_if_active(0), 0);
  EXPECT_FALSE(in_use(0));
  EXPECT_EQ(info(1).init_status, MRZ_INIT_OK);
  EXPECT_TRUE(in_use(1));
}

}  // namespace

// The emulator's own parser of bus descriptions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "emulator/bus/description.h"
#include "emulator/bus/environment.h"
#include "tests/support/hang_guard.h"
#include "tests/support/scratch_dir.h"

namespace {

// The text exercises the grammar the parser accepts: statements end at a newline or at ';', '#'
// starts a comment that runs to the end of the line, card settings are key=value pairs, and
// numbers may be decimal or 0x hex, so slot=0x0B gives 11. The first card sets every card key at
// once, so a key that is dropped or stored in the wrong field fails here.
TEST(BusDescription, ReadsEveryCardKeyAndSetting) {
  const char* text =
      "# two cards\n"
      "driver width=32 version=1231\n"
      "clock real ns_per_access=250 ns_per_byte=0x3\n"
      "card model=mrz400 bus=2 slot=0x0B function=1 serial=4711 fpga=0x108 regs=mem64k box=absent-low "
      "subsystem=0x11112222 fail_open=3 fill=0xA5 t_wr_us=15000 claim_after=7 "
      "faults=dead,busy,card_sda_low,card_eeprom_absent  # trailing comment\n"
      "card model=zag absent=1;card model=small regs=mem box=absent\n";
  emu::BusSpec spec;
  std::string error;
  // Empty second argument: there is no description file, so no directory to resolve relative paths
  // against.
  ASSERT_TRUE(emu::parse_bus_description(text, "", &spec, &error)) << error;
  EXPECT_EQ(spec.driver_width, 32u);
  EXPECT_EQ(spec.driver_version, 1231u);
  // "clock real" leaves the virtual clock off, and ns_per_byte=0x3 shows that clock values take
  // hex too.
  EXPECT_FALSE(spec.virtual_clock);
  EXPECT_EQ(spec.ns_per_access, 250);
  EXPECT_EQ(spec.ns_per_byte, 3);
  ASSERT_EQ(spec.cards.size(), 3u);
  const emu::CardSpec& c = spec.cards[0];
  EXPECT_EQ(c.model, emu::CardModel::Mrz400);
  EXPECT_EQ(c.bus, 2u);
  EXPECT_EQ(c.slot, 11u);
  EXPECT_EQ(c.function, 1u);
  EXPECT_EQ(c.subsystem, 0x11112222u);
  EXPECT_EQ(c.fail_open_at, 3u);
  EXPECT_EQ(c.options.serial_number, 4711u);
  EXPECT_EQ(c.options.fpga_version, 0x108);
  EXPECT_EQ(c.options.reg_window, emu::RegWindowKind::Memory);
  // regs=mem64k sets both the Memory window and the 64k alignment; the third card's regs=mem sets
  // only Memory.
  EXPECT_TRUE(c.options.reg_window_align_64k);
  EXPECT_EQ(c.options.box, emu::BoxMode::AbsentFloatingLow);
  EXPECT_EQ(c.options.curve_fill, 0xA5);
  // t_wr_us is given in microseconds and stored in nanoseconds: 15000 us times 1000 is 15'000'000
  // ns.
  EXPECT_EQ(c.options.card_t_wr_ns, 15'000'000);
  EXPECT_EQ(c.options.faults.claim_after_accesses, 7);
  // The comma list after faults= turns on one flag per name, and the trailing '#' comment is not
  // read as a fault; stuck_running was not named and stays false.
  EXPECT_TRUE(c.options.faults.dead_card);
  EXPECT_TRUE(c.options.faults.status_busy);
  EXPECT_TRUE(c.options.faults.card_sda_stuck_low);
  EXPECT_TRUE(c.options.faults.card_eeprom.absent);
  EXPECT_FALSE(c.options.faults.stuck_running);
  EXPECT_EQ(c.absent, 0u);
  EXPECT_EQ(spec.cards[1].model, emu::CardModel::Zag);
  EXPECT_EQ(spec.cards[1].absent, 1u);
  EXPECT_EQ(spec.cards[2].model, emu::CardModel::Small);
  EXPECT_EQ(spec.cards[2].options.reg_window, emu::RegWindowKind::Memory);
  EXPECT_FALSE(spec.cards[2].options.reg_window_align_64k);
  // box=absent maps to AbsentPulledHigh, while box=absent-low maps to AbsentFloatingLow.
  EXPECT_EQ(spec.cards[2].options.box, emu::BoxMode::AbsentPulledHigh);
}

// Each case pairs an input with the exact error text. Statements count from 1 across newlines and
// ';' alike, so "card\ncard model=pci9054" fails in statement 2. The ninth card of a nine-card
// line is the first one refused.
TEST(BusDescription, RefusesWhatItDoesNotKnow) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"cards\n", "statement 1: unknown statement \"cards\""},
      {"card\ncard model=pci9054\n", "statement 2: unknown model \"pci9054\""},
      {"card slot=x\n", "statement 1: bad number \"x\" for slot"},
      {"card slot=4x\n", "statement 1: bad number \"4x\" for slot"},
      {"card slot\n", "statement 1: expected key=value, got \"slot\""},
      {"card colour=red\n", "statement 1: unknown card key \"colour\""},
      {"card faults=dead,melted\n", "statement 1: unknown fault \"melted\""},
      {"card regs=pio\n", "statement 1: regs must be io, mem or mem64k"},
      {"card absent=2\n", "statement 1: absent must be 0 or 1"},
      {"driver width=48\n", "statement 1: bad driver setting \"width=48\""},
      {"clock ns_per_access=-1\n", "statement 1: bad clock setting \"ns_per_access=-1\""},
      {"clock ns_per_byte=1000000001\n", "statement 1: bad clock setting \"ns_per_byte=1000000001\""},
      {"card t_wr_us=9223372036854775807\n", "statement 1: t_wr_us out of range"},
      {"card eeprom=/nonexistent/card.bin\n", "statement 1: cannot read EEPROM image /nonexistent/card.bin"},
      {"card;card;card;card;card;card;card;card;card\n", "statement 9: too many cards (at most 8)"},
      // Places no PCI card can have.
      {"card bus=256\n", "statement 1: bus 256 is not a PCI bus (0 to 255)"},
      {"card bus=4294967295\n", "statement 1: bus 4294967295 is not a PCI bus (0 to 255)"},
      {"card slot=32\n", "statement 1: slot 32 is not a PCI slot (0 to 31)"},
      {"card function=8\n", "statement 1: function 8 is not a PCI function (0 to 7)"},
      {"card slot=5 function=2\n# the same place\ncard slot=5 function=2 model=zag\n",
       "statement 3: bus 1 slot 5 function 2 is taken by the card of statement 1"},
      // The second card's own slot is 4 + 1.
      {"card slot=5;card\n", "statement 2: bus 1 slot 5 function 0 is taken by the card of statement 1"},
      {"card;card slot=4\n", "statement 2: bus 1 slot 4 function 0 is taken by the card of statement 1"},
      // A card off the bus may share its place, but two on it may not.
      {"card absent=1;card slot=4;card slot=4\n",
       "statement 3: bus 1 slot 4 function 0 is taken by the card of statement 2"},
  };
  // The spec is filled with a value that no input sets, so any partial write before the failure
  // would show.
  for (const Case& c : cases) {
    emu::BusSpec spec;
    spec.driver_version = 99;
    std::string error;
    EXPECT_FALSE(emu::parse_bus_description(c.text, "", &spec, &error)) << c.text;
    EXPECT_EQ(error, c.message) << c.text;
    // A failed parse must leave the caller's spec as it was, even when earlier statements in the
    // same text were valid.
    EXPECT_EQ(spec.driver_version, 99u) << c.text;  // untouched
  }
}

// Every PCI place can be given, once: the edges of each range, and places
// that differ in one of bus, slot or function only.
TEST(BusDescription, TakesEveryPciPlaceOnce) {
  emu::BusSpec spec;
  std::string error;
  // The first place takes the top of every range. The next three each differ from it in bus, slot
  // or function only, and the fifth takes the bottom of every range, so each neighbour must count
  // as a distinct place.
  ASSERT_TRUE(emu::parse_bus_description(
      "card bus=255 slot=31 function=7; card bus=255 slot=31 function=6; card bus=254 slot=31 function=7;"
      "card bus=255 slot=30 function=7; card bus=0 slot=0 function=0; card bus=1 slot=4 function=1; card",
      "", &spec, &error))
      << error;
  ASSERT_EQ(spec.cards.size(), 7u);
  // The seventh card names no place, so it gets the default: bus 1, function 0 and slot 4 plus its
  // index. For index 6 that is 4 + 6 = 10, which the three checks below confirm.
  const PciCardSlot last = emu::card_location(spec.cards[6], 6);
  EXPECT_EQ(last.bus, 1u);
  EXPECT_EQ(last.slot, 10u);
  EXPECT_EQ(last.function, 0u);
}

// A card that is not on the bus yet may wait in the place of one that is
// (the card that replaces it), or in a place of its own.
TEST(BusDescription, ACardOffTheBusMaySharePlaces) {
  // Only cards on the bus are checked against each other. The absent cards at slot 4 share the
  // present card's place and each other's, and the absent card at slot 3 stands alone, so all four
  // statements parse.
  emu::BusSpec spec;
  std::string error;
  ASSERT_TRUE(emu::parse_bus_description(
      "card slot=4; card slot=4 absent=1; card absent=1 slot=4; card slot=3 absent=1", "", &spec, &error))
      << error;
  ASSERT_EQ(spec.cards.size(), 4u);
  EXPECT_EQ(spec.cards[0].absent, 0u);
  EXPECT_EQ(spec.cards[1].absent, 1u);
  EXPECT_EQ(spec.cards[2].absent, 1u);
}

// load_description resolves a relative image path against the directory of the description file,
// and a path starting with "inline:" is parsed as description text instead of being opened.
TEST(BusDescription, LoadsImagesRelativeToTheDescriptionFile) {
  char dir[] = "/tmp/mrz_bus_desc_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string base = dir;
  std::array<uint8_t, emu::kEepromSize> image{};
  // Each byte depends on its position, so an image that was read shifted or cut short would not
  // compare equal.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7);
  ASSERT_TRUE(emu::write_eeprom_file(base + "/card.bin", image, nullptr));
  {
    std::ofstream short_file(base + "/short.bin", std::ios::binary);
    short_file << "too short";
  }
  {
    std::ofstream desc(base + "/bus.desc");
    desc << "card eeprom=card.bin\n";
  }
  emu::BusSpec spec;
  std::string error;
  ASSERT_TRUE(emu::load_description(base + "/bus.desc", &spec, &error)) << error;
  ASSERT_EQ(spec.cards.size(), 1u);
  EXPECT_TRUE(spec.cards[0].options.has_card_image);
  EXPECT_EQ(spec.cards[0].options.card_image, image);

  // An inline description has no file directory, so the image path is given in full. An image of
  // the wrong length is refused with the size in the message.
  EXPECT_FALSE(emu::load_description("inline:card eeprom=" + base + "/short.bin", &spec, &error));
  EXPECT_NE(error.find("exactly 512 bytes"), std::string::npos) << error;
  // The same spec is reused. Two cards after a load that held one show that a successful load
  // replaces the cards instead of appending to them.
  ASSERT_TRUE(emu::load_description("inline:card slot=3;card slot=5", &spec, &error)) << error;
  EXPECT_EQ(spec.cards.size(), 2u);

  // The temporary directory is removed by hand, and each file is unlinked first so that rmdir can
  // succeed on an empty directory.
  for (const char* f : {"/card.bin", "/short.bin", "/bus.desc"}) unlink((base + f).c_str());
  rmdir(dir);
}

// A description or image that is no regular file (a FIFO, a device that never
// ends) is refused at once: the description is read while the library loads.
TEST(BusDescription, OnlyRegularFilesAreRead) {
  // Opening a FIFO for reading with no writer blocks, so the guard bounds the test in case the
  // loader opens the file before checking its type.
  testing_support::HangGuard guard;
  testing_support::ScratchDir dir;
  const std::string fifo = dir / "bus.desc";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO, a character device that never reaches end of file, and a directory all give the same
  // message, whether they are named as the description or as an EEPROM image.
  for (const std::string& path : {fifo, std::string("/dev/zero"), dir.path()}) {
    emu::BusSpec spec;
    std::string error;
    EXPECT_FALSE(emu::load_description(path, &spec, &error)) << path;
    EXPECT_EQ(error, "cannot read bus description " + path);
    EXPECT_FALSE(emu::load_description("inline:card eeprom=" + path, &spec, &error)) << path;
    // Image errors carry the statement prefix, and description errors do not.
    EXPECT_EQ(error, "statement 1: cannot read EEPROM image " + path);
  }
  // A regular file far larger than any description is not read into memory.
  const std::string big = dir / "big.desc";
  testing_support::write_file(big, "");
  // truncate makes a 64 MiB file without writing its bytes. The loader must refuse it by size,
  // with the same message as an unreadable file.
  ASSERT_EQ(truncate(big.c_str(), off_t{64} << 20), 0);
  emu::BusSpec spec;
  std::string error;
  EXPECT_FALSE(emu::load_description(big, &spec, &error));
  EXPECT_EQ(error, "cannot read bus description " + big);
}

// Restores the two variables of the emulator's environment.
class EmulatorEnvironment : public ::testing::Test {
 protected:
  // Each variable is saved as optional, so that "unset" and "set to empty" are restored as
  // different states. Both are then cleared, so every test starts with no emulator configured.
  void SetUp() override {
    for (const char* name : {"MRZ_EMU_BUS", "MRZ_EMU_STATE"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(name);
    }
  }
  // Restores each saved value, or unsets the variable if it had none, so one test's setenv does
  // not leak into the next test.
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// An unset variable and an empty one both mean no emulator. The result is nullptr with an empty
// error, which tells this case apart from a failure, where error is filled.
TEST_F(EmulatorEnvironment, DormantUnlessConfigured) {
  std::string error;
  EXPECT_EQ(emu::bus_from_environment(&error), nullptr);
  EXPECT_EQ(error, "");
  setenv("MRZ_EMU_BUS", "", 1);
  EXPECT_EQ(emu::bus_from_environment(&error), nullptr);
  EXPECT_EQ(error, "");
}

// The parser's message reaches the caller unchanged, with its statement prefix. A missing file
// gives the same text as load_description.
TEST_F(EmulatorEnvironment, AFaultyDescriptionStartsNothingAndSaysWhy) {
  setenv("MRZ_EMU_BUS", "inline:card model=mrz500", 1);
  std::string error;
  EXPECT_EQ(emu::bus_from_environment(&error), nullptr);
  EXPECT_EQ(error, "statement 1: unknown model \"mrz500\"");
  setenv("MRZ_EMU_BUS", "/nonexistent/bus.desc", 1);
  EXPECT_EQ(emu::bus_from_environment(&error), nullptr);
  EXPECT_EQ(error, "cannot read bus description /nonexistent/bus.desc");
}

// The state path carries the process id, so test processes running at once do not share a file.
// The unlink removes any leftover from an earlier run before the first call.
TEST_F(EmulatorEnvironment, SharedStateIsCreatedOnceAndThenAttached) {
  const std::string state = "/dev/shm/mrz_env_state_" + std::to_string(getpid());
  unlink(state.c_str());
  setenv("MRZ_EMU_STATE", state.c_str(), 1);
  std::string error;
  // With a state path but no description, there is nothing to attach to and nothing to build from,
  // so the call fails on the open.
  EXPECT_EQ(emu::bus_from_environment(&error), nullptr);  // nothing to attach, nothing to create from
  EXPECT_NE(error.find("cannot open"), std::string::npos) << error;

  // The first call builds a three-card bus from the description and writes a register of the third
  // card into the shared state.
  setenv("MRZ_EMU_BUS", "inline:card;card;card", 1);
  std::shared_ptr<emu::Bus> first = emu::bus_from_environment(&error);
  ASSERT_TRUE(first) << error;
  EXPECT_EQ(first->card_count(), 3u);
  first->write_register(2, 0x0C, 0x00C2);
  // The second call names a one-card bus but gets three cards and sees the earlier write. Once the
  // state file exists, it is attached, and the description is not used.
  setenv("MRZ_EMU_BUS", "inline:card", 1);  // the existing state wins
  std::shared_ptr<emu::Bus> second = emu::bus_from_environment(&error);
  ASSERT_TRUE(second) << error;
  EXPECT_EQ(second->card_count(), 3u);
  EXPECT_EQ(second->read_register(2, 0x0C), 0x00C2);
  unlink(state.c_str());
}

// The number of address spaces can be set apart from the model: the counting
// of the cards tells them apart by it.
TEST(BusDescription, SetsTheNumberOfAddressSpaces) {
  // spaces= accepts 1 to 3. When it is absent it is stored as 0, which means the model's own
  // count; the fourth card shows this with 2.
  emu::BusSpec spec;
  std::string error;
  ASSERT_TRUE(
      emu::parse_bus_description("card spaces=1; card model=zag spaces=2; card spaces=3; card", "", &spec, &error))
      << error;
  ASSERT_EQ(spec.cards.size(), 4u);
  EXPECT_EQ(spec.cards[0].num_spaces, 1u);
  EXPECT_EQ(spec.cards[3].num_spaces, 0u);  // the model's own
  for (const char* text : {"card spaces=0", "card spaces=4"}) {
    EXPECT_FALSE(emu::parse_bus_description(text, "", &spec, &error)) << text;
    EXPECT_EQ(error, "statement 1: spaces must be 1, 2 or 3") << text;
  }

  auto bus = emu::Bus::create(spec, &error);
  ASSERT_TRUE(bus) << error;
  struct Expect {
    uint32_t spaces;
    uint64_t size[3];
    uint32_t bar[3];  // configuration dwords 0x10 to 0x18, 0 when unassigned
  };
  // Card 3 is a default card with the model's two spaces; its sizes match card 2's first two,
  // which sets three. The zag card with two spaces has a larger second space of 0x800000.
  const Expect expected[] = {{1, {0x20, 0, 0}, {1, 0, 0}},
                             {2, {0x20, 0x800000, 0}, {1, 1, 0}},
                             {3, {0x20, 0x400000, 0x1000}, {1, 1, 1}},
                             {2, {0x20, 0x400000, 0}, {1, 1, 0}}};
  // For each card, the configuration BARs must be non-zero exactly for the spaces that exist.
  // Sizes are compared only below num_spaces, because the entries above it are not checked.
  for (uint32_t card = 0; card < 4; ++card) {
    platform::kit::DeviceInfo info;
    ASSERT_EQ(bus->device_info(bus->identity(card).slot, &info), WDS_SUCCESS);
    EXPECT_EQ(info.num_spaces, expected[card].spaces) << card;
    for (uint32_t s = 0; s < 3; ++s) {
      uint32_t bar = 0;
      ASSERT_EQ(bus->config_read(bus->identity(card).slot, 0x10 + 4 * s, &bar, 4), WDS_SUCCESS);
      EXPECT_EQ(bar != 0, expected[card].bar[s] != 0) << card << " space " << s;
      if (s < info.num_spaces) {
        EXPECT_EQ(info.spaces[s].size, expected[card].size[s]) << card << " space " << s;
      }
    }
  }
  // Bus::create checks the count again, because a spec can be edited after parsing, as here, past
  // what the parser allows.
  spec.cards[0].num_spaces = 4;
  EXPECT_FALSE(emu::Bus::create(spec, &error));
  EXPECT_EQ(error, "a card has at most 3 address spaces");
}

// A bare PLX bridge: its register file in memory space 0, I/O ports in
// space 1 behind which nothing answers.
TEST(BusDescription, ABridgeKeepsItsRegisterFile) {
  emu::BusSpec spec;
  std::string error;
  // The bridge sits beside a default card, so that any sharing of registers between the two would
  // show at the end of the test.
  ASSERT_TRUE(emu::parse_bus_description("card; card model=bridge vendor=0x10B5 device=0x9054", "", &spec, &error))
      << error;
  ASSERT_EQ(spec.cards[1].model, emu::CardModel::Bridge);
  auto bus = emu::Bus::create(spec, &error);
  ASSERT_TRUE(bus) << error;
  const PciCardSlot slot = bus->identity(1).slot;
  platform::kit::DeviceInfo info;
  uint64_t token = 0;
  ASSERT_EQ(bus->device_open(slot, &info, &token), WDS_SUCCESS);
  EXPECT_EQ(info.vendor_id, 0x10B5u);
  ASSERT_EQ(info.num_spaces, 2u);
  EXPECT_TRUE(info.spaces[0].is_memory);
  EXPECT_EQ(info.spaces[0].size, emu::kBridgeRegsSize);
  EXPECT_NE(info.spaces[0].user_addr, 0u);
  EXPECT_FALSE(info.spaces[1].is_memory);
  EXPECT_NE(info.spaces[1].kernel_addr & 0xFFFF, 0u);

  // Space 0 is reached through both its kernel and user addresses, and a write through one is read
  // back through the other.
  const uint64_t regs = info.spaces[0].kernel_addr;
  uint64_t value = 1;
  ASSERT_EQ(bus->mem_read(regs + 0x68, 4, &value), WDS_SUCCESS);
  EXPECT_EQ(value, 0u);  // power-on
  ASSERT_EQ(bus->mem_write(regs + 0x68, 4, 0x0F001900), WDS_SUCCESS);
  // A 2-byte write of 0x0541 at 0x4C, read back 1 byte at a time, gives 0x41, the low byte first.
  ASSERT_EQ(bus->mem_write(info.spaces[0].user_addr + 0x4C, 2, 0x0541), WDS_SUCCESS);
  ASSERT_EQ(bus->mem_read(info.spaces[0].user_addr + 0x68, 4, &value), WDS_SUCCESS);
  EXPECT_EQ(value, 0x0F001900u);
  ASSERT_EQ(bus->mem_read(regs + 0x4C, 1, &value), WDS_SUCCESS);
  EXPECT_EQ(value, 0x41u);
  // Reads that go out of the register file, and any access to the space-1 ports, return
  // WDS_OUT_OF_RANGE instead of a value.
  EXPECT_EQ(bus->mem_read(regs + 0xFE, 4, &value), WDS_OUT_OF_RANGE);
  EXPECT_EQ(bus->port_read(info.spaces[1].kernel_addr, 2, &value), WDS_OUT_OF_RANGE);
  // The card beside it keeps its own registers.
  EXPECT_EQ(bus->read_register(0, 0x06), 0u);
  bus->device_close(token);
}

TEST(BusDescription, AnFpgaCardAndItsSwitches) {
  emu::BusSpec spec;
  std::string error;
  // xilfpga is accepted as a model name but is stored as Plx9054 with the FPGA fitted. The third
  // card fits the FPGA to a plain plx9054 with xil_port=1 and a second local range marked "io".
  ASSERT_TRUE(emu::parse_bus_description(
      "card model=xilfpga; card model=xilfpga xil_clear_reads=9 xil_faults=clearing_forever,crc_fails; "
      "card model=plx9054 local=0x1000,0x10io xil_port=1",
      "", &spec, &error))
      << error;
  ASSERT_EQ(spec.cards.size(), 3u);
  const emu::PlxBridgeOptions& a = spec.cards[0].plx;
  EXPECT_EQ(spec.cards[0].model, emu::CardModel::Plx9054);
  EXPECT_EQ(spec.cards[0].device_id, 0x9054u);
  EXPECT_TRUE(a.fpga.fitted);
  // With no xil_port, the FPGA sits on local range 0, and that range is I/O.
  EXPECT_EQ(a.fpga.port_local, 0u);
  EXPECT_TRUE(a.local_io[0]);
  EXPECT_FALSE(a.fpga.clear_forever);
  const emu::PlxBridgeOptions& b = spec.cards[1].plx;
  EXPECT_EQ(b.fpga.clear_reads, 9u);
  EXPECT_TRUE(b.fpga.clear_forever);
  EXPECT_TRUE(b.fpga.crc_fails);
  const emu::PlxBridgeOptions& c = spec.cards[2].plx;
  EXPECT_TRUE(c.fpga.fitted);
  EXPECT_EQ(c.fpga.port_local, 1u);
  EXPECT_TRUE(c.local_io[1]);

  // A port index out of range and an unknown fault name are both refused. Only the fact that there
  // is a message is checked, not its text.
  for (const char* bad : {"card model=xilfpga xil_port=4", "card model=xilfpga xil_faults=slow"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(emu::parse_bus_description(bad, "", &spec, &error));
    EXPECT_FALSE(error.empty());
  }
}

// Each model is known by its record alone: a description names it by a name
// of the record, the bus builds it from the record, and every card's state
// room is that of the largest model.
TEST(CardModels, EveryNameOfARecordBuildsItsModel) {
  // Every name of every record must be unique across all records, or a description would be
  // ambiguous. The set collects them all for that check.
  std::set<std::string> names;
  uint64_t largest = 0;
  const auto models = emu::card_models();
  for (uint32_t number = 0; number < models.size(); ++number) {
    const emu::CardModelRecord& model = *models[number];
    largest = std::max(largest, model.state_size);
    for (const emu::ModelName& name : model.names) {
      SCOPED_TRACE(name.name);
      EXPECT_TRUE(names.insert(name.name).second) << "named twice";
      emu::BusSpec spec;
      std::string error;
      ASSERT_TRUE(emu::parse_bus_description(std::string("card model=") + name.name, "", &spec, &error)) << error;
      // The model number stored by the parser is the record's index in card_models(), and the
      // built bus reports the same number.
      ASSERT_EQ(static_cast<uint32_t>(spec.cards.at(0).model), number);
      auto bus = emu::Bus::create(spec, &error);
      ASSERT_TRUE(bus) << error;
      const emu::CardIdentity id = bus->identity(0);
      EXPECT_EQ(id.model, number);
      EXPECT_STREQ(emu::card_model(id.model)->name(), model.name());
      // The card has more spaces than the index of its register space, so that space exists on it.
      EXPECT_GT(id.num_spaces, model.register_space);
    }
  }
  // The state room of each card equals the largest state_size among the records.
  EXPECT_EQ(emu::card_state_size(), largest);
  // Looking up one number past the last record gives nullptr instead of a record.
  EXPECT_EQ(emu::card_model(static_cast<uint32_t>(models.size())), nullptr);
}

// The model's name counts first wherever it stands in the statement: the
// identity it sets gives way to the statement's own keys, and the keys of the
// model go to it.
TEST(CardModels, TheModelCountsBeforeTheOtherKeys) {
  // Card 0 sets its vendor before the model and keeps 0x1234 while taking the model's device id.
  // Card 1 gives dma=never before model=xildma, and it still lands in the xil options. Card 2
  // overrides the model's device id after naming it.
  emu::BusSpec spec;
  std::string error;
  ASSERT_TRUE(emu::parse_bus_description(
      "card vendor=0x1234 model=plx9050; card dma=never model=xildma; card model=plx9054 device=0x9056", "", &spec,
      &error))
      << error;
  ASSERT_EQ(spec.cards.size(), 3u);
  EXPECT_EQ(spec.cards[0].model, emu::CardModel::Plx9050);
  EXPECT_EQ(spec.cards[0].vendor_id, 0x1234u);
  EXPECT_EQ(spec.cards[0].device_id, 0x9050u);
  EXPECT_EQ(spec.cards[1].model, emu::CardModel::XilDma);
  EXPECT_EQ(spec.cards[1].xil.completion, emu::PlxDmaCompletion::Never);
  EXPECT_EQ(spec.cards[2].vendor_id, 0x10B5u);
  EXPECT_EQ(spec.cards[2].device_id, 0x9056u);
}

}  // namespace

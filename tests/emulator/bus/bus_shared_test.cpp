// One emulated bus shared by several real processes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/build_program.h"
#include "tests/emulator/bus/run_command.h"

#include "emulator/bus/bus.h"
#include "emulator/bus/description.h"
#include "platform/runtime/clock.h"

namespace {

class SharedBus : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    path_ = "/dev/shm/mrz_bus_test_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
    unlink(path_.c_str());
    emu::BusSpec spec;
    spec.cards.resize(2);
    std::string error;
    bus_ = emu::Bus::create_shared(spec, path_, &error);
    ASSERT_TRUE(bus_) << error;
  }
  void TearDown() override { unlink(path_.c_str()); }

  // Runs `child` in a forked process attached to the same bus; returns its
  // exit status.
  template <class F>
  int in_other_process(F child) {
    pid_t pid = fork();
    if (pid == 0) {
      std::shared_ptr<emu::Bus> other = emu::Bus::attach(path_, nullptr);
      if (!other) _exit(99);
      _exit(child(*other));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string path_;
  std::shared_ptr<emu::Bus> bus_;
};

TEST_F(SharedBus, ProcessesSeeEachOthersRegisterWritesAndTheInUseBit) {
  bus_->write_register(1, 0x08, 0x0123);
  int rc = in_other_process([](emu::Bus& other) {
    if (other.card_count() != 2) return 1;
    if (other.read_register(1, 0x08) != 0x0123) return 2;
    other.write_register(0, 0x06, 0xBEEF);
    other.write_register(0, emu::kRegControl, emu::kCtlInUse);
    return 0;
  });
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(bus_->read_register(0, 0x06), 0xBEEF);
  bool in_use = false;
  bus_->with_card(0, [&](emu::Mrz400State& st) { in_use = emu::mrz400_in_use(st); });
  EXPECT_TRUE(in_use);

  // A third process attaching later sees the same card.
  std::string error;
  std::shared_ptr<emu::Bus> late = emu::Bus::attach(path_, &error);
  ASSERT_TRUE(late) << error;
  EXPECT_EQ(late->read_register(0, 0x06), 0xBEEF);
}

// On the virtual clock each process counts from its own start; the cards
// see one time base for all of them, which never runs back, and a process
// that attaches comes after every write cycle pending then (as a program
// that starts does on a card).
TEST_F(SharedBus, TheCardsSeeOneTimeBaseForEveryProcessOnTheVirtualClock) {
  platform::clock::VirtualScope clock;
  platform::clock::reset_virtual(5'000'000'000);
  bus_->write_register(0, 0x06, 0x0001);
  ASSERT_EQ(in_other_process([](emu::Bus& other) {
              platform::clock::use_virtual(true);
              platform::clock::reset_virtual(1000);  // a process that has just started
              other.write_register(0, 0x06, 0x0002);
              return 0;
            }),
            0);
  platform::clock::reset_virtual(6'000'000'000);
  bus_->write_register(0, 0x06, 0x0003);
  // A write cycle of the box EEPROM running until 7 s.
  bus_->with_card(0, [](emu::Mrz400State& st) { st.box_bus.slaves[0].busy_until_ns = 7'000'000'000; });
  ASSERT_EQ(in_other_process([](emu::Bus& other) {
              platform::clock::use_virtual(true);
              platform::clock::reset_virtual(1000);
              other.write_register(0, 0x06, 0x0004);
              return 0;
            }),
            0);
  std::vector<int64_t> times;
  bus_->with_card(0, [&](emu::Mrz400State& st) {
    for (uint32_t k = 0; k < st.trace.size(); ++k)
      if (st.trace.at(k).offset == 0x06) times.push_back(st.trace.at(k).t_ns);
  });
  ASSERT_EQ(times.size(), 4u);
  EXPECT_EQ(times[0], 5'000'000'000);
  EXPECT_GE(times[1], times[0]);
  EXPECT_LT(times[1], 5'100'000'000);  // its own time went on from the latest, not from 0
  EXPECT_EQ(times[2], 6'000'000'000);
  EXPECT_GE(times[3], 7'000'000'000);
  EXPECT_LT(times[3], 7'100'000'000);
}

// The cards' locks: every process on a shared region finds the same names in
// the machine's lock directory; a bus of one process keeps them in a
// directory of its own, gone with the bus.
TEST_F(SharedBus, CardLocksAreNamedAfterTheRegionOrKeptByAPrivateBus) {
  const PciCardSlot slot = bus_->identity(1).slot;
  const platform::kit::CardLockPlace here = bus_->card_lock_place(slot);
  EXPECT_EQ(here.directory, "");
  EXPECT_EQ(here.name.rfind("emu-", 0), 0u) << here.name;
  EXPECT_NE(here.name.find("01:05.0"), std::string::npos) << here.name;
  std::shared_ptr<emu::Bus> again = emu::Bus::attach(path_, nullptr);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->card_lock_place(slot).name, here.name);
  EXPECT_NE(bus_->card_lock_place(bus_->identity(0).slot).name, here.name);

  emu::BusSpec spec;
  spec.cards.resize(1);
  std::shared_ptr<emu::Bus> own = emu::Bus::create(spec, nullptr);
  ASSERT_TRUE(own);
  const platform::kit::CardLockPlace mine = own->card_lock_place(own->identity(0).slot);
  struct stat st {};
  ASSERT_EQ(stat(mine.directory.c_str(), &st), 0) << mine.directory;
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(own->card_lock_place(own->identity(0).slot).directory, mine.directory);
  FILE* f = std::fopen((mine.directory + "/" + mine.name + ".bus").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  own.reset();
  EXPECT_NE(stat(mine.directory.c_str(), &st), 0);
}

// Cards taken out of and put into the bus, as between two start-ups, by
// one process and seen by another: a card off the bus is listed by no scan,
// answers no configuration cycle and cannot be opened, a device of it that
// is open reaches nothing, and a card put into the place of another answers
// there.
TEST_F(SharedBus, CardsTakenOutAndPutInAreSeenByEveryProcess) {
  bus_.reset();
  unlink(path_.c_str());
  emu::BusSpec spec;
  std::string error;
  ASSERT_TRUE(
      emu::parse_bus_description("card serial=1; card serial=2; card serial=3 slot=4 absent=1", "", &spec, &error))
      << error;
  bus_ = emu::Bus::create_shared(spec, path_, &error);
  ASSERT_TRUE(bus_) << error;
  const PciCardSlot four = bus_->identity(0).slot, five = bus_->identity(1).slot;
  const auto listed = [&] {
    PciCardSlot slots[8] = {};
    const uint32_t n = bus_->scan(0, 0, nullptr, slots, 8);
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < n; ++i) out.push_back(slots[i].slot);
    return out;
  };
  const auto interrupt_line = [&](const PciCardSlot& slot) {
    uint8_t line = 0;
    EXPECT_EQ(bus_->config_read(slot, 0x3C, &line, 1), WDS_SUCCESS);
    return line;  // 10 + the card's index; all ones for an empty slot
  };
  EXPECT_EQ(listed(), (std::vector<uint32_t>{4, 5}));
  EXPECT_FALSE(bus_->insert_card(2));  // card 0 is in its place
  platform::kit::DeviceInfo info;
  uint64_t token = 0;
  ASSERT_EQ(bus_->device_open(four, &info, &token), WDS_SUCCESS);
  const platform::kit::SpaceInfo registers = info.spaces[0];
  uint64_t value = 0;
  ASSERT_EQ(registers.is_memory ? bus_->mem_read(registers.kernel_addr, 2, &value)
                                : bus_->port_read(registers.kernel_addr, 2, &value),
            WDS_SUCCESS);

  ASSERT_EQ(in_other_process([](emu::Bus& other) { return other.remove_card(0) ? 0 : 1; }), 0);
  EXPECT_EQ(listed(), (std::vector<uint32_t>{5}));
  EXPECT_EQ(bus_->identity(0).absent, 1u);
  EXPECT_EQ(interrupt_line(four), 0xFF);
  EXPECT_EQ(bus_->device_info(four, &info), WDS_DEVICE_NOT_FOUND);
  uint64_t second = 0;
  EXPECT_EQ(bus_->device_open(four, &info, &second), WDS_DEVICE_NOT_FOUND);
  // The open device reaches nothing.
  EXPECT_NE(registers.is_memory ? bus_->mem_read(registers.kernel_addr, 2, &value)
                                : bus_->port_read(registers.kernel_addr, 2, &value),
            WDS_SUCCESS);
  bus_->device_close(token);

  // Card 3 in card 1's place, then card 1 back in its own.
  ASSERT_EQ(in_other_process([](emu::Bus& other) { return other.insert_card(2) ? 0 : 1; }), 0);
  EXPECT_EQ(listed(), (std::vector<uint32_t>{5, 4}));
  EXPECT_EQ(interrupt_line(four), 12);
  EXPECT_EQ(interrupt_line(five), 11);
  EXPECT_FALSE(bus_->insert_card(0));
  EXPECT_FALSE(bus_->insert_card(3));  // no such card
  EXPECT_FALSE(bus_->remove_card(3));
  EXPECT_TRUE(bus_->remove_card(2));
  EXPECT_TRUE(bus_->insert_card(0));
  EXPECT_EQ(listed(), (std::vector<uint32_t>{4, 5}));
  EXPECT_EQ(interrupt_line(four), 10);
}

TEST_F(SharedBus, AProcessThatDiesHoldingTheLockDoesNotWedgeTheOthers) {
  ASSERT_EQ(in_other_process([](emu::Bus& other) {
              other.lock_and_abandon();
              return 0;  // exits with the lock held
            }),
            0);
  bus_->write_register(0, 0x0A, 0x0042);  // would hang without the robust lock
  EXPECT_EQ(bus_->lock_recoveries(), 1u);
  EXPECT_EQ(bus_->read_register(0, 0x0A), 0x0042);
}

TEST_F(SharedBus, CreatingOverAnExistingRegionFailsAndForeignFilesAreRefused) {
  std::string error;
  EXPECT_FALSE(emu::Bus::create_shared(emu::BusSpec{}, path_, &error));
  EXPECT_NE(error.find("cannot create"), std::string::npos) << error;

  const std::string foreign = path_ + "_foreign";
  FILE* f = std::fopen(foreign.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::string junk(8192, 'x');
  std::fwrite(junk.data(), 1, junk.size(), f);
  std::fclose(f);
  EXPECT_FALSE(emu::Bus::attach(foreign, &error));
  EXPECT_FALSE(error.empty());
  unlink(foreign.c_str());
}

TEST(Mrzemu, ActsOnASharedBusAsAnotherProcess) {
  const std::string state = "/dev/shm/mrz_emu_tool_" + std::to_string(getpid());
  const std::string tool = testing_support::program_command(MRZEMU_PATH);
  unlink(state.c_str());
  ASSERT_EQ(run_command(tool + " create " + state + " 'inline:card serial=7; card model=zag fpga=0x108'"), "");
  std::shared_ptr<emu::Bus> bus = emu::Bus::attach(state, nullptr);
  ASSERT_TRUE(bus);
  ASSERT_EQ(bus->card_count(), 2u);

  EXPECT_EQ(run_command(tool + " claim " + state + " 0"), "");
  bool in_use = false;
  bus->with_card(0, [&](emu::Mrz400State& st) { in_use = emu::mrz400_in_use(st); });
  EXPECT_TRUE(in_use);
  EXPECT_EQ(run_command(tool + " release " + state + " 0"), "");
  bus->with_card(0, [&](emu::Mrz400State& st) { in_use = emu::mrz400_in_use(st); });
  EXPECT_FALSE(in_use);

  EXPECT_EQ(run_command(tool + " write " + state + " 0 0x0C 0x1234"), "");
  EXPECT_EQ(bus->read_register(0, 0x0C), 0x1234);
  bus->write_register(0, 0x0E, 0x0777);
  EXPECT_EQ(run_command(tool + " read " + state + " 0 0x0E"), "0x0777\n");

  const std::string image = state + ".bin";
  EXPECT_EQ(run_command(tool + " eeprom-dump " + state + " 0 " + image), "");
  std::array<uint8_t, emu::kEepromSize> dumped{};
  bus->with_card(0, [&](emu::Mrz400State& st) { dumped = emu::mrz400_card_eeprom(st); });
  dumped[100] ^= 0xFF;
  {
    FILE* f = std::fopen(image.c_str(), "wb");
    std::fwrite(dumped.data(), 1, dumped.size(), f);
    std::fclose(f);
  }
  EXPECT_EQ(run_command(tool + " eeprom-load " + state + " 1 " + image + " box"), "");
  std::array<uint8_t, emu::kEepromSize> box{};
  bus->with_card(1, [&](emu::Mrz400State& st) { box = emu::mrz400_box_eeprom(st); });
  EXPECT_EQ(box, dumped);

  const std::string shown = run_command(tool + " show " + state);
  EXPECT_NE(shown.find("card 0: mrz400 11E3:001B subsystem 121111E3 bus 1 slot 4"), std::string::npos) << shown;
  EXPECT_NE(shown.find("card 1: zag"), std::string::npos) << shown;

  EXPECT_NE(run_command(tool + " read " + state + " 5 0 2>/dev/null"), "");  // no card 5: exit status shown
  EXPECT_EQ(run_command(tool + " remove " + state), "");
  unlink(image.c_str());
}

}  // namespace

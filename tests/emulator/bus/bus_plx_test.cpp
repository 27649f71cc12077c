// PLX bridge models on the emulated bus: description, address plan, I/O
// local spaces, and the bridge state shared between processes.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "emulator/bus/bus.h"
#include "emulator/bus/description.h"

namespace {

// The description gives the 9050 three local windows, the second of them 0x100 bytes of I/O;
// together with the two register spaces that makes the five spaces checked below.
TEST(BusPlx, DescribedBridgesAndTheirSpaces) {
  emu::BusSpec spec;
  std::string error;
  ASSERT_TRUE(emu::parse_bus_description(
      "card model=plx9050 serial_eeprom=93c46 local=0x1000,0x100io,0x10000; card model=plx9054 serial_eeprom=none", "",
      &spec, &error))
      << error;
  ASSERT_EQ(spec.cards.size(), 2u);
  EXPECT_EQ(spec.cards[0].vendor_id, 0x10B5u);
  EXPECT_EQ(spec.cards[0].device_id, 0x9050u);
  EXPECT_EQ(spec.cards[0].plx.eeprom, emu::MicrowireKind::C46);
  EXPECT_EQ(spec.cards[1].plx.eeprom, emu::MicrowireKind::None);
  auto bus = emu::Bus::create(spec, &error);
  ASSERT_TRUE(bus) << error;
  EXPECT_EQ(bus->identity(0).num_spaces, 5u);
  EXPECT_EQ(bus->identity(1).num_spaces, 4u);  // a 9054 has two local spaces

  platform::kit::DeviceInfo info;
  uint64_t token = 0;
  ASSERT_EQ(bus->device_open(bus->identity(0).slot, &info, &token), WDS_SUCCESS);
  ASSERT_EQ(info.num_spaces, 5u);
  EXPECT_TRUE(info.spaces[0].is_memory);
  EXPECT_FALSE(info.spaces[1].is_memory);
  EXPECT_TRUE(info.spaces[2].is_memory);
  EXPECT_FALSE(info.spaces[3].is_memory);
  EXPECT_EQ(info.spaces[3].size, 0x100u);
  EXPECT_NE(info.spaces[4].user_addr, 0u);
  // The register file through its I/O ports, the local bus through an I/O space.
  ASSERT_EQ(bus->port_write(info.spaces[1].kernel_addr + 0x18, 4, 0x00000501), WDS_SUCCESS);  // LAS1BA
  ASSERT_EQ(bus->port_write(info.spaces[3].kernel_addr + 0x10, 2, 0xBEEF), WDS_SUCCESS);
  uint64_t value = 0;
  // Reading through memory space 0 returns the value written through the I/O ports, so both spaces
  // reach one register file.
  ASSERT_EQ(bus->mem_read(info.spaces[0].kernel_addr + 0x18, 4, &value), WDS_SUCCESS);
  EXPECT_EQ(value, 0x501u);
  bus->with_bridge(0, [](emu::PlxBridgeState& st, uint8_t*) {
    EXPECT_EQ(st.local_ram[0x510], 0xEF);
    EXPECT_EQ(st.last_local_address, 0x510u);
  });
  // A 2-byte read at 0xFF would run past the end of the 0x100-byte window, so it is refused rather
  // than cut short.
  EXPECT_EQ(bus->port_read(info.spaces[3].kernel_addr + 0xFF, 2, &value), WDS_OUT_OF_RANGE);
  EXPECT_EQ(bus->read_register(0, 0x18), 0x0501);
  bool touched = false;
  bus->with_card(0, [&](emu::Mrz400State&) { touched = true; });
  EXPECT_FALSE(touched);  // not an MRZ-400's state
  bus->device_close(token);

  EXPECT_FALSE(emu::parse_bus_description("card model=plx9054 serial_eeprom=24c02", "", &spec, &error));
  EXPECT_FALSE(emu::parse_bus_description("card model=plx9054 plx_faults=melted", "", &spec, &error));
  // A negative write time is refused, and the error names the statement it came from.
  EXPECT_FALSE(emu::parse_bus_description("card model=plx9054 eeprom_t_wr_us=-1", "", &spec, &error));
  EXPECT_EQ(error, "statement 1: eeprom_t_wr_us out of range");
  ASSERT_TRUE(emu::parse_bus_description("card model=plx9054 eeprom_t_wr_us=7000 plx_faults=vpd_no_ack,busy_forever",
                                         "", &spec, &error));
  // The description gives microseconds and the spec keeps nanoseconds, so 7000 becomes 7,000,000.
  EXPECT_EQ(spec.cards[0].plx.eeprom_t_wr_ns, 7'000'000);
  EXPECT_TRUE(spec.cards[0].plx.vpd_no_ack);
  EXPECT_TRUE(spec.cards[0].plx.busy_forever);
  EXPECT_FALSE(spec.cards[0].plx.shared_data_pin);
  emu::BusSpec bad;
  bad.cards.push_back(emu::plx_card(emu::PlxChip::P9054));
  // A local space of 0x3000 bytes makes creation fail even though the spec was built in code and
  // never parsed.
  bad.cards[0].plx.local_size[0] = 0x3000;
  EXPECT_FALSE(emu::Bus::create(bad, &error));
}

TEST(BusPlx, BridgeStateIsSharedBetweenProcesses) {
  // The process id keeps concurrent runs apart, and a leftover file is unlinked first because
  // creating over an existing region fails.
  const std::string path = "/dev/shm/mrz_bus_plx_test_" + std::to_string(getpid());
  unlink(path.c_str());
  emu::BusSpec spec;
  spec.cards.push_back(emu::plx_card(emu::PlxChip::P9054));
  std::string error;
  auto bus = emu::Bus::create_shared(spec, path, &error);
  ASSERT_TRUE(bus) << error;
  bus->write_register(0, 0x40, 0x1234);
  pid_t pid = fork();
  // Each exit code names one failure: 99 means the attach failed, 1 means the register was not
  // seen, and 2 means the bridge callback never ran. _exit skips the test framework's exit
  // handling in the child.
  if (pid == 0) {
    auto other = emu::Bus::attach(path, nullptr);
    if (!other) _exit(99);
    if (other->read_register(0, 0x40) != 0x1234) _exit(1);
    int rc = 2;
    other->with_bridge(0, [&](emu::PlxBridgeState& st, uint8_t*) {
      st.eeprom.mem[7] = 0x7777;
      rc = 0;
    });
    _exit(rc);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent sees the child's EEPROM word through its own mapping.
  bus->with_bridge(0, [](emu::PlxBridgeState& st, uint8_t*) { EXPECT_EQ(st.eeprom.mem[7], 0x7777); });
  unlink(path.c_str());
}

}  // namespace

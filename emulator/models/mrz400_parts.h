// What the parts of the MRZ-400 model (mrz400*.cpp) share: the two-wire
// buses as the registers drive them, and the protocol-error log. Not for use
// outside the model.
#pragma once

#include <cstdint>

#include "emulator/models/mrz400.h"

namespace emu::mrz400_parts {

constexpr uint32_t reg_index(uint32_t offset) { return offset >> 1; }

inline bool bit(uint16_t v, uint16_t mask) { return (v & mask) != 0; }
inline bool rose(uint16_t before, uint16_t after, uint16_t mask) { return !bit(before, mask) && bit(after, mask); }

// The two-wire buses (mrz400_twowire.cpp).
TwoWireBus& bus_of(Mrz400State& st, BusId id);
const TwoWireBus& bus_of(const Mrz400State& st, BusId id);
// The box bus has its slaves: a box is present and the FPGA wires its bus.
bool box_is_wired(const Mrz400State& st);
// Line levels as the master reads them back (every driver and fault counted).
bool sda_line(const Mrz400State& st, BusId id);
bool scl_line(const Mrz400State& st, BusId id);
bool is_eeprom(SlaveKind kind);
// The master's new line levels, from one register write.
void bus_apply(Mrz400State& st, BusId id, bool new_sda, bool new_scl, int64_t now);
// The master reads the data line.
void bus_line_read(Mrz400State& st, BusId id);
// The box reset pulse: every box slave lets go of the bus.
void box_reset_pulse(Mrz400State& st, int64_t now);
void init_slave(SlaveState& s, SlaveKind kind, int64_t t_wr);
// The slave is an EEPROM holding data bytes of a write that its next STOP
// writes into the array.
bool slave_write_pending(const Mrz400State& st, const SlaveState& s);

// A protocol error of an access, in the card's log (mrz400_memory.cpp).
void protocol_error(Mrz400State& st, ProtocolErrorKind kind, AccessKind access, uint32_t offset, uint32_t length,
                    unsigned width, int64_t now);

}  // namespace emu::mrz400_parts

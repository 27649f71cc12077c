// The register map of the MRZ-400 card as this library uses it: sixteen
// 16-bit registers at the even byte offsets 0x00 to 0x1E of address space 0,
// every bit the library drives or reads, and the FPGA versions from which a
// card has a feature. Every register is read and written as a whole; single
// bits change by read-modify-write (mrz_update_word, registers.h).
//
// The one place of these definitions for the library and its tests (which
// may take them all with `using namespace mrz::register_map;`). The emulated
// card keeps its own, taken from the card's data sheet.
#pragma once

#include <cstdint>

namespace mrz {
inline namespace register_map {

// Register byte offsets.
enum : short {
  REG_FPGA_VERSION = 0x00,
  REG_CONTROL = 0x02,
  REG_STATUS = 0x04,
  REG_TIME_CODE = 0x06,
  REG_CURVE_POINTS = 0x08,  // X curve points of one line period, minus 1
  REG_X_START = 0x0A,       // X curve: start, line-start and line-end indices
  REG_X_LINE_START = 0x0C,
  REG_X_LINE_END = 0x0E,
  REG_Y_INDEX_1 = 0x10,  // indices into the Y curve
  REG_Y_INDEX_2 = 0x12,
  REG_Y_INDEX_3 = 0x14,
  REG_Y_INDEX_4 = 0x16,
  REG_STEPS_PER_PIXEL = 0x18,  // curve steps per pixel, minus 2
  REG_FRAME_COUNTER = 0x1A,
  REG_AUX_CONTROL = 0x1C,
  REG_MULTIPLEX_STEPS = 0x1E,  // multiplex point in curve steps, minus 2 (15 bits)
};

// ---- FPGA version (0x00) ----------------------------------------------------
// Bits 8-11 a revision letter (0x40 + value: 2 is 'B'), bits 0-7 the number in
// hexadecimal (0x203 shows as B3). Cards have these features from the version
// given on.

inline constexpr uint16_t kFpgaFirstWithBoxBus = 0x107;          // control-box bus on register 0x1C
inline constexpr uint16_t kFpgaFirstWithMultiplexSteps = 0x108;  // register 0x1E follows MULTIPLEX
inline constexpr uint16_t kFpgaFirstWithLineModes = 0x203;       // control bits 11-13, auxiliary bit 13
inline constexpr uint16_t kFpgaFirstWithAuxHighBits = 0x203;     // auxiliary bits 14-15

// ---- Control (0x02) ---------------------------------------------------------

inline constexpr uint16_t kCtrlScanStart = 1u << 0;    // 1 scans, 0 stops
inline constexpr uint16_t kCtrlLimitScan = 1u << 1;    // LIMIT_SCAN above 0
inline constexpr uint16_t kCtrlCurveStrobe = 1u << 2;  // cleared while the curves are loaded
inline constexpr uint16_t kCtrlInUse = 1u << 4;        // the card is claimed by a process
inline constexpr int kCtrlPolarityShift = 5;
inline constexpr uint16_t kCtrlPolarity = 7u << kCtrlPolarityShift;  // SCAN_POLAR
inline constexpr int kCtrlLasers01Shift = 8;
inline constexpr uint16_t kCtrlLasers01 = 3u << kCtrlLasers01Shift;  // LASERS_ACTIVE bits 0-1
inline constexpr uint16_t kCtrlLaser8 = 1u << 10;                    // LASERS_ACTIVE bit 8
inline constexpr uint16_t kCtrlModeBit11 = 1u << 11;                 // cleared with the mode bits
inline constexpr int kCtrlMultiplexModeShift = 12;
inline constexpr uint16_t kCtrlMultiplexMode = 3u << kCtrlMultiplexModeShift;  // both set: mode 2 in single-line mode
inline constexpr uint16_t kCtrlEepromData = 1u << 14;                          // card-EEPROM bus data (reads the line)
inline constexpr uint16_t kCtrlEepromClock = 1u << 15;                         // card-EEPROM bus clock

// ---- Status (0x04) ----------------------------------------------------------
// Four status bits; writing bits back clears them.

inline constexpr uint16_t kStatusRunning = 1u << 0;  // the card scans
inline constexpr uint16_t kStatusEnded = 1u << 1;    // latched when a scan ends
inline constexpr uint16_t kStatusBlocked = 1u << 2;  // a start is refused while set
inline constexpr uint16_t kStatusBits = 0xF;

// The module's card_status word (MRZpriv): the status bits as last read, and
// bit 4, the parked mark, which the library keeps (it is never on the card).
// Bit 4 of the PARK_CENTER parameter is a copy of the mark.
inline constexpr uint16_t kCardStatusParked = 1u << 4;

// ---- Time code (0x06) -------------------------------------------------------
// The curve time step: a 14-bit count and the unit it counts.

inline constexpr uint16_t kTimeCodeCount = 0x3FFF;
inline constexpr uint16_t kTimeUnit50ns = 0u << 14;
inline constexpr uint16_t kTimeUnit2us = 1u << 14;
inline constexpr uint16_t kTimeUnit100us = 2u << 14;
inline constexpr uint16_t kTimeUnit5ms = 3u << 14;

// ---- Auxiliary control (0x1C) -----------------------------------------------

inline constexpr uint16_t kAuxDacClock = 1u << 0;  // serial DAC lines
inline constexpr uint16_t kAuxDacData = 1u << 1;
inline constexpr uint16_t kAuxDacLoad = 1u << 2;
inline constexpr uint16_t kAuxDacLines = kAuxDacClock | kAuxDacData | kAuxDacLoad;
inline constexpr uint16_t kAuxBoxDataOut = 1u << 3;  // control-box bus lines
inline constexpr uint16_t kAuxBoxClock = 1u << 4;
inline constexpr uint16_t kAuxBoxReset = 1u << 5;   // a pulse resets the box bus
inline constexpr uint16_t kAuxBoxDataIn = 1u << 6;  // read
// Bits 0-3 (the DAC lines and the box data line), cleared by the LIMIT_SCAN
// and SCAN_TRIGGER writes.
inline constexpr uint16_t kAuxSerialLines = 0xF;
inline constexpr uint16_t kAuxTrigger = 1u << 8;      // SCAN_TRIGGER not 0
inline constexpr uint16_t kAuxTriggerBit1 = 1u << 9;  // SCAN_TRIGGER bit 1
inline constexpr uint16_t kAuxLimitScan2 = 1u << 10;  // LIMIT_SCAN 2
inline constexpr uint16_t kAuxLaser2 = 1u << 12;      // LASERS_ACTIVE bit 2
inline constexpr uint16_t kAuxSingleLine = 1u << 13;  // single-line mode
inline constexpr uint16_t kAuxHighBits = 3u << 14;    // set once at module initialisation

// Channels of the serial DAC: the laser powers.
inline constexpr unsigned short kDacL1Power = 8, kDacL2Power = 10;

}  // namespace register_map
}  // namespace mrz

// Device model of the MRZ-400 scanner card and of the TQN-UNIT-77 control box
// behind it, as the emulated PCI bus hosts it (its record: mrz400_card.cpp).
//
// Everything one card remembers lives in one plain record, Mrz400State: no
// pointers, fixed-size rings, trivially copyable, so that it can sit in a
// shared-memory segment that two processes map at different addresses. The
// functions below are the card's only behaviour; they never read a clock: the
// caller passes the bus's virtual time with each access.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <type_traits>

namespace emu {

// ---------------------------------------------------------------------------
// Sizes and fixed values of the card

inline constexpr uint16_t kMrzVendorId = 0x11E3;
inline constexpr uint16_t kMrzDeviceId = 0x001B;
inline constexpr uint32_t kMrzSubsystemDword = 0x121111E3;  // configuration dword at 0x2C

inline constexpr uint32_t kRegWindowSize = 0x20;     // address space 0
inline constexpr uint32_t kCurveMemSize = 0x400000;  // address space 1
inline constexpr uint32_t kCurveYOffset = 0x200000;  // Y curve in curve memory
inline constexpr uint32_t kEepromSize = 512;         // card and box EEPROM (24C04)
inline constexpr uint32_t kBoxRegCount = 8;
inline constexpr uint32_t kDacChannels = 16;
inline constexpr uint32_t kRegisterCount = kRegWindowSize / 2;

// Register byte offsets.
inline constexpr uint32_t kRegVersion = 0x00;
inline constexpr uint32_t kRegControl = 0x02;
inline constexpr uint32_t kRegStatus = 0x04;
inline constexpr uint32_t kRegFrameCounter = 0x1A;
inline constexpr uint32_t kRegAux = 0x1C;
inline constexpr uint32_t kRegMultiplex = 0x1E;

// Control register (0x02) bits.
inline constexpr uint16_t kCtlStart = 0x0001;
inline constexpr uint16_t kCtlStrobe = 0x0004;
inline constexpr uint16_t kCtlInUse = 0x0010;
inline constexpr uint16_t kCtlSda = 0x4000;
inline constexpr uint16_t kCtlScl = 0x8000;

// Auxiliary register (0x1C) bits.
inline constexpr uint16_t kAuxDacClock = 0x0001;
inline constexpr uint16_t kAuxDacData = 0x0002;
inline constexpr uint16_t kAuxDacLoad = 0x0004;
inline constexpr uint16_t kAuxBoxSdaOut = 0x0008;
inline constexpr uint16_t kAuxBoxScl = 0x0010;
inline constexpr uint16_t kAuxBoxReset = 0x0020;
inline constexpr uint16_t kAuxBoxSdaIn = 0x0040;

// Status register (0x04) bits.
inline constexpr uint16_t kStatusRunning = 0x0001;
inline constexpr uint16_t kStatusEnded = 0x0002;
inline constexpr uint16_t kStatusBusy = 0x0004;
inline constexpr uint16_t kStatusBit3 = 0x0008;

// Device bytes on the two-wire buses.
inline constexpr uint8_t kDevEeprom = 0xA0;   // 24C04: card EEPROM, box EEPROM
inline constexpr uint8_t kDevBoxRegs = 0xAE;  // box register slave

inline constexpr int64_t kDefaultWriteCycleNs = 5'000'000;  // 5 ms
inline constexpr uint16_t kBoxFirstFpga = 0x107;            // older FPGAs have no box bus wired

// What a record holds before power-on: anything, or only zeros (fresh
// anonymous pages or a new sparse file, where a page is only made when
// touched).
enum class PowerOnMemory : uint8_t { Any = 0, Zeroed = 1 };

// One rule a record read from a state file must keep before a model runs on
// it: a number that indexes an array stays inside it, an enum holds one of
// its values. A check is a table of such rules; the first broken one names
// the field.
struct StateRule {
  const char* field;
  bool kept;
};
inline const char* first_broken(std::initializer_list<StateRule> rules) {
  for (const StateRule& r : rules) {
    if (!r.kept) return r.field;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Bounded ring of log entries (the newest N are kept; `total` counts all)

template <typename T, uint32_t N>
struct Ring {
  uint64_t total;  // entries ever pushed since the last probe reset
  T items[N];

  static constexpr uint32_t capacity() { return N; }
  uint32_t size() const { return total < N ? static_cast<uint32_t>(total) : N; }
  bool empty() const { return total == 0; }
  // i-th kept entry, oldest first (0 <= i < size()).
  const T& at(uint32_t i) const {
    const uint64_t first = total - size();
    return items[(first + i) % N];
  }
  const T& back() const { return at(size() - 1); }
  void push(const T& v) {
    items[total % N] = v;
    ++total;
  }
  void clear() { total = 0; }
};

// ---------------------------------------------------------------------------
// Fault switches

// How often a fault fires: 0 off, K > 0 the next K occurrences (each firing
// counts down), negative persistent. All-zero means "no fault".
struct FaultCount {
  int32_t remaining;

  static constexpr FaultCount off() { return {0}; }
  static constexpr FaultCount once() { return {1}; }
  static constexpr FaultCount first(int32_t k) { return {k}; }
  static constexpr FaultCount persistent() { return {-1}; }
  bool armed() const { return remaining != 0; }
  // Consumes one occurrence; true when the fault fires now.
  bool fire() {
    if (remaining == 0) return false;
    if (remaining > 0) --remaining;
    return true;
  }
};

// XOR applied to the byte at `address` each time the slave sends it, for as
// long as `count` fires.
struct ReadFlip {
  uint16_t address;
  uint8_t xor_mask;
  uint8_t pad;
  FaultCount count;
};

inline constexpr uint32_t kMaxReadFlips = 4;

// Faults of one two-wire slave (card EEPROM, box EEPROM, box registers).
struct SlaveFaults {
  uint8_t absent;         // the slave never answers (card EEPROM missing)
  uint8_t write_protect;  // acknowledges everything, commits nothing
  uint8_t pad[2];
  FaultCount nack_device_write;    // device byte with R/W = 0
  FaultCount nack_word_address;    // the word/register address byte
  FaultCount nack_data;            // a data byte of a write
  int32_t nack_data_index;         // which data byte (0 = first of the transaction); < 0 any
  FaultCount nack_device_read;     // device byte with R/W = 1
  int32_t nack_next_device_bytes;  // busy, one-shot: NACK the next K device-byte attempts
  int32_t late_ack_reads;          // > 0: the ACK appears only on the N-th line read of the ack slot
  ReadFlip flips[kMaxReadFlips];
};

// Per-word fault of the curve memory (byte offset of a 16-bit word).
struct MemFault {
  uint32_t offset;
  uint16_t stuck0;    // bits that always read 0
  uint16_t stuck1;    // bits that always read 1
  uint16_t read_xor;  // bits that read inverted
  uint16_t pad;
};

inline constexpr uint32_t kMaxMemFaults = 8;

struct Mrz400Faults {
  // Line faults.
  uint8_t card_sda_stuck_low;
  uint8_t card_scl_stuck_low;
  uint8_t box_sda_short;    // box data line shorted low (persistent)
  uint8_t box_stuck_slave;  // a box slave holds the data line low until the reset pulse
  // Card.
  uint8_t dead_card;        // every register and memory read gives all ones, writes vanish
  uint8_t stuck_running;    // a stop does not clear the running bit
  uint8_t start_no_status;  // a start does not set the running bit
  uint8_t status_busy;      // status bit 2 reads set
  uint8_t status_bit3;      // status bit 3 reads set
  uint8_t pad[3];
  // > 0: after this many more register accesses "another process" sets the
  // in-use bit (the test-then-set race).
  int32_t claim_after_accesses;
  // Register read-back: bits stuck at 0 and at 1, per register (index offset/2).
  uint16_t reg_stuck0[kRegisterCount];
  uint16_t reg_stuck1[kRegisterCount];
  // Curve memory.
  MemFault mem[kMaxMemFaults];
  uint32_t mem_fault_count;
  uint32_t mem_alias_mask;  // byte-address bits the memory ignores (address-line alias)
  // Two-wire slaves.
  SlaveFaults card_eeprom;
  SlaveFaults box_eeprom;
  SlaveFaults box_regs;
};

// ---------------------------------------------------------------------------
// Options at power-on

enum class RegWindowKind : uint8_t { Io = 0, Memory = 1 };
enum class BoxMode : uint8_t { Present = 0, AbsentPulledHigh = 1, AbsentFloatingLow = 2 };

struct Mrz400Options {
  uint16_t fpga_version = 0x0203;
  // Serial number written into the default card EEPROM image (ignored when
  // `card_image` is given).
  uint32_t serial_number = 1001;
  // How the bus exposes address space 0 (the model itself does not care).
  RegWindowKind reg_window = RegWindowKind::Io;
  bool reg_window_align_64k = false;
  BoxMode box = BoxMode::Present;
  bool has_card_image = false;
  std::array<uint8_t, kEepromSize> card_image{};
  bool has_box_image = false;
  std::array<uint8_t, kEepromSize> box_image{};
  std::array<uint8_t, kBoxRegCount> box_regs{0x11, 0x00, 0x33, 0x3E, 0x00, 0x00, 0x00, 0x00};
  uint8_t curve_fill = 0x00;  // power-on byte of every curve-memory byte
  int64_t card_t_wr_ns = kDefaultWriteCycleNs;
  int64_t box_t_wr_ns = kDefaultWriteCycleNs;
  uint16_t status_upper = 0;  // status bits 4-15 (12 bits)
  bool frame_model = false;   // a running scan ends after FRAME_COUNTER frames
  Mrz400Faults faults{};
};

// ---------------------------------------------------------------------------
// Probe records

enum class AccessKind : uint8_t { Read = 0, Write = 1 };

struct AccessEntry {
  int64_t t_ns;
  uint32_t offset;
  uint32_t value;
  AccessKind kind;
  uint8_t width;  // bytes: 1, 2 or 4
  uint8_t pad[2];
};

enum class ProtocolErrorKind : uint8_t {
  RegOddOffset = 0,   // 16-bit access at an odd offset
  RegOutOfRange = 1,  // offset beyond the register window
  RegUnalignedDword = 2,
  MemOutOfRange = 3,  // curve-memory access beyond 4 MB
  MemUnaligned = 4,   // curve-memory access not aligned to its width
  RegBadWidth = 5,    // register access neither 1, 2 nor 4 bytes wide
};

struct ProtocolError {
  int64_t t_ns;
  uint32_t offset;
  uint32_t length;
  ProtocolErrorKind kind;
  AccessKind access;
  uint8_t width;
  uint8_t pad;
};

enum class BusEventKind : uint8_t {
  Start = 0,
  Stop = 1,
  Abort = 2,      // transaction cut by the box reset pulse or power-on
  Device = 3,     // device byte; `ack` as the master saw it
  Address = 4,    // word/register address byte
  DataWrite = 5,  // byte sent by the master; `ack` from the slave
  DataRead = 6,   // byte sent by a slave; `ack` from the master
};

struct BusEvent {
  int64_t t_ns;
  BusEventKind kind;
  uint8_t byte;
  uint8_t ack;  // 1: the line was low in the acknowledge slot
  uint8_t pad[5];
};

enum class BusId : uint8_t { Card = 0, Box = 1 };

// A page or register write that took effect.
struct CommittedWrite {
  int64_t t_ns;
  BusId bus;
  uint8_t device;    // 0xA0 EEPROM, 0xAE box registers
  uint16_t address;  // first byte address (9 bits for the EEPROM)
  uint8_t count;     // bytes in `bytes` (1..16)
  uint8_t bytes[16];
  uint8_t pad[3];
};

struct DacLoad {
  int64_t t_ns;
  uint8_t channel;
  uint8_t value;
  uint8_t bits;       // bits shifted since the previous load
  uint8_t malformed;  // bits != 12
  uint8_t pad[4];
};

struct BeamPosition {
  int64_t t_ns;
  uint16_t x;
  uint16_t y;
  uint8_t pad[4];
};

enum class BlockAddressKind : uint8_t { Unspecified = 0, Kernel = 1, User = 2 };

struct BlockTransfer {
  int64_t t_ns;
  uint32_t offset;
  uint32_t bytes;
  AccessKind kind;
  BlockAddressKind via;
  uint8_t ok;
  uint8_t pad[5];
};

// ---------------------------------------------------------------------------
// Two-wire bus internals (plain data; the functions in mrz400.cpp drive them)

enum class SlaveKind : uint8_t { None = 0, CardEeprom = 1, BoxEeprom = 2, BoxRegs = 3 };

enum class SlaveMode : uint8_t {
  Idle = 0,       // waiting for a START
  Receive = 1,    // clocking in a byte from the master
  AckSlot = 2,    // 9th clock of a received byte
  Transmit = 3,   // clocking out a byte to the master
  MasterAck = 4,  // 9th clock of a sent byte: the master's ACK/NACK
};

struct SlaveState {
  SlaveKind kind;
  SlaveMode mode;
  uint8_t sda_out;       // 1 released, 0 pulled low
  uint8_t bits;          // clock rises seen in the current byte
  uint8_t shift;         // byte being received or sent
  uint8_t read_mode;     // R/W bit of the accepted device byte
  uint8_t master_acked;  // sampled on the 9th rise of a sent byte
  uint8_t ack_pending;   // late-ACK fault: ACK decided but not yet driven
  uint8_t device_byte;   // device byte of the current transaction
  uint8_t pad[3];
  uint16_t byte_index;     // bytes received in this transaction (0 = device byte)
  uint16_t counter;        // address counter (9 bits EEPROM, 3 bits box registers)
  int32_t ack_slot_reads;  // line reads with SCL high in this ack slot
  uint16_t page_address;   // address of the first data byte of the pending page
  uint8_t page_count;      // data bytes received (capped log at 16)
  uint8_t page_valid[16];
  uint8_t page[16];
  uint8_t page_log[16];
  uint16_t page_total;    // data bytes received in this transaction
  int64_t write_t_wr_ns;  // write-cycle time of this slave
  int64_t busy_until_ns;  // end of the running write cycle
};

struct BusMonitor {
  uint8_t in_transaction;
  uint8_t clocks;  // clock rises in the current byte (9 = ack sampled)
  uint8_t shift;
  uint8_t ack;
  uint8_t read_mode;
  uint8_t pad[3];
  uint32_t byte_index;
};

struct TwoWireBus {
  uint8_t master_sda;  // master's latch (1 released)
  uint8_t master_scl;
  uint8_t slave_count;
  uint8_t pad[5];
  SlaveState slaves[2];
  BusMonitor monitor;
  uint64_t starts;
  uint64_t stops;
  Ring<BusEvent, 2048> log;
};

struct DacState {
  uint16_t shift;  // last 12 bits shifted, newest in bit 0
  uint16_t bits_since_load;
  uint8_t channel_value[kDacChannels];
};

struct Mrz400Counters {
  uint64_t reg_reads[kRegisterCount];
  uint64_t reg_writes[kRegisterCount];
  uint64_t reg0_writes;           // writes to the version register (ignored)
  uint64_t narrow_wide_accesses;  // byte and dword register accesses
  uint64_t mem_reads;             // 16/32-bit curve-memory reads
  uint64_t mem_writes;
  uint64_t block_bytes_read;
  uint64_t block_bytes_written;
  uint64_t read_p0_mismatch;  // EEPROM read device bytes whose page bit differs from the counter
  uint64_t write_cycles;      // EEPROM write cycles started (card + box)
  uint64_t box_reset_pulses;
  uint64_t starts;  // scan starts (rising edges of the start bit that set running)
  uint64_t stops;
};

// ---------------------------------------------------------------------------
// The card

struct Mrz400State {
  uint32_t magic;        // kMrz400Magic once powered on
  uint32_t layout_size;  // sizeof(Mrz400State) at power-on
  uint16_t fpga_version;
  uint16_t status_upper;
  RegWindowKind reg_window;
  uint8_t reg_window_align_64k;
  BoxMode box_mode;
  uint8_t frame_model;
  uint32_t serial_number;
  // Register latches, index offset/2 (as last written; reads compose line levels).
  uint16_t latch[kRegisterCount];
  uint8_t running;
  uint8_t status_latch;  // bits 1-3
  uint8_t pad0[2];
  uint32_t frames_done;
  Mrz400Faults faults;
  // Two-wire buses and their slaves' contents.
  TwoWireBus card_bus;
  TwoWireBus box_bus;
  uint8_t card_eeprom[kEepromSize];
  uint8_t box_eeprom[kEepromSize];
  uint8_t box_regs[kBoxRegCount];
  DacState dac;
  uint8_t pad1[6];
  // Probes.
  Mrz400Counters counters;
  Ring<AccessEntry, 4096> trace;
  Ring<ProtocolError, 256> protocol_errors;
  Ring<CommittedWrite, 1024> committed;
  Ring<DacLoad, 256> dac_loads;
  Ring<BeamPosition, 256> beam;
  Ring<BlockTransfer, 256> transfers;
  // Curve memory, little-endian, X curve at 0 and Y curve at 0x200000.
  uint8_t curve[kCurveMemSize];
};

inline constexpr uint32_t kMrz400Magic = 0x4D525A34;  // "MRZ4"

static_assert(std::is_trivially_copyable_v<Mrz400State>);
static_assert(std::is_standard_layout_v<Mrz400State>);
static_assert(std::is_trivially_copyable_v<Mrz400Options>);

// ---------------------------------------------------------------------------
// Power and access

// Puts the card into its power-on state. With PowerOnMemory::Any every field
// is written (the record may hold anything before); with Zeroed the record is
// known to be all zero (fresh pages), and only what differs from zero is
// written, so that untouched memory (curve memory, rings) stays untouched.
void mrz400_power_on(Mrz400State& st, const Mrz400Options& opt, PowerOnMemory memory = PowerOnMemory::Any);

// nullptr when a record found in a state file is one the model can run on,
// else the field that is out of range.
const char* mrz400_state_fault(const Mrz400State& st);

// 16-bit register access at byte offset 0..0x1E. Odd or out-of-range offsets
// are protocol errors: the write is ignored, the read gives 0xFFFF.
uint16_t mrz400_reg_read(Mrz400State& st, uint32_t offset, int64_t now_ns);
void mrz400_reg_write(Mrz400State& st, uint32_t offset, uint16_t value, int64_t now_ns);
// Byte access: the addressed byte of the 16-bit register (little-endian).
uint8_t mrz400_reg_read8(Mrz400State& st, uint32_t offset, int64_t now_ns);
void mrz400_reg_write8(Mrz400State& st, uint32_t offset, uint8_t value, int64_t now_ns);
// Dword access at an even offset: two consecutive registers, low one first.
uint32_t mrz400_reg_read32(Mrz400State& st, uint32_t offset, int64_t now_ns);
void mrz400_reg_write32(Mrz400State& st, uint32_t offset, uint32_t value, int64_t now_ns);
// Width in bytes (1, 2 or 4); any other width is a protocol error.
uint32_t mrz400_reg_read_width(Mrz400State& st, uint32_t offset, unsigned width, int64_t now_ns);
void mrz400_reg_write_width(Mrz400State& st, uint32_t offset, unsigned width, uint32_t value, int64_t now_ns);

// Curve memory at a byte offset. Out-of-range or misaligned accesses are
// protocol errors (reads give all ones, writes are ignored).
uint16_t mrz400_mem_read16(Mrz400State& st, uint32_t offset, int64_t now_ns);
uint32_t mrz400_mem_read32(Mrz400State& st, uint32_t offset, int64_t now_ns);
void mrz400_mem_write16(Mrz400State& st, uint32_t offset, uint16_t value, int64_t now_ns);
void mrz400_mem_write32(Mrz400State& st, uint32_t offset, uint32_t value, int64_t now_ns);
// count 32-bit stores of consecutive words from offset, each one exactly as
// mrz400_mem_write32 makes it (checked, counted and faulted store by store):
// a run of stores that a bus master makes without letting go of the bus.
void mrz400_mem_write32_run(Mrz400State& st, uint32_t offset, const uint32_t* words, uint32_t count, int64_t now_ns);
// Block copies (the driver's block transfers); false when the range does not
// lie inside the memory (nothing copied, protocol error recorded).
bool mrz400_mem_block_read(Mrz400State& st, uint32_t offset, void* dst, uint32_t bytes, int64_t now_ns,
                           BlockAddressKind via = BlockAddressKind::Unspecified);
bool mrz400_mem_block_write(Mrz400State& st, uint32_t offset, const void* src, uint32_t bytes, int64_t now_ns,
                            BlockAddressKind via = BlockAddressKind::Unspecified);

// Optional frame model: n frames pass; a running scan ends after FRAME_COUNTER
// frames (no effect unless the option is on).
void mrz400_advance_frames(Mrz400State& st, uint32_t n, int64_t now_ns);

// ---------------------------------------------------------------------------
// Probes and test controls (no side effects on the card unless named)

struct BusLines {
  bool sda;
  bool scl;
};

uint16_t mrz400_latch(const Mrz400State& st, uint32_t offset);
// What a register read would give now, without counting or side effects.
uint16_t mrz400_peek(const Mrz400State& st, uint32_t offset);
BusLines mrz400_card_lines(const Mrz400State& st);
BusLines mrz400_box_lines(const Mrz400State& st);
bool mrz400_box_wired(const Mrz400State& st);

bool mrz400_in_use(const Mrz400State& st);
void mrz400_claim_external(Mrz400State& st);    // "another process" sets the in-use bit
void mrz400_release_external(Mrz400State& st);  // ... and clears it
bool mrz400_running(const Mrz400State& st);

uint8_t mrz400_dac_channel(const Mrz400State& st, unsigned channel);
// The newest well-formed load, if any.
const DacLoad* mrz400_last_good_dac_load(const Mrz400State& st);

std::array<uint8_t, kEepromSize> mrz400_card_eeprom(const Mrz400State& st);
void mrz400_set_card_eeprom(Mrz400State& st, const std::array<uint8_t, kEepromSize>& image);
std::array<uint8_t, kEepromSize> mrz400_box_eeprom(const Mrz400State& st);
void mrz400_set_box_eeprom(Mrz400State& st, const std::array<uint8_t, kEepromSize>& image);
uint8_t mrz400_box_reg(const Mrz400State& st, unsigned index);
// Sets any box register, the read-only ones included (version, status, box word).
void mrz400_set_box_reg(Mrz400State& st, unsigned index, uint8_t value);

// The EEPROM on the card bus or on the box bus holds data bytes of a write
// (a page received, no STOP yet): its next STOP writes them into the array,
// and the image above changes then.
bool mrz400_eeprom_write_pending(const Mrz400State& st, BusId bus);

// Write-cycle time of the EEPROM on the card bus or on the box bus (takes
// effect from the next committed page).
void mrz400_set_write_cycle_ns(Mrz400State& st, BusId bus, int64_t t_wr_ns);

// Clears counters, trace and logs; the card's state is kept.
void mrz400_reset_probes(Mrz400State& st);

// ---------------------------------------------------------------------------
// EEPROM image builders (for tests and the bus description)

struct CardBlockRange {
  uint16_t first;
  uint16_t length;  // including the checksum byte, which is the last
};
// Blocks 0 identification, 1 user calibration, 2 defines, 3 factory calibration.
CardBlockRange card_block_range(int block);
uint8_t card_block_sum(const std::array<uint8_t, kEepromSize>& img, int block);
void card_fix_checksum(std::array<uint8_t, kEepromSize>& img, int block);
// Sets the checksum byte so that the block's byte sum is `sum` (0x54: one off).
void card_set_block_sum(std::array<uint8_t, kEepromSize>& img, int block, uint8_t sum);

struct CardImageFields {
  std::string module_type = "MRZ-400";
  std::string serial = "1001";
  std::string date = "18.05.2006";
  bool user_block = true;      // block 1 holding the built-in calibration texts
  bool factory_block = false;  // block 3 likewise
  std::string flags = "00";    // flags text of block 1 ("01": factory block present)
  std::string define1;
  std::string define2;
};
std::array<uint8_t, kEepromSize> build_card_image(const CardImageFields& fields);

inline constexpr uint16_t kBoxBlockLength = 65;  // bytes 0..64, checksum at 64
uint8_t box_block_sum(const std::array<uint8_t, kEepromSize>& img);
void box_fix_checksum(std::array<uint8_t, kEepromSize>& img);
void box_set_block_sum(std::array<uint8_t, kEepromSize>& img, uint8_t sum);

struct BoxImageFields {
  std::string box_type = "TQN-UNIT-77";
  std::string serial = "B30001";
  std::string date = "18.03.2010";
  uint8_t setup0 = 0x00;
  uint8_t setup1 = 0x82;
  std::string spare;
};
std::array<uint8_t, kEepromSize> build_box_image(const BoxImageFields& fields);

// XORs byte k of an image (default: flips bit 0), leaving checksums as they are.
void corrupt_byte(std::array<uint8_t, kEepromSize>& img, unsigned k, uint8_t xor_mask = 0x01);

// A 512-byte image file (a regular file of exactly that size); false with
// the reason in *error.
bool read_eeprom_file(const std::string& path, std::array<uint8_t, kEepromSize>* image, std::string* error);
bool write_eeprom_file(const std::string& path, const std::array<uint8_t, kEepromSize>& image, std::string* error);

}  // namespace emu

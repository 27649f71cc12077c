// Device models of the PLX PCI 9050 (target) and PCI 9054 (bus master) bridges
// as the emulated bus hosts them (plx_bridge_card.cpp), with the Microwire
// serial EEPROM behind the CNTRL lines and a RAM on the local bus.
//
// Like the MRZ-400 model, everything a bridge remembers lives in one plain,
// trivially copyable record (PlxBridgeState) that can sit in the bus's shared
// region. The PCI configuration space stays with the bus; the functions that
// need it take it as an argument.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "emulator/models/mrz400.h"
#include "emulator/models/xil_fpga.h"

namespace emu {

// ---------------------------------------------------------------------------
// Microwire serial EEPROM (93C46 / 93C56 / 93C66, 16-bit words)
//
// As the parts' data sheets describe them in the x16 organisation. A command
// starts with the first 1 clocked in while selected (leading 0s are ignored),
// then two opcode bits and the address: 6 bits on a 93C46, 8 on a 93C56 (its
// top bit a don't-care that must be clocked all the same) and on a 93C66.
//
//   READ   1 10 A..A          data streams out after a dummy 0, word after word
//   WRITE  1 01 A..A D15..D0
//   ERASE  1 11 A..A
//   EWEN   1 00 11X..X        erase/write enable
//   EWDS   1 00 00X..X        erase/write disable (the power-on state)
//   ERAL   1 00 10X..X        erase all
//   WRAL   1 00 01X..X D15..D0 write all
//
// A command counts only when all its bits were clocked in: an enable or
// disable takes effect on its last address bit; a write, erase, ERAL or WRAL
// (when enabled) starts programming when chip select drops after it, and a
// command cut short by chip select does nothing. Clocks after a complete
// command are ignored until chip select drops. Programming takes the
// write-cycle time; meanwhile the part ignores every clock, and while it is
// selected it drives DO low (busy), high once it is done (ready).

enum class MicrowireKind : uint32_t { None = 0, C46 = 46, C56 = 56, C66 = 66 };

// One decoded command, as the EEPROM saw it between chip select high and low.
// Ignored: clocks that came while the part was programming.
enum class MwOp : uint8_t {
  Read = 1,
  Write = 2,
  Ewen = 3,
  Ewds = 4,
  Erase = 5,
  Eral = 6,
  Incomplete = 7,
  Wral = 8,
  Ignored = 9
};
struct MwCommand {
  MwOp op;
  uint8_t accepted;   // a programming that started; an enable or disable that took effect
  uint16_t address;   // word address (reads: the first word)
  uint16_t data;      // written word; for reads the number of words streamed out
  uint8_t bit_count;  // bits clocked in while selected (at most 63 kept below)
  char bits[64];      // those bits as '0'/'1', NUL-terminated
};

struct MicrowireState {
  uint32_t kind;       // MicrowireKind
  uint32_t addr_bits;  // 6 or 8
  uint32_t words;      // 64, 128 or 256
  uint16_t mem[256];
  // Pins as last driven.
  uint8_t cs, sk, di, pad0;
  // Decoder.
  uint32_t phase;  // MwPhase (plx_bridge.cpp)
  uint32_t shift;
  uint32_t count;
  uint32_t opcode;
  uint32_t address;
  uint32_t out_word;  // read: word being shifted out
  int32_t out_bit;    // read: next bit to drive (15..0), -1 the dummy 0
  uint32_t streamed;
  uint32_t dout;  // level the EEPROM drives on DO (1 also when released: pull-up)
  uint32_t write_enabled;
  // Programming: the write-cycle time (setting), when the running one ends,
  // and how many started.
  int64_t t_wr_ns;
  int64_t busy_until_ns;
  uint32_t programs;
  uint32_t busy_forever;     // fault: a programming never ends
  uint32_t shared_data_pin;  // DI and DO wired together (open drain): DO reads DI AND DO
  uint32_t pad1;
  MwCommand current;
  Ring<MwCommand, 128> log;
};

// Geometry of a part: address bits and words (a part that is not fitted
// answers as a 93C66 would, with nothing behind its pins).
struct MicrowireGeometry {
  uint32_t addr_bits;
  uint32_t words;
};
MicrowireGeometry microwire_geometry(MicrowireKind kind);

void microwire_init(MicrowireState& m, MicrowireKind kind, int64_t t_wr_ns = kDefaultWriteCycleNs);
// New pin levels (each 0 or 1) at a time on the bus's clock.
void microwire_pins(MicrowireState& m, bool cs, bool sk, bool di, int64_t now_ns);
// Level on the DO line as the bridge samples it.
bool microwire_sample(const MicrowireState& m, int64_t now_ns);
// True while a programming runs.
bool microwire_busy(const MicrowireState& m, int64_t now_ns);

// ---------------------------------------------------------------------------
// The bridges

enum class PlxChip : uint32_t { P9050 = 0x9050, P9054 = 0x9054 };

inline constexpr uint32_t kPlxRegsSize = 0x100;
inline constexpr uint32_t kPlxLocalRamSize = 0x100000;  // decodes local address bits 0..19
inline constexpr uint32_t kPlxMaxLocalSpaces = 4;
// The largest local spaces a card may have: 16 MB of memory, 256 ports.
inline constexpr uint32_t kPlxMaxLocalMemory = 0x1000000, kPlxMaxLocalPorts = 0x100;

// Register offsets.
inline constexpr uint32_t kP50Las0ba = 0x14, kP50Intcsr = 0x4C, kP50ProtArea = 0x4E, kP50Cntrl = 0x50;
inline constexpr uint32_t kP54Las0ba = 0x04, kP54Las1ba = 0xF4, kP54ProtArea = 0x0E, kP54Intcsr = 0x68,
                          kP54Cntrl = 0x6C;
// CNTRL bits.
inline constexpr uint32_t kCntrlClock = 1u << 24, kCntrlSelect = 1u << 25, kCntrlDataIn = 1u << 26,
                          kCntrlDataOut = 1u << 27, kCntrlPresent = 1u << 28, kCntrlReload = 1u << 29,
                          kCntrlReset = 1u << 30;

// DMA engine of the 9054 (two channels). Registers of channel 0 / 1.
inline constexpr uint32_t kP54DmaMode[2] = {0x80, 0x94}, kP54DmaPadr[2] = {0x84, 0x98}, kP54DmaLadr[2] = {0x88, 0x9C},
                          kP54DmaSiz[2] = {0x8C, 0xA0}, kP54DmaDpr[2] = {0x90, 0xA4}, kP54DmaCsr[2] = {0xA8, 0xA9},
                          kP54DmaDac[2] = {0xB4, 0xB8};
// DMACSR bits.
inline constexpr uint8_t kDmaCsrEnable = 0x01, kDmaCsrStart = 0x02, kDmaCsrAbort = 0x04, kDmaCsrClearInt = 0x08,
                         kDmaCsrDone = 0x10;
// DMAMODE bits the engine looks at.
inline constexpr uint32_t kDmaModeChain = 1u << 9, kDmaModeDoneInt = 1u << 10, kDmaModeDescHigh = 1u << 18;
// INTCSR bits of the DMA channels: PCI interrupt enable, per channel the
// interrupt enable, the interrupt active (status) bit and the abort bit
// (active low).
inline constexpr uint32_t kIntcsrPciEnable = 1u << 8, kIntcsrDmaEnable[2] = {1u << 18, 1u << 19},
                          kIntcsrDmaActive[2] = {1u << 21, 1u << 22}, kIntcsrDmaAbort[2] = {1u << 25, 1u << 26};
// PCI status bit a master abort sets (configuration offset 6).
inline constexpr uint16_t kPciStatusMasterAbort = 0x2000;

// When a started transfer completes.
enum class PlxDmaCompletion : uint32_t {
  AtOnce = 0,      // during the write that starts it
  AfterPolls = 1,  // after `dma_polls` reads of the channel's DMACSR
  Never = 2,       // the done bit never comes
  Abort = 3,       // an abort: INTCSR abort bit to 0, PCI status 0x2000
};

// Host memory as the engine reaches it: bus addresses through the kit's
// translation table. false is a master abort.
class DmaHost {
 public:
  virtual ~DmaHost() = default;
  virtual bool read(uint64_t bus_address, void* out, uint32_t bytes) = 0;
  virtual bool write(uint64_t bus_address, const void* in, uint32_t bytes) = 0;
};

// What a bridge is built with.
struct PlxBridgeOptions {
  PlxChip chip = PlxChip::P9054;
  MicrowireKind eeprom = MicrowireKind::C56;
  // Local spaces (PCI spaces 2..): size in bytes (a power of two, 16 to
  // 16 MB; 0: the space is not there) and whether it is an I/O space
  // (at most 256 bytes).
  uint32_t local_size[kPlxMaxLocalSpaces] = {0x100000, 0x100000, 0, 0};
  bool local_io[kPlxMaxLocalSpaces] = {false, false, false, false};
  int64_t eeprom_t_wr_ns = kDefaultWriteCycleNs;  // the EEPROM's write-cycle time
  bool busy_forever = false;
  bool shared_data_pin = false;
  bool vpd_no_ack = false;            // the VPD completion flag never comes
  bool write_protect_locked = false;  // PROT_AREA ignores writes
  // An FPGA behind the bridge: its configuration port at offset 0 of local
  // space `fpga.port_local`, its DMA sink on the local bus (xil_fpga.h).
  XilFpgaOptions fpga;
  PlxDmaCompletion dma_completion = PlxDmaCompletion::AtOnce;
  uint32_t dma_polls = 0;
  // Initial EEPROM words (all 0xFFFF when not given).
  bool has_image = false;
  uint16_t image[256] = {};
};

// One register or configuration access of the bridge, for tests of access
// order (kept by the bus, per process).
struct PlxAccess {
  enum Kind : uint8_t { RegRead, RegWrite, CfgRead, CfgWrite, Sleep } kind;
  uint8_t width;
  uint32_t offset;  // register or configuration offset; a sleep's options
  uint64_t value;   // value; a sleep's microseconds
};

struct PlxBridgeState {
  uint32_t chip;
  uint32_t num_local;
  uint32_t local_size[kPlxMaxLocalSpaces];
  uint32_t local_io[kPlxMaxLocalSpaces];
  uint8_t regs[kPlxRegsSize];
  uint8_t defaults[kPlxRegsSize];
  uint32_t vpd_no_ack;
  uint32_t write_protect_locked;
  uint32_t vpd_pending;  // 0 none, 1 read under way, 2 write under way
  MicrowireState eeprom;
  // The last local-bus access: space, window offset, local address, width.
  uint32_t last_local_space;
  uint32_t last_local_offset;
  uint32_t last_local_address;
  uint32_t last_local_width;
  XilFpgaState fpga;
  // DMA engine (9054): completion switch, polls left before a started
  // transfer runs (0: none waiting), and per channel what the last transfer
  // did.
  uint32_t dma_completion;  // PlxDmaCompletion
  uint32_t dma_polls;
  uint32_t dma_waiting[2];
  uint32_t dma_starts[2];
  uint32_t dma_descriptors[2];  // descriptors walked by the last chained transfer
  uint32_t dma_bytes[2];        // bytes moved by the last transfer
  uint32_t dma_width_code[2];   // local bus width code of the last transfer
  uint8_t local_ram[kPlxLocalRamSize];
};
static_assert(std::is_trivially_copyable_v<PlxBridgeState>);

// With PowerOnMemory::Zeroed the record is known to be all zero: the local
// RAM is left untouched.
void plx_power_on(PlxBridgeState& st, uint8_t* config, const PlxBridgeOptions& opt,
                  PowerOnMemory memory = PowerOnMemory::Any);
// nullptr when a record found in a state file is one the model can run on,
// else the field that is out of range.
const char* plx_state_fault(const PlxBridgeState& st);

// Register file access (space 0 memory and space 1 I/O), width 1, 2 or 4
// (8: two dwords). Offsets are inside the 256-byte file. Registers other
// than CNTRL, PROT_AREA and, on a 9054, the DMA channels' DMACSR are plain
// latches. On a 9054 with a host, reads of a DMACSR count the polls of a
// waiting transfer and writes of a DMACSR start, abort or acknowledge the
// channel. The engine reaches the local bus through plx_dma_local_read /
// plx_dma_local_write (plx_bridge.cpp), where a device on the local bus
// hooks in as it does in plx_local_read / plx_local_write. `now_ns` is the
// bus's time, which the serial EEPROM behind CNTRL needs for its write cycles.
uint64_t plx_reg_read(PlxBridgeState& st, uint32_t offset, unsigned width, uint8_t* config = nullptr,
                      DmaHost* host = nullptr, int64_t now_ns = 0);
void plx_reg_write(PlxBridgeState& st, uint8_t* config, uint32_t offset, unsigned width, uint64_t value,
                   DmaHost* host = nullptr, int64_t now_ns = 0);
// The bridge's interrupt line: PCI interrupts enabled and a DMA channel's
// interrupt active and enabled.
bool plx_dma_interrupt_line(const PlxBridgeState& st);

// ---------------------------------------------------------------------------
// Interrupt line
//
// PCI 9050: the local interrupt inputs LINTi1 and LINTi2 show in INTCSR bits
// 2 and 5 (read-only). The bridge drives its PCI interrupt line while INTCSR
// bit 8 (PCI interrupt enable) and bit 10 (local interrupt enable) are set
// and an input is active.
// PCI 9054: INTCSR bit 15 shows the local input LINTi (read-only); bits 21
// and 22 show a pending done interrupt of DMA channel 0 and 1 (read-only,
// cleared by writing DMACSR bit 3). A DMA channel's done interrupt becomes
// pending when the channel finishes with its DMAMODE bit 10 (done interrupt
// enable) set. The line is active while INTCSR bit 8 (PCI interrupt enable)
// is set and bit 11 (local input enable) with bit 15, or bit 18 (channel 0
// enable) with bit 21 and the channel's DMAMODE bit 17 (interrupt to the PCI
// side), or bit 19 with bit 22 and channel 1's DMAMODE bit 17.
// DMACSR (0xA8, 0xA9): bit 3 is a command (not kept), bit 4 "done" is
// read-only for the PCI side.
inline constexpr uint32_t kP50IntcsrStatus = 0x0024;         // LINTi1, LINTi2 active
inline constexpr uint32_t kP50IntcsrLocalEnable = 1u << 10;  // with kIntcsrPciEnable
inline constexpr uint32_t kP54IntcsrLocalEnable = 1u << 11, kP54IntcsrLocalActive = 1u << 15;
inline constexpr uint32_t kP54IntcsrStatus = kP54IntcsrLocalActive | kIntcsrDmaActive[0] | kIntcsrDmaActive[1];
inline constexpr uint32_t kDmaModeIntToPci = 1u << 17;

// Sets the level of a local interrupt input: on a 9050 input 1 (LINTi1) or
// 2 (LINTi2), on a 9054 input 1 (LINTi). Other inputs are ignored.
void plx_local_interrupt(PlxBridgeState& st, uint32_t input, bool active);
// A 9054 DMA channel (0 or 1) finished: DMACSR bit 4 set, and the channel's
// done interrupt pending when its DMAMODE enables it. The DMA engine calls
// this at the end of every transfer.
void plx_dma_done(PlxBridgeState& st, uint32_t channel);
// True while the bridge drives its PCI interrupt line.
bool plx_interrupt_active(const PlxBridgeState& st);

// A configuration write (the bus checked the range): command and latches
// stored, status bits 11-14 cleared by writing ones, the capability chain
// read-only, and the VPD address register starting a VPD read or write.
void plx_config_write(PlxBridgeState& st, uint8_t* config, uint32_t offset, const uint8_t* in, uint32_t bytes);

// Local-bus access through local space `local` (0-based: PCI space 2 + local)
// at the window offset. A disabled space reads all ones and drops writes.
// The local space of an FPGA's configuration port holds only the port: a
// 16-bit access at offset 0; anything else there reads all ones.
uint64_t plx_local_read(PlxBridgeState& st, uint32_t local, uint32_t offset, unsigned width);
void plx_local_write(PlxBridgeState& st, uint32_t local, uint32_t offset, unsigned width, uint64_t value);
// Local address the window offset of local space `local` reaches now.
uint32_t plx_local_address(const PlxBridgeState& st, uint32_t local, uint32_t offset);

// ---------------------------------------------------------------------------
// Cards of the emulated bus (plx_bridge_card.cpp)

struct CardSpec;
// A PLX bridge card: vendor 0x10B5, device 0x9050 or 0x9054.
CardSpec plx_card(PlxChip chip);
// A card with an FPGA behind a PCI 9054: local space 0 an I/O space of 256
// ports holding the FPGA's configuration port at offset 0, local space 1
// 1 MB of memory, the DMA sink at local 0x08000000 (xil_fpga.h).
CardSpec xil_fpga_card();
// A description's `dma=` (now, polls:<n>, never or abort): when a started
// transfer completes; false with the reason in *why.
bool read_dma_completion(std::string_view value, PlxDmaCompletion* completion, uint32_t* polls, std::string* why);

}  // namespace emu

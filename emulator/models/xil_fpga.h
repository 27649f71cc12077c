// Device model of the Xilinx FPGA on a card behind a PLX PCI 9054 bridge, as
// its configuration logic shows it to the host: one 16-bit configuration port
// at offset 0 of an I/O local space, and a DMA sink on the local bus.
//
// Port word written:
//   bits 0-7  data byte / register address / register data
//   bit 8     configuration clock: a rising edge in download mode (select and
//             strobe set, address phase clear) takes the data byte
//   bit 9     strobe: a rising edge with select latches the register address
//             (address phase set) or writes the register (address phase clear)
//   bit 10    address phase
//   bit 11    select
//   bit 13    clear the FPGA (any write with it set starts a new clear)
//   bit 15    download by DMA: the sink takes bytes while it is set
// Port word read:
//   bits 0-7  the addressed register while select is set without address
//             phase or strobe (data phase of a read), else 0
//   bit 12    clearing in progress (for a number of reads after a clear, or
//             for ever as a fault)
//   bit 14    DONE
//
// The configuration takes bytes only after a clear has finished. DONE comes
// when exactly 130,012 bytes have arrived and the first eight were FF FF FF FF
// AA 99 55 66, unless the "CRC fails" switch is set. After DONE the FPGA has
// 256 8-bit registers (power-on 0), reached through the address and data
// phases; the configuration clock no longer does anything.
//
// The DMA sink decodes local addresses 0x08000000 to 0x080FFFFF. It takes the
// bytes of 16-bit local-bus writes, low byte first (that is, in address
// order), as configuration bytes while port bit 15 is set; bytes at other
// times or of other bus widths are lost (and counted).
//
// Everything the FPGA remembers lives in the plain record XilFpgaState, part
// of the bridge's state in the bus's shared region.
#pragma once

#include <cstdint>
#include <type_traits>

namespace emu {

inline constexpr uint32_t kXilBitstreamBytes = 130012;
inline constexpr uint32_t kXilDmaSinkBase = 0x08000000;
inline constexpr uint32_t kXilDmaSinkSize = 0x00100000;
inline constexpr uint8_t kXilSyncHead[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xAA, 0x99, 0x55, 0x66};

// Port bits.
inline constexpr uint16_t kXilData = 0x00FF, kXilCclk = 0x0100, kXilStrobe = 0x0200, kXilAddrPhase = 0x0400,
                          kXilSelect = 0x0800, kXilClearing = 0x1000, kXilClear = 0x2000, kXilDone = 0x4000,
                          kXilDma = 0x8000;

// What a card's FPGA is built with (part of PlxBridgeOptions).
struct XilFpgaOptions {
  bool fitted = false;
  uint32_t port_local = 0;     // local space (0-based) whose offset 0 is the port
  uint32_t clear_reads = 3;    // reads that show "clearing" after a clear
  bool clear_forever = false;  // fault: clearing never ends
  bool crc_fails = false;      // fault: DONE never comes
  bool configured = false;     // DONE already at power-on
};

struct XilFpgaState {
  uint32_t fitted;
  uint32_t port_local;
  uint32_t clear_reads;
  uint32_t clear_forever;
  uint32_t crc_fails;
  uint16_t last_write;     // port word as last written
  uint16_t address;        // register address latch
  uint32_t clearing_left;  // reads left that show clearing (all ones: for ever)
  uint32_t ready;          // a clear has finished: configuration bytes are taken
  uint32_t done;
  uint32_t bytes;   // configuration bytes taken since the last clear
  uint8_t head[8];  // the first eight of them
  uint8_t regs[256];
  // Probes.
  uint32_t clears;  // writes that started a clear
  uint32_t port_reads;
  uint32_t port_writes;
  uint32_t lost_bytes;  // clock edges or sink bytes while the configuration took none
  uint32_t dma_bytes;   // bytes the sink took
  uint32_t dma_lost;    // sink bytes lost: port bit 15 clear or not a 16-bit bus
  uint32_t dma_las1ba;  // the bridge's LAS1BA at the first byte the sink took
  uint32_t reg_writes;  // register writes after DONE
  uint32_t stray;       // accesses of the port's space other than the port
};
static_assert(std::is_trivially_copyable_v<XilFpgaState>);

void xil_power_on(XilFpgaState& st, const XilFpgaOptions& opt);

// The configuration port (16 bits).
uint16_t xil_port_read(XilFpgaState& st);
void xil_port_write(XilFpgaState& st, uint16_t value);

// True when a local address falls in the DMA sink.
bool xil_in_sink(const XilFpgaState& st, uint32_t local_address);
// One byte of a DMA write into the sink; `width_code` is the transfer's local
// bus width code (0 8-bit, 1 16-bit, 3 32-bit), `las1ba` the bridge's LAS1BA.
void xil_sink_write(XilFpgaState& st, uint8_t byte, uint32_t width_code, uint32_t las1ba);

}  // namespace emu

// Configuration of a card's Xilinx FPGA from a bitstream file or buffer, and
// register access to the configured FPGA, all through the card's 16-bit
// configuration port at `io_adr` (single port transfers through the driver).
//
// The download runs byte by byte through the port, or as one DMA block
// transfer through the card's PCI 9054 bridge. The DMA path uses the bridge
// handle in hndl54 (plx_eep.h): the handle the last read_pci_eep54 or
// write_pci_eep54 call was given. That may be another card's bridge; the
// caller must make such a call with the right bridge's handle first.
//
// Results are signed 16-bit: 0 (or a register value, or the DONE bit) on
// success, else one of the codes -101 to -111 below, whose texts
// Xget_error_string gives. One caller at a time per card: the port sequences
// are not atomic, and the DMA path changes the bridge's LAS1BA for the
// duration of the transfer.
#pragma once

#include <cstdint>

namespace fpga {

inline constexpr int16_t kXilCannotOpenFile = -101;
inline constexpr int16_t kXilNoSyncSequence = -102;
inline constexpr int16_t kXilNotConfigured = -105;
inline constexpr int16_t kXilClearTimeout = -107;
inline constexpr int16_t kXilWrongByteCount = -108;
inline constexpr int16_t kXilNoDone = -109;
inline constexpr int16_t kXilDmaError = -110;
inline constexpr int16_t kXilErrorIdOutOfRange = -111;

// Length of a bitstream from its dummy word to the end (an XC2S150).
inline constexpr int kXilBitstreamBytes = 130012;
// Largest .bit file read; a valid one is about 131 kB.
inline constexpr int64_t kXilMaxFileBytes = 1 << 20;

// Texts of the codes 0 (index 0, for -100) to -111 (index 11).
extern const char* const xil_error_strings[12];

// 1 when the FPGA reports DONE, else 0.
int16_t Xtest_if_configured(uint16_t io_adr);
// Register `Adr` (low byte used): its value 0 to 255, or -105 before the FPGA
// is configured (nothing written to the port then).
int16_t Xread_reg(uint16_t io_adr, int16_t Adr);
// 0, or -105 before the FPGA is configured (nothing written to the port).
int16_t Xwrite_reg(uint16_t io_adr, int16_t Adr, uint8_t value);
// Reads the .bit file `fname` (at most 1 MB; the first byte of an odd-sized
// file is skipped), finds the bitstream (the dummy word FF FF FF FF right
// before the sync word AA 99 55 66, searched from the first 1000 bytes) and
// configures from it. -101 for a missing, unreadable or too large file or
// when memory runs out; -102 when no bitstream is found; else as
// Xconfigure_from_buffer.
int16_t Xconfigure_from_file(uint16_t io_adr, const char* fname, int use_dma);
// Clears the FPGA and downloads the bitstream, byte-wise (use_dma 0) or by
// DMA. -108 (port untouched) unless `no_of_bytes` is 130,012 and `buffer` is
// given; -107 when clearing does not finish within 5 s; -110 when the DMA
// fails or no bridge handle is known (LAS1BA restored); -109 when DONE does
// not come. The port is left at 0 after every download that starts.
int16_t Xconfigure_from_buffer(uint16_t io_adr, const uint8_t* buffer, int no_of_bytes, int use_dma);
// The text of `error_id` (-100 to -111, or the same without sign) into
// `dest_string`, a buffer of `max_length` bytes (null, or a length below 1,
// copies nothing); other ids give "Error ID is out of range" and -111.
int16_t Xget_error_string(int16_t error_id, char* dest_string, int16_t max_length);

}  // namespace fpga

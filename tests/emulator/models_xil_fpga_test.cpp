// The FPGA model behind a 9054: its configuration port (clear, byte-wise
// download, DONE, registers) and its DMA sink, on their own and through the
// bridge's local space.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "emulator/models/plx_bridge.h"

namespace {

using emu::XilFpgaState;

// Filler bytes of i * 7 + 3 sit under a head of the model's eight sync bytes; the default length
// is exactly the bitstream length the model expects.
std::vector<uint8_t> Bitstream(uint32_t bytes = emu::kXilBitstreamBytes) {
  std::vector<uint8_t> b(bytes);
  for (uint32_t i = 0; i < bytes; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
  for (uint32_t i = 0; i < 8 && i < bytes; ++i) b[i] = emu::kXilSyncHead[i];
  return b;
}

// Test wrapper around one FPGA model that always forces fitted on and drives the configuration
// port through rd and wr.
struct Fpga {
  XilFpgaState st{};
  explicit Fpga(emu::XilFpgaOptions opt = {}) {
    opt.fitted = true;
    emu::xil_power_on(st, opt);
  }
  uint16_t rd() { return emu::xil_port_read(st); }
  void wr(uint16_t v) { emu::xil_port_write(st, v); }
  // Clears and reads until clearing ends (at most `limit` reads).
  int Clear(int limit = 100) {
    wr(0x2000);
    wr(0);
    int reads = 0;
    // Counts the reads that still find bit 12 (0x1000) set, so clear_reads = 7 returns 7.
    while ((rd() & 0x1000) != 0 && ++reads < limit) {
    }
    return reads;
  }
  void Download(const std::vector<uint8_t>& bytes) {
    wr(0x0A00);
    // Each byte goes out as a pair of writes that differ only in bit 8 (0x0100), and the model
    // counts one byte per pair.
    for (uint8_t b : bytes) {
      wr(0x0A00 | b);
      wr(0x0B00 | b);
    }
    wr(0);
  }
  void Address(uint8_t a) {
    // The address rides in the low byte while bit 9 (0x0200) pulses high and then low again.
    wr(0x0C00 | a);
    wr(0x0E00 | a);
    wr(0x0C00 | a);
  }
};

TEST(XilFpgaModel, ClearingLastsItsReadsOrForEver) {
  emu::XilFpgaOptions opt;
  opt.clear_reads = 7;
  Fpga f(opt);
  EXPECT_EQ(f.Clear(), 7);
  EXPECT_EQ(f.rd() & 0x1000, 0);
  // clears counts the clear command itself, once.
  EXPECT_EQ(f.st.clears, 1u);

  opt.clear_forever = true;
  Fpga stuck(opt);
  // With clear_forever the loop stops only at its limit.
  EXPECT_EQ(stuck.Clear(100000), 100000);
}

TEST(XilFpgaModel, DoneOnlyForExactlyTheBitstreamWithItsHead) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool crc_fails;
    bool done;
  };
  std::vector<uint8_t> wrong_head = Bitstream();
  // One byte of the eight-byte head is changed.
  wrong_head[5] = 0x98;
  std::vector<Case> cases = {
      {"bitstream", Bitstream(), false, true},
      {"one short", Bitstream(emu::kXilBitstreamBytes - 1), false, false},
      {"one more", Bitstream(emu::kXilBitstreamBytes + 1), false, true},  // DONE came with the last byte
      {"wrong sync", wrong_head, false, false},
      {"CRC fails", Bitstream(), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    emu::XilFpgaOptions opt;
    opt.crc_fails = c.crc_fails;
    Fpga f(opt);
    f.Clear();
    f.Download(c.bytes);
    EXPECT_EQ((f.rd() & 0x4000) != 0, c.done);
    // With DONE the count stops at the bitstream length, so the extra byte of "one more" is not in
    // it; without DONE every byte sent is counted.
    EXPECT_EQ(f.st.bytes, c.done ? emu::kXilBitstreamBytes : c.bytes.size());
  }
}

TEST(XilFpgaModel, BytesBeforeTheClearHasEndedAreLost) {
  Fpga f;
  f.Download(Bitstream());  // never cleared
  EXPECT_EQ(f.rd() & 0x4000, 0);
  // Without a clear every byte is lost, and lost_bytes counts all of them.
  EXPECT_EQ(f.st.lost_bytes, emu::kXilBitstreamBytes);

  // Clearing ends only through reads of the port, so with no reads made the four bytes are not
  // taken.
  f.wr(0x2000);  // clearing, not read yet
  f.Download(Bitstream(4));
  EXPECT_EQ(f.st.bytes, 0u);
}

TEST(XilFpgaModel, RegistersAfterDoneAndAClearEndsThem) {
  emu::XilFpgaOptions opt;
  opt.configured = true;
  Fpga f(opt);
  f.Address(0x42);
  // A data write puts the value in the low byte with bit 11 set while bit 9 pulses, and the 0 that
  // follows ends the phase.
  f.wr(0x0800 | 0x5A);
  f.wr(0x0A00 | 0x5A);
  f.wr(0x0800 | 0x5A);
  f.wr(0);
  EXPECT_EQ(f.st.regs[0x42], 0x5A);
  EXPECT_EQ(f.st.reg_writes, 1u);
  f.Address(0x42);
  f.wr(0x0800);
  // A read in the data phase returns DONE (bit 14) with the register's value in the low byte.
  EXPECT_EQ(f.rd(), 0x4000 | 0x5A);
  f.wr(0);
  EXPECT_EQ(f.rd(), 0x4000);  // outside the data phase

  f.Clear();
  EXPECT_EQ(f.rd() & 0x4000, 0);
  f.Address(0x42);
  f.wr(0x0800);
  // After the clear, DONE is gone and the register reads 0.
  EXPECT_EQ(f.rd() & 0xFF, 0);
}

TEST(XilFpgaModel, SinkTakesSixteenBitDmaWritesOnlyInDmaMode) {
  Fpga f;
  // The sink window runs from 0x08000000 to 0x080FFFFF, one MiB.
  EXPECT_TRUE(emu::xil_in_sink(f.st, 0x08000000));
  EXPECT_TRUE(emu::xil_in_sink(f.st, 0x080FFFFF));
  EXPECT_FALSE(emu::xil_in_sink(f.st, 0x08100000));
  EXPECT_FALSE(emu::xil_in_sink(f.st, 0x07FFFFFF));
  f.Clear();
  f.wr(0x0A00);
  emu::xil_sink_write(f.st, 0xFF, 1, 0x08000001);  // port bit 15 clear
  // With port bit 15 clear, the sink drops the write and counts it as lost.
  EXPECT_EQ(f.st.dma_lost, 1u);
  f.wr(0x8A00);
  emu::xil_sink_write(f.st, 0xFF, 3, 0x08000001);  // a 32-bit bus
  EXPECT_EQ(f.st.dma_lost, 2u);
  for (uint8_t b : Bitstream()) emu::xil_sink_write(f.st, b, 1, 0x08000001);
  f.wr(0);
  EXPECT_EQ(f.rd() & 0x4000, 0x4000);
  EXPECT_EQ(f.st.dma_bytes, emu::kXilBitstreamBytes);
  // dma_las1ba holds the address that was passed with the writes.
  EXPECT_EQ(f.st.dma_las1ba, 0x08000001u);
}

TEST(XilFpgaModel, PortAtOffsetZeroOfItsLocalSpace) {
  auto st = std::make_unique<emu::PlxBridgeState>();
  emu::PlxBridgeOptions opt;
  opt.local_size[0] = 0x100;
  opt.local_io[0] = true;
  opt.fpga.fitted = true;
  opt.fpga.configured = true;
  emu::plx_power_on(*st, nullptr, opt);
  // Offset 0 of local space 0 is the port, and a configured FPGA reads DONE there, 0x4000.
  EXPECT_EQ(emu::plx_local_read(*st, 0, 0, 2), 0x4000u);
  emu::plx_local_write(*st, 0, 0, 2, 0x2000);
  EXPECT_EQ(st->fpga.clears, 1u);
  EXPECT_EQ(emu::plx_local_read(*st, 0, 2, 2), 0xFFFFu);
  emu::plx_local_write(*st, 0, 4, 1, 0);
  // Both the read at offset 2 and the byte write at offset 4 miss the port and count as stray.
  EXPECT_EQ(st->fpga.stray, 2u);
  // Local space 1 is still the bridge's RAM.
  emu::plx_local_write(*st, 1, 0x10, 2, 0x1234);
  EXPECT_EQ(emu::plx_local_read(*st, 1, 0x10, 2), 0x1234u);
}

// Host memory for the 9054's DMA engine: one buffer at bus address 0x1000.
class Host final : public emu::DmaHost {
 public:
  explicit Host(std::vector<uint8_t> data) : data_(std::move(data)) {}
  bool read(uint64_t bus_address, void* out, uint32_t bytes) override {
    // Only the range that starts at bus address 0x1000 is served; any read outside it fails.
    if (bus_address < 0x1000 || bus_address - 0x1000 + bytes > data_.size()) return false;
    std::memcpy(out, data_.data() + (bus_address - 0x1000), bytes);
    return true;
  }
  // Writes to host memory are always refused.
  bool write(uint64_t, const void*, uint32_t) override { return false; }

 private:
  std::vector<uint8_t> data_;
};

TEST(XilFpgaModel, TheBridgesDmaEngineFeedsTheSink) {
  // Width code 1 is the sixteen-bit bus the sink takes; code 3 loses every byte, as in the direct
  // sink test.
  for (uint32_t width_code : {1u, 3u}) {
    SCOPED_TRACE(width_code);
    auto st = std::make_unique<emu::PlxBridgeState>();
    emu::PlxBridgeOptions opt;
    opt.local_size[0] = 0x100;
    opt.local_io[0] = true;
    opt.fpga.fitted = true;
    uint8_t config[256] = {};
    emu::plx_power_on(*st, config, opt);
    Host host(Bitstream());
    emu::plx_local_write(*st, 0, 0, 2, 0x2000);  // clear
    // Spins until bit 12 drops, as Fpga::Clear does but with no limit.
    while ((emu::plx_local_read(*st, 0, 0, 2) & 0x1000) != 0) {
    }
    emu::plx_local_write(*st, 0, 0, 2, 0x8A00);
    // The value written at 0xF4 is what the sink later reports as dma_las1ba.
    emu::plx_reg_write(*st, config, 0xF4, 4, 0x08000001);
    // The transfer setup: 0x80 carries the width code, 0x84 the host buffer's address, 0x88 the
    // sink base and 0x8C the length, and the byte write of 3 to 0xA8 comes last.
    emu::plx_reg_write(*st, config, 0x80, 4, 0x1C0 | width_code, &host);
    emu::plx_reg_write(*st, config, 0x84, 4, 0x1000, &host);
    emu::plx_reg_write(*st, config, 0x88, 4, emu::kXilDmaSinkBase, &host);
    emu::plx_reg_write(*st, config, 0x8C, 4, emu::kXilBitstreamBytes, &host);
    emu::plx_reg_write(*st, config, 0x90, 4, 0, &host);
    emu::plx_reg_write(*st, config, 0xA8, 1, 3, &host);
    emu::plx_local_write(*st, 0, 0, 2, 0);
    const bool sixteen = width_code == 1;
    EXPECT_EQ(st->fpga.dma_bytes, sixteen ? emu::kXilBitstreamBytes : 0u);
    EXPECT_EQ(st->fpga.dma_lost, sixteen ? 0u : emu::kXilBitstreamBytes);
    EXPECT_EQ(st->fpga.dma_las1ba, sixteen ? 0x08000001u : 0u);
    EXPECT_EQ((emu::plx_local_read(*st, 0, 0, 2) & 0x4000) != 0, sixteen);
    EXPECT_EQ(st->local_ram[0], 0);  // the sink is not the RAM
  }
}

}  // namespace

// The DMA engines of the emulated cards: the 9054's two channels and the
// Xilinx engine, driven at register level against a host memory of the
// test's own, and their description keys.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "emulator/bus/bus.h"
#include "emulator/bus/description.h"

namespace {

using emu::PlxDmaCompletion;

// Host memory: a few ranges at bus addresses; anything else is a master abort.
class FakeHost final : public emu::DmaHost {
 public:
  // Adding at a start already present replaces that range with zeros. The returned reference stays
  // valid after later Adds, because std::map does not move its nodes on insert.
  std::vector<uint8_t>& Add(uint64_t bus, size_t bytes) { return ranges_[bus] = std::vector<uint8_t>(bytes, 0); }
  // An access fails as a whole unless a single range covers all of it; nothing is copied on
  // failure.
  bool read(uint64_t bus, void* out, uint32_t bytes) override {
    uint8_t* p = Find(bus, bytes);
    if (p == nullptr) return false;
    std::memcpy(out, p, bytes);
    return true;
  }
  bool write(uint64_t bus, const void* in, uint32_t bytes) override {
    uint8_t* p = Find(bus, bytes);
    if (p == nullptr) return false;
    std::memcpy(p, in, bytes);
    return true;
  }

 private:
  // A linear scan for a range that holds [bus, bus + bytes) entirely. An access that spans two
  // adjacent ranges is not found.
  uint8_t* Find(uint64_t bus, uint32_t bytes) {
    for (auto& [start, data] : ranges_) {
      if (bus >= start && bus + bytes <= start + data.size()) return data.data() + (bus - start);
    }
    return nullptr;
  }
  std::map<uint64_t, std::vector<uint8_t>> ranges_;
};

// Stores x in host byte order at byte offset at, the way the descriptor words below are laid out.
void Put32(std::vector<uint8_t>& v, size_t at, uint32_t x) { std::memcpy(v.data() + at, &x, 4); }

class Engine54 : public ::testing::Test {
 protected:
  // Clears the configuration image before power-on, so status bits from an earlier case in the
  // same test do not carry over.
  void PowerOn(PlxDmaCompletion completion = PlxDmaCompletion::AtOnce, uint32_t polls = 0) {
    emu::PlxBridgeOptions options;
    options.dma_completion = completion;
    options.dma_polls = polls;
    std::memset(config_, 0, sizeof config_);
    emu::plx_power_on(*st_, config_, options);
  }
  void W32(uint32_t offset, uint32_t v) { emu::plx_reg_write(*st_, config_, offset, 4, v, &host_); }
  // The CSR is read as one byte, and reads of it can advance completion in the polls mode.
  uint8_t Csr(unsigned ch) {
    return static_cast<uint8_t>(emu::plx_reg_read(*st_, emu::kP54DmaCsr[ch], 1, config_, &host_));
  }
  // A byte write to the channel's CSR starts the transfer that was programmed.
  void Start(unsigned ch) { emu::plx_reg_write(*st_, config_, emu::kP54DmaCsr[ch], 1, 3, &host_); }
  // The PCI status word, bytes 6 and 7 of the configuration image, low byte first.
  uint16_t Status() { return static_cast<uint16_t>(config_[6] | config_[7] << 8); }
  uint32_t Intcsr() { return static_cast<uint32_t>(emu::plx_reg_read(*st_, emu::kP54Intcsr, 4)); }

  std::unique_ptr<emu::PlxBridgeState> st_ = std::make_unique<emu::PlxBridgeState>();
  // The configuration image shared by power-on and every register access. Aborts show up in its
  // status bytes.
  uint8_t config_[256];
  FakeHost host_;
};

// The upper address register supplies the high 32 bits: PADR 0x1000 with DAC 3 reaches bus address
// 0x3'0000'1000, where the page lies.
TEST_F(Engine54, SinglePageBothWaysWithTheUpperAddress) {
  PowerOn();
  std::vector<uint8_t>& page = host_.Add(0x3'0000'1000ull, 64);
  for (size_t i = 0; i < 64; ++i) page[i] = static_cast<uint8_t>(i + 1);
  W32(emu::kP54DmaMode[1], 0x1C3);
  W32(emu::kP54DmaPadr[1], 0x00001000);
  W32(emu::kP54DmaDac[1], 3);
  W32(emu::kP54DmaLadr[1], 0x500);
  W32(emu::kP54DmaSiz[1], 64);
  W32(emu::kP54DmaDpr[1], 0);  // PCI to local
  Start(1);
  EXPECT_EQ(Csr(1) & emu::kDmaCsrDone, emu::kDmaCsrDone);
  EXPECT_EQ(std::memcmp(st_->local_ram + 0x500, page.data(), 64), 0);
  std::memset(page.data(), 0, 64);
  W32(emu::kP54DmaDpr[1], 8);  // local to PCI
  Start(1);
  EXPECT_EQ(page[63], 64);
  // Both starts are counted on channel 1.
  EXPECT_EQ(st_->dma_starts[1], 2u);
  EXPECT_EQ(st_->dma_width_code[1], 3u);
}

// Each descriptor holds the PCI address, local address, byte count and next pointer. 64-bit
// descriptors add a fifth word, the upper address, so the stride grows from 16 to 32 bytes. Range
// a at 0x5'0000'0000 is reached through a low word of 0 plus a fifth word of 5.
TEST_F(Engine54, ChainsWithAndWithoutTheFifthWord) {
  for (bool wide : {false, true}) {
    SCOPED_TRACE(wide ? "64-bit descriptors" : "32-bit descriptors");
    PowerOn();
    const uint32_t stride = wide ? 32 : 16;
    std::vector<uint8_t>& list = host_.Add(0x2000, 3 * stride);
    std::vector<uint8_t>& a = host_.Add(wide ? 0x5'0000'0000ull : 0x9000, 16);
    std::vector<uint8_t>& b = host_.Add(0xB000, 8);
    for (size_t i = 0; i < 16; ++i) a[i] = static_cast<uint8_t>(0x10 + i);
    for (size_t i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(0x80 + i);
    Put32(list, 0, wide ? 0 : 0x9000);
    Put32(list, 4, 0x100);
    Put32(list, 8, 16);
    Put32(list, 12, (0x2000 + stride) | 1);
    if (wide) Put32(list, 16, 5);
    Put32(list, stride + 0, 0xB000);
    Put32(list, stride + 4, 0x110);
    Put32(list, stride + 8, 8);
    // The second descriptor's next word also sets bit 1, and the chain stops there. Two
    // descriptors are read, although the list has room for three.
    Put32(list, stride + 12, (0x2000 + 2 * stride) | 1 | 2);
    W32(emu::kP54DmaMode[0], 0x1C1 | emu::kDmaModeChain | (wide ? emu::kDmaModeDescHigh : 0));
    W32(emu::kP54DmaDpr[0], 0x2000 | 1);
    Start(0);
    EXPECT_EQ(Csr(0) & emu::kDmaCsrDone, emu::kDmaCsrDone);
    EXPECT_EQ(st_->dma_descriptors[0], 2u);
    // 16 + 8 = 24 bytes. Range a fills local 0x100 to 0x10F, and range b fills 0x110 to 0x117,
    // whose last byte is 0x87.
    EXPECT_EQ(st_->dma_bytes[0], 24u);
    EXPECT_EQ(st_->local_ram[0x100], 0x10);
    EXPECT_EQ(st_->local_ram[0x117], 0x87);
  }
}

// Each fault must leave Done clear, the channel's abort bit in INTCSR reading 0, and the
// master-abort bit set in the PCI status.
TEST_F(Engine54, FaultsEndInAnAbort) {
  struct Case {
    const char* name;
    bool loop;           // the chain points back at itself
    bool local_list;     // descriptors said to be on the local bus
    bool unmapped_page;  // a page that no lock covers
  };
  const Case cases[] = {
      {"loop", true, false, false}, {"local list", false, true, false}, {"unmapped", false, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PowerOn();
    // A fresh host, so the ranges of the previous case do not carry over.
    host_ = FakeHost();
    std::vector<uint8_t>& list = host_.Add(0x2000, 16);
    host_.Add(0x9000, 16);
    Put32(list, 0, c.unmapped_page ? 0x7000 : 0x9000);
    Put32(list, 4, 0);
    Put32(list, 8, 16);
    // In the loop case, the next pointer 0x2001 names the descriptor itself, so the chain never
    // ends on its own.
    Put32(list, 12, c.loop ? 0x2001 : 0x2003);
    W32(emu::kP54DmaMode[0], 0x1C3 | emu::kDmaModeChain);
    // In the local-list case, the pointer leaves bit 0 clear, unlike the other cases.
    W32(emu::kP54DmaDpr[0], c.local_list ? 0x2000 : 0x2001);
    Start(0);
    EXPECT_EQ(Csr(0) & emu::kDmaCsrDone, 0);
    EXPECT_EQ(Intcsr() & emu::kIntcsrDmaAbort[0], 0u);
    EXPECT_EQ(Status() & emu::kPciStatusMasterAbort, emu::kPciStatusMasterAbort);
  }
}

TEST_F(Engine54, CompletionSwitches) {
  host_.Add(0x9000, 16);
  auto program = [&] {
    W32(emu::kP54DmaMode[0], 0x1C3);
    W32(emu::kP54DmaPadr[0], 0x9000);
    W32(emu::kP54DmaSiz[0], 16);
    W32(emu::kP54DmaDpr[0], 8);
  };
  // With AfterPolls and 3, Done appears on the third CSR read after the start, and not before.
  PowerOn(PlxDmaCompletion::AfterPolls, 3);
  program();
  Start(0);
  EXPECT_EQ(Csr(0) & emu::kDmaCsrDone, 0);
  EXPECT_EQ(Csr(0) & emu::kDmaCsrDone, 0);
  EXPECT_EQ(Csr(0) & emu::kDmaCsrDone, emu::kDmaCsrDone);

  PowerOn(PlxDmaCompletion::Never);
  program();
  Start(0);
  // With Never, Done stays clear however often the CSR is read.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(Csr(0) & emu::kDmaCsrDone, 0);

  PowerOn(PlxDmaCompletion::Abort);
  program();
  Start(0);
  EXPECT_EQ(Csr(0) & emu::kDmaCsrDone, 0);
  EXPECT_EQ(Intcsr() & emu::kIntcsrDmaAbort[0], 0u);
  EXPECT_EQ(Status() & 0x2000, 0x2000);
  // The abort bit reads 1 on the idle channel and 0 on the aborted one, so only channel 0 is
  // affected.
  EXPECT_EQ(Intcsr() & emu::kIntcsrDmaAbort[1], emu::kIntcsrDmaAbort[1]) << "the other channel is untouched";
}

// ---- Xilinx engine -----------------------------------------------------------

TEST(XilEngine, FifoEntriesReadTheLocalMemoryIntoTheirPages) {
  auto st = std::make_unique<emu::XilDmaState>();
  uint8_t config[256] = {};
  emu::XilDmaOptions options;
  options.reserved_entries = 500;
  emu::xil_power_on(*st, config, options);
  for (uint32_t i = 0; i < 64; ++i) st->local[0x40 + i] = static_cast<uint8_t>(i ^ 0x5A);
  FakeHost host;
  std::vector<uint8_t>& a = host.Add(0x1'0000'2000ull, 32);
  std::vector<uint8_t>& b = host.Add(0x7000, 32);
  auto w = [&](uint32_t off, uint32_t v) { emu::xil_reg_write(*st, config, off, 4, v, host); };
  auto r = [&](uint32_t off) { return static_cast<uint32_t>(emu::xil_reg_read(*st, config, off, 4, host)); };
  w(emu::kXilControl, emu::kXilControlReset);
  w(emu::kXilControl, 0);
  // The FIFO register reads 12 after reset. Each address written to it lowers the count by one, so
  // two entries give 10.
  EXPECT_EQ(r(emu::kXilFifo[0]), 12u);
  w(emu::kXilPageBytes, 32);
  // The upper word 1 applies to the entry 0x2000, which lands in range a at 0x1'0000'2000, while
  // 0x7000 lands in range b as written.
  w(emu::kXilFifo[0] + 4, 1);
  w(emu::kXilFifo[0], 0x2000);
  w(emu::kXilFifo[0], 0x7000);
  EXPECT_EQ(r(emu::kXilFifo[0]), 10u);
  w(emu::kXilLocalAddr, 0x40);
  w(emu::kXilControl, emu::kXilControlEnable);
  EXPECT_EQ(r(emu::kXilControl) & emu::kXilControlDone, 0u);
  w(emu::kXilRun, 1);
  // Done is set only after the run write, not when the engine is enabled. With 32-byte pages, the
  // 64 bytes from local 0x40 fill a and then b, so a[0] is 0 ^ 0x5A and b[31] is 63 ^ 0x5A.
  EXPECT_EQ(r(emu::kXilControl) & emu::kXilControlDone, emu::kXilControlDone);
  EXPECT_EQ(r(emu::kXilCount), 64u);
  EXPECT_EQ(r(emu::kXilFifo[0]), 512u);
  EXPECT_EQ(a[0], 0x5A);
  EXPECT_EQ(b[31], 63 ^ 0x5A);

  // A page no lock covers: abort through the PCI status.
  w(emu::kXilControl, emu::kXilControlReset);
  w(emu::kXilControl, emu::kXilControlEnable);
  w(emu::kXilFifo[0], 0x6000);
  w(emu::kXilRun, 0);
  w(emu::kXilRun, 1);
  EXPECT_EQ(r(emu::kXilControl) & emu::kXilControlDone, 0u);
  // Bit 5 of configuration byte 7 is bit 0x2000 of the status word, the same bit the 9054 abort
  // test checks.
  EXPECT_EQ(config[7] & 0x20, 0x20);
}

// ---- Description ------------------------------------------------------------

TEST(BusDma, DescriptionKeys) {
  emu::BusSpec spec;
  std::string error;
  ASSERT_TRUE(emu::parse_bus_description(
      "card model=plx9054 dma=polls:12; card model=xildma dma=never fifo_reserved=500; card model=plx9054 dma=abort",
      "", &spec, &error))
      << error;
  // dma=polls:12 selects AfterPolls with 12 polls. The same key on the xildma card goes to its xil
  // options, and model=xildma also sets the vendor id.
  EXPECT_EQ(spec.cards[0].plx.dma_completion, PlxDmaCompletion::AfterPolls);
  EXPECT_EQ(spec.cards[0].plx.dma_polls, 12u);
  EXPECT_EQ(spec.cards[1].model, emu::CardModel::XilDma);
  EXPECT_EQ(spec.cards[1].vendor_id, emu::kXilVendorId);
  EXPECT_EQ(spec.cards[1].xil.completion, PlxDmaCompletion::Never);
  EXPECT_EQ(spec.cards[1].xil.reserved_entries, 500u);
  EXPECT_EQ(spec.cards[2].plx.dma_completion, PlxDmaCompletion::Abort);
  // An unknown completion mode and a poll count that is not a number are both refused.
  EXPECT_FALSE(emu::parse_bus_description("card model=plx9054 dma=later", "", &spec, &error));
  EXPECT_FALSE(emu::parse_bus_description("card model=plx9054 dma=polls:x", "", &spec, &error));

  // The Xilinx card's spaces: a register file, the data window, the engine.
  spec.cards.erase(spec.cards.begin());
  auto bus = emu::Bus::create(spec, &error);
  ASSERT_TRUE(bus) << error;
  const emu::CardIdentity id = bus->identity(0);
  EXPECT_EQ(id.num_spaces, 3u);
  EXPECT_EQ(id.space_size[1], emu::kXilLocalSize);
  EXPECT_EQ(id.space_size[2], emu::kXilRegsSize);
  // Register access (mrzemu read/write) reaches the engine's window; the
  // card is no MRZ-400.
  bus->write_register(0, emu::kXilLocalAddr, 0x1234);
  // A read just past the engine window returns 0xFFFF.
  EXPECT_EQ(bus->read_register(0, emu::kXilLocalAddr), 0x1234);
  EXPECT_EQ(bus->read_register(0, emu::kXilRegsSize), 0xFFFF);
  bool called = false;
  // The callback only runs for a card that has MRZ-400 state, so it is not called for this card.
  bus->with_card(0, [&](emu::Mrz400State&) { called = true; });
  EXPECT_FALSE(called);
}

}  // namespace

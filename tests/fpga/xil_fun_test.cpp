// FPGA configuration and register access on an emulated card whose FPGA sits
// behind a PCI 9054, with its configuration port in an I/O local space.
#include "fpga/xil_fun.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "fpga/plx_eep.h"
#include "platform/fault/fault.h"
#include "tests/hardware/plx_fixture.h"

namespace {

// The only byte count Xconfigure_from_buffer accepts. The wrong-length cases show that one byte
// more or one byte less is refused with kXilWrongByteCount, whether the download is byte-wise or
// by DMA.
constexpr int kBits = fpga::kXilBitstreamBytes;

// A bitstream: the dummy word, the sync word, then data with no FF FF FF FF
// AA 99 55 66 in it.
std::vector<uint8_t> Bitstream(int bytes = kBits) {
  std::vector<uint8_t> b(static_cast<size_t>(bytes));
  // The fill value is (i * 13 + 5) % 251, so every byte is at most 250 and 0xFF never occurs after
  // the head. That means the dummy and sync words cannot reappear in the data. For example, i = 8
  // gives 109.
  for (int i = 0; i < bytes; ++i) b[static_cast<size_t>(i)] = static_cast<uint8_t>((i * 13 + 5) % 251);
  const uint8_t head[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xAA, 0x99, 0x55, 0x66};
  // The `i < bytes` bound keeps a bitstream shorter than eight bytes from being written past its
  // end.
  for (int i = 0; i < 8 && i < bytes; ++i) b[static_cast<size_t>(i)] = head[i];
  return b;
}

// Each case opens the 9054 of an emulated FPGA card and takes the 16-bit configuration port from
// local space 2. The global fpga::hndl54 is cleared in both SetUp and TearDown, so a bridge named
// in one case never carries into the next.
class Xil : public hwtest::PlxOnBus {
 protected:
  void SetUp() override { fpga::hndl54 = nullptr; }
  void TearDown() override {
    fpga::hndl54 = nullptr;
    // The device is closed before the base TearDown stops the bus it lives on.
    if (device_ != nullptr) hw::PLX_DeviceClose(device_);
    device_ = nullptr;
    hwtest::PlxOnBus::TearDown();
  }
  // Starts the FPGA card (tuned), opens its bridge and finds the port.
  void StartFpga(void (*tune)(emu::CardSpec&) = nullptr) {
    emu::CardSpec card = emu::xil_fpga_card();
    // The tune hook changes the card description before the bus is built. This is how cases get
    // never-ending clears, long clears, CRC failures or aborted DMA.
    if (tune != nullptr) tune(card);
    StartCards({card});
    device_ = Open(emu::PlxChip::P9054);
    ASSERT_NE(device_, nullptr);
    // Space 2 must exist and must be I/O, because its kernel address is used directly as the port
    // number. A zero port would mean no port was mapped.
    ASSERT_GE(device_->num_spaces, 3u);
    ASSERT_EQ(device_->spaces[2].is_memory, 0u);
    io_ = static_cast<uint16_t>(device_->spaces[2].kernel_addr);
    ASSERT_NE(io_, 0);
  }
  emu::XilFpgaState Fpga() {
    emu::XilFpgaState out{};
    // Copies the FPGA state of bridge 0 out of the callback, so each check sees a snapshot taken
    // at that moment.
    bus_->with_bridge(0, [&](emu::PlxBridgeState& st, uint8_t*) { out = st.fpga; });
    return out;
  }
  size_t RegAccesses(uint32_t offset) {
    size_t n = 0;
    for (const emu::PlxAccess& a : bus_->plx_accesses()) {
      // Counts only RegRead and RegWrite log entries at one offset. Sleep and other entries are
      // ignored, so a count of zero at 0xF4 means LAS1BA was never read or written.
      n += (a.kind == emu::PlxAccess::RegRead || a.kind == emu::PlxAccess::RegWrite) && a.offset == offset ? 1 : 0;
    }
    return n;
  }
  // Makes the bridge the one hndl54 names, as the caller must.
  void Hndl54() {
    uint16_t word = 0;
    // A two-byte EEPROM read through read_pci_eep54 makes hndl54 name this device, and the next
    // line checks that side effect. These tests set the DMA bridge in no other way.
    ASSERT_EQ(fpga::read_pci_eep54(device_, 0x9054, 256, 0, 2, reinterpret_cast<uint8_t*>(&word)), 0);
    ASSERT_EQ(fpga::hndl54, device_);
  }
  // A full byte-wise download (use_dma 0), used by cases that only need a configured FPGA.
  void Configure() { ASSERT_EQ(fpga::Xconfigure_from_buffer(io_, Bitstream().data(), kBits, 0), 0); }

  WdcDeviceHandle device_ = nullptr;
  uint16_t io_ = 0;
};

// ---- Byte-wise download and registers -----------------------------------------------

TEST_F(Xil, ByteWiseConfigurationEndsWithDoneAndThePortAtZero) {
  StartFpga();
  EXPECT_EQ(fpga::Xtest_if_configured(io_), 0);
  const std::vector<uint8_t> bits = Bitstream();
  EXPECT_EQ(fpga::Xconfigure_from_buffer(io_, bits.data(), kBits, 0), 0);
  const emu::XilFpgaState f = Fpga();
  // One clear, every byte accepted, none lost, no DMA traffic, and the port left written to zero.
  EXPECT_EQ(f.clears, 1u);
  EXPECT_EQ(f.bytes, static_cast<uint32_t>(kBits));
  EXPECT_EQ(f.lost_bytes, 0u);
  EXPECT_EQ(f.last_write, 0);
  EXPECT_EQ(f.dma_bytes + f.dma_lost, 0u);
  EXPECT_EQ(fpga::Xtest_if_configured(io_), 1);
  EXPECT_TRUE(bus_->refused().empty());
}

TEST_F(Xil, RegistersRoundTripOnlyAfterConfiguration) {
  StartFpga();
  const uint32_t writes = Fpga().port_writes;
  EXPECT_EQ(fpga::Xwrite_reg(io_, 3, 0x77), fpga::kXilNotConfigured);
  EXPECT_EQ(fpga::Xread_reg(io_, 3), fpga::kXilNotConfigured);
  // Refused register access costs only the DONE read, so the port write count must not move.
  EXPECT_EQ(Fpga().port_writes, writes);  // only the DONE check, a read

  Configure();
  // The cases show that the register reached is the low byte of adr. 0x1FF and -1 both reach 0xFF,
  // and 0x180 reaches 0x80. Every access must still leave the port at zero.
  struct Case {
    int16_t adr;
    uint8_t value;
    uint8_t reg;
  } cases[] = {{0, 0x00, 0},        {3, 0x77, 3},     {0xFF, 0xFF, 0xFF},
               {0x1FF, 0xA5, 0xFF}, {-1, 0x3C, 0xFF}, {0x180, 0x81, 0x80}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.adr);
    EXPECT_EQ(fpga::Xwrite_reg(io_, c.adr, c.value), 0);
    EXPECT_EQ(Fpga().regs[c.reg], c.value);
    EXPECT_EQ(fpga::Xread_reg(io_, c.adr), c.value);
    EXPECT_EQ(Fpga().last_write, 0);
  }
  // Register 3 still holds 0x77 after all the other cases, because none of their addresses has 3
  // as its low byte.
  EXPECT_EQ(fpga::Xread_reg(io_, 3), 0x77);
  EXPECT_EQ(fpga::Xtest_if_configured(io_), 1);  // register access leaves the configuration alone
}

TEST_F(Xil, ClearingThatNeverEndsTimesOutAfterFiveSeconds) {
  StartFpga([](emu::CardSpec& c) { c.plx.fpga.clear_forever = true; });
  // Each port access costs 1 ms of virtual time. The window of 5.0 to 5.01 s therefore allows at
  // most about ten accesses past the five-second limit before kXilClearTimeout.
  bus_->set_costs(1'000'000, 10);  // 1 ms a port access on the virtual clock
  const int64_t before = platform::clock::virtual_ns();
  EXPECT_EQ(fpga::Xconfigure_from_buffer(io_, Bitstream().data(), kBits, 0), fpga::kXilClearTimeout);
  const int64_t took = platform::clock::virtual_ns() - before;
  EXPECT_GT(took, 5'000'000'000);
  EXPECT_LT(took, 5'010'000'000);
  const emu::XilFpgaState f = Fpga();
  EXPECT_EQ(f.last_write, 0);
  // After a clear timeout no byte is sent, either accepted or lost.
  EXPECT_EQ(f.bytes + f.lost_bytes, 0u);  // nothing downloaded
}

TEST_F(Xil, ALongClearIsWaitedFor) {
  // The emulated clear lasts 500 port reads. The download must keep polling through all of them
  // instead of giving up.
  StartFpga([](emu::CardSpec& c) { c.plx.fpga.clear_reads = 500; });
  Configure();
  EXPECT_GE(Fpga().port_reads, 500u);
  EXPECT_EQ(fpga::Xtest_if_configured(io_), 1);
}

TEST_F(Xil, DoneThatNeverComesGivesMinus109) {
  // With crc_fails every byte arrives but DONE never rises. The result is kXilNoDone, with the
  // port still returned to zero.
  StartFpga([](emu::CardSpec& c) { c.plx.fpga.crc_fails = true; });
  EXPECT_EQ(fpga::Xconfigure_from_buffer(io_, Bitstream().data(), kBits, 0), fpga::kXilNoDone);
  EXPECT_EQ(Fpga().last_write, 0);
  EXPECT_EQ(Fpga().bytes, static_cast<uint32_t>(kBits));
}

TEST_F(Xil, AWrongLengthTouchesNothing) {
  StartFpga();
  Configure();
  const emu::XilFpgaState before = Fpga();
  // The buffer has one byte more than kBits, so the kBits + 1 case stays inside it.
  const std::vector<uint8_t> bits = Bitstream(kBits + 1);
  struct Case {
    const uint8_t* buffer;
    int bytes;
  } cases[] = {{bits.data(), kBits - 1}, {bits.data(), kBits + 1}, {bits.data(), 0},
               {bits.data(), -kBits},    {nullptr, kBits},         {bits.data(), kBits * 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    // hndl54 is null here, so an unchecked DMA path would return kXilDmaError. Getting
    // kXilWrongByteCount for use_dma 1 shows the length is checked before any DMA step.
    for (int use_dma : {0, 1}) {
      EXPECT_EQ(fpga::Xconfigure_from_buffer(io_, c.buffer, c.bytes, use_dma), fpga::kXilWrongByteCount);
    }
  }
  // Unchanged read and write counts prove that the refusals never reached the port and that the
  // earlier configuration stands.
  EXPECT_EQ(Fpga().port_writes, before.port_writes);
  EXPECT_EQ(Fpga().port_reads, before.port_reads);
  EXPECT_EQ(fpga::Xtest_if_configured(io_), 1);
}

// ---- DMA download -------------------------------------------------------------------------

TEST_F(Xil, DmaWithoutABridgeHandleGivesMinus110AndTouchesNoBridge) {
  StartFpga();
  ASSERT_EQ(fpga::hndl54, nullptr);
  EXPECT_EQ(fpga::Xconfigure_from_buffer(io_, Bitstream().data(), kBits, 1), fpga::kXilDmaError);
  EXPECT_EQ(Fpga().last_write, 0);
  EXPECT_EQ(Fpga().bytes, 0u);
  // The access count is taken before Reg itself reads 0xF4, so the zero covers only the refused
  // download.
  EXPECT_EQ(RegAccesses(0xF4), 0u);
  EXPECT_EQ(Reg(0xF4), 1u);  // LAS1BA as at power-on
  EXPECT_EQ(fpga::Xtest_if_configured(io_), 0);
}

TEST_F(Xil, DmaThroughAClosedBridgeHandleGivesMinus110) {
  StartFpga();
  Hndl54();
  // The handle is closed but hndl54 still holds its old value. The DMA path must refuse it without
  // reaching any bridge register.
  WdcDeviceHandle stale = device_;
  hw::PLX_DeviceClose(device_);
  device_ = nullptr;
  ASSERT_EQ(fpga::hndl54, stale);
  // Empties the access log, so RegAccesses counts only the download attempt.
  bus_->clear_probes();
  EXPECT_EQ(fpga::Xconfigure_from_buffer(io_, Bitstream().data(), kBits, 1), fpga::kXilDmaError);
  EXPECT_EQ(Fpga().last_write, 0);
  EXPECT_EQ(RegAccesses(0xF4), 0u);
  EXPECT_EQ(Reg(0xF4), 1u);
}

TEST_F(Xil, DmaConfigurationRestoresLas1baAndLeavesThePortAtZero) {
  StartFpga();
  // A LAS1BA value different from the power-on value 1 makes the restore visible.
  SetReg(0xF4, 0x00300001);
  Hndl54();
  // Drops the accesses made while starting the card and while setting hndl54, so the LAS1BA
  // sequence below holds only the download's own accesses.
  bus_->clear_probes();
  EXPECT_EQ(fpga::Xconfigure_from_buffer(io_, Bitstream().data(), kBits, 1), 0);
  const emu::XilFpgaState f = Fpga();
  EXPECT_EQ(f.dma_bytes, static_cast<uint32_t>(kBits));
  EXPECT_EQ(f.dma_lost, 0u);
  // During the transfer, local space 1 pointed at 0x08000001, where the emulated FPGA takes DMA
  // data.
  EXPECT_EQ(f.dma_las1ba, 0x08000001u);  // local space 1 at the FPGA during the transfer
  EXPECT_EQ(f.lost_bytes, 0u);
  EXPECT_EQ(f.last_write, 0);
  EXPECT_EQ(Reg(0xF4), 0x00300001u);
  // LAS1BA: saved, pointed at the FPGA, restored; nothing else.
  std::vector<std::pair<emu::PlxAccess::Kind, uint64_t>> las1ba;
  for (const emu::PlxAccess& a : bus_->plx_accesses()) {
    // Sleep entries are skipped. What remains must be exactly one read of the old value, one write
    // of the FPGA window and one write of the old value back.
    if (a.offset == 0xF4 && a.kind != emu::PlxAccess::Sleep) las1ba.emplace_back(a.kind, a.value);
  }
  const std::vector<std::pair<emu::PlxAccess::Kind, uint64_t>> expected = {{emu::PlxAccess::RegRead, 0x00300001},
                                                                           {emu::PlxAccess::RegWrite, 0x08000001},
                                                                           {emu::PlxAccess::RegWrite, 0x00300001}};
  EXPECT_EQ(las1ba, expected);
  EXPECT_EQ(fpga::Xtest_if_configured(io_), 1);
  // Register access works after a DMA configuration just as after a byte-wise one.
  EXPECT_EQ(fpga::Xwrite_reg(io_, 9, 0x99), 0);
  EXPECT_EQ(fpga::Xread_reg(io_, 9), 0x99);
}

TEST_F(Xil, AnAbortedDmaGivesMinus110WithLas1baRestored) {
  StartFpga([](emu::CardSpec& c) { c.plx.dma_completion = emu::PlxDmaCompletion::Abort; });
  Hndl54();
  EXPECT_EQ(fpga::Xconfigure_from_buffer(io_, Bitstream().data(), kBits, 1), fpga::kXilDmaError);
  // Even when the transfer aborts, LAS1BA returns to its power-on value 1 and no byte reaches the
  // FPGA.
  EXPECT_EQ(Reg(0xF4), 1u);
  EXPECT_EQ(Fpga().last_write, 0);
  EXPECT_EQ(Fpga().dma_bytes, 0u);
  EXPECT_EQ(fpga::Xtest_if_configured(io_), 0);
}

// The download goes through whichever bridge the last 54-family EEPROM call
// was given, here the other card's: its FPGA is not in DMA mode and drops
// the bytes, and this card's FPGA never sees DONE.
TEST_F(Xil, DmaGoesThroughTheBridgeTheLastEepromCallSaw) {
  StartCards({emu::xil_fpga_card(), emu::xil_fpga_card()});
  WdcDeviceHandle first = nullptr, second = nullptr;
  ASSERT_EQ(hw::P9054_Open(&first, 0x10B5, 0x9054, 0, 0x10), 1);
  ASSERT_EQ(hw::P9054_Open(&second, 0x10B5, 0x9054, 1, 0x10), 1);
  const auto io = static_cast<uint16_t>(first->spaces[2].kernel_addr);
  uint16_t word = 0;
  // hndl54 now names the second card's bridge, while io is the first card's port. The DMA
  // therefore sends the bitstream to the wrong FPGA.
  ASSERT_EQ(fpga::read_pci_eep54(second, 0x9054, 256, 0, 2, reinterpret_cast<uint8_t*>(&word)), 0);
  EXPECT_EQ(fpga::Xconfigure_from_buffer(io, Bitstream().data(), kBits, 1), fpga::kXilNoDone);
  emu::XilFpgaState other{};
  bus_->with_bridge(1, [&](emu::PlxBridgeState& st, uint8_t*) { other = st.fpga; });
  // The second card's FPGA is not in DMA mode and counts every byte as lost. Fpga() reads bridge
  // 0, the first card, which sees nothing.
  EXPECT_EQ(other.dma_lost, static_cast<uint32_t>(kBits));
  EXPECT_EQ(Fpga().dma_bytes + Fpga().dma_lost, 0u);
  // Pointing hndl54 at the first bridge is enough for the same download to succeed.
  ASSERT_EQ(fpga::read_pci_eep54(first, 0x9054, 256, 0, 2, reinterpret_cast<uint8_t*>(&word)), 0);
  EXPECT_EQ(fpga::Xconfigure_from_buffer(io, Bitstream().data(), kBits, 1), 0);
  hw::PLX_DeviceClose(first);
  hw::PLX_DeviceClose(second);
}

// ---- From a file ----------------------------------------------------------------------------

class XilFile : public Xil {
 protected:
  void SetUp() override {
    Xil::SetUp();
    // mkdtemp replaces the XXXXXX in place, giving each case its own new directory.
    char pattern[] = "/tmp/xil_fun_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // Each file made by Write is removed first, because rmdir removes only an empty directory.
    for (const std::string& f : files_) std::remove(f.c_str());
    ::rmdir(dir_.c_str());
    Xil::TearDown();
  }
  std::string Write(const std::vector<uint8_t>& bytes) {
    // Paths are numbered by how many files exist (f0.bit, f1.bit, ...), so each Write in a case
    // gets its own file, which is also recorded for removal.
    const std::string path = dir_ + "/f" + std::to_string(files_.size()) + ".bit";
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    files_.push_back(path);
    return path;
  }

  std::string dir_;
  std::vector<std::string> files_;
};

// a is taken by value, so the caller's vector is copied and only the copy grows.
std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// A header of `n` bytes without FF.
std::vector<uint8_t> Header(size_t n) {
  std::vector<uint8_t> h(n);
  // Bytes run from 0x20 to 0x79 and repeat, so a header never holds an FF that could start a sync
  // search.
  for (size_t i = 0; i < n; ++i) h[i] = static_cast<uint8_t>(0x20 + i % 90);
  return h;
}
// A run of `ff` FF bytes ending in the sync word, then the data of a
// bitstream (which then counts from the last four FF).
std::vector<uint8_t> FfRun(size_t ff) {
  std::vector<uint8_t> bits = Bitstream();
  // The ff - 4 extra FF bytes join the four that open the bitstream, so the run before AA 99 55 66
  // is exactly ff long. For example, ff = 6 gives 2 + 4. ff must be at least 4.
  std::vector<uint8_t> out(ff - 4, 0xFF);
  return Cat(out, bits);
}

TEST_F(XilFile, TheFileTable) {
  StartFpga();
  const std::vector<uint8_t> bits = Bitstream();
  std::vector<uint8_t> no_ff(3000, 0x11);
  // The search starts its rounds below 1000, but a skip to the next FF may
  // carry it further: the test there is still made.
  std::vector<uint8_t> carried = Cat(Header(1002), bits);
  // Four FF sit at 997 to 1000 without a sync word after them, and the real sync run starts at
  // 1010. The case expects the search not to reach it.
  std::vector<uint8_t> beyond = Cat(Cat(Cat(Header(997), std::vector<uint8_t>(4, 0xFF)), Header(9)), bits);
  // Adding one zero byte makes the length odd.
  std::vector<uint8_t> lost_ff = Cat(bits, std::vector<uint8_t>(1, 0x00));  // odd: the first FF is skipped
  // Two bytes over kXilMaxFileBytes is refused as if the file could not be opened.
  std::vector<uint8_t> too_large(fpga::kXilMaxFileBytes + 2, 0x00);
  // Exactly kXilMaxFileBytes long, with the bitstream ending at the last byte.
  std::vector<uint8_t> largest = Cat(Header(fpga::kXilMaxFileBytes - kBits), bits);
  // Each FF-run file is the same length: 10 + 4, 9 + 5, 8 + 6, 7 + 7 and 6 + 8, each plus kBits -
  // 4. Only the run length differs, and only runs of 4 and 8 are accepted. Likewise, the kBits - 1
  // and kBits + 1 cases are both kBits + 2 long in total.
  struct Case {
    const char* what;
    std::string path;
    int16_t result;
  } cases[] = {
      {"header and bitstream", Write(Cat(Header(100), bits)), 0},
      {"bitstream alone", Write(bits), 0},
      {"odd size: a leading byte skipped", Write(Cat(Header(1), bits)), 0},
      {"odd size: the first FF skipped", Write(lost_ff), fpga::kXilNoSyncSequence},
      {"bitstream 130,011", Write(Cat(Header(3), Bitstream(kBits - 1))), fpga::kXilWrongByteCount},
      {"bitstream 130,013", Write(Cat(Header(1), Bitstream(kBits + 1))), fpga::kXilWrongByteCount},
      {"4 FF", Write(Cat(Header(10), FfRun(4))), 0},
      {"5 FF", Write(Cat(Header(9), FfRun(5))), fpga::kXilNoSyncSequence},
      {"6 FF", Write(Cat(Header(8), FfRun(6))), fpga::kXilNoSyncSequence},
      {"7 FF", Write(Cat(Header(7), FfRun(7))), fpga::kXilNoSyncSequence},
      {"8 FF", Write(Cat(Header(6), FfRun(8))), 0},
      {"a skip carried past 1000", Write(carried), 0},
      {"no round starts at 1001", Write(beyond), fpga::kXilNoSyncSequence},
      {"no FF", Write(no_ff), fpga::kXilNoSyncSequence},
      {"short, no FF", Write(Header(20)), fpga::kXilNoSyncSequence},
      {"sync cut at the end", Write(std::vector<uint8_t>{0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xAA, 0x99}),
       fpga::kXilNoSyncSequence},
      {"empty", Write({}), fpga::kXilNoSyncSequence},
      {"1 MB", Write(largest), 0},
      {"too large", Write(too_large), fpga::kXilCannotOpenFile},
      {"missing", dir_ + "/missing.bit", fpga::kXilCannotOpenFile},
      {"a directory", dir_, fpga::kXilCannotOpenFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t clears = Fpga().clears;
    EXPECT_EQ(fpga::Xconfigure_from_file(io_, c.path.c_str(), 0), c.result);
    const bool downloaded = c.result == 0;
    // Only a successful case adds a clear. Every refusal, including a wrong byte count found after
    // the sync word, leaves the port alone.
    EXPECT_EQ(Fpga().clears, clears + (downloaded ? 1u : 0u));  // the port is touched only for a download
    if (downloaded) {
      EXPECT_EQ(fpga::Xtest_if_configured(io_), 1);
    }
  }
  EXPECT_EQ(fpga::Xconfigure_from_file(io_, nullptr, 0), fpga::kXilCannotOpenFile);
}

TEST_F(XilFile, AFileBufferThatCannotBeAllocatedGivesMinus101) {
  StartFpga();
  const std::string path = Write(Bitstream());
  // The next file-buffer allocation fails. The call reports kXilCannotOpenFile and never clears
  // the FPGA, and the following call succeeds.
  platform::fault::arm(platform::fault::Point::kFpgaFileBuffer, 1);
  EXPECT_EQ(fpga::Xconfigure_from_file(io_, path.c_str(), 0), fpga::kXilCannotOpenFile);
  EXPECT_EQ(Fpga().clears, 0u);
  EXPECT_EQ(fpga::Xconfigure_from_file(io_, path.c_str(), 0), 0);
}

TEST_F(XilFile, ByDma) {
  StartFpga();
  Hndl54();
  EXPECT_EQ(fpga::Xconfigure_from_file(io_, Write(Cat(Header(2), Bitstream())).c_str(), 1), 0);
  // dma_bytes equals kBits, so the two header bytes were not sent.
  EXPECT_EQ(Fpga().dma_bytes, static_cast<uint32_t>(kBits));
  EXPECT_EQ(fpga::Xtest_if_configured(io_), 1);
}

TEST_F(XilFile, WindowsSeparatorsReachTheFile) {
  StartFpga();
  std::string path = Write(Bitstream());
  for (char& ch : path) {
    // Every separator becomes a backslash, and the download must still find the file.
    if (ch == '/') ch = '\\';
  }
  EXPECT_EQ(fpga::Xconfigure_from_file(io_, path.c_str(), 0), 0);
}

// ---- Error texts ----------------------------------------------------------------------------

TEST(XilErrorString, TheTable) {
  // In these cases, ids of -100 or 100 through -110 (and 106) map to their text and return 0. -111
  // returns 0 with the out-of-range text, while every other id shown gets that text and returns
  // -111.
  struct Case {
    int16_t id;
    const char* text;
    int16_t result;
  } cases[] = {
      {-100, "no error", 0},
      {100, "no error", 0},
      {-101, "cannot open .bit file", 0},
      {-102, "cannot find synchronization sequence in the file", 0},
      {-103, "cannot find Final CRC and start sequence at the end of thefile", 0},
      {-104, "configuring in progress", 0},
      {-105, "chip not yet configured", 0},
      {106, "cannot reset Xilinx port", 0},
      {-107, "timeout during clearing", 0},
      {-108, "wrong number of bytes in the buffer", 0},
      {-109, "wrong CRC after configuring - no DONE signal", 0},
      {-110, "error during DMA transfer", 0},
      {-111, "Error ID is out of range", 0},
      {-112, "Error ID is out of range", -111},
      {0, "Error ID is out of range", -111},
      {5, "Error ID is out of range", -111},
      {-99, "Error ID is out of range", -111},
      {INT16_MIN, "Error ID is out of range", -111},
      {INT16_MAX, "Error ID is out of range", -111},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    char text[80];
    // Filling with 'x' means a copy that left out its terminator would fail the string comparison.
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(fpga::Xget_error_string(c.id, text, sizeof text), c.result);
    EXPECT_STREQ(text, c.text);
    // A null buffer gives the same result and is not written.
    EXPECT_EQ(fpga::Xget_error_string(c.id, nullptr, 80), c.result);
  }
}

TEST(XilErrorString, TheBufferLengthBoundsTheCopy) {
  struct Case {
    int16_t max_length;
    const char* expected;  // nullptr: untouched
  } cases[] = {{-1, nullptr}, {INT16_MIN, nullptr}, {0, nullptr},    {1, ""},
               {2, "n"},      {8, "no erro"},       {9, "no error"}, {80, "no error"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_length);
    char text[12];
    std::memset(text, '#', sizeof text);
    // The final terminator makes an untouched buffer read as eleven '#'.
    text[sizeof text - 1] = '\0';
    EXPECT_EQ(fpga::Xget_error_string(-100, text, c.max_length), 0);
    EXPECT_STREQ(text, c.expected != nullptr ? c.expected : "###########");
  }
}

}  // namespace

// PCI 9054 DMA of the bridge library on an emulated 9054 whose DMA engine
// reaches host memory through the kit's translation table.
#include <cstring>
#include <string>
#include <vector>

#include "hardware/plx_dma.h"
#include "hardware/xil_dma.h"
#include "platform/fault/fault.h"
#include "platform/kit/dma_memory.h"
#include "tests/hardware/plx_fixture.h"

namespace {

using emu::PlxChip;
using hwtest::Get32;
using hwtest::k64;
using hwtest::PlxCard;

// Each case builds one emulated 9054 with the chosen DMA completion behaviour and poll count, then
// opens it. The helpers read and fill the bridge's local RAM and count DMA starts for each
// channel.
class PlxDma : public hwtest::PlxOnBus {
 protected:
  WdcDeviceHandle Start54(emu::PlxDmaCompletion completion = emu::PlxDmaCompletion::AtOnce, uint32_t polls = 0) {
    emu::CardSpec card = PlxCard(PlxChip::P9054);
    card.plx.dma_completion = completion;
    card.plx.dma_polls = polls;
    StartCards({card});
    return Open(PlxChip::P9054);
  }
  void TearDown() override {
    // Reset so one case's forcing of DMA pages above 4 GB does not carry into the next.
    platform::kit::dma_set_always_high(false);
    PlxOnBus::TearDown();
  }
  std::vector<uint8_t> Ram(uint32_t local, uint32_t bytes) {
    std::vector<uint8_t> out(bytes);
    bus_->with_bridge(0, [&](emu::PlxBridgeState& st, uint8_t*) {
      // Masking with kPlxLocalRamSize - 1 keeps every index inside the emulated RAM array.
      for (uint32_t i = 0; i < bytes; ++i) out[i] = st.local_ram[(local + i) & (emu::kPlxLocalRamSize - 1)];
    });
    return out;
  }
  void FillRam(uint32_t local, uint32_t bytes, uint8_t seed) {
    bus_->with_bridge(0, [&](emu::PlxBridgeState& st, uint8_t*) {
      for (uint32_t i = 0; i < bytes; ++i) {
        // The step of 7 here differs from Pattern's 13, so card data and host data never match by
        // accident.
        st.local_ram[(local + i) & (emu::kPlxLocalRamSize - 1)] = static_cast<uint8_t>(seed + i * 7);
      }
    });
  }
  uint32_t Starts(unsigned ch) {
    uint32_t n = 0;
    bus_->with_bridge(0, [&](emu::PlxBridgeState& st, uint8_t*) { n = st.dma_starts[ch]; });
    return n;
  }
  // The upper half of configuration dword 4 is the PCI status register.
  uint16_t Status() { return static_cast<uint16_t>(Config(4) >> 16); }
  static std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 13);
    return v;
  }
};

// ---- Data movement ----------------------------------------------------------

enum class Shape { WithinOnePage, UnalignedOverThreePages, KitContiguous };

struct MoveCase {
  bool read;
  uint32_t channel;
  Shape shape;
  int width;
};

TEST_F(PlxDma, MovesTheBytesAndProgramsTheChannel) {
  std::vector<MoveCase> cases;
  for (bool read : {true, false}) {
    for (uint32_t channel : {0u, 2u}) {
      for (Shape shape : {Shape::WithinOnePage, Shape::UnalignedOverThreePages, Shape::KitContiguous}) {
        // 2 directions × 2 channels × 3 shapes × 3 widths make 36 cases, each on a new bus.
        for (int width : {1, 2, 4}) cases.push_back({read, channel, shape, width});
      }
    }
  }
  for (const MoveCase& c : cases) {
    SCOPED_TRACE(std::string(c.read ? "read" : "write") + " channel " + std::to_string(c.channel) + " shape " +
                 std::to_string(static_cast<int>(c.shape)) + " width " + std::to_string(c.width));
    WdcDeviceHandle device = Start54();
    // Channel 0 or 2 selects register set 0 or 1.
    const unsigned ch = c.channel == 0 ? 0 : 1;
    const uint32_t local = 0x12340;
    // 1000 bytes stay inside a page. 2 × 4096 + 600 = 8792 bytes cross page boundaries.
    const uint32_t bytes = c.shape == Shape::WithinOnePage ? 1000 : 2 * 4096 + 600;
    // Room for the page rounding, 300 bytes before the second page, the
    // transfer and a guard byte wherever the heap places the storage.
    std::vector<uint8_t> storage(5 * 4096, 0xEE);
    // The storage is rounded up to a page boundary, at most 4095 bytes in. The unaligned shape
    // then starts 300 bytes before a page end: 4095 + 3796 + 8792 + 1 = 16684 of the 20480 bytes
    // at worst.
    uint8_t* user = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(storage.data()) + 4095) / 4096 * 4096);
    user += c.shape == Shape::UnalignedOverThreePages ? 4096 - 300 : 100;
    void* buffer = user;
    const std::vector<uint8_t> host = Pattern(bytes, 0x31);
    FillRam(local, bytes, 0x55);
    const std::vector<uint8_t> card = Ram(local, bytes);
    uint32_t options = (c.read ? hw::kDmaFromDevice : hw::kDmaToDevice);
    if (c.shape == Shape::KitContiguous) options |= hw::kDmaKernelBuffer;
    if (c.shape != Shape::KitContiguous) std::memcpy(user, host.data(), bytes);

    hw::PlxDmaRecord* record = nullptr;
    ASSERT_EQ(hw::PLX_DMAOpen(device, local, &buffer, options, bytes, c.width, c.channel, &record), WDS_SUCCESS);
    ASSERT_NE(record, nullptr);
    if (c.shape == Shape::KitContiguous) {
      ASSERT_NE(buffer, static_cast<void*>(user));
      std::memcpy(buffer, host.data(), bytes);
    }
    const bool chained = c.shape == Shape::UnalignedOverThreePages;
    // Only the unaligned shape is chained through a descriptor list. A single page or a contiguous
    // kit buffer is programmed as one block.
    EXPECT_EQ(record->list_lock != nullptr, chained);
    EXPECT_EQ(record->csr_offset, ch == 0 ? 0xA8u : 0xA9u);
    EXPECT_EQ(record->abort_mask, ch == 0 ? 0x02000000u : 0x04000000u);
    const uint32_t code = c.width == 1 ? 0 : c.width == 2 ? 1 : 3;
    // Width 1, 2 or 4 gives code 0, 1 or 3. A chained transfer adds 0x200, and on 64-bit kernels
    // also 0x40000. For example, width 4 chained on 64-bit gives 0x403C3.
    EXPECT_EQ(Reg(hw::kDmaModeReg[ch]), 0x1C0u | code | (chained ? 0x200u | (k64 ? 0x40000u : 0u) : 0u));
    if (chained) {
      // The descriptor pointer holds the list address with bit 0 set.
      EXPECT_EQ(Reg(hw::kDmaDprReg[ch]), record->list_address | 1u);
    } else {
      // Unchained, the pointer register carries only the direction: 8 for reads, 0 for writes.
      EXPECT_EQ(Reg(hw::kDmaDprReg[ch]), c.read ? 8u : 0u);
      EXPECT_EQ(Reg(hw::kDmaLadrReg[ch]), local);
      EXPECT_EQ(Reg(hw::kDmaSizReg[ch]), bytes);
      EXPECT_EQ(Reg(hw::kDmaPadrReg[ch]), static_cast<uint32_t>(record->buffer_lock->pages[0].physical));
    }
    hw::PLX_DMAStart(device, record);
    EXPECT_EQ(hw::PLX_DMAPollCompletion(device, record, 0), 1);
    std::vector<uint8_t> after(bytes);
    std::memcpy(after.data(), buffer, bytes);
    hw::PLX_DMAClose(device, record);
    if (c.read) {
      EXPECT_EQ(after, card);
    } else {
      EXPECT_EQ(Ram(local, bytes), host);
    }
    if (c.shape != Shape::KitContiguous) {
      // The 0xEE guards on both sides are untouched, so the transfer moved exactly the requested
      // span.
      EXPECT_EQ(user[-1], 0xEE);
      EXPECT_EQ(user[bytes], 0xEE);
    }
    EXPECT_EQ(Starts(ch), 1u);
    // No lock is left live after close.
    EXPECT_EQ(platform::kit::dma_counters().live, 0u);
  }
}

// ---- Descriptors ------------------------------------------------------------

TEST_F(PlxDma, DescriptorsFollowTheKernelAddressWidth) {
  WdcDeviceHandle device = Start54();
  for (bool read : {true, false}) {
    SCOPED_TRACE(read ? "read" : "write");
    std::vector<uint8_t> storage(5 * 4096);
    // The buffer starts 10 bytes past a page boundary, so 3 × 4096 bytes split as 4086, 4096, 4096
    // and 10.
    void* buffer = storage.data() + 4096 - (reinterpret_cast<uintptr_t>(storage.data()) % 4096) + 10;
    const uint32_t bytes = 3 * 4096;  // four pages: 4086, 4096, 4096, 10
    hw::PlxDmaRecord* record = nullptr;
    ASSERT_EQ(hw::PLX_DMAOpen(device, 0x1000, &buffer, read ? 0x20 : 0x40, bytes, 4, 0, &record), WDS_SUCCESS);
    const WdDmaLock* data = record->buffer_lock;
    const WdDmaLock* list = record->list_lock;
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(data->num_pages, 4u);
    // Four descriptors plus 16 spare bytes, so the list can start on a 16-byte boundary.
    EXPECT_EQ(list->bytes, 4 * hw::kDmaDescStride + 16);
    EXPECT_EQ(record->list_address % 16, 0u);
    const uint32_t m = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(list->user_addr) % 16);
    // The list begins 16 - m bytes into its first page. For example, m = 4 gives +12, while an
    // already aligned buffer (m = 0) skips a full 16.
    EXPECT_EQ(record->list_address, static_cast<uint32_t>(list->pages[0].physical) + 16 - m);
    const auto* first = static_cast<const uint8_t*>(list->user_addr) + 16 - m;
    uint32_t local = 0x1000;
    for (uint32_t i = 0; i < 4; ++i) {
      SCOPED_TRACE("descriptor " + std::to_string(i));
      const uint8_t* d = first + i * hw::kDmaDescStride;
      EXPECT_EQ(Get32(d, 0), static_cast<uint32_t>(data->pages[i].physical));
      EXPECT_EQ(Get32(d, 4), local);
      EXPECT_EQ(Get32(d, 8), data->pages[i].bytes);
      const uint32_t next = Get32(d, 12);
      EXPECT_EQ(next & ~0xFu, record->list_address + (i + 1) * hw::kDmaDescStride);
      EXPECT_EQ(next & 1u, 1u);
      EXPECT_EQ((next & 2u) != 0, i == 3);
      // Each descriptor holds, in order: the low physical address, the local address, the byte
      // count, and the next pointer. The next pointer has bit 0 always set, bit 1 only on the last
      // descriptor and bit 3 for reads.
      EXPECT_EQ((next & 8u) != 0, read);
      if (k64) {
        // On 64-bit kernels, offset 16 carries the high half of the page address. A 32-bit build
        // must only ever get pages below 4 GB.
        EXPECT_EQ(Get32(d, 16), static_cast<uint32_t>(data->pages[i].physical >> 32));
      } else {
        EXPECT_LT(data->pages[i].physical, 1ull << 32);
      }
      // The local address advances by each page's bytes, so the descriptors cover one contiguous
      // local range.
      local += data->pages[i].bytes;
    }
    if (k64) {
      // On 64-bit the first page lies above 4 GB, so the high word is really tested.
      EXPECT_GE(data->pages[0].physical, 1ull << 32) << "the 64-bit request set reaches above 4 GB";
    }
    hw::PLX_DMAStart(device, record);
    EXPECT_EQ(hw::PLX_DMAPollCompletion(device, record, 0), 1);
    uint32_t walked = 0;
    bus_->with_bridge(0, [&](emu::PlxBridgeState& st, uint8_t*) { walked = st.dma_descriptors[0]; });
    // Channel 0 walked all four descriptors.
    EXPECT_EQ(walked, 4u);
    hw::PLX_DMAClose(device, record);
  }
}

TEST_F(PlxDma, PagesAboveFourGigabytes) {
  WdcDeviceHandle device = Start54();
  // The 64-bit request set asks for 64-bit addresses and gets every other
  // page above 4 GB; a 32-bit build on a machine whose kit hands out such
  // pages all the same must not cut them.
  if (!k64) platform::kit::dma_set_always_high(true);
  std::vector<uint8_t> host = Pattern(3 * 4096, 9);
  // The live lock count is saved so both outcomes can be shown to release everything.
  const uint64_t live = platform::kit::dma_counters().live;
  const int result = hw::P9054_DMAReadWriteBlock(device, 0x2000, host.data(), 3 * 4096, 0, 4, 0);
  if (k64) {
    EXPECT_EQ(result, 1);
    // The Ram check shows this call wrote the host bytes to the card.
    EXPECT_EQ(Ram(0x2000, 3 * 4096), host);
  } else {
    // 32-bit addresses cannot reach the pages: refused, not cut.
    EXPECT_EQ(result, 0);
    EXPECT_NE(std::string(hw::PLX_GetLastErr()).find("beyond 4 GB"), std::string::npos) << hw::PLX_GetLastErr();
    // A 32-bit build refuses before starting the channel, and PLX_DMAOpen refuses in the same way
    // without handing back a record.
    EXPECT_EQ(Starts(0), 0u);
    void* buffer = host.data();
    hw::PlxDmaRecord* record = nullptr;
    EXPECT_EQ(hw::PLX_DMAOpen(device, 0, &buffer, 0x40, 100, 4, 0, &record), hw::kPlxInvalidParameter);
    EXPECT_EQ(record, nullptr);
  }
  EXPECT_EQ(platform::kit::dma_counters().live, live);
}

// ---- Completion -------------------------------------------------------------

TEST_F(PlxDma, CompletionAfterPollsNeverOrAborted) {
  struct Case {
    emu::PlxDmaCompletion completion;
    bool clear_abort_bit;  // INTCSR abort bit at 0 without a PCI status error
    int result;
    const char* text;
  };
  const Case cases[] = {
      {emu::PlxDmaCompletion::AfterPolls, false, 1, nullptr},
      {emu::PlxDmaCompletion::Never, false, 0,
       "Timeout ( 1.0 sec ) in DMA Transfer !! - PCI reg. 6 = 0x0290, PLX reg. 0x68 = 0x07000000\n"},
      {emu::PlxDmaCompletion::Abort, false, 0,
       "Transfer aborted !! - PCI reg. 6 = 0x2290, 2nd read PCI reg. 6 = 0x0290, PLX reg. 0x68 = 0x05000000\n"},
      {emu::PlxDmaCompletion::Never, true, 0,
       "Timeout ( 1.0 sec ) in DMA Transfer !! - PCI reg. 6 = 0x0290, PLX reg. 0x68 = 0x05000000\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.completion));
    WdcDeviceHandle device = Start54(c.completion, 70000);
    // Each register access costs 20 µs of virtual time, so the 70,000 polls of AfterPolls take
    // about 1.4 s.
    bus_->set_costs(20000, 0);  // 50,000 polls take a second of virtual time
    // Setting INTCSR to 0x05000000 beforehand changes the value that the timeout message reports.
    if (c.clear_abort_bit) SetReg(0x68, 0x05000000);
    std::vector<uint8_t> host(64);
    const double before = platform::Timer();
    EXPECT_EQ(hw::P9054_DMAReadWriteBlock(device, 0, host.data(), 64, 1, 4, 0), c.result);
    const double took = platform::Timer() - before;
    if (c.text != nullptr) {
      EXPECT_STREQ(hw::PLX_GetLastErr(), c.text);
    }
    if (c.completion == emu::PlxDmaCompletion::Never) {
      EXPECT_GT(took, 2.0);
    }
    // PCI status bits 11 to 14 must be clear after every outcome. That includes the abort, whose
    // first read showed 0x2290.
    EXPECT_EQ(Status() & 0x7800, 0);
    EXPECT_EQ(platform::kit::dma_counters().live, 0u);
  }
}

// ---- Block functions --------------------------------------------------------

TEST_F(PlxDma, BlockFunctions) {
  WdcDeviceHandle device = Start54();
  uint8_t byte = 0;
  // Zero-byte calls succeed without touching a single bridge register.
  EXPECT_EQ(hw::P9054_DMAReadWriteBlock(device, 0, &byte, 0, 1, 2, 0), 1);
  EXPECT_EQ(hw::P9054_DMARdWrBlock(device, 1, 0, &byte, 0, 1, 2, 0), 1);
  EXPECT_EQ(hw::P9054_DMAReadBlock(device, 0, &byte, 0), 1);
  EXPECT_EQ(hw::P9054_DMAReadLargeBlock(device, 0, &byte, 0), 1);
  EXPECT_TRUE(bus_->plx_accesses().empty());

  // Relative to the local spaces.
  SetReg(hw::kP9054Las1ba, 0x00080001);
  SetReg(hw::kP9054Las0ba, 0x00040001);
  FillRam(0x80010, 256, 3);
  std::vector<uint8_t> in(256);
  // The read from local 0x10 lands at 0x80010, the LAS1BA base plus 0x10. The write that names
  // space 0 lands at 0x40020, which is LAS0BA plus 0x20.
  EXPECT_EQ(hw::P9054_DMAReadBlock(device, 0x10, in.data(), 256), 1);
  EXPECT_EQ(in, Ram(0x80010, 256));
  std::vector<uint8_t> out = Pattern(256, 77);
  EXPECT_EQ(hw::P9054_DMARdWrBlock(device, 0, 0x20, out.data(), 256, 0, 4, 1), 1);
  EXPECT_EQ(Ram(0x40020, 256), out);
  EXPECT_EQ(Starts(1), 1u);

  // 0x700001 bytes: two transfers, 0x700000 and 1 byte.
  std::vector<uint8_t> large(0x700001, 0);
  large.back() = 0xA5;
  EXPECT_EQ(hw::P9054_DMAReadWriteLargeBlock(device, 0, 0, large.data(), 0x700001, 0, 2, 0), 1);
  // Channel 0 started three times: once for the earlier ReadBlock, then once each for the
  // 0x700000-byte part and the 1-byte part.
  EXPECT_EQ(Starts(0), 3u);
  uint32_t last_bytes = 0;
  bus_->with_bridge(0, [&](emu::PlxBridgeState& st, uint8_t*) { last_bytes = st.dma_bytes[0]; });
  EXPECT_EQ(last_bytes, 1u);
  EXPECT_EQ(Ram(0x40000 + 0x700000, 1)[0], 0xA5);
  EXPECT_EQ(platform::kit::dma_counters().live, 0u);

  // A null handle is refused before anything is read through it.
  EXPECT_EQ(hw::P9054_DMARdWrBlock(nullptr, 1, 0, in.data(), 4, 1, 2, 0), 0);
  EXPECT_STREQ(hw::PLX_GetLastErr(), "P9054_DMARdWrBlock: NULL device handle\n");
  EXPECT_EQ(hw::P9054_DMAReadBlock(nullptr, 0, in.data(), 4), 0);
  EXPECT_STREQ(hw::PLX_GetLastErr(), "P9054_DMAReadBlock: NULL device handle\n");
}

TEST_F(PlxDma, OtherVendorsGoToTheXilinxEngine) {
  StartCards({emu::xil_dma_card()});
  WdcDeviceHandle device = nullptr;
  // A non-PLX vendor and device: the block calls below must go to the Xilinx DMA engine.
  ASSERT_EQ(hw::P9050_Open(&device, emu::kXilVendorId, emu::kXilDeviceId, 0, 0), 1);
  bus_->with_xil(0, [](emu::XilDmaState& st, uint8_t*) {
    for (uint32_t i = 0; i < 0x3000; ++i) st.local[0x100 + i] = static_cast<uint8_t>(i * 5);
  });
  // Clears the log so the empty check covers only the two transfers.
  bus_->clear_probes();
  std::vector<uint8_t> in(0x3000);
  EXPECT_EQ(hw::P9054_DMARdWrBlock(device, 1, 0x100, in.data(), 0x3000, 1, 2, 0), 1);
  EXPECT_EQ(hw::P9054_DMAReadBlock(device, 0x100, in.data(), 0x3000), 1);
  for (uint32_t i = 0; i < 0x3000; ++i) ASSERT_EQ(in[i], static_cast<uint8_t>(i * 5)) << i;
  EXPECT_TRUE(bus_->plx_accesses().empty()) << "no 9054 register is touched";
  hw::PLX_DeviceClose(device);
}

// ---- Open and close ---------------------------------------------------------

TEST_F(PlxDma, RefusalsAndLockFailuresLeaveNothingBehind) {
  WdcDeviceHandle device = Start54();
  std::vector<uint8_t> host(3 * 4096);
  void* buffer = host.data() + 1;
  hw::PlxDmaRecord* record = nullptr;
  const auto live = platform::kit::dma_counters().live;
  // Every refusal below returns before programming anything. The live lock count, the device's dma
  // record and the register log must all be unchanged.
  EXPECT_EQ(hw::PLX_DMAOpen(device, 0, &buffer, 0x40, 0, 4, 0, &record), hw::kPlxInvalidParameter);
  EXPECT_STREQ(hw::PLX_GetLastErr(), "PLX_DMAOpen: Error - DMA byte count of 0\n");
  EXPECT_EQ(hw::PLX_DMAOpen(device, 0, nullptr, 0x40, 10, 4, 0, &record), hw::kPlxInvalidParameter);
  EXPECT_STREQ(hw::PLX_GetLastErr(), "PLX_DMAOpen: Error - NULL DMA buffer pointer\n");
  EXPECT_EQ(hw::PLX_DMAOpen(nullptr, 0, &buffer, 0x40, 10, 4, 0, &record), hw::kPlxInvalidParameter);
  EXPECT_STREQ(hw::PLX_GetLastErr(), "PLX_DMAOpen: NULL device handle\n");
  platform::fault::arm(platform::fault::Point::kPlxDmaRecord, 1);
  EXPECT_EQ(hw::PLX_DMAOpen(device, 0, &buffer, 0x40, 10, 4, 0, &record), hw::kPlxNoResources);
  EXPECT_STREQ(hw::PLX_GetLastErr(), "PLX_DMAOpen: Failed allocating memory for PLX DMA struct\n");
  // The buffer lock fails; then the descriptor list's lock.
  platform::fault::arm(platform::fault::Point::kDmaBufferLock, 1);
  // 8000 bytes from an address one byte into host cross pages, so the open also needs a descriptor
  // list.
  EXPECT_EQ(hw::PLX_DMAOpen(device, 0, &buffer, 0x40, 8000, 4, 0, &record), WDS_NO_RESOURCES);
  EXPECT_STREQ(hw::PLX_GetLastErr(),
               "PLX_DMAOpen: Failed locking a DMA buffer. Error 0x20000005 - Insufficient resources\n");
  // This arm lets the buffer lock pass and fails the list lock, as the message shows.
  platform::fault::arm(platform::fault::Point::kDmaBufferLock, 1, 1);
  EXPECT_EQ(hw::PLX_DMAOpen(device, 0, &buffer, 0x40, 8000, 4, 0, &record), WDS_NO_RESOURCES);
  EXPECT_STREQ(hw::PLX_GetLastErr(),
               "PLX_DMAOpen: Failed locking DMA list buffer. Error 0x20000005 - Insufficient resources\n");
  EXPECT_EQ(record, nullptr);
  EXPECT_EQ(platform::kit::dma_counters().live, live);
  auto* context = static_cast<hw::PlxDeviceContext*>(WDC_GetDevContext(device));
  EXPECT_EQ(context->dma, nullptr);
  EXPECT_TRUE(bus_->plx_accesses().empty()) << "a failed open programs nothing";
}

TEST_F(PlxDma, CloseClearsTheDeviceRecordOnlyWhenItIsTheClosedOne) {
  WdcDeviceHandle device = Start54();
  std::vector<uint8_t> a(100), b(100);
  void* pa = a.data();
  void* pb = b.data();
  hw::PlxDmaRecord* first = nullptr;
  hw::PlxDmaRecord* second = nullptr;
  ASSERT_EQ(hw::PLX_DMAOpen(device, 0, &pa, 0x20, 100, 4, 0, &first), WDS_SUCCESS);
  ASSERT_EQ(hw::PLX_DMAOpen(device, 0, &pb, 0x20, 100, 4, 1, &second), WDS_SUCCESS);
  auto* context = static_cast<hw::PlxDeviceContext*>(WDC_GetDevContext(device));
  // The device context keeps the most recently opened record. Closing an older one leaves it set.
  EXPECT_EQ(context->dma, second);
  hw::PLX_DMAClose(device, first);
  EXPECT_EQ(context->dma, second);
  hw::PLX_DMAClose(device, second);
  EXPECT_EQ(context->dma, nullptr);
  hw::PLX_DMAClose(device, nullptr);
  // Closing a null record only logs an error that names the device.
  EXPECT_EQ(std::string(hw::PLX_GetLastErr()).rfind("PLX_DMAClose: NULL DMA handle (device handle 0x", 0), 0u);
}

TEST_F(PlxDma, SyncFencesAroundTheTransfer) {
  WdcDeviceHandle device = Start54();
  std::vector<uint8_t> host(3 * 4096);
  void* buffer = host.data() + 8;
  hw::PlxDmaRecord* record = nullptr;
  const platform::kit::DmaCounters before = platform::kit::dma_counters();
  ASSERT_EQ(hw::PLX_DMAOpen(device, 0, &buffer, 0x40, 2 * 4096, 4, 0, &record), WDS_SUCCESS);
  // Open syncs the descriptor list and start syncs the data buffer, one sync_cpu each. Completion
  // adds the single sync_io.
  EXPECT_EQ(platform::kit::dma_counters().sync_cpu, before.sync_cpu + 1) << "the descriptor list";
  hw::PLX_DMAStart(device, record);
  EXPECT_EQ(platform::kit::dma_counters().sync_cpu, before.sync_cpu + 2);
  EXPECT_EQ(platform::kit::dma_counters().sync_io, before.sync_io);
  EXPECT_EQ(hw::PLX_DMAPollCompletion(device, record, 0), 1);
  EXPECT_EQ(platform::kit::dma_counters().sync_io, before.sync_io + 1);
  hw::PLX_DMAClose(device, record);
  // Nothing to do without a record.
  hw::PLX_DMAStart(device, nullptr);
  EXPECT_EQ(hw::PLX_DMAIsDone(device, nullptr), 0);
  EXPECT_EQ(hw::PLX_DMAPollCompletion(device, nullptr, 0), 0);
  EXPECT_EQ(hw::PLX_DMASyncCpu(nullptr), hw::kPlxInvalidParameter);
}

TEST_F(PlxDma, SleepsFirstOnlyWhenAllowed) {
  WdcDeviceHandle device = Start54();
  std::vector<uint8_t> host(64);
  for (int32_t allowed : {0, 1}) {
    // SleepDMApossible is global, so it is set to 0 again after the loop.
    hw::SleepDMApossible = allowed;
    void* buffer = host.data();
    hw::PlxDmaRecord* record = nullptr;
    ASSERT_EQ(hw::PLX_DMAOpen(device, 0, &buffer, 0x20, 64, 4, 0, &record), WDS_SUCCESS);
    hw::PLX_DMAStart(device, record);
    const double before = platform::Timer();
    EXPECT_EQ(hw::PLX_DMAPollCompletion(device, record, 250), 1);
    const double slept = platform::Timer() - before;
    hw::PLX_DMAClose(device, record);
    if (allowed != 0) {
      // When sleeping is allowed, the poll sleeps the full 250 ms before checking. Otherwise it
      // returns at once.
      EXPECT_GE(slept, 0.25);
    } else {
      EXPECT_LT(slept, 0.01);
    }
  }
  hw::SleepDMApossible = 0;
}

TEST_F(PlxDma, CompletionRaisesTheChannelInterruptWhenEnabled) {
  WdcDeviceHandle device = Start54();
  std::vector<uint8_t> host(32);
  void* buffer = host.data();
  hw::PlxDmaRecord* record = nullptr;
  ASSERT_EQ(hw::PLX_DMAOpen(device, 0, &buffer, 0x20, 32, 4, 1, &record), WDS_SUCCESS);
  // Enables the done interrupt of channel 1 in its mode register, and the PCI and DMA interrupt
  // enables in INTCSR.
  SetReg(0x94, Reg(0x94) | 0x400);  // done interrupt of channel 1
  SetReg(0x68, Reg(0x68) | emu::kIntcsrPciEnable | emu::kIntcsrDmaEnable[1]);
  hw::PLX_DMAStart(device, record);
  EXPECT_EQ(hw::PLX_DMAPollCompletion(device, record, 0), 1);
  bool line = false;
  bus_->with_bridge(0, [&](emu::PlxBridgeState& st, uint8_t*) { line = emu::plx_dma_interrupt_line(st); });
  EXPECT_TRUE(line);
  EXPECT_NE(Reg(0x68) & emu::kIntcsrDmaActive[1], 0u);
  // Writing 0x08 to channel 1's command/status byte clears its interrupt and drops the line.
  WDC_WriteAddr8(device, 0, 0xA9, 0x08);  // clear the channel's interrupt
  bus_->with_bridge(0, [&](emu::PlxBridgeState& st, uint8_t*) { line = emu::plx_dma_interrupt_line(st); });
  EXPECT_FALSE(line);
  hw::PLX_DMAClose(device, record);
}

}  // namespace

// The Xilinx DMA engine of the bridge library on an emulated card that
// carries it.
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "hardware/xil_dma.h"
#include "platform/kit/dma_memory.h"
#include "tests/hardware/plx_fixture.h"

namespace {

// A fixture that puts one emulated Xilinx-DMA card on the bus. Each helper reads the card's state
// through bus_->with_xil for card 0, so a test can check the engine's counters between library
// calls.
class XilDma : public hwtest::PlxOnBus {
 protected:
  // Starts a bus holding one card with the given options and opens it. It then fills the card's
  // local memory with the pattern that Local reproduces, so every byte read back can be checked.
  // If the open fails, the failure is recorded and the handle is still returned.
  WdcDeviceHandle StartXil(emu::XilDmaOptions options = {}) {
    emu::CardSpec card = emu::xil_dma_card();
    card.xil = options;
    StartCards({card});
    WdcDeviceHandle device = nullptr;
    EXPECT_EQ(hw::P9050_Open(&device, emu::kXilVendorId, emu::kXilDeviceId, 0, 0), 1);
    bus_->with_xil(0, [](emu::XilDmaState& st, uint8_t*) {
      // Byte i holds i*7 + (i >> 8), cut to 8 bits. For i = 0x101 that is 0x707 + 1 = 0x708,
      // stored as 0x08. The shift term keeps each block of 256 bytes from repeating the one before
      // it.
      for (uint32_t i = 0; i < emu::kXilLocalSize; ++i) st.local[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    });
    return device;
  }
  // Uses the same formula as the fill in StartXil, and the two must stay in step for every
  // comparison in these tests.
  static uint8_t Local(uint32_t i) { return static_cast<uint8_t>(i * 7 + (i >> 8)); }
  // Copies the whole state in a single with_xil visit, so the fields a test checks together all
  // come from the same moment.
  emu::XilDmaState State() {
    auto st = std::make_unique<emu::XilDmaState>();
    bus_->with_xil(0, [&](emu::XilDmaState& s, uint8_t*) { std::memcpy(st.get(), &s, sizeof s); });
    return *st;
  }
  // Counts how many times the engine was started. A value of 0 means the whole transfer ran
  // without DMA.
  uint32_t Starts() {
    uint32_t n = 0;
    bus_->with_xil(0, [&](emu::XilDmaState& s, uint8_t*) { n = s.starts; });
    return n;
  }
  // Counts the bytes the engine moved by DMA. The head and tail that the processor copied are not
  // included.
  uint32_t Moved() {
    uint32_t n = 0;
    bus_->with_xil(0, [&](emu::XilDmaState& s, uint8_t*) { n = s.moved; });
    return n;
  }
};

// ---- Head, tail and DMA ------------------------------------------------------

struct SplitCase {
  // The access width in bytes: 2 or 4.
  int width;
  uint32_t buffer_offset;  // from an 8-byte boundary
  uint32_t bytes;
  uint32_t dma_bytes;  // what the engine moves
};

// Each case starts a fresh card, places the buffer buffer_offset bytes past an 8-byte boundary and
// reads from local address 0x20000. The data must match, the guard bytes on both sides must stay
// 0xEE, the engine must move exactly dma_bytes with at most one start, and every DMA buffer must
// be released.
TEST_F(XilDma, HeadAndTailByTheProcessorTheRestByDma) {
  const SplitCase cases[] = {
      {2, 0, 4096, 4096},    // no head
      {2, 8, 4096, 4096},    // no head
      {2, 2, 4096, 4088},    // 6-byte head, then 4090: 2-byte tail
      {2, 4, 4096, 4092},    // 4-byte head
      {2, 6, 4096, 4092},    // 2-byte head, 4094 left: tail of 2
      {2, 0, 10002, 10000},  // tail only
      {2, 2, 8, 0},          // shorter than head + 4: all by the processor
      {2, 2, 10, 4},         // head 6, DMA 4
      {4, 0, 4096, 4096},
      {4, 4, 4096, 4092},  // one 32-bit head word
      {4, 4, 4, 0},        // shorter than head + 4
      {4, 0, 3 * 4096 + 12, 3 * 4096 + 12},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE("width " + std::to_string(c.width) + " offset " + std::to_string(c.buffer_offset) + " bytes " +
                 std::to_string(c.bytes));
    // A new card for each case, so Moved and Starts count only this case's transfer.
    WdcDeviceHandle device = StartXil();
    // The 64 spare bytes hold up to 15 bytes of rounding, up to 8 of offset and a guard byte after
    // the end, all set to 0xEE.
    std::vector<uint8_t> storage(c.bytes + 64, 0xEE);
    // Rounds the start of storage plus 15 down to a multiple of 8. This gives a boundary 8 to 15
    // bytes into storage, so buffer[-1] always lies inside storage.
    uint8_t* buffer =
        reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(storage.data()) + 15) / 8 * 8) + c.buffer_offset;
    const uint32_t local = 0x20000;
    // The block functions return 1 on success. On a failure, the library's last error text is
    // printed.
    ASSERT_EQ(hw::XIL_DMAReadBlock(device, c.width, local, buffer, c.bytes), 1) << hw::PLX_GetLastErr();
    for (uint32_t i = 0; i < c.bytes; ++i) ASSERT_EQ(buffer[i], Local(local + i)) << "byte " << i;
    EXPECT_EQ(buffer[-1], 0xEE);
    EXPECT_EQ(buffer[c.bytes], 0xEE);
    EXPECT_EQ(Moved(), c.dma_bytes);
    // A block that needs DMA starts the engine exactly once. A block whose whole length went to
    // the processor never starts it.
    EXPECT_EQ(Starts(), c.dma_bytes == 0 ? 0u : 1u);
    // The DMA memory kit's live count must be back to zero once the block has ended.
    EXPECT_EQ(platform::kit::dma_counters().live, 0u);
    hw::PLX_DeviceClose(device);
  }
}

TEST_F(XilDma, OpenProgramsTheEngine) {
  WdcDeviceHandle device = StartXil();
  std::vector<uint8_t> storage(4 * 4096);
  void* buffer = storage.data();
  hw::PlxDmaRecord* record = nullptr;
  uint32_t entered = 0;
  // Only reads from the card run by DMA.
  const auto locks = platform::kit::dma_counters().locks;
  // This set of parameters is refused with kPlxInvalidParameter before anything is locked: the
  // lock counter does not change and no record is handed out.
  EXPECT_EQ(hw::XIL_DMAOpen(device, 0x100, &buffer, 0x40, 4096, 0, &record, &entered), hw::kPlxInvalidParameter);
  EXPECT_EQ(platform::kit::dma_counters().locks, locks);
  EXPECT_EQ(record, nullptr);

  // A read of three pages. entered reports that all 12288 bytes were taken.
  ASSERT_EQ(hw::XIL_DMAOpen(device, 0x100, &buffer, 0x20, 3 * 4096, 1, &record, &entered), WDS_SUCCESS);
  EXPECT_EQ(entered, 3u * 4096);
  const emu::XilDmaState st = State();
  // FIFO 1 holds one entry per locked page, each with that page's bus address and length. Unless
  // hwtest::k64 is set, only the low 32 bits of the address are expected.
  EXPECT_EQ(st.entries[1], record->buffer_lock->num_pages);
  for (uint32_t i = 0; i < st.entries[1]; ++i) {
    const uint64_t expected = hwtest::k64 ? record->buffer_lock->pages[i].physical
                                          : static_cast<uint32_t>(record->buffer_lock->pages[i].physical);
    EXPECT_EQ(st.fifo[1][i].bus_address, expected);
    EXPECT_EQ(st.fifo[1][i].bytes, record->buffer_lock->pages[i].bytes);
  }
  EXPECT_EQ(st.regs[emu::kXilLocalAddr / 4], 0x100u);
  EXPECT_EQ(st.regs[emu::kXilChannelMode / 4], 0x20002u);
  EXPECT_EQ(st.regs[emu::kXilMode2 / 4], 0u);
  EXPECT_EQ(st.regs[emu::kXilFifoLength[1] / 4], 0x4000u);
  EXPECT_EQ(st.regs[emu::kXilMaxPage / 4], 4095u);
  // The transfer uses channel 0, and no descriptor list is locked for it.
  EXPECT_EQ(record->list_lock, nullptr);
  EXPECT_EQ(record->channel, 0u);
  // Closing clears bit 0 of the control register and releases everything the open locked.
  hw::XIL_DMAClose(device, record);
  EXPECT_EQ(State().regs[emu::kXilControl / 4] & 1u, 0u);
  EXPECT_EQ(platform::kit::dma_counters().live, 0u);
}

TEST_F(XilDma, AFullFifoSplitsTheTransferIntoRounds) {
  emu::XilDmaOptions options;
  // With 510 entries reserved, each round can take only two pages. A page-aligned read of five
  // pages therefore runs as 2 + 2 + 1, which is three starts.
  options.reserved_entries = 510;  // two free entries per round
  WdcDeviceHandle device = StartXil(options);
  std::vector<uint8_t> storage(7 * 4096);
  // Aligns the buffer to a 4096-byte boundary so the five pages make exactly five FIFO entries.
  // Seven pages of storage leave room for the rounding.
  uint8_t* buffer = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(storage.data()) + 4095) / 4096 * 4096);
  const uint32_t bytes = 5 * 4096;
  ASSERT_EQ(hw::XIL_DMAReadBlock(device, 4, 0x40, buffer, bytes), 1) << hw::PLX_GetLastErr();
  for (uint32_t i = 0; i < bytes; ++i) ASSERT_EQ(buffer[i], Local(0x40 + i)) << i;
  EXPECT_EQ(Starts(), 3u);
  EXPECT_EQ(platform::kit::dma_counters().live, 0u);
}

TEST_F(XilDma, ARoundWithoutFreeEntriesEndsTheBlock) {
  emu::XilDmaOptions options;
  // With every entry reserved, the first round finds no room. The block fails with the FIFO error
  // before any start, and it still releases what it locked.
  options.reserved_entries = 512;
  WdcDeviceHandle device = StartXil(options);
  std::vector<uint8_t> buffer(4096);
  EXPECT_EQ(hw::XIL_DMAReadBlock(device, 4, 0, buffer.data(), 4096), 0);
  EXPECT_STREQ(hw::PLX_GetLastErr(), "XIL_DMAReadBlock: Error - the DMA FIFO has no free entry\n");
  EXPECT_EQ(Starts(), 0u);
  EXPECT_EQ(platform::kit::dma_counters().live, 0u);
}

TEST_F(XilDma, NeverDoneOrAborted) {
  struct Case {
    emu::PlxDmaCompletion completion;
    const char* text;
  };
  // Each completion mode makes the block fail with its own error text.
  const Case cases[] = {
      {emu::PlxDmaCompletion::Never, "Timeout ( 1.0 sec ) in DMA Transfer !! - PCI reg. 6 = 0x0280\n"},
      {emu::PlxDmaCompletion::Abort, "Transfer aborted !! - PCI reg. 6 = 0x2280, 2nd read PCI reg. 6 = 0x0280\n"},
  };
  for (const Case& c : cases) {
    emu::XilDmaOptions options;
    options.completion = c.completion;
    WdcDeviceHandle device = StartXil(options);
    bus_->set_costs(50000, 0);
    std::vector<uint8_t> buffer(4096);
    const double before = platform::Timer();
    EXPECT_EQ(hw::XIL_DMAReadBlock(device, 4, 0, buffer.data(), 4096), 0);
    EXPECT_STREQ(hw::PLX_GetLastErr(), c.text);
    if (c.completion == emu::PlxDmaCompletion::Never) {
      // The Never case is given up only after the wait has run past the one second its error text
      // reports.
      EXPECT_GT(platform::Timer() - before, 1.0);
    }
    EXPECT_EQ(platform::kit::dma_counters().live, 0u);
  }
}

TEST_F(XilDma, AfterPollsCompletes) {
  emu::XilDmaOptions options;
  options.completion = emu::PlxDmaCompletion::AfterPolls;
  // An engine that reports done only after 25 polls still gives complete data, so the library's
  // polling must last longer than that.
  options.polls = 25;
  WdcDeviceHandle device = StartXil(options);
  std::vector<uint8_t> buffer(2 * 4096);
  EXPECT_EQ(hw::XIL_DMAReadBlock(device, 4, 0x10, buffer.data(), 2 * 4096), 1);
  for (uint32_t i = 0; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], Local(0x10 + i)) << i;
}

// ---- Refusals ----------------------------------------------------------------

TEST_F(XilDma, RefusedBlocksMoveNothing) {
  WdcDeviceHandle device = StartXil();
  std::vector<uint8_t> buffer(64, 0xEE);
  // A zero-length read succeeds even from an odd address and writes nothing.
  EXPECT_EQ(hw::XIL_DMAReadBlock(device, 2, 0, buffer.data() + 1, 0), 1);
  EXPECT_EQ(hw::XIL_DMAReadBlock(device, 2, 0, buffer.data(), 7), 0);  // odd at 16 bits
  EXPECT_EQ(hw::XIL_DMAReadBlock(device, 4, 0, buffer.data(), 6), 0);  // not whole 32-bit words
  // Beyond the data window.
  EXPECT_EQ(hw::XIL_DMAReadBlock(device, 4, emu::kXilLocalSize - 8, buffer.data(), 16), 0);
  // A write of 4 bytes that would end 2 bytes past the data window is refused as well.
  EXPECT_EQ(hw::XIL_DMARdWrBlock(device, 1, emu::kXilLocalSize - 2, buffer.data(), 4, 0, 2, 0), 0);
  // None of the refused calls touched the buffer.
  for (uint8_t b : buffer) EXPECT_EQ(b, 0xEE);
  // A read from local space 0 moves nothing.
  EXPECT_EQ(hw::XIL_DMARdWrBlock(device, 0, 0, buffer.data(), 16, 1, 2, 0), 1);
  EXPECT_EQ(buffer[0], 0xEE);
  // Across all the calls above, the engine was never started.
  EXPECT_EQ(Starts(), 0u);

  // Without mappings: registers fail, blocks give 0, and the done test
  // is not fooled by registers that cannot be read.
  WdcDeviceHandle unmapped = device;
  // Saves the record so the mappings can be restored afterwards. unmapped is the same handle as
  // device, so the edits below change device itself.
  const WdcDeviceRecord saved = *device;
  unmapped->spaces[1].user_addr = 0;
  unmapped->spaces[2].user_addr = 0;
  uint32_t v = 0;
  // The register accessors return 1 for a refusal and 0 on success, the opposite of the block
  // functions.
  EXPECT_EQ(hw::XIL_ReadReg32(unmapped, hw::kXilCount, &v), 1);
  EXPECT_EQ(hw::XIL_WriteReg16(unmapped, hw::kXilControl, 1), 1);
  EXPECT_EQ(hw::XIL_DMAIsDone(unmapped, 0), 0);
  EXPECT_EQ(hw::XIL_DMAReadBlock(unmapped, 2, 0, buffer.data(), 16), 0);
  EXPECT_EQ(hw::XIL_DMARdWrBlock(unmapped, 1, 0, buffer.data(), 16, 0, 2, 0), 0);
  // The error text names the function that refused.
  EXPECT_STREQ(hw::PLX_GetLastErr(), "XIL_DMARdWrBlock: no data window\n");
  *device = saved;
  // A write without its buffer.
  EXPECT_EQ(hw::XIL_DMARdWrBlock(device, 1, 0, nullptr, 16, 0, 2, 0), 0);
  EXPECT_STREQ(hw::PLX_GetLastErr(), "XIL_DMARdWrBlock: Error - no buffer\n");
  // A read with no place for its value, and an offset equal to the size of the register window,
  // are both refused.
  EXPECT_EQ(hw::XIL_ReadReg32(device, hw::kXilCount, nullptr), 1);
  EXPECT_EQ(hw::XIL_ReadReg32(device, emu::kXilRegsSize, &v), 1);
}

// The register accessors reach the register window only: an offset whose
// access would end past the window is refused, also where offset + width
// wraps in 32 bits (an offset near 4 GB). Each accessor at each offset.
TEST_F(XilDma, RegisterAccessesStayInsideTheRegisterWindow) {
  WdcDeviceHandle device = StartXil();
  struct Case {
    const char* name;
    uint32_t offset;
    int result;  // 0 done, 1 refused
  };
  const Case cases[] = {
      {"the last word", emu::kXilRegsSize - 4, 0},
      {"at the end", emu::kXilRegsSize, 1},
      {"far beyond", 0x8000, 1},
      {"near 4 GB", 0xFFFFFFFC, 1},
      {"the last 16-bit offset", 0xFFFE, 1},
  };
  // Takes a snapshot of every register word, used to show that a refused access changed none of
  // them.
  const auto registers = [&] {
    std::vector<uint32_t> r(emu::kXilRegsSize / 4);
    bus_->with_xil(0, [&](emu::XilDmaState& s, uint8_t*) { std::memcpy(r.data(), s.regs, sizeof s.regs); });
    return r;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint32_t> before = registers();
    uint32_t v32 = 0x5A5A5A5A;
    EXPECT_EQ(hw::XIL_WriteReg32(device, c.offset, 0x01020304), c.result);
    EXPECT_EQ(hw::XIL_ReadReg32(device, c.offset, &v32), c.result);
    // A refused read leaves the caller's variable as it was.
    EXPECT_EQ(v32, c.result == 0 ? 0x01020304u : 0x5A5A5A5Au);
    uint16_t v16 = 0x5A5A;
    // The 16-bit accessors take a 16-bit offset, so each case's offset is cut to 16 bits:
    // 0xFFFFFFFC becomes 0xFFFC. The expected result is therefore worked out from the cut offset.
    const auto offset16 = static_cast<uint16_t>(c.offset);
    // The sum is done in unsigned int, so 0xFFFE + 2 gives 0x10000, which is past 0x4000, rather
    // than wrapping round to 0.
    const int result16 = offset16 + 2u <= emu::kXilRegsSize ? 0 : 1;
    EXPECT_EQ(hw::XIL_WriteReg16(device, offset16, 0x0506), result16);
    EXPECT_EQ(hw::XIL_ReadReg16(device, offset16, &v16), result16);
    EXPECT_EQ(v16, result16 == 0 ? 0x0506 : 0x5A5A);
    // Only when both widths were refused can every register be required to be unchanged.
    if (c.result != 0 && result16 != 0) {
      EXPECT_EQ(registers(), before) << "a register changed";
    }
  }
}

// The register accessors the engine's header declares (XIL_ReadReg16, ...).
std::set<std::string> declared_register_accessors() {
  // An unopened file gives no text and so no names, which makes the coverage check in the test
  // below fail.
  std::ifstream in(MRZ_XIL_HEADER);
  std::stringstream text;
  text << in.rdbuf();
  // Blanks line comments first, so a name that appears only in a comment is not counted as
  // declared.
  const std::string code = std::regex_replace(text.str(), std::regex("//.*"), " ");
  std::set<std::string> names;
  // Group 1 captures the whole name: XIL_ReadReg or XIL_WriteReg plus any word characters,
  // followed by an opening parenthesis. A set keeps each name only once.
  const std::regex declaration(R"(\b(XIL_(Read|Write)Reg\w*)\s*\()");
  for (auto it = std::sregex_iterator(code.begin(), code.end(), declaration); it != std::sregex_iterator(); ++it) {
    names.insert((*it)[1]);
  }
  return names;
}

// Every refusal of a register accessor says why in the bridge library's last
// error, naming the accessor: no device, no register window, an access past
// its end, no place for a value read. A row per accessor and refusal; every
// accessor the header declares has its rows.
TEST_F(XilDma, EveryRefusalOfARegisterAccessorSaysWhy) {
  WdcDeviceHandle device = StartXil();
  // Makes a copy of the record with space 2 unmapped, so the real handle stays usable for the
  // other rows.
  WdcDeviceRecord unmapped_record = *device;
  unmapped_record.spaces[2].user_addr = 0;
  WdcDeviceHandle unmapped = &unmapped_record;
  enum class Refusal { kNoDevice, kNoWindow, kPastTheEnd, kNoPlace };
  struct Accessor {
    const char* name;
    // For reads, place chooses between a real variable and nullptr. Writes ignore it.
    std::function<int(WdcDeviceHandle, uint32_t offset, bool place)> call;
  };
  uint16_t v16 = 0;
  uint32_t v32 = 0;
  const Accessor accessors[] = {
      {"XIL_ReadReg16",
       [&](WdcDeviceHandle d, uint32_t o, bool place) {
         return hw::XIL_ReadReg16(d, static_cast<uint16_t>(o), place ? &v16 : nullptr);
       }},
      {"XIL_WriteReg16",
       [](WdcDeviceHandle d, uint32_t o, bool) { return hw::XIL_WriteReg16(d, static_cast<uint16_t>(o), 1); }},
      {"XIL_ReadReg32",
       [&](WdcDeviceHandle d, uint32_t o, bool place) { return hw::XIL_ReadReg32(d, o, place ? &v32 : nullptr); }},
      {"XIL_WriteReg32", [](WdcDeviceHandle d, uint32_t o, bool) { return hw::XIL_WriteReg32(d, o, 1); }},
  };
  struct Case {
    Refusal refusal;
    const char* why;
  };
  const Case cases[] = {
      {Refusal::kNoDevice, ": NULL device handle\n"},
      {Refusal::kNoWindow, ": no register window (address space 2 is not mapped)\n"},
      {Refusal::kPastTheEnd, " lie outside the register window (0x4000 bytes)\n"},
      {Refusal::kNoPlace, ": no place for the value read\n"},
  };
  std::set<std::string> covered;
  for (const Accessor& a : accessors) {
    covered.insert(a.name);
    // The kNoPlace row applies only to the reads, picked out by "Read" in the name.
    const bool reads = std::string(a.name).find("Read") != std::string::npos;
    for (const Case& c : cases) {
      if (c.refusal == Refusal::kNoPlace && !reads) continue;
      SCOPED_TRACE(std::string(a.name) + c.why);
      // Sets a marker error first, so the check below sees text written by this call and not text
      // left over from the one before.
      hw::PlxRecordError("-");
      const WdcDeviceHandle d = c.refusal == Refusal::kNoDevice   ? nullptr
                                : c.refusal == Refusal::kNoWindow ? unmapped
                                                                  : device;
      // 0xFFFE is past the window at both widths, and the 16-bit cast leaves it unchanged.
      const uint32_t offset = c.refusal == Refusal::kPastTheEnd ? 0xFFFE : 0;
      EXPECT_EQ(a.call(d, offset, c.refusal != Refusal::kNoPlace), 1);
      const std::string error = hw::PLX_GetLastErr();
      // rfind(name, 0) returns 0 only when the error text begins with the accessor's name.
      EXPECT_EQ(error.rfind(a.name, 0), 0u) << error;
      EXPECT_NE(error.find(c.why), std::string::npos) << error;
    }
  }
  // The table must cover exactly the accessors the header declares, so an accessor added without
  // rows fails here.
  EXPECT_EQ(covered, declared_register_accessors());
  // The kPastTheEnd text contains 0x4000, so it holds only while the window has that size.
  ASSERT_EQ(emu::kXilRegsSize, 0x4000u);
}

TEST_F(XilDma, WritesAreStoresThroughTheDataWindow) {
  WdcDeviceHandle device = StartXil();
  std::vector<uint8_t> out(12);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(0xA0 + i);
  // A local address that is not aligned to the width is rounded down: 0x301 at 16 bits writes from
  // 0x300, and 0x403 at 32 bits writes from 0x400.
  EXPECT_EQ(hw::XIL_DMARdWrBlock(device, 1, 0x301, out.data(), 12, 0, 2, 0), 1);
  EXPECT_EQ(hw::XIL_DMARdWrBlock(device, 1, 0x403, out.data(), 12, 0, 4, 0), 1);
  const emu::XilDmaState st = State();
  for (uint32_t i = 0; i < 12; ++i) {
    EXPECT_EQ(st.local[0x300 + i], out[i]);
    EXPECT_EQ(st.local[0x400 + i], out[i]);
  }
  // Writes are processor stores, so the engine is never started.
  EXPECT_EQ(st.starts, 0u);
}

}  // namespace

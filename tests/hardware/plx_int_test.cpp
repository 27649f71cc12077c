// Bridge interrupts and events delivered by the kit's threads from the
// interrupt lines of the emulated PLX 9050 and 9054.
#include <algorithm>
#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "hardware/plx_dma.h"
#include "hardware/plx_int.h"
#include "platform/kit/dma_memory.h"
#include "tests/hardware/plx_fixture.h"

namespace {

using emu::PlxChip;

// The upper bound for every wait that is expected to succeed; waits that are expected to time out
// use 50 ms.
constexpr uint32_t kWaitMs = 20000;  // a delivery that has not come by then never comes

// Formats a pointer the way library messages print it; callers add the "0x" prefix themselves.
std::string Hex(const void* p) { return hw::FormatPointer(p).text; }

// What the handlers saw; written on the kit's threads, read by the test
// after a wait for the deliveries (which orders the two).
struct Seen {
  std::vector<hw::PlxIntResult> results;
  std::vector<WdcDeviceHandle> devices;
  std::vector<uint32_t> actions;
  // The status of a library call made from inside a handler, read by the test after delivery.
  WdStatus inner_status = 0;
};
// Global because the handlers are plain function pointers with no context argument; SetUp resets
// it for each test.
Seen seen;
std::vector<std::string> traces;
// Guards traces, because the trace sink may be called on the kit's threads while the test is
// reading.
std::mutex traces_mutex;
void CollectTrace(const char* text) {
  std::lock_guard lock(traces_mutex);
  traces.emplace_back(text);
}

// Stores a copy of *result rather than the pointer, together with the device the handler got.
void Record(WdcDeviceHandle device, hw::PlxIntResult* result) {
  seen.devices.push_back(device);
  seen.results.push_back(*result);
}
void RecordEvent(WdcDeviceHandle device, uint32_t action) {
  seen.devices.push_back(device);
  seen.actions.push_back(action);
}

class Interrupts : public hwtest::PlxOnBus {
 protected:
  // Resets the shared handler state and routes library traces into traces before each test.
  void SetUp() override {
    seen = Seen{};
    traces.clear();
    hw::PlxSetTraceSink(CollectTrace);
  }
  hw::PlxDeviceContext* Context(WdcDeviceHandle device) {
    return static_cast<hw::PlxDeviceContext*>(WDC_GetDevContext(device));
  }
  // Stops the toggling thread first, because it calls into bus_ until it is joined; only then does
  // the base fixture tear the bus down.
  void TearDown() override {
    StopStorm();
    hwtest::PlxOnBus::TearDown();
  }
  // A 9054 on its own bus with a DMA read open on channel 0.
  void OpenWithDma(WdcDeviceHandle* device, hw::PlxDmaRecord** dma) {
    StartCards({hwtest::PlxCard(PlxChip::P9054)});
    *device = Open(PlxChip::P9054);
    void* buffer = buffer_;
    // Opens a device-to-host DMA over the fixture's 256-byte buffer on channel 0; the record comes
    // back through dma.
    ASSERT_EQ(hw::PLX_DMAOpen(*device, 0, &buffer, WD_DMA_FROM_DEVICE, sizeof buffer_, 4, 0, dma), WDS_SUCCESS);
  }
  // OpenWithDma, and the local input toggling on a thread of its own. Once
  // the input's enable is set (the DMACSR acknowledge does not clear it),
  // interrupts come one after another.
  void StartStorm(WdcDeviceHandle* device, hw::PlxDmaRecord** dma) {
    ASSERT_NO_FATAL_FAILURE(OpenWithDma(device, dma));
    // Input 1 is raised once before the thread starts, and the thread then flips it on every pass.
    bus_->set_local_interrupt(0, 1, true);
    storming_ = true;
    // Runs until storming_ goes false; StopStorm clears the flag and joins the thread.
    toggler_ = std::thread([this] {
      bool level = true;
      while (storming_) bus_->set_local_interrupt(0, 1, level = !level);
    });
  }
  void StopStorm() {
    storming_ = false;
    if (toggler_.joinable()) toggler_.join();
  }
  uint8_t buffer_[256] = {};
  // Atomic because the toggler reads it while the test thread clears it.
  std::atomic<bool> storming_{false};
  std::thread toggler_;
};

TEST_F(Interrupts, TargetDeliversOneInterruptAndAcknowledgesWithTheEnableTimeValue) {
  StartCards({hwtest::PlxCard(PlxChip::P9050)});
  WdcDeviceHandle device = Open(PlxChip::P9050);
  // The low 16 bits, 0x0041, are INTCSR; the high 0x1234 must survive the enable's
  // read-modify-write.
  SetReg(0x4C, 0x12340041);  // PROT_AREA and the byte beyond share the dword
  ASSERT_EQ(hw::PLX_IntEnable(device, Record, nullptr), WDS_SUCCESS);
  EXPECT_EQ(traces.back(), "PLX_IntEnable: Interrupts enabled\n");
  // The enable sets bits 8 and 10: 0x0041 | 0x0500 = 0x0541.
  EXPECT_EQ(Reg(0x4C) & 0xFFFF, 0x0541u);
  EXPECT_EQ(hw::PLX_IntIsEnabled(device), 1);
  hw::PlxDeviceContext* context = Context(device);
  ASSERT_NE(context->int_commands, nullptr);
  // Command 0 reads INTCSR; command 2 is the acknowledge write, which carries 0x0041, the
  // enable-time value with bits 8 and 10 cleared.
  EXPECT_EQ(context->intcsr_index, 0);
  EXPECT_EQ(context->int_commands[2].data, 0x0041u);

  // INTCSR changes after the enable; the acknowledge still writes the value
  // of the enable with bits 8 and 10 cleared.
  SetReg(0x4C, 0x12340543);
  // On 0x0543 the active input adds 0x0004, so the handler's read returns 0x0547.
  bus_->set_local_interrupt(0, 1, true);
  ASSERT_EQ(WdcWaitInterrupts(device, 1, kWaitMs), WDS_SUCCESS);
  ASSERT_EQ(seen.results.size(), 1u);
  EXPECT_EQ(seen.devices[0], device);
  EXPECT_EQ(seen.results[0].int_status, 0x0547u);  // the 16-bit INTCSR, zero-extended
  EXPECT_EQ(seen.results[0].dmacsr, 0);
  EXPECT_EQ(seen.results[0].int_count, 1u);
  EXPECT_EQ(seen.results[0].lost, 0u);
  EXPECT_EQ(seen.results[0].stopped, 0u);
  EXPECT_EQ(context->int_commands[0].data, 0x0547u);  // copied back
  // The acknowledge wrote 0x0041, and the still-active input adds 0x0004, giving 0x0045 with bits
  // 8 and 10 off.
  EXPECT_EQ(Reg(0x4C) & 0xFFFF, 0x0045u);             // acknowledged: interrupts off, the input still active
  // The acknowledge switched the board's interrupt off: no second one.
  EXPECT_EQ(WdcWaitInterrupts(device, 2, 50), WDS_TIMEOUT);

  ASSERT_EQ(hw::PLX_IntDisable(device), WDS_SUCCESS);
  // The disable frees the transfer commands and clears the pointer.
  EXPECT_EQ(context->int_commands, nullptr);
  EXPECT_EQ(hw::PLX_IntIsEnabled(device), 0);
  EXPECT_EQ(seen.results.size(), 1u);
  hw::PLX_DeviceClose(device);
}

// A kit-level enable on the 9050's INTCSR: read (port or memory form), mask,
// acknowledge with 0; counts the handler calls.
std::atomic<int> kit_calls;
class KitInterrupts : public Interrupts {
 protected:
  // Builds the three transfer commands by hand: read INTCSR in the space's port or memory form,
  // mask the read value, and write 0 back.
  WdcDeviceHandle EnableOn9050(uint32_t space, uint16_t mask) {
    StartCards({hwtest::PlxCard(PlxChip::P9050)});
    WdcDeviceHandle device = Open(PlxChip::P9050);
    const WdKernelAddr base = device->spaces[space].kernel_addr;
    // is_memory == 0 selects the port forms for the space the caller picked.
    const bool io = device->spaces[space].is_memory == 0;
    // Only bits 8 and 10 are set, so the read reflects the enables plus whichever input the test
    // raises.
    SetReg(0x4C, 0x0500);
    // The write command's data is 0, so the acknowledge clears the whole low half, the enables
    // included.
    commands_[0] = WdTransferCmd{base + 0x4C, io ? WDT_READ_PORT16 : WDT_READ_MEM16, 0, 0};
    commands_[1] = WdTransferCmd{0, WDT_MASK, 0, mask};
    commands_[2] = WdTransferCmd{base + 0x4C, io ? WDT_WRITE_PORT16 : WDT_WRITE_MEM16, 0, 0};
    kit_calls = 0;
    // WD_INT_COPY_BACK has the kit store the value it read in commands_[0].data, which the tests
    // check; the handler only counts its calls.
    EXPECT_EQ(WDC_IntEnable(
                  device, commands_, 3, WD_INT_COPY_BACK, [](void*) { ++kit_calls; }, nullptr, 0),
              WDS_SUCCESS);
    return device;
  }
  WdTransferCmd commands_[3] = {};
};

TEST_F(KitInterrupts, PortFormsOnTheIoRegisterSpaceRunTheSameWay) {
  WdcDeviceHandle device = EnableOn9050(1, 0x24);
  bus_->set_local_interrupt(0, 2, true);
  ASSERT_EQ(WdcWaitInterrupts(device, 1, kWaitMs), WDS_SUCCESS);
  EXPECT_EQ(kit_calls, 1);
  // Input 2 adds 0x0020 to 0x0500; 0x0520 & 0x24 is nonzero, so the interrupt is claimed.
  EXPECT_EQ(commands_[0].data, 0x0520u);
  // The acknowledge wrote 0, and the still-active input keeps 0x0020 set.
  EXPECT_EQ(Reg(0x4C) & 0xFFFF, 0x0020u);
  ASSERT_EQ(WDC_IntDisable(device), WDS_SUCCESS);
  hw::PLX_DeviceClose(device);
}

TEST_F(KitInterrupts, StatusOutsideTheMaskIsNotTheDevicesInterrupt) {
  WdcDeviceHandle device = EnableOn9050(0, 0x20);  // only LINTi2 (bit 5) is ours
  bus_->set_local_interrupt(0, 1, true);
  // Input 1 gives 0x0504, and 0x0504 & 0x20 = 0, so the kit refuses it: no handler call, no
  // acknowledge and no copy-back.
  EXPECT_EQ(WdcWaitInterrupts(device, 1, 50), WDS_TIMEOUT);
  EXPECT_EQ(kit_calls, 0);
  EXPECT_EQ(Reg(0x4C) & 0xFFFF, 0x0504u);  // not acknowledged
  EXPECT_EQ(commands_[0].data, 0u);        // nothing copied back
  bus_->set_local_interrupt(0, 2, true);
  ASSERT_EQ(WdcWaitInterrupts(device, 1, kWaitMs), WDS_SUCCESS);
  EXPECT_EQ(kit_calls, 1);
  // Input 1 is still active, so the read is 0x0524, which masks to 0x20.
  EXPECT_EQ(commands_[0].data, 0x0524u);
  ASSERT_EQ(WDC_IntDisable(device), WDS_SUCCESS);
  EXPECT_EQ(device->interrupt.count, 1u);  // the refused one is not counted
  EXPECT_EQ(device->interrupt.stopped, 1u);
  hw::PLX_DeviceClose(device);
}

TEST_F(Interrupts, MasterTakesTheDoneInterruptAtTheEndOfADma) {
  struct Case {
    uint32_t channel;
    emu::PlxDmaCompletion completion;
    uint32_t dmamode;
    uint32_t enable;
    uint32_t pending;
  };
  // The channels differ in their mode register (0x80 or 0x94), their enable bit (0x40000 or
  // 0x80000) and their pending bit (21 or 22).
  for (const Case& c : {Case{0, emu::PlxDmaCompletion::AtOnce, 0x80, 0x40000, 1u << 21},
                        Case{1, emu::PlxDmaCompletion::AfterPolls, 0x94, 0x80000, 1u << 22}}) {
    SCOPED_TRACE(c.channel);
    seen = Seen{};
    emu::CardSpec card = hwtest::PlxCard(PlxChip::P9054);
    card.plx.dma_completion = c.completion;
    // Used only by AfterPolls, where the transfer reports done only after polling.
    card.plx.dma_polls = 3;
    StartCards({card});
    WdcDeviceHandle device = Open(PlxChip::P9054);
    void* buffer = buffer_;
    hw::PlxDmaRecord* dma = nullptr;
    ASSERT_EQ(hw::PLX_DMAOpen(device, 0, &buffer, WD_DMA_FROM_DEVICE, sizeof buffer_, 4, c.channel, &dma), WDS_SUCCESS);
    ASSERT_EQ(Context(device)->dma, dma);
    ASSERT_EQ(hw::PLX_IntEnable(device, Record, dma), WDS_SUCCESS);
    // On the master, the transfer commands also read DMACSR, at index 2.
    EXPECT_EQ(Context(device)->dmacsr_index, 2);
    // The enable sets 0x20400 in the channel's mode register; the disable clears only 0x400 again.
    EXPECT_EQ(Reg(c.dmamode) & 0x20400, 0x20400u);
    EXPECT_EQ(Reg(0x68) & (0x100 | c.enable), 0x100 | c.enable);

    // Syncs are counted from here: AtOnce expects one, the handler's; AfterPolls expects two, the
    // poll's own and the handler's.
    const uint64_t syncs = platform::kit::dma_counters().sync_io;
    hw::PLX_DMAStart(device, dma);
    if (c.completion == emu::PlxDmaCompletion::AfterPolls) {
      EXPECT_EQ(WdcWaitInterrupts(device, 1, 50), WDS_TIMEOUT);  // not done yet
      EXPECT_EQ(hw::PLX_DMAPollCompletion(device, dma, 0), 1);   // its own sync at the end
    }
    ASSERT_EQ(WdcWaitInterrupts(device, 1, kWaitMs), WDS_SUCCESS);
    ASSERT_EQ(seen.results.size(), 1u);
    EXPECT_EQ(seen.results[0].int_status & (0x100 | c.enable | c.pending), 0x100 | c.enable | c.pending);
    EXPECT_EQ(seen.results[0].dmacsr & 0x10, 0x10);  // done
    EXPECT_EQ(seen.results[0].int_count, 1u);
    // Acknowledged through DMACSR: the channel's pending bit is gone.
    EXPECT_EQ(Reg(0x68) & c.pending, 0u);  // acknowledged through DMACSR
    EXPECT_EQ(platform::kit::dma_counters().sync_io - syncs,
              c.completion == emu::PlxDmaCompletion::AfterPolls ? 2u : 1u);
    EXPECT_EQ(WdcWaitInterrupts(device, 2, 50), WDS_TIMEOUT);

    ASSERT_EQ(hw::PLX_IntDisable(device), WDS_SUCCESS);
    // The disable clears 0x100 and both channels' enables: 0x100 | 0x40000 | 0x80000 = 0x000C0100.
    EXPECT_EQ(Reg(0x68) & 0x000C0100, 0u);
    EXPECT_EQ(Reg(c.dmamode) & 0x400, 0u);
    hw::PLX_DMAClose(device, dma);
    hw::PLX_DeviceClose(device);
  }
}

TEST_F(Interrupts, MasterInterruptAfterTheDmaClosedSkipsTheSync) {
  WdcDeviceHandle device = nullptr;
  hw::PlxDmaRecord* dma = nullptr;
  ASSERT_NO_FATAL_FAILURE(OpenWithDma(&device, &dma));
  ASSERT_EQ(hw::PLX_IntEnable(device, Record, dma), WDS_SUCCESS);
  hw::PLX_DMAClose(device, dma);  // interrupts still enabled: the context keeps no record
  ASSERT_EQ(Context(device)->dma, nullptr);
  const uint64_t syncs = platform::kit::dma_counters().sync_io;
  // Completes channel 0's DMA directly on the bus, since the record was closed without starting a
  // transfer.
  bus_->finish_dma(0, 0);
  ASSERT_EQ(WdcWaitInterrupts(device, 1, kWaitMs), WDS_SUCCESS);
  EXPECT_EQ(seen.results.size(), 1u);
  // The context holds no record, so the handler has nothing to sync and the counter stays where it
  // was.
  EXPECT_EQ(platform::kit::dma_counters().sync_io, syncs);
  hw::PLX_DeviceClose(device);
}

TEST_F(Interrupts, EnableRefusals) {
  StartCards({hwtest::PlxCard(PlxChip::P9054), hwtest::PlxCard(PlxChip::P9050)});
  WdcDeviceHandle master = Open(PlxChip::P9054);
  // The master needs an open DMA record; a null record is refused with 0x2000001B.
  EXPECT_EQ(hw::PLX_IntEnable(master, Record, nullptr), 0x2000001Bu);
  EXPECT_EQ(std::string(hw::PLX_GetLastErr()), "IntEnableDma: Error - NULL DMA handle (pData) (Device handle 0x" +
                                                   Hex(master) + ", DMA handle 0x" + Hex(nullptr) + ")\n");
  // A zero-initialised record counts as not open and is refused in the same way, with its own
  // message.
  hw::PlxDmaRecord closed{};
  EXPECT_EQ(hw::PLX_IntEnable(master, Record, &closed), 0x2000001Bu);
  EXPECT_EQ(std::string(hw::PLX_GetLastErr()), "IntEnableDma: Error - DMA is not open (Device handle 0x" + Hex(master) +
                                                   ", DMA handle 0x" + Hex(&closed) + ")\n");
  // Neither refusal left interrupts enabled.
  EXPECT_EQ(hw::PLX_IntIsEnabled(master), 0);

  WdcDeviceHandle target = Open(PlxChip::P9050);
  ASSERT_EQ(hw::PLX_IntEnable(target, Record, nullptr), WDS_SUCCESS);
  // A second enable on the same device is refused with 0x20000011.
  EXPECT_EQ(hw::PLX_IntEnable(target, Record, nullptr), 0x20000011u);
  EXPECT_STREQ(hw::PLX_GetLastErr(), "Interrupts are already enabled ...\n");
  EXPECT_EQ(hw::PLX_IntIsEnabled(nullptr), 0);
  EXPECT_STREQ(hw::PLX_GetLastErr(), "PLX_IntIsEnabled: NULL device handle\n");
  EXPECT_EQ(hw::PLX_IntEnable(nullptr, Record, nullptr), 0x2000001Bu);
  EXPECT_STREQ(hw::PLX_GetLastErr(), "PLX_IntEnable: NULL device handle\n");
  // The close disables the interrupts on the board and in the kit.
  hw::PLX_DeviceClose(target);
  // Card 1 is the 9050: the close cleared its INTCSR bits 8 and 10.
  EXPECT_EQ(Reg(0x4C, 1) & 0x0500, 0u);
  hw::PLX_DeviceClose(master);
}

TEST_F(Interrupts, FailedBoardEnableTakesTheKitsInterruptBack) {
  StartCards({hwtest::PlxCard(PlxChip::P9050)});
  WdcDeviceHandle device = Open(PlxChip::P9050);
  // The next register write at 0x4C on card 0 fails, and that write is the board-side enable.
  bus_->fail_register_writes(0, 0x4C, 1);
  EXPECT_EQ(hw::PLX_IntEnable(device, Record, nullptr), 0x20000020u);
  EXPECT_EQ(std::string(hw::PLX_GetLastErr()),
            "IntEnable: Faild writing to the INTCSR register to physically enable the interrupts on the board "
            "(vid 0x10B5 did 0x9050, handle 0x" +
                Hex(device) + ")\nError 0x20000020 - Operation failed\n");
  // The kit's last error says which store the card did not take.
  EXPECT_NE(bus_->last_error().find("write at 0x"), std::string::npos) << bus_->last_error();
  EXPECT_NE(bus_->last_error().find("failed on emulated card 0"), std::string::npos) << bus_->last_error();
  EXPECT_EQ(hw::PLX_IntIsEnabled(device), 0);
  EXPECT_EQ(Context(device)->int_commands, nullptr);
  // The kit's interrupt was released as well: waiting on it is refused as invalid rather than
  // timing out.
  EXPECT_EQ(WdcWaitInterrupts(device, 1, 0), WDS_INVALID_PARAMETER);
  // Nothing is left claimed: the next enable works.
  ASSERT_EQ(hw::PLX_IntEnable(device, Record, nullptr), WDS_SUCCESS);
  bus_->set_local_interrupt(0, 1, true);
  ASSERT_EQ(WdcWaitInterrupts(device, 1, kWaitMs), WDS_SUCCESS);
  // The count starts again at 1 after the failed enable.
  EXPECT_EQ(seen.results.at(0).int_count, 1u);
  hw::PLX_DeviceClose(device);
}

// A card taken out of the bus raises no interrupt, whatever its line was
// when it left.
TEST_F(Interrupts, ACardTakenOutOfTheBusRaisesNone) {
  StartCards({hwtest::PlxCard(PlxChip::P9050)});
  platform::kit::DeviceInfo info;
  uint64_t token = 0;
  // Opens the card directly through the bus, without the library, to get a token for
  // interrupt_active.
  ASSERT_EQ(bus_->device_open(bus_->identity(0).slot, &info, &token), WDS_SUCCESS);
  SetReg(0x4C, 0x0541);  // local input 1 and the PCI interrupt enabled
  bus_->set_local_interrupt(0, 1, true);
  ASSERT_TRUE(bus_->interrupt_active(token));
  ASSERT_TRUE(bus_->remove_card(0));
  // Removing the card drops the active line even though input 1 is still raised.
  EXPECT_FALSE(bus_->interrupt_active(token));
  bus_->device_close(token);
}

void DisableInside(WdcDeviceHandle device, hw::PlxIntResult*) { seen.inner_status = hw::PLX_IntDisable(device); }

TEST_F(Interrupts, DisableFromInsideTheHandlerIsRefusedAndKeepsTheCommands) {
  StartCards({hwtest::PlxCard(PlxChip::P9050)});
  WdcDeviceHandle device = Open(PlxChip::P9050);
  ASSERT_EQ(hw::PLX_IntEnable(device, DisableInside, nullptr), WDS_SUCCESS);
  bus_->set_local_interrupt(0, 1, true);
  ASSERT_EQ(WdcWaitInterrupts(device, 1, kWaitMs), WDS_SUCCESS);
  // Called on the kit's thread, the disable is refused with WDS_IN_OWN_CALLBACK.
  EXPECT_EQ(seen.inner_status, WDS_IN_OWN_CALLBACK);
  EXPECT_EQ(std::string(hw::PLX_GetLastErr()),
            "Failed disabling interrupts. Error 0x20000105 - " + std::string(Stat2Str(WDS_IN_OWN_CALLBACK)) + "\n");
  // The kit still runs the commands: they stay.
  EXPECT_EQ(hw::PLX_IntIsEnabled(device), 1);
  EXPECT_NE(Context(device)->int_commands, nullptr);
  ASSERT_EQ(hw::PLX_IntDisable(device), WDS_SUCCESS);
  EXPECT_EQ(Context(device)->int_commands, nullptr);
  hw::PLX_DeviceClose(device);
}

// Global because the handler is a plain function; it points at the test's promise.
std::promise<void>* closed_inside;
void CloseInside(WdcDeviceHandle device, hw::PlxIntResult*) {
  // Closes the device from inside the handler and then signals the test, which waits on the
  // promise rather than on the closed device.
  hw::PLX_DeviceClose(device);
  closed_inside->set_value();
}

TEST_F(Interrupts, CloseFromInsideTheHandlerEndsTheDispatcher) {
  StartCards({hwtest::PlxCard(PlxChip::P9050)});
  WdcDeviceHandle device = Open(PlxChip::P9050);
  std::promise<void> done;
  closed_inside = &done;
  ASSERT_EQ(hw::PLX_IntEnable(device, CloseInside, nullptr), WDS_SUCCESS);
  bus_->set_local_interrupt(0, 1, true);
  ASSERT_EQ(done.get_future().wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
  EXPECT_EQ(WDC_IntIsEnabled(device), 0);
  EXPECT_EQ(WDC_GetDevContext(device), nullptr);
  // The close cleared INTCSR's enable bits 8 and 10.
  EXPECT_EQ(Reg(0x4C) & 0x0500, 0u);
}

// Atomic: it is incremented on the kit's thread and read by the test.
std::atomic<uint32_t> storm_calls;
void CountStorm(WdcDeviceHandle, hw::PlxIntResult*) { ++storm_calls; }

TEST_F(Interrupts, DisableWhileInterruptsFire) {
  WdcDeviceHandle device = nullptr;
  hw::PlxDmaRecord* dma = nullptr;
  ASSERT_NO_FATAL_FAILURE(StartStorm(&device, &dma));
  // Twenty enable/disable cycles against a running storm, each waiting for five deliveries.
  for (int round = 0; round < 20; ++round) {
    storm_calls = 0;
    ASSERT_EQ(hw::PLX_IntEnable(device, CountStorm, dma), WDS_SUCCESS);
    // Bit 0x800 at 0x68 is set again after every enable, before the wait for deliveries.
    SetReg(0x68, Reg(0x68) | 0x800);
    ASSERT_EQ(WdcWaitInterrupts(device, 5, kWaitMs), WDS_SUCCESS);
    ASSERT_EQ(hw::PLX_IntDisable(device), WDS_SUCCESS);
    // A snapshot taken right after the disable; the later check finds it unchanged, so deliveries
    // have stopped by the time the disable returns.
    const uint32_t at_disable = storm_calls;
    EXPECT_GE(at_disable, 5u);
    EXPECT_EQ(Context(device)->int_commands, nullptr);
    EXPECT_EQ(hw::PLX_IntIsEnabled(device), 0);
    EXPECT_EQ(storm_calls, at_disable);  // the thread has ended: no call after the disable
  }
  StopStorm();
  hw::PLX_DMAClose(device, dma);
  hw::PLX_DeviceClose(device);
}

// The handler syncs the device's DMA record on the kit's thread: closing the
// record while interrupts keep coming waits for a running handler, and the
// next one finds no record (or the one opened after).
TEST_F(Interrupts, CloseTheDmaWhileInterruptsFire) {
  WdcDeviceHandle device = nullptr;
  hw::PlxDmaRecord* dma = nullptr;
  ASSERT_NO_FATAL_FAILURE(StartStorm(&device, &dma));
  storm_calls = 0;
  ASSERT_EQ(hw::PLX_IntEnable(device, CountStorm, dma), WDS_SUCCESS);
  SetReg(0x68, Reg(0x68) | 0x800);
  // The wait's count is cumulative, so each round waits for one delivery more than the last.
  for (uint32_t round = 1; round <= 5000; ++round) {
    ASSERT_EQ(WdcWaitInterrupts(device, round, kWaitMs), WDS_SUCCESS);
    // Closes the record while deliveries keep coming; the context must hold no record right
    // afterward, and a fresh record is opened for the next round.
    hw::PLX_DMAClose(device, dma);
    EXPECT_EQ(Context(device)->dma, nullptr);
    void* buffer = buffer_;
    ASSERT_EQ(hw::PLX_DMAOpen(device, 0, &buffer, WD_DMA_FROM_DEVICE, sizeof buffer_, 4, 0, &dma), WDS_SUCCESS);
  }
  StopStorm();
  ASSERT_EQ(hw::PLX_IntDisable(device), WDS_SUCCESS);
  EXPECT_GE(storm_calls, 5000u);
  hw::PLX_DMAClose(device, dma);
  hw::PLX_DeviceClose(device);
}

TEST_F(Interrupts, EventsInsideTheMaskAreDeliveredOthersAreNot) {
  StartCards({hwtest::PlxCard(PlxChip::P9050)});
  WdcDeviceHandle device = Open(PlxChip::P9050);
  // Unregistering before anything is registered is refused with 0x20000011.
  EXPECT_EQ(hw::PLX_EventUnregister(device), 0x20000011u);
  EXPECT_STREQ(hw::PLX_GetLastErr(), "Cannot unregister events - no events currently registered...\n");
  ASSERT_EQ(hw::PLX_EventRegister(device, RecordEvent), WDS_SUCCESS);
  EXPECT_EQ(traces.back(), "Events registered\n");
  EXPECT_EQ(hw::PLX_EventIsRegistered(device), 1);
  EXPECT_EQ(hw::PLX_EventRegister(device, RecordEvent), 0x20000011u);
  EXPECT_STREQ(hw::PLX_GetLastErr(), "Events are already registered ...\n");

  // Actions are checked against 0x3BF3: 0x0004 & 0x3BF3 = 0 and 0x0400 & 0x3BF3 = 0, so both are
  // refused.
  EXPECT_EQ(WdcRaiseEvent(device, 0x0004), WDS_INVALID_PARAMETER);  // outside 0x3BF3
  EXPECT_EQ(WdcRaiseEvent(device, 0x0400), WDS_INVALID_PARAMETER);
  // 0x0001, 0x2000 and 0x0010 each fall inside 0x3BF3.
  for (uint32_t action : {0x0001u, 0x2000u, 0x0010u}) EXPECT_EQ(WdcRaiseEvent(device, action), WDS_SUCCESS);
  ASSERT_EQ(WdcWaitEvents(device, 3, kWaitMs), WDS_SUCCESS);
  // The events are delivered in the order they were raised.
  EXPECT_EQ(seen.actions, (std::vector<uint32_t>{0x0001, 0x2000, 0x0010}));
  EXPECT_EQ(seen.devices.at(0), device);
  {
    // Locks because the trace sink may still be called from the kit's thread.
    std::lock_guard lock(traces_mutex);
    EXPECT_NE(std::find(traces.begin(), traces.end(),
                        "PLX_EventHandler entered, pData 0x" + Hex(device) + ", dwAction 0x2000\n"),
              traces.end());
  }
  // Only the three raised events arrive; waiting for a fourth times out.
  EXPECT_EQ(WdcWaitEvents(device, 4, 50), WDS_TIMEOUT);

  ASSERT_EQ(hw::PLX_EventUnregister(device), WDS_SUCCESS);
  EXPECT_EQ(hw::PLX_EventIsRegistered(device), 0);
  // Once unregistered, raising an event is refused.
  EXPECT_EQ(WdcRaiseEvent(device, 0x0001), WDS_INVALID_PARAMETER);
  EXPECT_EQ(hw::PLX_EventIsRegistered(nullptr), 0);
  EXPECT_STREQ(hw::PLX_GetLastErr(), "PLX_EventIsRegistered: NULL device handle\n");
  // Registered again, then closed with events registered.
  ASSERT_EQ(hw::PLX_EventRegister(device, RecordEvent), WDS_SUCCESS);
  hw::PLX_DeviceClose(device);
  // Closing the device also unregistered its events.
  EXPECT_EQ(WDC_EventIsRegistered(device), 0);
}

}  // namespace

namespace {

void UnregisterInside(WdcDeviceHandle device, uint32_t) { seen.inner_status = hw::PLX_EventUnregister(device); }

TEST_F(Interrupts, EventUnregisterFromInsideTheHandlerIsRefused) {
  StartCards({hwtest::PlxCard(PlxChip::P9050)});
  WdcDeviceHandle device = Open(PlxChip::P9050);
  ASSERT_EQ(hw::PLX_EventRegister(device, UnregisterInside), WDS_SUCCESS);
  ASSERT_EQ(WdcRaiseEvent(device, 0x0001), WDS_SUCCESS);
  ASSERT_EQ(WdcWaitEvents(device, 1, kWaitMs), WDS_SUCCESS);
  // Unregistering from inside the handler is refused, and the registration stays in place.
  EXPECT_EQ(seen.inner_status, WDS_IN_OWN_CALLBACK);
  EXPECT_EQ(hw::PLX_EventIsRegistered(device), 1);
  EXPECT_EQ(hw::PLX_EventUnregister(device), WDS_SUCCESS);
  hw::PLX_DeviceClose(device);
}

}  // namespace

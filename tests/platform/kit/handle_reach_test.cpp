// A device handle reaches the device it opened and no other, on the emulated
// bus and through the Linux backend on emulated cards served as a PCI device
// tree (FUSE). Card 1111 sits in slot 4 and is opened; card 5555 waits off
// the bus (in the tree: off it, in a slot of its own on the bus behind it).
// Every entry of the kit that takes a handle is called with the handle of
// card 1111 while its card is there, after it was taken out, and after card
// 5555 was put into its slot: the entries that reach the device work while it
// is there and afterwards are refused as the accesses of its address spaces
// are; the entries that answer from the kit's record of the handle, or
// release what it holds, answer as they did. Card 5555 is touched by none.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "emulator/bus/bus.h"
#include "platform/kit/backend.h"
#include "platform/kit/kit.h"
#include "platform/kit/linux_backend.h"
#include "platform/runtime/clock.h"
#include "tests/platform/kit/kit_entries.h"
#include "tests/platform/kit/pci_fuse.h"

namespace {

constexpr size_t kCard1111 = 0, kCard5555 = 1;  // on the bus
enum class Cards { kEmulatedBus, kServedTree };
enum class State { kPresent, kRemoved, kReplaced };
const char* name_of(State s) { return s == State::kPresent ? "present" : s == State::kRemoved ? "removed" : "replaced"; }

// A card with its registers as ports (served as files, ports reach the
// card's model) and its curve memory as a memory window.
emu::CardSpec card(uint32_t serial, uint32_t slot, bool absent) {
  emu::CardSpec c;
  c.options.serial_number = serial;
  c.options.reg_window = emu::RegWindowKind::Io;
  c.slot = slot;
  c.absent = absent ? 1 : 0;
  return c;
}

class HandleReach : public ::testing::TestWithParam<Cards> {
 protected:
  void TearDown() override {
    WDC_DriverClose();
    if (bus_) bus_->observe_accesses({});
    platform::kit::install_backend(nullptr);
    tree_.reset();
    bus_.reset();
  }

  // Card 1111 in slot 4, card 5555 waiting to come into it, or with
  // `side_by_side` in slot 6 beside it; false (with the reason) when the tree
  // cannot be served here.
  bool start(std::string* why, bool side_by_side = false) {
    emu::BusSpec spec;
    if (GetParam() == Cards::kEmulatedBus) {
      spec.cards = {card(1111, 4, false), side_by_side ? card(5555, 6, false) : card(5555, 4, true)};
      bus_ = emu::Bus::create(spec, why);
      if (!bus_) return false;
      bus_->install();
    } else {
      spec.cards = {card(1111, 4, false), card(5555, 6, false)};
      bus_ = emu::Bus::create(spec, why);
      if (!bus_) return false;
      tree_ = kittest::FusePciTree::mount(bus_, why);
      if (!tree_) return false;
      if (!side_by_side) tree_->remove_card(kCard5555);
      platform::kit::install_backend(std::make_shared<platform::kit::LinuxBackend>(
          platform::kit::LinuxPciOptions{tree_->root(), tree_->root() + "/no-dev", tree_->lockdown(), true}));
    }
    bus_->observe_accesses([this](size_t card) {
      if (card == kCard5555) ++touched_;
    });
    return WDC_DriverOpen() == WDS_SUCCESS;
  }

  WdcDeviceHandle open_1111() {
    // Served: found disabled, so that this opening enables it (and disables
    // it at its close).
    while (tree_ && tree_->enable_count(kCard1111) > 0) std::ofstream(tree_->root() + "/0000:01:04.0/enable") << "0";
    WdcPciDeviceInfo info{};
    info.slot = PciCardSlot{1, 4, 0};
    WdcDeviceHandle h = nullptr;
    EXPECT_EQ(WDC_PciGetDeviceInfo(&info), WDS_SUCCESS) << last_error();
    EXPECT_EQ(WDC_PciDeviceOpen(&h, &info, &context_), WDS_SUCCESS) << last_error();
    return h;
  }

  void change(State s) {
    if (s == State::kPresent) return;
    if (tree_) {
      if (s == State::kRemoved) {
        tree_->remove_card(kCard1111);
      } else {
        // Card 5555 comes in, and another program enables it.
        tree_->replace_card(kCard1111, kCard5555);
        std::ofstream(tree_->root() + "/0000:01:04.0/enable") << "1";
      }
      return;
    }
    ASSERT_TRUE(bus_->remove_card(kCard1111));
    if (s == State::kReplaced) {
      ASSERT_TRUE(bus_->insert_card(kCard5555));
    }
  }
  void change_back(State s) {
    if (s == State::kPresent) return;
    if (tree_) {
      if (s == State::kReplaced) tree_->remove_card(kCard5555);
      tree_->insert_card(kCard1111);
      return;
    }
    if (s == State::kReplaced) {
      ASSERT_TRUE(bus_->remove_card(kCard5555));
    }
    ASSERT_TRUE(bus_->insert_card(kCard1111));
  }

  std::string last_error() { return platform::kit::current_backend().last_error(); }
  std::array<uint8_t, 256> config_of(size_t card) {
    std::array<uint8_t, 256> c{};
    std::memcpy(c.data(), bus_->identity(card).config, c.size());
    return c;
  }

  std::shared_ptr<emu::Bus> bus_;
  std::unique_ptr<kittest::FusePciTree> tree_;
  std::atomic<int> touched_{0};
  int context_ = 0;
};

void ignore_interrupt(void*) {}
void ignore_event(WdcEvent*, void*) {}

// A read of the interrupt line through one of the configuration reads: its
// refusal, or a refusal when it is not `line`.
template <class T>
uint64_t line_read(WdStatus (*read)(WdcDeviceHandle, uint32_t, T*), WdcDeviceHandle h, uint8_t line) {
  T v = 0;
  const WdStatus st = read(h, 0x3C, &v);
  return st != WDS_SUCCESS ? st : (v & 0xFF) == line ? WdStatus{WDS_SUCCESS} : WdStatus{WDS_FAILED};
}

// A read of an address space through one of the register reads.
template <class T>
uint64_t space_read(WdStatus (*read)(WdcDeviceHandle, uint32_t, WdKernelAddr, T*), WdcDeviceHandle h,
                    uint32_t space, uint32_t offset) {
  T v = 0;
  return read(h, space, offset, &v);
}

// What a row does besides its call: nothing, or it enables interrupts or
// registers events while the card is there.
enum class Before { kNothing, kInterrupts, kEvents };

// kDevice: the entry reaches the device: while it is there it works (or is
// refused as the backend refuses it for any device, `present` says so);
// once it left, refused as an access of address space `space` of the handle
// is, with `gone` when not 0. kSame: the entry answers from the kit's record
// of the handle or releases what it holds: the same answer in every state.
enum class Kind { kDevice, kSame };

struct Row {
  const char* entry;
  Kind kind;
  uint32_t space;  // kDevice: the address space whose accesses it answers as
  WdStatus gone;   // kDevice: the status once the device left (0: any refusal)
  Before before;
  // The call on the handle; its status (for an entry that gives none: a
  // refusal when it set the last error, else an answer of its own).
  std::function<uint64_t(WdcDeviceHandle)> call;
};

TEST_P(HandleReach, EveryEntryThatTakesAHandleReachesOnlyItsOwnDevice) {
  platform::clock::VirtualScope clock;
  std::string why;
  if (!start(&why)) GTEST_SKIP() << why;
  const bool served = GetParam() == Cards::kServedTree;
  platform::kit::Backend& backend = platform::kit::current_backend();
  // An entry that gives no status: a refusal sets the last error.
  const auto refused_if_said = [&](const std::function<void()>& call) -> uint64_t {
    backend.refuse(WDS_SUCCESS, "-");
    call();
    return last_error() == "-" ? WDS_SUCCESS : WDS_FAILED;
  };
  const auto curve = [](WdcDeviceHandle h) { return reinterpret_cast<volatile uint8_t*>(h->spaces[1].user_addr); };
  const uint32_t words[4] = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
  uint8_t bytes[16] = {};
  std::vector<uint8_t> dma(8192);
  const uint8_t line_1111 = config_of(kCard1111)[0x3C];

  const std::vector<Row> rows = {
      {"WDC_PciDeviceClose", Kind::kSame, 0, 0, Before::kInterrupts,
       [](WdcDeviceHandle h) { return WDC_PciDeviceClose(h); }},
      {"WDC_AddrSpaceIsActive", Kind::kSame, 0, 0, Before::kNothing,
       [](WdcDeviceHandle h) { return WDC_AddrSpaceIsActive(h, 0); }},
      {"WDC_GetDevContext", Kind::kSame, 0, 0, Before::kNothing,
       [&](WdcDeviceHandle h) { return WDC_GetDevContext(h) == &context_ ? 1 : 0; }},
      // The reads give card 1111's interrupt line, never card 5555's.
      {"WDC_PciReadCfg8", Kind::kDevice, 0, WDS_DEVICE_NOT_FOUND, Before::kNothing,
       [&](WdcDeviceHandle h) { return line_read(WDC_PciReadCfg8, h, line_1111); }},
      {"WDC_PciReadCfg16", Kind::kDevice, 0, WDS_DEVICE_NOT_FOUND, Before::kNothing,
       [&](WdcDeviceHandle h) { return line_read(WDC_PciReadCfg16, h, line_1111); }},
      {"WDC_PciReadCfg32", Kind::kDevice, 0, WDS_DEVICE_NOT_FOUND, Before::kNothing,
       [&](WdcDeviceHandle h) { return line_read(WDC_PciReadCfg32, h, line_1111); }},
      {"WDC_PciWriteCfg8", Kind::kDevice, 0, WDS_DEVICE_NOT_FOUND, Before::kNothing,
       [](WdcDeviceHandle h) { return WDC_PciWriteCfg8(h, 0x40, 0xFF); }},
      {"WDC_PciWriteCfg16", Kind::kDevice, 0, WDS_DEVICE_NOT_FOUND, Before::kNothing,
       [](WdcDeviceHandle h) { return WDC_PciWriteCfg16(h, 0x42, 0xFFFF); }},
      {"WDC_PciWriteCfg32", Kind::kDevice, 0, WDS_DEVICE_NOT_FOUND, Before::kNothing,
       [](WdcDeviceHandle h) { return WDC_PciWriteCfg32(h, 0x44, 0xFFFFFFFF); }},
      {"WDC_ReadAddr8", Kind::kDevice, 0, 0, Before::kNothing,
       [](WdcDeviceHandle h) { return space_read(WDC_ReadAddr8, h, 0, 0x0A); }},
      {"WDC_ReadAddr16", Kind::kDevice, 0, 0, Before::kNothing,
       [](WdcDeviceHandle h) { return space_read(WDC_ReadAddr16, h, 0, 0x0A); }},
      {"WDC_ReadAddr32", Kind::kDevice, 0, 0, Before::kNothing,
       [](WdcDeviceHandle h) { return space_read(WDC_ReadAddr32, h, 0, 0x08); }},
      {"WDC_ReadAddr64", Kind::kDevice, 1, 0, Before::kNothing,
       [](WdcDeviceHandle h) { return space_read(WDC_ReadAddr64, h, 1, 0x100); }},
      {"WDC_WriteAddr8", Kind::kDevice, 0, 0, Before::kNothing,
       [](WdcDeviceHandle h) { return WDC_WriteAddr8(h, 0, 0x0A, 0x42); }},
      {"WDC_WriteAddr16", Kind::kDevice, 0, 0, Before::kNothing,
       [](WdcDeviceHandle h) { return WDC_WriteAddr16(h, 0, 0x0A, 0x0042); }},
      {"WDC_WriteAddr32", Kind::kDevice, 0, 0, Before::kNothing,
       [](WdcDeviceHandle h) { return WDC_WriteAddr32(h, 0, 0x08, 0x00420000); }},
      {"WDC_WriteAddr64", Kind::kDevice, 1, 0, Before::kNothing,
       [](WdcDeviceHandle h) { return WDC_WriteAddr64(h, 1, 0x100, 0x4242424242424242ull); }},
      {"WDC_ReadAddrBlock", Kind::kDevice, 0, 0, Before::kNothing,
       [&](WdcDeviceHandle h) { return WDC_ReadAddrBlock(h, 0, 0x08, 4, bytes, WDC_MODE_16, 0); }},
      {"WDC_WriteAddrBlock", Kind::kDevice, 0, 0, Before::kNothing,
       [&](WdcDeviceHandle h) { return WDC_WriteAddrBlock(h, 0, 0x08, 4, bytes, WDC_MODE_16, 0); }},
      {"WDC_IntEnable", Kind::kDevice, 0, WDS_DEVICE_NOT_FOUND, Before::kNothing,
       [](WdcDeviceHandle h) { return WDC_IntEnable(h, nullptr, 0, 0, ignore_interrupt, nullptr, 0); }},
      {"WDC_IntDisable", Kind::kSame, 0, 0, Before::kInterrupts, [](WdcDeviceHandle h) { return WDC_IntDisable(h); }},
      {"WDC_IntIsEnabled", Kind::kSame, 0, 0, Before::kInterrupts,
       [](WdcDeviceHandle h) { return WDC_IntIsEnabled(h); }},
      {"WDC_EventRegister", Kind::kSame, 0, 0, Before::kNothing,
       [](WdcDeviceHandle h) { return WDC_EventRegister(h, 1, ignore_event, nullptr, 0); }},
      {"WDC_EventUnregister", Kind::kSame, 0, 0, Before::kEvents,
       [](WdcDeviceHandle h) { return WDC_EventUnregister(h); }},
      {"WDC_EventIsRegistered", Kind::kSame, 0, 0, Before::kEvents,
       [](WdcDeviceHandle h) { return WDC_EventIsRegistered(h); }},
      {"WdcRaiseEvent", Kind::kSame, 0, 0, Before::kEvents, [](WdcDeviceHandle h) { return WdcRaiseEvent(h, 1); }},
      {"WdcWaitInterrupts", Kind::kSame, 0, 0, Before::kInterrupts,
       [](WdcDeviceHandle h) { return WdcWaitInterrupts(h, 0, 0); }},
      {"WdcWaitEvents", Kind::kSame, 0, 0, Before::kEvents, [](WdcDeviceHandle h) { return WdcWaitEvents(h, 0, 0); }},
      {"WDC_DMASGBufLock", Kind::kDevice, 0, WDS_DEVICE_NOT_FOUND, Before::kNothing,
       [&](WdcDeviceHandle h) -> uint64_t {
         WdDmaLock* lock = nullptr;
         const WdStatus st = WDC_DMASGBufLock(h, dma.data(), WD_DMA_FROM_DEVICE, 8192, &lock, nullptr);
         if (lock != nullptr) WDC_DMABufUnlock(lock);
         return st;
       }},
      {"WDC_DMAContigBufLock", Kind::kDevice, 0, WDS_DEVICE_NOT_FOUND, Before::kNothing,
       [](WdcDeviceHandle h) -> uint64_t {
         WdDmaLock* lock = nullptr;
         void* buffer = nullptr;
         const WdStatus st = WDC_DMAContigBufLock(h, &buffer, WD_DMA_TO_DEVICE, 4096, &lock);
         if (lock != nullptr) WDC_DMABufUnlock(lock);
         return st;
       }},
      {"WdWindowWrite32Block", Kind::kDevice, 1, 0, Before::kNothing,
       [&](WdcDeviceHandle h) {
         return refused_if_said([&] { WdWindowWrite32Block(h, curve(h) + 0x100, words, 4); });
       }},
      {"WdWindowCopyIn", Kind::kDevice, 1, 0, Before::kNothing,
       [&](WdcDeviceHandle h) {
         return refused_if_said([&] { WdWindowCopyIn(h, bytes, curve(h) + 0x100, sizeof bytes); });
       }},
      {"WdWindowCopyOut", Kind::kDevice, 1, 0, Before::kNothing,
       [&](WdcDeviceHandle h) {
         return refused_if_said([&] { WdWindowCopyOut(h, curve(h) + 0x100, bytes, sizeof bytes); });
       }},
  };

  // Every entry of the header that takes a handle has its row, and every row
  // names one.
  std::set<std::string> covered;
  for (const Row& r : rows) covered.insert(r.entry);
  kittest::expect_rows_for(covered, kittest::kit_entries_taking_a_handle(), 30, " takes no handle");

  for (const Row& row : rows) {
    uint64_t present = 0;
    for (State state : {State::kPresent, State::kRemoved, State::kReplaced}) {
      SCOPED_TRACE(std::string(row.entry) + ", card " + name_of(state));
      WdcDeviceHandle h = open_1111();
      ASSERT_NE(h, nullptr);
      if (row.before == Before::kInterrupts) WDC_IntEnable(h, nullptr, 0, 0, ignore_interrupt, nullptr, 0);
      if (row.before == Before::kEvents) {
        ASSERT_EQ(WDC_EventRegister(h, 1, ignore_event, nullptr, 0), WDS_SUCCESS);
      }
      change(state);
      // How the accesses of the handle's address spaces answer now.
      uint32_t v32 = 0;
      uint64_t v64 = 0;
      const bool space_refused[2] = {WDC_ReadAddr32(h, 0, 0x08, &v32) != WDS_SUCCESS,
                                     WDC_ReadAddr64(h, 1, 0x100, &v64) != WDS_SUCCESS};
      if (state != State::kPresent) {
        ASSERT_TRUE(space_refused[0]) << "the registers of a card that left answer";
      }
      const std::array<uint8_t, 256> config_5555 = config_of(kCard5555);
      const uint32_t enable_5555 = tree_ ? tree_->enable_count(kCard5555) : 0;
      touched_ = 0;
      backend.refuse(WDS_SUCCESS, "-");

      const uint64_t got = row.call(h);

      EXPECT_EQ(touched_, 0) << "card 5555's address spaces were reached";
      EXPECT_EQ(config_of(kCard5555), config_5555) << "card 5555's configuration space was written";
      if (tree_) {
        EXPECT_EQ(tree_->enable_count(kCard5555), enable_5555) << "card 5555 was disabled";
      }
      if (state == State::kPresent) present = got;
      if (row.kind == Kind::kSame) {
        EXPECT_EQ(got, present);
      } else if (state == State::kPresent) {
        // The backend's own refusals for every device: DMA and (without
        // UIO) interrupts through the Linux backend.
        const bool unsupported =
            served && (std::string(row.entry).find("DMA") != std::string::npos || row.entry == std::string("WDC_IntEnable"));
        EXPECT_EQ(got, unsupported ? WDS_NOT_SUPPORTED : WDS_SUCCESS) << last_error();
      } else {
        EXPECT_EQ(got != WDS_SUCCESS, space_refused[row.space]) << "answers otherwise than address space " << row.space;
        if (row.gone != 0) {
          EXPECT_EQ(got, row.gone) << last_error();
        }
        if (got != WDS_SUCCESS) {
          EXPECT_NE(last_error(), "-") << "refused without saying why";
        }
      }
      if (row.entry != std::string("WDC_PciDeviceClose")) WDC_PciDeviceClose(h);
      change_back(state);
    }
  }
}

// A run formed from one card's window that lands in another open card's
// window is refused, whichever block accessor makes it; the same run with the
// other card's handle reaches it.
TEST_P(HandleReach, ABlockAccessorReachesOnlyTheWindowsOfItsHandlesDevice) {
  platform::clock::VirtualScope clock;
  std::string why;
  if (!start(&why, true)) GTEST_SKIP() << why;
  WdcDeviceHandle h = open_1111(), other = nullptr;
  WdcPciDeviceInfo info{};
  info.slot = PciCardSlot{1, 6, 0};
  ASSERT_EQ(WDC_PciGetDeviceInfo(&info), WDS_SUCCESS) << last_error();
  ASSERT_EQ(WDC_PciDeviceOpen(&other, &info, nullptr), WDS_SUCCESS) << last_error();
  ASSERT_NE(h, nullptr);
  auto* mine = reinterpret_cast<volatile uint8_t*>(h->spaces[1].user_addr);
  auto* theirs = reinterpret_cast<volatile uint8_t*>(other->spaces[1].user_addr);
  // The address of the other card's window, as an offset from this card's.
  volatile uint8_t* formed = mine + (theirs - mine) + 0x40;
  const uint32_t words[4] = {0xA1A1A1A1, 0xB2B2B2B2, 0xC3C3C3C3, 0xD4D4D4D4};
  uint8_t in[16];
  const struct Case {
    const char* name;
    std::function<void(WdcDeviceHandle)> call;
  } cases[] = {
      {"WdWindowWrite32Block", [&](WdcDeviceHandle d) { WdWindowWrite32Block(d, formed, words, 4); }},
      {"WdWindowCopyOut", [&](WdcDeviceHandle d) { WdWindowCopyOut(d, formed, words, sizeof words); }},
      {"WdWindowCopyIn", [&](WdcDeviceHandle d) { WdWindowCopyIn(d, in, formed, sizeof in); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WdWindowWrite32(theirs + 0x40, 0x5A5A5A5A);
    std::memset(in, 0, sizeof in);
    c.call(h);
    EXPECT_NE(last_error().find(std::string(c.name) + ": a window access of 16 bytes"), std::string::npos)
        << last_error();
    EXPECT_EQ(WdWindowRead32(theirs + 0x40), 0x5A5A5A5Au) << "stored into the other card's window";
    EXPECT_NE(in[0], 0x5A) << "read the other card's window";
    c.call(other);  // with its own handle: the store or the read reaches it
    EXPECT_TRUE(WdWindowRead32(theirs + 0x40) == words[0] || in[0] == 0x5A) << last_error();
  }
  WDC_PciDeviceClose(h);
  WDC_PciDeviceClose(other);
}

INSTANTIATE_TEST_SUITE_P(Cards, HandleReach, ::testing::Values(Cards::kEmulatedBus, Cards::kServedTree),
                         [](const ::testing::TestParamInfo<Cards>& p) {
                           return p.param == Cards::kEmulatedBus ? "EmulatedBus" : "ServedTree";
                         });

}  // namespace

// Card registers on emulated cards, through the I/O ports and through a
// memory-mapped register window, and the serial DAC behind the auxiliary
// control register.
#include <gtest/gtest.h>

#include "emulated_cards.h"
#include "scanner/register_map.h"
#include "scanner/registers.h"

namespace {

using namespace mrz::register_map;

using mrz_test::EmulatedCards;
using mrz_test::mrz_card;

class CardRegisters : public EmulatedCards, public ::testing::WithParamInterface<emu::RegWindowKind> {
 protected:
  void SetUp() override { start({mrz_card(GetParam())}); }
  bool mapped() const { return GetParam() == emu::RegWindowKind::Memory; }
};

TEST_P(CardRegisters, TheModuleReachesItsCardTheWayTheCardMapsIt) {
  const mrz::MRZpriv& p = mrz::state().mrz_priv[0];
  EXPECT_EQ(p.mem_mapped != 0, mapped());
  EXPECT_EQ(p.reg_window != nullptr, mapped());
  EXPECT_EQ(p.io_base, handles_[0]->spaces[0].kernel_addr);
}

TEST_P(CardRegisters, ReadsAndWritesWholeWords) {
  EXPECT_EQ(mrz::mrz_rd_word(0, REG_FPGA_VERSION), 0x203);
  mrz::mrz_wr_word(0, REG_FRAME_COUNTER, 0x1234);
  EXPECT_EQ(on_card(0, [](emu::Mrz400State& st) { return emu::mrz400_latch(st, REG_FRAME_COUNTER); }), 0x1234);
  EXPECT_EQ(mrz::mrz_rd_word(0, REG_FRAME_COUNTER), 0x1234);
  // A register holding 0x8001 reads as the signed value.
  mrz::mrz_wr_word(0, REG_FRAME_COUNTER, static_cast<short>(0x8001));
  EXPECT_EQ(mrz::mrz_rd_word(0, REG_FRAME_COUNTER), -32767);
  // One card access per call.
  clear_probes(0);
  mrz::mrz_rd_word(0, REG_CURVE_POINTS);
  mrz::mrz_wr_word(0, REG_CURVE_POINTS, 7);
  EXPECT_EQ(accesses(0), 2u);
}

TEST_P(CardRegisters, UpdateKeepsTheOtherBits) {
  mrz::mrz_wr_word(0, REG_FRAME_COUNTER, 0x0F0F);
  mrz::mrz_update_word(0, REG_FRAME_COUNTER, 0x000F, 0x3000);
  EXPECT_EQ(static_cast<uint16_t>(mrz::mrz_rd_word(0, REG_FRAME_COUNTER)), 0x3F00);
}

// A window stores at the even word; a port access goes to the odd port,
// which the card refuses as an access at an odd offset.
TEST_P(CardRegisters, AnOddOffset) {
  constexpr short kOddOffset = REG_FRAME_COUNTER + 1;
  mrz::mrz_wr_word(0, REG_FRAME_COUNTER, 0);
  mrz::mrz_wr_word(0, kOddOffset, 0x55);
  const auto odd_errors = on_card(0, [](emu::Mrz400State& st) {
    int n = 0;
    for (uint32_t k = 0; k < st.protocol_errors.size(); ++k)
      if (st.protocol_errors.at(k).kind == emu::ProtocolErrorKind::RegOddOffset &&
          st.protocol_errors.at(k).offset == kOddOffset)
        ++n;
    return n;
  });
  EXPECT_EQ(on_card(0, [](emu::Mrz400State& st) { return emu::mrz400_latch(st, REG_FRAME_COUNTER); }),
            mapped() ? 0x55 : 0);
  EXPECT_EQ(odd_errors, mapped() ? 0 : 1);
}

TEST_P(CardRegisters, SerialDacLoadsChannelEightWithA5) {
  // The other bits of the register keep their values (but for the box's
  // data line, which the card reads from the box); the DAC lines end low.
  const uint16_t aux = 0x3107 & ~kAuxBoxDataIn;
  mrz::mrz_wr_word(0, REG_AUX_CONTROL, static_cast<short>(aux));
  clear_probes(0);
  mrz::set_mrz_dac(0, 8, 0xA5);
  EXPECT_EQ(accesses(0), 52u);
  EXPECT_EQ(on_card(0, [](emu::Mrz400State& st) { return emu::mrz400_dac_channel(st, 8); }), 0xA5);
  const auto load = on_card(0, [](emu::Mrz400State& st) {
    const emu::DacLoad* l = emu::mrz400_last_good_dac_load(st);
    return l ? *l : emu::DacLoad{};
  });
  EXPECT_EQ(load.channel, 8);
  EXPECT_EQ(load.value, 0xA5);
  EXPECT_EQ(load.bits, 12);
  EXPECT_EQ(on_card(0, [](emu::Mrz400State& st) { return st.dac_loads.total; }), 1u);
  EXPECT_EQ(static_cast<uint16_t>(mrz::mrz_rd_word(0, REG_AUX_CONTROL)) & ~kAuxBoxDataIn, aux & ~kAuxDacLines);

  // The data bits as the card saw them on each rising clock: the address
  // least significant bit first, then the value most significant bit first.
  const auto data_bits = on_card(0, [](emu::Mrz400State& st) {
    std::vector<int> bits;
    uint16_t last = 0;
    bool first = true;
    for (uint32_t k = 0; k < st.trace.size(); ++k) {
      const emu::AccessEntry& e = st.trace.at(k);
      if (e.kind != emu::AccessKind::Write || e.offset != REG_AUX_CONTROL) continue;
      const auto v = static_cast<uint16_t>(e.value);
      if (!first && !(last & kAuxDacClock) && (v & kAuxDacClock)) bits.push_back((v & kAuxDacData) ? 1 : 0);
      last = v;
      first = false;
    }
    return bits;
  });
  EXPECT_EQ(data_bits, (std::vector<int>{0, 0, 0, 1, 1, 0, 1, 0, 0, 1, 0, 1}));
}

INSTANTIATE_TEST_SUITE_P(Window, CardRegisters, ::testing::Values(emu::RegWindowKind::Io, emu::RegWindowKind::Memory),
                         [](const auto& info) { return info.param == emu::RegWindowKind::Io ? "Ports" : "Memory"; });

// Without a driver handle a port access sends nothing: reads give 0.
TEST_F(EmulatedCards, PortsWithoutADriverReadZeroAndWriteNothing) {
  start({mrz_card()});
  hw::qw_hWD = WD_NO_DRIVER_HANDLE;
  EXPECT_EQ(mrz::mrz_rd_word(0, REG_FPGA_VERSION), 0);
  mrz::mrz_wr_word(0, REG_FRAME_COUNTER, 0x1234);
  EXPECT_EQ(accesses(0), 0u);
  EXPECT_EQ(on_card(0, [](emu::Mrz400State& st) { return emu::mrz400_latch(st, REG_FRAME_COUNTER); }), 0);
}

}  // namespace

// A fixture with emulated PLX 9050 / 9054 bridges behind the kit: builds the
// bus from card specs, opens the driver, opens bridges with the bridge
// library and reaches into the model for probes.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "tests/hardware/hw_fixture.h"

namespace hwtest {

inline uint32_t Get32(const uint8_t* p, uint32_t offset) {
  uint32_t v;
  std::memcpy(&v, p + offset, 4);
  return v;
}
inline void Put32(uint8_t* p, uint32_t offset, uint32_t v) { std::memcpy(p + offset, &v, 4); }

// A bridge card with a given EEPROM and local spaces.
inline emu::CardSpec PlxCard(emu::PlxChip chip, emu::MicrowireKind eeprom = emu::MicrowireKind::C56) {
  emu::CardSpec card = emu::plx_card(chip);
  card.plx.eeprom = eeprom;
  return card;
}

class PlxOnBus : public OnBus {
 protected:
  void StartCards(const std::vector<emu::CardSpec>& cards) {
    emu::BusSpec spec;
    spec.cards = cards;
    StartSpec(spec);
  }
  // Opens the first bridge of the chip with the chip's register set.
  WdcDeviceHandle Open(emu::PlxChip chip) {
    WdcDeviceHandle device = nullptr;
    const auto id = static_cast<uint32_t>(chip);
    const int opened = chip == emu::PlxChip::P9054 ? hw::P9054_Open(&device, 0x10B5, id, 0, 0x10)
                                                   : hw::P9050_Open(&device, 0x10B5, id, 0, 0x10);
    EXPECT_EQ(opened, 1);
    bus_->clear_probes();
    return device;
  }
  uint32_t Reg(uint32_t offset, size_t card = 0) {
    uint32_t v = 0;
    bus_->with_bridge(card, [&](emu::PlxBridgeState& st, uint8_t*) { v = Get32(st.regs, offset); });
    return v;
  }
  void SetReg(uint32_t offset, uint32_t value, size_t card = 0) {
    bus_->with_bridge(card, [&](emu::PlxBridgeState& st, uint8_t*) { Put32(st.regs, offset, value); });
  }
  uint32_t Config(uint32_t offset, size_t card = 0) {
    uint32_t v = 0;
    bus_->with_bridge(card, [&](emu::PlxBridgeState&, uint8_t* config) { v = Get32(config, offset); });
    return v;
  }
  uint16_t Word(uint32_t word, size_t card = 0) {
    uint16_t v = 0;
    bus_->with_bridge(card, [&](emu::PlxBridgeState& st, uint8_t*) { v = st.eeprom.mem[word]; });
    return v;
  }
  std::vector<emu::MwCommand> Commands(size_t card = 0) {
    std::vector<emu::MwCommand> out;
    bus_->with_bridge(card, [&](emu::PlxBridgeState& st, uint8_t*) {
      for (uint32_t i = 0; i < st.eeprom.log.size(); ++i) out.push_back(st.eeprom.log.at(i));
    });
    return out;
  }
  void ClearCommands(size_t card = 0) {
    bus_->with_bridge(card, [&](emu::PlxBridgeState& st, uint8_t*) { st.eeprom.log.clear(); });
  }
};

// Bits of a value, most significant first, as the command log writes them.
inline std::string Bits(uint32_t value, unsigned count) {
  std::string s;
  for (unsigned i = count; i-- > 0;) s += ((value >> i) & 1u) != 0 ? '1' : '0';
  return s;
}

}  // namespace hwtest

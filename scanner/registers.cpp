#include "scanner/registers.h"

#include "hardware/wd_driver.h"
#include "platform/kit/kit.h"
#include "scanner/card_lock.h"
#include "scanner/state.h"

namespace mrz {

namespace {

// Port I/O: one single-transfer request of the driver per access (without a
// driver handle nothing is sent and a read gives 0).
uint16_t port_read16(KernelAddress port) { return static_cast<uint16_t>(hw::P9050_ReadQWWord(port)); }
void port_write16(KernelAddress port, uint16_t value) { hw::P9050_WriteQWWord(port, static_cast<int16_t>(value)); }

KernelAddress port_of(const MRZpriv& p, short Addr) {
  // The 16-bit offset is sign-extended and added at the kernel-address width.
  return static_cast<KernelAddress>(p.io_base + static_cast<KernelAddress>(static_cast<int64_t>(Addr)));
}

// A memory-mapped register: the word at the even byte offset.
volatile void* window_word(const MRZpriv& p, short Addr) {
  return reinterpret_cast<volatile char*>(p.reg_window) + static_cast<uint16_t>(Addr & ~1);
}

// A card that is not open (after the scan, after a release, a module
// without a card) has neither a register window nor a port base: its
// registers are not touched and read as 0.
bool registers_reachable(const MRZpriv& p) { return p.mem_mapped != 0 ? p.reg_window != nullptr : p.io_base != 0; }

// The control and auxiliary registers carry the two-wire bus lines next to
// other bits. An access of them outside a bus transaction waits until no
// other process is in one, so that it reads and writes back the lines at
// rest and never cuts into that process's traffic. A write that cannot have
// the lock is not made (a read goes ahead: it disturbs nobody). Inside a
// transaction the lock is held already. Within a library call whose wait
// for the card's bus ran out, no register of the card is written.
bool carries_bus_lines(short Addr) { return Addr == REG_CONTROL || Addr == REG_AUX_CONTROL; }

}  // namespace

short mrz_rd_word(short mod_no, short Addr) {
  const MRZpriv& p = state().mrz_priv[static_cast<std::size_t>(mod_no)];
  if (!registers_reachable(p)) return 0;
  const CardBusLock lines(carries_bus_lines(Addr) ? mod_no : short{-1});
  uint16_t v;
  if (p.mem_mapped != 0)
    v = WdWindowRead16(window_word(p, Addr));
  else
    v = port_read16(port_of(p, Addr));
  return static_cast<short>(v);
}

void mrz_wr_word(short mod_no, short Addr, short data) {
  MRZpriv& p = state().mrz_priv[static_cast<std::size_t>(mod_no)];
  if (!registers_reachable(p) || card_bus_refused(mod_no)) return;
  const CardBusLock lines(carries_bus_lines(Addr) ? mod_no : short{-1});
  if (!lines) return;
  if (p.mem_mapped != 0)
    WdWindowWrite16(window_word(p, Addr), static_cast<uint16_t>(data));
  else
    port_write16(port_of(p, Addr), static_cast<uint16_t>(data));
}

void mrz_update_word(short mod_no, short Addr, uint16_t clear, uint16_t set) {
  const auto v = static_cast<uint16_t>(mrz_rd_word(mod_no, Addr));
  mrz_wr_word(mod_no, Addr, static_cast<short>((v & ~clear) | set));
}

namespace {

void mrz_dac_shift_bit(short mod_no, bool bit) {
  const auto r = static_cast<uint16_t>(static_cast<uint16_t>(mrz_rd_word(mod_no, REG_AUX_CONTROL)) & ~kAuxDacLines);
  const auto t = static_cast<uint16_t>(r | (bit ? kAuxDacData : 0));
  mrz_wr_word(mod_no, REG_AUX_CONTROL, static_cast<short>(t));
  mrz_wr_word(mod_no, REG_AUX_CONTROL, static_cast<short>(t | kAuxDacClock));
  mrz_wr_word(mod_no, REG_AUX_CONTROL, static_cast<short>(t));
}

}  // namespace

void set_mrz_dac(short mod_no, unsigned short dac_adr, unsigned char value) {
  const auto r = static_cast<uint16_t>(static_cast<uint16_t>(mrz_rd_word(mod_no, REG_AUX_CONTROL)) & ~kAuxDacLines);
  mrz_wr_word(mod_no, REG_AUX_CONTROL, static_cast<short>(r));
  for (int i = 0; i < 4; ++i) mrz_dac_shift_bit(mod_no, (dac_adr >> i) & 1);
  for (int i = 7; i >= 0; --i) mrz_dac_shift_bit(mod_no, (value >> i) & 1);
  mrz_wr_word(mod_no, REG_AUX_CONTROL, static_cast<short>(r | kAuxDacLoad));
  mrz_wr_word(mod_no, REG_AUX_CONTROL, static_cast<short>(r));
}

void mrz_set_register_access(short mod_no, const WdcDeviceRecord& card) {
  MRZpriv& p = state().mrz_priv[static_cast<std::size_t>(mod_no)];
  const WdcAddrSpace& space0 = card.spaces[0];
  p.io_base = static_cast<KernelAddress>(space0.kernel_addr);
  p.mem_mapped = static_cast<int16_t>(space0.is_memory != 0 ? 1 : 0);
  p.reg_window = space0.is_memory != 0 ? reinterpret_cast<volatile uint16_t*>(space0.user_addr) : nullptr;
}

}  // namespace mrz

namespace mrz {

bool mrz_registers_reachable(short mod_no) {
  return registers_reachable(state().mrz_priv[static_cast<std::size_t>(mod_no)]);
}

}  // namespace mrz

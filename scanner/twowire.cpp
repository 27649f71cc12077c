#include "scanner/twowire.h"

#include "scanner/card_lock.h"
#include "scanner/register_map.h"
#include "scanner/registers.h"
#include "scanner/state.h"
#include "support/numeric.h"

namespace mrz {

namespace {

constexpr uint8_t kDeviceEeprom = 0xA0, kDeviceBoxRegisters = 0xAE;
constexpr uint16_t kDeviceSize = 512, kBoxRegisterCount = 8;
constexpr uint16_t kUpperHalf = 256;
constexpr int kPage = 16;
constexpr int kAckPolls = 20;
constexpr int kAddressingAttempts = 200;
constexpr int kBoxPause = 20;         // delay units after addressing and after each box byte
constexpr double kPageSettle = 0.01;  // seconds after every page write

constexpr int kRecoveryClocks = 16;

// Start flags.
constexpr int kStartRead = 0x1, kStartAddressOnly = 0x2;

TwoWireState& bus() { return state().bus; }

// One transaction on the buses of module m's card: the card's bus lock is
// held for it, so that no other process's traffic comes between, and the
// card must be open (the lines of a card that is not open read low, which
// would pass for an acknowledge).
class Transaction {
 public:
  explicit Transaction(short m) : lock_(m), ok_(static_cast<bool>(lock_) && mrz_registers_reachable(m)) {}
  explicit operator bool() const { return ok_; }

 private:
  CardBusLock lock_;
  bool ok_;
};

uint16_t rd(short reg) { return static_cast<uint16_t>(mrz_rd_word(bus().bus_module, reg)); }
void wr(short reg, uint16_t v) { mrz_wr_word(bus().bus_module, reg, static_cast<short>(v)); }

void mrz_bus_delay() {
  for (int i = 0; i < state().mrz_eep_delay_count; ++i) mrz_rd_word(bus().bus_module, REG_FPGA_VERSION);
}
void delays(int n) {
  for (int i = 0; i < n; ++i) mrz_bus_delay();
}

// ---- Line control ----------------------------------------------------------

void mrz_eep_set_sda(bool level) {
  const uint16_t v = rd(REG_CONTROL);
  bus().card_data_level = level;
  wr(REG_CONTROL, static_cast<uint16_t>((v & ~kCtrlEepromData) | (level ? kCtrlEepromData : 0)));
}

void mrz_eep_set_scl(bool level) {
  uint16_t v = rd(REG_CONTROL);
  v = static_cast<uint16_t>((v & ~kCtrlEepromClock) | (level ? kCtrlEepromClock : 0));
  if (bus().card_data_level) v |= kCtrlEepromData;
  wr(REG_CONTROL, v);
}

bool mrz_eep_sda() { return (rd(REG_CONTROL) & kCtrlEepromData) != 0; }

void box_line(uint16_t mask, bool level) {
  const short reg = bus().box_register;
  const uint16_t v = rd(reg);
  wr(reg, static_cast<uint16_t>((v & ~mask) | (level ? mask : 0)));
}
void tqn_bus_set_sda(bool level) { box_line(bus().box_data_out_mask, level); }
void tqn_bus_set_scl(bool level) { box_line(bus().box_clock_mask, level); }
bool tqn_bus_sda() { return (rd(bus().box_register) & bus().box_data_in_mask) != 0; }

// ---- The bus sequences, the same on both buses -------------------------------

// One bus: its lines and how it differs. The card bus reports every failure
// below the range level as -1 and sends no stop after a missing acknowledge;
// the box bus stops and reports -3, and pauses 20 delay units after the
// addressing and after each byte.
struct Lines {
  void (*set_sda)(bool);
  void (*set_scl)(bool);
  bool (*sda)();
  bool box;
};

constexpr Lines kCardBus{mrz_eep_set_sda, mrz_eep_set_scl, mrz_eep_sda, false};
constexpr Lines kBoxBus{tqn_bus_set_sda, tqn_bus_set_scl, tqn_bus_sda, true};

int failure(const Lines& l) { return l.box ? TQN_BUS_NO_ACK : -1; }

void bus_stop(const Lines& l) {
  mrz_bus_delay();
  l.set_sda(false);
  mrz_bus_delay();
  l.set_scl(true);
  mrz_bus_delay();
  l.set_sda(true);
}

void send_byte(const Lines& l, uint8_t byte) {
  for (int i = 7; i >= 0; --i) {
    l.set_sda(((byte >> i) & 1) != 0);
    l.set_scl(true);
    mrz_bus_delay();
    l.set_scl(false);
  }
  l.set_sda(true);
}

// Card bus: 0 or the line bit (kCtrlEepromData) with no stop; box bus: 0, or a stop
// and -3.
int wait_ack(const Lines& l) {
  l.set_sda(true);
  mrz_bus_delay();
  l.set_scl(true);
  mrz_bus_delay();
  bool acked = false;
  for (int poll = 0; poll < kAckPolls; ++poll) {
    if (!l.sda()) {
      acked = true;
      break;
    }
    mrz_bus_delay();
  }
  l.set_scl(false);
  mrz_bus_delay();
  if (acked) return 0;
  if (!l.box) return kCtrlEepromData;
  bus_stop(l);
  return TQN_BUS_NO_ACK;
}

uint8_t receive_byte(const Lines& l) {
  l.set_sda(true);
  unsigned byte = 0;
  for (int i = 0; i < 8; ++i) {
    l.set_scl(true);
    byte = (byte << 1) | (l.sda() ? 1u : 0u);
    mrz_bus_delay();
    l.set_scl(false);
    mrz_bus_delay();
  }
  return static_cast<uint8_t>(byte);
}

void master_ack(const Lines& l) {
  mrz_bus_delay();
  l.set_sda(false);
  l.set_scl(true);
  mrz_bus_delay();
  l.set_scl(false);
  l.set_sda(true);
  mrz_bus_delay();
}

// A process that died inside a transaction can leave the part in the middle
// of a byte it sends, holding the data line low: the clock is pulsed (with
// the data line released, at most a byte and its acknowledge) until the part
// lets go, so that a start condition can follow. False when the line stays
// low.
bool release_data_line(const Lines& l) {
  for (int i = 0; i < 9; ++i) {
    if (l.sda()) return true;
    l.set_scl(false);
    mrz_bus_delay();
    l.set_scl(true);
    mrz_bus_delay();
  }
  return l.sda();
}

// Leaves the bus at rest whatever a transaction cut off left on it: the data
// line freed, then a start condition, which ends whatever the part was doing
// (a page it was receiving is dropped, not written), and a stop.
void clear_bus(const Lines& l) {
  l.set_sda(true);
  mrz_bus_delay();
  l.set_scl(true);
  mrz_bus_delay();
  release_data_line(l);
  l.set_sda(false);
  mrz_bus_delay();
  l.set_sda(true);
  mrz_bus_delay();
}

// Start condition and addressing of device at byte address adr: 0, or the
// failure of the bus. On the card bus, which other processes' card scans
// read, the data line is freed first when the part holds it low; when it
// stays low the bus fails.
int bus_start(const Lines& l, uint8_t device, int flags, uint16_t adr) {
  l.set_scl(false);
  mrz_bus_delay();
  l.set_sda(true);
  mrz_bus_delay();
  l.set_scl(true);
  mrz_bus_delay();
  // A data line that the pulses do not free is held low for good (the line
  // or the part stuck): no start condition can be made, and every
  // acknowledge and every byte would read as given.
  if (!l.box && !release_data_line(l)) return failure(l);
  l.set_sda(false);
  mrz_bus_delay();
  l.set_scl(false);
  mrz_bus_delay();
  const auto device_byte =
      static_cast<uint8_t>(device | (adr >= kUpperHalf ? 0x02 : 0) | ((flags & kStartRead) ? 0x01 : 0));
  send_byte(l, device_byte);
  if (wait_ack(l) != 0) return failure(l);
  if (flags & kStartAddressOnly) return 0;
  send_byte(l, static_cast<uint8_t>(adr & 0xFF));
  return wait_ack(l) != 0 ? failure(l) : 0;
}

int read_block(const Lines& l, uint8_t device, uint16_t adr, int len, char* buf) {
  if (int r = bus_start(l, device, 0, adr)) return r;
  if (int r = bus_start(l, device, kStartRead | kStartAddressOnly, adr)) return r;
  if (l.box) delays(kBoxPause);
  buf[0] = static_cast<char>(receive_byte(l));
  for (int i = 1; i < len; ++i) {
    master_ack(l);
    if (l.box) delays(kBoxPause);
    buf[i] = static_cast<char>(receive_byte(l));
  }
  bus_stop(l);
  return 0;
}

int write_page(const Lines& l, uint8_t device, uint16_t adr, int len, const char* data) {
  // Acknowledge polling: the part does not answer while it finishes the
  // write cycle of an earlier page.
  int r = 0;
  for (int attempt = 0; attempt < kAddressingAttempts; ++attempt) {
    r = bus_start(l, device, 0, adr);
    if (r == 0) break;
  }
  if (r != 0) return r;
  if (l.box) delays(kBoxPause);
  for (int i = 0; i < len; ++i) {
    send_byte(l, static_cast<uint8_t>(data[i]));
    if (wait_ack(l) != 0) return failure(l);
    if (l.box) delays(kBoxPause);
  }
  bus_stop(l);
  util::QWDelay(kPageSettle);
  return 0;
}

// A range known to lie inside the device: one block read, or two when it
// crosses byte 256 (the device byte's page bit differs).
int read_range(const Lines& l, uint8_t device, uint16_t adr, int no, char* buf) {
  const int last = adr + no - 1;
  if (adr < kUpperHalf && last >= kUpperHalf) {
    const int head = kUpperHalf - adr;
    if (int r = read_block(l, device, adr, head, buf)) return r;
    return read_block(l, device, kUpperHalf, no - head, buf + head);
  }
  return read_block(l, device, adr, no, buf);
}

// Single bytes up to the next 16-byte boundary, whole pages, single bytes.
int write_range(const Lines& l, uint8_t device, uint16_t adr, int no, const char* data) {
  int done = 0;
  auto write = [&](int len) {
    const int r = write_page(l, device, static_cast<uint16_t>(adr + done), len, data + done);
    done += len;
    return r;
  };
  while (done < no && (adr + done) % kPage != 0)
    if (int r = write(1)) return r;
  while (no - done >= kPage)
    if (int r = write(kPage)) return r;
  while (done < no)
    if (int r = write(1)) return r;
  return 0;
}

bool box_range_ok(uint16_t adr, int no) { return no > 0 && static_cast<long>(adr) + no - 1 < bus().box_size; }

}  // namespace

// ---- Card-EEPROM bus ---------------------------------------------------------

int mrz_eep_read_block(uint16_t adr, int len, char* buf) {
  const Transaction t(bus().bus_module);
  if (!t) return -1;
  return read_block(kCardBus, kDeviceEeprom, adr, len, buf) == 0 ? 0 : -1;
}

int mrz_eep_write_page(uint16_t adr, int len, const char* data) {
  const Transaction t(bus().bus_module);
  if (!t) return -1;
  return write_page(kCardBus, kDeviceEeprom, adr, len, data) == 0 ? 0 : -1;
}

int mrz_eep_read_range(short mod_no, uint16_t adr, int no, char* buf) {
  bus().bus_module = mod_no;
  if (no <= 0 || static_cast<long>(adr) + no - 1 >= kDeviceSize) return -1;
  const Transaction t(mod_no);
  if (!t) return -1;
  return read_range(kCardBus, kDeviceEeprom, adr, no, buf) == 0 ? 0 : -1;
}

int mrz_eep_write_range(short mod_no, uint16_t adr, int no, const char* data) {
  if (no <= 0 || static_cast<long>(adr) + no - 1 >= kDeviceSize) return -1;
  bus().bus_module = mod_no;
  const Transaction t(mod_no);
  if (!t) return -1;
  return write_range(kCardBus, kDeviceEeprom, adr, no, data) == 0 ? 0 : -1;
}

// ---- Control-box bus -------------------------------------------------------

void tqn_bus_select(short mod_no, short kind) {
  TwoWireState& b = bus();
  b.bus_module = mod_no;
  b.box_kind = kind == TQN_DEVICE_REGISTERS ? TQN_DEVICE_REGISTERS : TQN_DEVICE_EEPROM;
  b.box_size = kind == TQN_DEVICE_REGISTERS ? kBoxRegisterCount : kDeviceSize;
  b.box_device = kind == TQN_DEVICE_REGISTERS ? kDeviceBoxRegisters : kDeviceEeprom;
  b.box_register = REG_AUX_CONTROL;
  b.box_clock_mask = kAuxBoxClock;
  b.box_data_out_mask = kAuxBoxDataOut;
  b.box_data_in_mask = kAuxBoxDataIn;
}

void clear_buses(short mod_no) {
  const Transaction t(mod_no);
  if (!t) return;
  bus().bus_module = mod_no;
  clear_bus(kCardBus);
  if (state().MRZ_FPGA_ver[static_cast<std::size_t>(mod_no)] < kFpgaFirstWithBoxBus) return;
  tqn_bus_select(mod_no, TQN_DEVICE_REGISTERS);
  clear_bus(kBoxBus);
}

void tqn_bus_stop() {
  const Transaction t(bus().bus_module);
  if (t) bus_stop(kBoxBus);
}

int tqn_bus_read(short mod_no, uint16_t adr, int no, char* buf) {
  bus().bus_module = mod_no;
  if (!box_range_ok(adr, no)) return TQN_BUS_RANGE;
  const Transaction t(mod_no);
  if (!t) return TQN_BUS_NO_ACK;
  return read_range(kBoxBus, bus().box_device, adr, no, buf);
}

int write_24c04_eep(short mod_no, uint16_t adr, int no, const char* buf) {
  if (!box_range_ok(adr, no)) return TQN_BUS_RANGE;
  bus().bus_module = mod_no;
  const Transaction t(mod_no);
  if (!t) return TQN_BUS_NO_ACK;
  return write_range(kBoxBus, bus().box_device, adr, no, buf);
}

namespace {

// The box EEPROM on the box bus.
constexpr BoxEepromTransport kBoxEepromBus{tqn_bus_read, write_24c04_eep};
const BoxEepromTransport* g_box_eeprom = &kBoxEepromBus;

}  // namespace

void set_box_eeprom_transport(const BoxEepromTransport* t) { g_box_eeprom = t != nullptr ? t : &kBoxEepromBus; }

int read_tqn_eep(short mod_no, short type, uint16_t adr, int no, char* buf) {
  tqn_bus_select(mod_no, type == 0 ? TQN_DEVICE_REGISTERS : TQN_DEVICE_EEPROM);
  if (simulation_mode()) return 0;
  if (type == 0) return tqn_bus_read(mod_no, adr, no, buf);
  if (!box_range_ok(adr, no)) return TQN_BUS_RANGE;
  const CardBusLock lock(mod_no);
  if (!lock) return TQN_BUS_NO_ACK;
  return g_box_eeprom->read(mod_no, adr, no, buf);
}

int write_tqn_eep(short mod_no, short type, uint16_t adr, int no, const char* buf) {
  tqn_bus_select(mod_no, type == 0 ? TQN_DEVICE_REGISTERS : TQN_DEVICE_EEPROM);
  if (simulation_mode()) return 0;
  if (type == 0) return write_24c04_eep(mod_no, adr, no, buf);
  if (!box_range_ok(adr, no)) return TQN_BUS_RANGE;
  const CardBusLock lock(mod_no);
  if (!lock) return TQN_BUS_NO_ACK;
  return g_box_eeprom->write(mod_no, adr, no, buf);
}

int test_TQN_FPGA_access(short mod_no) {
  tqn_bus_select(mod_no, TQN_DEVICE_REGISTERS);
  const Transaction t(mod_no);
  if (!t) return TQN_BUS_NO_BOX;
  tqn_bus_stop();
  int status;
  if (rd(REG_AUX_CONTROL) & kAuxBoxDataIn) {
    const int r = bus_start(kBoxBus, bus().box_device, 0, 0);
    tqn_bus_stop();
    if (r == 0) return 0;
    status = TQN_BUS_NO_BOX;
  } else {
    status = TQN_BUS_DATA_LOW;
  }
  // Recovery: clock the lines free and pulse the box bus reset.
  const auto v =
      static_cast<uint16_t>(rd(REG_AUX_CONTROL) & ~(kAuxBoxDataOut | kAuxBoxClock | kAuxBoxReset | kAuxBoxDataIn));
  wr(REG_AUX_CONTROL, v);
  for (int i = 0; i < kRecoveryClocks; ++i) {
    wr(REG_AUX_CONTROL, v | kAuxBoxClock);
    wr(REG_AUX_CONTROL, v);
  }
  wr(REG_AUX_CONTROL, v | kAuxBoxReset);
  wr(REG_AUX_CONTROL, v);
  return status;
}

}  // namespace mrz

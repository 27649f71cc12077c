// Test helpers for the card model: a powered card on the heap, and a small
// reference two-wire master that drives the card's bus lines by register
// writes, written from the plain I2C and 24C04 rules.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "emulator/models/mrz400.h"

namespace emu_test {

using emu::BusId;
using emu::Mrz400Options;
using emu::Mrz400State;

inline std::unique_ptr<Mrz400State> power_on(const Mrz400Options& opt = {}) {
  auto st = std::make_unique<Mrz400State>();
  emu::mrz400_power_on(*st, opt);
  return st;
}

// A card with a virtual clock that advances by a fixed cost per access.
struct Card {
  std::unique_ptr<Mrz400State> st;
  int64_t now = 0;
  int64_t ns_per_access = 1000;

  explicit Card(const Mrz400Options& opt = {}) : st(power_on(opt)) {}
  Mrz400State& s() { return *st; }
  uint16_t rd(uint32_t off) {
    now += ns_per_access;
    return emu::mrz400_reg_read(*st, off, now);
  }
  void wr(uint32_t off, uint16_t v) {
    now += ns_per_access;
    emu::mrz400_reg_write(*st, off, v, now);
  }
  void advance_ms(int64_t ms) { now += ms * 1'000'000; }
};

// Reference master. It owns its output latches (no read-modify-write of the
// line bits it reads back), so a slave holding the data line low never
// leaks into what the master drives.
class RefMaster {
 public:
  RefMaster(Card& card, BusId bus) : card_(card), bus_(bus) {
    reg_ = bus == BusId::Card ? emu::kRegControl : emu::kRegAux;
    sda_mask_ = bus == BusId::Card ? emu::kCtlSda : emu::kAuxBoxSdaOut;
    scl_mask_ = bus == BusId::Card ? emu::kCtlScl : emu::kAuxBoxScl;
    in_mask_ = bus == BusId::Card ? emu::kCtlSda : emu::kAuxBoxSdaIn;
    shadow_ = emu::mrz400_latch(card.s(), reg_);
  }

  // Number of data-line reads made while the clock is high in an acknowledge
  // slot; the first low reading counts as the acknowledge.
  int ack_polls = 1;

  void sda(bool level) { set(sda_mask_, level); }
  void scl(bool level) { set(scl_mask_, level); }
  bool read_sda() { return (card_.rd(reg_) & in_mask_) != 0; }

  void idle() {
    scl(false);
    sda(true);
    scl(true);
  }
  void start() {
    sda(true);
    scl(true);
    sda(false);
    scl(false);
  }
  void stop() {
    scl(false);
    sda(false);
    scl(true);
    sda(true);
  }
  // Sends a byte, returns true when the slave acknowledged.
  bool write_byte(uint8_t b) {
    for (int i = 7; i >= 0; --i) {
      sda(((b >> i) & 1) != 0);
      scl(true);
      scl(false);
    }
    sda(true);
    scl(true);
    bool ack = false;
    for (int i = 0; i < ack_polls && !ack; ++i) ack = !read_sda();
    scl(false);
    return ack;
  }
  uint8_t read_byte(bool ack) {
    sda(true);
    uint8_t b = 0;
    for (int i = 0; i < 8; ++i) {
      scl(true);
      b = static_cast<uint8_t>((b << 1) | (read_sda() ? 1 : 0));
      scl(false);
    }
    sda(!ack);
    scl(true);
    scl(false);
    sda(true);
    return b;
  }

  // 24C04-style device byte for a 9-bit address.
  static uint8_t device(uint8_t base, uint16_t addr, bool read) {
    return static_cast<uint8_t>(base | (((addr >> 8) & 1) << 1) | (read ? 1 : 0));
  }

  // Page write: returns false at the first missing acknowledge (a STOP is sent).
  bool write(uint8_t base, uint16_t addr, const std::vector<uint8_t>& data) {
    start();
    bool ok = write_byte(device(base, addr, false)) && write_byte(static_cast<uint8_t>(addr));
    for (size_t i = 0; ok && i < data.size(); ++i) ok = write_byte(data[i]);
    stop();
    return ok;
  }
  // Random read: dummy write of the address, repeated START, read.
  std::optional<std::vector<uint8_t>> read(uint8_t base, uint16_t addr, size_t n) {
    start();
    if (!write_byte(device(base, addr, false)) || !write_byte(static_cast<uint8_t>(addr))) {
      stop();
      return std::nullopt;
    }
    return read_current(base, addr, n);
  }
  // Current-address read (the slave's counter), P0 bit taken from addr.
  std::optional<std::vector<uint8_t>> read_current(uint8_t base, uint16_t addr, size_t n) {
    start();
    if (!write_byte(device(base, addr, true))) {
      stop();
      return std::nullopt;
    }
    std::vector<uint8_t> out;
    for (size_t i = 0; i < n; ++i) out.push_back(read_byte(i + 1 < n));
    stop();
    return out;
  }
  // Acknowledge polling: device byte until acknowledged (at most `tries`).
  int poll(uint8_t base, int tries) {
    for (int i = 1; i <= tries; ++i) {
      start();
      const bool ack = write_byte(base);
      stop();
      if (ack) return i;
    }
    return 0;
  }

 private:
  void set(uint16_t mask, bool level) {
    shadow_ = static_cast<uint16_t>(level ? (shadow_ | mask) : (shadow_ & ~mask));
    card_.wr(reg_, shadow_);
  }

  Card& card_;
  BusId bus_;
  uint32_t reg_;
  uint16_t sda_mask_, scl_mask_, in_mask_;
  uint16_t shadow_;
};

}  // namespace emu_test

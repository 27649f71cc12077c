// MRZ-400 card model, its curve memory: 16- and 32-bit accesses, runs of
// stores, block transfers, and the memory's fault switches.
#include <algorithm>
#include <cstring>

#include "emulator/models/mrz400_parts.h"

namespace emu {

namespace mrz400_parts {

// Each record keeps the time, the access kind, and the offset and length of the failed access.
// Width is narrowed to a byte; block accesses pass 0, which keeps their errors apart from 16- and
// 32-bit ones.
void protocol_error(Mrz400State& st, ProtocolErrorKind kind, AccessKind access, uint32_t offset, uint32_t length,
                    unsigned width, int64_t now) {
  ProtocolError e{};
  e.t_ns = now;
  e.offset = offset;
  e.length = length;
  e.kind = kind;
  e.access = access;
  e.width = static_cast<uint8_t>(width);
  st.protocol_errors.push(e);
}

}  // namespace mrz400_parts

using namespace mrz400_parts;

namespace {

// The alias switch clears address bits, so higher offsets fold onto lower ones: with mask 0x100,
// offsets 0x104 and 0x004 reach the same byte. Clearing bits never raises an offset, so an offset
// that was in range stays in range.
uint32_t mem_effective(const Mrz400State& st, uint32_t offset) { return offset & ~st.faults.mem_alias_mask; }

// Reads the aligned little-endian word that holds offset. Every fault up to kMaxMemFaults that
// names the same word then applies in turn: stuck-at-0 bits cleared, stuck-at-1 bits set, read_xor
// flipped. Stores do not pass through here, so these faults show only on reads.
uint16_t mem_word(const Mrz400State& st, uint32_t offset) {
  const uint32_t eff = mem_effective(st, offset) & ~1u;
  uint16_t v = static_cast<uint16_t>(st.curve[eff] | (st.curve[eff + 1] << 8));
  const uint32_t n = std::min(st.faults.mem_fault_count, kMaxMemFaults);
  for (uint32_t i = 0; i < n; ++i) {
    const MemFault& f = st.faults.mem[i];
    if ((f.offset & ~1u) == eff) v = static_cast<uint16_t>(((v & ~f.stuck0) | f.stuck1) ^ f.read_xor);
  }
  return v;
}

void mem_store_byte(Mrz400State& st, uint32_t offset, uint8_t v) { st.curve[mem_effective(st, offset)] = v; }

bool mem_has_faults(const Mrz400State& st) {
  return st.faults.mem_fault_count != 0 || st.faults.mem_alias_mask != 0 || st.faults.dead_card;
}

// The range test runs in 64 bits, so an offset near 2^32 cannot wrap past the size. It comes
// before the alignment test, so an access that is both unaligned and out of range is logged only
// as out of range.
bool mem_check(Mrz400State& st, uint32_t offset, unsigned width, AccessKind access, int64_t now) {
  if (static_cast<uint64_t>(offset) + width > kCurveMemSize) {
    protocol_error(st, ProtocolErrorKind::MemOutOfRange, access, offset, width, width, now);
    return false;
  }
  if (offset % width != 0) {
    protocol_error(st, ProtocolErrorKind::MemUnaligned, access, offset, width, width, now);
    return false;
  }
  return true;
}

}  // namespace

uint16_t mrz400_mem_read16(Mrz400State& st, uint32_t offset, int64_t now_ns) {
  // A rejected access is neither counted nor performed and reads as all ones. An accepted access
  // on a dead card is counted but still reads as all ones.
  if (!mem_check(st, offset, 2, AccessKind::Read, now_ns)) return 0xFFFF;
  ++st.counters.mem_reads;
  if (st.faults.dead_card) return 0xFFFF;
  return mem_word(st, offset);
}

uint32_t mrz400_mem_read32(Mrz400State& st, uint32_t offset, int64_t now_ns) {
  if (!mem_check(st, offset, 4, AccessKind::Read, now_ns)) return 0xFFFFFFFFu;
  ++st.counters.mem_reads;
  if (st.faults.dead_card) return 0xFFFFFFFFu;
  // The halves go through mem_word separately, the low word at offset and the high word at offset
  // + 2, so each half gets its own faults.
  return mem_word(st, offset) | (static_cast<uint32_t>(mem_word(st, offset + 2)) << 16);
}

void mrz400_mem_write16(Mrz400State& st, uint32_t offset, uint16_t value, int64_t now_ns) {
  if (!mem_check(st, offset, 2, AccessKind::Write, now_ns)) return;
  ++st.counters.mem_writes;
  if (st.faults.dead_card) return;
  mem_store_byte(st, offset, static_cast<uint8_t>(value));
  mem_store_byte(st, offset + 1, static_cast<uint8_t>(value >> 8));
}

void mrz400_mem_write32(Mrz400State& st, uint32_t offset, uint32_t value, int64_t now_ns) {
  mrz400_mem_write32_run(st, offset, &value, 1, now_ns);
}

void mrz400_mem_write32_run(Mrz400State& st, uint32_t offset, const uint32_t* words, uint32_t count, int64_t now_ns) {
  // Each store is checked, counted and faulted as it comes; the fault
  // switches and the count are read and written once for the run, since
  // nothing else reaches the card while the master holds the bus.
  const bool dead = st.faults.dead_card != 0;
  const uint32_t kept = ~st.faults.mem_alias_mask;
  uint64_t stores = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // Beyond 32 bits nothing decodes: such a store is out of range as well.
    const uint64_t to = uint64_t{offset} + uint64_t{4} * i;
    // Clamping to the last aligned 32-bit offset makes mem_check reject and log the store, instead
    // of letting the offset wrap to a low address.
    const uint32_t at = to > UINT32_MAX ? UINT32_MAX & ~3u : static_cast<uint32_t>(to);
    if (!mem_check(st, at, 4, AccessKind::Write, now_ns)) continue;
    ++stores;
    if (dead) continue;
    const uint32_t value = words[i];
    const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    if ((kept & 3u) == 3u) {
      // The offset is aligned: with both low address lines decoded the four
      // bytes lie side by side.
      std::memcpy(&st.curve[at & kept], bytes, 4);
    } else {
      // When the alias mask clears a low address bit, the bytes fold onto each other in order and
      // the later ones win. At 0x10 with mask 0x2, bytes 2 and 3 land on 0x10 and 0x11, over bytes
      // 0 and 1.
      for (uint32_t b = 0; b < 4; ++b) st.curve[(at + b) & kept] = bytes[b];
    }
  }
  st.counters.mem_writes += stores;
}

namespace {
// Block transfers have no alignment rule; only the end of the span is checked, in 64 bits, so a
// zero-length transfer at kCurveMemSize passes.
bool block_check(Mrz400State& st, uint32_t offset, uint32_t bytes, AccessKind kind, int64_t now) {
  if (static_cast<uint64_t>(offset) + bytes > kCurveMemSize) {
    protocol_error(st, ProtocolErrorKind::MemOutOfRange, kind, offset, bytes, 0, now);
    return false;
  }
  return true;
}

void note_transfer(Mrz400State& st, uint32_t offset, uint32_t bytes, AccessKind kind, BlockAddressKind via, bool ok,
                   int64_t now) {
  BlockTransfer t{};
  t.t_ns = now;
  t.offset = offset;
  t.bytes = bytes;
  t.kind = kind;
  t.via = via;
  t.ok = ok;
  st.transfers.push(t);
}
}  // namespace

bool mrz400_mem_block_read(Mrz400State& st, uint32_t offset, void* dst, uint32_t bytes, int64_t now_ns,
                           BlockAddressKind via) {
  // A null buffer fails without a protocol-error entry. Every attempt, failed or not, is logged as
  // a transfer before any byte moves.
  const bool ok = dst != nullptr && block_check(st, offset, bytes, AccessKind::Read, now_ns);
  note_transfer(st, offset, bytes, AccessKind::Read, via, ok, now_ns);
  if (!ok) return false;
  st.counters.block_bytes_read += bytes;
  auto* out = static_cast<uint8_t*>(dst);
  // There are three paths: a plain copy when no fault switch is on, all ones on a dead card, and
  // otherwise byte by byte through mem_word so that aliasing and stuck bits apply. Byte 0x21, for
  // example, is the high half of the word at 0x20.
  if (!mem_has_faults(st)) {
    std::memcpy(out, st.curve + offset, bytes);
  } else if (st.faults.dead_card) {
    std::memset(out, 0xFF, bytes);
  } else {
    for (uint32_t i = 0; i < bytes; ++i) {
      const uint32_t a = offset + i;
      out[i] = static_cast<uint8_t>(mem_word(st, a) >> ((a & 1) * 8));
    }
  }
  return true;
}

bool mrz400_mem_block_write(Mrz400State& st, uint32_t offset, const void* src, uint32_t bytes, int64_t now_ns,
                            BlockAddressKind via) {
  const bool ok = src != nullptr && block_check(st, offset, bytes, AccessKind::Write, now_ns);
  note_transfer(st, offset, bytes, AccessKind::Write, via, ok, now_ns);
  if (!ok) return false;
  st.counters.block_bytes_written += bytes;
  if (st.faults.dead_card) return true;
  const auto* in = static_cast<const uint8_t*>(src);
  // Only aliasing changes where stores land. With a mask, each byte is stored through the alias in
  // order.
  if (st.faults.mem_alias_mask == 0) {
    std::memcpy(st.curve + offset, in, bytes);
  } else {
    for (uint32_t i = 0; i < bytes; ++i) mem_store_byte(st, offset + i, in[i]);
  }
  return true;
}

}  // namespace emu

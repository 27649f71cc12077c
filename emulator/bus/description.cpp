#include "emulator/bus/description.h"

#include <cerrno>
#include <charconv>
#include <fstream>
#include <vector>

#include "platform/fs/fs.h"

namespace emu {
namespace {

// Bounds that keep every product with a count of bytes or accesses far from
// overflow: an hour of write cycle, a second per access or byte.
constexpr int64_t kMaxMicroseconds = 3'600'000'000;
constexpr int64_t kMaxCostNs = 1'000'000'000;

std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

template <class T>
bool parse_number(std::string_view s, T* out) {
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    base = 16;
  }
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return false;
  *out = v;
  return true;
}

// Calls f on each comma-separated item of a list (empty items skipped) until
// f returns false.
template <class F>
bool each_item(std::string_view list, F f) {
  size_t at = 0;
  while (at <= list.size()) {
    size_t comma = list.find(',', at);
    if (comma == std::string_view::npos) comma = list.size();
    const std::string_view item = list.substr(at, comma - at);
    if (!item.empty() && !f(item)) return false;
    at = comma + 1;
  }
  return true;
}

bool set_fault(std::string_view name, Mrz400Faults& f) {
  if (name == "dead") f.dead_card = 1;
  else if (name == "stuck_running") f.stuck_running = 1;
  else if (name == "start_no_status") f.start_no_status = 1;
  else if (name == "busy") f.status_busy = 1;
  else if (name == "status_bit3") f.status_bit3 = 1;
  else if (name == "card_sda_low") f.card_sda_stuck_low = 1;
  else if (name == "card_scl_low") f.card_scl_stuck_low = 1;
  else if (name == "box_sda_short") f.box_sda_short = 1;
  else if (name == "box_stuck_slave") f.box_stuck_slave = 1;
  else if (name == "card_eeprom_absent") f.card_eeprom.absent = 1;
  else if (name == "card_eeprom_protect") f.card_eeprom.write_protect = 1;
  else if (name == "box_eeprom_protect") f.box_eeprom.write_protect = 1;
  else return false;
  return true;
}

std::string resolve(const std::string& base_dir, std::string_view name) {
  if (!name.empty() && name[0] == '/') return std::string(name);
  if (base_dir.empty()) return std::string(name);
  return base_dir + "/" + std::string(name);
}

// One "key=value" of a card.
bool card_option(std::string_view key, std::string_view value, const std::string& base_dir, CardSpec& card,
                 std::string* why) {
  auto number = [&](auto* out) {
    if (!parse_number(value, out)) {
      *why = "bad number \"" + std::string(value) + "\" for " + std::string(key);
      return false;
    }
    return true;
  };
  // A write-cycle time in microseconds, kept in nanoseconds.
  auto write_cycle = [&](int64_t* ns) {
    int64_t us = 0;
    if (!number(&us)) return false;
    if (us < 0 || us > kMaxMicroseconds) return *why = std::string(key) + " out of range", false;
    *ns = us * 1000;
    return true;
  };
  Mrz400Options& o = card.options;
  if (key == "model") {
    if (value == "mrz400") card.model = CardModel::Mrz400;
    else if (value == "zag") card.model = CardModel::Zag;
    else if (value == "small") card.model = CardModel::Small;
    else if (value == "unassigned") card.model = CardModel::Unassigned;
    else if (value == "bridge") card.model = CardModel::Bridge;
    else if (value == "plx9050" || value == "plx9054") {
      const CardSpec plx = plx_card(value == "plx9050" ? PlxChip::P9050 : PlxChip::P9054);
      card.model = plx.model;
      card.vendor_id = plx.vendor_id;
      card.device_id = plx.device_id;
      card.subsystem = plx.subsystem;
      card.plx.chip = plx.plx.chip;
    } else if (value == "xilfpga") {
      const CardSpec fpga = xil_fpga_card();
      card.model = fpga.model;
      card.vendor_id = fpga.vendor_id;
      card.device_id = fpga.device_id;
      card.subsystem = fpga.subsystem;
      card.plx = fpga.plx;
    } else if (value == "xildma") {
      const CardSpec xil = xil_dma_card();
      card.model = xil.model;
      card.vendor_id = xil.vendor_id;
      card.device_id = xil.device_id;
    } else return *why = "unknown model \"" + std::string(value) + "\"", false;
    return true;
  }
  if (key == "serial_eeprom") {
    if (value == "none") card.plx.eeprom = MicrowireKind::None;
    else if (value == "93c46") card.plx.eeprom = MicrowireKind::C46;
    else if (value == "93c56") card.plx.eeprom = MicrowireKind::C56;
    else if (value == "93c66") card.plx.eeprom = MicrowireKind::C66;
    else return *why = "serial_eeprom must be none, 93c46, 93c56 or 93c66", false;
    return true;
  }
  if (key == "eeprom_t_wr_us") return write_cycle(&card.plx.eeprom_t_wr_ns);
  if (key == "dma") {
    // When a started DMA transfer completes: at once, after N polls, never, or aborted.
    PlxDmaCompletion completion = PlxDmaCompletion::AtOnce;
    uint32_t polls = 0;
    if (value == "now") completion = PlxDmaCompletion::AtOnce;
    else if (value == "never") completion = PlxDmaCompletion::Never;
    else if (value == "abort") completion = PlxDmaCompletion::Abort;
    else if (value.substr(0, 6) == "polls:" && parse_number(value.substr(6), &polls)) {
      completion = PlxDmaCompletion::AfterPolls;
    } else return *why = "dma must be now, polls:<n>, never or abort", false;
    card.plx.dma_completion = card.xil.completion = completion;
    card.plx.dma_polls = card.xil.polls = polls;
    return true;
  }
  if (key == "fifo_reserved") return number(&card.xil.reserved_entries);
  if (key == "plx_faults") {
    return each_item(value, [&](std::string_view name) {
      if (name == "busy_forever") card.plx.busy_forever = true;
      else if (name == "shared_data_pin") card.plx.shared_data_pin = true;
      else if (name == "vpd_no_ack") card.plx.vpd_no_ack = true;
      else if (name == "write_protect_locked") card.plx.write_protect_locked = true;
      else return *why = "unknown bridge fault \"" + std::string(name) + "\"", false;
      return true;
    });
  }
  if (key == "xil_port") {
    card.plx.fpga.fitted = true;
    if (!number(&card.plx.fpga.port_local)) return false;
    if (card.plx.fpga.port_local >= kPlxMaxLocalSpaces) return *why = "xil_port must be a local space 0 to 3", false;
    return true;
  }
  if (key == "xil_clear_reads") return number(&card.plx.fpga.clear_reads);
  if (key == "xil_faults") {
    return each_item(value, [&](std::string_view name) {
      if (name == "clearing_forever") card.plx.fpga.clear_forever = true;
      else if (name == "crc_fails") card.plx.fpga.crc_fails = true;
      else return *why = "unknown FPGA fault \"" + std::string(name) + "\"", false;
      return true;
    });
  }
  if (key == "local") {
    // Sizes of the local spaces, comma-separated; a trailing "io" makes one an I/O space.
    uint32_t i = 0;
    size_t at = 0;
    for (uint32_t& size : card.plx.local_size) size = 0;
    while (at <= value.size()) {
      size_t comma = value.find(',', at);
      if (comma == std::string_view::npos) comma = value.size();
      std::string_view item = value.substr(at, comma - at);
      if (i >= kPlxMaxLocalSpaces) return *why = "at most 4 local spaces", false;
      const bool io = item.size() > 2 && item.substr(item.size() - 2) == "io";
      if (io) item = item.substr(0, item.size() - 2);
      if (!parse_number(item, &card.plx.local_size[i])) return *why = "bad local space size", false;
      card.plx.local_io[i++] = io;
      at = comma + 1;
    }
    return true;
  }
  if (key == "bus") return number(&card.bus);
  if (key == "slot") return number(&card.slot);
  if (key == "function") return number(&card.function);
  if (key == "vendor") return number(&card.vendor_id);
  if (key == "device") return number(&card.device_id);
  if (key == "subsystem") return number(&card.subsystem);
  if (key == "fail_open") return number(&card.fail_open_at);
  if (key == "spaces") {
    if (!number(&card.num_spaces)) return false;
    if (card.num_spaces < 1 || card.num_spaces > 3) return *why = "spaces must be 1, 2 or 3", false;
    return true;
  }
  if (key == "serial") return number(&o.serial_number);
  if (key == "fpga") return number(&o.fpga_version);
  if (key == "fill") return number(&o.curve_fill);
  if (key == "status_upper") return number(&o.status_upper);
  if (key == "t_wr_us") {
    if (!write_cycle(&o.card_t_wr_ns)) return false;
    o.box_t_wr_ns = o.card_t_wr_ns;
    return true;
  }
  if (key == "claim_after") return number(&o.faults.claim_after_accesses);
  if (key == "regs") {
    o.reg_window_align_64k = false;
    if (value == "io") o.reg_window = RegWindowKind::Io;
    else if (value == "mem") o.reg_window = RegWindowKind::Memory;
    else if (value == "mem64k") o.reg_window = RegWindowKind::Memory, o.reg_window_align_64k = true;
    else return *why = "regs must be io, mem or mem64k", false;
    return true;
  }
  if (key == "box") {
    if (value == "present") o.box = BoxMode::Present;
    else if (value == "absent") o.box = BoxMode::AbsentPulledHigh;
    else if (value == "absent-low") o.box = BoxMode::AbsentFloatingLow;
    else return *why = "box must be present, absent or absent-low", false;
    return true;
  }
  if (key == "eeprom" || key == "box_eeprom") {
    std::array<uint8_t, kEepromSize> image{};
    if (!read_eeprom_file(resolve(base_dir, value), &image, why)) return false;
    if (key == "eeprom") o.has_card_image = true, o.card_image = image;
    else o.has_box_image = true, o.box_image = image;
    return true;
  }
  if (key == "faults") {
    size_t i = 0;
    while (i <= value.size()) {
      size_t comma = value.find(',', i);
      if (comma == std::string_view::npos) comma = value.size();
      std::string_view name = value.substr(i, comma - i);
      if (!name.empty() && !set_fault(name, o.faults)) return *why = "unknown fault \"" + std::string(name) + "\"", false;
      i = comma + 1;
    }
    return true;
  }
  *why = "unknown card key \"" + std::string(key) + "\"";
  return false;
}

}  // namespace

bool read_eeprom_file(const std::string& path, std::array<uint8_t, kEepromSize>* image, std::string* error) {
  // A regular file only, and no more than one byte beyond an image: a FIFO
  // or a device named here must neither block nor fill the memory.
  std::string bytes;
  if (!platform::fs::read_regular_file(path, kEepromSize + 1, bytes) && errno != EFBIG) {
    if (error) *error = "cannot read EEPROM image " + path;
    return false;
  }
  if (bytes.size() != kEepromSize) {
    if (error) *error = "EEPROM image " + path + " must hold exactly 512 bytes";
    return false;
  }
  for (size_t i = 0; i < kEepromSize; ++i) (*image)[i] = static_cast<uint8_t>(bytes[i]);
  return true;
}

bool write_eeprom_file(const std::string& path, const std::array<uint8_t, kEepromSize>& image, std::string* error) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  if (!out) {
    if (error) *error = "cannot write EEPROM image " + path;
    return false;
  }
  return true;
}

bool parse_bus_description(std::string_view text, const std::string& base_dir, BusSpec* spec, std::string* error) {
  BusSpec result;
  size_t line_no = 0;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find_first_of("\n;", pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    ++line_no;
    pos = end + 1;
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    std::vector<std::string_view> words = split_words(line);
    if (words.empty()) continue;
    std::string why;
    auto fail = [&](const std::string& w) {
      if (error) *error = "statement " + std::to_string(line_no) + ": " + w;
      return false;
    };
    const std::string_view verb = words[0];
    if (verb == "card") {
      if (result.cards.size() >= kMaxCards) return fail("too many cards (at most " + std::to_string(kMaxCards) + ")");
      CardSpec card;
      for (size_t i = 1; i < words.size(); ++i) {
        size_t eq = words[i].find('=');
        if (eq == std::string_view::npos) return fail("expected key=value, got \"" + std::string(words[i]) + "\"");
        if (!card_option(words[i].substr(0, eq), words[i].substr(eq + 1), base_dir, card, &why)) return fail(why);
      }
      result.cards.push_back(card);
    } else if (verb == "driver" || verb == "clock") {
      for (size_t i = 1; i < words.size(); ++i) {
        std::string_view w = words[i];
        if (verb == "clock" && (w == "virtual" || w == "real")) {
          result.virtual_clock = w == "virtual";
          continue;
        }
        size_t eq = w.find('=');
        if (eq == std::string_view::npos) return fail("expected key=value, got \"" + std::string(w) + "\"");
        std::string_view key = w.substr(0, eq), value = w.substr(eq + 1);
        bool ok = false;
        if (verb == "driver" && key == "width") {
          if (value == "auto") result.driver_width = 0, ok = true;
          else ok = parse_number(value, &result.driver_width) && (result.driver_width == 32 || result.driver_width == 64);
        } else if (verb == "driver" && key == "version") {
          ok = parse_number(value, &result.driver_version);
        } else if (verb == "clock" && key == "ns_per_access") {
          ok = parse_number(value, &result.ns_per_access) && result.ns_per_access >= 0 &&
               result.ns_per_access <= kMaxCostNs;
        } else if (verb == "clock" && key == "ns_per_byte") {
          ok = parse_number(value, &result.ns_per_byte) && result.ns_per_byte >= 0 &&
               result.ns_per_byte <= kMaxCostNs;
        }
        if (!ok) return fail("bad " + std::string(verb) + " setting \"" + std::string(w) + "\"");
      }
    } else {
      return fail("unknown statement \"" + std::string(verb) + "\"");
    }
  }
  *spec = std::move(result);
  return true;
}

}  // namespace emu

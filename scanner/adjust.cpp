// Calibration parameters and the card EEPROM blocks that hold them.
#include "scanner/adjust.h"

#include <array>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>

#include "scanner/card_eeprom.h"
#include "scanner/card_lock.h"
#include "scanner/library_call.h"
#include "scanner/state.h"
#include "support/numeric.h"

namespace mrz {

namespace {

// Calibration fields of the user block, from the block's field table; the
// factory block holds the same fields kFactoryBlockBase bytes further on.
using Field = EepField;
constexpr Field kMinLineZoom1 = mrz_eep_adj_par[0];  // ms
constexpr Field kMinLineLimit = mrz_eep_adj_par[1];  // ms
constexpr Field kFlybackZoom1 = mrz_eep_adj_par[2];  // us
constexpr Field kFlybackLimit = mrz_eep_adj_par[3];  // us
constexpr Field kDelayExponent = mrz_eep_adj_par[4];
constexpr Field kDelayConstant = mrz_eep_adj_par[5];
constexpr Field kDacStep = mrz_eep_adj_par[6];
constexpr Field kMaxLineTime = mrz_eep_adj_par[7];  // s
constexpr Field kMaxZoom = mrz_eep_adj_par[9];
constexpr Field kFlags = mrz_eep_adj_par[10];
constexpr uint16_t kFactoryBase = kFactoryBlockBase;
// The largest flags value the two digits of the flags field hold.
constexpr uint16_t kMaxStoredFlags = 99;
static_assert(kMinLineZoom1.offset == 64 && kFlags.offset == 124 && kMaxZoom.offset == 120);

// ---- Field texts ---------------------------------------------------------
// The card holds anything: every field is parsed from a bounded,
// NUL-terminated copy of its own bytes, independent of the process locale.

struct FieldText {
  char text[16];  // the longest field is 12 bytes
  const char* begin() const { return text; }
};

FieldText field_text(const uint8_t* image, uint16_t base, Field f, uint16_t width) {
  FieldText t{};
  const std::size_t first = static_cast<std::size_t>(base) + f.offset;
  const std::size_t n = width < f.length ? width : f.length;
  for (std::size_t i = 0; i < n && first + i < kEepromSize; ++i) t.text[i] = static_cast<char>(image[first + i]);
  return t;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The number at the start of s as a scan with a width would read it: leading
// white space, an optional sign, then the number; no number gives nothing.
const char* number_start(const char* s) {
  while (is_space(*s)) ++s;
  if (*s == '+' && s[1] != '-' && s[1] != '+') ++s;
  return s;
}

std::optional<float> read_float(const uint8_t* image, uint16_t base, Field f, uint16_t width) {
  const FieldText t = field_text(image, base, f, width);
  const char* s = number_start(t.text);
  float v = 0;
  const auto r = std::from_chars(s, s + std::strlen(s), v, std::chars_format::general);
  if (r.ec != std::errc{} || v != v) return std::nullopt;  // no number, out of range, or NaN
  return v;
}

std::optional<int> read_int(const uint8_t* image, uint16_t base, Field f, uint16_t width) {
  const FieldText t = field_text(image, base, f, width);
  const char* s = number_start(t.text);
  int v = 0;
  const auto r = std::from_chars(s, s + std::strlen(s), v);
  if (r.ec != std::errc{}) return std::nullopt;
  return v;
}

// Writes text and its NUL at base + field offset; a text longer than its
// field runs on into the following bytes (the next field written overwrites
// them), never past the image.
void put_text(uint8_t* image, uint16_t base, Field f, const std::string& text) {
  std::size_t at = static_cast<std::size_t>(base) + f.offset;
  for (char c : text) {
    if (at >= kEepromSize) return;
    image[at++] = static_cast<uint8_t>(c);
  }
  if (at < kEepromSize) image[at] = 0;
}

// As "%<width>f": six decimals, right-aligned in at least width characters.
std::string fixed6(double v, std::size_t width) {
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
  std::string s(buf, r.ptr);
  if (s.size() < width) s.insert(0, width - s.size(), ' ');
  return s;
}

// As "%0<width>d": zero-padded to at least width characters, sign first.
std::string zero_padded(int v, std::size_t width) {
  char buf[16];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string digits(buf, r.ptr);
  std::string sign;
  if (!digits.empty() && digits[0] == '-') {
    sign = "-";
    digits.erase(0, 1);
  }
  const std::size_t n = sign.size() + digits.size();
  if (n < width) digits.insert(0, width - n, '0');
  return sign + digits;
}

// ---- Limits ----------------------------------------------------------------

uint16_t lim_u16(uint16_t v, int low, int high) { return static_cast<uint16_t>(util::lim(v, low, high)); }

void set_builtin_defaults(MRZadjust& a) {
  a.min_line_zoom1 = 0.0024;
  a.min_line_limit = 0.0004;
  a.max_line_time = 1000.0;
  a.flyback_zoom1 = 0.00085;
  a.flyback_limit = 0.00015;
  a.delay_exponent = 1.2;
  a.delay_constant = 130;
  a.dac_step = 2;
  a.spare_word = 1;
  a.max_zoom = simulation_mode() ? 32 : 10;
}

// Parses the calibration fields of block 1 (base 0) or 3 (base 240) of the
// image into a. A field holding no number keeps a's value; the limits follow.
void parse_calibration(const uint8_t* image, uint16_t base, bool user_block, short mod_no, MRZadjust& a) {
  if (auto v = read_float(image, base, kMinLineZoom1, 8)) a.min_line_zoom1 = util::RoundFraction(*v, 1000) * 0.001;
  if (auto v = read_float(image, base, kMinLineLimit, 8)) a.min_line_limit = util::RoundFraction(*v, 1000) * 0.001;
  if (auto v = read_float(image, base, kFlybackZoom1, 8)) a.flyback_zoom1 = util::RoundFraction(*v, 1000) * 1e-6;
  if (auto v = read_float(image, base, kFlybackLimit, 8)) a.flyback_limit = util::RoundFraction(*v, 1000) * 1e-6;
  if (auto v = read_float(image, base, kDelayExponent, 4)) a.delay_exponent = util::RoundFraction(*v, 1000);
  if (auto v = read_int(image, base, kDelayConstant, 6)) a.delay_constant = static_cast<uint16_t>(*v);
  if (auto v = read_int(image, base, kDacStep, 4)) a.dac_step = static_cast<uint16_t>(*v);
  if (auto v = read_float(image, base, kMaxLineTime, 6)) a.max_line_time = util::RoundFraction(*v, 1000);
  if (auto v = read_int(image, base, kMaxZoom, 4)) a.max_zoom = static_cast<int16_t>(*v);
  if (user_block) {
    if (auto v = read_int(image, base, kFlags, 2)) a.flags = static_cast<uint16_t>(*v);
    state().mrz_priv[static_cast<std::size_t>(mod_no)].eep_flags = a.flags;
  }
  limit_adjust_parameters(a);
}

// Formats the calibration fields of a into the image at base, in ascending
// field order, each text followed by its NUL.
void format_calibration(uint8_t* image, uint16_t base, const MRZadjust& a) {
  put_text(image, base, kMinLineZoom1, fixed6(util::RoundFraction(a.min_line_zoom1 * 1000, 1000), 8));
  put_text(image, base, kMinLineLimit, fixed6(util::RoundFraction(a.min_line_limit * 1000, 1000), 8));
  put_text(image, base, kFlybackZoom1, fixed6(util::RoundFraction(a.flyback_zoom1 * 1e6, 1000), 8));
  put_text(image, base, kFlybackLimit, fixed6(util::RoundFraction(a.flyback_limit * 1e6, 1000), 8));
  put_text(image, base, kDelayExponent, fixed6(util::RoundFraction(a.delay_exponent, 1000), 4));
  put_text(image, base, kDelayConstant, zero_padded(a.delay_constant, 6));
  put_text(image, base, kDacStep, zero_padded(a.dac_step, 4));
  put_text(image, base, kMaxLineTime, fixed6(util::RoundFraction(a.max_line_time, 1000), 6));
  put_text(image, base, kMaxZoom, zero_padded(a.max_zoom, 4));
  put_text(image, base, kFlags, zero_padded(a.flags, 2));
}

bool block_sum_ok(const uint8_t* image, EepromBlock b) {
  unsigned sum = 0;
  for (unsigned i = 0; i < b.length; ++i) sum += image[b.first + i];
  return static_cast<uint8_t>(sum) == kEepromBlockSum;
}

MRZadjust& current(short mod_no) { return state().mrz_adj[static_cast<std::size_t>(mod_no)]; }

}  // namespace

void limit_adjust_parameters(MRZadjust& a) {
  a.min_line_zoom1 = util::limd(a.min_line_zoom1, 1e-5, 1);
  a.min_line_limit = util::limd(a.min_line_limit, 1e-5, 1);
  a.flyback_zoom1 = util::limd(a.flyback_zoom1, 5e-6, 1);
  a.flyback_limit = util::limd(a.flyback_limit, 5e-6, 1);
  a.delay_constant = lim_u16(a.delay_constant, 0, 1000);
  a.delay_exponent = util::limd(a.delay_exponent, 1, 2);
  a.dac_step = lim_u16(a.dac_step, 1, 1024);
  a.max_line_time = util::limd(a.max_line_time, 0.01, 1000);
  a.max_zoom = static_cast<int16_t>(util::lim(a.max_zoom, 10, 1024));
}

int mrz_check_eeprom_block(short mod_no, char* buffer, short what) {
  if (buffer == nullptr) return -1;
  const EepromBlock b = eeprom_block(what);
  if (simulation_mode()) return 0;
  if (mrz_read_card_eeprom(mod_no, b.first, b.length, buffer + b.first) != 0) return store_error(MRZ_ERR_EEPROM_READ);
  if (!block_sum_ok(reinterpret_cast<const uint8_t*>(buffer), b)) return store_error(MRZ_ERR_EEPROM_CHECKSUM);
  return 0;
}

int MRZ_load_adjust_para_from_eeprom(short mod_no, char* buffer, short what_to_load) {
  if (buffer == nullptr) return -1;
  if (simulation_mode()) return 0;
  if (const int r = mrz_check_eeprom_block(mod_no, buffer, what_to_load)) return r;
  auto* image = reinterpret_cast<const uint8_t*>(buffer);
  if (what_to_load == EEP_BLOCK_USER)
    parse_calibration(image, 0, true, mod_no, current(mod_no));
  else if (what_to_load != EEP_BLOCK_IDENT && what_to_load != EEP_BLOCK_DEFINES)
    parse_calibration(image, kFactoryBase, false, mod_no, current(mod_no));
  return 0;
}

int MRZ_save_adjust_para_in_eeprom(short mod_no, char* buffer, short what_to_save) {
  if (buffer == nullptr) return -1;
  const EepromBlock b = eeprom_block(what_to_save);
  if (simulation_mode()) return 0;
  // The write and its read-back are one unit on the card's bus: no other
  // process's traffic comes between them.
  const CardBusLock bus(mod_no);
  if (!bus) return store_error(MRZ_ERR_EEPROM_WRITE);
  auto* image = reinterpret_cast<uint8_t*>(buffer);
  image[b.first + b.length - 1] = eeprom_checksum(image + b.first, b.length - 1u);
  std::array<uint8_t, kEepromSize> written{};
  std::memcpy(written.data(), image + b.first, b.length);
  if (mrz_write_card_eeprom(mod_no, b.first, b.length, buffer + b.first) != 0) return store_error(MRZ_ERR_EEPROM_WRITE);
  if (mrz_read_card_eeprom(mod_no, b.first, b.length, buffer + b.first) != 0) return store_error(MRZ_ERR_EEPROM_READ);
  if (std::memcmp(written.data(), image + b.first, b.length) == 0) return 0;
  // The part gives back other bytes than were written. An EEPROM that
  // acknowledges but does not write (write-protected) gives back what it
  // held, valid block or not, the same at every read: a write error. A
  // block that fails its checksum and reads otherwise the next time went
  // wrong on its way back.
  if (!block_sum_ok(image, b)) {
    std::array<uint8_t, kEepromSize> again{};
    if (mrz_read_card_eeprom(mod_no, b.first, b.length, reinterpret_cast<char*>(again.data())) != 0 ||
        std::memcmp(again.data(), image + b.first, b.length) != 0)
      return store_error(MRZ_ERR_EEPROM_CHECKSUM);
  }
  return store_error(MRZ_ERR_EEPROM_WRITE);
}

int mrz_default_adjust_parameters(short mod_no) {
  LibraryState& s = state();
  const auto m = static_cast<std::size_t>(mod_no);
  MRZadjust& a = s.mrz_adj[m];
  if (s.mrz_priv[m].eep_flags & 1) {
    if (simulation_mode()) {
      // The kept factory copy may hold a caller's record as passed.
      a = s.mrz_adj_default2[m];
      limit_adjust_parameters(a);
      return 0;
    }
    // A damaged factory block gives no defaults: what the module runs on,
    // and the copy kept of the last good factory block, stay as they are.
    const int r = MRZ_load_adjust_para_from_eeprom(mod_no, reinterpret_cast<char*>(s.eep_buffer.data()),
                                                   EEP_BLOCK_FACTORY);
    if (r == 0) s.mrz_adj_default2[m] = a;
    return r;
  }
  set_builtin_defaults(a);
  // A module whose parameters were never applied has no zoom yet; the
  // zoom is never below 1.
  double zoom = s.mrz[m].ZOOM_FACTOR;
  if (!(zoom >= 1)) zoom = 1;
  s.mrz_priv[m].min_line_time = a.min_line_limit + (a.min_line_zoom1 - a.min_line_limit) / zoom;
  s.sc_info[m].line_flyback = a.flyback_limit + (a.flyback_zoom1 - a.flyback_limit) / zoom;
  s.sc_info[m].curve_valid = 0;
  return 0;
}

}  // namespace mrz

using namespace mrz;

short MRZ_get_adjust_parameters(short mod_no, MRZadjust* adjpara, short from) {
  const LibraryCall library_call;
  if (short r = guard_module_active(mod_no)) return r;
  if (adjpara == nullptr) return MRZ_NO_ERROR;
  LibraryState& s = state();
  const auto m = static_cast<std::size_t>(mod_no);
  char* image = reinterpret_cast<char*>(s.eep_buffer.data());
  if (from == MRZ_ADJUST_DEFAULTS) {
    if (const int r = mrz_default_adjust_parameters(mod_no)) return static_cast<short>(r);
  } else if (from != MRZ_ADJUST_CURRENT) {
    const bool factory = from == MRZ_ADJUST_FACTORY_EEPROM;
    if (simulation_mode()) {
      if (factory && (s.mrz_priv[m].eep_flags & 1)) {
        // The kept copy may hold a caller's record as passed: it is
        // handed out limited, as every other source is.
        MRZadjust kept = s.mrz_adj_default2[m];
        limit_adjust_parameters(kept);
        *adjpara = kept;
        return MRZ_NO_ERROR;
      }
    } else if (int r = MRZ_load_adjust_para_from_eeprom(mod_no, image, factory ? EEP_BLOCK_FACTORY : EEP_BLOCK_USER)) {
      return static_cast<short>(r);
    }
  }
  *adjpara = s.mrz_adj[m];
  return MRZ_NO_ERROR;
}

short MRZ_set_adjust_parameters(short mod_no, MRZadjust* adjpara, short save_to_eep) {
  const LibraryCall library_call;
  if (short r = guard_module_active(mod_no)) return r;
  if (adjpara == nullptr) return MRZ_NO_ERROR;
  // The flags field of a block holds two digits: flags it cannot hold would
  // read back as others (256 as 25, which says "factory block present").
  if (save_to_eep != 0 && adjpara->flags > kMaxStoredFlags) return store_error(MRZ_ERR_PARAMETER_VALUE);
  LibraryState& s = state();
  const auto m = static_cast<std::size_t>(mod_no);
  MRZadjust& a = s.mrz_adj[m];
  a = *adjpara;
  limit_adjust_parameters(a);
  if (save_to_eep == 0) return MRZ_NO_ERROR;
  const bool factory = save_to_eep == 3;
  if (factory) s.mrz_adj_default2[m] = *adjpara;  // as passed; limited when it becomes current
  format_calibration(s.eep_buffer.data(), factory ? kFactoryBase : 0, a);
  if (!factory) s.mrz_priv[m].eep_flags = a.flags;
  const int r = MRZ_save_adjust_para_in_eeprom(mod_no, reinterpret_cast<char*>(s.eep_buffer.data()),
                                               factory ? EEP_BLOCK_FACTORY : EEP_BLOCK_USER);
  // A good block stands again: the start-up's report of a damaged one no
  // longer holds.
  MRZModInfo& e = s.mrz_mod[m];
  const short repaired = factory ? MRZ_INIT_FACTORY_CALIBRATION_ERROR : MRZ_INIT_CALIBRATION_ERROR;
  if (r == 0 && e.init_status == repaired) e.init_status = MRZ_INIT_OK;
  return static_cast<short>(r);
}

#include "platform/runtime/numtext.h"

#include <charconv>
#include <clocale>
#include <cstdlib>
#include <locale.h>

namespace platform {
namespace {

bool is_c_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The "C" locale, created once; strtod_l reads with it whatever the process
// (or the calling thread) has set.
locale_t c_locale() {
  static const locale_t loc = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

// Skips white space and an optional sign; true when the sign was '-'.
bool skip_space_and_sign(const char*& p) {
  while (is_c_space(*p)) ++p;
  if (*p != '+' && *p != '-') return false;
  return *p++ == '-';
}

}  // namespace

int32_t TextToInt32(const char* text) {
  if (text == nullptr) return 0;
  const char* p = text;
  const bool negative = skip_space_and_sign(p);
  // Accumulate the magnitude with a ceiling just above the 32-bit range.
  int64_t magnitude = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    magnitude = magnitude * 10 + (*p - '0');
    if (magnitude > INT64_C(0x100000000)) magnitude = INT64_C(0x100000000);
  }
  const int64_t v = negative ? -magnitude : magnitude;
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

double TextToDouble(const char* text) {
  if (text == nullptr) return 0.0;
  const locale_t loc = c_locale();
  if (loc != static_cast<locale_t>(nullptr)) return ::strtod_l(text, nullptr, loc);
  // No locale object (out of memory): decimal numbers through from_chars,
  // which never looks at the locale.
  const char* p = text;
  while (is_c_space(*p)) ++p;
  if (*p == '+' && p[1] != '-') ++p;
  const char* end = p;
  while (*end != '\0') ++end;
  double v = 0.0;
  std::from_chars(p, end, v, std::chars_format::general);
  return v;
}

bool ScanHex32(const char* text, uint32_t* value) {
  if (text == nullptr || value == nullptr) return false;
  const char* p = text;
  const bool negative = skip_space_and_sign(p);
  // "0x" counts as a prefix only when a digit follows; otherwise the 0 is the
  // number and the x ends it.
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && hex_digit(p[2]) >= 0) p += 2;
  if (hex_digit(*p) < 0) return false;
  uint64_t v = 0;
  for (int d; (d = hex_digit(*p)) >= 0; ++p) {
    v = v * 16 + static_cast<uint64_t>(d);
    if (v > UINT32_MAX) v = UINT64_C(0x100000000);
  }
  uint32_t r = v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
  if (negative) r = static_cast<uint32_t>(0u - r);
  *value = r;
  return true;
}

std::string FormatDouble(double value, int significant_digits) {
  // Enough for any double at any precision that "%.<n>g" can show usefully.
  char buf[400];
  if (significant_digits < 0) significant_digits = 6;
  if (significant_digits > 340) significant_digits = 340;
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, significant_digits);
  if (r.ec != std::errc()) return {};
  return std::string(buf, r.ptr);
}

std::string FormatInt32(int32_t value) {
  char buf[16];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

std::string FormatUInt32(uint32_t value) {
  char buf[16];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

std::string FormatHex32(uint32_t value) {
  char buf[16] = {'0', 'x'};
  const auto r = std::to_chars(buf + 2, buf + sizeof buf, value, 16);
  return std::string(buf, r.ptr);
}

}  // namespace platform

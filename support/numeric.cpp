/*
 * Small numeric helpers: clamps and range checks for each integer and floating type, rounding
 * rules built on one whole-part step, 64-bit conversions, digit grouping, case-blind search, date
 * and time reformatting, and power-of-two sizes. Most functions are thin typed wrappers over a few
 * templates in the anonymous namespace, so each family's behaviour is set in one place.
 */
#include "support/numeric.h"

#include <cmath>
#include <cstring>

#include "platform/runtime/clock.h"
#include "platform/runtime/datetime.h"
#include "platform/runtime/rounding.h"
#include "platform/runtime/strings.h"

static_assert(sizeof(int) == 4, "the library's int is 32 bits");

namespace util {
namespace {

// The bounds may come in either order: lim(5, 10, 0) sorts them to 0..10 and returns 5, and
// lim(-3, 10, 0) returns 0.
template <typename T>
T clamp_either_order(T x, T low, T high) {
  const T lo = low < high ? low : high;
  const T hi = low < high ? high : low;
  if (x < lo) return lo;
  if (x > hi) return hi;
  return x;
}

// The comparisons as written: their results for NaN and for reversed bounds
// are what callers get.
template <typename T>
T clamp_in_order(T value, T min, T max) {
  // A NaN value fails the first test and yields min, so limd(NaN, 1, 2) is 1. With min above max
  // the result is max: limd(5, 10, 0) gives g = 10, then 0 > 10 fails, so 0.
  const T g = value > min ? value : min;
  return max > g ? g : max;
}

template <typename T>
T check_range(T value, T min, T max, T dflt_val) {
  // The bounds are inclusive. A NaN value fails both tests and is returned unchanged. With min
  // above max, every value fails one of the tests and dflt_val comes back.
  if (value > max || value < min) return dflt_val;
  return value;
}

// The whole part one step away from zero when |f| passes the threshold.
double step_away(double value, double threshold, bool inclusive) {
  double i = 0.0;
  const double f = std::modf(value, &i);
  const double a = std::fabs(f);
  if (inclusive ? a >= threshold : a > threshold) {
    // The sign comes from the whole part, or from the fraction when the whole part is zero. For
    // -2.6 with threshold 0.5, i = -2 and |f| = 0.6, so the result is -3; for -0.7 it is -1.
    const bool negative = (i != 0.0) ? i < 0.0 : f < 0.0;
    return negative ? i - 1.0 : i + 1.0;
  }
  return i;
}

}  // namespace

int16_t lims(int16_t x, int16_t low, int16_t high) { return clamp_either_order(x, low, high); }
uint16_t limsu(uint16_t x, uint16_t low, uint16_t high) { return clamp_either_order(x, low, high); }
int lim(int x, int low, int high) { return clamp_either_order(x, low, high); }
int32_t liml(int32_t x, int32_t low, int32_t high) { return clamp_either_order(x, low, high); }
uint32_t limlu(uint32_t x, uint32_t low, uint32_t high) { return clamp_either_order(x, low, high); }
int64_t liml64(int64_t x, int64_t low, int64_t high) { return clamp_either_order(x, low, high); }
uint64_t liml64u(uint64_t x, uint64_t low, uint64_t high) { return clamp_either_order(x, low, high); }

float limf(float value, float min, float max) { return clamp_in_order(value, min, max); }
double limd(double value, double min, double max) { return clamp_in_order(value, min, max); }

int check_val_i(int value, int min, int max, int dflt_val) { return check_range(value, min, max, dflt_val); }
int32_t check_val_l(int32_t value, int32_t min, int32_t max, int32_t dflt_val) {
  return check_range(value, min, max, dflt_val);
}
uint32_t check_val_lu(uint32_t value, uint32_t min, uint32_t max, uint32_t dflt_val) {
  return check_range(value, min, max, dflt_val);
}
float check_val_f(float value, float min, float max, float dflt_val) { return check_range(value, min, max, dflt_val); }
double check_val_d(double value, double min, double max, double dflt_val) {
  return check_range(value, min, max, dflt_val);
}

// Only fractions of 0.99 or more step away from zero: 2.995 gives 3, and 2.5 gives 2.
double round_dwn(double value) { return step_away(value, 0.99, true); }

// The test is strictly greater, so halves go toward zero: 2.5 gives 2, 2.6 gives 3 and -2.6 gives
// -3.
double round(double value) { return step_away(value, 0.5, false); }

double round_fraction(double value) {
  double i = 0.0;
  if (std::modf(value, &i) == 0.0) return value;
  return step_away(value, 0.5, false);
}

int get_int(double value) { return platform::TruncateToInt32(step_away(value, 0.98, true)); }

// Rounds to the nearest 1/roundval: with roundval 4, 2.3 gives d = 9.2, which rounds to 9 and
// returns 2.25. NaN, infinities and products beyond 1e9 in magnitude come back unchanged, so the
// platform rounding only sees products within that range.
double RoundFraction(double value, int roundval) {
  if (roundval == 0) return value;
  const double d = value * roundval;
  if (!(std::fabs(d) <= 1e9)) return value;
  return platform::RoundRealToNearestInteger(d) / static_cast<double>(roundval);
}

// Only the fraction goes through the 32-bit platform rounding, which gives -1, 0 or 1 for it; that
// step is then added to the 64-bit whole part. For 3.7 the whole part is 3 and the step is 1,
// giving 4. Whole parts at or beyond the 64-bit range saturate, and NaN gives 0.
int64_t RoundRealToNearest64Integer(double x) {
  if (std::isnan(x)) return 0;
  double i = 0.0;
  const double f = std::modf(x, &i);
  // 2^63 is the first double outside the 64-bit range.
  if (i >= 9223372036854775808.0) return INT64_MAX;
  if (i < -9223372036854775808.0) return INT64_MIN;
  const int64_t whole = static_cast<int64_t>(i);
  const int32_t step = platform::RoundRealToNearestInteger(f);
  if (step > 0 && whole == INT64_MAX) return INT64_MAX;
  if (step < 0 && whole == INT64_MIN) return INT64_MIN;
  return whole + step;
}

// Each 32-bit half is exact in a double, and so is high times 2^32, so the value is rounded only
// once, at the final addition.
double UI64_2dbl(uint64_t value) {
  const auto low = static_cast<uint32_t>(value);
  const auto high = static_cast<uint32_t>(value >> 32);
  return static_cast<double>(low) + static_cast<double>(high) * 4294967296.0;
}

double I64_2dbl(int64_t value) { return static_cast<double>(value); }

// Returns the first space, TAB or Ctrl-Z, or the terminating NUL when there is none.
char* find_space(char* ptr) {
  if (ptr == nullptr) return nullptr;
  while (*ptr != '\0' && *ptr != '\t' && *ptr != '\x1a' && *ptr != ' ') ++ptr;
  return ptr;
}

// An exact match is tried first. Failing that, each position is compared case-blind over the
// substring's length. An empty substring matches at the start.
char* strIstr(const char* String_to_Search, const char* Substring_to_Find) {
  if (String_to_Search == nullptr || Substring_to_Find == nullptr) return nullptr;
  if (const char* exact = std::strstr(String_to_Search, Substring_to_Find)) {
    return const_cast<char*>(exact);
  }
  const std::size_t n = std::strlen(Substring_to_Find);
  const std::size_t len = std::strlen(String_to_Search);
  for (std::size_t pos = 0; pos + n <= len; ++pos) {
    if (platform::StrNICmp(String_to_Search + pos, Substring_to_Find, n) == 0) {
      return const_cast<char*>(String_to_Search + pos);
    }
  }
  return nullptr;
}

// The digits are built right to left, with the delimiter before each group of three: 1234567 gives
// "1,234,567" and -1000 gives "-1,000". A NUL delimiter means ','. result must hold the text and
// its NUL, which are copied together.
char* IntToStringWithDelimiter(int64_t x, char* result, char delimiter) {
  if (result == nullptr) return nullptr;
  if (delimiter == '\0') delimiter = ',';
  // The magnitude, INT64_MIN included, as an unsigned value.
  uint64_t m = x < 0 ? 0 - static_cast<uint64_t>(x) : static_cast<uint64_t>(x);
  char text[kIntWithDelimiterSize];
  char* p = text + sizeof text;
  *--p = '\0';
  int digits = 0;
  do {
    if (digits > 0 && digits % 3 == 0) *--p = delimiter;
    *--p = static_cast<char>('0' + m % 10);
    m /= 10;
    ++digits;
  } while (m != 0);
  if (x < 0) *--p = '-';
  std::memcpy(result, p, static_cast<std::size_t>(text + sizeof text - p));
  return result;
}

char* MyDateStr() {
  // "MM-DD-YYYY" -> "YYYY-MM-DD"
  char* s = platform::DateStr();
  // t is built first because its bytes are read from s. The result then overwrites DateStr's text
  // and is returned in its place.
  const char t[] = {s[6], s[7], s[8], s[9], '-', s[0], s[1], '-', s[3], s[4], '\0'};
  std::memcpy(s, t, sizeof t);
  return s;
}

char* MyDateStr1() {
  // "MM-DD-YYYY" -> "YY/MM/DD"
  char* s = platform::DateStr();
  const char t[] = {s[8], s[9], '/', s[0], s[1], '/', s[3], s[4], '\0'};
  std::memcpy(s, t, sizeof t);
  return s;
}

char* MyDateStr2() {
  // "MM-DD-YYYY" -> "YYMMDD"
  char* s = platform::DateStr();
  const char t[] = {s[8], s[9], s[0], s[1], s[3], s[4], '\0'};
  std::memcpy(s, t, sizeof t);
  return s;
}

char* MyTimeStr() {
  // "HH:MM:SS" -> "HHMMSS"
  char* s = platform::TimeStr();
  const char t[] = {s[0], s[1], s[3], s[4], s[6], s[7], '\0'};
  std::memcpy(s, t, sizeof t);
  return s;
}

// Gives the smallest power of two at or above value: 0 and 1 give 1, and 5 gives 8. Values above
// 0x80000000 give 0, as the next power would not fit in 32 bits.
int NextPowerOfTwo(unsigned int value) {
  if (value > 0x80000000u) return 0;
  uint32_t p = 1;
  while (p < value) p <<= 1;
  return static_cast<int>(p);
}

// Gives the bits needed to index the points, capped at 32: 1 gives 0, while both 5 and 8 give 3.
int get_bits_no(unsigned int points) {
  int k = 0;
  while (k < 32 && (uint64_t{1} << k) < points) ++k;
  return k;
}

double QWTimer() { return platform::Timer(); }

void QWDelay(double no_of_seconds) { platform::Delay(no_of_seconds); }

}  // namespace util

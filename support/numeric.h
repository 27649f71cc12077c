// Numeric, string and time helpers of the support library: clamps and range
// checks, rounding rules, 64-bit to double conversions, two string scanners,
// grouped number text, short date and time stamps, powers of two, and the
// library's clock and wait.
//
// A long of this library is 32 bits in every build (int32_t / uint32_t), a
// long long 64 bits. Everything lives in the namespace util; in particular
// util::round is the library's own rounding rule and never the C library's.
#pragma once

#include <cstdint>

namespace util {

// Clamps into the interval spanned by low and high, which may come in either
// order: the smaller bound when x is below it, the larger when x is above it,
// else x.
int16_t lims(int16_t x, int16_t low, int16_t high);
uint16_t limsu(uint16_t x, uint16_t low, uint16_t high);
int lim(int x, int low, int high);
int32_t liml(int32_t x, int32_t low, int32_t high);
uint32_t limlu(uint32_t x, uint32_t low, uint32_t high);
int64_t liml64(int64_t x, int64_t low, int64_t high);
uint64_t liml64u(uint64_t x, uint64_t low, uint64_t high);

// Floating clamps without reordering the bounds: g := value when value > min,
// else min; the result is g when max > g, else max. So min above max always
// gives max; a NaN value gives min (max when max is not above min); a NaN max
// gives NaN; a NaN min makes g NaN, and the result is then max.
float limf(float value, float min, float max);
double limd(double value, double min, double max);

// Range checks: dflt_val when value > max or value < min, else value. The
// bounds are not reordered (min above max gives dflt_val for every value); a
// NaN value is returned as it is.
int check_val_i(int value, int min, int max, int dflt_val);
int32_t check_val_l(int32_t value, int32_t min, int32_t max, int32_t dflt_val);
uint32_t check_val_lu(uint32_t value, uint32_t min, uint32_t max, uint32_t dflt_val);
float check_val_f(float value, float min, float max, float dflt_val);
double check_val_d(double value, double min, double max, double dflt_val);

// Rounding rules. The argument is split into its whole part i and fraction f
// (both with its sign); "one step away from zero" goes in the direction of
// the sign of i, or of f when i is 0.
//
// round_dwn: i one step away from zero when |f| >= 0.99, else i
//   (2.995 -> 3, 2.98 -> 2, -2.995 -> -3).
double round_dwn(double value);
// round: i one step away from zero when |f| > 0.5, else i; the nearest whole
//   number with exact halves toward zero (2.5 -> 2, 2.51 -> 3, -2.5 -> -2).
double round(double value);
// round_fraction: the same result as round; a whole value comes back as it is.
double round_fraction(double value);
// get_int: as round_dwn with the threshold 0.98, as an int (2.98 -> 3,
//   2.97 -> 2); saturates outside the int range, NaN gives 0.
int get_int(double value);
// RoundFraction: value rounded to a multiple of 1/roundval: d := value *
//   roundval; the nearest integer to d (exact halves to even), divided by
//   roundval in double. The value comes back unchanged when |d| > 1e9 (the
//   integer would leave the 32-bit range), when d is not a number, or when
//   roundval is 0.
double RoundFraction(double value, int roundval);
// RoundRealToNearest64Integer: i as a 64-bit integer plus the rounded f
//   (exact halves to even, so +-0.5 adds nothing). Saturates outside the
//   64-bit range; NaN gives 0.
int64_t RoundRealToNearest64Integer(double x);

// The nearest double to a 64-bit value.
double UI64_2dbl(uint64_t value);
double I64_2dbl(int64_t value);

// Pointer to the first character that is NUL, TAB, Ctrl-Z (0x1A) or space;
// null for a null pointer.
char* find_space(char* ptr);

// The first exact match of Substring_to_Find anywhere in String_to_Search; if
// there is none, the first position whose next strlen(Substring_to_Find)
// characters equal it without regard to ASCII case; else null.
char* strIstr(const char* String_to_Search, const char* Substring_to_Find);

// Writes the decimal text of x into result with the digits grouped by three
// from the right, delimiter between the groups (',' when delimiter is 0), "-"
// before a negative value: 1000000 -> "1,000,000", 0 -> "0". result must hold
// kIntWithDelimiterSize bytes. Returns result; null when result is null.
inline constexpr int kIntWithDelimiterSize = 27;
char* IntToStringWithDelimiter(int64_t x, char* result, char delimiter);

// Date and time stamps from the run time's DateStr/TimeStr texts, written over
// the run time's own text and valid until its next DateStr or TimeStr call:
// MyDateStr "YYYY-MM-DD", MyDateStr1 "YY/MM/DD", MyDateStr2 "YYMMDD",
// MyTimeStr "HHMMSS".
char* MyDateStr();
char* MyDateStr1();
char* MyDateStr2();
char* MyTimeStr();

// The smallest power of two not below value; 1 for 0 and 1. 2^31 (for values
// above 2^30) does not fit an int and comes back as its bit pattern,
// INT32_MIN; values above 2^31 have no 32-bit answer and give 0.
int NextPowerOfTwo(unsigned int value);

// The smallest k with 2^k >= points; 0 for 0 and 1 (1024 -> 10, 1025 -> 11).
// Values above 2^31 give 32.
int get_bits_no(unsigned int points);

// Seconds since an arbitrary start (the run time's monotonic Timer).
double QWTimer();
// Waits no_of_seconds (the run time's Delay); negative or NaN waits nothing.
void QWDelay(double no_of_seconds);

}  // namespace util

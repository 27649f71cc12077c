/*
 * Checks the numeric, string, time-stamp and clock helpers from support/numeric.h against tables
 * of inputs and expected outputs. Most tables are parameterised gtest suites whose rows are named
 * by testing_support::ByRow. Each row struct has a PrintTo overload, so a failing row is shown by
 * its input rather than as raw bytes. The stamp tests pin the run time's clock with
 * FixedTimeScope, and the wait test runs on a virtual clock, so no result depends on the real
 * time.
 */
#include "support/numeric.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "platform/runtime/clock.h"
#include "platform/runtime/datetime.h"
#include "tests/support/case_names.h"

namespace {

// Quiet NaNs of both widths for rows and checks that need a non-number. NaN never compares equal,
// so NaN results are tested with std::isnan rather than EXPECT_EQ.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const float kNaNf = std::numeric_limits<float>::quiet_NaN();

// ---- clamps with bounds in either order ----

struct ClampCase {
  // One row: x is clamped between low and high, and expected is the result for either order of the
  // bounds. Every value fits int16_t, so the same row can be fed to every width.
  int64_t x, low, high, expected;
};

// Gives the row's gtest name, such as 5_in_10_0 for the first row.
void PrintTo(const ClampCase& c, std::ostream* os) { *os << c.x << "_in_" << c.low << "_" << c.high; }

class IntegerClamps : public ::testing::TestWithParam<ClampCase> {};

// Every integer clamp gets the same table (values fit every type's range),
// with both orders of the bounds.
TEST_P(IntegerClamps, ClampIntoTheSpanOfBothBounds) {
  const ClampCase c = GetParam();
  // Each row runs twice, once with the bounds swapped. This shows that the clamps treat the two
  // bounds as a span and never assume low <= high: 5 in 10..0 and 5 in 0..10 must both give 5.
  for (const bool swapped : {false, true}) {
    const int64_t lo = swapped ? c.high : c.low;
    const int64_t hi = swapped ? c.low : c.high;
    SCOPED_TRACE(::testing::Message() << c.x << " in " << lo << ".." << hi);
    EXPECT_EQ(util::lims(int16_t(c.x), int16_t(lo), int16_t(hi)), c.expected);
    EXPECT_EQ(util::lim(int(c.x), int(lo), int(hi)), c.expected);
    EXPECT_EQ(util::liml(int32_t(c.x), int32_t(lo), int32_t(hi)), c.expected);
    EXPECT_EQ(util::liml64(c.x, lo, hi), c.expected);
    // The unsigned clamps only get rows with no negative number. Casting -3 to uint16_t would
    // produce a large value, and the expected result would no longer hold.
    if (c.x >= 0 && lo >= 0 && hi >= 0) {
      EXPECT_EQ(util::limsu(uint16_t(c.x), uint16_t(lo), uint16_t(hi)), uint16_t(c.expected));
      EXPECT_EQ(util::limlu(uint32_t(c.x), uint32_t(lo), uint32_t(hi)), uint32_t(c.expected));
      EXPECT_EQ(util::liml64u(uint64_t(c.x), uint64_t(lo), uint64_t(hi)), uint64_t(c.expected));
    }
  }
}

// The rows cover a value inside, below and above the span, values on each bound, a one-point span
// (3 in 7..7 gives 7) and spans made only of negatives.
INSTANTIATE_TEST_SUITE_P(Table, IntegerClamps,
                         ::testing::Values(ClampCase{5, 10, 0, 5}, ClampCase{-3, 10, 0, 0}, ClampCase{12, 10, 0, 10},
                                           ClampCase{0, 0, 10, 0}, ClampCase{10, 0, 10, 10}, ClampCase{7, 7, 7, 7},
                                           ClampCase{3, 7, 7, 7}, ClampCase{-20, -10, -5, -10},
                                           ClampCase{-1, -10, -5, -5}),
                         testing_support::ByRow());

// Values at the ends of each type's range check that each clamp works in its own type without sign
// changes or overflow. INT32_MIN in INT32_MAX..-1 gives -1, and UINT64_MAX in 1..UINT64_MAX-1
// gives UINT64_MAX-1.
TEST(IntegerClamps, UseTheTypesOwnSignednessAndFullRange) {
  // 0xFFFF is the largest unsigned short, not -1.
  EXPECT_EQ(util::limsu(0xFFFF, 0, 0x8000), 0x8000);
  EXPECT_EQ(util::lims(int16_t(-1), 0, 0x7FFF), 0);
  EXPECT_EQ(util::limlu(0xFFFFFFFFu, 0x10u, 0x80000000u), 0x80000000u);
  EXPECT_EQ(util::liml(INT32_MIN, INT32_MAX, -1), -1);
  EXPECT_EQ(util::liml64(INT64_MAX, INT64_MIN, 0), 0);
  EXPECT_EQ(util::liml64u(UINT64_MAX, 1, UINT64_MAX - 1), UINT64_MAX - 1);
}

// Unlike the integer rows, min and max are passed in the order written and never swapped.
struct FloatClampCase {
  double value, min, max, expected;  // NaN expected: the result is NaN
};

void PrintTo(const FloatClampCase& c, std::ostream* os) { *os << c.value << "_in_" << c.min << "_" << c.max; }

class FloatClamps : public ::testing::TestWithParam<FloatClampCase> {};

TEST_P(FloatClamps, CompareAsWrittenWithoutReordering) {
  const FloatClampCase c = GetParam();
  // The float clamp gets the same row with each value narrowed first, so the double and float
  // clamps must agree on out-of-order bounds and on NaN.
  const double d = util::limd(c.value, c.min, c.max);
  const float f = util::limf(float(c.value), float(c.min), float(c.max));
  if (std::isnan(c.expected)) {
    EXPECT_TRUE(std::isnan(d)) << d;
    EXPECT_TRUE(std::isnan(f)) << f;
  } else {
    EXPECT_EQ(d, c.expected);
    EXPECT_EQ(f, float(c.expected));
  }
}

// The rows pin the cases a plain min/max pair leaves open. With min 10 and max 0, every value
// gives 0, the max. A NaN value gives min for 0..10. A NaN max gives NaN, and a NaN min gives max.
INSTANTIATE_TEST_SUITE_P(
    Table, FloatClamps,
    ::testing::Values(FloatClampCase{5, 0, 10, 5}, FloatClampCase{-1, 0, 10, 0}, FloatClampCase{11, 0, 10, 10},
                      // min above max always gives max
                      FloatClampCase{5, 10, 0, 0}, FloatClampCase{-5, 10, 0, 0}, FloatClampCase{50, 10, 0, 0},
                      // a NaN value gives min, or max when max is not above min
                      FloatClampCase{kNaN, 0, 10, 0}, FloatClampCase{kNaN, 10, 0, 0}, FloatClampCase{kNaN, 3, 3, 3},
                      // a NaN max gives NaN; a NaN min gives max
                      FloatClampCase{5, 0, kNaN, kNaN}, FloatClampCase{5, kNaN, 10, 10},
                      FloatClampCase{kNaN, kNaN, kNaN, kNaN}),
    testing_support::ByRow());

TEST(FloatClamps, KeepTheFloatWidth) {
  // 0.1f widened differs from 0.1: the float clamp must not go through double.
  EXPECT_EQ(util::limf(0.1f, 0.0f, 1.0f), 0.1f);
  // A NaN max gives NaN for the float clamp as well, the same as in the double row.
  EXPECT_TRUE(std::isnan(util::limf(1.0f, 0.0f, kNaNf)));
}

// ---- range checks ----

TEST(RangeChecks, GiveTheDefaultOutsideTheBoundsAsGiven) {
  // The check_val_* functions do not clamp. A value inside the bounds, the bounds included, comes
  // back unchanged, and any other value gives the default: 11 in 0..10 gives 3, while 10 gives 10.
  EXPECT_EQ(util::check_val_i(11, 0, 10, 3), 3);
  EXPECT_EQ(util::check_val_i(10, 0, 10, 3), 10);
  EXPECT_EQ(util::check_val_i(0, 0, 10, 3), 0);
  EXPECT_EQ(util::check_val_i(-1, 0, 10, 3), 3);
  EXPECT_EQ(util::check_val_i(5, 10, 0, 3), 3);  // not reordered
  EXPECT_EQ(util::check_val_l(INT32_MIN, -5, 5, 1), 1);
  // The value is taken as unsigned. Read as -1 it would lie inside 0..0x7FFFFFFF; as 0xFFFFFFFF it
  // lies outside and gives the default 9.
  EXPECT_EQ(util::check_val_lu(0xFFFFFFFFu, 0, 0x7FFFFFFFu, 9u), 9u);
  EXPECT_EQ(util::check_val_lu(5u, 10u, 0u, 9u), 9u);
  EXPECT_EQ(util::check_val_f(0.5f, 0.0f, 1.0f, 7.0f), 0.5f);
  EXPECT_EQ(util::check_val_f(1.5f, 0.0f, 1.0f, 7.0f), 7.0f);
  EXPECT_EQ(util::check_val_d(-0.5, 0.0, 1.0, 7.0), 7.0);
  EXPECT_EQ(util::check_val_d(0.5, 1.0, 0.0, 7.0), 7.0);
  // A NaN value is not replaced by the default; it comes back as NaN.
  EXPECT_TRUE(std::isnan(util::check_val_d(kNaN, 0.0, 1.0, 7.0)));
  EXPECT_TRUE(std::isnan(util::check_val_f(kNaNf, 0.0f, 1.0f, 7.0f)));
}

// ---- rounding ----

struct RoundCase {
  // Expected results of round_dwn, round (which round_fraction shares) and get_int for one input.
  // get_int's result is stored as a double and cast to int when compared.
  double in, round_dwn, round, get_int;
};

void PrintTo(const RoundCase& c, std::ostream* os) { *os << c.in; }

class RoundingRules : public ::testing::TestWithParam<RoundCase> {};

TEST_P(RoundingRules, StepAwayFromZeroPastTheirThresholds) {
  const RoundCase c = GetParam();
  EXPECT_EQ(util::round_dwn(c.in), c.round_dwn) << c.in;
  EXPECT_EQ(util::round(c.in), c.round) << c.in;
  EXPECT_EQ(util::round_fraction(c.in), c.round) << c.in;
  EXPECT_EQ(util::get_int(c.in), static_cast<int>(c.get_int)) << c.in;
}

// The rows put each function's step to the next whole number at a different place. For 2.97, round
// gives 3 while round_dwn and get_int give 2. For 2.98, get_int also gives 3. Only 2.995 brings
// round_dwn to 3. Exact halves (2.5, -2.5) stay at 2 and -2 everywhere, while 2.51 becomes 3 only
// through round. Negative inputs mirror the positive ones.
INSTANTIATE_TEST_SUITE_P(Table, RoundingRules,
                         ::testing::Values(RoundCase{2.995, 3, 3, 3}, RoundCase{2.98, 2, 3, 3},
                                           RoundCase{2.97, 2, 3, 2}, RoundCase{-2.995, -3, -3, -3},
                                           RoundCase{0.995, 1, 1, 1}, RoundCase{-0.995, -1, -1, -1},
                                           RoundCase{0.5, 0, 0, 0}, RoundCase{2.5, 2, 2, 2}, RoundCase{2.51, 2, 3, 2},
                                           RoundCase{-2.5, -2, -2, -2}, RoundCase{-2.51, -2, -3, -2},
                                           RoundCase{-2.3, -2, -2, -2}, RoundCase{-2.7, -2, -3, -2},
                                           RoundCase{-0.7, -0.0, -1, 0}, RoundCase{4.0, 4, 4, 4},
                                           RoundCase{0.0, 0, 0, 0}),
                         testing_support::ByRow());

TEST(RoundingRules, LibraryRoundDoesNotReplaceTheCLibrarys) {
  // The C library rounds halves away from zero; ours toward zero.
  EXPECT_EQ(std::round(2.5), 3.0);
  // The global ::round must still be the C library's, so util::round must not shadow or redefine
  // it.
  EXPECT_EQ(::round(2.5), 3.0);
  EXPECT_EQ(util::round(2.5), 2.0);
}

// round_fraction returns whole values unchanged, even huge ones. round passes NaN through. get_int
// saturates at the int32 limits and gives 0 for NaN.
TEST(RoundingRules, WholeValuesAndNonFiniteInputs) {
  EXPECT_EQ(util::round_fraction(-7.0), -7.0);
  EXPECT_EQ(util::round_fraction(1e300), 1e300);
  EXPECT_TRUE(std::isnan(util::round(kNaN)));
  EXPECT_EQ(util::get_int(1e12), INT32_MAX);
  EXPECT_EQ(util::get_int(-1e12), INT32_MIN);
  EXPECT_EQ(util::get_int(kNaN), 0);
}

TEST(RoundFraction, RoundsToTheGridOfTheRoundValue) {
  // RoundFraction(d, n) rounds d to a multiple of 1/n: with n = 1000, 0.12345 gives 0.123 and
  // 0.1236 gives 0.124. EXPECT_DOUBLE_EQ allows for the error of dividing back by n.
  EXPECT_DOUBLE_EQ(util::RoundFraction(0.12345, 1000), 0.123);
  EXPECT_DOUBLE_EQ(util::RoundFraction(0.1236, 1000), 0.124);
  EXPECT_DOUBLE_EQ(util::RoundFraction(-0.1236, 1000), -0.124);
  EXPECT_EQ(util::RoundFraction(0.165, 100), 0.16);  // 16.5 exactly: to even
  EXPECT_EQ(util::RoundFraction(0.125, 100), 0.12);  // an exact half goes to even
  EXPECT_EQ(util::RoundFraction(0.375, 100), 0.38);
  EXPECT_EQ(util::RoundFraction(1e9 / 1000, 1000), 1e6);  // |d| = 1e9 still rounds
}

// A product d * n of 2e9 in magnitude comes back untouched. A product of 1e9 in the previous test
// still rounds, so the cut-off lies between the two.
TEST(RoundFraction, LeavesProductsBeyondTheIntegerRangeUnchanged) {
  EXPECT_EQ(util::RoundFraction(2e6, 1000), 2e6);
  EXPECT_EQ(util::RoundFraction(2000000.1234567, 1000), 2000000.1234567);
  // Negative products too: -2e9 would overflow the 32-bit rounding.
  EXPECT_EQ(util::RoundFraction(-2000000.1234567, 1000), -2000000.1234567);
  EXPECT_EQ(util::RoundFraction(-1e300, 100), -1e300);
  EXPECT_TRUE(std::isnan(util::RoundFraction(kNaN, 100)));
  // A round value of 0 leaves the input unchanged.
  EXPECT_EQ(util::RoundFraction(0.12345, 0), 0.12345);
}

TEST(RoundRealToNearest64Integer, AddsTheRoundedFractionToTheWholePart) {
  // Only the fraction is rounded, so values beyond 2^32 keep full precision: 4294967296.75 gives
  // 4294967297. Exact halves go toward zero for both 2.5 and 3.5. Results saturate at the int64
  // limits, and NaN gives 0.
  EXPECT_EQ(util::RoundRealToNearest64Integer(4294967296.0 + 0.75), INT64_C(4294967297));
  EXPECT_EQ(util::RoundRealToNearest64Integer(-4294967296.0 - 0.75), -INT64_C(4294967297));
  EXPECT_EQ(util::RoundRealToNearest64Integer(2.5), 2);
  EXPECT_EQ(util::RoundRealToNearest64Integer(3.5), 3);  // +-0.5 rounds to 0
  EXPECT_EQ(util::RoundRealToNearest64Integer(2.51), 3);
  EXPECT_EQ(util::RoundRealToNearest64Integer(1e19), INT64_MAX);
  EXPECT_EQ(util::RoundRealToNearest64Integer(-1e19), INT64_MIN);
  EXPECT_EQ(util::RoundRealToNearest64Integer(kNaN), 0);
}

// ---- 64-bit to double ----

TEST(SixtyFourBitToDouble, GivesTheNearestDouble) {
  // The values are ones where a conversion split into 32-bit halves could go wrong: both int32
  // limits, a value above 2^32, 2^53 + 1 (which no double holds exactly) and the int64 limits.
  // Each result must equal static_cast, which means the same rounding.
  const int64_t signed_values[] = {0,
                                   1,
                                   -1,
                                   INT32_MAX,
                                   INT32_MIN,
                                   INT64_C(0x7FFFFFFF) * 3 + 5,
                                   INT64_C(9007199254740993),
                                   -INT64_C(9007199254740993),
                                   INT64_MAX,
                                   INT64_MIN};
  for (const int64_t v : signed_values) EXPECT_EQ(util::I64_2dbl(v), static_cast<double>(v)) << v;
  const uint64_t unsigned_values[] = {0, 1, UINT32_MAX, UINT64_C(0x100000000), UINT64_C(9007199254740993), UINT64_MAX};
  for (const uint64_t v : unsigned_values) {
    EXPECT_EQ(util::UI64_2dbl(v), static_cast<double>(v)) << v;
  }
}

// ---- strings ----

TEST(FindSpace, StopsAtNulTabCtrlZOrSpace) {
  // find_space returns the first space, tab or Ctrl-Z byte. If none of these is found, it returns
  // the terminating NUL. A newline does not stop it, and a null argument gives null.
  char text[] = "abc def";
  EXPECT_EQ(util::find_space(text), text + 3);
  char tab[] = "ab\tc";
  EXPECT_EQ(util::find_space(tab), tab + 2);
  char ctrlz[] = "a\x1a";
  EXPECT_EQ(util::find_space(ctrlz), ctrlz + 1);
  char none[] = "abc";
  EXPECT_EQ(util::find_space(none), none + 3);
  char newline[] = "a\nb";
  EXPECT_EQ(util::find_space(newline), newline + 3);  // a line end is not a space
  EXPECT_EQ(util::find_space(nullptr), nullptr);
}

TEST(StrIstr, PrefersAnExactMatchAnywhere) {
  const char* text = "Abc abc";
  // An exact-case match is taken first, wherever it is. "abc" finds offset 4 even though "Abc" at
  // offset 0 matches without case. "ABC" has no exact match, so it falls back to offset 0.
  EXPECT_EQ(util::strIstr(text, "abc"), text + 4);
  EXPECT_EQ(util::strIstr(text, "ABC"), text);
  EXPECT_EQ(util::strIstr(text, "c A"), text + 2);
  EXPECT_EQ(util::strIstr(text, "abcd"), nullptr);
  EXPECT_EQ(util::strIstr("ab", "abc"), nullptr);
  // An empty needle gives the text itself. A needle longer than the text, or a null text, gives
  // null.
  EXPECT_EQ(util::strIstr(text, ""), text);
  EXPECT_EQ(util::strIstr(nullptr, "a"), nullptr);
  // Case folding is ASCII only: other bytes must match exactly.
  EXPECT_EQ(util::strIstr("\xc4x", "\xe4X"), nullptr);
}

struct GroupCase {
  int64_t x;
  char delimiter;
  const char* expected;
};

void PrintTo(const GroupCase& c, std::ostream* os) { *os << c.expected; }

class IntToStringWithDelimiter : public ::testing::TestWithParam<GroupCase> {};

TEST_P(IntToStringWithDelimiter, GroupsDigitsByThree) {
  const GroupCase c = GetParam();
  // The buffer has exactly kIntWithDelimiterSize bytes and is filled with '#' first, so a missing
  // terminator would show in EXPECT_STREQ.
  char result[util::kIntWithDelimiterSize];
  std::memset(result, '#', sizeof result);
  EXPECT_EQ(util::IntToStringWithDelimiter(c.x, result, c.delimiter), result);
  EXPECT_STREQ(result, c.expected);
}

// A delimiter of 0 gives commas. The INT64_MIN row needs a sign, 19 digits and six separators, so
// it checks that the buffer size covers the longest value. It also checks that the most negative
// value, whose negation overflows, still prints.
INSTANTIATE_TEST_SUITE_P(Table, IntToStringWithDelimiter,
                         ::testing::Values(GroupCase{1000000, 0, "1,000,000"}, GroupCase{1000000, '.', "1.000.000"},
                                           GroupCase{-1000, 0, "-1,000"}, GroupCase{999, 0, "999"},
                                           GroupCase{1005, 0, "1,005"}, GroupCase{0, 0, "0"}, GroupCase{-7, 0, "-7"},
                                           GroupCase{100000, '\'', "100'000"},
                                           GroupCase{INT64_MAX, 0, "9,223,372,036,854,775,807"},
                                           GroupCase{INT64_MIN, 0, "-9,223,372,036,854,775,808"}),
                         testing_support::ByRow());

// A null result buffer makes the function return null.
TEST(IntToStringWithDelimiter, NullResult) { EXPECT_EQ(util::IntToStringWithDelimiter(5, nullptr, 0), nullptr); }

// ---- stamps under a fixed time ----

TEST(Stamps, ArePickedFromTheRunTimeTexts) {
  // The scope pins the run time's clock to one instant, so each stamp is built from known fields.
  platform::datetime::FixedTimeScope fixed({2026, 3, 7, 9, 5, 2});
  EXPECT_STREQ(util::MyDateStr(), "2026-03-07");
  EXPECT_STREQ(util::MyDateStr1(), "26/03/07");
  EXPECT_STREQ(util::MyDateStr2(), "260307");
  EXPECT_STREQ(util::MyTimeStr(), "090502");
  // Each stamp is written over the run time's own text.
  char* stamp = util::MyDateStr();
  // This compare calls DateStr again, which refills the shared buffer in its own month-day-year
  // order. The stamp read afterwards therefore shows that text: a caller must copy a stamp before
  // calling the run time again.
  EXPECT_EQ(stamp, platform::DateStr());
  EXPECT_STREQ(stamp, "03-07-2026");
}

// The last second of a year puts the month, day, hour, minute and second fields at their largest
// values.
TEST(Stamps, DecemberLastSecond) {
  platform::datetime::FixedTimeScope fixed({1999, 12, 31, 23, 59, 59});
  EXPECT_STREQ(util::MyDateStr(), "1999-12-31");
  EXPECT_STREQ(util::MyDateStr1(), "99/12/31");
  EXPECT_STREQ(util::MyDateStr2(), "991231");
  EXPECT_STREQ(util::MyTimeStr(), "235959");
}

// ---- powers of two ----

struct PowerCase {
  // Expected NextPowerOfTwo as an int, and get_bits_no as that power's exponent: 5 gives 8 and 3.
  unsigned int in;
  int next_power;
  int bits;
};

void PrintTo(const PowerCase& c, std::ostream* os) { *os << c.in; }

class PowersOfTwo : public ::testing::TestWithParam<PowerCase> {};

TEST_P(PowersOfTwo, SmallestPowerNotBelow) {
  const PowerCase c = GetParam();
  EXPECT_EQ(util::NextPowerOfTwo(c.in), c.next_power) << c.in;
  EXPECT_EQ(util::get_bits_no(c.in), c.bits) << c.in;
}

// Above 2^30 the int result overflows: 2^31 comes back as INT32_MIN, and any input above 2^31
// gives 0, while get_bits_no gives 32.
INSTANTIATE_TEST_SUITE_P(Table, PowersOfTwo,
                         ::testing::Values(PowerCase{0, 1, 0}, PowerCase{1, 1, 0}, PowerCase{2, 2, 1},
                                           PowerCase{3, 4, 2}, PowerCase{4, 4, 2}, PowerCase{5, 8, 3},
                                           PowerCase{1024, 1024, 10}, PowerCase{1025, 2048, 11},
                                           PowerCase{0x40000000u, 0x40000000, 30},
                                           PowerCase{0x40000001u, INT32_MIN, 31},  // 2^31 as its bit pattern
                                           PowerCase{0x80000000u, INT32_MIN, 31}, PowerCase{0x80000001u, 0, 32},
                                           PowerCase{0xFFFFFFFFu, 0, 32}),
                         testing_support::ByRow());

// ---- clock and wait ----

TEST(QWDelay, WaitsOnTheVirtualClock) {
  // The test expects QWTimer and QWDelay to run on the virtual clock inside this scope, so a
  // 120-second delay moves the timer by exactly 120 seconds without blocking. reset_virtual(0)
  // fixes the starting point.
  platform::clock::VirtualScope scope;
  platform::clock::reset_virtual(0);
  const double t0 = util::QWTimer();
  util::QWDelay(0.010);
  EXPECT_NEAR(util::QWTimer() - t0, 0.010, 1e-12);
  util::QWDelay(120.0);
  EXPECT_NEAR(util::QWTimer() - t0, 120.010, 1e-9);
  // Negative and NaN delays leave the clock where it was.
  util::QWDelay(-1.0);
  util::QWDelay(kNaN);
  EXPECT_NEAR(util::QWTimer() - t0, 120.010, 1e-9);
}

}  // namespace

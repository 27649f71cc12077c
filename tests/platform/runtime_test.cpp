/*
 * Checks the platform run time's numeric helpers against fixed tables: rounding a double to int32
 * with halves going to even and saturation at the int32 limits, truncation toward zero, and the
 * same results under every floating-point rounding mode. It also checks run bounds that must
 * refuse any offset plus length that wraps or runs past the end, and the clock. One parameterized
 * table drives both rounding tests. The clock tests rely on VirtualScope turning the virtual clock
 * on and, when it leaves scope, setting back whichever mode was there before.
 */
#include <cfenv>
#include <cmath>
#include <limits>
#include <ostream>

#include <gtest/gtest.h>

#include "platform/runtime/clock.h"
#include "platform/runtime/ranges.h"
#include "platform/runtime/rounding.h"
#include "tests/support/case_names.h"

namespace {

// One table row: the input, the result expected from rounding to nearest with halves to even, and
// the result expected from truncation toward zero.
struct RoundCase {
  double in;
  int32_t rounded;
  int32_t truncated;
};
// Prints a row as its input value, so a failing case is named by the number it rounds.
void PrintTo(const RoundCase& c, std::ostream* os) { *os << c.in; }

class RoundingTable : public ::testing::TestWithParam<RoundCase> {};

TEST_P(RoundingTable, RoundsHalvesToEvenAndTruncatesTowardZero) {
  const RoundCase c = GetParam();
  EXPECT_EQ(platform::RoundRealToNearestInteger(c.in), c.rounded) << c.in;
  EXPECT_EQ(platform::TruncateToInt32(c.in), c.truncated) << c.in;
  // RoundInNearestMode is only checked while the current mode is round-to-nearest, and the
  // assertion stops the test before that check if it is not.
  ASSERT_TRUE(platform::RoundsToNearest());
  EXPECT_EQ(platform::RoundInNearestMode(c.in), c.rounded) << c.in;
}

// A host may run with another rounding mode: rounding stays to the nearest,
// halves to even, whatever the mode.
TEST_P(RoundingTable, RoundsTheSameUnderEveryRoundingMode) {
  const RoundCase c = GetParam();
  // The starting mode is saved so it can be set back after the loop and later tests run in the
  // mode they started with.
  const int before = std::fegetround();
  for (int mode : {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO, FE_TONEAREST}) {
    ASSERT_EQ(std::fesetround(mode), 0);
    EXPECT_EQ(platform::RoundRealToNearestInteger(c.in), c.rounded) << c.in << " in mode " << mode;
    EXPECT_EQ(platform::TruncateToInt32(c.in), c.truncated) << c.in << " in mode " << mode;
    // Only RoundsToNearest follows the mode, and it is true just for FE_TONEAREST; the two
    // conversions must give the same results in all four modes.
    EXPECT_EQ(platform::RoundsToNearest(), mode == FE_TONEAREST);
  }
  std::fesetround(before);
}

// NaN expects 0 from both conversions, and plus and minus infinity saturate to INT32_MAX and
// INT32_MIN.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Worked rows: 2.5 gives 2 and 3.5 gives 4 because halves go to even; 2147483646.9 rounds to
// INT32_MAX but truncates to 2147483646; -2147483647.5 rounds to the even -2147483648, which is
// INT32_MIN; 1e12 saturates both results.
INSTANTIATE_TEST_SUITE_P(
    Values, RoundingTable,
    ::testing::Values(RoundCase{0.0, 0, 0}, RoundCase{0.5, 0, 0}, RoundCase{1.5, 2, 1}, RoundCase{2.5, 2, 2},
                      RoundCase{-0.5, 0, 0}, RoundCase{-1.5, -2, -1}, RoundCase{-2.5, -2, -2},
                      RoundCase{2.4999999, 2, 2}, RoundCase{2.5000001, 3, 2}, RoundCase{-2.7, -3, -2},
                      // the multiplex word: 0.16 * 100000 is a hair below 16000
                      RoundCase{16000.5, 16000, 16000}, RoundCase{24000.5, 24000, 24000},
                      RoundCase{23999.5, 24000, 23999}, RoundCase{3.5, 4, 3}, RoundCase{-3.5, -4, -3},
                      // just below a half: adding 0.5 first would round up
                      RoundCase{0.49999999999999994, 0, 0}, RoundCase{-0.49999999999999994, 0, 0},
                      RoundCase{2147483646.5, 2147483646, 2147483646}, RoundCase{2147483646.9, INT32_MAX, 2147483646},
                      RoundCase{2147483647.0, INT32_MAX, INT32_MAX}, RoundCase{-2147483646.5, -2147483646, -2147483646},
                      RoundCase{-2147483647.0, -2147483647, -2147483647},
                      RoundCase{-2147483647.5, INT32_MIN, -2147483647}, RoundCase{2147483647.6, INT32_MAX, INT32_MAX},
                      RoundCase{1e12, INT32_MAX, INT32_MAX}, RoundCase{-2147483648.4, INT32_MIN, INT32_MIN},
                      RoundCase{-1e12, INT32_MIN, INT32_MIN}, RoundCase{kInf, INT32_MAX, INT32_MAX},
                      RoundCase{-kInf, INT32_MIN, INT32_MIN}, RoundCase{kNaN, 0, 0}),
    testing_support::ByRow());

// Runs checked against a size without their end: the rows whose end wraps
// past 2^64 or lies past 4 GB are the ones a check of offset + bytes > size
// lets through.
TEST(RunBounds, ARunIsInsideOnlyWhenItsEveryByteIs) {
  // k4G is the first byte past 4 GB, and kMax lets the sums in some rows wrap.
  constexpr uint64_t k4G = uint64_t{1} << 32, kMax = UINT64_MAX;
  struct Case {
    uint64_t offset, bytes, size;
    bool inside;
  } const cases[] = {
      {0, 4, 4, true},          {0, 0, 0, true},        {4, 0, 4, true},         {5, 0, 4, false},
      {1, 4, 4, false},         {0x3FFC, 4, 0x4000, true}, {0x4000, 4, 0x4000, false},
      {0xFFFFFFFC, 4, 0x4000, false},                   // wraps to 0 in 32 bits
      {kMax - 3, 8, 0x4000, false},                     // wraps to 4 in 64 bits
      {8, kMax - 3, 0x4000, false},                     // likewise, the other way round
      {0, kMax, kMax, true},    {1, kMax, kMax, false},
  };
  // A run fits when offset + bytes ≤ size without wrapping. So 0x3FFC + 4 ends exactly at 0x4000
  // and fits, and an empty run at 4 in size 4 fits. An empty run at 5 does not fit, and 0 + kMax
  // fits in kMax.
  for (const Case& c : cases) {
    EXPECT_EQ(platform::RunInside(c.offset, c.bytes, c.size), c.inside) << c.offset << " + " << c.bytes << " in " << c.size;
  }
  struct Below {
    uint64_t start, bytes;
    bool below;
  } const below[] = {
      {0xFFFFF000, 0x1000, true}, {0xFFFFF000, 0x1001, false}, {k4G, 0, true}, {k4G, 1, false},
      {kMax - 0xFFF, 0x2000, false},  // a page near the top of 64 bits, wrapping to below 4 GB
      {0x1000, kMax, false},
  };
  // The end must not pass 4 GB. 0xFFFFF000 + 0x1000 reaches exactly k4G and passes, one byte more
  // fails, and an empty run that starts at k4G still counts as below.
  for (const Below& c : below) {
    EXPECT_EQ(platform::RunBelow4G(c.start, c.bytes), c.below) << c.start << " + " << c.bytes;
  }
}

TEST(VirtualClock, DelayAdvancesVirtualTimeWithoutSleeping) {
  platform::clock::VirtualScope scope;
  platform::clock::reset_virtual(0);
  const double t0 = platform::Timer();
  // In virtual mode an hour's delay returns at once and moves the time by exactly 3600; negative
  // and NaN delays leave it unchanged.
  platform::Delay(3600.0);
  EXPECT_DOUBLE_EQ(platform::Timer() - t0, 3600.0);
  platform::Delay(-1.0);
  platform::Delay(std::nan(""));
  EXPECT_DOUBLE_EQ(platform::Timer() - t0, 3600.0);
  platform::clock::advance(0.25);
  EXPECT_DOUBLE_EQ(platform::Timer() - t0, 3600.25);
}

TEST(VirtualClock, ScopeRestoresTheRealClock) {
  const bool before = platform::clock::is_virtual();
  {
    platform::clock::VirtualScope scope;
    EXPECT_TRUE(platform::clock::is_virtual());
  }
  EXPECT_EQ(platform::clock::is_virtual(), before);
}

TEST(RealClock, IsMonotonicAndDelayWaits) {
  // Needs the real clock, so an earlier test that left the virtual clock on fails here. The check
  // is only a lower bound, since a real wait may overrun.
  ASSERT_FALSE(platform::clock::is_virtual());
  const double t0 = platform::Timer();
  platform::Delay(0.002);
  EXPECT_GE(platform::Timer() - t0, 0.002);
}

}  // namespace

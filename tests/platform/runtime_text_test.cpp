/*
 * Checks the run time's text helpers against tables of inputs. It covers reading int32, double and
 * hex values from text with saturation and without regard to the process locale, and formatting
 * numbers as printf does in the C locale. It covers case-blind comparison, bounded copy and case
 * changes that touch only ASCII letters, date and time texts, the platform code, and writing a
 * string to a stdio file. Each parameterized table prints a row by its quoted text, so empty and
 * whitespace inputs show clearly when a row fails.
 */
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "platform/runtime/datetime.h"
#include "platform/runtime/numtext.h"
#include "platform/runtime/strings.h"
#include "platform/runtime/system.h"
#include "platform/runtime/textfile.h"
#include "tests/support/case_names.h"

namespace {

// ---- number text ----

struct IntCase {
  const char* text;
  int32_t expected;
};

// PrintToString quotes and escapes the text, so rows such as "" or "\t\n7" stay readable in test
// names and messages.
void PrintTo(const IntCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.text); }

class TextToInt32Table : public ::testing::TestWithParam<IntCase> {};

TEST_P(TextToInt32Table, ReadsLikeAtoiWithSaturation) {
  // Leading whitespace is skipped, one sign must touch the digits, reading stops at the first
  // non-digit, and there is no hex prefix, so "0x10" reads only its 0. Values past the int32 range
  // saturate: "2147483648" gives INT32_MAX.
  EXPECT_EQ(platform::TextToInt32(GetParam().text), GetParam().expected) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(Table, TextToInt32Table,
                         ::testing::Values(IntCase{"42", 42}, IntCase{"  42abc", 42}, IntCase{"\t\n\v\f\r7", 7},
                                           IntCase{"-7", -7}, IntCase{"+3", 3}, IntCase{"abc", 0}, IntCase{"", 0},
                                           IntCase{"- 5", 0}, IntCase{"1 2", 1}, IntCase{"5;note", 5},
                                           IntCase{"0x10", 0}, IntCase{"2147483647", INT32_MAX},
                                           IntCase{"2147483648", INT32_MAX}, IntCase{"-2147483648", INT32_MIN},
                                           IntCase{"-99999999999999999999", INT32_MIN},
                                           IntCase{"99999999999999999999", INT32_MAX}),
                         testing_support::ByRow());

// A null text is accepted and reads as 0.
TEST(TextToInt32Table, NullIsZero) { EXPECT_EQ(platform::TextToInt32(nullptr), 0); }

struct DoubleCase {
  const char* text;
  double expected;
};

void PrintTo(const DoubleCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.text); }

class TextToDoubleTable : public ::testing::TestWithParam<DoubleCase> {};

TEST_P(TextToDoubleTable, ReadsLikeAtofInTheCLocale) {
  // Parsing follows strtod in the C locale. A comma ends the number, so "1,5" gives 1, and hex
  // floats are read, so "0x10" gives 16. Overflow gives HUGE_VAL and "-inf" gives -HUGE_VAL.
  EXPECT_EQ(platform::TextToDouble(GetParam().text), GetParam().expected) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(Table, TextToDoubleTable,
                         ::testing::Values(DoubleCase{"0.0032", 0.0032}, DoubleCase{" 1e3x", 1000.0},
                                           DoubleCase{"-.5", -0.5}, DoubleCase{"+2.25", 2.25}, DoubleCase{"1,5", 1.0},
                                           DoubleCase{"abc", 0.0}, DoubleCase{"", 0.0}, DoubleCase{"0x10", 16.0},
                                           DoubleCase{"5;note", 5.0}, DoubleCase{"1e999", HUGE_VAL},
                                           DoubleCase{"-inf", -HUGE_VAL},
                                           DoubleCase{"0.1000000014901161", 0.1000000014901161}),
                         testing_support::ByRow());

TEST(TextToDoubleTable, NotANumberAndNull) {
  // NaN is kept out of the table because an equality check against NaN never passes.
  EXPECT_TRUE(std::isnan(platform::TextToDouble("nan")));
  EXPECT_EQ(platform::TextToDouble(nullptr), 0.0);
}

struct HexCase {
  const char* text;
  bool read;
  uint32_t expected;  // when not read: the untouched destination
};

void PrintTo(const HexCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.text); }

class ScanHex32Table : public ::testing::TestWithParam<HexCase> {};

TEST_P(ScanHex32Table, ReadsLikeScanfHexOrLeavesTheDestination) {
  // The destination starts as a marker, so the rows that expect no read can show it was left
  // untouched.
  uint32_t v = 0xDEADBEEF;
  EXPECT_EQ(platform::ScanHex32(GetParam().text, &v), GetParam().read) << GetParam().text;
  EXPECT_EQ(v, GetParam().expected) << GetParam().text;
}

// An optional 0x or 0X prefix or a trailing h is allowed, and "-1" wraps to 0xFFFFFFFF. "0xg"
// still reads the 0 before the x, and nine digits give 0xFFFFFFFF. A lone sign, x or h reads
// nothing.
INSTANTIATE_TEST_SUITE_P(Table, ScanHex32Table,
                         ::testing::Values(HexCase{"0x1F", true, 0x1F}, HexCase{"1Fh", true, 0x1F},
                                           HexCase{"0X10", true, 0x10}, HexCase{"  ff", true, 0xFF},
                                           HexCase{"10", true, 0x10}, HexCase{"-1", true, 0xFFFFFFFF},
                                           HexCase{"+a", true, 0xA}, HexCase{"0xg", true, 0},
                                           HexCase{"ffffffff", true, 0xFFFFFFFF},
                                           HexCase{"123456789", true, 0xFFFFFFFF}, HexCase{"x", false, 0xDEADBEEF},
                                           HexCase{"h", false, 0xDEADBEEF}, HexCase{"XYZ", false, 0xDEADBEEF},
                                           HexCase{"", false, 0xDEADBEEF}, HexCase{"-", false, 0xDEADBEEF}),
                         testing_support::ByRow());

// FormatDouble with 16 matches %.16g: trailing zeros are dropped and exponents carry a sign and at
// least two digits. 0.1f widened to double shows its extra digits. FormatHex32 keeps the 0x prefix
// even for zero.
TEST(NumberFormats, MatchThePrintfFormatsOfTheCLocale) {
  EXPECT_EQ(platform::FormatDouble(0.1, 16), "0.1");
  EXPECT_EQ(platform::FormatDouble(static_cast<double>(0.1f), 16), "0.1000000014901161");
  EXPECT_EQ(platform::FormatDouble(1e20, 16), "1e+20");
  EXPECT_EQ(platform::FormatDouble(1e-5, 16), "1e-05");
  EXPECT_EQ(platform::FormatDouble(123456.0, 16), "123456");
  EXPECT_EQ(platform::FormatDouble(-0.0032, 16), "-0.0032");
  EXPECT_EQ(platform::FormatDouble(-1.7976931348623157e308, 16), "-1.797693134862316e+308");
  EXPECT_EQ(platform::FormatInt32(INT32_MIN), "-2147483648");
  EXPECT_EQ(platform::FormatInt32(0), "0");
  EXPECT_EQ(platform::FormatUInt32(UINT32_MAX), "4294967295");
  EXPECT_EQ(platform::FormatHex32(255), "0xff");
  EXPECT_EQ(platform::FormatHex32(0), "0x0");
  EXPECT_EQ(platform::FormatHex32(0xFFFFFFFF), "0xffffffff");
}

// The process switches to a decimal-comma locale; settings still read and
// write with a decimal point.
TEST(NumberText, IgnoresADecimalCommaLocale) {
  // The current locale name is copied into a string because the pointer setlocale returns may be
  // overwritten by the next setlocale call.
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) {
    GTEST_SKIP() << "locale de_DE.UTF-8 is not installed";
  }
  // The C library now reads "0.0032" as 0 (it stops at the point) ...
  const double c_library = std::strtod("0.0032", nullptr);
  char printed[32];
  // In the comma locale printf writes "0,1", which shows the switch really took effect.
  std::snprintf(printed, sizeof printed, "%.16g", 0.1);
  // ... and the run time does not.
  const double ours = platform::TextToDouble("0.0032");
  const std::string formatted = platform::FormatDouble(0.1, 16);
  // Every result is taken first and the locale is set back before any check, so the rest of the
  // run is in the saved locale whatever the checks find.
  std::setlocale(LC_ALL, saved.c_str());
  EXPECT_EQ(c_library, 0.0);
  EXPECT_STREQ(printed, "0,1");
  EXPECT_EQ(ours, 0.0032);
  EXPECT_EQ(formatted, "0.1");
}

// ---- strings ----

struct CompareCase {
  const char* a;
  const char* b;
  std::size_t n;
  int sign;
};

void PrintTo(const CompareCase& c, std::ostream* os) {
  *os << ::testing::PrintToString(c.a) << "_" << ::testing::PrintToString(c.b) << "_" << c.n;
}

class StrNICmpTable : public ::testing::TestWithParam<CompareCase> {};

TEST_P(StrNICmpTable, ComparesWithoutAsciiCase) {
  const CompareCase c = GetParam();
  const int r = platform::StrNICmp(c.a, c.b, c.n);
  // Only the sign of the result is compared, turned into -1, 0 or 1.
  EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " / " << c.b;
}

// n bounds the comparison, so "abcx" and "ABCy" agree over 3 characters. A shorter string sorts
// first when n reaches past its end, and n of 0 always compares equal.
INSTANTIATE_TEST_SUITE_P(Table, StrNICmpTable,
                         ::testing::Values(CompareCase{"abc", "ABC", 3, 0}, CompareCase{"abcx", "ABCy", 3, 0},
                                           CompareCase{"abc", "abd", 3, -1}, CompareCase{"B", "a", 1, 1},
                                           CompareCase{"ab", "abc", 3, -1}, CompareCase{"abc", "ab", 3, 1},
                                           CompareCase{"ab", "ab", 10, 0}, CompareCase{"x", "y", 0, 0},
                                           // '[' lies between the upper and lower letters: fold to upper
                                           CompareCase{"[", "a", 1, 1},
                                           // bytes above 0x7F are never folded
                                           CompareCase{"\xe4", "\xc4", 1, 1}),
                         testing_support::ByRow());

TEST(Strings, CopyMaxAlwaysTerminatesWithinTheBuffer) {
  char buf[6];
  // The '#' fill makes any byte written past the terminator visible.
  std::memset(buf, '#', sizeof buf);
  platform::StringCopyMax(buf, "abcdefgh", 4);
  EXPECT_STREQ(buf, "abc");
  // With room 4, three characters fit and the terminator takes the fourth byte, so buf[4] is still
  // '#'.
  EXPECT_EQ(buf[4], '#');
  platform::StringCopyMax(buf, "xy", sizeof buf);
  EXPECT_STREQ(buf, "xy");
  platform::StringCopyMax(buf, "zz", 0);  // no room: untouched
  EXPECT_STREQ(buf, "xy");
  // A null source gives an empty string.
  platform::StringCopyMax(buf, nullptr, sizeof buf);
  EXPECT_STREQ(buf, "");
}

TEST(Strings, CaseChangesTouchAsciiLettersOnly) {
  // Underscore, digit, brackets, '=' and the two bytes above 0x7F must pass through both changes
  // as they are.
  char s[] = "mrz_Module1 [x]=\xe4\xc4";
  platform::StringUpperCase(s);
  EXPECT_STREQ(s, "MRZ_MODULE1 [X]=\xe4\xc4");
  platform::StringLowerCase(s);
  EXPECT_STREQ(s, "mrz_module1 [x]=\xe4\xc4");
  // A null string is accepted.
  platform::StringUpperCase(nullptr);
}

// ---- date, time, platform ----

TEST(DateTime, TextsOfAFixedTime) {
  // FixedTimeScope holds the time that DateStr and TimeStr report while it lives, so the exact
  // texts can be compared.
  platform::datetime::FixedTimeScope fixed({2026, 12, 4, 7, 8, 9});
  EXPECT_STREQ(platform::DateStr(), "12-04-2026");
  EXPECT_STREQ(platform::TimeStr(), "07:08:09");
}

TEST(DateTime, TextsOfTheClockHaveTheFixedShape) {
  // With the live clock only the shape is checked: ten characters with dashes at 2 and 5, and
  // eight with colons at 2 and 5.
  const std::string date = platform::DateStr();
  const std::string time = platform::TimeStr();
  ASSERT_EQ(date.size(), 10u);
  EXPECT_EQ(date[2], '-');
  EXPECT_EQ(date[5], '-');
  ASSERT_EQ(time.size(), 8u);
  EXPECT_EQ(time[2], ':');
  EXPECT_EQ(time[5], ':');
}

TEST(Platform, LinuxReportsItsOwnCode) {
  EXPECT_EQ(platform::GetCurrentPlatform(), platform::kPlatformLinux);
  EXPECT_NE(platform::GetCurrentPlatform(), 3);
}

// ---- text files ----

TEST(WriteStringToFile, WritesTheWholeTextOrReportsTheFailure) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(platform::WriteStringToFile(f, "key = 1\n"), 0);
  // An empty string counts as success and adds nothing.
  EXPECT_EQ(platform::WriteStringToFile(f, ""), 0);
  std::rewind(f);
  char buf[32] = {};
  // Only the 8 bytes of the first write come back, so the empty write added none.
  EXPECT_EQ(std::fread(buf, 1, sizeof buf - 1, f), 8u);
  EXPECT_STREQ(buf, "key = 1\n");
  std::fclose(f);

  EXPECT_EQ(platform::WriteStringToFile(nullptr, "x"), platform::kFileWriteError);
  // /dev/full opens but fails writes for lack of space. The check is skipped where it cannot be
  // opened.
  std::FILE* full = std::fopen("/dev/full", "w");
  if (full != nullptr) {
    EXPECT_EQ(platform::WriteStringToFile(full, "no room\n"), platform::kFileWriteError);
    std::fclose(full);
  }
}

}  // namespace

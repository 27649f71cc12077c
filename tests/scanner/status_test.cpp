// Status texts: every code's text exactly, the out-of-range answer and the
// bounded copy.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mrz400.h"
#include "scanner/state.h"

// Declared with C linkage so it can be called here directly; the last test expects it to give
// exactly the result and text that MRZ_get_error_string gives.
extern "C" short c_caller_get_error_string(short id, char* dest, short max_length);

namespace {

class ErrorString : public ::testing::Test {
 protected:
  // Resetting before and after each test keeps a last error set inside one test, as
  // LeavesTheLastErrorAlone does with mrz_err, from reaching the next test.
  void SetUp() override { mrz::reset_library_state(); }
  void TearDown() override { mrz::reset_library_state(); }
};

struct TextCase {
  short code;
  const char* text;
};

// Codes 0 to -24 each have their own text. The entry 25 covers the boundary: 25 and -25 still give
// result 0, while 26 is the first code that gives result 25.
const TextCase kTexts[] = {
    {0, "no error"},
    {-1, "can't open configuration file"},
    {-2, "not valid configuration file"},
    {-3, "memory allocation error"},
    {-4, "can't read string from MRZ configuration file"},
    {-5, "No active modules - nothing was initialized"},
    {-6, "Module number out of range"},
    {-7, "MRZ is not yet initialized or unknown module type"},
    {-8, "Can't execute function - module not active"},
    {-9, "Cannot initialize - MRZ module already in use"},
    {-10, "error during reading EEPROM"},
    {-11, "error during writing to EEPROM"},
    {-12, "wrong EEPROM checksum"},
    {-13, "write access to EEPROM denied"},
    {-14, "unknown MRZ parameter id"},
    {-15, "wrong MRZ parameter value"},
    {-16, "Error in WinDriver"},
    {-17, "MRZ hardware test error"},
    {-18, "cannot start scanning on MRZ module"},
    {-19, "cannot stop scanning on MRZ module"},
    {-20, "TQN-UNIT init error"},
    {-21, "error during reading TQN EEPROM"},
    {-22, "error during writing to TQN EEPROM"},
    {-23, "wrong TQN EEPROM checksum"},
    {-24, "TQN-UNIT not active - init error or it doesn't exist"},
    {25, "Error ID is out of range"},
};

std::string text_of(short code, short* result) {
  char buf[100];
  // Filling with 'x' first means that a text the call cuts short or leaves unterminated cannot
  // compare equal to the expected string.
  std::memset(buf, 'x', sizeof buf);
  *result = MRZ_get_error_string(code, buf, sizeof buf);
  return buf;
}

TEST_F(ErrorString, EveryCodeHasItsTextForNegativeAndPositiveIds) {
  for (const auto& c : kTexts) {
    short r = -1;
    EXPECT_EQ(text_of(c.code, &r), c.text) << c.code;
    EXPECT_EQ(r, 0) << c.code;
    // The table is indexed by the absolute value.
    EXPECT_EQ(text_of(static_cast<short>(-c.code), &r), c.text) << c.code;
    EXPECT_EQ(r, 0) << c.code;
  }
}

TEST_F(ErrorString, CodesOutsideTheTableGiveTheRangeTextAnd25) {
  // These are the first codes past the table on each side and the ends of short. The value -32768
  // has no positive counterpart in short.
  for (short code : {short(26), short(-26), short(1000), short(32767), short(-32767), short(-32768)}) {
    short r = 0;
    EXPECT_EQ(text_of(code, &r), "Error ID is out of range") << code;
    EXPECT_EQ(r, MRZ_ERR_ID_RANGE) << code;
  }
}

TEST_F(ErrorString, CopyIsBoundedByMaxLength) {
  char buf[8];
  std::memset(buf, 'x', sizeof buf);
  // With max_length 5, four characters and a terminator fit, so buf[4] is '\0' and buf[5] stays
  // 'x'.
  EXPECT_EQ(MRZ_get_error_string(0, buf, 5), 0);
  EXPECT_STREQ(buf, "no e");
  EXPECT_EQ(buf[5], 'x');  // nothing written past max_length

  std::memset(buf, 'x', sizeof buf);
  // With max_length 1, there is room only for the terminator.
  EXPECT_EQ(MRZ_get_error_string(-5, buf, 1), 0);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(buf[1], 'x');

  // A size of 0 (or below) copies nothing at all.
  for (short size : {short(0), short(-3)}) {
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(MRZ_get_error_string(-5, buf, size), 0);
    EXPECT_EQ(buf[0], 'x') << size;
  }
}

TEST_F(ErrorString, NullDestinationStillAnswers) {
  // With no buffer the result is still reported: 0 for a known code and 25 for an out-of-range
  // one.
  EXPECT_EQ(MRZ_get_error_string(-5, nullptr, 100), 0);
  EXPECT_EQ(MRZ_get_error_string(26, nullptr, 100), 25);
}

TEST_F(ErrorString, LeavesTheLastErrorAlone) {
  // Neither a valid lookup nor an out-of-range one, such as 99, overwrites the stored last error.
  mrz::state().mrz_err = -12;
  char buf[64];
  MRZ_get_error_string(-6, buf, sizeof buf);
  MRZ_get_error_string(99, buf, sizeof buf);
  EXPECT_EQ(mrz::state().mrz_err, -12);
}

TEST_F(ErrorString, TwinAndCCallerGiveTheSameAnswer) {
  char a[64], b[64], c[64];
  // The codes cover the last table entry, a positive code inside the table, and an out-of-range
  // code, so both result values are compared.
  for (short code : {short(-24), short(3), short(40)}) {
    const short ra = MRZ_get_error_string(code, a, sizeof a);
    EXPECT_EQ(MRZstd_get_error_string(code, b, sizeof b), ra);
    EXPECT_EQ(c_caller_get_error_string(code, c, sizeof c), ra);
    EXPECT_STREQ(a, b);
    EXPECT_STREQ(a, c);
  }
}

}  // namespace

// The test state of the test programs: `message` holds 194 bytes there and
// is still written bounded.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "scanner/self_test_state.h"

namespace {

TEST(ProgramTestState, MessageHoldsTheProgramsSizeAndIsWrittenBounded) {
  static_assert(sizeof mrz::message == 194);
  const std::string long_text(500, 'y');
  mrz::set_test_message(long_text.c_str());
  EXPECT_EQ(std::strlen(mrz::message), 193u);
  mrz::set_test_message("\n short");
  EXPECT_STREQ(mrz::message, "\n short");
  mrz::reset_test_state();
  EXPECT_STREQ(mrz::message, "");
}

}  // namespace

// Copies between LabVIEW string handles and character strings, with a
// failing handle resize.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "platform/fault/fault.h"
#include "platform/labview/lvstring.h"
#include "support/lvstring.h"

namespace {

using Handle = platform::LVStringOwner;
using platform::MakeLVString;

class LvStrings : public ::testing::Test {
 protected:
  void SetUp() override { platform::lv::reset_resize_calls(); }
};

struct ToCCase {
  std::string lv;  // may hold NUL bytes
  int max_len;
  std::string expected;
};

TEST_F(LvStrings, LabViewToCharacterStringTable) {
  const ToCCase cases[] = {
      {"ABCDEFGHIJKLMNOPQRST", 16, "ABCDEFGHIJKLMNO"},  // 20 bytes: the first 15 and a NUL
      {std::string("abc\0def", 7), 16, "abc"},          // ends at an inner NUL
      {"0123456789ABCDE", 16, "0123456789ABCDE"},       // 15 fit exactly
      {"0123456789ABCDEF", 16, "0123456789ABCDE"},      // 16 do not
      {"", 16, ""},
      {"xyz", 1, ""},
  };
  for (const auto& c : cases) {
    Handle h = MakeLVString(c.lv);
    char out[32];
    std::memset(out, '#', sizeof out);
    util::CopyLVStringToCString(out, h.get(), c.max_len);
    EXPECT_EQ(std::string(out), c.expected) << c.lv;
    EXPECT_EQ(out[c.expected.size() + 1], '#') << "wrote past the text";
  }
}

TEST_F(LvStrings, CharacterStringToLabViewResizesOnlyOnAChangedLength) {
  Handle h = MakeLVString("wxyz");
  EXPECT_EQ(util::CopyCStringToLVString(h.get(), "abcd"), 0);
  EXPECT_EQ(platform::lv::resize_calls(), 0);
  EXPECT_EQ(platform::LVStringView(h.get()), "abcd");

  EXPECT_EQ(util::CopyCStringToLVString(h.get(), "a longer text than before"), 0);
  EXPECT_EQ(platform::lv::resize_calls(), 1);
  EXPECT_EQ(platform::LVStringView(h.get()), "a longer text than before");

  EXPECT_EQ(util::CopyCStringToLVString(h.get(), ""), 0);
  EXPECT_EQ((*h)->cnt, 0);
}

TEST_F(LvStrings, FailedResizeWritesNeitherCountNorBytes) {
  Handle h = MakeLVString("old");
  const platform::fault::Armed failing(platform::fault::Point::kLabViewResize);
  EXPECT_EQ(util::CopyCStringToLVString(h.get(), "much newer"), platform::kMgFullErr);
  EXPECT_EQ(platform::LVStringView(h.get()), "old");
  // Same length: no resize, so the fault point does not matter.
  EXPECT_EQ(util::CopyCStringToLVString(h.get(), "new"), 0);
  EXPECT_EQ(platform::LVStringView(h.get()), "new");
}

}  // namespace

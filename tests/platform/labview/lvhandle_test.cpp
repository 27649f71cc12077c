// LabVIEW string handles and their resize with its fault point.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "platform/fault/fault.h"
#include "platform/labview/lvstring.h"

namespace {

using Handle = platform::LVStringOwner;
using platform::MakeLVString;

TEST(LvStrings, ResizeKeepsTheBytesAndRefusesOtherTypes) {
  Handle h = MakeLVString("abcdef");
  LVStr** raw = h.get();
  // The handle grows to 4096 one-dimensional unsigned bytes, and its first six bytes survive the
  // move.
  ASSERT_EQ(platform::NumericArrayResize(platform::kLvTypeUnsignedByte, 1, &raw, 4096), 0);
  EXPECT_EQ(std::memcmp((*raw)->str, "abcdef", 6), 0);
  EXPECT_EQ((*raw)->cnt, 6);  // the count is the caller's to set
  // A type other than unsigned byte, or a dimension count other than 1, returns kMgArgErr.
  EXPECT_EQ(platform::NumericArrayResize(9, 1, &raw, 4), platform::kMgArgErr);
  EXPECT_EQ(platform::NumericArrayResize(platform::kLvTypeUnsignedByte, 2, &raw, 4), platform::kMgArgErr);
}

TEST(LvStrings, FaultPointFailsResizeAndLeavesTheHandle) {
  Handle h = MakeLVString("abc");
  LVStr* before = *h;
  // The fault point stays armed while this object lives, so the resize fails with kMgFullErr.
  const platform::fault::Armed failing(platform::fault::Point::kLabViewResize);
  LVStr** raw = h.get();
  EXPECT_EQ(platform::NumericArrayResize(platform::kLvTypeUnsignedByte, 1, &raw, 100), platform::kMgFullErr);
  // After the failure, the handle points at the same block and still reads "abc".
  EXPECT_EQ(*h, before);
  EXPECT_EQ(platform::LVStringView(h.get()), "abc");
}

}  // namespace

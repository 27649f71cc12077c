// LabVIEW string handles and their resize with its fault switch.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "platform/labview/lvstring.h"

namespace {

struct HandleDeleter {
    void operator()(LVStr **h) const { platform::DisposeLVString(h); }
};
using Handle = std::unique_ptr<LVStr *, HandleDeleter>;

Handle make(std::string_view text) { return Handle(platform::NewLVString(text)); }

class LvStrings : public ::testing::Test {
protected:
    void SetUp() override {
        platform::lv::set_resize_failure(platform::kMgNoErr);
        platform::lv::reset_resize_calls();
    }
    void TearDown() override { platform::lv::set_resize_failure(platform::kMgNoErr); }
};

TEST_F(LvStrings, ResizeKeepsTheBytesAndRefusesOtherTypes) {
    Handle h = make("abcdef");
    LVStr **raw = h.get();
    ASSERT_EQ(platform::NumericArrayResize(platform::kLvTypeUnsignedByte, 1, &raw, 4096), 0);
    EXPECT_EQ(std::memcmp((*raw)->str, "abcdef", 6), 0);
    EXPECT_EQ((*raw)->cnt, 6);  // the count is the caller's to set
    EXPECT_EQ(platform::NumericArrayResize(9, 1, &raw, 4), platform::kMgArgErr);
    EXPECT_EQ(platform::NumericArrayResize(platform::kLvTypeUnsignedByte, 2, &raw, 4), platform::kMgArgErr);
}

TEST_F(LvStrings, FaultSwitchFailsResizeAndLeavesTheHandle) {
    Handle h = make("abc");
    LVStr *before = *h;
    platform::lv::set_resize_failure(platform::kMgFullErr);
    LVStr **raw = h.get();
    EXPECT_EQ(platform::NumericArrayResize(platform::kLvTypeUnsignedByte, 1, &raw, 100), platform::kMgFullErr);
    EXPECT_EQ(*h, before);
    EXPECT_EQ(platform::LVStringView(h.get()), "abc");
}

}  // namespace

// The library's life cycle on emulated cards, through the exported
// interface: card scan and numbering, start-up from the initialisation file,
// module open with the in-use claim, mode changes and release.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/scanner/lifecycle_fixture.h"

namespace {

using mrz_test::card_with_serial;
using mrz_test::card_with_serial_text;

class Lifecycle : public mrz_test::LibraryLifecycle {};

constexpr const char *kModule0 = "MRZ400\n[MRZ_BASE]\nSIMULATION = 0\n[MRZ_MODULE1]\nACTIVE = 1\n";

TEST_F(Lifecycle, InitOpensClaimsAndInitialisesTheCard) {
    start({card_with_serial(1001)});
    EXPECT_EQ(init(kModule0), 0);
    const MRZModInfo i = info(0);
    EXPECT_EQ(i.module_type, MRZ_MODULE_TYPE);
    EXPECT_EQ(i.in_use, 1);
    EXPECT_EQ(i.init_status, MRZ_INIT_OK);
    EXPECT_STREQ(i.serial_no, "1001");
    EXPECT_EQ(MRZ_test_if_active(0), 1);
    EXPECT_TRUE(card_in_use(0));
    EXPECT_EQ(MRZ_get_mode(), MRZ_MODE_HARDWARE);
}

}  // namespace

// The fault points: a point armed to fail N passes after K good ones, one
// that fails every pass, scoped arming, and the one reset of all points.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fault/fault.h"

namespace {

using platform::fault::Point;

// The outcome of `passes` passes of a point, as a string ("." ok, "x" failed).
std::string passes(Point point, int count) {
  std::string s;
  // Each call to fails uses up one pass of the point's schedule.
  for (int i = 0; i < count; ++i) s += platform::fault::fails(point) ? 'x' : '.';
  return s;
}

class FaultPoints : public ::testing::Test {
 protected:
  // Resetting after every test keeps an arming left by a failed expectation from leaking into the
  // next test.
  void TearDown() override { platform::fault::reset_all(); }
};

TEST_F(FaultPoints, AnUnarmedPointNeverFails) { EXPECT_EQ(passes(Point::kDmaBufferLock, 5), "....."); }

TEST_F(FaultPoints, ArmedPointSkipsThenFailsCountTimesThenPassesAgain) {
  // The arguments are the number of failures and then the good passes before them. This gives
  // three dots, two failures, and then good passes again.
  platform::fault::arm(Point::kDmaBufferLock, 2, 3);
  EXPECT_EQ(passes(Point::kDmaBufferLock, 8), "...xx...");
  // Without a count of good passes, the failure comes on the very next pass.
  platform::fault::arm(Point::kDmaBufferLock, 1);
  EXPECT_EQ(passes(Point::kDmaBufferLock, 3), "x..");
}

TEST_F(FaultPoints, EveryPassFailsUntilDisarmed) {
  // kEveryPass after one good pass: every later pass fails until the point is disarmed.
  platform::fault::arm(Point::kCurveWorkBuffers, platform::fault::kEveryPass, 1);
  EXPECT_EQ(passes(Point::kCurveWorkBuffers, 6), ".xxxxx");
  platform::fault::disarm(Point::kCurveWorkBuffers);
  EXPECT_EQ(passes(Point::kCurveWorkBuffers, 2), "..");
}

TEST_F(FaultPoints, PointsAreIndependent) {
  platform::fault::arm(Point::kPlxContext, 1);
  EXPECT_EQ(passes(Point::kPlxDmaRecord, 2), "..");
  EXPECT_EQ(passes(Point::kPlxContext, 2), "x.");
}

TEST_F(FaultPoints, OneResetDisarmsEveryPoint) {
  const std::vector<Point> all = {Point::kCurveWorkBuffers,    Point::kSelfTestBuffer, Point::kLabViewResize,
                                  Point::kDmaBufferLock,       Point::kPlxContext,     Point::kPlxDmaRecord,
                                  Point::kFpgaFileBuffer,      Point::kParameterSet,   Point::kDmaContiguousBuffer};
  // The list must name every point. The count check catches a point that is added without being
  // listed here.
  ASSERT_EQ(all.size(), static_cast<std::size_t>(platform::fault::kPointCount));
  for (Point p : all) platform::fault::arm(p, platform::fault::kEveryPass);
  platform::fault::reset_all();
  for (Point p : all) EXPECT_EQ(passes(p, 2), "..") << static_cast<int>(p);
}

TEST_F(FaultPoints, ArmedScopeDisarmsAtItsEnd) {
  {
    // Armed with only a point fails on every pass until its scope ends.
    const platform::fault::Armed armed(Point::kLabViewResize);
    EXPECT_EQ(passes(Point::kLabViewResize, 3), "xxx");
  }
  EXPECT_EQ(passes(Point::kLabViewResize, 1), ".");
  {
    // Armed with counts follows the same schedule as arm: one good pass, one failure, then good
    // passes again.
    const platform::fault::Armed armed(Point::kSelfTestBuffer, 1, 1);
    EXPECT_EQ(passes(Point::kSelfTestBuffer, 3), ".x.");
  }
}

}  // namespace

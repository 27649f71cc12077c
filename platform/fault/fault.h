// Fault points: the places where a test makes an operation fail that a
// machine seldom fails on demand (an allocation, a buffer lock, a LabVIEW
// handle resize), in one vocabulary for every library.
//
// Each point is named below. The code asks its point once per pass
// (`fails`); a test arms the point to let some passes succeed and fail the
// next ones, and one reset disarms them all. Unarmed, every pass succeeds.
// The points are shared by the whole process and safe to use from any
// thread.
#pragma once

#include <cstdint>

namespace platform::fault {

enum class Point {
  kCurveWorkBuffers,     // scanner: the work buffers of the curve computation
  kSelfTestBuffer,       // scanner: the work buffer of the memory and speed tests
  kLabViewResize,        // NumericArrayResize: fails with "not enough memory"
  kDmaBufferLock,        // kit: a DMA buffer lock fails with "insufficient resources"
  kPlxContext,           // bridge library: a device context allocation
  kPlxDmaRecord,         // bridge library: a DMA record allocation (PCI 9054 and Xilinx engines)
  kFpgaFileBuffer,       // FPGA tools: the buffer of a configuration file
  kParameterSet,         // support library: the entries of a parameter set (create_parset)
  kDmaContiguousBuffer,  // kit: the buffer of a contiguous DMA lock
};
inline constexpr int kPointCount = 9;

// A count that never runs out: every pass fails until the point is disarmed.
inline constexpr uint32_t kEveryPass = UINT32_MAX;

// Arms `point`: the next `skip` passes succeed, then `count` passes fail.
void arm(Point point, uint32_t count, uint32_t skip = 0);
// Disarms `point`; its passes succeed again.
void disarm(Point point);
// Disarms every point.
void reset_all();

// One pass of `point`: true when this pass is to fail.
bool fails(Point point);

// Arms a point for the life of the scope and disarms it at the end.
class Armed {
 public:
  explicit Armed(Point point, uint32_t count = kEveryPass, uint32_t skip = 0) : point_(point) {
    arm(point, count, skip);
  }
  ~Armed() { disarm(point_); }
  Armed(const Armed&) = delete;
  Armed& operator=(const Armed&) = delete;

 private:
  Point point_;
};

}  // namespace platform::fault

// Ends the test process when a scope lasts longer than it should: a call that
// blocks (on a FIFO, say) fails its test at once instead of hanging the run.
#pragma once

#include <unistd.h>

namespace testing_support {

class HangGuard {
 public:
  explicit HangGuard(unsigned seconds = 20) { ::alarm(seconds); }
  ~HangGuard() { ::alarm(0); }
  HangGuard(const HangGuard&) = delete;
  HangGuard& operator=(const HangGuard&) = delete;
};

}  // namespace testing_support

// Ends the test process when a scope lasts longer than it should: a call that
// blocks (on a FIFO, say) fails its test instead of hanging the run. The
// bound is for a build that hangs only: the default is far beyond what a
// guarded scope takes on a machine twenty times slower (a start-up on two
// emulated cards takes seconds under qemu on a busy machine).
#pragma once

#include <unistd.h>

namespace testing_support {

class HangGuard {
 public:
  explicit HangGuard(unsigned seconds = 120) { ::alarm(seconds); }
  ~HangGuard() { ::alarm(0); }
  HangGuard(const HangGuard&) = delete;
  HangGuard& operator=(const HangGuard&) = delete;
};

}  // namespace testing_support

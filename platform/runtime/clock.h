// Run-time clock and wait.
//
// Timer() is monotonic seconds since an arbitrary start; Delay() waits. Tests
// (and the emulated card bus) switch to a virtual clock: then Timer() reads a
// counter that only Delay() and advance() move, so no test sleeps.
#pragma once

#include <cstdint>

namespace platform {

double Timer();
void Delay(double seconds);  // negative or NaN waits nothing

namespace clock {

// Switches the process between the real and the virtual clock. Switching on
// keeps the virtual time where it was (0 at start-up).
void use_virtual(bool on);
bool is_virtual();

// Virtual time in nanoseconds; advance() moves it (ignored on the real clock).
int64_t virtual_ns();
void advance_ns(int64_t ns);
void advance(double seconds);
void reset_virtual(int64_t ns = 0);

// Scope guard for tests: virtual clock from construction, back to what it was
// afterwards.
class VirtualScope {
 public:
  VirtualScope();
  ~VirtualScope();
  VirtualScope(const VirtualScope&) = delete;
  VirtualScope& operator=(const VirtualScope&) = delete;

 private:
  bool was_;
  int64_t saved_ns_;
};

}  // namespace clock
}  // namespace platform

// Date and time texts of the run time, in local time.
//
// DateStr() gives "MM-DD-YYYY" and TimeStr() "HH:MM:SS". Each returns a pointer
// to its own static text, valid until the next call of the same function
// (callers may write over it). Tests fix the time with FixedTimeScope so the
// texts are known in advance.
#pragma once

namespace platform {

char* DateStr();
char* TimeStr();

namespace datetime {

// A broken-down local time, as the texts show it.
struct LocalTime {
  int year;    // four digits, e.g. 2026
  int month;   // 1 .. 12
  int day;     // 1 .. 31
  int hour;    // 0 .. 23
  int minute;  // 0 .. 59
  int second;  // 0 .. 60
};

// From now on DateStr() and TimeStr() show t instead of the clock.
void use_fixed_time(const LocalTime& t);
// Back to the system clock.
void use_real_time();

// Scope guard for tests: fixed time from construction, the clock afterwards.
class FixedTimeScope {
 public:
  explicit FixedTimeScope(const LocalTime& t) { use_fixed_time(t); }
  ~FixedTimeScope() { use_real_time(); }
  FixedTimeScope(const FixedTimeScope&) = delete;
  FixedTimeScope& operator=(const FixedTimeScope&) = delete;
};

}  // namespace datetime
}  // namespace platform

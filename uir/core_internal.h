// What the parts of the panel core share beyond core.h: the attribute table
// and the timer interval conversion. Only the core's own files include it.
#pragma once

#include <cstdint>

namespace uir::core {

// How an attribute is typed and where it applies.
struct AttrInfo {
  int attr;
  char type;  // 'i' int, 'd' double, 's' text
  bool on_panel;
  bool on_control;
  bool on_timer;
  bool read_only = false;
  bool pictures_only = false;
};

// The attribute's entry in the table, or nullptr for an unknown attribute
// (core_attributes.cpp).
const AttrInfo* FindAttr(int attr);

// Interval in nanoseconds, or 0 when the value is no valid interval
// (core.cpp).
int64_t IntervalNs(double seconds);

}  // namespace uir::core

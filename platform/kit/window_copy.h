// Copies between a device window and ordinary memory that keep the window's
// access widths: 32-bit loads and stores on the 4-aligned part, a 16-bit and
// an 8-bit access only at an unaligned start or end. A 4-aligned copy of a
// multiple of 4 bytes makes 32-bit accesses only (the curve memory takes no
// other stores). The window side goes through an accessor; the buffer side
// may have any alignment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace platform::kit {

// The accessor of mapped device memory: volatile loads and stores of exactly
// the width asked for.
struct VolatileWindow {
  static uint8_t read8(uintptr_t a) { return *reinterpret_cast<const volatile uint8_t*>(a); }
  static uint16_t read16(uintptr_t a) { return *reinterpret_cast<const volatile uint16_t*>(a); }
  static uint32_t read32(uintptr_t a) { return *reinterpret_cast<const volatile uint32_t*>(a); }
  static void write8(uintptr_t a, uint8_t v) { *reinterpret_cast<volatile uint8_t*>(a) = v; }
  static void write16(uintptr_t a, uint16_t v) { *reinterpret_cast<volatile uint16_t*>(a) = v; }
  static void write32(uintptr_t a, uint32_t v) { *reinterpret_cast<volatile uint32_t*>(a) = v; }
};

namespace window_copy_detail {

// Calls step(width) for each access of a copy of `bytes` from `window` on.
template <class Step>
void for_each_access(uintptr_t window, size_t bytes, Step&& step) {
  size_t done = 0;
  auto at = [&] { return window + done; };
  if (bytes > done && at() % 2 != 0) done += step(at(), done, 1u);
  if (bytes - done >= 2 && at() % 4 == 2) done += step(at(), done, 2u);
  while (bytes - done >= 4) done += step(at(), done, 4u);
  if (bytes - done >= 2) done += step(at(), done, 2u);
  if (bytes - done >= 1) done += step(at(), done, 1u);
}

}  // namespace window_copy_detail

template <class Access = VolatileWindow>
void copy_from_window(void* destination, uintptr_t window, size_t bytes, Access access = Access{}) {
  auto* out = static_cast<unsigned char*>(destination);
  window_copy_detail::for_each_access(window, bytes, [&](uintptr_t a, size_t done, unsigned width) -> size_t {
    if (width == 4) {
      const uint32_t v = access.read32(a);
      std::memcpy(out + done, &v, 4);
    } else if (width == 2) {
      const uint16_t v = access.read16(a);
      std::memcpy(out + done, &v, 2);
    } else {
      out[done] = access.read8(a);
    }
    return width;
  });
}

template <class Access = VolatileWindow>
void copy_to_window(uintptr_t window, const void* source, size_t bytes, Access access = Access{}) {
  const auto* in = static_cast<const unsigned char*>(source);
  window_copy_detail::for_each_access(window, bytes, [&](uintptr_t a, size_t done, unsigned width) -> size_t {
    if (width == 4) {
      uint32_t v;
      std::memcpy(&v, in + done, 4);
      access.write32(a, v);
    } else if (width == 2) {
      uint16_t v;
      std::memcpy(&v, in + done, 2);
      access.write16(a, v);
    } else {
      access.write8(a, in[done]);
    }
    return width;
  });
}

}  // namespace platform::kit

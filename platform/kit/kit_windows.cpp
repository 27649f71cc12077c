// The kit's window accessors: loads and stores in a device's mapped window,
// through the backend when the backend owns the window.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "platform/kit/kit.h"
#include "platform/kit/kit_state.h"
#include "platform/kit/window_copy.h"

namespace {

using namespace platform::kit::detail;
using platform::kit::Backend;

template <class T>
T window_read(const volatile void* address) {
  Backend& b = backend();
  const auto a = reinterpret_cast<uintptr_t>(address);
  if (b.owns_window(a)) {
    uint64_t v = 0;
    return b.mem_read(a, sizeof(T), &v) == WDS_SUCCESS ? static_cast<T>(v) : static_cast<T>(~T{0});
  }
  return *static_cast<const volatile T*>(address);
}

template <class T>
void window_write(volatile void* address, T value) {
  Backend& b = backend();
  const auto a = reinterpret_cast<uintptr_t>(address);
  if (b.owns_window(a)) {
    b.mem_write(a, sizeof(T), value);
    return;
  }
  *static_cast<volatile T*>(address) = value;
}

// The bytes of a run of 32-bit words, saturated: a count past SIZE_MAX / 4
// still names a run no window holds.
uint64_t run_bytes(size_t count) {
  const uint64_t words = count;
  return words > UINT64_MAX / 4 ? UINT64_MAX : words * 4;
}

// A refused copy in reads as all ones, but only as far as a window could
// hold: the largest window of the devices open under this backend. A longer
// run (a length that is no window's, as a negative int made size_t) touches
// nothing.
void refused_copy_in(void* destination, size_t bytes) {
  uint64_t largest = 0;
  {
    KitState& s = state();
    std::lock_guard lock(s.mutex);
    const uint64_t epoch = platform::kit::backend_epoch();
    for (const auto& d : s.devices) {
      if (!d->open || d->epoch != epoch) continue;
      for (uint32_t i = 0; i < d->record.num_spaces && i < WDC_MAX_ADDR_SPACES; ++i) {
        largest = std::max<uint64_t>(largest, d->record.spaces[i].size);
      }
    }
  }
  if (bytes <= largest) std::memset(destination, 0xFF, bytes);
}

}  // namespace

extern "C" {

// ---- Window accessors -------------------------------------------------------

uint16_t WdWindowRead16(const volatile void* address) { return window_read<uint16_t>(address); }
uint32_t WdWindowRead32(const volatile void* address) { return window_read<uint32_t>(address); }
void WdWindowWrite16(volatile void* address, uint16_t value) { window_write(address, value); }
void WdWindowWrite32(volatile void* address, uint32_t value) { window_write(address, value); }

void WdWindowWrite32Block(volatile void* address, const uint32_t* words, size_t count) {
  if (count == 0) return;
  Backend& b = backend();
  const auto a = reinterpret_cast<uintptr_t>(address);
  if (b.owns_window(a)) {
    b.mem_write32_block(a, words, count);
    return;
  }
  if (!b.window_holds(a, run_bytes(count))) return;
  auto* w = static_cast<volatile uint32_t*>(address);
  for (size_t i = 0; i < count; ++i) w[i] = words[i];
}

void WdWindowCopyIn(void* destination, const volatile void* window, size_t bytes) {
  Backend& b = backend();
  auto a = reinterpret_cast<uintptr_t>(window);
  if (b.owns_window(a)) {
    if (b.mem_block_read(a, destination, bytes) != WDS_SUCCESS) refused_copy_in(destination, bytes);
    return;
  }
  if (bytes == 0) return;
  if (!b.window_holds(a, bytes)) {
    refused_copy_in(destination, bytes);
    return;
  }
  platform::kit::copy_from_window(destination, a, bytes);
}

void WdWindowCopyOut(volatile void* window, const void* source, size_t bytes) {
  Backend& b = backend();
  auto a = reinterpret_cast<uintptr_t>(window);
  if (b.owns_window(a)) {
    b.mem_block_write(a, source, bytes);
    return;
  }
  if (bytes == 0 || !b.window_holds(a, bytes)) return;
  platform::kit::copy_to_window(a, source, bytes);
}

}  // extern "C"

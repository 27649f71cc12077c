// The kit's window accessors: loads and stores in a device's mapped window,
// through the backend when the backend owns the window.
#include <cstdint>
#include <cstring>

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
  if (count > SIZE_MAX / 4 || !b.window_holds(a, uint64_t{count} * 4)) return;
  auto* w = static_cast<volatile uint32_t*>(address);
  for (size_t i = 0; i < count; ++i) w[i] = words[i];
}

void WdWindowCopyIn(void* destination, const volatile void* window, size_t bytes) {
  Backend& b = backend();
  auto a = reinterpret_cast<uintptr_t>(window);
  if (b.owns_window(a)) {
    if (b.mem_block_read(a, destination, bytes) != WDS_SUCCESS) std::memset(destination, 0xFF, bytes);
    return;
  }
  if (bytes == 0) return;
  if (!b.window_holds(a, bytes)) {
    std::memset(destination, 0xFF, bytes);  // as a read of nothing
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

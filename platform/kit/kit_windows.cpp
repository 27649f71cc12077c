// The kit's window accessors: loads and stores in a device's mapped window,
// through the backend when the backend owns the window.
#include <algorithm>
#include <cstdint>
#include <cstdio>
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

// Whether the run [address, address + bytes) lies inside one mapped window of
// the device the handle opened (and of no other device: an address formed
// from one device's window that lands in another's is refused); a refusal is
// said for `entry`.
bool inside_own_window(const char* entry, WdcDeviceHandle handle, uintptr_t address, uint64_t bytes) {
  Refusal r;
  {
    KitState& s = state();
    std::lock_guard lock(s.mutex);
    const KitDevice* d = find_device(s, handle);
    if (d == nullptr) {
      r = refusal(WDS_INVALID_HANDLE, no_device(handle));
    } else {
      bool inside = false;
      for (uint32_t i = 0; i < d->record.num_spaces && i < WDC_MAX_ADDR_SPACES && !inside; ++i) {
        const WdcAddrSpace& sp = d->record.spaces[i];
        const uintptr_t base = sp.user_addr;
        inside = base != 0 && address >= base && address - base < sp.size && bytes <= sp.size - (address - base);
      }
      if (!inside) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "a window access of %llu bytes at 0x%llx lies outside every window of the device %p",
                      static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(address),
                      static_cast<const void*>(handle));
        r = refusal(WDS_OUT_OF_RANGE, text);
      }
    }
  }
  return said(entry, r) == WDS_SUCCESS;
}

}  // namespace

extern "C" {

// ---- Window accessors -------------------------------------------------------

uint16_t WdWindowRead16(const volatile void* address) { return window_read<uint16_t>(address); }
uint32_t WdWindowRead32(const volatile void* address) { return window_read<uint32_t>(address); }
void WdWindowWrite16(volatile void* address, uint16_t value) { window_write(address, value); }
void WdWindowWrite32(volatile void* address, uint32_t value) { window_write(address, value); }

void WdWindowWrite32Block(WdcDeviceHandle handle, volatile void* address, const uint32_t* words, size_t count) {
  if (count == 0) return;
  const auto a = reinterpret_cast<uintptr_t>(address);
  if (!inside_own_window("WdWindowWrite32Block", handle, a, run_bytes(count))) return;
  Backend& b = backend();
  if (b.owns_window(a)) {
    b.mem_write32_block(a, words, count);
    return;
  }
  auto* w = static_cast<volatile uint32_t*>(address);
  for (size_t i = 0; i < count; ++i) w[i] = words[i];
}

void WdWindowCopyIn(WdcDeviceHandle handle, void* destination, const volatile void* window, size_t bytes) {
  if (bytes == 0) return;
  const auto a = reinterpret_cast<uintptr_t>(window);
  if (!inside_own_window("WdWindowCopyIn", handle, a, bytes)) {
    refused_copy_in(destination, bytes);
    return;
  }
  Backend& b = backend();
  if (b.owns_window(a)) {
    if (b.mem_block_read(a, destination, bytes) != WDS_SUCCESS) refused_copy_in(destination, bytes);
    return;
  }
  platform::kit::copy_from_window(destination, a, bytes);
}

void WdWindowCopyOut(WdcDeviceHandle handle, volatile void* window, const void* source, size_t bytes) {
  if (bytes == 0) return;
  const auto a = reinterpret_cast<uintptr_t>(window);
  if (!inside_own_window("WdWindowCopyOut", handle, a, bytes)) return;
  Backend& b = backend();
  if (b.owns_window(a)) {
    b.mem_block_write(a, source, bytes);
    return;
  }
  platform::kit::copy_to_window(a, source, bytes);
}

}  // extern "C"

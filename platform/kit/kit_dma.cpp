// The kit's DMA buffer locks.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/fault/fault.h"
#include "platform/kit/dma_memory.h"
#include "platform/kit/kit.h"
#include "platform/kit/kit_state.h"
#include "platform/runtime/ranges.h"

using namespace platform::kit::detail;
using platform::kit::Backend;

extern "C" {

// DMA locks. The backend of the device describes the buffer with the bus
// addresses its devices use (backend.h); the kit keeps the lock record and
// the page list it hands out.
namespace {

constexpr size_t kPage = 4096;

struct KitDmaLock {
  WdDmaLock lock;  // first: the caller's pointer points at it
  std::vector<WdDmaPage> pages;
  std::vector<Backend::DmaPage> backend_pages;
  std::shared_ptr<Backend> backend;  // the one that made the lock undoes it
  void* owned_buffer = nullptr;      // contiguous lock: the kit's allocation
};

std::unordered_map<const WdDmaLock*, std::unique_ptr<KitDmaLock>>& dma_locks() {
  static auto* locks = new std::unordered_map<const WdDmaLock*, std::unique_ptr<KitDmaLock>>;
  return *locks;
}

// Builds and registers a lock on the device's backend; *lock stays nullptr
// on failure.
WdStatus make_lock(const char* entry, WdcDeviceHandle handle, void* buffer, uint32_t options, uint32_t bytes,
                   bool contiguous, void* owned, WdDmaLock** lock) {
  auto l = std::make_unique<KitDmaLock>();
  uint64_t token = 0;
  if (!with_device(entry, handle, false, [&](KitDevice& d) {
        token = d.token;
        return true;
      })) {
    return WDS_INVALID_HANDLE;
  }
  l->backend = platform::kit::current_backend_shared();
  if (!l->backend) return refuse(WDS_NO_DRIVER, entry, "no PCI access method");
  // Bus addresses for the device this handle opened, while it is there.
  if (WdStatus st = l->backend->device_here(token); st != WDS_SUCCESS) return st;
  const bool wide = (options & WD_DMA_ADDRESS_64) != 0;
  if (WdStatus st = l->backend->dma_lock(token, buffer, bytes, wide, contiguous, &l->backend_pages);
      st != WDS_SUCCESS) {
    return st;
  }
  for (const Backend::DmaPage& p : l->backend_pages) l->pages.push_back(WdDmaPage{p.physical, p.bytes, 0});
  l->lock = WdDmaLock{buffer, bytes, options, static_cast<uint32_t>(l->pages.size()), 0, l->pages.data()};
  l->owned_buffer = owned;
  WdDmaLock* made = &l->lock;
  platform::kit::dma_count_lock(true);
  KitState& s = state();
  std::lock_guard guard(s.mutex);
  dma_locks()[made] = std::move(l);
  *lock = made;
  return WDS_SUCCESS;
}

// Why a lock is refused: it is none the kit handed out (or it was unlocked).
std::string no_lock(const WdDmaLock* lock) {
  char text[80];
  std::snprintf(text, sizeof text, "%p is no DMA lock of the kit", static_cast<const void*>(lock));
  return text;
}

bool lock_known(WdDmaLock* lock) {
  KitState& s = state();
  std::lock_guard guard(s.mutex);
  return lock != nullptr && dma_locks().count(lock) != 0;
}

// A lock call's arguments, refused (said for `entry`) when one is missing.
WdStatus check_lock_arguments(const char* entry, const void* lock, const void* buffer, uint32_t bytes) {
  if (lock == nullptr) return refuse(WDS_INVALID_PARAMETER, entry, "no place for the lock");
  if (buffer == nullptr) return refuse(WDS_INVALID_PARAMETER, entry, "no buffer");
  if (bytes == 0) return refuse(WDS_INVALID_PARAMETER, entry, "a buffer of 0 bytes");
  return WDS_SUCCESS;
}

}  // namespace

WdStatus WDC_DMASGBufLock(WdcDeviceHandle handle, void* buffer, uint32_t options, uint32_t bytes, WdDmaLock** lock,
                          WdDmaPage** page_list) {
  constexpr const char* entry = "WDC_DMASGBufLock";
  if (WdStatus st = check_lock_arguments(entry, lock, buffer, bytes); st != WDS_SUCCESS) return st;
  *lock = nullptr;
  if (WdStatus st = make_lock(entry, handle, buffer, options, bytes, false, nullptr, lock); st != WDS_SUCCESS)
    return st;
  if (page_list != nullptr) *page_list = (*lock)->pages;
  return WDS_SUCCESS;
}

WdStatus WDC_DMAContigBufLock(WdcDeviceHandle handle, void** buffer, uint32_t options, uint32_t bytes,
                              WdDmaLock** lock) {
  constexpr const char* entry = "WDC_DMAContigBufLock";
  if (WdStatus st = check_lock_arguments(entry, lock, buffer, bytes); st != WDS_SUCCESS) return st;
  *lock = nullptr;
  if (!with_device(entry, handle, false, [](KitDevice&) { return true; })) return WDS_INVALID_HANDLE;
  // The buffer is whole pages: a size within the last page of the address
  // space (a 32-bit process) has no such rounding and is refused before
  // anything is allocated.
  if (!platform::RunInside(bytes, kPage - 1, SIZE_MAX)) {
    return refuse(WDS_INVALID_PARAMETER, entry,
                  std::to_string(bytes) + " bytes do not round up to whole pages in this process");
  }
  const size_t rounded = (static_cast<size_t>(bytes) + kPage - 1) / kPage * kPage;
  void* memory = platform::fault::fails(platform::fault::Point::kDmaContiguousBuffer)
                     ? nullptr
                     : std::aligned_alloc(kPage, rounded);
  if (memory == nullptr) {
    return refuse(WDS_NO_RESOURCES, entry, "no memory for a buffer of " + std::to_string(bytes) + " bytes");
  }
  std::memset(memory, 0, bytes);
  if (WdStatus st = make_lock(entry, handle, memory, options, bytes, true, memory, lock); st != WDS_SUCCESS) {
    std::free(memory);
    return st;
  }
  *buffer = memory;
  return WDS_SUCCESS;
}

WdStatus WDC_DMASyncCpu(WdDmaLock* lock) {
  if (!lock_known(lock)) return refuse(WDS_INVALID_PARAMETER, "WDC_DMASyncCpu", no_lock(lock));
  platform::kit::dma_count_sync(true);
  return WDS_SUCCESS;
}

WdStatus WDC_DMASyncIo(WdDmaLock* lock) {
  if (!lock_known(lock)) return refuse(WDS_INVALID_PARAMETER, "WDC_DMASyncIo", no_lock(lock));
  platform::kit::dma_count_sync(false);
  return WDS_SUCCESS;
}

WdStatus WDC_DMABufUnlock(WdDmaLock* lock) {
  std::unique_ptr<KitDmaLock> gone;
  {
    KitState& s = state();
    std::lock_guard guard(s.mutex);
    auto it = dma_locks().find(lock);
    if (lock != nullptr && it != dma_locks().end()) {
      gone = std::move(it->second);
      dma_locks().erase(it);
    }
  }
  if (!gone) return refuse(WDS_INVALID_PARAMETER, "WDC_DMABufUnlock", no_lock(lock));
  gone->backend->dma_unlock(gone->backend_pages);
  platform::kit::dma_count_lock(false);
  std::free(gone->owned_buffer);
  return WDS_SUCCESS;
}

}  // extern "C"

// The kit's DMA buffer locks.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/kit/dma_memory.h"
#include "platform/kit/kit.h"
#include "platform/kit/kit_state.h"

using namespace platform::kit::detail;
using platform::kit::Backend;

extern "C" {

// DMA locks. The backend of the device describes the buffer with the bus
// addresses its devices use (backend.h); the kit keeps the lock record and
// the page list it hands out.
namespace {

constexpr uintptr_t kPage = 4096;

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
WdStatus make_lock(WdcDeviceHandle handle, void* buffer, uint32_t options, uint32_t bytes, bool contiguous, void* owned,
                   WdDmaLock** lock) {
  auto l = std::make_unique<KitDmaLock>();
  uint64_t token = 0;
  if (!with_device(handle, false, [&](KitDevice& d) {
        token = d.token;
        return true;
      })) {
    return WDS_INVALID_HANDLE;
  }
  l->backend = platform::kit::current_backend_shared();
  if (!l->backend) return WDS_NO_DRIVER;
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

bool lock_known(WdDmaLock* lock) {
  KitState& s = state();
  std::lock_guard guard(s.mutex);
  return lock != nullptr && dma_locks().count(lock) != 0;
}

}  // namespace

WdStatus WDC_DMASGBufLock(WdcDeviceHandle handle, void* buffer, uint32_t options, uint32_t bytes, WdDmaLock** lock,
                          WdDmaPage** page_list) {
  if (lock == nullptr || buffer == nullptr || bytes == 0) return WDS_INVALID_PARAMETER;
  *lock = nullptr;
  if (WdStatus st = make_lock(handle, buffer, options, bytes, false, nullptr, lock); st != WDS_SUCCESS) return st;
  if (page_list != nullptr) *page_list = (*lock)->pages;
  return WDS_SUCCESS;
}

WdStatus WDC_DMAContigBufLock(WdcDeviceHandle handle, void** buffer, uint32_t options, uint32_t bytes,
                              WdDmaLock** lock) {
  if (lock == nullptr || buffer == nullptr || bytes == 0) return WDS_INVALID_PARAMETER;
  *lock = nullptr;
  if (!with_device(handle, false, [](KitDevice&) { return true; })) return WDS_INVALID_HANDLE;
  void* memory = std::aligned_alloc(kPage, (bytes + kPage - 1) / kPage * kPage);
  if (memory == nullptr) return WDS_NO_RESOURCES;
  std::memset(memory, 0, bytes);
  if (WdStatus st = make_lock(handle, memory, options, bytes, true, memory, lock); st != WDS_SUCCESS) {
    std::free(memory);
    return st;
  }
  *buffer = memory;
  return WDS_SUCCESS;
}

WdStatus WDC_DMASyncCpu(WdDmaLock* lock) {
  if (!lock_known(lock)) return WDS_INVALID_PARAMETER;
  platform::kit::dma_count_sync(true);
  return WDS_SUCCESS;
}

WdStatus WDC_DMASyncIo(WdDmaLock* lock) {
  if (!lock_known(lock)) return WDS_INVALID_PARAMETER;
  platform::kit::dma_count_sync(false);
  return WDS_SUCCESS;
}

WdStatus WDC_DMABufUnlock(WdDmaLock* lock) {
  std::unique_ptr<KitDmaLock> gone;
  {
    KitState& s = state();
    std::lock_guard guard(s.mutex);
    auto it = dma_locks().find(lock);
    if (lock == nullptr || it == dma_locks().end()) return WDS_INVALID_PARAMETER;
    gone = std::move(it->second);
    dma_locks().erase(it);
  }
  gone->backend->dma_unlock(gone->backend_pages);
  platform::kit::dma_count_lock(false);
  std::free(gone->owned_buffer);
  return WDS_SUCCESS;
}

}  // extern "C"

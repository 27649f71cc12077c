// The state behind the kit's C interface, shared by the files that make it
// up: kit.cpp (the driver, device open and close, register and
// configuration access), kit_interrupts.cpp (interrupt dispatchers and event
// threads), kit_dma.cpp (DMA buffer locks) and kit_windows.cpp (the window
// accessors). Built once per kernel-address width (MRZ_KERNEL_ADDR_BITS),
// like those files; nothing outside them includes it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/kit/backend.h"
#include "platform/kit/kit.h"
#include "platform/runtime/forks.h"

namespace platform::kit::detail {

// Counts the handler calls that have returned; tests wait on it.
struct Deliveries {
  std::mutex mutex;
  std::condition_variable returned;
  platform::ForkGuard fork_guard{mutex, &returned};
  uint32_t count = 0;

  void one_more() {
    {
      std::lock_guard lock(mutex);
      ++count;
    }
    returned.notify_all();
  }
  bool wait(uint32_t n, uint32_t timeout_ms) {
    std::unique_lock lock(mutex);
    return returned.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return count >= n; });
  }
};

// The interrupt dispatcher of one device while its interrupts are enabled.
// Shared by the device and the thread, so that a thread let go from inside
// its own handler still has what it reads.
struct Dispatcher {
  std::thread thread;
  std::atomic<bool> stop{false};
  std::shared_ptr<Backend> backend;  // keeps the backend while the thread runs
  uint64_t token = 0;
  WdcInterruptRecord* record = nullptr;  // the device's; the kit's devices are never freed
  WdTransferCmd* caller_commands = nullptr;
  std::vector<WdTransferCmd> commands;  // the thread's own copy
  bool copy_back = false;
  WdcIntHandler handler = nullptr;
  void* data = nullptr;
  Deliveries deliveries;
};

// The event thread of one device while its events are registered.
struct EventThread {
  std::thread thread;
  std::mutex mutex;
  std::condition_variable posted;
  platform::ForkGuard fork_guard{mutex, &posted};
  std::deque<WdcEvent> queue;
  bool stop = false;
  uint32_t actions = 0;
  WdcEventHandler handler = nullptr;
  void* data = nullptr;
  Deliveries deliveries;
};

struct KitDevice {
  WdcDeviceRecord record;  // first: the handle points at it
  bool open = false;
  uint64_t epoch = 0;
  uint64_t token = 0;
  std::shared_ptr<Dispatcher> interrupts;  // while interrupts are enabled
  bool enabling = false;                   // while the backend enables them (outside the kit's lock)
  std::shared_ptr<EventThread> events;     // while events are registered
};

struct KitState {
  std::mutex mutex;
  platform::ForkGuard fork_guard{mutex};
  // Devices and driver-device handles are never freed while the process
  // runs: a stale handle is found, marked closed, and refused.
  std::vector<std::unique_ptr<KitDevice>> devices;
  std::unordered_map<const void*, KitDevice*> by_handle;
  std::vector<uint64_t> driver_handle_epoch;  // 0: closed
  WdDriverHandle kit_driver = WD_NO_DRIVER_HANDLE;
};

// The one instance.
KitState& state();

// The backend for this call (chosen on the first use of the kit).
Backend& backend();

// The open device a handle names, or nullptr; caller holds the state mutex.
KitDevice* find_device(KitState& s, WdcDeviceHandle handle);

// Every refusal of the kit goes through here: it records "<entry>: <why>"
// as the backend's last error (Backend::refuse), which the backend says
// where it says its texts, and gives `status`. Called without the kit lock.
// (A refusal that a backend makes itself records its own text.)
WdStatus refuse(WdStatus status, const char* entry, const std::string& why);

// Why a handle is refused: it names no device open under this backend.
std::string no_device(const void* handle);

// Runs f on the device under the kit lock when the handle names an open
// device; otherwise refuses the call (WDS_INVALID_HANDLE, said for `entry`)
// and gives `refused`.
template <class R, class F>
R with_device(const char* entry, WdcDeviceHandle handle, R refused, F&& f) {
  {
    KitState& s = state();
    std::lock_guard lock(s.mutex);
    if (KitDevice* d = find_device(s, handle)) return f(*d);
  }
  refuse(WDS_INVALID_HANDLE, entry, no_device(handle));
  return refused;
}

// A refusal found under the kit lock, said once the lock is let go.
struct Refusal {
  WdStatus status = WDS_SUCCESS;
  std::string why;
};
inline Refusal refusal(WdStatus status, std::string why) { return Refusal{status, std::move(why)}; }
// The status of a call that ended with `r`: a refusal is said for `entry`.
inline WdStatus said(const char* entry, const Refusal& r) {
  return r.status == WDS_SUCCESS || r.why.empty() ? r.status : refuse(r.status, entry, r.why);
}

// ---- Interrupt and event threads (kit_interrupts.cpp) -------------------------

// Stops a dispatcher and waits for its thread (from its own thread, allowed
// only when `may_be_own`, the thread is let go instead); then the backend
// disables the interrupts of the opening.
void stop_dispatcher(const std::shared_ptr<Dispatcher>& d, bool may_be_own);
// Stops an event thread the same way.
void stop_events(const std::shared_ptr<EventThread>& e, bool may_be_own);
// Caller holds the kit lock: takes the device's threads out of it.
void take_threads(KitDevice& d, std::shared_ptr<Dispatcher>* interrupts, std::shared_ptr<EventThread>* events);
// Before the backend changes: every device's threads stop (their handles
// become stale with the backend).
void stop_all_threads();

}  // namespace platform::kit::detail

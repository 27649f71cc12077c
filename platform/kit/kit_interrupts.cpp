// The kit's interrupts and events: a dispatcher thread per device while its
// interrupts are enabled, which runs the interrupt's transfer commands and
// the handler, and an event thread per device while its events are
// registered.
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/kit/kit.h"
#include "platform/kit/kit_state.h"

namespace platform::kit::detail {
namespace {

// ---- Interrupt dispatchers and event threads --------------------------------

// Runs one transfer command; reads keep their value in the command.
void run_interrupt_command(Backend& b, WdTransferCmd& c) {
  uint64_t v = 0;
  switch (c.command) {
    case WDT_READ_PORT8:
    case WDT_READ_PORT16:
    case WDT_READ_PORT32:
      if (b.port_read(c.address, 1u << (c.command - WDT_READ_PORT8), &v) == WDS_SUCCESS) c.data = v;
      break;
    case WDT_WRITE_PORT8:
    case WDT_WRITE_PORT16:
    case WDT_WRITE_PORT32: {
      const unsigned width = 1u << (c.command - WDT_WRITE_PORT8);
      b.port_write(c.address, width, c.data & (width == 4 ? 0xFFFFFFFFu : width == 2 ? 0xFFFFu : 0xFFu));
      break;
    }
    case WDT_READ_MEM8:
    case WDT_READ_MEM16:
    case WDT_READ_MEM32:
      if (b.mem_read(c.address, 1u << (c.command - WDT_READ_MEM8), &v) == WDS_SUCCESS) c.data = v;
      break;
    case WDT_WRITE_MEM8:
    case WDT_WRITE_MEM16: {
      const unsigned width = 1u << (c.command - WDT_WRITE_MEM8);
      b.mem_write(c.address, width, c.data & (width == 2 ? 0xFFFFu : 0xFFu));
      break;
    }
    default:  // nothing else runs at an interrupt
      break;
  }
}

bool is_read(uint32_t command) {
  return (command >= WDT_READ_PORT8 && command <= WDT_READ_PORT32) ||
         (command >= WDT_READ_MEM8 && command <= WDT_READ_MEM32);
}

// Runs the commands of one interrupt; false when a mask command finds the
// value just read outside its mask (the interrupt is not the device's).
bool run_interrupt_commands(Dispatcher& d) {
  uint64_t last_read = 0;
  for (WdTransferCmd& c : d.commands) {
    if (c.command == WDT_MASK) {
      if ((last_read & c.data) == 0) return false;
      continue;
    }
    run_interrupt_command(*d.backend, c);
    if (is_read(c.command)) last_read = c.data;
  }
  return true;
}

// Runs the commands of one interrupt and lets the backend re-arm the line
// behind them; false when the interrupt is not the device's.
bool acknowledge(Dispatcher& d) {
  const bool ours = run_interrupt_commands(d);
  d.backend->interrupt_acknowledged(d.token);
  return ours;
}

bool dispatcher_stopping(void* p) { return static_cast<Dispatcher*>(p)->stop.load(); }

void run_dispatcher(Dispatcher* d) {
  for (;;) {
    // Taken before the line is asked: a change after this wakes the wait.
    const uint64_t seen = platform::kit::interrupt_lines_generation();
    if (d->stop) return;
    if (d->backend->interrupt_active(d->token) && acknowledge(*d)) {
      ++d->record->count;
      if (d->copy_back) {
        for (size_t i = 0; i < d->commands.size(); ++i) {
          if (is_read(d->commands[i].command)) d->caller_commands[i].data = d->commands[i].data;
        }
      }
      d->handler(d->data);
      d->deliveries.one_more();
      if (d->stop) return;  // stopped from inside the handler
    }
    platform::kit::wait_interrupt_lines(seen, dispatcher_stopping, d);
  }
}

void run_events(EventThread* e) {
  for (;;) {
    WdcEvent event;
    {
      std::unique_lock lock(e->mutex);
      e->posted.wait(lock, [&] { return e->stop || !e->queue.empty(); });
      if (e->stop) return;
      event = e->queue.front();
      e->queue.pop_front();
    }
    e->handler(&event, e->data);
    e->deliveries.one_more();
  }
}

}  // namespace

// Stops a dispatcher and waits for its thread (from its own thread, allowed
// only when `may_be_own`, the thread is let go instead); then the backend
// disables the interrupts of the opening.
void stop_dispatcher(const std::shared_ptr<Dispatcher>& d, bool may_be_own) {
  if (!d) return;
  d->stop = true;
  platform::kit::wake_interrupt_waiters();
  if (d->thread.joinable()) {
    if (may_be_own && d->thread.get_id() == std::this_thread::get_id()) {
      d->thread.detach();
    } else {
      d->thread.join();
    }
  }
  if (d->backend) d->backend->interrupt_disable(d->token);
}

void stop_events(const std::shared_ptr<EventThread>& e, bool may_be_own) {
  if (!e) return;
  {
    std::lock_guard lock(e->mutex);
    e->stop = true;
  }
  e->posted.notify_all();
  if (!e->thread.joinable()) return;
  if (may_be_own && e->thread.get_id() == std::this_thread::get_id()) {
    e->thread.detach();
  } else {
    e->thread.join();
  }
}

// Caller holds the kit lock: takes the device's threads out of it.
void take_threads(KitDevice& d, std::shared_ptr<Dispatcher>* interrupts, std::shared_ptr<EventThread>* events) {
  *interrupts = std::move(d.interrupts);
  *events = std::move(d.events);
  d.record.interrupt.enabled = 0;
}

// Before the backend changes: every device's threads stop (their handles
// become stale with the backend).
void stop_all_threads() {
  std::vector<std::shared_ptr<Dispatcher>> dispatchers;
  std::vector<std::shared_ptr<EventThread>> event_threads;
  {
    KitState& s = state();
    std::lock_guard lock(s.mutex);
    for (auto& d : s.devices) {
      std::shared_ptr<Dispatcher> i;
      std::shared_ptr<EventThread> e;
      take_threads(*d, &i, &e);
      if (i) dispatchers.push_back(std::move(i));
      if (e) event_threads.push_back(std::move(e));
    }
  }
  for (auto& d : dispatchers) stop_dispatcher(d, true);
  for (auto& e : event_threads) stop_events(e, true);
}

}  // namespace platform::kit::detail

using namespace platform::kit::detail;

namespace {

// Waits until the handler of the device's dispatcher or event thread (the
// member `thread` of its record; `none` says why when there is none) has
// returned `count` times, at most timeout_ms.
template <class Thread>
WdStatus wait_deliveries(const char* entry, WdcDeviceHandle handle, std::shared_ptr<Thread> KitDevice::*thread,
                         const char* none, uint32_t count, uint32_t timeout_ms) {
  std::shared_ptr<Thread> t;
  if (!with_device(entry, handle, false, [&](KitDevice& d) {
        t = d.*thread;
        return true;
      })) {
    return WDS_INVALID_HANDLE;
  }
  if (!t) return refuse(WDS_INVALID_PARAMETER, entry, none);
  if (t->deliveries.wait(count, timeout_ms)) return WDS_SUCCESS;
  return refuse(WDS_TIMEOUT, entry,
                std::to_string(count) + " deliveries did not come within " + std::to_string(timeout_ms) + " ms");
}

}  // namespace

extern "C" {

// ---- Interrupts and events ------------------------------------------------

WdStatus WDC_IntEnable(WdcDeviceHandle handle, WdTransferCmd* commands, uint32_t num_commands, uint32_t options,
                       WdcIntHandler handler, void* data, int) {
  constexpr const char* entry = "WDC_IntEnable";
  if (handler == nullptr) return refuse(WDS_INVALID_PARAMETER, entry, "no handler");
  if (num_commands != 0 && commands == nullptr) {
    return refuse(WDS_INVALID_PARAMETER, entry,
                  std::to_string(num_commands) + " transfer commands without their array");
  }
  KitDevice* device = nullptr;
  Refusal r = refusal(WDS_INVALID_HANDLE, "");
  with_device(entry, handle, 0, [&](KitDevice& d) {
    if (d.record.interrupt.enabled != 0 || d.enabling) {
      r = refusal(WDS_ALREADY_DONE, "the device's interrupts are enabled already");
      return 0;
    }
    d.enabling = true;
    device = &d;
    r = Refusal{};
    return 0;
  });
  if (r.status != WDS_SUCCESS) return said(entry, r);
  auto dispatcher = std::make_shared<Dispatcher>();
  dispatcher->backend = platform::kit::current_backend_shared();
  dispatcher->token = device->token;  // fixed for the device's life
  dispatcher->caller_commands = commands;
  dispatcher->commands.assign(commands, commands + num_commands);
  dispatcher->copy_back = (options & WD_INT_COPY_BACK) != 0;
  dispatcher->handler = handler;
  dispatcher->data = data;
  // Only for the device this handle opened, while it is there; the backend
  // enables outside the kit's lock (it may wait for another process's
  // opening of the device). A refusal of the backend says its own reason.
  WdStatus st = WDS_SUCCESS;
  if (dispatcher->backend) {
    st = dispatcher->backend->device_here(dispatcher->token);
    if (st == WDS_SUCCESS) st = dispatcher->backend->interrupt_enable(dispatcher->token);
  }
  bool closed = false;
  {
    KitState& s = state();
    std::lock_guard lock(s.mutex);
    device->enabling = false;
    closed = find_device(s, handle) != device;
    if (st == WDS_SUCCESS && !closed) {
      dispatcher->record = &device->record.interrupt;
      device->record.interrupt = WdcInterruptRecord{0, 0, 0, 1};
      if (dispatcher->backend) {  // no backend: no line ever rises
        // The thread holds the dispatcher too: one let go from inside its
        // own handler outlives the device's reference.
        dispatcher->thread = std::thread([dispatcher] { run_dispatcher(dispatcher.get()); });
        device->interrupts = std::move(dispatcher);
      }
      return WDS_SUCCESS;
    }
  }
  if (st != WDS_SUCCESS) return st;
  // Closed meanwhile: what the backend enabled goes again.
  if (dispatcher->backend) dispatcher->backend->interrupt_disable(dispatcher->token);
  return refuse(WDS_INVALID_HANDLE, entry, no_device(handle));
}

WdStatus WDC_IntDisable(WdcDeviceHandle handle) {
  constexpr const char* entry = "WDC_IntDisable";
  std::shared_ptr<Dispatcher> dispatcher;
  WdcInterruptRecord* record = nullptr;
  Refusal r = refusal(WDS_INVALID_HANDLE, "");
  with_device(entry, handle, 0, [&](KitDevice& d) {
    if (d.record.interrupt.enabled == 0) {
      r = refusal(WDS_ALREADY_DONE, "the device's interrupts are not enabled");
    } else if (d.interrupts && d.interrupts->thread.get_id() == std::this_thread::get_id()) {
      r = refusal(WDS_IN_OWN_CALLBACK, "called from the device's own interrupt handler");
    } else {
      dispatcher = std::move(d.interrupts);
      d.record.interrupt.enabled = 0;
      record = &d.record.interrupt;
      r = Refusal{};
    }
    return 0;
  });
  if (r.status != WDS_SUCCESS) return said(entry, r);
  stop_dispatcher(dispatcher, false);
  // The thread has ended: the record is the caller's thread's alone again.
  KitState& s = state();
  std::lock_guard lock(s.mutex);
  record->stopped = 1;
  return WDS_SUCCESS;
}

int WDC_IntIsEnabled(WdcDeviceHandle handle) {
  return with_device("WDC_IntIsEnabled", handle, 0,
                     [](KitDevice& d) { return d.record.interrupt.enabled != 0 ? 1 : 0; });
}

WdStatus WDC_EventRegister(WdcDeviceHandle handle, uint32_t actions, WdcEventHandler handler, void* data, int) {
  constexpr const char* entry = "WDC_EventRegister";
  if (handler == nullptr) return refuse(WDS_INVALID_PARAMETER, entry, "no handler");
  Refusal r = refusal(WDS_INVALID_HANDLE, "");
  with_device(entry, handle, 0, [&](KitDevice& d) {
    if (d.events) {
      r = refusal(WDS_ALREADY_DONE, "the device's events are registered already");
      return 0;
    }
    auto events = std::make_shared<EventThread>();
    events->actions = actions;
    events->handler = handler;
    events->data = data;
    events->thread = std::thread([events] { run_events(events.get()); });
    d.events = std::move(events);
    r = Refusal{};
    return 0;
  });
  return said(entry, r);
}

WdStatus WDC_EventUnregister(WdcDeviceHandle handle) {
  constexpr const char* entry = "WDC_EventUnregister";
  std::shared_ptr<EventThread> events;
  Refusal r = refusal(WDS_INVALID_HANDLE, "");
  with_device(entry, handle, 0, [&](KitDevice& d) {
    if (!d.events) {
      r = refusal(WDS_ALREADY_DONE, "the device's events are not registered");
    } else if (d.events->thread.get_id() == std::this_thread::get_id()) {
      r = refusal(WDS_IN_OWN_CALLBACK, "called from the device's own event handler");
    } else {
      events = std::move(d.events);
      r = Refusal{};
    }
    return 0;
  });
  if (r.status != WDS_SUCCESS) return said(entry, r);
  stop_events(events, false);
  return WDS_SUCCESS;
}

int WDC_EventIsRegistered(WdcDeviceHandle handle) {
  return with_device("WDC_EventIsRegistered", handle, 0, [](KitDevice& d) { return d.events ? 1 : 0; });
}

WdStatus WdcRaiseEvent(WdcDeviceHandle handle, uint32_t action) {
  constexpr const char* entry = "WdcRaiseEvent";
  Refusal r = refusal(WDS_INVALID_HANDLE, "");
  with_device(entry, handle, 0, [&](KitDevice& d) {
    if (!d.events) {
      r = refusal(WDS_INVALID_PARAMETER, "the device's events are not registered");
      return 0;
    }
    if ((d.events->actions & action) == 0) {
      char text[80];
      std::snprintf(text, sizeof text, "action 0x%x is not among the registered 0x%x", action, d.events->actions);
      r = refusal(WDS_INVALID_PARAMETER, text);
      return 0;
    }
    {
      std::lock_guard lock(d.events->mutex);
      d.events->queue.push_back(WdcEvent{action, d.record.vendor_id, d.record.device_id, d.record.slot});
    }
    d.events->posted.notify_all();
    r = Refusal{};
    return 0;
  });
  return said(entry, r);
}

WdStatus WdcWaitInterrupts(WdcDeviceHandle handle, uint32_t count, uint32_t timeout_ms) {
  return wait_deliveries("WdcWaitInterrupts", handle, &KitDevice::interrupts, "the device's interrupts are not enabled",
                         count, timeout_ms);
}

WdStatus WdcWaitEvents(WdcDeviceHandle handle, uint32_t count, uint32_t timeout_ms) {
  return wait_deliveries("WdcWaitEvents", handle, &KitDevice::events, "the device's events are not registered", count,
                         timeout_ms);
}

}  // extern "C"

// The panel core's events: the dispatch of user actions to callbacks,
// timers, the event loop, and popups.
#include <algorithm>
#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "platform/runtime/clock.h"
#include "platform/runtime/rounding.h"
#include "uir/core.h"

namespace uir::core {
namespace {

// Runs a callback with the depth counted, so the backend knows when no
// callback is on the stack.
struct DepthGuard {
  explicit DepthGuard(int& d) : depth(d) { ++depth; }
  ~DepthGuard() { --depth; }
  int& depth;
};

}  // namespace

// ---------------------------------------------------------------- dispatch

bool Ui::operable(int panel, int ctrl) const {
  // A control takes user actions only when it exists, is no timer, is in operable mode, is neither
  // dimmed nor hidden, and its panel and each panel above it are visible and not dimmed.
  const Panel* p = this->panel(panel);
  if (!p) return false;
  auto it = p->controls.find(ctrl);
  if (it == p->controls.end()) return false;
  const Control& c = it->second;
  if (c.style == Style::kTimer || c.mode != kModeOperable || c.dimmed || !c.visible) return false;
  // The walk climbs parent handles until panel() yields no panel for one.
  for (const Panel* q = p; q; q = this->panel(q->parent)) {
    if (!q->visible || q->dimmed) return false;
  }
  return true;
}

// Does nothing for a missing panel, a missing control or a control without callback.
void Ui::dispatch(int panel, int ctrl, int event) {
  Panel* p = find(panel);
  if (!p) return;
  Control* c = p->find(ctrl);
  if (!c || !c->callback) return;
  // Copy what the call needs: the callback may discard the panel.
  const CtrlCallback fn = c->callback;
  void* const data = c->callback_data;
  // depth_ stays raised while fn runs, so the backend defers deleting widgets and collect() is
  // skipped until every callback has returned; the guard lowers it on any exit, an exception
  // included.
  DepthGuard guard(depth_);
  fn(panel, ctrl, event, data, 0, 0);
}

void Ui::user_pressed(int panel, int ctrl) {
  // An action on a control that may not take it is dropped without redrawing anything.
  if (!operable(panel, ctrl)) return;
  dispatch(panel, ctrl, kEventCommit);
}

void Ui::user_switched(int panel, int ctrl, int value) {
  Panel* p = find(panel);
  Control* c = p ? p->find(ctrl) : nullptr;
  if (!c || !c->is_on_off()) return;
  if (!operable(panel, ctrl)) {
    // The widget moved although the control may not: show the value again.
    backend_->update_control(*p, *c, Change::kValue, 0, std::string());
    return;
  }
  // Any nonzero value is stored as 1.
  c->int_value = value != 0;
  dispatch(panel, ctrl, kEventCommit);
}

void Ui::user_selected(int panel, int ctrl, int index) {
  Panel* p = find(panel);
  Control* c = p ? p->find(ctrl) : nullptr;
  if (!c || !c->is_list()) return;
  // An index outside 0..items.size()-1, such as -1, is treated like an inoperable control: the
  // widget shows the stored choice again.
  if (!operable(panel, ctrl) || index < 0 || index >= static_cast<int>(c->items.size())) {
    backend_->update_control(*p, *c, Change::kValue, 0, std::string());
    return;
  }
  c->index = index;
  dispatch(panel, ctrl, kEventCommit);
}

void Ui::user_entered(int panel, int ctrl, const std::string& text, double number) {
  Panel* p = find(panel);
  Control* c = p ? p->find(ctrl) : nullptr;
  if (!c || (c->style != Style::kString && c->style != Style::kNumeric)) return;
  if (!operable(panel, ctrl)) {
    backend_->update_control(*p, *c, Change::kValue, 0, std::string());
    return;
  }
  // A string control keeps the text; a numeric one keeps the number as a double or converted
  // through TruncateToInt32, according to is_double.
  if (c->style == Style::kString)
    c->text = text;
  else if (c->is_double)
    c->dbl_value = number;
  else
    c->int_value = platform::TruncateToInt32(number);
  dispatch(panel, ctrl, kEventCommit);
}

void Ui::user_geometry(int panel, const Rect& r) {
  // Only the record changes: no callback runs and the panel need not be operable.
  if (Panel* p = find(panel)) p->rect = r;
}

void Ui::user_close(int panel) {
  const Panel* p = find(panel);
  // A panel whose close_control is 0 ignores its close box; otherwise the close control is
  // pressed, with that control's operable checks.
  if (!p || p->close_control == 0) return;
  user_pressed(panel, p->close_control);
}

// ---------------------------------------------------------------- timers

int Ui::reset_timer(int panel, int ctrl) {
  if (int e = enter()) return e;
  Panel* p = find(panel);
  if (!p) return kErrInvalidPanel;
  // Control 0 restarts every timer on the panel.
  if (ctrl == 0) {
    for (auto& [id, c] : p->controls) {
      if (c.style == Style::kTimer) restart_timer(c);
    }
    return 0;
  }
  Control* c = p->find(ctrl);
  if (!c) return kErrInvalidControl;
  // A control that exists but is no timer gives kErrAttributeNotValid.
  if (c->style != Style::kTimer) return kErrAttributeNotValid;
  restart_timer(*c);
  return 0;
}

int64_t Ui::next_due_ns() const {
  // INT64_MAX means no timer will come due; loop_wait_ns turns it into an unlimited wait.
  int64_t next = INT64_MAX;
  for (const auto& [h, p] : panels_) {
    for (const auto& [id, c] : p.controls) {
      // A timer inside its own callback is left out, so nested event processing never fires it
      // again.
      if (c.style == Style::kTimer && c.enabled && !c.in_tick) next = std::min(next, c.next_due_ns);
    }
  }
  return next;
}

int Ui::fire_due_timers() {
  const int64_t now = now_ns();
  struct Due {
    int64_t due;
    int panel;
    int ctrl;
  };
  // Due timers are gathered first because callbacks may create or discard panels and controls,
  // which would change panels_ while it is walked.
  std::vector<Due> due;
  for (const auto& [h, p] : panels_) {
    for (const auto& [id, c] : p.controls) {
      if (c.style == Style::kTimer && c.enabled && !c.in_tick && c.next_due_ns <= now) {
        due.push_back({c.next_due_ns, h, id});
      }
    }
  }
  // Ordered by due time, then panel, then control, so timers due together always fire in the same
  // order.
  std::sort(due.begin(), due.end(), [](const Due& a, const Due& b) {
    return a.due != b.due ? a.due < b.due : a.panel != b.panel ? a.panel < b.panel : a.ctrl < b.ctrl;
  });
  int ticks = 0;
  for (const Due& d : due) {
    Panel* p = find(d.panel);
    Control* c = p ? p->find(d.ctrl) : nullptr;
    // An earlier callback may have discarded, stopped or restarted it.
    if (!c || !c->enabled || c->in_tick || c->next_due_ns != d.due) continue;
    // Missed ticks are dropped; the phase of the timer is kept.
    int64_t next = c->next_due_ns + c->interval_ns;
    // For interval 100, due 1000 and now 1350: next is 1100, then 1100 + (250 / 100 + 1) × 100 =
    // 1400, the first step of the old phase after now.
    if (next <= now) next += ((now - next) / c->interval_ns + 1) * c->interval_ns;
    c->next_due_ns = next;
    // in_tick is set before the callback so a nested process_system_events or advance_timers
    // cannot fire the timer again.
    c->in_tick = true;
    ++ticks;
    dispatch(d.panel, d.ctrl, kEventTimerTick);
    // The timer is found again because the callback may have discarded it.
    if (Panel* q = find(d.panel)) {
      if (Control* k = q->find(d.ctrl)) k->in_tick = false;
    }
  }
  return ticks;
}

int Ui::advance_timers(double seconds) {
  if (int e = enter()) return e;
  // Only for the virtual clock; negative and NaN seconds are rejected, since any comparison with
  // NaN is false.
  if (!platform::clock::is_virtual() || !(seconds >= 0.0)) return kErrInvalidArgument;
  const int64_t target = now_ns() + std::llround(seconds * 1e9);
  int ticks = 0;
  // Each pass jumps the clock to the next due time and fires. A 0.4 s timer due at 0.4 s, advanced
  // 1 s from 0, fires at 0.4 and 0.8; 1.2 s is beyond the target, so the clock ends at 1.0 and 2
  // is returned.
  for (;;) {
    backend_->process_events(0);
    const int64_t next = next_due_ns();
    if (next > target) break;
    // When timers are already overdue, the clock is not moved back.
    if (next > now_ns()) platform::clock::reset_virtual(next);
    ticks += fire_due_timers();
  }
  if (now_ns() < target) platform::clock::reset_virtual(target);
  backend_->process_events(0);
  // Called from inside a callback, the parked widgets stay until the outermost callback has
  // returned.
  if (depth_ == 0) backend_->collect();
  return ticks;
}

// ---------------------------------------------------------------- loop

int Ui::run_user_interface() {
  if (int e = enter()) return e;
  // Only one loop runs at a time.
  if (loop_running_) return kErrLoopRunning;
  loop_running_ = true;
  // quit_pending_ is checked after each step so a quit from a timer or the hook ends the loop
  // before it waits; one set outside the loop makes the next run return at once.
  while (!quit_pending_) {
    fire_due_timers();
    if (quit_pending_) break;
    if (loop_hook_) {
      loop_hook_();
      if (quit_pending_) break;
    }
    // The virtual clock only moves when a test moves it: never wait for it.
    backend_->process_events(platform::clock::is_virtual() ? 0 : loop_wait_ns());
    if (depth_ == 0) backend_->collect();
  }
  // Both flags are cleared so the next run starts afresh; the code is that of the last
  // quit_user_interface.
  loop_running_ = false;
  quit_pending_ = false;
  return quit_code_;
}

int64_t Ui::loop_wait_ns() const {
  // 0 asks the backend only to poll, -1 to wait for any event without limit.
  if (sleep_policy_ == kSleepNever) return 0;
  const int64_t next = next_due_ns();
  // A timer due in 5 ms gives 5,000,000; an overdue one gives 0.
  return next == INT64_MAX ? -1 : std::max<int64_t>(0, next - now_ns());
}

int Ui::quit_user_interface(int code) {
  if (int e = enter()) return e;
  // Only marks the request; the loop ends at its next check.
  quit_pending_ = true;
  quit_code_ = code;
  return 0;
}

int Ui::process_system_events() {
  if (int e = enter()) return e;
  backend_->process_events(0);
  fire_due_timers();
  if (depth_ == 0) backend_->collect();
  return 0;
}

int Ui::set_sleep_policy(int policy) {
  if (int e = enter()) return e;
  // Policies outside kSleepNever..kSleepMore are refused; here only kSleepNever changes how the
  // loop waits.
  if (policy < kSleepNever || policy > kSleepMore) return kErrInvalidValue;
  sleep_policy_ = policy;
  return 0;
}

// ---------------------------------------------------------------- popups

int Ui::popup(const char* kind, const char* title, const char* text) {
  if (int e = enter()) return e;
  if (!title || !text) return kErrInvalidArgument;
  const bool confirm = std::string(kind) == "confirm";
  // A popup that must close before it opens returns 0 without using a scripted answer.
  if (popup_should_close()) {
    // Closed as it opens: answered No, and a scripted answer is kept.
    if (popups_scripted_) popup_log_.push_back({kind, title, text, 0});
    return 0;
  }
  if (popups_scripted_) {
    // In scripted mode a message answers 0 and uses no answer; a confirm takes the next one, any
    // nonzero value becoming 1, and an empty queue gives kErrNoScriptedAnswer with nothing logged.
    int answer = 0;
    if (confirm) {
      if (popup_answers_.empty()) return kErrNoScriptedAnswer;
      answer = popup_answers_.front() != 0;
      popup_answers_.pop_front();
    }
    popup_log_.push_back({kind, title, text, answer});
    return answer;
  }
  // Otherwise the backend shows a real popup and its answer is returned.
  return confirm ? backend_->confirm_popup(title, text) : backend_->message_popup(title, text);
}

int Ui::message_popup(const char* title, const char* text) { return popup("message", title, text); }
int Ui::confirm_popup(const char* title, const char* text) { return popup("confirm", title, text); }

// Replaces any earlier answers and clears the log.
void Ui::script_popups(std::deque<int> answers) {
  popups_scripted_ = true;
  popup_answers_ = std::move(answers);
  popup_log_.clear();
}

void Ui::unscript_popups() {
  popups_scripted_ = false;
  popup_answers_.clear();
  popup_log_.clear();
}

void Ui::reset() {
  // Without a backend only the panel records are dropped; nothing else is reset.
  if (!backend_) {
    panels_.clear();
    return;
  }
  // The top-level handles are collected first because discard_tree changes panels_.
  std::vector<int> top;
  for (const auto& [h, p] : panels_) {
    if (p.parent == 0) top.push_back(h);
  }
  for (int h : top) discard_tree(h);
  // Pending events are handled and the parked widgets deleted before the settings go back to their
  // starting values.
  backend_->process_events(0);
  backend_->collect();
  quit_pending_ = false;
  quit_code_ = 0;
  loop_hook_ = nullptr;
  popup_close_check_ = nullptr;
  sleep_policy_ = kSleepMore;
  unscript_popups();
  active_panel_ = 0;
  bitmaps_.clear();
  print_attrs_ready_ = false;
  mouse_set_ = false;
  files_scripted_ = false;
  file_answers_.clear();
  file_log_.clear();
}

}  // namespace uir::core

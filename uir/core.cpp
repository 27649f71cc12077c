#include "uir/core.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>

#include "platform/runtime/clock.h"
#include "platform/runtime/rounding.h"

namespace uir::core {
namespace {

// How an attribute is typed and where it applies.
struct AttrInfo {
  int attr;
  char type;  // 'i' int, 'd' double, 's' text
  bool on_panel;
  bool on_control;
  bool on_timer;
};

constexpr AttrInfo kAttrs[] = {
    {kAttrDimmed, 'i', true, true, false},     {kAttrVisible, 'i', true, true, false},
    {kAttrLeft, 'i', true, true, false},       {kAttrTop, 'i', true, true, false},
    {kAttrWidth, 'i', true, true, false},      {kAttrHeight, 'i', true, true, false},
    {kAttrTitle, 's', true, false, false},     {kAttrCtrlMode, 'i', false, true, false},
    {kAttrLabelText, 's', false, true, false}, {kAttrTextColor, 'i', false, true, false},
    {kAttrInterval, 'd', false, false, true},  {kAttrEnabled, 'i', false, false, true},
};

const AttrInfo* FindAttr(int attr) {
  for (const auto& a : kAttrs) {
    if (a.attr == attr) return &a;
  }
  return nullptr;
}

std::string g_last_resource_error;

// Interval in nanoseconds, or 0 when the value is no valid interval.
int64_t IntervalNs(double seconds) {
  if (!std::isfinite(seconds) || !(seconds > 0.0) || seconds > 1e6) return 0;
  const int64_t ns = std::llround(seconds * 1e9);
  return ns > 0 ? ns : 0;
}

// Runs a callback with the depth counted, so the backend knows when no
// callback is on the stack.
struct DepthGuard {
  explicit DepthGuard(int& d) : depth(d) { ++depth; }
  ~DepthGuard() { --depth; }
  int& depth;
};

}  // namespace

std::string LastResourceErrorText() { return g_last_resource_error; }

Control* Panel::find(int id) {
  auto it = controls.find(id);
  return it == controls.end() ? nullptr : &it->second;
}

Ui& Ui::instance() {
  // Never destroyed: panels may still be referenced by exit-time code.
  static Ui* ui = new Ui;
  return *ui;
}

void Ui::set_backend(std::unique_ptr<Backend> b) { backend_ = std::move(b); }

Panel* Ui::find(int handle) {
  auto it = panels_.find(handle);
  return it == panels_.end() ? nullptr : &it->second;
}

const Panel* Ui::panel(int handle) const {
  auto it = panels_.find(handle);
  return it == panels_.end() ? nullptr : &it->second;
}

int Ui::enter(bool need_backend) {
  if (!backend_) return need_backend ? kErrWrongThread : 0;
  return backend_->check_thread();
}

int64_t Ui::now_ns() const {
  if (platform::clock::is_virtual()) return platform::clock::virtual_ns();
  return std::llround(platform::Timer() * 1e9);
}

void Ui::restart_timer(Control& c) { c.next_due_ns = now_ns() + c.interval_ns; }

// ---------------------------------------------------------------- panels

int Ui::create_from_def(int parent, const PanelDef& def) {
  // Resolve every callback first, so a failed load leaves nothing behind.
  std::map<int, CtrlCallback> callbacks;
  for (const auto& cs : def.controls) {
    if (cs.callback.empty()) continue;
    CtrlCallback fn = FindCallback(cs.callback);
    if (!fn) {
      g_last_resource_error = "unknown callback " + cs.callback + " of control " + std::to_string(cs.id);
      return kErrUnknownCallback;
    }
    callbacks[cs.id] = fn;
  }
  Panel p;
  p.handle = next_handle_++;
  p.parent = parent;
  p.resource_id = def.id;
  p.title = def.title;
  p.rect = def.rect;
  p.close_control = def.close_control;
  for (const auto& cs : def.controls) {
    Control& c = p.controls[cs.id];
    c.id = cs.id;
    c.style = cs.style;
    c.label = cs.label;
    c.rect = cs.rect;
    c.mode = cs.mode;
    c.dimmed = cs.dimmed;
    c.visible = cs.visible;
    c.shortcut = cs.shortcut;
    c.is_double = cs.is_double;
    if (auto it = callbacks.find(cs.id); it != callbacks.end()) c.callback = it->second;
    if (!cs.value.empty()) {
      if (c.style == Style::kString || c.style == Style::kTextBox) {
        c.text = cs.value;
      } else if (c.is_double) {
        std::from_chars(cs.value.data(), cs.value.data() + cs.value.size(), c.dbl_value);
      } else if (c.is_on_off()) {
        c.int_value = (cs.value == "1" || cs.value == "yes") ? 1 : 0;
      } else {
        std::from_chars(cs.value.data(), cs.value.data() + cs.value.size(), c.int_value);
      }
    }
    if (c.style == Style::kTimer) {
      c.interval_ns = IntervalNs(cs.interval);
      c.enabled = cs.enabled;
      restart_timer(c);
    }
  }
  const int handle = p.handle;
  panels_.emplace(handle, std::move(p));
  if (Panel* parent_panel = find(parent)) parent_panel->children.push_back(handle);
  backend_->create_panel(*find(handle));
  return handle;
}

int Ui::load_panel(int parent, const char* file_name, int resource_id) {
  if (int e = enter()) return e;
  if (!file_name || !*file_name) return kErrInvalidArgument;
  if (parent != 0 && !find(parent)) return kErrInvalidPanel;
  const std::string* text = FindResourceText(file_name);
  if (!text) {
    g_last_resource_error = std::string("no panel resource ") + file_name;
    return kErrResourceNotFound;
  }
  std::string why;
  auto def = ParseResource(*text, &why);
  if (!def) {
    g_last_resource_error = std::string(file_name) + ": " + why;
    return kErrResourceInvalid;
  }
  const PanelDef* ps = def->find(resource_id);
  if (!ps) {
    g_last_resource_error = std::string(file_name) + " holds no panel " + std::to_string(resource_id);
    return kErrPanelNotFound;
  }
  g_last_resource_error.clear();
  return create_from_def(parent, *ps);
}

int Ui::new_panel(int parent, const char* title, int top, int left, int height, int width) {
  if (int e = enter()) return e;
  if (parent != 0 && !find(parent)) return kErrInvalidPanel;
  if (height < 0 || width < 0) return kErrInvalidValue;
  PanelDef def;
  def.title = title ? title : "";
  def.rect = Rect{top, left, width, height};
  return create_from_def(parent, def);
}

int Ui::display_panel(int panel) { return set_panel_attr(panel, kAttrVisible, 1, 0.0, nullptr, 'i'); }
int Ui::hide_panel(int panel) { return set_panel_attr(panel, kAttrVisible, 0, 0.0, nullptr, 'i'); }

void Ui::discard_tree(int handle) {
  Panel* p = find(handle);
  if (!p) return;
  const std::vector<int> children = p->children;
  for (int child : children) discard_tree(child);
  backend_->destroy_panel(handle);
  const int parent = find(handle)->parent;
  panels_.erase(handle);
  if (Panel* pp = find(parent)) std::erase(pp->children, handle);
}

int Ui::discard_panel(int panel) {
  if (int e = enter()) return e;
  if (!find(panel)) return kErrInvalidPanel;
  discard_tree(panel);
  if (depth_ == 0) backend_->collect();
  return 0;
}

// ---------------------------------------------------------------- attributes

int Ui::set_attr(Panel& p, Control* c, int attr, int ival, double dval, const char* sval, char type) {
  const AttrInfo* info = FindAttr(attr);
  if (!info) return kErrUnknownAttribute;
  const bool applies = !c ? info->on_panel : c->style == Style::kTimer ? info->on_timer : info->on_control;
  if (!applies) return kErrAttributeNotValid;
  if (type == 'i' && info->type == 'd') {
    dval = ival;
    type = 'd';
  }
  if (type != info->type) return kErrTypeMismatch;
  if (type == 's' && !sval) return kErrInvalidArgument;
  const bool flag = ival != 0;
  switch (attr) {
    case kAttrDimmed:
      (c ? c->dimmed : p.dimmed) = flag;
      break;
    case kAttrVisible:
      (c ? c->visible : p.visible) = flag;
      break;
    case kAttrLeft:
    case kAttrTop:
    case kAttrWidth:
    case kAttrHeight: {
      if ((attr == kAttrWidth || attr == kAttrHeight) && ival < 0) return kErrInvalidValue;
      Rect& r = c ? c->rect : p.rect;
      (attr == kAttrLeft ? r.left : attr == kAttrTop ? r.top : attr == kAttrWidth ? r.width : r.height) = ival;
      break;
    }
    case kAttrTitle:
      p.title = sval;
      break;
    case kAttrCtrlMode:
      if (ival != kModeIndicator && ival != kModeOperable) return kErrInvalidValue;
      c->mode = ival;
      break;
    case kAttrLabelText:
      c->label = sval;
      break;
    case kAttrTextColor:
      if (ival < 0 || ival > 0xFFFFFF) return kErrInvalidValue;
      c->text_color = ival;
      break;
    case kAttrInterval: {
      const int64_t ns = IntervalNs(dval);
      if (ns == 0) return kErrInvalidValue;
      c->interval_ns = ns;
      restart_timer(*c);
      return 0;
    }
    case kAttrEnabled:
      if (flag && !c->enabled) restart_timer(*c);
      c->enabled = flag;
      return 0;
  }
  if (c) backend_->update_control(p, *c, Change::kAttribute, attr, std::string());
  else backend_->update_panel(p, attr);
  return 0;
}

int Ui::get_attr(const Panel& p, const Control* c, int attr, int* ival, double* dval, std::string* sval) {
  const AttrInfo* info = FindAttr(attr);
  if (!info) return kErrUnknownAttribute;
  const bool applies = !c ? info->on_panel : c->style == Style::kTimer ? info->on_timer : info->on_control;
  if (!applies) return kErrAttributeNotValid;
  const char type = ival ? 'i' : dval ? 'd' : 's';
  if (!ival && !dval && !sval) return kErrInvalidArgument;
  if (type != info->type) return kErrTypeMismatch;
  const Rect& r = c ? c->rect : p.rect;
  switch (attr) {
    case kAttrDimmed: *ival = c ? c->dimmed : p.dimmed; break;
    case kAttrVisible: *ival = c ? c->visible : p.visible; break;
    case kAttrLeft: *ival = r.left; break;
    case kAttrTop: *ival = r.top; break;
    case kAttrWidth: *ival = r.width; break;
    case kAttrHeight: *ival = r.height; break;
    case kAttrTitle: *sval = p.title; break;
    case kAttrCtrlMode: *ival = c->mode; break;
    case kAttrLabelText: *sval = c->label; break;
    case kAttrTextColor: *ival = c->text_color; break;
    case kAttrInterval: *dval = static_cast<double>(c->interval_ns) * 1e-9; break;
    case kAttrEnabled: *ival = c->enabled; break;
  }
  return 0;
}

int Ui::set_panel_attr(int panel, int attr, int ival, double dval, const char* sval, char type) {
  if (int e = enter()) return e;
  Panel* p = find(panel);
  if (!p) return kErrInvalidPanel;
  return set_attr(*p, nullptr, attr, ival, dval, sval, type);
}

int Ui::get_panel_attr(int panel, int attr, int* ival, double* dval, std::string* sval) {
  if (int e = enter()) return e;
  const Panel* p = find(panel);
  if (!p) return kErrInvalidPanel;
  return get_attr(*p, nullptr, attr, ival, dval, sval);
}

int Ui::set_ctrl_attr(int panel, int ctrl, int attr, int ival, double dval, const char* sval, char type) {
  if (int e = enter()) return e;
  Panel* p = find(panel);
  if (!p) return kErrInvalidPanel;
  Control* c = p->find(ctrl);
  if (!c) return kErrInvalidControl;
  return set_attr(*p, c, attr, ival, dval, sval, type);
}

int Ui::get_ctrl_attr(int panel, int ctrl, int attr, int* ival, double* dval, std::string* sval) {
  if (int e = enter()) return e;
  Panel* p = find(panel);
  if (!p) return kErrInvalidPanel;
  const Control* c = p->find(ctrl);
  if (!c) return kErrInvalidControl;
  return get_attr(*p, c, attr, ival, dval, sval);
}

// ---------------------------------------------------------------- values

int Ui::set_ctrl_val(int panel, int ctrl, int ival, double dval, const char* sval, char type) {
  if (int e = enter()) return e;
  Panel* p = find(panel);
  if (!p) return kErrInvalidPanel;
  Control* c = p->find(ctrl);
  if (!c) return kErrInvalidControl;
  if (!c->has_value()) return kErrAttributeNotValid;
  if (type == 's' && !sval) return kErrInvalidArgument;
  Change change = Change::kValue;
  std::string appended;
  if (c->is_on_off()) {
    if (type != 'i') return kErrTypeMismatch;
    c->int_value = ival != 0;
  } else if (c->style == Style::kNumeric) {
    if (c->is_double && (type == 'i' || type == 'd')) {
      c->dbl_value = type == 'i' ? ival : dval;
    } else if (!c->is_double && type == 'i') {
      c->int_value = ival;
    } else {
      return kErrTypeMismatch;
    }
  } else {
    if (type != 's') return kErrTypeMismatch;
    if (c->style == Style::kTextBox) {
      c->text += sval;
      appended = sval;
      change = Change::kAppend;
    } else {
      c->text = sval;
    }
  }
  backend_->update_control(*p, *c, change, 0, appended);
  return 0;
}

int Ui::get_ctrl_val(int panel, int ctrl, int* ival, double* dval, std::string* sval) {
  if (int e = enter()) return e;
  Panel* p = find(panel);
  if (!p) return kErrInvalidPanel;
  const Control* c = p->find(ctrl);
  if (!c) return kErrInvalidControl;
  if (!c->has_value()) return kErrAttributeNotValid;
  if (!ival && !dval && !sval) return kErrInvalidArgument;
  if (c->is_on_off() || (c->style == Style::kNumeric && !c->is_double)) {
    if (!ival) return kErrTypeMismatch;
    *ival = c->int_value;
  } else if (c->style == Style::kNumeric) {
    if (!dval) return kErrTypeMismatch;
    *dval = c->dbl_value;
  } else {
    if (!sval) return kErrTypeMismatch;
    *sval = c->text;
  }
  return 0;
}

int Ui::set_active_ctrl(int panel, int ctrl) {
  if (int e = enter()) return e;
  Panel* p = find(panel);
  if (!p) return kErrInvalidPanel;
  Control* c = p->find(ctrl);
  if (!c) return kErrInvalidControl;
  if (c->style == Style::kTimer) return kErrAttributeNotValid;
  p->active_control = ctrl;
  backend_->focus_control(*p, *c);
  return 0;
}

int Ui::install_ctrl_callback(int panel, int ctrl, CtrlCallback fn, void* data) {
  if (int e = enter()) return e;
  Panel* p = find(panel);
  if (!p) return kErrInvalidPanel;
  Control* c = p->find(ctrl);
  if (!c) return kErrInvalidControl;
  c->callback = fn;
  c->callback_data = data;
  return 0;
}

// ---------------------------------------------------------------- dispatch

bool Ui::operable(int panel, int ctrl) const {
  const Panel* p = this->panel(panel);
  if (!p) return false;
  auto it = p->controls.find(ctrl);
  if (it == p->controls.end()) return false;
  const Control& c = it->second;
  if (c.style == Style::kTimer || c.mode != kModeOperable || c.dimmed || !c.visible) return false;
  for (const Panel* q = p; q; q = this->panel(q->parent)) {
    if (!q->visible || q->dimmed) return false;
  }
  return true;
}

void Ui::dispatch(int panel, int ctrl, int event) {
  Panel* p = find(panel);
  if (!p) return;
  Control* c = p->find(ctrl);
  if (!c || !c->callback) return;
  // Copy what the call needs: the callback may discard the panel.
  const CtrlCallback fn = c->callback;
  void* const data = c->callback_data;
  DepthGuard guard(depth_);
  fn(panel, ctrl, event, data, 0, 0);
}

void Ui::user_pressed(int panel, int ctrl) {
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
  c->int_value = value != 0;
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
  if (c->style == Style::kString) c->text = text;
  else if (c->is_double) c->dbl_value = number;
  else c->int_value = platform::TruncateToInt32(number);
  dispatch(panel, ctrl, kEventCommit);
}

void Ui::user_geometry(int panel, const Rect& r) {
  if (Panel* p = find(panel)) p->rect = r;
}

void Ui::user_close(int panel) {
  const Panel* p = find(panel);
  if (!p || p->close_control == 0) return;
  user_pressed(panel, p->close_control);
}

// ---------------------------------------------------------------- timers

int Ui::reset_timer(int panel, int ctrl) {
  if (int e = enter()) return e;
  Panel* p = find(panel);
  if (!p) return kErrInvalidPanel;
  if (ctrl == 0) {
    for (auto& [id, c] : p->controls) {
      if (c.style == Style::kTimer) restart_timer(c);
    }
    return 0;
  }
  Control* c = p->find(ctrl);
  if (!c) return kErrInvalidControl;
  if (c->style != Style::kTimer) return kErrAttributeNotValid;
  restart_timer(*c);
  return 0;
}

int64_t Ui::next_due_ns() const {
  int64_t next = INT64_MAX;
  for (const auto& [h, p] : panels_) {
    for (const auto& [id, c] : p.controls) {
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
  std::vector<Due> due;
  for (const auto& [h, p] : panels_) {
    for (const auto& [id, c] : p.controls) {
      if (c.style == Style::kTimer && c.enabled && !c.in_tick && c.next_due_ns <= now) {
        due.push_back({c.next_due_ns, h, id});
      }
    }
  }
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
    if (next <= now) next += ((now - next) / c->interval_ns + 1) * c->interval_ns;
    c->next_due_ns = next;
    c->in_tick = true;
    ++ticks;
    dispatch(d.panel, d.ctrl, kEventTimerTick);
    if (Panel* q = find(d.panel)) {
      if (Control* k = q->find(d.ctrl)) k->in_tick = false;
    }
  }
  return ticks;
}

int Ui::advance_timers(double seconds) {
  if (int e = enter()) return e;
  if (!platform::clock::is_virtual() || !(seconds >= 0.0)) return kErrInvalidArgument;
  const int64_t target = now_ns() + std::llround(seconds * 1e9);
  int ticks = 0;
  for (;;) {
    backend_->process_events(0);
    const int64_t next = next_due_ns();
    if (next > target) break;
    if (next > now_ns()) platform::clock::reset_virtual(next);
    ticks += fire_due_timers();
  }
  if (now_ns() < target) platform::clock::reset_virtual(target);
  backend_->process_events(0);
  if (depth_ == 0) backend_->collect();
  return ticks;
}

// ---------------------------------------------------------------- loop

int Ui::run_user_interface() {
  if (int e = enter()) return e;
  if (loop_running_) return kErrLoopRunning;
  loop_running_ = true;
  while (!quit_pending_) {
    fire_due_timers();
    if (quit_pending_) break;
    if (loop_hook_) {
      loop_hook_();
      if (quit_pending_) break;
    }
    int64_t wait = 0;
    if (!platform::clock::is_virtual() && sleep_policy_ != kSleepNever) {
      const int64_t next = next_due_ns();
      wait = next == INT64_MAX ? -1 : std::max<int64_t>(0, next - now_ns());
      if (sleep_policy_ == kSleepSome && (wait < 0 || wait > 1000000)) wait = 1000000;
    }
    backend_->process_events(wait);
    if (depth_ == 0) backend_->collect();
  }
  loop_running_ = false;
  quit_pending_ = false;
  return quit_code_;
}

int Ui::quit_user_interface(int code) {
  if (int e = enter()) return e;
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
  if (policy < kSleepNever || policy > kSleepMore) return kErrInvalidValue;
  sleep_policy_ = policy;
  return 0;
}

// ---------------------------------------------------------------- popups

int Ui::popup(const char* kind, const char* title, const char* text) {
  if (int e = enter()) return e;
  if (!title || !text) return kErrInvalidArgument;
  const bool confirm = std::string(kind) == "confirm";
  if (popups_scripted_) {
    int answer = 0;
    if (confirm) {
      if (popup_answers_.empty()) return kErrNoScriptedAnswer;
      answer = popup_answers_.front() != 0;
      popup_answers_.pop_front();
    }
    popup_log_.push_back({kind, title, text, answer});
    return answer;
  }
  return confirm ? backend_->confirm_popup(title, text) : backend_->message_popup(title, text);
}

int Ui::message_popup(const char* title, const char* text) { return popup("message", title, text); }
int Ui::confirm_popup(const char* title, const char* text) { return popup("confirm", title, text); }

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
  if (!backend_) {
    panels_.clear();
    return;
  }
  std::vector<int> top;
  for (const auto& [h, p] : panels_) {
    if (p.parent == 0) top.push_back(h);
  }
  for (int h : top) discard_tree(h);
  backend_->process_events(0);
  backend_->collect();
  quit_pending_ = false;
  quit_code_ = 0;
  loop_hook_ = nullptr;
  sleep_policy_ = kSleepMore;
  unscript_popups();
}

}  // namespace uir::core

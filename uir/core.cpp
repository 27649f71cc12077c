// The panel core: the records of panels and controls, panels made from
// resources or at run time, and the tree of panels and the active one. The
// other parts of the core: attributes and values (core_attributes.cpp),
// dispatch, timers, the event loop and popups (core_events.cpp), lists, text
// boxes, controls made at run time and bitmaps (core_controls.cpp), and
// monitors, the mouse, print settings and file selection (core_system.cpp).
#include "uir/core.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "platform/runtime/clock.h"
#include "platform/runtime/rounding.h"
#include "uir/core_internal.h"

namespace uir::core {
namespace {

// Holds the diagnostic of the most recent failed panel load; load_panel and create_from_def write
// it, and LastResourceErrorText returns a copy.
std::string g_last_resource_error;

}  // namespace

// Converts seconds to nanoseconds, rounded to the nearest one. Non-finite, zero, negative or
// more-than-1e6 values give 0. For example, 0.25 s gives 250000000, while 1e-10 s rounds to 0 and
// so also gives 0.
int64_t IntervalNs(double seconds) {
  if (!std::isfinite(seconds) || !(seconds > 0.0) || seconds > 1e6) return 0;
  const int64_t ns = std::llround(seconds * 1e9);
  return ns > 0 ? ns : 0;
}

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

// The pointer stays valid until that panel itself is erased, because std::map keeps its other
// elements in place on insert and erase.
Panel* Ui::find(int handle) {
  auto it = panels_.find(handle);
  return it == panels_.end() ? nullptr : &it->second;
}

const Panel* Ui::panel(int handle) const {
  auto it = panels_.find(handle);
  return it == panels_.end() ? nullptr : &it->second;
}

// Returns 0 when the call may go on, an error code otherwise. Without a backend, only calls with
// need_backend false go on; with one, the backend's thread check decides.
int Ui::enter(bool need_backend) {
  if (!backend_) return need_backend ? kErrWrongThread : 0;
  return backend_->check_thread();
}

int64_t Ui::now_ns() const {
  // Follows the virtual clock when it is on, so timers driven by tests move with it; otherwise
  // platform::Timer, in seconds, is scaled to nanoseconds.
  if (platform::clock::is_virtual()) return platform::clock::virtual_ns();
  return std::llround(platform::Timer() * 1e9);
}

// Schedules the next tick one interval after now; with an interval of 0 the timer is due at once.
void Ui::restart_timer(Control& c) { c.next_due_ns = now_ns() + c.interval_ns; }

// ---------------------------------------------------------------- panels

int Ui::create_from_def(int parent, const PanelDef& def) {
  // Resolve every callback first, so a failed load leaves nothing behind.
  std::map<int, CtrlCallback> callbacks;
  for (const auto& cs : def.controls) {
    if (cs.callback.empty()) continue;
    CtrlCallback fn = FindCallback(cs.callback);
    if (!fn) {
      // Names both the callback and the control id so LastResourceError can tell which entry
      // failed.
      g_last_resource_error = "unknown callback " + cs.callback + " of control " + std::to_string(cs.id);
      return kErrUnknownCallback;
    }
    callbacks[cs.id] = fn;
  }
  Panel p;
  // Handles start at 1 and only grow, so 0 stays free to mean top level and a discarded handle is
  // not handed out again.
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
    // An empty value keeps the Control defaults. When from_chars cannot parse the text, it leaves
    // the number at its default.
    if (!cs.value.empty()) {
      if (c.style == Style::kString || c.style == Style::kTextBox || c.style == Style::kTextMsg) {
        c.text = cs.value;
      } else if (c.is_double) {
        std::from_chars(cs.value.data(), cs.value.data() + cs.value.size(), c.dbl_value);
      } else if (c.is_on_off()) {
        // Only "1" and "yes" switch the control on; any other text, such as "on", gives 0.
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
  // The handle is read before p is moved into the map, and the backend then gets the stored record
  // rather than the moved-from local.
  const int handle = p.handle;
  panels_.emplace(handle, std::move(p));
  // find(0) is null, so a top-level panel joins no child list. A new child goes to the end of its
  // parent's list, the front of the stacking order.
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
  // Cleared once the panel is found, though create_from_def may still set it again for an unknown
  // callback.
  g_last_resource_error.clear();
  return create_from_def(parent, *ps);
}

int Ui::new_panel(int parent, const char* title, int top, int left, int height, int width) {
  if (int e = enter()) return e;
  if (parent != 0 && !find(parent)) return kErrInvalidPanel;
  // A zero height or width passes; only negative sizes fail.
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
  // Copied because each recursive call erases the child from this very list, which would disturb a
  // loop over it.
  const std::vector<int> children = p->children;
  for (int child : children) discard_tree(child);
  backend_->destroy_panel(handle);
  if (active_panel_ == handle) active_panel_ = 0;
  const int parent = find(handle)->parent;
  panels_.erase(handle);
  if (Panel* pp = find(parent)) std::erase(pp->children, handle);
}

int Ui::discard_panel(int panel) {
  if (int e = enter()) return e;
  if (!find(panel)) return kErrInvalidPanel;
  discard_tree(panel);
  // collect runs here only when no callback is on the stack (depth_ is 0), as the Backend contract
  // requires.
  if (depth_ == 0) backend_->collect();
  return 0;
}

// ---------------------------------------------------------------- windows

std::vector<int> Ui::top_level_panels() const {
  std::vector<int> out;
  for (const auto& [h, p] : panels_) {
    if (p.parent == 0) out.push_back(h);
  }
  return out;
}

// Follows parent links up to the top-level ancestor; an unknown handle, or a broken link on the
// way, gives 0.
int Ui::top_level_of(int panel) const {
  const Panel* p = this->panel(panel);
  while (p && p->parent != 0) p = this->panel(p->parent);
  return p ? p->handle : 0;
}

// Screen position of a panel's client area: a top-level panel's rectangle is
// on the screen, a child's within its parent's client area.
void Ui::panel_origin(const Panel& p, int* x, int* y) const {
  *x = 0;
  *y = 0;
  // Adds up the offsets of the panel and each ancestor: a child at left 10 inside a top-level
  // panel at left 100 lands at x 110. The walk ends at parent 0, since no panel has handle 0.
  for (const Panel* q = &p; q; q = panel(q->parent)) {
    *x += q->rect.left;
    *y += q->rect.top;
  }
}

int Ui::set_active_panel(int panel) {
  if (int e = enter()) return e;
  const Panel* p = find(panel);
  if (!p) return kErrInvalidPanel;
  // Passing a child's handle activates its top-level ancestor, so the stored active panel is a
  // top-level one.
  active_panel_ = top_level_of(panel);
  backend_->activate_panel(*find(active_panel_));
  return 0;
}

int Ui::get_active_panel() {
  if (int e = enter()) return e;
  // Returns 0 when no panel is active; a negative value is an error from enter.
  return active_panel_;
}

void Ui::user_activated(int panel) {
  const Panel* p = find(panel);
  // Child panels and panels marked no_activate are ignored, so their activation by the window
  // system leaves the active panel as it was.
  if (p && p->parent == 0 && !p->no_activate) active_panel_ = panel;
}

}  // namespace uir::core

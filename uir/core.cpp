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
  bool read_only = false;
  bool pictures_only = false;
};

constexpr AttrInfo kAttrs[] = {
    {kAttrDimmed, 'i', true, true, false},     {kAttrVisible, 'i', true, true, false},
    {kAttrLeft, 'i', true, true, false},       {kAttrTop, 'i', true, true, false},
    {kAttrWidth, 'i', true, true, false},      {kAttrHeight, 'i', true, true, false},
    {kAttrTitle, 's', true, false, false},     {kAttrCtrlMode, 'i', false, true, false},
    {kAttrLabelText, 's', false, true, false}, {kAttrTextColor, 'i', false, true, false},
    {kAttrInterval, 'd', false, false, true},  {kAttrEnabled, 'i', false, false, true},
    {kAttrBackColor, 'i', true, false, false}, {kAttrTitleBarVisible, 'i', true, false, false},
    {kAttrTitleBarThickness, 'i', true, false, false}, {kAttrNoActivate, 'i', true, false, false},
    {kAttrFrameThickness, 'i', true, false, false}, {kAttrSizable, 'i', true, false, false},
    {kAttrMovable, 'i', true, false, false},   {kAttrNumChildren, 'i', true, false, false, true},
    {kAttrFirstChild, 'i', true, false, false, true}, {kAttrNextPanel, 'i', true, false, false, true},
    {kAttrZPlane, 'i', true, false, false},    {kAttrActive, 'i', true, false, false, true},
    {kAttrActivateWhenShown, 'i', true, false, false}, {kAttrMaximized, 'i', true, false, false},
    {kAttrTextFont, 's', false, true, false},  {kAttrTextPointSize, 'i', false, true, false},
    {kAttrTextBold, 'i', false, true, false},  {kAttrTextBackColor, 'i', false, true, false},
    {kAttrFitMode, 'i', false, true, false, false, true},
    {kAttrFrameVisible, 'i', false, true, false, false, true},
};

// The print attributes the store keeps, with their starting values.
constexpr std::pair<int, int> kPrintAttrs[] = {
    {1300, 2}, {1301, -1}, {1302, 0}, {1303, 1}, {1304, -1}, {1305, -1},
    {1306, -1}, {1307, -1}, {1308, 2}, {1309, -1}, {1310, 1}, {1327, 1},
};

bool ValidColor(int v) { return v >= 0 && v <= 0xFFFFFF; }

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
      if (c.style == Style::kString || c.style == Style::kTextBox || c.style == Style::kTextMsg) {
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
  if (active_panel_ == handle) active_panel_ = 0;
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
  bool applies = !c ? info->on_panel : c->style == Style::kTimer ? info->on_timer : info->on_control;
  if (c && info->pictures_only && c->style != Style::kPicture) applies = false;
  if (!applies || info->read_only) return kErrAttributeNotValid;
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
    case kAttrBackColor:
      if (!ValidColor(ival)) return kErrInvalidValue;
      p.back_color = ival;
      break;
    case kAttrTitleBarVisible: p.title_bar = flag; break;
    case kAttrTitleBarThickness:
    case kAttrFrameThickness:
      if (ival < 0) return kErrInvalidValue;
      (attr == kAttrFrameThickness ? p.frame_thickness : p.title_bar_thickness) = ival;
      break;
    case kAttrNoActivate: p.no_activate = flag; break;
    case kAttrSizable: p.sizable = flag; break;
    case kAttrMovable: p.movable = flag; break;
    case kAttrActivateWhenShown: p.activate_when_shown = flag; break;
    case kAttrMaximized: p.maximized = flag; break;
    case kAttrZPlane: {
      Panel* parent = find(p.parent);
      if (!parent) return kErrAttributeNotValid;
      auto& sib = parent->children;
      if (ival < 0 || ival >= static_cast<int>(sib.size())) return kErrInvalidValue;
      std::erase(sib, p.handle);
      sib.insert(sib.begin() + ival, p.handle);
      backend_->restack_children(*parent);
      return 0;
    }
    case kAttrTextFont: c->font = sval; break;
    case kAttrTextPointSize:
      if (ival < 1 || ival > 500) return kErrInvalidValue;
      c->point_size = ival;
      break;
    case kAttrTextBold: c->bold = flag; break;
    case kAttrTextBackColor:
      if (!ValidColor(ival) && ival != kColorTransparent) return kErrInvalidValue;
      c->text_back_color = ival;
      break;
    case kAttrFitMode:
      if (ival != 0 && ival != 1) return kErrInvalidValue;
      c->fit_mode = ival;
      if (c->fit_mode == 0 && c->image) {
        c->rect.width = c->image->width;
        c->rect.height = c->image->height;
      }
      break;
    case kAttrFrameVisible: c->frame_visible = flag; break;
  }
  if (c && c->style == Style::kTextMsg &&
      (attr == kAttrTextFont || attr == kAttrTextPointSize || attr == kAttrTextBold)) {
    fit_text(p, *c);
  }
  if (!c && attr == kAttrVisible && flag && p.parent == 0 && p.activate_when_shown && !p.no_activate) {
    active_panel_ = p.handle;
  }
  if (c) backend_->update_control(p, *c, Change::kAttribute, attr, std::string());
  else backend_->update_panel(p, attr);
  return 0;
}

int Ui::get_attr(const Panel& p, const Control* c, int attr, int* ival, double* dval, std::string* sval) {
  const AttrInfo* info = FindAttr(attr);
  if (!info) return kErrUnknownAttribute;
  bool applies = !c ? info->on_panel : c->style == Style::kTimer ? info->on_timer : info->on_control;
  if (c && info->pictures_only && c->style != Style::kPicture) applies = false;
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
    case kAttrBackColor: *ival = p.back_color; break;
    case kAttrTitleBarVisible: *ival = p.title_bar; break;
    case kAttrTitleBarThickness: *ival = p.title_bar_thickness; break;
    case kAttrFrameThickness: *ival = p.frame_thickness; break;
    case kAttrNoActivate: *ival = p.no_activate; break;
    case kAttrSizable: *ival = p.sizable; break;
    case kAttrMovable: *ival = p.movable; break;
    case kAttrActivateWhenShown: *ival = p.activate_when_shown; break;
    case kAttrMaximized: *ival = p.maximized; break;
    case kAttrNumChildren: *ival = static_cast<int>(p.children.size()); break;
    case kAttrFirstChild: *ival = p.children.empty() ? 0 : p.children.front(); break;
    case kAttrNextPanel: {
      const std::vector<int> sib = p.parent == 0 ? top_level_panels() : panel(p.parent)->children;
      auto it = std::find(sib.begin(), sib.end(), p.handle);
      *ival = (it == sib.end() || it + 1 == sib.end()) ? 0 : *(it + 1);
      break;
    }
    case kAttrZPlane: {
      const Panel* parent = panel(p.parent);
      if (!parent) return kErrAttributeNotValid;
      const auto& sib = parent->children;
      *ival = static_cast<int>(std::find(sib.begin(), sib.end(), p.handle) - sib.begin());
      break;
    }
    case kAttrActive: *ival = active_panel_ != 0 && top_level_of(p.handle) == active_panel_; break;
    case kAttrTextFont: *sval = c->font; break;
    case kAttrTextPointSize: *ival = c->point_size; break;
    case kAttrTextBold: *ival = c->bold; break;
    case kAttrTextBackColor: *ival = c->text_back_color; break;
    case kAttrFitMode: *ival = c->fit_mode; break;
    case kAttrFrameVisible: *ival = c->frame_visible; break;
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
  if (panel == 0 && (attr == kAttrFirstChild || attr == kAttrNumChildren)) {
    // Panel 0 stands for the screen: its children are the top-level panels.
    if (!ival) return dval || sval ? kErrTypeMismatch : kErrInvalidArgument;
    const std::vector<int> top = top_level_panels();
    *ival = attr == kAttrNumChildren ? static_cast<int>(top.size()) : top.empty() ? 0 : top.front();
    return 0;
  }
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
  if (c->is_list()) {
    // The item holding that value becomes the selected one.
    if (type != 'i') return kErrTypeMismatch;
    auto it = std::find_if(c->items.begin(), c->items.end(), [&](const ListItem& i) { return i.value == ival; });
    if (it == c->items.end()) return kErrInvalidValue;
    c->index = static_cast<int>(it - c->items.begin());
  } else if (c->is_on_off()) {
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
      if (c->style == Style::kTextMsg) fit_text(*p, *c);
    }
  }
  backend_->update_control(*p, *c, change, 0, appended);
  // A text message took a new size for its text.
  if (c->style == Style::kTextMsg) backend_->update_control(*p, *c, Change::kAttribute, kAttrWidth, std::string());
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
  if (c->is_list()) {
    if (!ival) return kErrTypeMismatch;
    if (c->index < 0) return kErrIndexOutOfRange;
    *ival = c->items[c->index].value;
  } else if (c->is_on_off() || (c->style == Style::kNumeric && !c->is_double)) {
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

void Ui::user_selected(int panel, int ctrl, int index) {
  Panel* p = find(panel);
  Control* c = p ? p->find(ctrl) : nullptr;
  if (!c || !c->is_list()) return;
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
    // The virtual clock only moves when a test moves it: never wait for it.
    backend_->process_events(platform::clock::is_virtual() ? 0 : loop_wait_ns());
    if (depth_ == 0) backend_->collect();
  }
  loop_running_ = false;
  quit_pending_ = false;
  return quit_code_;
}

int64_t Ui::loop_wait_ns() const {
  if (sleep_policy_ == kSleepNever) return 0;
  const int64_t next = next_due_ns();
  return next == INT64_MAX ? -1 : std::max<int64_t>(0, next - now_ns());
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
  active_panel_ = 0;
  bitmaps_.clear();
  print_attrs_ready_ = false;
  mouse_set_ = false;
  files_scripted_ = false;
  file_answers_.clear();
  file_log_.clear();
}

// ---------------------------------------------------------------- windows

std::vector<int> Ui::top_level_panels() const {
  std::vector<int> out;
  for (const auto& [h, p] : panels_) {
    if (p.parent == 0) out.push_back(h);
  }
  return out;
}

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
  for (const Panel* q = &p; q; q = panel(q->parent)) {
    *x += q->rect.left;
    *y += q->rect.top;
  }
}

int Ui::set_active_panel(int panel) {
  if (int e = enter()) return e;
  const Panel* p = find(panel);
  if (!p) return kErrInvalidPanel;
  active_panel_ = top_level_of(panel);
  backend_->activate_panel(*find(active_panel_));
  return 0;
}

int Ui::get_active_panel() {
  if (int e = enter()) return e;
  return active_panel_;
}

void Ui::user_activated(int panel) {
  const Panel* p = find(panel);
  if (p && p->parent == 0 && !p->no_activate) active_panel_ = panel;
}

// ---------------------------------------------------------------- lists

int Ui::list_control(int panel, int ctrl, Panel** p, Control** c) {
  if (int e = find_control(panel, ctrl, p, c)) return e;
  return (*c)->is_list() ? 0 : kErrAttributeNotValid;
}

int Ui::text_box_control(int panel, int ctrl, Panel** p, Control** c) {
  if (int e = find_control(panel, ctrl, p, c)) return e;
  return (*c)->style == Style::kTextBox ? 0 : kErrAttributeNotValid;
}

int Ui::find_control(int panel, int ctrl, Panel** p, Control** c) {
  if (int e = enter()) return e;
  *p = find(panel);
  if (!*p) return kErrInvalidPanel;
  *c = (*p)->find(ctrl);
  return *c ? 0 : kErrInvalidControl;
}

int Ui::insert_list_item(int panel, int ctrl, int index, const char* label, int value) {
  Panel* p;
  Control* c;
  if (int e = list_control(panel, ctrl, &p, &c)) return e;
  if (!label) return kErrInvalidArgument;
  const int n = static_cast<int>(c->items.size());
  if (index == -1) index = n;
  if (index < 0 || index > n) return kErrIndexOutOfRange;
  c->items.insert(c->items.begin() + index, ListItem{label, value});
  if (c->index < 0) c->index = 0;
  else if (index <= c->index && n > 0) ++c->index;
  backend_->update_control(*p, *c, Change::kValue, 0, std::string());
  return 0;
}

int Ui::delete_list_item(int panel, int ctrl, int index, int count) {
  Panel* p;
  Control* c;
  if (int e = list_control(panel, ctrl, &p, &c)) return e;
  const int n = static_cast<int>(c->items.size());
  if (index < 0 || index > n || (index == n && count != -1 && count != 0)) return kErrIndexOutOfRange;
  if (count == -1) count = n - index;
  if (count < 0 || count > n - index) return kErrIndexOutOfRange;
  c->items.erase(c->items.begin() + index, c->items.begin() + index + count);
  const int left = n - count;
  if (left == 0) c->index = -1;
  else if (c->index >= index + count) c->index -= count;
  else if (c->index >= index) c->index = std::min(index, left - 1);
  backend_->update_control(*p, *c, Change::kValue, 0, std::string());
  return 0;
}

int Ui::get_num_list_items(int panel, int ctrl, int* count) {
  Panel* p;
  Control* c;
  if (int e = list_control(panel, ctrl, &p, &c)) return e;
  if (!count) return kErrInvalidArgument;
  *count = static_cast<int>(c->items.size());
  return 0;
}

int Ui::get_list_item(int panel, int ctrl, int index, std::string* label, int* value) {
  Panel* p;
  Control* c;
  if (int e = list_control(panel, ctrl, &p, &c)) return e;
  if (!label && !value) return kErrInvalidArgument;
  if (index < 0 || index >= static_cast<int>(c->items.size())) return kErrIndexOutOfRange;
  if (label) *label = c->items[index].label;
  if (value) *value = c->items[index].value;
  return 0;
}

int Ui::set_ctrl_index(int panel, int ctrl, int index) {
  Panel* p;
  Control* c;
  if (int e = list_control(panel, ctrl, &p, &c)) return e;
  if (index < 0 || index >= static_cast<int>(c->items.size())) return kErrIndexOutOfRange;
  c->index = index;
  backend_->update_control(*p, *c, Change::kValue, 0, std::string());
  return 0;
}

int Ui::get_ctrl_index(int panel, int ctrl, int* index) {
  Panel* p;
  Control* c;
  if (int e = list_control(panel, ctrl, &p, &c)) return e;
  if (!index) return kErrInvalidArgument;
  *index = c->index;
  return 0;
}

// ---------------------------------------------------------------- text boxes

namespace {

// Offsets at which the lines of a text box's text begin.
std::vector<size_t> line_starts(const std::string& text) {
  std::vector<size_t> starts;
  if (text.empty()) return starts;
  starts.push_back(0);
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] == '\n') starts.push_back(i + 1);
  }
  return starts;
}

}  // namespace

int Ui::get_num_text_box_lines(int panel, int ctrl, int* count) {
  Panel* p;
  Control* c;
  if (int e = text_box_control(panel, ctrl, &p, &c)) return e;
  if (!count) return kErrInvalidArgument;
  *count = static_cast<int>(line_starts(c->text).size());
  return 0;
}

int Ui::delete_text_box_lines(int panel, int ctrl, int index, int count) {
  Panel* p;
  Control* c;
  if (int e = text_box_control(panel, ctrl, &p, &c)) return e;
  const std::vector<size_t> starts = line_starts(c->text);
  const int n = static_cast<int>(starts.size());
  if (index < 0 || index > n || (index == n && count != -1 && count != 0)) return kErrIndexOutOfRange;
  if (count == -1) count = n - index;
  if (count < 0 || count > n - index) return kErrIndexOutOfRange;
  if (count == 0) return 0;
  const size_t from = starts[static_cast<size_t>(index)];
  const size_t to = index + count < n ? starts[static_cast<size_t>(index + count)] : c->text.size();
  c->text.erase(from, to - from);
  backend_->update_control(*p, *c, Change::kValue, 0, std::string());
  return 0;
}

// ---------------------------------------------------------------- controls made at run time

void Ui::fit_text(Panel& p, Control& c) {
  (void)p;
  backend_->measure_text(c, &c.rect.width, &c.rect.height);
}

int Ui::new_ctrl(int panel, int style, const char* label, int top, int left) {
  if (int e = enter()) return e;
  Panel* p = find(panel);
  if (!p) return kErrInvalidPanel;
  if (!p->controls.empty() && p->controls.rbegin()->first == INT_MAX) return kErrInvalidValue;
  Control c;
  c.id = p->controls.empty() ? 1 : p->controls.rbegin()->first + 1;
  c.label = label ? label : "";
  c.rect = Rect{top, left, 100, 100};
  switch (style) {
    case kCtrlTextMsg:
      c.style = Style::kTextMsg;
      c.mode = kModeIndicator;
      break;
    case kCtrlPicture:
      c.style = Style::kPicture;
      c.mode = kModeIndicator;
      break;
    case kCtrlTimer:
      c.style = Style::kTimer;
      c.rect = Rect{top, left, 0, 0};
      restart_timer(c);
      break;
    default:
      return kErrInvalidValue;
  }
  if (c.style == Style::kTextMsg) fit_text(*p, c);
  const int id = c.id;
  p->controls.emplace(id, std::move(c));
  backend_->create_control(*p, *p->find(id));
  return id;
}

int Ui::discard_ctrl(int panel, int ctrl) {
  if (int e = enter()) return e;
  Panel* p = find(panel);
  if (!p) return kErrInvalidPanel;
  if (!p->find(ctrl)) return kErrInvalidControl;
  backend_->destroy_control(*p, ctrl);
  p->controls.erase(ctrl);
  if (p->active_control == ctrl) p->active_control = 0;
  if (depth_ == 0) backend_->collect();
  return 0;
}

int Ui::get_ctrl_bounding_rect(int panel, int ctrl, Rect* r) {
  if (int e = enter()) return e;
  Panel* p = find(panel);
  if (!p) return kErrInvalidPanel;
  const Control* c = p->find(ctrl);
  if (!c) return kErrInvalidControl;
  *r = c->rect;
  if (c->has_label_above() && !c->label.empty()) {
    // The label stands above the control, as wide as the control.
    r->top -= kLabelHeight;
    r->height += kLabelHeight;
    r->width = std::max(r->width, 1);
  }
  return 0;
}

// ---------------------------------------------------------------- bitmaps

int Ui::get_panel_display_bitmap(int panel, int scope, Rect area, int* bitmap) {
  if (int e = enter()) return e;
  Panel* p = find(panel);
  if (!p) return kErrInvalidPanel;
  if (!bitmap) return kErrInvalidArgument;
  if (scope != kScopeVisibleArea && scope != kScopeFullPanel) return kErrInvalidValue;
  auto full = std::make_shared<Image>();
  if (!backend_->capture_panel(*p, full.get())) return kErrInvalidPanel;
  const int w = area.width == -1 ? full->width - area.left : area.width;
  const int h = area.height == -1 ? full->height - area.top : area.height;
  if (area.top < 0 || area.left < 0 || w < 0 || h < 0 || area.left + w > full->width ||
      area.top + h > full->height) {
    return kErrInvalidValue;
  }
  std::shared_ptr<Image> img = full;
  if (w != full->width || h != full->height) {
    img = std::make_shared<Image>();
    img->width = w;
    img->height = h;
    img->pixels.resize(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
      const uint32_t* src = full->pixels.data() + static_cast<size_t>(area.top + y) * full->width + area.left;
      std::copy(src, src + w, img->pixels.begin() + static_cast<ptrdiff_t>(y) * w);
    }
  }
  const int handle = next_bitmap_++;
  bitmaps_[handle] = std::move(img);
  *bitmap = handle;
  return 0;
}

const Image* Ui::bitmap(int handle) const {
  auto it = bitmaps_.find(handle);
  return it == bitmaps_.end() ? nullptr : it->second.get();
}

int Ui::set_ctrl_bitmap(int panel, int ctrl, int image_id, int bitmap) {
  if (int e = enter()) return e;
  Panel* p = find(panel);
  if (!p) return kErrInvalidPanel;
  Control* c = p->find(ctrl);
  if (!c) return kErrInvalidControl;
  if (c->style != Style::kPicture) return kErrAttributeNotValid;
  if (image_id != 0) return kErrInvalidValue;
  if (bitmap == 0) {
    c->image.reset();
  } else {
    auto it = bitmaps_.find(bitmap);
    if (it == bitmaps_.end()) return kErrInvalidBitmap;
    c->image = it->second;  // images never change, so sharing is copying
    if (c->fit_mode == 0) {
      c->rect.width = c->image->width;
      c->rect.height = c->image->height;
    }
  }
  backend_->update_control(*p, *c, Change::kValue, 0, std::string());
  backend_->update_control(*p, *c, Change::kAttribute, kAttrWidth, std::string());
  return 0;
}

int Ui::discard_bitmap(int bitmap) {
  if (int e = enter()) return e;
  return bitmaps_.erase(bitmap) ? 0 : kErrInvalidBitmap;
}

int Ui::save_bitmap(int bitmap, const char* path, const char* format, int options, int quality) {
  if (int e = enter()) return e;
  const Image* img = this->bitmap(bitmap);
  if (!img) return kErrInvalidBitmap;
  if (!path || !*path) return kErrInvalidArgument;
  if (options != 0 || quality < -1 || quality > 100) return kErrInvalidValue;
  return backend_->save_image(*img, path, format, quality) ? 0 : kErrFileWrite;
}

// ---------------------------------------------------------------- monitors, mouse, system

int Ui::get_system_attr(int attr, int* value) {
  if (int e = enter()) return e;
  if (!value) return kErrInvalidArgument;
  const int n = static_cast<int>(backend_->monitors().size());
  switch (attr) {
    case kSysAttrNumMonitors: *value = n; return 0;
    case kSysAttrFirstMonitor:
    case kSysAttrPrimaryMonitor: *value = n > 0 ? 1 : 0; return 0;
    default: return kErrUnknownAttribute;
  }
}

int Ui::get_monitor_attr(int monitor, int attr, int* value) {
  if (int e = enter()) return e;
  if (!value) return kErrInvalidArgument;
  const std::vector<Rect> mons = backend_->monitors();
  if (monitor < 1 || monitor > static_cast<int>(mons.size())) return kErrInvalidMonitor;
  const Rect& r = mons[monitor - 1];
  switch (attr) {
    case kAttrLeft: *value = r.left; return 0;
    case kAttrTop: *value = r.top; return 0;
    case kAttrWidth: *value = r.width; return 0;
    case kAttrHeight: *value = r.height; return 0;
    case kAttrNextMonitor: *value = monitor < static_cast<int>(mons.size()) ? monitor + 1 : 0; return 0;
    default: return FindAttr(attr) ? kErrAttributeNotValid : kErrUnknownAttribute;
  }
}

int Ui::get_monitor_from_panel(int panel, int* monitor) {
  if (int e = enter()) return e;
  const Panel* p = find(panel);
  if (!p) return kErrInvalidPanel;
  if (!monitor) return kErrInvalidArgument;
  const std::vector<Rect> mons = backend_->monitors();
  if (mons.empty()) return kErrNoScreen;
  int x, y;
  panel_origin(*p, &x, &y);
  x += p->rect.width / 2;
  y += p->rect.height / 2;
  // The monitor holding the panel's centre, else the nearest one.
  int best = 1;
  int64_t best_d = INT64_MAX;
  for (size_t i = 0; i < mons.size(); ++i) {
    const Rect& r = mons[i];
    const int64_t dx = x < r.left ? r.left - x : x >= r.left + r.width ? x - (r.left + r.width - 1) : 0;
    const int64_t dy = y < r.top ? r.top - y : y >= r.top + r.height ? y - (r.top + r.height - 1) : 0;
    const int64_t d = dx * dx + dy * dy;
    if (d < best_d) {
      best_d = d;
      best = static_cast<int>(i) + 1;
    }
  }
  *monitor = best;
  return 0;
}

int Ui::get_screen_size(int* height, int* width) {
  if (int e = enter()) return e;
  const std::vector<Rect> mons = backend_->monitors();
  if (mons.empty()) return kErrNoScreen;
  if (height) *height = mons.front().height;
  if (width) *width = mons.front().width;
  return 0;
}

int Ui::get_tooltip_colors(int* background, int* text) {
  if (int e = enter()) return e;
  int bg = 0, fg = 0;
  backend_->tooltip_colors(&bg, &fg);
  if (background) *background = bg;
  if (text) *text = fg;
  return 0;
}

void Ui::set_mouse(bool on, int x, int y, int buttons) {
  mouse_set_ = on;
  mouse_x_ = x;
  mouse_y_ = y;
  mouse_buttons_ = buttons;
}

int Ui::get_relative_mouse_state(int panel, int ctrl, int* x, int* y, int* left, int* right, int* keys) {
  if (int e = enter()) return e;
  const Panel* p = find(panel);
  if (!p) return kErrInvalidPanel;
  int ox, oy;
  panel_origin(*p, &ox, &oy);
  if (ctrl != 0) {
    const Control* c = find(panel)->find(ctrl);
    if (!c) return kErrInvalidControl;
    ox += c->rect.left;
    oy += c->rect.top;
  }
  int mx, my, buttons = 0, k = 0;
  if (mouse_set_) {
    mx = mouse_x_;
    my = mouse_y_;
    buttons = mouse_buttons_;
  } else {
    backend_->mouse_state(&mx, &my, &buttons, &k);
  }
  if (x) *x = mx - ox;
  if (y) *y = my - oy;
  if (left) *left = (buttons & 1) != 0;
  if (right) *right = (buttons & 2) != 0;
  if (keys) *keys = k;
  return 0;
}

// ---------------------------------------------------------------- print settings

int Ui::set_print_attr(int attr, int value) {
  if (int e = get_print_attr(attr, nullptr)) return e;
  print_attrs_[attr] = value;
  return 0;
}

int Ui::get_print_attr(int attr, int* value) {
  if (int e = enter(false)) return e;
  if (!print_attrs_ready_) {
    print_attrs_.clear();
    for (const auto& [a, v] : kPrintAttrs) print_attrs_[a] = v;
    print_attrs_ready_ = true;
  }
  auto it = print_attrs_.find(attr);
  if (it == print_attrs_.end()) return kErrUnknownAttribute;
  if (value) *value = it->second;
  return 0;
}

// ---------------------------------------------------------------- file selection

int Ui::file_select_popup(const FileRequest& request, char* path_name) {
  if (int e = enter()) return e;
  if (!path_name) return kErrInvalidArgument;
  std::string path;
  int result;
  if (files_scripted_) {
    file_log_.push_back(request);
    if (file_answers_.empty()) return kErrNoScriptedAnswer;
    result = file_answers_.front().result;
    path = file_answers_.front().path;
    file_answers_.pop_front();
  } else {
    result = backend_->file_select(request, &path);
  }
  if (result <= 0) return result;
  if (path.size() >= 260) return kNoFileSelected;  // does not fit the caller's buffer
  path.copy(path_name, path.size());
  path_name[path.size()] = '\0';
  return result;
}

void Ui::script_file_select(std::deque<FileAnswer> answers) {
  files_scripted_ = true;
  file_answers_ = std::move(answers);
  file_log_.clear();
}

}  // namespace uir::core

// The panel core's attributes and values: the attribute table, the setting
// and reading of panel and control attributes, and the values of controls.
#include <algorithm>
#include <string>

#include "uir/core.h"
#include "uir/core_internal.h"

namespace uir::core {
namespace {

// Each row pairs an attribute with its value type ('i' int, 'd' double, 's' string) and flags
// saying whether it applies to panels, to ordinary controls and to timers. A sixth true marks the
// rows set_attr has no case for (child count, first child, next panel, active), so they can only
// be read. A seventh true limits fit mode and frame visibility to picture controls.
constexpr AttrInfo kAttrs[] = {
    {kAttrDimmed, 'i', true, true, false},
    {kAttrVisible, 'i', true, true, false},
    {kAttrLeft, 'i', true, true, false},
    {kAttrTop, 'i', true, true, false},
    {kAttrWidth, 'i', true, true, false},
    {kAttrHeight, 'i', true, true, false},
    {kAttrTitle, 's', true, false, false},
    {kAttrCtrlMode, 'i', false, true, false},
    {kAttrLabelText, 's', false, true, false},
    {kAttrTextColor, 'i', false, true, false},
    {kAttrInterval, 'd', false, false, true},
    {kAttrEnabled, 'i', false, false, true},
    {kAttrBackColor, 'i', true, false, false},
    {kAttrTitleBarVisible, 'i', true, false, false},
    {kAttrTitleBarThickness, 'i', true, false, false},
    {kAttrNoActivate, 'i', true, false, false},
    {kAttrFrameThickness, 'i', true, false, false},
    {kAttrSizable, 'i', true, false, false},
    {kAttrMovable, 'i', true, false, false},
    {kAttrNumChildren, 'i', true, false, false, true},
    {kAttrFirstChild, 'i', true, false, false, true},
    {kAttrNextPanel, 'i', true, false, false, true},
    {kAttrZPlane, 'i', true, false, false},
    {kAttrActive, 'i', true, false, false, true},
    {kAttrActivateWhenShown, 'i', true, false, false},
    {kAttrMaximized, 'i', true, false, false},
    {kAttrTextFont, 's', false, true, false},
    {kAttrTextPointSize, 'i', false, true, false},
    {kAttrTextBold, 'i', false, true, false},
    {kAttrTextBackColor, 'i', false, true, false},
    {kAttrFitMode, 'i', false, true, false, false, true},
    {kAttrFrameVisible, 'i', false, true, false, false, true},
};

// Accepts a 24-bit RGB value, 0 through 0xFFFFFF, so 0x1000000 and every negative number are
// refused.
bool ValidColor(int v) { return v >= 0 && v <= 0xFFFFFF; }

}  // namespace

// Scans the table in order and returns a pointer into the static array, which stays valid for the
// whole program; an unknown attribute gives nullptr, which callers map to kErrUnknownAttribute.
const AttrInfo* FindAttr(int attr) {
  for (const auto& a : kAttrs) {
    if (a.attr == attr) return &a;
  }
  return nullptr;
}

// ---------------------------------------------------------------- attributes

int Ui::set_attr(Panel& p, Control* c, int attr, int ival, double dval, const char* sval, char type) {
  // Checks run in a fixed order: a known attribute, one that applies to this target and is
  // writable, then a matching type. Only after all of these does the switch write anything, so a
  // failed call leaves the panel or control unchanged.
  const AttrInfo* info = FindAttr(attr);
  if (!info) return kErrUnknownAttribute;
  // With no control the panel flag decides; a timer uses the timer flag and every other style the
  // control flag. Because of this gate, the control-only cases below can dereference c without a
  // null check.
  bool applies = !c ? info->on_panel : c->style == Style::kTimer ? info->on_timer : info->on_control;
  // Picture-only rows are refused for other control styles; panels are already refused by their
  // false panel flag.
  if (c && info->pictures_only && c->style != Style::kPicture) applies = false;
  if (!applies || info->read_only) return kErrAttributeNotValid;
  // An int given for a double attribute is widened, so ival 2 for the interval becomes 2.0. There
  // is no conversion the other way: a double for an int attribute fails the type check.
  if (type == 'i' && info->type == 'd') {
    dval = ival;
    type = 'd';
  }
  if (type != info->type) return kErrTypeMismatch;
  if (type == 's' && !sval) return kErrInvalidArgument;
  // Any nonzero int counts as true for the boolean attributes, so 5 sets a flag just as 1 does.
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
      // Left and top may be negative, which places the item off the parent's origin; only width
      // and height must be zero or more.
      if ((attr == kAttrWidth || attr == kAttrHeight) && ival < 0) return kErrInvalidValue;
      Rect& r = c ? c->rect : p.rect;
      (attr == kAttrLeft ? r.left : attr == kAttrTop ? r.top : attr == kAttrWidth ? r.width : r.height) = ival;
      break;
    }
    case kAttrTitle:
      p.title = sval;
      break;
    case kAttrCtrlMode:
      // Only the indicator and operable modes are stored; any other int is refused and leaves the
      // mode unchanged.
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
    // A zero result from IntervalNs is refused. This case returns straight away, so a timer's
    // interval change reaches neither fit_text nor the backend update at the end.
    case kAttrInterval: {
      const int64_t ns = IntervalNs(dval);
      if (ns == 0) return kErrInvalidValue;
      c->interval_ns = ns;
      restart_timer(*c);
      return 0;
    }
    case kAttrEnabled:
      // The timer restarts only on a change from disabled to enabled, and before the flag is
      // stored; enabling a running timer does not restart it. Like the interval case, this returns
      // before the backend is told.
      if (flag && !c->enabled) restart_timer(*c);
      c->enabled = flag;
      return 0;
    case kAttrBackColor:
      if (!ValidColor(ival)) return kErrInvalidValue;
      p.back_color = ival;
      break;
    case kAttrTitleBarVisible:
      p.title_bar = flag;
      break;
    case kAttrTitleBarThickness:
    case kAttrFrameThickness:
      if (ival < 0) return kErrInvalidValue;
      (attr == kAttrFrameThickness ? p.frame_thickness : p.title_bar_thickness) = ival;
      break;
    case kAttrNoActivate:
      p.no_activate = flag;
      break;
    case kAttrSizable:
      p.sizable = flag;
      break;
    case kAttrMovable:
      p.movable = flag;
      break;
    case kAttrActivateWhenShown:
      p.activate_when_shown = flag;
      break;
    case kAttrMaximized:
      p.maximized = flag;
      break;
    case kAttrZPlane: {
      // The z-plane is a position among the parent's children, so it needs a parent that find can
      // resolve; without one the attribute is not valid.
      Panel* parent = find(p.parent);
      if (!parent) return kErrAttributeNotValid;
      auto& sib = parent->children;
      // The index must fall within the sibling list as it was before the erase. With siblings
      // [4,7,9], panel 4 and ival 2: the erase gives [7,9] and the insert at 2 puts it last,
      // giving [7,9,4].
      if (ival < 0 || ival >= static_cast<int>(sib.size())) return kErrInvalidValue;
      std::erase(sib, p.handle);
      sib.insert(sib.begin() + ival, p.handle);
      // Restacking replaces the generic update_panel call, since this case returns early.
      backend_->restack_children(*parent);
      return 0;
    }
    case kAttrTextFont:
      c->font = sval;
      break;
    case kAttrTextPointSize:
      // Point sizes outside 1 through 500 are refused.
      if (ival < 1 || ival > 500) return kErrInvalidValue;
      c->point_size = ival;
      break;
    case kAttrTextBold:
      c->bold = flag;
      break;
    case kAttrTextBackColor:
      // Besides any RGB value, the transparent constant is accepted for the text background.
      if (!ValidColor(ival) && ival != kColorTransparent) return kErrInvalidValue;
      c->text_back_color = ival;
      break;
    case kAttrFitMode:
      if (ival != 0 && ival != 1) return kErrInvalidValue;
      c->fit_mode = ival;
      // Fit mode 0 snaps the control to its image's own size; with no image the rect keeps its
      // size until set_ctrl_bitmap sets one.
      if (c->fit_mode == 0 && c->image) {
        c->rect.width = c->image->width;
        c->rect.height = c->image->height;
      }
      break;
    case kAttrFrameVisible:
      c->frame_visible = flag;
      break;
  }
  // A text message is resized after a font, size or boldness change so its rect still fits its
  // text.
  if (c && c->style == Style::kTextMsg &&
      (attr == kAttrTextFont || attr == kAttrTextPointSize || attr == kAttrTextBold)) {
    fit_text(p, *c);
  }
  // Showing a top-level panel that has activate-when-shown set and no-activate clear makes it the
  // active panel; hiding a panel never changes the active one here.
  if (!c && attr == kAttrVisible && flag && p.parent == 0 && p.activate_when_shown && !p.no_activate) {
    active_panel_ = p.handle;
  }
  // The backend hears of each change that reaches this point once, for a control with the
  // attribute id and for a panel with the id alone.
  if (c)
    backend_->update_control(p, *c, Change::kAttribute, attr, std::string());
  else
    backend_->update_panel(p, attr);
  return 0;
}

int Ui::get_attr(const Panel& p, const Control* c, int attr, int* ival, double* dval, std::string* sval) {
  // Same applicability checks as set_attr but no read-only test, so the computed rows such as the
  // child count can be read.
  const AttrInfo* info = FindAttr(attr);
  if (!info) return kErrUnknownAttribute;
  bool applies = !c ? info->on_panel : c->style == Style::kTimer ? info->on_timer : info->on_control;
  if (c && info->pictures_only && c->style != Style::kPicture) applies = false;
  if (!applies) return kErrAttributeNotValid;
  // The requested type is taken from the first non-null out pointer, int before double before
  // string; if ival and sval are both given, the request is for an int.
  const char type = ival ? 'i' : dval ? 'd' : 's';
  if (!ival && !dval && !sval) return kErrInvalidArgument;
  if (type != info->type) return kErrTypeMismatch;
  // One rect reference serves the four geometry cases, taken from the control when there is one.
  const Rect& r = c ? c->rect : p.rect;
  switch (attr) {
    case kAttrDimmed:
      *ival = c ? c->dimmed : p.dimmed;
      break;
    case kAttrVisible:
      *ival = c ? c->visible : p.visible;
      break;
    case kAttrLeft:
      *ival = r.left;
      break;
    case kAttrTop:
      *ival = r.top;
      break;
    case kAttrWidth:
      *ival = r.width;
      break;
    case kAttrHeight:
      *ival = r.height;
      break;
    case kAttrTitle:
      *sval = p.title;
      break;
    case kAttrCtrlMode:
      *ival = c->mode;
      break;
    case kAttrLabelText:
      *sval = c->label;
      break;
    case kAttrTextColor:
      *ival = c->text_color;
      break;
    case kAttrInterval:
      *dval = static_cast<double>(c->interval_ns) * 1e-9;
      break;
    case kAttrEnabled:
      *ival = c->enabled;
      break;
    case kAttrBackColor:
      *ival = p.back_color;
      break;
    case kAttrTitleBarVisible:
      *ival = p.title_bar;
      break;
    case kAttrTitleBarThickness:
      *ival = p.title_bar_thickness;
      break;
    case kAttrFrameThickness:
      *ival = p.frame_thickness;
      break;
    case kAttrNoActivate:
      *ival = p.no_activate;
      break;
    case kAttrSizable:
      *ival = p.sizable;
      break;
    case kAttrMovable:
      *ival = p.movable;
      break;
    case kAttrActivateWhenShown:
      *ival = p.activate_when_shown;
      break;
    case kAttrMaximized:
      *ival = p.maximized;
      break;
    case kAttrNumChildren:
      *ival = static_cast<int>(p.children.size());
      break;
    case kAttrFirstChild:
      *ival = p.children.empty() ? 0 : p.children.front();
      break;
    case kAttrNextPanel: {
      // A top-level panel's siblings are all top-level panels, and a child's are its parent's
      // children; the list is copied before searching.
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
    case kAttrActive:
      *ival = active_panel_ != 0 && top_level_of(p.handle) == active_panel_;
      break;
    case kAttrTextFont:
      *sval = c->font;
      break;
    case kAttrTextPointSize:
      *ival = c->point_size;
      break;
    case kAttrTextBold:
      *ival = c->bold;
      break;
    case kAttrTextBackColor:
      *ival = c->text_back_color;
      break;
    case kAttrFitMode:
      *ival = c->fit_mode;
      break;
    case kAttrFrameVisible:
      *ival = c->frame_visible;
      break;
  }
  return 0;
}

int Ui::set_panel_attr(int panel, int attr, int ival, double dval, const char* sval, char type) {
  // Each public entry calls enter() first and returns any nonzero code from it unchanged, before
  // looking anything up.
  if (int e = enter()) return e;
  Panel* p = find(panel);
  if (!p) return kErrInvalidPanel;
  return set_attr(*p, nullptr, attr, ival, dval, sval, type);
}

int Ui::get_panel_attr(int panel, int attr, int* ival, double* dval, std::string* sval) {
  if (int e = enter()) return e;
  // Panel handle 0 is handled before the lookup, and only for these two attributes; every other
  // attribute on 0 goes through find.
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
  // The panel is resolved before the control, so a bad panel reports kErrInvalidPanel even when
  // the control id is also bad.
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
  // Only styles that carry a value pass; for the rest, both reading and writing give
  // kErrAttributeNotValid.
  if (!c->has_value()) return kErrAttributeNotValid;
  if (type == 's' && !sval) return kErrInvalidArgument;
  Change change = Change::kValue;
  std::string appended;
  if (c->is_list()) {
    // The item holding that value becomes the selected one.
    if (type != 'i') return kErrTypeMismatch;
    // The first item whose value matches is selected. With item values [10,20,20] and ival 20, the
    // index becomes 1; if nothing matches, the selection is left as it was.
    auto it = std::find_if(c->items.begin(), c->items.end(), [&](const ListItem& i) { return i.value == ival; });
    if (it == c->items.end()) return kErrInvalidValue;
    c->index = static_cast<int>(it - c->items.begin());
  } else if (c->is_on_off()) {
    if (type != 'i') return kErrTypeMismatch;
    // On/off controls store 0 or 1, so an ival of 7 is stored as 1.
    c->int_value = ival != 0;
  } else if (c->style == Style::kNumeric) {
    // A double numeric takes an int or a double, widening the int; an int numeric takes only an
    // int, so a double is refused rather than truncated.
    if (c->is_double && (type == 'i' || type == 'd')) {
      c->dbl_value = type == 'i' ? ival : dval;
    } else if (!c->is_double && type == 'i') {
      c->int_value = ival;
    } else {
      return kErrTypeMismatch;
    }
  } else {
    if (type != 's') return kErrTypeMismatch;
    // A text box appends, and the added text goes to the backend with kAppend so only that part
    // needs showing. Other text styles replace the whole text.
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
  // Which out pointer must be non-null depends on the control's kind; the others are ignored.
  if (c->is_list()) {
    if (!ival) return kErrTypeMismatch;
    // A list with no selection, whose index is -1 when it is empty, reports an index error instead
    // of reading an item.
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
  // Timers cannot take focus. The panel records the active control before the backend is asked to
  // focus it.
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
  // A new callback and its data replace any earlier pair together; no check is made on fn.
  c->callback = fn;
  c->callback_data = data;
  return 0;
}

}  // namespace uir::core

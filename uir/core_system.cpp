// The panel core's view of the system: monitors and the screen, the mouse,
// print settings, and file selection.
#include <climits>
#include <string>
#include <vector>

#include "uir/core.h"
#include "uir/core_internal.h"

namespace uir::core {
namespace {

// The print attributes the store keeps, with their starting values.
constexpr std::pair<int, int> kPrintAttrs[] = {
    {1300, 2},  {1301, -1}, {1302, 0}, {1303, 1},  {1304, -1}, {1305, -1},
    {1306, -1}, {1307, -1}, {1308, 2}, {1309, -1}, {1310, 1},  {1327, 1},
};

}  // namespace

// ---------------------------------------------------------------- monitors, mouse, system

int Ui::get_system_attr(int attr, int* value) {
  // Monitors are numbered from 1, so the first and the primary monitor are both 1, and 0 when
  // there is none.
  if (int e = enter()) return e;
  if (!value) return kErrInvalidArgument;
  const int n = static_cast<int>(backend_->monitors().size());
  switch (attr) {
    case kSysAttrNumMonitors:
      *value = n;
      return 0;
    case kSysAttrFirstMonitor:
    case kSysAttrPrimaryMonitor:
      *value = n > 0 ? 1 : 0;
      return 0;
    default:
      return kErrUnknownAttribute;
  }
}

int Ui::get_monitor_attr(int monitor, int attr, int* value) {
  if (int e = enter()) return e;
  if (!value) return kErrInvalidArgument;
  const std::vector<Rect> mons = backend_->monitors();
  // Monitor numbers run from 1 to the count the backend reports.
  if (monitor < 1 || monitor > static_cast<int>(mons.size())) return kErrInvalidMonitor;
  const Rect& r = mons[monitor - 1];
  switch (attr) {
    case kAttrLeft:
      *value = r.left;
      return 0;
    case kAttrTop:
      *value = r.top;
      return 0;
    case kAttrWidth:
      *value = r.width;
      return 0;
    case kAttrHeight:
      *value = r.height;
      return 0;
    // The next monitor after the last is 0: with two monitors, 1 gives 2 and 2 gives 0.
    case kAttrNextMonitor:
      *value = monitor < static_cast<int>(mons.size()) ? monitor + 1 : 0;
      return 0;
    default:
      // A known attribute that does not apply to monitors gives kErrAttributeNotValid, an unknown
      // one kErrUnknownAttribute.
      return FindAttr(attr) ? kErrAttributeNotValid : kErrUnknownAttribute;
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
  // The point tested is the panel's centre, its origin plus half its size.
  x += p->rect.width / 2;
  y += p->rect.height / 2;
  // The monitor holding the panel's centre, else the nearest one.
  int best = 1;
  int64_t best_d = INT64_MAX;
  for (size_t i = 0; i < mons.size(); ++i) {
    const Rect& r = mons[i];
    // dx and dy are the distances from the centre to the nearest column and row of the monitor, 0
    // inside it. For a monitor at left 0, 1920 wide, x = 2000 gives dx = 2000 - 1919 = 81.
    const int64_t dx = x < r.left ? r.left - x : x >= r.left + r.width ? x - (r.left + r.width - 1) : 0;
    const int64_t dy = y < r.top ? r.top - y : y >= r.top + r.height ? y - (r.top + r.height - 1) : 0;
    // Squares are taken in 64 bits; since the test is strict, the earliest monitor wins a tie.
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
  // The screen size is that of monitor 1; null outputs are skipped.
  if (height) *height = mons.front().height;
  if (width) *width = mons.front().width;
  return 0;
}

int Ui::get_tooltip_colors(int* background, int* text) {
  if (int e = enter()) return e;
  int bg = 0, fg = 0;
  // Both colors start at 0, so a backend that sets nothing reports 0.
  backend_->tooltip_colors(&bg, &fg);
  if (background) *background = bg;
  if (text) *text = fg;
  return 0;
}

void Ui::set_mouse(bool on, int x, int y, int buttons) {
  // While on, these values replace the backend's mouse state in get_relative_mouse_state, and keys
  // read as 0.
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
  // A nonzero control moves the origin to its top-left corner inside the panel.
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
  // Bit 1 of buttons is the left button, bit 2 the right.
  if (left) *left = (buttons & 1) != 0;
  if (right) *right = (buttons & 2) != 0;
  if (keys) *keys = k;
  return 0;
}

// ---------------------------------------------------------------- print settings

int Ui::set_print_attr(int attr, int value) {
  // The get call runs enter(), loads the defaults and rejects unknown attributes, so only
  // attributes in kPrintAttrs can be set.
  if (int e = get_print_attr(attr, nullptr)) return e;
  print_attrs_[attr] = value;
  return 0;
}

int Ui::get_print_attr(int attr, int* value) {
  if (int e = enter(false)) return e;
  // The defaults are loaded at first use and again after reset() clears print_attrs_ready_.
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
    // The request is logged even when no answer is left.
    file_log_.push_back(request);
    if (file_answers_.empty()) return kErrNoScriptedAnswer;
    result = file_answers_.front().result;
    path = file_answers_.front().path;
    file_answers_.pop_front();
  } else {
    result = backend_->file_select(request, &path);
  }
  // Results of 0 or less return unchanged and leave path_name untouched.
  if (result <= 0) return result;
  if (path.size() >= 260) return kNoFileSelected;  // does not fit the caller's buffer
  // The path is at most 259 characters here, so the terminator fits in 260 bytes.
  path.copy(path_name, path.size());
  path_name[path.size()] = '\0';
  return result;
}

void Ui::script_file_select(std::deque<FileAnswer> answers) {
  // Replaces any earlier answers and clears the log; reset() turns scripting off again.
  files_scripted_ = true;
  file_answers_ = std::move(answers);
  file_log_.clear();
}

}  // namespace uir::core

// The panel core's controls: list items, text box lines, controls made at
// run time, and bitmaps.
#include <algorithm>
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "uir/core.h"

namespace uir::core {

// ---------------------------------------------------------------- lists

int Ui::list_control(int panel, int ctrl, Panel** p, Control** c) {
  // On a style failure *p and *c are still filled in, though callers return at once.
  if (int e = find_control(panel, ctrl, p, c)) return e;
  return (*c)->is_list() ? 0 : kErrAttributeNotValid;
}

int Ui::text_box_control(int panel, int ctrl, Panel** p, Control** c) {
  if (int e = find_control(panel, ctrl, p, c)) return e;
  return (*c)->style == Style::kTextBox ? 0 : kErrAttributeNotValid;
}

// The shared lookup for the list and text box helpers, so each goes through enter(). *p is written
// before the control is searched, so it is set even when kErrInvalidControl is returned.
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
  // An index of -1 appends; otherwise it must be from 0 through the item count, with the count
  // itself meaning the end.
  if (index == -1) index = n;
  if (index < 0 || index > n) return kErrIndexOutOfRange;
  c->items.insert(c->items.begin() + index, ListItem{label, value});
  // The first item added to an empty list becomes selected. Otherwise an insert at or before the
  // selection moves it up by one so the same item stays selected: with [a,b,c], b selected at 1,
  // an insert at 0 moves the selection to 2.
  if (c->index < 0)
    c->index = 0;
  else if (index <= c->index && n > 0)
    ++c->index;
  backend_->update_control(*p, *c, Change::kValue, 0, std::string());
  return 0;
}

int Ui::delete_list_item(int panel, int ctrl, int index, int count) {
  Panel* p;
  Control* c;
  if (int e = list_control(panel, ctrl, &p, &c)) return e;
  const int n = static_cast<int>(c->items.size());
  // Index may equal the item count only with a count of 0 or -1, which deletes nothing; a count of
  // -1 means through the last item.
  if (index < 0 || index > n || (index == n && count != -1 && count != 0)) return kErrIndexOutOfRange;
  if (count == -1) count = n - index;
  if (count < 0 || count > n - index) return kErrIndexOutOfRange;
  c->items.erase(c->items.begin() + index, c->items.begin() + index + count);
  const int left = n - count;
  // An emptied list has no selection. A selection after the removed range shifts down by count,
  // and one inside it moves to the range start, clamped to the last item. With 5 items and index
  // 2, count 2: selection 4 becomes 2, and selection 3 becomes min(2, 2) = 2.
  if (left == 0)
    c->index = -1;
  else if (c->index >= index + count)
    c->index -= count;
  else if (c->index >= index)
    c->index = std::min(index, left - 1);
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
  // Either out pointer may be null but not both; the index must name an existing item.
  if (index < 0 || index >= static_cast<int>(c->items.size())) return kErrIndexOutOfRange;
  if (label) *label = c->items[index].label;
  if (value) *value = c->items[index].value;
  return 0;
}

int Ui::set_ctrl_index(int panel, int ctrl, int index) {
  Panel* p;
  Control* c;
  if (int e = list_control(panel, ctrl, &p, &c)) return e;
  // Only an existing item can be chosen, so this cannot clear the selection to -1.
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
  // Empty text has no lines, and a trailing newline starts no extra line because the loop stops
  // before the last character. So "a\nb\n" gives [0,2], two lines, while "a\n\nb" gives [0,2,3].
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
  // The index and count rules are the same as for deleting list items.
  if (index < 0 || index > n || (index == n && count != -1 && count != 0)) return kErrIndexOutOfRange;
  if (count == -1) count = n - index;
  if (count < 0 || count > n - index) return kErrIndexOutOfRange;
  // Deleting nothing returns before the backend is told, unlike deleting list items.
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
  // The backend writes the measured size straight into the control's rect.
  backend_->measure_text(c, &c.rect.width, &c.rect.height);
}

int Ui::new_ctrl(int panel, int style, const char* label, int top, int left) {
  if (int e = enter()) return e;
  Panel* p = find(panel);
  if (!p) return kErrInvalidPanel;
  // New ids are one above the highest id in the ordered map, or 1 for a panel with none; a highest
  // id of INT_MAX is refused so the increment cannot overflow.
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
      // The timer starts on the local copy before it is stored in the panel.
      restart_timer(c);
      break;
    default:
      // An unknown style returns before anything is stored or sent to the backend.
      return kErrInvalidValue;
  }
  if (c.style == Style::kTextMsg) fit_text(*p, c);
  const int id = c.id;
  p->controls.emplace(id, std::move(c));
  // The backend gets the stored control found again by id, not the moved-from local.
  backend_->create_control(*p, *p->find(id));
  return id;
}

int Ui::discard_ctrl(int panel, int ctrl) {
  if (int e = enter()) return e;
  Panel* p = find(panel);
  if (!p) return kErrInvalidPanel;
  if (!p->find(ctrl)) return kErrInvalidControl;
  // The backend is told while the control still exists in the panel. A focused control that is
  // removed leaves the panel with no active control.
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
  // The label stands above the control, so the rect grows upward by kLabelHeight: top falls by
  // that much and height rises by the same amount.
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
  // A width or height of -1 runs to the capture's right or bottom edge: with a capture 400 wide
  // and left 100, the width becomes 300.
  const int w = area.width == -1 ? full->width - area.left : area.width;
  const int h = area.height == -1 ? full->height - area.top : area.height;
  // The area must lie wholly inside the capture, with no negative origin or size.
  if (area.top < 0 || area.left < 0 || w < 0 || h < 0 || area.left + w > full->width || area.top + h > full->height) {
    return kErrInvalidValue;
  }
  std::shared_ptr<Image> img = full;
  // A full-size area can only start at 0,0 under the bounds check, so the capture is kept as it
  // is; otherwise each row is copied from row top+y, starting at column left.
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
  // Handles come from a counter that only grows, so this code never gives a discarded handle to a
  // new bitmap.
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
  // Only image id 0 is accepted; bitmap 0 removes the picture.
  if (image_id != 0) return kErrInvalidValue;
  if (bitmap == 0) {
    c->image.reset();
  } else {
    auto it = bitmaps_.find(bitmap);
    if (it == bitmaps_.end()) return kErrInvalidBitmap;
    // The control shares the image through the shared pointer, so discarding the bitmap handle
    // later leaves the picture in place.
    c->image = it->second;  // images never change, so sharing is copying
    if (c->fit_mode == 0) {
      c->rect.width = c->image->width;
      c->rect.height = c->image->height;
    }
  }
  backend_->update_control(*p, *c, Change::kValue, 0, std::string());
  // A width update is always sent, since fit mode 0 may have resized the control.
  backend_->update_control(*p, *c, Change::kAttribute, kAttrWidth, std::string());
  return 0;
}

int Ui::discard_bitmap(int bitmap) {
  if (int e = enter()) return e;
  // Fails with kErrInvalidBitmap when nothing was removed.
  return bitmaps_.erase(bitmap) ? 0 : kErrInvalidBitmap;
}

int Ui::save_bitmap(int bitmap, const char* path, const char* format, int options, int quality) {
  if (int e = enter()) return e;
  const Image* img = this->bitmap(bitmap);
  if (!img) return kErrInvalidBitmap;
  if (!path || !*path) return kErrInvalidArgument;
  // Options must be 0 and quality from -1 through 100; the format is passed to the backend
  // unchecked.
  if (options != 0 || quality < -1 || quality > 100) return kErrInvalidValue;
  return backend_->save_image(*img, path, format, quality) ? 0 : kErrFileWrite;
}

}  // namespace uir::core

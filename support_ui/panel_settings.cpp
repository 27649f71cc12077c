/*
 * Stores panel geometry as 20-byte records under a PanelAttr registry key and brings it back when
 * a panel is loaded. Callers prepare QWPanelData entries with init_panel_structures, fill them
 * with get_panel_attr and save them with SavePanelSettings. LoadPanelAndSettings reads a record,
 * fits it to the current desktop with Clamp and marks it loaded; applying it to the panel is left
 * to the caller. The remaining functions are standalone helpers: desktop size over several
 * monitors, shifting controls, copying visible panels as pictures onto a parent, print attributes
 * and saving panel pictures to files.
 */
#include "support_ui/panel_settings.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <string>
#include <strings.h>

#include "platform/fs/fs.h"
#include "support/paths.h"
#include "support/registry.h"
#include "support_ui/app_key.h"
#include "uir/userint.h"

namespace util {
namespace {

// Five 32-bit fields of 4 bytes each.
constexpr unsigned int kRecordSize = 20;

// The five fields as the stored record lays them out.
void Encode(const QWPanelData& p, unsigned char out[kRecordSize]) {
  const int32_t fields[5] = {p.top, p.left, p.height, p.width, p.flags};
  for (int f = 0; f < 5; ++f) {
    const auto v = static_cast<uint32_t>(fields[f]);
    for (int b = 0; b < 4; ++b) out[f * 4 + b] = static_cast<unsigned char>(v >> (8 * b));
  }
}

// Inverse of Encode; the cast back to int32_t restores negative values.
void Decode(const unsigned char in[kRecordSize], QWPanelData& p) {
  int* fields[5] = {&p.top, &p.left, &p.height, &p.width, &p.flags};
  for (int f = 0; f < 5; ++f) {
    uint32_t v = 0;
    for (int b = 0; b < 4; ++b) v |= static_cast<uint32_t>(in[f * 4 + b]) << (8 * b);
    *fields[f] = static_cast<int32_t>(v);
  }
}

std::string PanelKey(int app_type, const char* ext) {
  // ext selects a separate record set, PanelAttr followed by ext; null gives the plain key.
  return detail::app_subkey(app_type, std::string("\\PanelAttr") + (ext ? ext : ""));
}

// Reads the stored record named by p.name into p: 0; kPanelNotStored (-1)
// with state -1 when no usable record is stored; or the read's negative
// code with the record unchanged.
int ReadRecord(const std::string& key, QWPanelData& p) {
  unsigned int size = 0;
  const int q =
      key.empty() ? kRegArgumentMissing : RegReadBinary(kRegKeyCurrentUser, key.c_str(), p.name, nullptr, 0, &size);
  if (q < 0 || size == 0 || size > kRecordSize) {
    p.state = kPanelNotStored;
    return -1;
  }
  unsigned char stored[kRecordSize];
  const int r = RegReadBinary(kRegKeyCurrentUser, key.c_str(), p.name, stored, kRecordSize, &size);
  if (r < 0) return r;
  // A shorter record sets only its leading bytes.
  unsigned char bytes[kRecordSize];
  // Encoding the current values first means a shorter record, e.g. 8 bytes, replaces only top and
  // left, while height, width and flags keep what p held.
  Encode(p, bytes);
  std::memcpy(bytes, stored, std::min(size, kRecordSize));
  Decode(bytes, p);
  return 0;
}

// Moves a stored record onto the desktop as the loaded panel stands now.
// Sums are formed in 64 bits: a record from the registry may hold any value.
void Clamp(int parent, int panel, bool ext_rules, QWPanelData& r) {
  // The desktop's size and offset come from GetDesktopSizeAndPosition; the panel's own loaded
  // position and size serve as fallbacks.
  int dH = 0, dW = 0, dTop = 0, dLeft = 0;
  GetDesktopSizeAndPosition(&dH, &dW, &dTop, &dLeft);
  int pTop = 0, pLeft = 0, pW = 0, pH = 0;
  GetPanelAttribute(panel, uir::kAttrTop, &pTop);
  GetPanelAttribute(panel, uir::kAttrLeft, &pLeft);
  GetPanelAttribute(panel, uir::kAttrWidth, &pW);
  GetPanelAttribute(panel, uir::kAttrHeight, &pH);
  // A top within 50 of the desktop height or beyond falls back to the panel's loaded top, or to 35
  // when that is not positive. left works the same against the width, with 0 as the fallback.
  if (r.top > static_cast<int64_t>(dH) - 50) r.top = pTop > 0 ? pTop : 35;
  if (r.left > static_cast<int64_t>(dW) - 50) r.left = pLeft > 0 ? pLeft : 0;
  // With ext_rules an oversized height or width resets both to the panel's size; without it, each
  // dimension is reset on its own.
  if (ext_rules) {
    if (r.height > dH || r.width > dW) {
      r.height = pH;
      r.width = pW;
    }
  } else {
    if (r.height > dH) r.height = pH;
    if (r.width > dW) r.width = pW;
  }
  // Top-level panels must start at least 35 below the desktop top; child panels at least 35 inside
  // their parent.
  const int64_t min_top = parent > 0 ? 35 : static_cast<int64_t>(dTop) + 35;
  if (r.top < min_top) r.top = static_cast<int>(std::min<int64_t>(min_top, INT32_MAX));
  const int min_left = parent > 0 ? 0 : dLeft;
  // A panel whose right edge ends before 150 is moved in: left -140 with width 200 (edge 60) moves
  // to the minimum left, or to the desktop's left with ext_rules. Negative lefts whose edge still
  // reaches 150 are kept.
  if (static_cast<int64_t>(r.left) + r.width < 150) r.left = ext_rules ? dLeft : min_left;
  if (r.left >= 0 && r.left < min_left) r.left = min_left;
  if (ext_rules) {
    // A stored zero size takes the panel's loaded size.
    if (r.height == 0) r.height = pH;
    if (r.width == 0) r.width = pW;
  }
}

// Without a file nothing is loaded and handle stays -1, but the record is still read; Clamp needs
// a loaded panel and is then skipped. Only rec is changed here; the panel is not moved.
int LoadWithSettings(int parent, const char* file, int id, int debug, const std::string& key, bool ext_rules,
                     QWPanelData* rec) {
  int handle = -1;
  if (file) {
    handle = debug ? LoadPanel55(parent, file, id) : LoadPanel(parent, file, id);
    if (handle < 0) return handle;
  }
  if (!rec) return handle;
  const int entry_state = rec->state;
  // Without a usable record (state -1) or when reading it fails (state
  // unchanged) the panel comes back as it is.
  if (entry_state != kPanelKeepRecord && ReadRecord(key, *rec) < 0) return handle;
  if (handle > 0 && entry_state != kPanelNoClamp) Clamp(parent, handle, ext_rules, *rec);
  rec->state = kPanelLoaded;
  return handle;
}

int SaveRecords(const std::string& key, int n, QWPanelData* recs) {
  if (!recs || n <= 0) return 0;
  for (int i = 0; i < n; ++i) {
    // Only states 1 to 4 are written; others, such as kPanelNotStored, are skipped silently. A
    // missing key is reported only once a record would be written.
    if (recs[i].state < 1 || recs[i].state > 4) continue;
    if (key.empty()) return kRegArgumentMissing;
    unsigned char bytes[kRecordSize];
    Encode(recs[i], bytes);
    const int r = RegWriteBinary(kRegKeyCurrentUser, key.c_str(), recs[i].name, bytes, kRecordSize);
    if (r < 0) return r;
  }
  return 0;
}

// Copies at most 259 characters and the NUL into a 260-byte buffer.
void CopyPath(char* dst, const std::string& src) {
  const std::size_t n = std::min(src.size(), kMaxPath - 1);
  src.copy(dst, n);
  dst[n] = '\0';
}

// Lists are 1-based. Each control's attribute is read, increased in 64 bits and written back; the
// first failure stops the loop, and earlier controls stay changed.
int IncrAttr(int panel, ListType list, int attribute, short incr) {
  const std::size_t n = ListNumItems(list);
  for (std::size_t i = 1; i <= n; ++i) {
    int ctrl = 0;
    if (ListGetItem(list, &ctrl, static_cast<long>(i)) < 0) return uir::kErrInvalidArgument;
    int value = 0;
    const int r = GetCtrlAttribute(panel, ctrl, attribute, &value);
    if (r < 0) return r;
    const int w = SetCtrlAttribute(panel, ctrl, attribute, static_cast<int>(static_cast<int64_t>(value) + incr));
    if (w < 0) return w;
  }
  return 0;
}

// Copies num int arguments into a temporary list, so the list and variadic entry points share
// IncrAttr. Returns -12 when the list cannot be built or grown.
int IncrAttrVa(int panel, int attribute, short incr, int num, va_list ap) {
  if (num < 0) return uir::kErrInvalidArgument;
  ListType list = ListCreate(sizeof(int));
  if (!list) return -12;
  for (int i = 0; i < num; ++i) {
    const int ctrl = va_arg(ap, int);
    if (!ListInsertItem(list, &ctrl, kEndOfList)) {
      ListDispose(list);
      return -12;
    }
  }
  const int r = IncrAttr(panel, list, attribute, incr);
  ListDispose(list);
  return r;
}

}  // namespace

// Half-open: a rect with left 10 and width 5 contains x 10 to 14. The right and bottom edges are
// summed in 64 bits.
int RectContainsPoint(Rect rect, int x, int y) {
  return x >= rect.left && static_cast<int64_t>(x) < static_cast<int64_t>(rect.left) + rect.width && y >= rect.top &&
         static_cast<int64_t>(y) < static_cast<int64_t>(rect.top) + rect.height;
}

int LoadPanel55(int parentPanel, const char* fileName, int panelResourceId) {
  // Loads exactly as LoadPanel; LoadWithSettings picks this name when debug is set.
  return LoadPanel(parentPanel, fileName, panelResourceId);
}

int LoadPanelOnSameMonitor(int monitorPanel, int parentPanel, const char* fileName, int panelResourceId) {
  const int handle = LoadPanel55(parentPanel, fileName, panelResourceId);
  int monitors = 0;
  // Acts only with more than one monitor: the new panel's left is moved by the left of the monitor
  // monitorPanel is on, so 100 on a monitor at 1920 becomes 2020. top is unchanged, and any failed
  // query leaves the panel as loaded.
  if (handle > 0 && GetSystemAttribute(uir::kSysAttrNumMonitors, &monitors) == 0 && monitors > 1) {
    int monitor = 0, mleft = 0, left = 0;
    if (GetMonitorFromPanel(monitorPanel, &monitor) == 0 && GetMonitorAttribute(monitor, uir::kAttrLeft, &mleft) == 0 &&
        GetPanelAttribute(handle, uir::kAttrLeft, &left) == 0) {
      SetPanelAttribute(handle, uir::kAttrLeft, left + mleft);
    }
  }
  return handle;
}

void init_panel_structures(QWPanelData* pnl_data, int no_of_pnls, char** panel_names_strings) {
  if (!pnl_data) return;
  for (int i = 0; i < no_of_pnls; ++i) {
    pnl_data[i].state = kPanelInitialised;
    const char* name = panel_names_strings ? panel_names_strings[i] : nullptr;
    // Names are cut to fit the name buffer with its NUL; a null name table gives empty names.
    const std::size_t n = name ? strnlen(name, sizeof pnl_data[i].name - 1) : 0;
    if (n) std::memcpy(pnl_data[i].name, name, n);
    pnl_data[i].name[n] = '\0';
  }
}

void get_panel_attr(QWPanelData* pnl_data, int panel) {
  if (!pnl_data) return;
  pnl_data->state = kPanelReadFromPanel;
  GetPanelAttribute(panel, uir::kAttrWidth, &pnl_data->width);
  GetPanelAttribute(panel, uir::kAttrHeight, &pnl_data->height);
  GetPanelAttribute(panel, uir::kAttrLeft, &pnl_data->left);
  GetPanelAttribute(panel, uir::kAttrTop, &pnl_data->top);
  int visible = 0, maximized = 0;
  GetPanelAttribute(panel, uir::kAttrVisible, &visible);
  GetPanelAttribute(panel, uir::kAttrMaximized, &maximized);
  // Only the visible and maximized bits change; other flag bits are kept.
  pnl_data->flags = visible ? pnl_data->flags | kPanelFlagVisible : pnl_data->flags & ~kPanelFlagVisible;
  pnl_data->flags = maximized ? pnl_data->flags | kPanelFlagMaximized : pnl_data->flags & ~kPanelFlagMaximized;
}

int get_panel_attr_from_registry(int app_type, QWPanelData* pnl_data) {
  if (!pnl_data) return kRegArgumentMissing;
  return ReadRecord(PanelKey(app_type, nullptr), *pnl_data);
}

int LoadPanelAndSettings(int parentPanel, const char* fileName, int panelResourceId, int debug, int app_type,
                         QWPanelData* pnl_attr) {
  return LoadWithSettings(parentPanel, fileName, panelResourceId, debug, PanelKey(app_type, nullptr), false, pnl_attr);
}

int LoadPanelAndSettingsExt(int parentPanel, const char* fileName, int panelResourceId, int debug, const char* ext,
                            int app_type, QWPanelData* pnl_attr) {
  return LoadWithSettings(parentPanel, fileName, panelResourceId, debug, PanelKey(app_type, ext), true, pnl_attr);
}

int SavePanelSettings(int app_type, int no_of_pnl, QWPanelData* pnl_attr) {
  return SaveRecords(PanelKey(app_type, nullptr), no_of_pnl, pnl_attr);
}

int SavePanelSettingsExt(int app_type, int no_of_pnl, const char* ext, QWPanelData* pnl_attr) {
  return SaveRecords(PanelKey(app_type, ext), no_of_pnl, pnl_attr);
}

int LoadAppSettings(int app_type, int size, const char* keyname, void* app_attr) {
  const std::string key = detail::app_subkey(app_type, "\\AppSettings");
  if (key.empty() || !keyname) return -1;
  unsigned int stored = 0;
  // Without a buffer the stored size is returned as a query; -1 when nothing is stored.
  if (RegReadBinary(kRegKeyCurrentUser, key.c_str(), keyname, nullptr, 0, &stored) < 0 || stored == 0) return -1;
  if (!app_attr) return static_cast<int>(std::min<unsigned int>(stored, INT32_MAX));
  // A positive size smaller than the stored blob fails; size 0 reads the full stored size, which
  // app_attr must then hold.
  if (size > 0 && static_cast<unsigned int>(size) < stored) return -1;
  const unsigned int buffer = size > 0 ? static_cast<unsigned int>(size) : stored;
  return RegReadBinary(kRegKeyCurrentUser, key.c_str(), keyname, static_cast<unsigned char*>(app_attr), buffer,
                       &stored);
}

int SaveAppSettings(int app_type, int size, const char* keyname, const void* app_attr) {
  const std::string key = detail::app_subkey(app_type, "\\AppSettings");
  // size 0 with no data writes an empty value.
  if (key.empty() || !keyname || size < 0 || (size > 0 && !app_attr)) return kRegArgumentMissing;
  return RegWriteBinary(kRegKeyCurrentUser, key.c_str(), keyname, static_cast<const unsigned char*>(app_attr),
                        static_cast<unsigned int>(size));
}

int GetDesktopSizeAndPosition(int* Height, int* Width, int* Top, int* Left) {
  int64_t height = 0, width = 0;
  int top = 0, left = 0;
  int count = 0, monitor = 0;
  GetSystemAttribute(uir::kSysAttrNumMonitors, &count);
  GetSystemAttribute(uir::kSysAttrFirstMonitor, &monitor);
  // Walks the monitor chain for at most count steps. Monitors with a top in 0..199 form the top
  // row and add their width; those with a left in 0..199 form the left column and add their
  // height. Two 1920x1080 monitors side by side at left 0 and 1920 give width 3840 and height
  // 1080.
  for (int i = 0; i < count && monitor > 0; ++i) {
    int mt = 0, ml = 0, mw = 0, mh = 0;
    GetMonitorAttribute(monitor, uir::kAttrTop, &mt);
    GetMonitorAttribute(monitor, uir::kAttrLeft, &ml);
    GetMonitorAttribute(monitor, uir::kAttrWidth, &mw);
    GetMonitorAttribute(monitor, uir::kAttrHeight, &mh);
    // The top row makes up the width, the left column the height.
    if (mt >= 0 && mt < 200) {
      width += mw;
      top = std::max(top, mt);
    }
    if (ml >= 0 && ml < 200) {
      height += mh;
      left = std::max(left, ml);
    }
    if (GetMonitorAttribute(monitor, uir::kAttrNextMonitor, &monitor) < 0) break;
  }
  // Sums are clamped to INT32_MAX before narrowing.
  if (Height) *Height = static_cast<int>(std::min<int64_t>(height, INT32_MAX));
  if (Width) *Width = static_cast<int>(std::min<int64_t>(width, INT32_MAX));
  if (Top) *Top = top;
  if (Left) *Left = left;
  return 0;
}

int GetDesktopSize(int* Height, int* Width) { return GetDesktopSizeAndPosition(Height, Width, nullptr, nullptr); }

int GetFullScreenSize(int* Height, int* Width) {
  int h = 0, w = 0;
  if (GetScreenSize(&h, &w) < 0) return -1;
  if (Height) *Height = h;
  if (Width) *Width = w;
  return 0;
}

int GetPanelPos(int panel, int* Top, int* Left) {
  int r = 0;
  if (Top) {
    r = GetPanelAttribute(panel, uir::kAttrTop, Top);
    if (r < 0) return r;
  }
  if (Left) r = GetPanelAttribute(panel, uir::kAttrLeft, Left);
  return r;
}

int GetPanelSize(int panel, int* Height, int* Width) {
  int r = 0;
  if (Height) r = GetPanelAttribute(panel, uir::kAttrHeight, Height);
  if (Width) r = GetPanelAttribute(panel, uir::kAttrWidth, Width);
  return r;
}

int check_filepath(char* filename, const char* oldfilename, const char* dir, const char* ext) {
  if (!filename) return 0;
  char fext[kSplitExtSize];
  const int flags = fnsplit(filename, nullptr, nullptr, nullptr, fext);
  // A plain file name is completed; a wildcard or missing name falls back to oldfilename.
  if ((flags & kSplitFileName) && !(flags & kSplitWildcards)) {
    std::string result(filename, strnlen(filename, kMaxPath - 1));
    // The extension is added unless it is already there, ignoring case: "run" with ".qdf" becomes
    // "run.qdf", while "run.QDF" stays.
    if (ext && (!(flags & kSplitExtension) || strcasecmp(fext, ext) != 0)) result += ext;
    // A name without a directory or drive gets dir, with a separator appended, in front of it.
    if (!(flags & (kSplitDirectory | kSplitDrive)) && dir) {
      std::string joined = dir;
      if (!joined.empty()) platform::fs::append_separator(joined);
      result = joined + result;
    }
    // The result replaces filename only when it fits kMaxPath with its NUL; otherwise filename
    // stays as passed.
    if (result.size() < kMaxPath) CopyPath(filename, result);
  } else if (oldfilename) {
    if (std::strlen(oldfilename) < kMaxPath) CopyPath(filename, oldfilename);
  }
  // Returns fnsplit's flags for the final name, with the file-name flag cleared when the name
  // holds a wildcard, so a set flag marks a usable name.
  int out = fnsplit(filename, nullptr, nullptr, nullptr, nullptr);
  if (std::strchr(filename, '*') || (out & kSplitWildcards)) out &= ~kSplitFileName;
  return out;
}

int ShiftCtrlsForList(int panel, ListType ctrlList, int direction, short shift) {
  // direction 0 moves left; any other value moves top.
  return IncrAttr(panel, ctrlList, direction == 0 ? uir::kAttrLeft : uir::kAttrTop, shift);
}

int ShiftCtrls(int panel, int direction, short shift, int numCtrls, ...) {
  va_list ap;
  va_start(ap, numCtrls);
  const int r = IncrAttrVa(panel, direction == 0 ? uir::kAttrLeft : uir::kAttrTop, shift, numCtrls, ap);
  va_end(ap);
  return r;
}

int IncrCtrlsAttrForList(int panel, ListType ctrlList, int attribute, short incr) {
  return IncrAttr(panel, ctrlList, attribute, incr);
}

int IncrCtrlsAttribute(int panel, int attribute, short incr, int numCtrls, ...) {
  va_list ap;
  va_start(ap, numCtrls);
  const int r = IncrAttrVa(panel, attribute, incr, numCtrls, ap);
  va_end(ap);
  return r;
}

// Centres the control's bounding rectangle, label included, in the given area; cTop-bTop adds back
// the offset between the control's top and its bounding top. With area top 100 and height 50, a
// bounding height of 20 and the control 15 below the bounding top: 100+15+15 = 130. A zero height
// or width skips that axis, a failed top set skips the left, and the result is always 0.
int MyCenterCtrl(int panel, int ctrl, int top, int left, int height, int width) {
  int bTop, bLeft, bHeight, bWidth, cTop, cLeft;
  if (GetCtrlBoundingRect(panel, ctrl, &bTop, &bLeft, &bHeight, &bWidth) < 0) return 0;
  if (GetCtrlAttribute(panel, ctrl, uir::kAttrTop, &cTop) < 0) return 0;
  if (GetCtrlAttribute(panel, ctrl, uir::kAttrLeft, &cLeft) < 0) return 0;
  bool top_ok = true;
  if (height != 0) {
    const int64_t t = static_cast<int64_t>(top) + (static_cast<int64_t>(height) - bHeight) / 2 + (cTop - bTop);
    top_ok = SetCtrlAttribute(panel, ctrl, uir::kAttrTop, static_cast<int>(t)) >= 0;
  }
  if (width != 0 && top_ok) {
    const int64_t l = static_cast<int64_t>(left) + (static_cast<int64_t>(width) - bWidth) / 2 + (cLeft - bLeft);
    SetCtrlAttribute(panel, ctrl, uir::kAttrLeft, static_cast<int>(l));
  }
  return 0;
}

// Collects first_pnl and then the visible top-level panels, excluding parent_pnl and exclude_pnl,
// each entry with ctrl and bitmap 0. A max_pnl above 0 stops collecting at that many.
int CreateVisiblePanelsList(int first_pnl, int parent_pnl, ListType* pnl_list, int max_pnl, int exclude_pnl) {
  if (pnl_list) ListClear(*pnl_list);
  int first_top = 0, tops = 0;
  GetPanelAttribute(0, uir::kAttrFirstChild, &first_top);
  GetPanelAttribute(0, uir::kAttrNumChildren, &tops);
  if (first_pnl == 0) return 0;
  int count = 0;
  auto visit = [&](int panel) {
    int visible = 0;
    if (panel == parent_pnl || panel == exclude_pnl) return false;
    if (GetPanelAttribute(panel, uir::kAttrVisible, &visible) < 0 || !visible) return false;
    ++count;
    if (pnl_list) {
      const pnl_list_entry e{panel, 0, 0};
      ListInsertItem(*pnl_list, &e, kEndOfList);
    }
    return max_pnl > 0 && count >= max_pnl;
  };
  if (visit(first_pnl)) return count;
  int next = first_top;
  // If first_pnl heads the chain the walk starts after it; otherwise it starts at the head and
  // skips first_pnl when met, so no panel is counted twice.
  if (first_pnl == first_top && GetPanelAttribute(first_pnl, uir::kAttrNextPanel, &next) < 0) next = 0;
  // The top-level panels form a chain; the steps are bounded all the same.
  for (int steps = 0; next != 0 && steps <= tops; ++steps) {
    if (next != first_pnl && visit(next)) break;
    if (GetPanelAttribute(next, uir::kAttrNextPanel, &next) < 0) break;
  }
  return count;
}

// For each listed panel without a picture, takes a bitmap of the whole panel and shows it in a new
// picture control on parent_pnl, at the panel's position relative to the parent. The entry then
// holds the bitmap and control until DiscardDuplicatedPanels.
void DuplicateVisiblePanels(int parent_pnl, int exclude_pnl, ListType* pnl_list) {
  if (!pnl_list) return;
  int ptop = 0, pleft = 0;
  GetPanelAttribute(parent_pnl, uir::kAttrTop, &ptop);
  GetPanelAttribute(parent_pnl, uir::kAttrLeft, &pleft);
  const std::size_t n = ListNumItems(*pnl_list);
  for (std::size_t i = 1; i <= n; ++i) {
    pnl_list_entry e{};
    if (ListGetItem(*pnl_list, &e, static_cast<long>(i)) < 0) continue;
    // An entry that still shows its picture is not duplicated again.
    if (e.panel == 0 || e.panel == exclude_pnl || e.ctrl > 0) continue;
    int top = 0, left = 0, bitmap = 0;
    GetPanelAttribute(e.panel, uir::kAttrTop, &top);
    GetPanelAttribute(e.panel, uir::kAttrLeft, &left);
    if (GetPanelDisplayBitmap(e.panel, uir::kScopeFullPanel, 0, 0, -1, -1, &bitmap) < 0) continue;
    const int ctrl = NewCtrl(parent_pnl, uir::kCtrlPicture, "", top - ptop - 7, left - pleft - 3);
    // On failure the bitmap is discarded and the entry stays at ctrl 0, so a later call tries it
    // again.
    if (ctrl < 0) {
      DiscardBitmap(bitmap);
      continue;
    }
    SetCtrlAttribute(parent_pnl, ctrl, uir::kAttrFitMode, 0);
    SetCtrlAttribute(parent_pnl, ctrl, uir::kAttrFrameVisible, 0);
    if (SetCtrlBitmap(parent_pnl, ctrl, 0, bitmap) < 0) {
      DiscardCtrl(parent_pnl, ctrl);
      DiscardBitmap(bitmap);
      continue;
    }
    e.bitmap = bitmap;
    e.ctrl = ctrl;
    ListReplaceItem(*pnl_list, &e, static_cast<long>(i));
  }
}

// Discards each entry's bitmap and picture control and zeroes them, so the list can be duplicated
// again.
void DiscardDuplicatedPanels(int parent_pnl, ListType* pnl_list) {
  if (!pnl_list) return;
  const std::size_t n = ListNumItems(*pnl_list);
  for (std::size_t i = 1; i <= n; ++i) {
    pnl_list_entry e{};
    if (ListGetItem(*pnl_list, &e, static_cast<long>(i)) < 0 || e.ctrl <= 0) continue;
    DiscardBitmap(e.bitmap);
    DiscardCtrl(parent_pnl, e.ctrl);
    e.bitmap = 0;
    e.ctrl = 0;
    ListReplaceItem(*pnl_list, &e, static_cast<long>(i));
  }
}

void DefaultPrintAttr(QWPrintAttr* pa) {
  if (!pa) return;
  *pa = QWPrintAttr{1, 1, 2, 1, 2, -1, 0, -1, -1, 0, 0, 1};
}

void SetPrintAttr(QWPrintAttr* pa) {
  if (!pa) return;
  SetPrintAttribute(1303, pa->attr_1303);
  SetPrintAttribute(1327, pa->attr_1327);
  SetPrintAttribute(1308, pa->attr_1308);
  SetPrintAttribute(1310, pa->attr_1310);
  SetPrintAttribute(1300, pa->attr_1300);
  // Adjusts 1301 and 1302 to 1300: when 1300 is 2, the pair (0, -1) becomes (-1, 0); otherwise
  // (-1, 0) becomes (0, -1). The adjusted pair is stored back in pa.
  if (pa->attr_1300 == 2 && pa->attr_1301 == 0 && pa->attr_1302 == -1) {
    pa->attr_1301 = -1;
    pa->attr_1302 = 0;
  } else if (pa->attr_1300 != 2 && pa->attr_1301 == -1 && pa->attr_1302 == 0) {
    pa->attr_1301 = 0;
    pa->attr_1302 = -1;
  }
  SetPrintAttribute(1301, pa->attr_1301);
  SetPrintAttribute(1302, pa->attr_1302);
  SetPrintAttribute(1306, pa->attr_1306);
  SetPrintAttribute(1307, pa->attr_1307);
  // These three are always set to -1, whatever pa holds; GetPrintAttr does not read them back.
  SetPrintAttribute(1304, -1);
  SetPrintAttribute(1305, -1);
  SetPrintAttribute(1309, -1);
}

// Reads back the nine attributes SetPrintAttr takes from pa.
void GetPrintAttr(QWPrintAttr* pa) {
  if (!pa) return;
  GetPrintAttribute(1303, &pa->attr_1303);
  GetPrintAttribute(1327, &pa->attr_1327);
  GetPrintAttribute(1308, &pa->attr_1308);
  GetPrintAttribute(1310, &pa->attr_1310);
  GetPrintAttribute(1300, &pa->attr_1300);
  GetPrintAttribute(1301, &pa->attr_1301);
  GetPrintAttribute(1302, &pa->attr_1302);
  GetPrintAttribute(1306, &pa->attr_1306);
  GetPrintAttribute(1307, &pa->attr_1307);
}

int MySavePanelDisplayToFile(int panelHandle, int scope, Rect area, const char* PathName, short bmp_type) {
  int bitmap = 0;
  int r = GetPanelDisplayBitmap(panelHandle, scope, area.top, area.left, area.height, area.width, &bitmap);
  if (r < 0) return r;
  // An unknown type saves nothing and returns the bitmap read's result; once taken, the bitmap is
  // discarded in every case.
  switch (bmp_type) {
    case kSaveBmp:
      r = SaveBitmapToBMPFile(bitmap, PathName);
      break;
    case kSaveJpeg:
      r = SaveBitmapToJPEGFile(bitmap, PathName, 0, 80);
      break;
    case kSavePng:
      r = SaveBitmapToPNGFile(bitmap, PathName);
      break;
    case kSaveTiff:
      r = SaveBitmapToTIFFFile(bitmap, PathName, 0);
      break;
    default:
      break;
  }
  DiscardBitmap(bitmap);
  return r;
}

void SetPanelTitle(int panel, const char* module_name) {
  (void)panel;
  (void)module_name;
}

}  // namespace util

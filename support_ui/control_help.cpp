/*
 * Shows a tooltip-style help panel for the controls of one owner panel, driven by timers instead
 * of mouse events. ControlHelp_New takes ownership of a table of control ids and a parallel array
 * of texts, then builds a help panel holding a text message, a display timer and a poll timer. On
 * each poll tick Poll reads the mouse over the owner, HitTest finds the entry under it, and after
 * the hover delay Show places and displays the help; Hide and the display timer take it down.
 * g_shown_ctrl, shared by all help objects, keeps a shown control from being shown again until the
 * mouse leaves it.
 */
#include "support_ui/control_help.h"

#include <algorithm>
#include <cstdlib>

#include "support/numeric.h"
#include "uir/userint.h"

namespace util {
namespace {

// The hover delay before a help shows; it drops to kFastHoverTime once a help has been shown (fast
// mode).
constexpr double kHoverTime = 0.5;
constexpr double kFastHoverTime = 0.1;
// Poll intervals: slow normally, fast only in fast mode while the owner panel is active.
constexpr double kPollInterval = 0.5;
constexpr double kFastPollInterval = 0.1;
// A shown help hides after this long, even with the mouse still on its control.
constexpr double kDisplayTime = 8.0;
constexpr int kGap = 8;
constexpr int kPointSize = 12;
constexpr const char* kFont = "NIAppMetaFont";

// The control whose help was shown last, shared by every help object.
int g_shown_ctrl = 0;

// Tooltip colours as the window system gives them, read once.
bool g_colors_read = false;
// Stay 0 when GetTooltipColors fails; ReadColors then tries again at the next panel build.
int g_back_color = 0;
int g_text_color = 0;

void ReadColors() {
  if (g_colors_read) return;
  if (GetTooltipColors(&g_back_color, &g_text_color) == 0) g_colors_read = true;
}

// Setting a control always succeeds, but clearing (v < 0) is skipped when another help already
// recorded a control and this owner is inactive.
void SetShown(ControlHelpStruct* ch, int v) {
  if (v >= 0 || g_shown_ctrl == 0 || ch->owner_state != 0) g_shown_ctrl = v;
}

// Returns 0 or the first failing toolkit result. owner_state is refreshed on every call, and an
// unreadable active state counts as active. The interval is only set when polling is enabled and
// the fast flag or the owner's state changed. Fast polling needs both fast == 1 and an active
// owner.
int PollUpdate(ControlHelpStruct* ch, int enabled, int fast, bool restart) {
  int state = 1;
  if (GetPanelAttribute(ch->parentPanel, uir::kAttrActive, &state) < 0) state = 1;
  if (enabled != ch->poll_enabled) {
    if (int r = SetCtrlAttribute(ch->help_panel, ch->poll_timer, uir::kAttrEnabled, enabled); r < 0) return r;
    ch->poll_enabled = enabled;
  }
  if (enabled == 1 && (fast != ch->fast_mode || state != ch->owner_state)) {
    const double interval = fast == 1 && state != 0 ? kFastPollInterval : kPollInterval;
    if (int r = SetCtrlAttribute(ch->help_panel, ch->poll_timer, uir::kAttrInterval, interval); r < 0) return r;
    ch->fast_mode = fast;
  }
  ch->owner_state = state;
  // Restarting makes the next tick a full interval away from now.
  if (restart) return ResetTimer(ch->help_panel, ch->poll_timer);
  return 0;
}

// keep_fast keeps fast polling and the display timer, so moving to a neighbouring control shows
// its help after the short delay. keep_shown keeps g_shown_ctrl and the hover entry. A help that
// is not visible is left alone entirely.
int Hide(ControlHelpStruct* ch, bool keep_fast, bool keep_shown) {
  if (!ch->visible) return 0;
  if (int r = HidePanel(ch->help_panel); r < 0) return r;
  ch->visible = 0;
  if (int r = PollUpdate(ch, 1, keep_fast ? 1 : 0, !keep_fast); r < 0) return r;
  if (!keep_fast) {
    if (int r = SetCtrlAttribute(ch->help_panel, ch->help_timer, uir::kAttrEnabled, 0); r < 0) return r;
  }
  if (!keep_shown) {
    SetShown(ch, -1);
    ch->hover_ctrl = -1;
  }
  return 0;
}

int DisplayTimeout(int, int, int event, void* data, int, int) {
  // Hides the help but keeps it recorded as shown, so it does not reappear while the mouse stays
  // on the same control.
  if (event == uir::kEventTimerTick) Hide(static_cast<ControlHelpStruct*>(data), false, true);
  return 0;
}

int Poll(int, int, int event, void* data, int, int);

int BuildHelpPanel(ControlHelpStruct* ch) {
  ReadColors();
  int help = 0;
  // Any failure discards the partly built panel, which holds the timers, and zeroes the ids; Show
  // then rebuilds the panel on its next call.
  auto fail = [&](int error) {
    if (help > 0) DiscardPanel(help);
    ch->help_panel = ch->text_ctrl = ch->help_timer = ch->poll_timer = 0;
    return error;
  };
  // A top-level help is its own window; otherwise it is a child panel of the owner.
  help = NewPanel(ch->top_level ? 0 : ch->parentPanel, "Help Panel", 0, 0, 0, 0);
  if (help < 0) return fail(help);
  ch->help_panel = help;
  // The help never takes activation from the owner, as a child or a window.
  if (int r = SetPanelAttribute(help, uir::kAttrNoActivate, 1); r < 0) return fail(r);
  for (auto [attr, value] : {std::pair{uir::kAttrMovable, 0},
                             {uir::kAttrBackColor, g_back_color},
                             {uir::kAttrTitleBarVisible, 0},
                             {uir::kAttrSizable, 0}}) {
    if (int r = SetPanelAttribute(help, attr, value); r < 0) return fail(r);
  }
  const int text = NewCtrl(help, uir::kCtrlTextMsg, "", 0, 0);
  if (text < 0) return fail(text);
  ch->text_ctrl = text;
  if (int r = SetCtrlAttribute(help, text, uir::kAttrTextFont, kFont); r < 0) return fail(r);
  for (auto [attr, value] : {std::pair{uir::kAttrTextBold, 0},
                             {uir::kAttrTextPointSize, kPointSize},
                             {uir::kAttrTextColor, g_text_color},
                             {uir::kAttrTextBackColor, static_cast<int>(uir::kColorTransparent)}}) {
    if (int r = SetCtrlAttribute(help, text, attr, value); r < 0) return fail(r);
  }
  // The display timer starts disabled and is enabled by Show.
  const int timer = NewCtrl(help, uir::kCtrlTimer, "Help Timer", 0, 0);
  if (timer < 0) return fail(timer);
  ch->help_timer = timer;
  if (int r = InstallCtrlCallback(help, timer, DisplayTimeout, ch); r < 0) return fail(r);
  if (int r = SetCtrlAttribute(help, timer, uir::kAttrInterval, kDisplayTime); r < 0) return fail(r);
  if (int r = SetCtrlAttribute(help, timer, uir::kAttrEnabled, 0); r < 0) return fail(r);
  const int poll = NewCtrl(help, uir::kCtrlTimer, "Help Poll Timer", -150, -150);
  if (poll < 0) return fail(poll);
  ch->poll_timer = poll;
  if (int r = InstallCtrlCallback(help, poll, Poll, ch); r < 0) return fail(r);
  // The poll timer's enabled state is not set here; poll_enabled = 0 only records the assumed
  // state, and PollUpdate sets the attribute on its first call with a different value.
  if (int r = SetCtrlAttribute(help, poll, uir::kAttrInterval, kPollInterval); r < 0) return fail(r);
  ch->hover_ctrl = -1;
  ch->poll_enabled = 0;
  ch->fast_mode = 0;
  return 0;
}

// The entry under (x, y), or -1.
int HitTest(ControlHelpStruct* ch, int x, int y) {
  // Entries are tried in table order and the first visible control whose rectangle holds the point
  // wins; negative ids and controls whose attributes fail are skipped.
  int entry = -1;
  for (int i = 0; i < ch->no_of_help_ctrls; ++i) {
    const int id = ch->ctrls_info_table[i];
    int visible = 0;
    if (id < 0 || GetCtrlAttribute(ch->parentPanel, id, uir::kAttrVisible, &visible) < 0 || !visible) continue;
    Rect r{};
    if (GetCtrlBoundingRect(ch->parentPanel, id, &r.top, &r.left, &r.height, &r.width) < 0) continue;
    if (RectContainsPoint(r, x, y)) {
      entry = i;
      break;
    }
  }
  if (entry < 0) return -1;
  // A visible child panel over the point hides the control.
  int children = 0, child = 0;
  // The walk is bounded by the child count, so a broken chain of next panels cannot loop forever;
  // the help panel itself is ignored.
  if (GetPanelAttribute(ch->parentPanel, uir::kAttrNumChildren, &children) < 0 || children <= 0) return entry;
  GetPanelAttribute(ch->parentPanel, uir::kAttrFirstChild, &child);
  for (int step = 0; step < children && child > 0; ++step) {
    int visible = 0;
    if (child != ch->help_panel && GetPanelAttribute(child, uir::kAttrVisible, &visible) == 0 && visible) {
      Rect r{};
      GetPanelBoundingRect(child, &r);
      if (RectContainsPoint(r, x, y)) return -1;
    }
    if (GetPanelAttribute(child, uir::kAttrNextPanel, &child) < 0) break;
  }
  return entry;
}

int Show(ControlHelpStruct* ch, int entry) {
  // A NULL text array or an empty text shows nothing and returns 0.
  const char* text = ch->description ? ch->description[entry] : nullptr;
  if (!text || !*text) return 0;
  if (ch->help_panel == 0) {
    if (int r = BuildHelpPanel(ch); r < 0) return r;
  }
  // A disabled help returns 0, so Poll still records the control as shown and does not retry it
  // every tick.
  if (!ch->enabled) return 0;
  const int owner = ch->parentPanel;
  const int id = ch->ctrls_info_table[entry];
  Rect c{};
  if (int r = GetCtrlBoundingRect(owner, id, &c.top, &c.left, &c.height, &c.width); r < 0) return r;
  // Centred under the control with a gap. Example: a control at top 100, left 40, width 60, height
  // 20 gives x 70 and y 128.
  int64_t x = c.left + c.width / 2;
  int64_t y = static_cast<int64_t>(c.top) + c.height + kGap;
  if (int r = SetCtrlAttribute(ch->help_panel, ch->text_ctrl, uir::kAttrTextPointSize, kPointSize); r < 0) return r;
  if (int r = SetCtrlVal(ch->help_panel, ch->text_ctrl, text); r < 0) return r;
  int tw = 0, th = 0;
  if (int r = GetCtrlAttribute(ch->help_panel, ch->text_ctrl, uir::kAttrWidth, &tw); r < 0) return r;
  if (int r = GetCtrlAttribute(ch->help_panel, ch->text_ctrl, uir::kAttrHeight, &th); r < 0) return r;
  int owner_top = 0, owner_left = 0, limit_w = 0, limit_h = 0;
  if (ch->top_level) {
    if (int r = GetPanelAttribute(owner, uir::kAttrLeft, &owner_left); r < 0) return r;
    if (int r = GetPanelAttribute(owner, uir::kAttrTop, &owner_top); r < 0) return r;
    x += owner_left;
    y += owner_top;
    GetDesktopSize(&limit_h, &limit_w);
  } else {
    if (int r = GetPanelAttribute(owner, uir::kAttrWidth, &limit_w); r < 0) return r;
    if (int r = GetPanelAttribute(owner, uir::kAttrHeight, &limit_h); r < 0) return r;
  }
  x = std::max<int64_t>(x, 1);
  // With the right edge reaching the limit, the help is shifted left: limit 100 and width 80 put
  // it at 19.
  if (x + tw >= limit_w) x = static_cast<int64_t>(limit_w) - tw - 1;
  y = std::max<int64_t>(y, 1);
  // Without room below, the help goes above the control. In the example, text height 16 in an
  // owner 150 high gives 128+16+8 >= 150, so y = 100-16-8 = 76.
  if (y + th + kGap >= limit_h) y = static_cast<int64_t>(c.top) - th - kGap + (ch->top_level ? owner_top : 0);
  // Whatever the room, the help stays on the screen (or in the owner).
  x = std::max<int64_t>(x, 0);
  // The final clamp wins over the right and bottom limits when the help is larger than the room.
  y = std::max<int64_t>(y, 0);
  const int help = ch->help_panel;
  if (int r = SetPanelAttribute(help, uir::kAttrTop, static_cast<int>(y)); r < 0) return r;
  if (int r = SetPanelAttribute(help, uir::kAttrLeft, static_cast<int>(x)); r < 0) return r;
  if (int r = SetPanelAttribute(help, uir::kAttrHeight, th); r < 0) return r;
  if (int r = SetPanelAttribute(help, uir::kAttrWidth, tw); r < 0) return r;
  // Turning off activation on show and reactivating the owner keeps the owner the active window
  // while the help window appears; the attribute is then restored.
  if (ch->top_level) {
    if (int r = SetPanelAttribute(help, uir::kAttrActivateWhenShown, 0); r < 0) return r;
  } else {
    int children = 0;
    if (int r = GetPanelAttribute(owner, uir::kAttrNumChildren, &children); r < 0) return r;
    // A child help is put at plane children - 1 among the owner's child panels.
    if (int r = SetPanelAttribute(help, uir::kAttrZPlane, children - 1); r < 0) return r;
  }
  if (int r = DisplayPanel(help); r < 0) return r;
  if (ch->top_level) {
    if (int r = SetActivePanel(owner); r < 0) return r;
    if (int r = SetPanelAttribute(help, uir::kAttrActivateWhenShown, 1); r < 0) return r;
  }
  // Reset before enabling, so the display time runs from this display.
  if (int r = ResetTimer(help, ch->help_timer); r < 0) return r;
  if (int r = SetCtrlAttribute(help, ch->help_timer, uir::kAttrEnabled, 1); r < 0) return r;
  ch->visible = 1;
  return 0;
}

int Poll(int, int, int event, void* data, int, int) {
  if (event != uir::kEventTimerTick) return 0;
  auto* ch = static_cast<ControlHelpStruct*>(data);
  int visible = 0;
  // Nothing happens while the owner is hidden or inactive; ticks keep coming.
  if (GetPanelAttribute(ch->parentPanel, uir::kAttrVisible, &visible) < 0 || !visible) return 0;
  if (PollUpdate(ch, ch->poll_enabled, ch->fast_mode, false) < 0 || ch->owner_state == 0) return 0;
  int x = 0, y = 0, w = 0, h = 0;
  if (GetRelativeMouseState(ch->parentPanel, 0, &x, &y, nullptr, nullptr, nullptr) < 0) return 0;
  GetPanelAttribute(ch->parentPanel, uir::kAttrWidth, &w);
  GetPanelAttribute(ch->parentPanel, uir::kAttrHeight, &h);
  // The mouse leaving the owner hides the help fully, back to slow polling and with nothing
  // recorded as shown.
  if (x < 0 || x > w || y < 0 || y > h) {
    Hide(ch, false, false);
    return 0;
  }
  const int entry = HitTest(ch, x, y);
  if (entry < 0) {
    // Between controls, fast polling stays on, but the shown record and hover entry are cleared,
    // so returning to the same control shows it again.
    Hide(ch, true, true);
    SetShown(ch, -1);
    ch->hover_ctrl = -1;
    return 0;
  }
  // The hover delay counts from when the mouse first reached this entry.
  if (entry != ch->hover_ctrl) {
    ch->hover_start = QWTimer();
    ch->hover_ctrl = entry;
  }
  const int id = ch->ctrls_info_table[entry];
  if (id == g_shown_ctrl) return 0;
  if (QWTimer() - ch->hover_start >= (ch->fast_mode ? kFastHoverTime : kHoverTime)) {
    if (Show(ch, entry) < 0) return 0;
    // Showing switches to fast polling, and recording the id stops further shows on later ticks.
    if (PollUpdate(ch, 1, 1, false) < 0) return 0;
    SetShown(ch, id);
  }
  return 0;
}

// The texts and both arrays are freed with free, so callers must allocate them with malloc or
// calloc.
void FreeTables(int* table, int count, char** texts) {
  if (texts) {
    for (int i = 0; i < count; ++i) std::free(texts[i]);
    std::free(texts);
  }
  std::free(table);
}

}  // namespace

// Takes ownership of ctrls_info_table and description: each path frees them or stores them for
// ControlHelp_Discard. A negative count counts as 0. parentPanel 0 frees them and returns 0 with
// *controlHelp NULL.
int ControlHelp_New(int parentPanel, int* ctrls_info_table, int no_of_help_ctrls, char** description,
                    ControlHelpStruct** controlHelp, int top_level) {
  const int count = std::max(no_of_help_ctrls, 0);
  if (controlHelp) *controlHelp = nullptr;
  if (parentPanel == 0 || !controlHelp) {
    FreeTables(ctrls_info_table, count, description);
    return parentPanel == 0 ? 0 : uir::kErrInvalidArgument;
  }
  auto* ch = static_cast<ControlHelpStruct*>(std::calloc(1, sizeof(ControlHelpStruct)));
  if (!ch) {
    FreeTables(ctrls_info_table, count, description);
    // Out of memory gives -12.
    return -12;
  }
  ch->parentPanel = parentPanel;
  if (!ctrls_info_table) {
    // Texts without controls never show: they go now, so nothing is left
    // that the discard could not count.
    FreeTables(nullptr, count, description);
    description = nullptr;
  }
  // Without a control table the help has no entries, so HitTest never finds one.
  ch->no_of_help_ctrls = ctrls_info_table ? count : 0;
  ch->ctrls_info_table = ctrls_info_table;
  ch->description = description;
  ch->top_level = top_level ? 1 : 0;
  ch->enabled = 1;
  ch->hover_ctrl = -1;
  if (int r = BuildHelpPanel(ch); r < 0) {
    FreeTables(ctrls_info_table, count, description);
    std::free(ch);
    return r;
  }
  *controlHelp = ch;
  return 0;
}

// Discarding the help panel also removes its timers, so no callback reaches the freed struct
// afterwards. The result is that of the discard.
int ControlHelp_Discard(ControlHelpStruct* controlHelp) {
  if (!controlHelp) return 0;
  const int r = controlHelp->help_panel ? DiscardPanel(controlHelp->help_panel) : 0;
  FreeTables(controlHelp->ctrls_info_table, controlHelp->no_of_help_ctrls, controlHelp->description);
  std::free(controlHelp);
  return r;
}

int ControlHelp_Active(ControlHelpStruct* controlHelp) { return controlHelp && controlHelp->visible ? 1 : 0; }

void ControlHelp_Enable(ControlHelpStruct* controlHelp, int enable) {
  if (controlHelp) controlHelp->enabled = enable != 0;
}

// The panel's outer rectangle with frame and title bar. Example: left 10, top 30, width 100,
// height 50, frame 2 and title bar 20 give left 8, top 8, width 104, height 74; the top is clamped
// at 0.
void GetPanelBoundingRect(int panel, Rect* rect) {
  if (!rect) return;
  int left = 0, top = 0, width = 0, height = 0, frame = 0, title_bar = 0, thickness = 0;
  GetPanelAttribute(panel, uir::kAttrLeft, &left);
  GetPanelAttribute(panel, uir::kAttrTop, &top);
  GetPanelAttribute(panel, uir::kAttrWidth, &width);
  GetPanelAttribute(panel, uir::kAttrHeight, &height);
  GetPanelAttribute(panel, uir::kAttrFrameThickness, &frame);
  GetPanelAttribute(panel, uir::kAttrTitleBarVisible, &title_bar);
  if (title_bar) GetPanelAttribute(panel, uir::kAttrTitleBarThickness, &thickness);
  rect->left = left - frame;
  rect->top = std::max(top - thickness - frame, 0);
  rect->height = height + 2 * frame + thickness;
  rect->width = width + 2 * frame;
}

// After this call, hovering over the last shown control shows its help again.
void ControlHelp_ResetShownControl() { g_shown_ctrl = -1; }

}  // namespace util

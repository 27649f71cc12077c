// Help pop-ups for the controls of a panel: when the mouse rests on a control
// of the list, a small panel with the control's text appears below it (above
// it near the bottom edge) and goes again after 8 s or when the mouse moves
// away. Works by polling the mouse from a timer on the help panel; the
// controls themselves need no events.
#pragma once

#include "support_ui/panel_settings.h"

namespace util {

struct ControlHelpStruct {
  int parentPanel;        // the panel whose controls get help
  int no_of_help_ctrls;   // entries in the two tables
  int* ctrls_info_table;  // control number per entry; negative: entry disabled
  char** description;     // help text per entry; NULL or "": no help
  int help_panel;         // 0 while it does not exist
  int text_ctrl;
  int help_timer;      // "Help Timer": ends the display
  int visible;         // 1 while the help is shown
  int poll_enabled;    // last state set on the poll timer's enabled attribute
  int fast_mode;       // 1 after a help was shown, until it times out or the mouse leaves
  int poll_timer;      // "Help Poll Timer"
  int hover_ctrl;      // entry under the mouse since hover_start, -1 none
  int owner_state;     // the owner's active state as last read
  double hover_start;  // QWTimer time the hover started
  int top_level;       // 1: the help is a top-level panel; 0: a child panel of the owner
  int enabled;         // 0: no new help is shown
};

// Creates the help for no_of_help_ctrls controls of parentPanel. The tables
// and every text must come from malloc: they belong to the help from this
// call on, also when it fails or creates nothing (parentPanel 0: result 0 and
// *controlHelp NULL). -12 when memory is short; a negative panel error when
// the help panel cannot be built.
int ControlHelp_New(int parentPanel, int* ctrls_info_table, int no_of_help_ctrls, char** description,
                    ControlHelpStruct** controlHelp, int top_level);
// Discards the help panel (its result is returned: an error when the owner
// panel, and a child help panel with it, went first) and frees the tables,
// the texts and the object. NULL: 0.
int ControlHelp_Discard(ControlHelpStruct* controlHelp);
// 1 while a help is shown (0 for NULL).
int ControlHelp_Active(ControlHelpStruct* controlHelp);
// enable 0 shows no new help; a help shown stays until it goes.
void ControlHelp_Enable(ControlHelpStruct* controlHelp, int enable);

// The panel's outer rectangle with frame and title bar (top at least 0).
void GetPanelBoundingRect(int panel, Rect* rect);

// Forgets which control's help was shown last (shared by every help of the
// process), as at start-up; for tests.
void ControlHelp_ResetShownControl();

}  // namespace util

// Panel resources: the text form of panels and their controls, its parser,
// and the process-wide registries of resource texts and callback names.
//
// A resource is a sequence of lines. Blank lines and lines starting with '#'
// are ignored. A panel starts with a `panel` line, holds `control` lines and
// ends with `end`. Every line is a keyword followed by key=value pairs; a value
// with blanks is written in double quotes with \" \\ and \n escapes.
//
//   panel id=2 title="Hardware Test" top=40 left=40 width=640 height=480 close_control=13
//     control id=10 style=button label="Start (F1)" shortcut=F1 top=8 left=8 width=96 height=26
//     callback=TestControlCallback control id=20 style=timer interval=0.1 callback=TimerCallback
//   end
//
// Panel keys: id (required, above 0, unique), title, top, left, width, height,
// close_control (a button of the panel whose commit the window's close box
// gives). Control keys: id (required, above 0, unique in the panel), style
// (required: button, toggle, checkbox, radio, string, textbox, numeric, timer,
// textmsg, listbox, ring, picture),
// label, top, left, width, height, callback, mode (operable, indicator),
// dimmed, visible, shortcut (buttons only: F1..F12, optionally after Ctrl+,
// Shift+, Alt+), type (numeric only: int, double), value (initial value),
// interval and enabled (timers only).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "uir/userint.h"

namespace uir::core {

enum class Style {
  kButton,
  kToggle,
  kCheckBox,
  kRadio,
  kString,
  kTextBox,
  kNumeric,
  kTimer,
  kTextMsg,  // a text shown as it is, sized to fit it
  kListBox,  // a list of labelled items, one selected
  kRing,     // the same shown as a drop-down
  kPicture,  // shows an image
};

const char* StyleName(Style s);

struct Rect {
  int top = 0;
  int left = 0;
  int width = 0;
  int height = 0;
};

struct ControlDef {
  int id = 0;
  Style style = Style::kButton;
  std::string label;
  Rect rect;
  std::string callback;  // name; empty for none
  int mode = kModeOperable;
  bool dimmed = false;
  bool visible = true;
  std::string shortcut;
  bool is_double = false;  // numeric data type
  std::string value;       // initial value as written
  double interval = 1.0;   // timers
  bool enabled = true;     // timers
};

struct PanelDef {
  int id = 0;
  std::string title;
  Rect rect{0, 0, 300, 200};
  int close_control = 0;
  std::vector<ControlDef> controls;
};

struct ResourceDef {
  std::vector<PanelDef> panels;
  const PanelDef* find(int id) const;
};

// Parses a resource text. On failure returns nullopt and sets *error to a text
// naming the line.
std::optional<ResourceDef> ParseResource(const std::string& text, std::string* error);

// True when the text is a shortcut key this layer knows.
bool ValidShortcut(const std::string& key);

// Registries (user-interface thread only).
int RegisterResourceText(const std::string& name, const std::string& text);
const std::string* FindResourceText(const std::string& name);
void UnregisterResourceText(const std::string& name);
std::vector<std::string> RegisteredResourceNames();

int RegisterCallbackName(const std::string& name, CtrlCallback fn);
CtrlCallback FindCallback(const std::string& name);

}  // namespace uir::core

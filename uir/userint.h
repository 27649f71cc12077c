// Panel user interface: panels loaded from panel resources, numbered controls
// with attributes, callbacks bound by name, timers, popups and the event loop.
//
// Every function runs on the user-interface thread and returns 0 (or a handle,
// or a popup answer) on success and a negative `uir::Error` on failure. Panel
// handles are never reused: a handle that was discarded stays invalid for the
// life of the process, so a stale handle gives an error, never a crash.
//
// Values and attributes are typed: the overload taken must match the type of
// the control's value or of the attribute, otherwise the call fails with
// kErrTypeMismatch and changes nothing.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace uir {

// Attribute numbers of panels and controls.
enum Attribute : int {
  kAttrDimmed = 500,      // int 0/1: panels and controls (not timers)
  kAttrVisible = 530,     // int 0/1: panels and controls (not timers)
  kAttrLeft = 531,        // int pixels: panels (screen or parent) and controls (panel)
  kAttrTop = 532,         // int pixels
  kAttrWidth = 533,       // int pixels, 0 or more
  kAttrHeight = 540,      // int pixels, 0 or more
  kAttrTitle = 573,       // text: panels
  kAttrCtrlMode = 620,    // int kModeIndicator/kModeOperable: controls (not timers)
  kAttrLabelText = 641,   // text: controls (not timers)
  kAttrTextColor = 680,   // int 0xRRGGBB: controls (not timers)
  kAttrInterval = 1270,   // double seconds, above 0: timers
  kAttrEnabled = 1271,    // int 0/1: timers
};

// Events passed to callbacks.
enum Event : int {
  kEventCommit = 1,     // a user action on an operable control
  kEventTimerTick = 15, // a tick of a timer control
};

// Control modes (kAttrCtrlMode).
enum CtrlMode : int {
  kModeIndicator = 0,  // shows a value; the user cannot change or press it
  kModeOperable = 1,   // the user can operate it; operating it commits
};

// Colours as 0xRRGGBB.
enum Color : int {
  kColorBlack = 0x000000,
  kColorRed = 0xFF0000,
  kColorDarkGreen = 0x008000,
};

// How the event loop waits when nothing is to do (SetSleepPolicy).
enum SleepPolicy : int {
  kSleepNever = 0,  // poll without waiting
  kSleepSome = 1,   // wait at most 1 ms between rounds
  kSleepMore = 2,   // wait until an event arrives or a timer is due
};

enum Error : int {
  kErrResourceNotFound = -1,    // no panel resource registered under that name
  kErrPanelNotFound = -2,       // the resource holds no panel with that number
  kErrResourceInvalid = -3,     // the resource text is malformed (see LastResourceError)
  kErrUnknownCallback = -4,     // the resource names a callback nobody registered
  kErrInvalidPanel = -5,        // not a panel handle, or one already discarded
  kErrInvalidControl = -6,      // the panel holds no control with that number
  kErrUnknownAttribute = -7,    // not an attribute number of this layer
  kErrAttributeNotValid = -8,   // the attribute does not apply to this object
  kErrTypeMismatch = -9,        // value or attribute of another type
  kErrInvalidValue = -10,       // value out of range for the attribute
  kErrLoopRunning = -11,        // RunUserInterface is already running
  kErrWrongThread = -12,        // called from a thread other than the UI thread
  kErrNoScriptedAnswer = -13,   // popups are scripted and the script is used up
  kErrInvalidArgument = -14,    // null name, empty name, null output pointer
  kErrDuplicateName = -15,      // a different callback or resource under that name
};

// Text of an error code ("Unknown error" for other numbers).
const char* ErrorText(int error);

// Control callback: panel handle, control number, event, the data given to
// InstallCtrlCallback, two event words (0 for commits and timer ticks).
using CtrlCallback = int (*)(int panel, int control, int event, void* callback_data,
                             int event_data1, int event_data2);

// Binds a callback name used by panel resources. Registering the same function
// again under a name is accepted; another function under a taken name is not.
int RegisterCallback(const char* name, CtrlCallback fn);

// Registers a panel resource text under a file name, as the build embeds it.
int RegisterResource(const char* file_name, const char* text);
// Names of every registered resource, and the panel numbers one of them holds
// (empty when unknown or malformed).
std::vector<std::string> ResourceNames();
std::vector<int> ResourcePanelIds(const char* file_name);
// Diagnostic text of the last failed load ("" after a good one).
std::string LastResourceError();

}  // namespace uir

// Panels. The parent is 0 for a top-level panel. Handles are above 0.
int LoadPanel(int parent_panel, const char* file_name, int panel_resource_id);
int NewPanel(int parent_panel, const char* title, int top, int left, int height, int width);
int DisplayPanel(int panel);
int HidePanel(int panel);
int DiscardPanel(int panel);  // also discards the child panels

int SetPanelAttribute(int panel, int attribute, int value);
int SetPanelAttribute(int panel, int attribute, double value);
int SetPanelAttribute(int panel, int attribute, const char* value);
int GetPanelAttribute(int panel, int attribute, int* value);
int GetPanelAttribute(int panel, int attribute, double* value);
int GetPanelAttribute(int panel, int attribute, std::string* value);

// Values. Setting a value never calls a callback. Setting the value of a text
// box appends the text to what it shows.
int SetCtrlVal(int panel, int control, int value);
int SetCtrlVal(int panel, int control, double value);
int SetCtrlVal(int panel, int control, const char* value);
int GetCtrlVal(int panel, int control, int* value);
int GetCtrlVal(int panel, int control, double* value);
int GetCtrlVal(int panel, int control, std::string* value);
// Text into a caller's buffer of `size` bytes, always terminated; a text that
// does not fit is cut and kErrInvalidValue returned.
int GetCtrlVal(int panel, int control, char* buffer, std::size_t size);

int SetCtrlAttribute(int panel, int control, int attribute, int value);
int SetCtrlAttribute(int panel, int control, int attribute, double value);
int SetCtrlAttribute(int panel, int control, int attribute, const char* value);
int GetCtrlAttribute(int panel, int control, int attribute, int* value);
int GetCtrlAttribute(int panel, int control, int attribute, double* value);
int GetCtrlAttribute(int panel, int control, int attribute, std::string* value);

int SetActiveCtrl(int panel, int control);
int InstallCtrlCallback(int panel, int control, uir::CtrlCallback fn, void* callback_data);

// Restarts the interval of a timer control (control 0: every timer of the panel).
int ResetTimer(int panel, int control);

// Runs the event loop until QuitUserInterface; returns the code given to it.
// A QuitUserInterface made before the loop runs ends the next loop at once.
int RunUserInterface();
int QuitUserInterface(int code);
// Handles the pending events and due timers once, without waiting. Callbacks
// may run inside it; a timer whose callback is running is not entered again.
int ProcessSystemEvents();
int SetSleepPolicy(int policy);

// Modal popups. MessagePopup returns 0; ConfirmPopup 1 for yes, 0 for no.
int MessagePopup(const char* title, const char* message);
int ConfirmPopup(const char* title, const char* message);

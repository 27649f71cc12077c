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
  kAttrDimmed = 500,             // int 0/1: panels and controls (not timers)
  kAttrVisible = 530,            // int 0/1: panels and controls (not timers)
  kAttrLeft = 531,               // int pixels: panels (screen or parent) and controls (panel)
  kAttrTop = 532,                // int pixels
  kAttrWidth = 533,              // int pixels, 0 or more
  kAttrHeight = 540,             // int pixels, 0 or more
  kAttrBackColor = 570,          // int 0xRRGGBB: panels
  kAttrTitleBarVisible = 571,    // int 0/1: panels
  kAttrTitleBarThickness = 572,  // int pixels, 0 or more: panels (window decoration)
  kAttrTitle = 573,              // text: panels
  kAttrNoActivate = 577,         // int 0/1: panels; 1: showing or clicking it never takes activation
  kAttrFrameThickness = 578,     // int pixels, 0 or more: panels (window decoration)
  kAttrSizable = 580,            // int 0/1: panels; 0: the user cannot resize the window
  kAttrMovable = 596,            // int 0/1: panels; 0: the user cannot move the window
  kAttrNumChildren = 607,        // int, read only: panels (panel 0: top-level panels)
  kAttrFirstChild = 608,         // int handle or 0, read only: panels (panel 0: first top-level panel)
  kAttrNextPanel = 609,          // int handle or 0, read only: the next sibling panel
  kAttrZPlane = 610,             // int: child panels; position among the siblings counted
                                 // from the back (0 the backmost, count - 1 in front)
  kAttrActive = 614,             // int 0/1, read only: panels; 1 while the panel's window is active
  kAttrActivateWhenShown = 615,  // int 0/1: top-level panels; 0: showing it keeps the active panel
  kAttrMaximized = 618,          // int 0/1: top-level panels
  kAttrCtrlMode = 620,           // int kModeIndicator/kModeOperable: controls (not timers)
  kAttrLabelText = 641,          // text: controls (not timers)
  kAttrTextColor = 680,          // int 0xRRGGBB: controls (not timers)
  kAttrTextFont = 682,           // text font family: controls (not timers)
  kAttrTextPointSize = 686,      // int 1 .. 500: controls (not timers)
  kAttrTextBold = 687,           // int 0/1: controls (not timers)
  kAttrTextBackColor = 690,      // int 0xRRGGBB or kColorTransparent: controls (not timers)
  kAttrInterval = 1270,          // double seconds, above 0: timers
  kAttrEnabled = 1271,           // int 0/1: timers
  kAttrFitMode = 1290,           // int: pictures; 0 the control takes the image's size, 1 the image is scaled
  kAttrFrameVisible = 1292,      // int 0/1: pictures
  // Monitors (GetMonitorAttribute): kAttrLeft, kAttrTop, kAttrWidth,
  // kAttrHeight and the next monitor (handle or 0).
  kAttrNextMonitor = 1802,
};

// System attributes (GetSystemAttribute).
enum SystemAttribute : int {
  kSysAttrNumMonitors = 1440,     // int
  kSysAttrFirstMonitor = 1445,    // int monitor handle
  kSysAttrPrimaryMonitor = 1446,  // int monitor handle
};

// Control styles of NewCtrl.
enum CtrlStyle : int {
  kCtrlTextMsg = 160,  // a text sized to fit it; its value is the text
  kCtrlPicture = 480,  // an image (SetCtrlBitmap)
  kCtrlTimer = 490,    // a timer: interval 1 s, enabled
};

// Scope of GetPanelDisplayBitmap.
enum Scope : int {
  kScopeVisibleArea = 0,
  kScopeFullPanel = 1,
};

// Events passed to callbacks.
enum Event : int {
  kEventCommit = 1,      // a user action on an operable control
  kEventTimerTick = 15,  // a tick of a timer control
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
  kColorTransparent = 0x1000000,  // text background only
};

// How the event loop waits when nothing is to do (SetSleepPolicy). Waiting,
// the loop wakes only when an event arrives or a timer is due.
enum SleepPolicy : int {
  kSleepNever = 0,  // poll without waiting
  kSleepSome = 1,   // wait until an event arrives or a timer is due
  kSleepMore = 2,   // the same
};

enum Error : int {
  kErrResourceNotFound = -1,   // no panel resource registered under that name
  kErrPanelNotFound = -2,      // the resource holds no panel with that number
  kErrResourceInvalid = -3,    // the resource text is malformed (see LastResourceError)
  kErrUnknownCallback = -4,    // the resource names a callback nobody registered
  kErrInvalidPanel = -5,       // not a panel handle, or one already discarded
  kErrInvalidControl = -6,     // the panel holds no control with that number
  kErrUnknownAttribute = -7,   // not an attribute number of this layer
  kErrAttributeNotValid = -8,  // the attribute does not apply to this object
  kErrTypeMismatch = -9,       // value or attribute of another type
  kErrInvalidValue = -10,      // value out of range for the attribute
  kErrLoopRunning = -11,       // RunUserInterface is already running
  kErrWrongThread = -12,       // called from a thread other than the UI thread
  kErrNoScriptedAnswer = -13,  // popups are scripted and the script is used up
  kErrInvalidArgument = -14,   // null name, empty name, null output pointer
  kErrDuplicateName = -15,     // a different callback or resource under that name
  kErrIndexOutOfRange = -16,   // a list index that the list does not hold
  kErrInvalidBitmap = -17,     // not a bitmap handle, or one already discarded
  kErrInvalidMonitor = -18,    // not a monitor handle
  kErrFileWrite = -19,         // a file could not be written
  kErrNoScreen = -20,          // the window system reports no screen
};

// Answers of FileSelectPopup.
enum FileSelectResult : int {
  kNoFileSelected = 0,
  kExistingFileSelected = 1,
  kNewFileSelected = 2,
};

// Button labels of FileSelectPopup.
enum FileSelectButton : int {
  kButtonOk = 0,
  kButtonSave = 1,
  kButtonSelect = 2,
  kButtonLoad = 3,
};

// Text of an error code ("Unknown error" for other numbers).
const char* ErrorText(int error);

// Control callback: panel handle, control number, event, the data given to
// InstallCtrlCallback, two event words (0 for commits and timer ticks).
using CtrlCallback = int (*)(int panel, int control, int event, void* callback_data, int event_data1, int event_data2);

// Binds a callback name used by panel resources. Registering the same function
// again under a name is accepted; another function under a taken name is not.
int RegisterCallback(const char* name, CtrlCallback fn);

// A question asked of the program while a MessagePopup or ConfirmPopup is
// open (a few times a second) and as one opens: once it answers true the
// popup closes as if No were chosen (ConfirmPopup gives 0). A program that
// is asked from outside to end (a signal) so ends although a popup waits for
// an answer. nullptr, the start value, keeps popups open until answered.
using PopupCloseCheck = bool (*)();
void SetPopupCloseCheck(PopupCloseCheck check);

// Starts the window system's side of the layer now (every other function
// starts it at its first call), so that a program learns, before it does
// anything it would have to undo, whether its windows can be shown at all.
// When no window system can be reached (no display, or no platform plug-in of
// the toolkit starts), the toolkit cannot go on in this process: its reason
// and then `no_display_message` go to stderr, and the process ends at once
// with `exit_status`, running no exit handlers. Returns 0: the layer is ready.
int StartUserInterface(const char* no_display_message, int exit_status);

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

// Panels in the window system. SetActivePanel makes a panel's window the
// active one; GetActivePanel gives the active top-level panel or 0.
int SetActivePanel(int panel);
int GetActivePanel();

// Lists (list boxes and rings). Items have a label and an int value. index -1
// appends; every other index must lie in 0 .. count (insert) or 0 .. count-1.
// DeleteListItem removes count items from index (count -1: all from index on).
// The selected index follows the items it pointed at, and is 0 for a list that
// was empty; a list without items has none (-1).
int InsertListItem(int panel, int control, int index, const char* label, int value);
int DeleteListItem(int panel, int control, int index, int count);
int GetNumListItems(int panel, int control, int* count);
int GetLabelFromIndex(int panel, int control, int index, std::string* label);
// Into a buffer of `size` bytes; a label that does not fit is cut and
// kErrInvalidValue returned.
int GetLabelFromIndex(int panel, int control, int index, char* buffer, std::size_t size);
int GetValueFromIndex(int panel, int control, int index, int* value);
int SetCtrlIndex(int panel, int control, int index);
int GetCtrlIndex(int panel, int control, int* index);

// Text boxes. Their lines are the texts between line ends ('\n'); a line end
// at the very end of the text closes the last line without starting another
// ("a\nb" and "a\nb\n" hold two lines, "\nb" two, "" none). DeleteTextBoxLines
// removes count lines from index, each with its line end (count -1: all from
// index on); index and count must lie in the lines there are.
int GetNumTextBoxLines(int panel, int control, int* count);
int DeleteTextBoxLines(int panel, int control, int index, int count);

// Controls made by the program: kCtrlTextMsg, kCtrlPicture or kCtrlTimer at
// (top, left) of the panel. Returns the new control's number (above every
// number the panel held). DiscardCtrl removes one.
int NewCtrl(int panel, int style, const char* label, int top, int left);
int DiscardCtrl(int panel, int control);

// The rectangle of a control together with its label, in panel coordinates.
int GetCtrlBoundingRect(int panel, int control, int* top, int* left, int* height, int* width);

// Bitmaps: images kept by handle until DiscardBitmap. GetPanelDisplayBitmap
// takes the image of a panel (hidden ones too) within the area (top, left,
// height, width; a height or width of -1 reaches to the panel's edge).
// SetCtrlBitmap puts a copy of an image into a picture control (bitmap 0
// clears it); image_id must be 0.
int GetPanelDisplayBitmap(int panel, int scope, int top, int left, int height, int width, int* bitmap);
int SetCtrlBitmap(int panel, int control, int image_id, int bitmap);
int DiscardBitmap(int bitmap);
int GetBitmapInfo(int bitmap, int* height, int* width);
// 0 or kErrFileWrite. JPEG quality 0 .. 100; options must be 0.
int SaveBitmapToBMPFile(int bitmap, const char* path);
int SaveBitmapToJPEGFile(int bitmap, const char* path, int options, int quality);
int SaveBitmapToPNGFile(int bitmap, const char* path);
int SaveBitmapToTIFFFile(int bitmap, const char* path, int options);

// Monitors, system attributes and the screen. Monitor handles are above 0.
int GetSystemAttribute(int attribute, int* value);
int GetMonitorAttribute(int monitor, int attribute, int* value);
int GetMonitorFromPanel(int panel, int* monitor);
// Height and width in pixels of the primary screen; kErrNoScreen without one.
int GetScreenSize(int* height, int* width);
// The colours 0xRRGGBB of tooltips: background and text.
int GetTooltipColors(int* background, int* text);

// The mouse relative to a control's top-left corner (control 0: the panel's
// client area), and its buttons (1 pressed) and modifier keys. Every output
// may be NULL.
int GetRelativeMouseState(int panel, int control, int* x, int* y, int* left_button, int* right_button, int* keys);

// The store of print settings that printing reads: attributes 1300 .. 1310 and
// 1327, any int each. An attribute outside the store: kErrUnknownAttribute.
int SetPrintAttribute(int attribute, int value);
int GetPrintAttribute(int attribute, int* value);

// The file selection dialog. path_name receives the chosen path (it must hold
// 260 bytes; a longer path counts as nothing selected). Returns a
// FileSelectResult or a negative error. The dialog offers the directories of
// AddToFilePopupDirHistory, newest first.
int FileSelectPopup(const char* default_directory, const char* default_file_spec, const char* file_type_list,
                    const char* title, int button_label, int restrict_directory, int restrict_extension,
                    int allow_cancel, int allow_make_directory, char* path_name);
int AddToFilePopupDirHistory(const char* directory);

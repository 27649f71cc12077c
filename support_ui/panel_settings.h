// Panels of desktop programs with their stored geometry, settings records in
// the registry, desktop and monitor geometry, moving groups of controls,
// images of visible panels, print settings and saving a panel's image.
//
// Registry (current user, under "Software\QW\<key>" of the application
// index): "PanelAttr" or "PanelAttr<suffix>" holds one binary value per panel,
// named by the panel's name: top, left, height, width, flags as 32-bit
// little-endian integers (20 bytes; a value of 1 to 19 bytes sets that many
// leading bytes). "AppSettings" holds the programs' own records.
#pragma once

#include <cstdint>

#include "uir/toolbox_list.h"

namespace util {

// A rectangle in pixels.
struct Rect {
  int top;
  int left;
  int height;
  int width;
};

// 1 when (x, y) lies in the rectangle (right and bottom edges excluded).
int RectContainsPoint(Rect rect, int x, int y);

// State of a QWPanelData record.
inline constexpr int kPanelNotStored = -1;  // no usable stored record
inline constexpr int kPanelInitialised = 0;
inline constexpr int kPanelLoaded = 1;         // read (and clamped) by LoadPanelAndSettings[Ext]
inline constexpr int kPanelReadFromPanel = 2;  // get_panel_attr
inline constexpr int kPanelKeepRecord = 3;     // set by the caller: do not read the registry
inline constexpr int kPanelNoClamp = 4;        // set by the caller: do not clamp to the desktop

// Flags of a QWPanelData record; the other bits are the caller's.
inline constexpr int kPanelFlagVisible = 0x001;
inline constexpr int kPanelFlagMaximized = 0x100;

struct QWPanelData {
  int state;
  char name[20];  // registry value name, at most 19 characters
  int top;
  int left;
  int height;
  int width;
  int flags;
};

// An entry of a visible-panels list: the panel, its image and the picture
// control showing it on the parent (0 when none).
struct pnl_list_entry {
  int panel;
  int bitmap;
  int ctrl;
};

// Print settings: the first nine fields are the print attributes named, the
// last three the caller's.
struct QWPrintAttr {
  int attr_1303;
  int attr_1327;
  int attr_1308;
  int attr_1310;
  int attr_1300;
  int attr_1301;
  int attr_1302;
  int attr_1306;
  int attr_1307;
  int user_int;
  int16_t user_short1;
  int16_t user_short2;
};

// Image file kinds of MySavePanelDisplayToFile.
inline constexpr short kSaveBmp = 0;
inline constexpr short kSaveJpeg = 1;
inline constexpr short kSavePng = 2;
inline constexpr short kSaveTiff = 3;

int LoadPanel55(int parentPanel, const char* fileName, int panelResourceId);
// Loads a panel and moves it right by the left edge of the monitor that shows
// monitorPanel (when there is more than one monitor).
int LoadPanelOnSameMonitor(int monitorPanel, int parentPanel, const char* fileName, int panelResourceId);

// state 0 and the names (cut to 19 characters; a NULL name gives "") for
// no_of_pnls records; the geometry is left as it is.
void init_panel_structures(QWPanelData* pnl_data, int no_of_pnls, char** panel_names_strings);
// The record from the panel as it is now: state 2.
void get_panel_attr(QWPanelData* pnl_data, int panel);
// The stored record of the panel named in pnl_data ("PanelAttr"): 0, a
// negative registry code (record unchanged), or -1 with state -1 when no
// usable record is stored.
int get_panel_attr_from_registry(int app_type, QWPanelData* pnl_data);

// Loads the panel (fileName NULL: no panel, result -1) and reads its stored
// record into pnl_attr, clamped so that the panel lands on the desktop. The
// record is not applied to the panel: the caller moves and shows it.
int LoadPanelAndSettings(int parentPanel, const char* fileName, int panelResourceId, int debug, int app_type,
                         QWPanelData* pnl_attr);
// The same under "PanelAttr<ext>" (ext NULL: "PanelAttr"), with its own
// clamping of oversized and off-screen records.
int LoadPanelAndSettingsExt(int parentPanel, const char* fileName, int panelResourceId, int debug, const char* ext,
                            int app_type, QWPanelData* pnl_attr);
// Writes the records in states 1 to 4; 0 or the first failed write's code.
int SavePanelSettings(int app_type, int no_of_pnl, QWPanelData* pnl_attr);
int SavePanelSettingsExt(int app_type, int no_of_pnl, const char* ext, QWPanelData* pnl_attr);

// A settings record "AppSettings\<keyname>". app_attr NULL: the stored size
// (-1 when none). Otherwise the record is read into app_attr: size > 0 is
// the buffer's size (-1 when the record is larger); with size 0 (or less)
// the buffer must hold the stored size, so query it first. 0 or a negative
// registry code.
int LoadAppSettings(int app_type, int size, const char* keyname, void* app_attr);
// Writes size bytes (0 or more) of app_attr; 0 or a negative registry code.
int SaveAppSettings(int app_type, int size, const char* keyname, const void* app_attr);

// The desktop: the monitors whose top lies in 0 .. 199 make up its width,
// those whose left lies in 0 .. 199 its height; Top and Left are the largest
// top and left among them. Every output may be NULL. 0.
int GetDesktopSizeAndPosition(int* Height, int* Width, int* Top, int* Left);
int GetDesktopSize(int* Height, int* Width);
// The primary screen's resolution; -1 when there is no screen.
int GetFullScreenSize(int* Height, int* Width);
int GetPanelPos(int panel, int* Top, int* Left);
int GetPanelSize(int panel, int* Height, int* Width);

// Completes a file name (a 260-byte buffer): a name without wildcards gets
// ext (".qdf") when its extension differs and dir when it has no directory;
// any other name is replaced by oldfilename when given. A result that would
// not fit leaves filename unchanged. Returns the fnsplit flags of the name,
// without the file-name flag for a wildcard name.
int check_filepath(char* filename, const char* oldfilename, const char* dir, const char* ext);

// Moves the controls of a list of control numbers (ints) right (direction
// 0) or down (any other direction) by shift, or increases any int attribute
// by incr; 0 or the first failed attribute call's code.
int ShiftCtrlsForList(int panel, ListType ctrlList, int direction, short shift);
int ShiftCtrls(int panel, int direction, short shift, int numCtrls, ...);
int IncrCtrlsAttrForList(int panel, ListType ctrlList, int attribute, short incr);
int IncrCtrlsAttribute(int panel, int attribute, short incr, int numCtrls, ...);
// Centres the control with its label within the rectangle along the
// dimensions given (height or width non-zero). Always 0.
int MyCenterCtrl(int panel, int ctrl, int top, int left, int height, int width);

// Lists the visible top-level panels starting with first_pnl, except
// parent_pnl and exclude_pnl, as pnl_list_entry items of *pnl_list (may be
// NULL: only counted), at most max_pnl (0 or less: all). The count.
int CreateVisiblePanelsList(int first_pnl, int parent_pnl, ListType* pnl_list, int max_pnl, int exclude_pnl);
// Shows an image of each listed panel in a picture control of parent_pnl at
// the panel's place, and records image and control in the entry. Entries
// that already hold a control are left alone.
void DuplicateVisiblePanels(int parent_pnl, int exclude_pnl, ListType* pnl_list);
// Removes the pictures and images of DuplicateVisiblePanels.
void DiscardDuplicatedPanels(int parent_pnl, ListType* pnl_list);

void DefaultPrintAttr(QWPrintAttr* print_attr);
void SetPrintAttr(QWPrintAttr* print_attr);
void GetPrintAttr(QWPrintAttr* print_attr);

// Saves the panel's image (area: height or width -1 to the edge) as
// kSaveBmp, kSaveJpeg (quality 80), kSavePng or kSaveTiff; another kind
// writes nothing and gives the capture's result. 0 or a negative error.
int MySavePanelDisplayToFile(int panelHandle, int scope, Rect area, const char* PathName, short bmp_type);

// Does nothing.
void SetPanelTitle(int panel, const char* module_name);

}  // namespace util

// The entries of userint.h: each makes sure the Qt backend is in place and
// hands the call to the core.
#include <algorithm>

#include "platform/dialogs/dialogs.h"
#include "uir/core.h"
#include "uir/qt_backend.h"
#include "uir/userint.h"

namespace {

// Copies a text into a caller's buffer, always terminated; a text that does
// not fit is cut and kErrInvalidValue returned.
int CopyOut(const std::string& text, char* buffer, std::size_t size) {
  // Requires a size of at least 1, because size - 1 would wrap around for 0, and both callers
  // reject 0 first. With size 4 and the text "hello", n is 3, so "hel" and the terminator are
  // written and kErrInvalidValue comes back. "hi" fits whole and gives 0.
  const std::size_t n = std::min(text.size(), size - 1);
  text.copy(buffer, n);
  buffer[n] = '\0';
  return n < text.size() ? uir::kErrInvalidValue : 0;
}

// Each panel entry below goes through here, so the Qt backend is in place before the core sees the
// call. Ui::enter reports kErrWrongThread when no backend is installed.
uir::core::Ui& ui() {
  uir::qt::EnsureBackend();
  return uir::core::Ui::instance();
}

}  // namespace

namespace uir {

// Maps the error codes of userint.h to fixed English texts. 0 reads as no error, and any code not
// listed, positive ones included, falls to the default text. The returned pointers are string
// literals and stay valid for the whole run.
const char* ErrorText(int error) {
  switch (error) {
    case 0:
      return "No error";
    case kErrResourceNotFound:
      return "Panel resource not found";
    case kErrPanelNotFound:
      return "Panel not found in the panel resource";
    case kErrResourceInvalid:
      return "Panel resource is malformed";
    case kErrUnknownCallback:
      return "Panel resource names an unknown callback";
    case kErrInvalidPanel:
      return "Invalid panel handle";
    case kErrInvalidControl:
      return "Invalid control number";
    case kErrUnknownAttribute:
      return "Unknown attribute";
    case kErrAttributeNotValid:
      return "Attribute or value not valid for this object";
    case kErrTypeMismatch:
      return "Value of the wrong type";
    case kErrInvalidValue:
      return "Value out of range";
    case kErrLoopRunning:
      return "The event loop is already running";
    case kErrWrongThread:
      return "Called outside the user-interface thread";
    case kErrNoScriptedAnswer:
      return "No scripted popup answer left";
    case kErrInvalidArgument:
      return "Invalid argument";
    case kErrDuplicateName:
      return "Name already registered";
    case kErrIndexOutOfRange:
      return "List index out of range";
    case kErrInvalidBitmap:
      return "Invalid bitmap handle";
    case kErrInvalidMonitor:
      return "Invalid monitor handle";
    case kErrFileWrite:
      return "The file could not be written";
    case kErrNoScreen:
      return "No screen";
    default:
      return "Unknown error";
  }
}

// Goes to the core singleton directly, not through ui(), so installing the check does not set up
// the backend. The core consults the check only while a popup is open.
void SetPopupCloseCheck(PopupCloseCheck check) { core::Ui::instance().set_popup_close_check(check); }

// Reports 0 whatever the backend start does; the message and exit status are only handed on.
int StartUserInterface(const char* no_display_message, int exit_status) {
  qt::StartBackend(no_display_message, exit_status);
  return 0;
}

// A null name is refused here and never reaches the core's table of callback names.
int RegisterCallback(const char* name, CtrlCallback fn) {
  return name ? core::RegisterCallbackName(name, fn) : kErrInvalidArgument;
}

// Both the file name and the resource text must be non-null.
int RegisterResource(const char* file_name, const char* text) {
  return file_name && text ? core::RegisterResourceText(file_name, text) : kErrInvalidArgument;
}

std::vector<std::string> ResourceNames() { return core::RegisteredResourceNames(); }

// Lists the panel ids of a registered resource in the order the parsed definition holds them. A
// null or unregistered name, or a text that fails to parse, yields an empty list, and the parse
// diagnostic left in why is dropped.
std::vector<int> ResourcePanelIds(const char* file_name) {
  std::vector<int> ids;
  const std::string* text = file_name ? core::FindResourceText(file_name) : nullptr;
  if (!text) return ids;
  std::string why;
  if (auto def = core::ParseResource(*text, &why)) {
    for (const auto& p : def->panels) ids.push_back(p.id);
  }
  return ids;
}

// Returns the text the core keeps for the last failed panel load; load_panel clears it once the
// requested panel is found.
std::string LastResourceError() { return core::LastResourceErrorText(); }

}  // namespace uir

// A parent_panel of 0 makes a top-level panel; any other value must be the handle of an existing
// panel.
int LoadPanel(int parent_panel, const char* file_name, int panel_resource_id) {
  return ui().load_panel(parent_panel, file_name, panel_resource_id);
}
int NewPanel(int parent_panel, const char* title, int top, int left, int height, int width) {
  return ui().new_panel(parent_panel, title, top, left, height, width);
}
int DisplayPanel(int panel) { return ui().display_panel(panel); }
int HidePanel(int panel) { return ui().hide_panel(panel); }
int DiscardPanel(int panel) { return ui().discard_panel(panel); }

// The setters fill every value slot and let the letter 'i', 'd' or 's' tell the core which one to
// read. The unused slots hold 0, 0.0 and nullptr.
int SetPanelAttribute(int panel, int attribute, int value) {
  return ui().set_panel_attr(panel, attribute, value, 0.0, nullptr, 'i');
}
int SetPanelAttribute(int panel, int attribute, double value) {
  return ui().set_panel_attr(panel, attribute, 0, value, nullptr, 'd');
}
int SetPanelAttribute(int panel, int attribute, const char* value) {
  return ui().set_panel_attr(panel, attribute, 0, 0.0, value, 's');
}
// Each getter passes only one non-null destination, and that is how the core learns the wanted
// type. A null destination is refused before the core is reached.
int GetPanelAttribute(int panel, int attribute, int* value) {
  return value ? ui().get_panel_attr(panel, attribute, value, nullptr, nullptr) : uir::kErrInvalidArgument;
}
int GetPanelAttribute(int panel, int attribute, double* value) {
  return value ? ui().get_panel_attr(panel, attribute, nullptr, value, nullptr) : uir::kErrInvalidArgument;
}
int GetPanelAttribute(int panel, int attribute, std::string* value) {
  return value ? ui().get_panel_attr(panel, attribute, nullptr, nullptr, value) : uir::kErrInvalidArgument;
}

int SetCtrlVal(int panel, int control, int value) {
  return ui().set_ctrl_val(panel, control, value, 0.0, nullptr, 'i');
}
int SetCtrlVal(int panel, int control, double value) {
  return ui().set_ctrl_val(panel, control, 0, value, nullptr, 'd');
}
int SetCtrlVal(int panel, int control, const char* value) {
  return ui().set_ctrl_val(panel, control, 0, 0.0, value, 's');
}
int GetCtrlVal(int panel, int control, int* value) {
  return value ? ui().get_ctrl_val(panel, control, value, nullptr, nullptr) : uir::kErrInvalidArgument;
}
int GetCtrlVal(int panel, int control, double* value) {
  return value ? ui().get_ctrl_val(panel, control, nullptr, value, nullptr) : uir::kErrInvalidArgument;
}
int GetCtrlVal(int panel, int control, std::string* value) {
  return value ? ui().get_ctrl_val(panel, control, nullptr, nullptr, value) : uir::kErrInvalidArgument;
}
// Fetches the value as text and then copies it into the caller's buffer. A negative core error is
// returned unchanged with nothing written. A value longer than size - 1 characters arrives cut,
// and the call reports kErrInvalidValue.
int GetCtrlVal(int panel, int control, char* buffer, std::size_t size) {
  if (!buffer || size == 0) return uir::kErrInvalidArgument;
  std::string text;
  const int r = ui().get_ctrl_val(panel, control, nullptr, nullptr, &text);
  if (r < 0) return r;
  return CopyOut(text, buffer, size);
}

int SetCtrlAttribute(int panel, int control, int attribute, int value) {
  return ui().set_ctrl_attr(panel, control, attribute, value, 0.0, nullptr, 'i');
}
int SetCtrlAttribute(int panel, int control, int attribute, double value) {
  return ui().set_ctrl_attr(panel, control, attribute, 0, value, nullptr, 'd');
}
int SetCtrlAttribute(int panel, int control, int attribute, const char* value) {
  return ui().set_ctrl_attr(panel, control, attribute, 0, 0.0, value, 's');
}
int GetCtrlAttribute(int panel, int control, int attribute, int* value) {
  return value ? ui().get_ctrl_attr(panel, control, attribute, value, nullptr, nullptr) : uir::kErrInvalidArgument;
}
int GetCtrlAttribute(int panel, int control, int attribute, double* value) {
  return value ? ui().get_ctrl_attr(panel, control, attribute, nullptr, value, nullptr) : uir::kErrInvalidArgument;
}
int GetCtrlAttribute(int panel, int control, int attribute, std::string* value) {
  return value ? ui().get_ctrl_attr(panel, control, attribute, nullptr, nullptr, value) : uir::kErrInvalidArgument;
}

int SetActiveCtrl(int panel, int control) { return ui().set_active_ctrl(panel, control); }
int InstallCtrlCallback(int panel, int control, uir::CtrlCallback fn, void* callback_data) {
  return ui().install_ctrl_callback(panel, control, fn, callback_data);
}
int ResetTimer(int panel, int control) { return ui().reset_timer(panel, control); }
int RunUserInterface() { return ui().run_user_interface(); }
int QuitUserInterface(int code) { return ui().quit_user_interface(code); }
int ProcessSystemEvents() { return ui().process_system_events(); }
int SetSleepPolicy(int policy) { return ui().set_sleep_policy(policy); }
int MessagePopup(const char* title, const char* message) { return ui().message_popup(title, message); }
int ConfirmPopup(const char* title, const char* message) { return ui().confirm_popup(title, message); }

int SetActivePanel(int panel) { return ui().set_active_panel(panel); }
int GetActivePanel() { return ui().get_active_panel(); }

int InsertListItem(int panel, int control, int index, const char* label, int value) {
  return ui().insert_list_item(panel, control, index, label, value);
}
int DeleteListItem(int panel, int control, int index, int count) {
  return ui().delete_list_item(panel, control, index, count);
}
int GetNumListItems(int panel, int control, int* count) { return ui().get_num_list_items(panel, control, count); }
int GetLabelFromIndex(int panel, int control, int index, std::string* label) {
  return label ? ui().get_list_item(panel, control, index, label, nullptr) : uir::kErrInvalidArgument;
}
// Works like the buffer form of GetCtrlVal: the label is fetched as text, copied, and a cut label
// is reported as kErrInvalidValue.
int GetLabelFromIndex(int panel, int control, int index, char* buffer, std::size_t size) {
  if (!buffer || size == 0) return uir::kErrInvalidArgument;
  std::string text;
  const int r = ui().get_list_item(panel, control, index, &text, nullptr);
  if (r < 0) return r;
  return CopyOut(text, buffer, size);
}
int GetValueFromIndex(int panel, int control, int index, int* value) {
  return value ? ui().get_list_item(panel, control, index, nullptr, value) : uir::kErrInvalidArgument;
}
int SetCtrlIndex(int panel, int control, int index) { return ui().set_ctrl_index(panel, control, index); }
int GetCtrlIndex(int panel, int control, int* index) { return ui().get_ctrl_index(panel, control, index); }

int GetNumTextBoxLines(int panel, int control, int* count) {
  return ui().get_num_text_box_lines(panel, control, count);
}
int DeleteTextBoxLines(int panel, int control, int index, int count) {
  return ui().delete_text_box_lines(panel, control, index, count);
}

int NewCtrl(int panel, int style, const char* label, int top, int left) {
  return ui().new_ctrl(panel, style, label, top, left);
}
int DiscardCtrl(int panel, int control) { return ui().discard_ctrl(panel, control); }

// Any of the four outputs may be null and is then skipped. On a negative error from the core, none
// of them is written.
int GetCtrlBoundingRect(int panel, int control, int* top, int* left, int* height, int* width) {
  uir::core::Rect r;
  const int e = ui().get_ctrl_bounding_rect(panel, control, &r);
  if (e < 0) return e;
  if (top) *top = r.top;
  if (left) *left = r.left;
  if (height) *height = r.height;
  if (width) *width = r.width;
  return 0;
}

// The arguments come height before width, but the rectangle is built in the core's top, left,
// width, height order, the same way new_panel builds it.
int GetPanelDisplayBitmap(int panel, int scope, int top, int left, int height, int width, int* bitmap) {
  return ui().get_panel_display_bitmap(panel, scope, uir::core::Rect{top, left, width, height}, bitmap);
}
int SetCtrlBitmap(int panel, int control, int image_id, int bitmap) {
  return ui().set_ctrl_bitmap(panel, control, image_id, bitmap);
}
int DiscardBitmap(int bitmap) { return ui().discard_bitmap(bitmap); }
// Reads the image record without the core's thread check. An unknown handle gives
// kErrInvalidBitmap and leaves both outputs untouched, and a null output is skipped.
int GetBitmapInfo(int bitmap, int* height, int* width) {
  const uir::core::Image* img = ui().bitmap(bitmap);
  if (!img) return uir::kErrInvalidBitmap;
  if (height) *height = img->height;
  if (width) *width = img->width;
  return 0;
}
// A quality of -1 asks the backend for its default; BMP and PNG pass no options.
int SaveBitmapToBMPFile(int bitmap, const char* path) { return ui().save_bitmap(bitmap, path, "BMP", 0, -1); }
int SaveBitmapToJPEGFile(int bitmap, const char* path, int options, int quality) {
  // A negative quality is refused here, so -1, the default marker, cannot come through this entry.
  // 0 and above go to the backend as given.
  if (quality < 0) return uir::kErrInvalidValue;
  return ui().save_bitmap(bitmap, path, "JPEG", options, quality);
}
int SaveBitmapToPNGFile(int bitmap, const char* path) { return ui().save_bitmap(bitmap, path, "PNG", 0, -1); }
int SaveBitmapToTIFFFile(int bitmap, const char* path, int options) {
  return ui().save_bitmap(bitmap, path, "TIFF", options, -1);
}

int GetSystemAttribute(int attribute, int* value) { return ui().get_system_attr(attribute, value); }
int GetMonitorAttribute(int monitor, int attribute, int* value) {
  return ui().get_monitor_attr(monitor, attribute, value);
}
int GetMonitorFromPanel(int panel, int* monitor) { return ui().get_monitor_from_panel(panel, monitor); }
int GetScreenSize(int* height, int* width) { return ui().get_screen_size(height, width); }
int GetTooltipColors(int* background, int* text) { return ui().get_tooltip_colors(background, text); }
int GetRelativeMouseState(int panel, int control, int* x, int* y, int* left_button, int* right_button, int* keys) {
  return ui().get_relative_mouse_state(panel, control, x, y, left_button, right_button, keys);
}

int SetPrintAttribute(int attribute, int value) { return ui().set_print_attr(attribute, value); }
int GetPrintAttribute(int attribute, int* value) {
  // A null destination is refused here, while the setter above needs no pointer.
  return value ? ui().get_print_attr(attribute, value) : uir::kErrInvalidArgument;
}

int FileSelectPopup(const char* default_directory, const char* default_file_spec, const char* file_type_list,
                    const char* title, int button_label, int restrict_directory, int restrict_extension,
                    int allow_cancel, int allow_make_directory, char* path_name) {
  // The button label must lie between kButtonOk and kButtonLoad of userint.h; anything else fails
  // before a request is built.
  if (button_label < uir::kButtonOk || button_label > uir::kButtonLoad) return uir::kErrInvalidValue;
  uir::core::FileRequest r;
  // Null texts become empty strings, and the int flags below become bools by comparing with zero.
  r.default_directory = default_directory ? default_directory : "";
  r.default_file_spec = default_file_spec ? default_file_spec : "";
  r.file_type_list = file_type_list ? file_type_list : "";
  r.title = title ? title : "";
  r.button_label = button_label;
  r.restrict_directory = restrict_directory != 0;
  r.restrict_extension = restrict_extension != 0;
  r.allow_cancel = allow_cancel != 0;
  r.allow_make_directory = allow_make_directory != 0;
  // The request carries the directory history of the platform dialogs, the same list that
  // AddToFilePopupDirHistory adds to.
  r.history = platform::dialogs::file_popup_dir_history();
  return ui().file_select_popup(r, path_name);
}

int AddToFilePopupDirHistory(const char* directory) {
  // A null or empty directory is refused; otherwise the entry reports 0.
  if (!directory || !*directory) return uir::kErrInvalidArgument;
  platform::dialogs::AddToFilePopupDirHistory(directory);
  return 0;
}

// The entries of userint.h: each makes sure the Qt backend is in place and
// hands the call to the core.
#include <algorithm>

#include "uir/core.h"
#include "uir/qt_backend.h"
#include "uir/userint.h"

namespace {

uir::core::Ui& ui() {
  uir::qt::EnsureBackend();
  return uir::core::Ui::instance();
}

}  // namespace

namespace uir {

const char* ErrorText(int error) {
  switch (error) {
    case 0: return "No error";
    case kErrResourceNotFound: return "Panel resource not found";
    case kErrPanelNotFound: return "Panel not found in the panel resource";
    case kErrResourceInvalid: return "Panel resource is malformed";
    case kErrUnknownCallback: return "Panel resource names an unknown callback";
    case kErrInvalidPanel: return "Invalid panel handle";
    case kErrInvalidControl: return "Invalid control number";
    case kErrUnknownAttribute: return "Unknown attribute";
    case kErrAttributeNotValid: return "Attribute or value not valid for this object";
    case kErrTypeMismatch: return "Value of the wrong type";
    case kErrInvalidValue: return "Value out of range";
    case kErrLoopRunning: return "The event loop is already running";
    case kErrWrongThread: return "Called outside the user-interface thread";
    case kErrNoScriptedAnswer: return "No scripted popup answer left";
    case kErrInvalidArgument: return "Invalid argument";
    case kErrDuplicateName: return "Name already registered";
    default: return "Unknown error";
  }
}

int RegisterCallback(const char* name, CtrlCallback fn) {
  return name ? core::RegisterCallbackName(name, fn) : kErrInvalidArgument;
}

int RegisterResource(const char* file_name, const char* text) {
  return file_name && text ? core::RegisterResourceText(file_name, text) : kErrInvalidArgument;
}

std::vector<std::string> ResourceNames() { return core::RegisteredResourceNames(); }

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

std::string LastResourceError() { return core::LastResourceErrorText(); }

}  // namespace uir

int LoadPanel(int parent_panel, const char* file_name, int panel_resource_id) {
  return ui().load_panel(parent_panel, file_name, panel_resource_id);
}
int NewPanel(int parent_panel, const char* title, int top, int left, int height, int width) {
  return ui().new_panel(parent_panel, title, top, left, height, width);
}
int DisplayPanel(int panel) { return ui().display_panel(panel); }
int HidePanel(int panel) { return ui().hide_panel(panel); }
int DiscardPanel(int panel) { return ui().discard_panel(panel); }

int SetPanelAttribute(int panel, int attribute, int value) {
  return ui().set_panel_attr(panel, attribute, value, 0.0, nullptr, 'i');
}
int SetPanelAttribute(int panel, int attribute, double value) {
  return ui().set_panel_attr(panel, attribute, 0, value, nullptr, 'd');
}
int SetPanelAttribute(int panel, int attribute, const char* value) {
  return ui().set_panel_attr(panel, attribute, 0, 0.0, value, 's');
}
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
int GetCtrlVal(int panel, int control, char* buffer, std::size_t size) {
  if (!buffer || size == 0) return uir::kErrInvalidArgument;
  std::string text;
  const int r = ui().get_ctrl_val(panel, control, nullptr, nullptr, &text);
  if (r < 0) return r;
  const std::size_t n = std::min(text.size(), size - 1);
  text.copy(buffer, n);
  buffer[n] = '\0';
  return n < text.size() ? uir::kErrInvalidValue : 0;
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

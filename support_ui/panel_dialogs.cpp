/*
 * Routes the support library's message and file-selection pop-ups to MessagePopup and
 * FileSelectPopup through one static handler. Installing and removing do nothing when repeated,
 * and removal restores whichever handler set_handler reported as installed before.
 */
#include "support_ui/panel_dialogs.h"

#include "platform/dialogs/dialogs.h"
#include "uir/userint.h"

namespace util {
namespace {

class PanelDialogs : public platform::dialogs::Handler {
 public:
  void message(const std::string& title, const std::string& text) override {
    ::MessagePopup(title.c_str(), text.c_str());
  }

  // A dialog result of 0 or below becomes kNoFileSelected and leaves path unchanged; otherwise the
  // chosen name fills path.
  int select_file(const platform::dialogs::FileSelectRequest& r, std::string& path) override {
    char buffer[260] = "";
    const int result = ::FileSelectPopup(
        r.default_directory.c_str(), r.default_file_spec.c_str(), r.file_type_list.c_str(), r.title.c_str(),
        r.button_label, r.restrict_directory, r.restrict_extension, r.allow_cancel, r.allow_make_directory, buffer);
    if (result <= 0) return platform::dialogs::kNoFileSelected;
    path = buffer;
    return result;
  }
};

PanelDialogs g_handler;
platform::dialogs::Handler* g_previous = nullptr;
bool g_installed = false;

}  // namespace

void InstallPanelDialogs() {
  if (g_installed) return;
  g_previous = platform::dialogs::set_handler(&g_handler);
  g_installed = true;
}

void RemovePanelDialogs() {
  if (!g_installed) return;
  platform::dialogs::set_handler(g_previous);
  g_installed = false;
}

}  // namespace util

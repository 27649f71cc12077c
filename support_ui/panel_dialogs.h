// Connects the support library's pop-ups (messages, file selection and the
// dialog's directory history) to the panel layer's dialogs. A desktop
// program calls InstallPanelDialogs once before it uses the support library.
#pragma once

namespace util {

void InstallPanelDialogs();
// Goes back to the handler that was installed before.
void RemovePanelDialogs();

}  // namespace util

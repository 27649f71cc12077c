// Qt 6 Widgets backend of the panel layer: one window (or framed child widget)
// per panel, one widget per visible control, Qt's event processing under the
// layer's own loop.
#pragma once

class QWidget;

namespace uir::qt {

// Creates the application object when none exists and installs the backend
// (once). Every entry of userint.h calls it first.
void EnsureBackend();
// EnsureBackend for a program that must know before anything else that its
// windows can be shown: when the application cannot start because no window
// system can be reached, the process ends with `exit_status` after Qt's
// reason and `no_display_message` on stderr (see uir::StartUserInterface).
void StartBackend(const char* no_display_message, int exit_status);

// The widget of a panel or of a control (nullptr for timers, unknown or
// discarded objects). For test drivers and later layers of this folder.
QWidget* PanelWidget(int panel);
QWidget* ControlWidget(int panel, int control);

}  // namespace uir::qt

// Qt 6 Widgets backend of the panel layer: one window (or framed child widget)
// per panel, one widget per visible control, Qt's event processing under the
// layer's own loop.
#pragma once

class QWidget;

namespace uir::qt {

// Creates the application object when none exists and installs the backend
// (once). Every entry of userint.h calls it first.
void EnsureBackend();

// The widget of a panel or of a control (nullptr for timers, unknown or
// discarded objects). For test drivers and later layers of this folder.
QWidget* PanelWidget(int panel);
QWidget* ControlWidget(int panel, int control);

}  // namespace uir::qt

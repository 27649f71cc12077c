// Drives the real widgets of panels as a user would, for tests: a mouse click
// or a key goes to the panel's window through Qt, which routes it to the
// widget under the pointer or to a shortcut; the widget's signal then meets
// the layer's dispatch rules. Images of panels for visual checks.
#pragma once

#include <cstdint>
#include <string>

namespace uir::test {

// Left click at the centre of a control. Returns 0, or -1 when the control
// has no widget on a shown window (hidden panel, timer, unknown control).
int Click(int panel, int control);

// Presses and releases a key, named as Qt's key sequences name it ("F1",
// "Ctrl+F5", "Space"), in the window of a panel, which is made active first.
// It goes to the shortcuts of the window or else to the focused control.
int PressKey(int panel, const std::string& key);

// Gives a text or numeric control the focus, selects what it shows, types
// the text over it and presses Enter, all through the panel's window.
int TypeText(int panel, int control, const std::string& text);

// The close box of a top-level panel's window.
int CloseWindow(int panel);

// Writes the rendered panel as a PNG file; 0 or -1.
int SavePanelImage(int panel, const std::string& path);

// Colour 0xRRGGBB of the pixel (x, y) of a rendered control, -1 when there
// is no such control or pixel.
int64_t ControlPixel(int panel, int control, int x, int y);

// Size of a rendered control in pixels (0 when none).
int ControlWidth(int panel, int control);
int ControlHeight(int panel, int control);

}  // namespace uir::test

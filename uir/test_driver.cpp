/*
 * Simulates user input on the Qt widgets behind panel and control ids, and captures their rendered
 * pixels for tests. Widgets come from qt::PanelWidget and qt::ControlWidget. Input goes through
 * QTest to the top-level QWindow, so Qt's own routing delivers it. Each action then processes
 * pending events, so the layer's reactions have run before it returns.
 */
#include "uir/test_driver.h"

#include <QApplication>
#include <QImage>
#include <QKeySequence>
#include <QTest>
#include <QWidget>
#include <QWindow>

#include "uir/qt_backend.h"

namespace uir::test {
namespace {

// The shown window holding a widget, made ready to receive input.
QWindow* ShownWindow(QWidget* w) {
  // Returns the native window, not the widget, because QTest's mouse and key functions used here
  // take a QWindow.
  if (!w || !w->isVisible()) return nullptr;
  QWidget* top = w->window();
  QWindow* win = top->windowHandle();
  if (!win || !win->isVisible()) return nullptr;
  return win;
}

void Activate(QWidget* top) {
  top->activateWindow();
  // Waits at most ten event passes for activation. If activation never happens, the input is sent
  // anyway.
  for (int i = 0; i < 10 && QApplication::activeWindow() != top; ++i) QApplication::processEvents();
}

QImage Render(QWidget* w) {
  QApplication::processEvents();
  return w->grab().toImage();
}

}  // namespace

int Click(int panel, int control) {
  qt::EnsureBackend();
  QWidget* w = qt::ControlWidget(panel, control);
  QWindow* win = ShownWindow(w);
  if (!win) return -1;
  // QTest on a QWindow expects window-local coordinates, so the control's centre is mapped up to
  // its top-level widget.
  const QPoint pos = w->mapTo(w->window(), w->rect().center());
  QTest::mouseClick(win, Qt::LeftButton, Qt::NoModifier, pos);
  QApplication::processEvents();
  return 0;
}

int PressKey(int panel, const std::string& key) {
  qt::EnsureBackend();
  QWidget* p = qt::PanelWidget(panel);
  QWindow* win = ShownWindow(p);
  if (!win) return -1;
  const QKeySequence seq(QString::fromStdString(key));
  if (seq.isEmpty()) return -1;
  // Only the first key of the sequence is pressed. "Ctrl+F5, F6" presses Ctrl+F5 alone.
  const QKeyCombination combo = seq[0];
  Activate(p->window());
  QTest::keyClick(win, combo.key(), combo.keyboardModifiers());
  QApplication::processEvents();
  return 0;
}

int TypeText(int panel, int control, const std::string& text) {
  qt::EnsureBackend();
  QWidget* w = qt::ControlWidget(panel, control);
  QWindow* win = ShownWindow(w);
  if (!win) return -1;
  Activate(w->window());
  w->setFocus(Qt::OtherFocusReason);
  QApplication::processEvents();
  // Typing after select-all replaces the old contents, and the final Return commits the text.
  QTest::keyClick(win, Qt::Key_A, Qt::ControlModifier);  // replace what is shown
  for (const QChar ch : QString::fromStdString(text)) {
    QTest::keyClick(win, ch.toLatin1());
  }
  QTest::keyClick(win, Qt::Key_Return);
  QApplication::processEvents();
  return 0;
}

int CloseWindow(int panel) {
  qt::EnsureBackend();
  QWidget* p = qt::PanelWidget(panel);
  // Embedded panels have no close box, so only shown top-level windows qualify. close() delivers
  // the same close event.
  if (!p || !p->isWindow() || !p->isVisible()) return -1;
  p->close();
  QApplication::processEvents();
  return 0;
}

int SavePanelImage(int panel, const std::string& path) {
  qt::EnsureBackend();
  QWidget* p = qt::PanelWidget(panel);
  if (!p) return -1;
  return Render(p).save(QString::fromStdString(path), "PNG") ? 0 : -1;
}

int64_t ControlPixel(int panel, int control, int x, int y) {
  qt::EnsureBackend();
  QWidget* w = qt::ControlWidget(panel, control);
  if (!w) return -1;
  const QImage img = Render(w);
  if (x < 0 || y < 0 || x >= img.width() || y >= img.height()) return -1;
  // Drops the alpha byte, so 0xFF336699 becomes 0x336699.
  return static_cast<int64_t>(img.pixel(x, y) & 0xFFFFFFu);
}

int ControlWidth(int panel, int control) {
  QWidget* w = qt::ControlWidget(panel, control);
  return w ? Render(w).width() : 0;
}

int ControlHeight(int panel, int control) {
  QWidget* w = qt::ControlWidget(panel, control);
  return w ? Render(w).height() : 0;
}

}  // namespace uir::test

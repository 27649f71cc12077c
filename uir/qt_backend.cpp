/*
 * Implements the core's Backend with Qt widgets. Each core panel becomes a PanelWindow, a window
 * at top level or a raised frame inside its parent's widget, and each non-timer control becomes a
 * widget chosen by its style; views_ keeps them by panel handle and control id. The core pushes
 * its records through create_panel, update_control, destroy_panel and the other overrides, and the
 * widgets' signals call back into Ui::instance() with handle and id, so the core always looks its
 * records up afresh. Widgets removed while a callback runs are hidden and parked in graveyard_
 * until collect() deletes them. EnsureBackend makes the QApplication when none exists and hands
 * one QtBackend to the core.
 */
#include "uir/qt_backend.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCursor>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QImage>
#include <QListWidget>
#include <QPixmap>
#include <QScreen>
#include <QToolTip>
#include <QDoubleSpinBox>
#include <QFrame>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QShortcut>
#include <QSpinBox>
#include <QThread>
#include <QTimer>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "uir/core.h"

namespace uir::qt {
namespace {

using core::Change;
using core::Control;
using core::Panel;
using core::Style;
using core::Ui;

using core::kLabelHeight;

// A file dialog that may refuse to be cancelled and to leave its directory.
class FileDialog : public QFileDialog {
 public:
  using QFileDialog::QFileDialog;
  // When false, reject() does nothing, so Escape, the Cancel button and the close box cannot end
  // the dialog; only accepting a file does.
  bool allow_cancel = true;

 protected:
  void reject() override {
    if (allow_cancel) QFileDialog::reject();
  }
};

// "*.qdf;*.txt" as the name filters of a file dialog.
QStringList NameFilters(const std::string& type_list, const std::string& spec) {
  // For example type_list "*.qdf;*.txt" and spec "*.c" give the filters "*.qdf *.txt", "*.c" and
  // "*". A spec without '*' is no filter, and a spec equal to the joined types is not added twice.
  // "*" is always last, which file_select relies on when it drops it.
  QStringList filters;
  const QString types = QString::fromStdString(type_list).replace(';', ' ').simplified();
  if (!types.isEmpty()) filters << types;
  const QString s = QString::fromStdString(spec);
  if (s.contains('*') && !filters.contains(s)) filters << s;
  filters << QStringLiteral("*");
  return filters;
}

// A panel's widget. A top-level panel's close box is a user action the core
// decides on; the window itself never closes by it.
class PanelWindow : public QFrame {
 public:
  // Only a panel inside another panel gets the raised frame; a top-level one is a plain window.
  PanelWindow(int handle, QWidget* parent) : QFrame(parent), handle_(handle) {
    if (parent) setFrameStyle(QFrame::Panel | QFrame::Raised);
  }

 protected:
  void changeEvent(QEvent* e) override {
    QFrame::changeEvent(e);
    // Only gaining activation is reported, and only for top-level windows; losing it tells the
    // core nothing.
    if (e->type() == QEvent::ActivationChange && isWindow() && isActiveWindow()) {
      Ui::instance().user_activated(handle_);
    }
  }
  void closeEvent(QCloseEvent* e) override {
    // Ignoring the event keeps the window open; whether anything closes is up to the core, which
    // turns the close box into a press of the panel's close control or nothing when it has none.
    e->ignore();
    Ui::instance().user_close(handle_);
  }
  // Where the window system or the user puts the panel is its geometry.
  void moveEvent(QMoveEvent* e) override {
    QFrame::moveEvent(e);
    report_geometry();
  }
  void resizeEvent(QResizeEvent* e) override {
    QFrame::resizeEvent(e);
    report_geometry();
  }

 private:
  void report_geometry() {
    const QRect g = geometry();
    // core::Rect takes top before left, the reverse of QRect's x, y order.
    Ui::instance().user_geometry(handle_, core::Rect{g.top(), g.left(), g.width(), g.height()});
  }

  int handle_;
};

// Used both as a text label's margin and as the padding measure_text adds on each side, so a
// measured size fits the label.
constexpr int kTextMargin = 2;
constexpr int kPopupCheckMs = 50;  // how often an open popup asks whether to close

// img.pixels is read row-major as width × height 32-bit ARGB values and copied row by row into the
// QImage's own scanlines.
QImage ToQImage(const core::Image& img) {
  QImage out(img.width, img.height, QImage::Format_ARGB32);
  for (int y = 0; y < img.height; ++y) {
    const uint32_t* src = img.pixels.data() + static_cast<size_t>(y) * img.width;
    std::copy(src, src + img.width, reinterpret_cast<uint32_t*>(out.scanLine(y)));
  }
  return out;
}

// QPointer entries turn null when Qt deletes the widget, for example together with its panel
// window, so later lookups see null instead of a dangling pointer.
struct ControlView {
  QPointer<QWidget> widget;
  QPointer<QLabel> label;  // separate label of text, numeric and text-box controls
  QPointer<QShortcut> shortcut;
};

struct PanelView {
  QPointer<PanelWindow> widget;
  std::map<int, ControlView> controls;
};

class QtBackend : public core::Backend {
 public:
  // wake_ has no slot connected: its timeout is only an event that ends the blocking processEvents
  // call in process_events.
  QtBackend() { wake_.setSingleShot(true); }

  // Any thread other than the one owning qApp gets kErrWrongThread.
  int check_thread() override { return QThread::currentThread() == qApp->thread() ? 0 : kErrWrongThread; }

  // A parent handle without a view leaves the panel as a top-level window. The window starts
  // hidden and apply_panel decides whether to show it once its controls exist; timers get no
  // widget.
  void create_panel(const Panel& p) override {
    QWidget* parent = nullptr;
    if (p.parent != 0) {
      auto it = views_.find(p.parent);
      if (it != views_.end()) parent = it->second.widget;
    }
    PanelView& view = views_[p.handle];
    view.widget = new PanelWindow(p.handle, parent);
    view.widget->setVisible(false);
    for (const auto& [id, c] : p.controls) {
      if (c.style == Style::kTimer) continue;
      view.controls[id] = make_control(p, c, view.widget);
    }
    apply_panel(p);
  }

  void create_control(const Panel& p, const Control& c) override {
    auto it = views_.find(p.handle);
    if (it == views_.end() || !it->second.widget || c.style == Style::kTimer) return;
    it->second.controls[c.id] = make_control(p, c, it->second.widget);
  }

  void destroy_control(const Panel& p, int control) override {
    auto it = views_.find(p.handle);
    if (it == views_.end()) return;
    auto c = it->second.controls.find(control);
    if (c == it->second.controls.end()) return;
    // The view is copied first because erase destroys the map entry that holds the pointers.
    ControlView v = c->second;
    it->second.controls.erase(c);
    // The label is cast so both pointers share one type in the list; the shortcut goes with the
    // button, its parent.
    for (QWidget* w : {v.widget.data(), static_cast<QWidget*>(v.label.data())}) {
      if (!w) continue;
      w->hide();
      // A callback may be running inside this widget's own signal, so while one is on the stack
      // the widget is only hidden and parked until collect().
      if (Ui::instance().callback_depth() > 0)
        graveyard_.push_back(QPointer<QWidget>(w));
      else
        delete w;
    }
  }

  void restack_children(const Panel& p) override {
    // Raising the children in list order leaves the last one on top.
    for (int child : p.children) {
      if (QWidget* w = panel_widget(child)) w->raise();
    }
  }

  void activate_panel(const Panel& p) override {
    QWidget* w = panel_widget(p.handle);
    if (w && w->isVisible()) w->activateWindow();
  }

  void measure_text(const Control& c, int* width, int* height) override {
    // The huge rectangle lets the text take its natural size; the height is at least one line. For
    // example a 40×14 text in a font 16 high gives 44 × 20 with the margins.
    const QFontMetrics fm(control_font(c));
    const QRect r =
        fm.boundingRect(QRect(0, 0, 100000, 100000), Qt::AlignLeft | Qt::AlignTop, QString::fromStdString(c.text));
    *width = r.width() + 2 * kTextMargin;
    *height = std::max(r.height(), fm.height()) + 2 * kTextMargin;
  }

  bool capture_panel(const Panel& p, core::Image* out) override {
    QWidget* w = panel_widget(p.handle);
    if (!w) return false;
    // Rendered as the records stand, without handling events: the capture
    // may run inside a callback.
    w->ensurePolished();
    // ensurePolished applies the style first; the grab is converted to ARGB32 so each pixel is one
    // uint32 as core::Image holds it.
    const QImage img = w->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    out->width = img.width();
    out->height = img.height();
    out->pixels.resize(static_cast<size_t>(img.width()) * img.height());
    for (int y = 0; y < img.height(); ++y) {
      const auto* row = reinterpret_cast<const uint32_t*>(img.constScanLine(y));
      std::copy(row, row + img.width(), out->pixels.begin() + static_cast<ptrdiff_t>(y) * img.width());
    }
    return true;
  }

  bool save_image(const core::Image& img, const std::string& path, const char* format, int quality) override {
    // Returns false when Qt cannot write the file in the given format.
    return ToQImage(img).save(QString::fromStdString(path), format, quality);
  }

  // The primary screen is moved to the front so it is the core's monitor 1; the others keep Qt's
  // order.
  std::vector<core::Rect> monitors() override {
    std::vector<core::Rect> out;
    QList<QScreen*> screens = QGuiApplication::screens();
    QScreen* primary = QGuiApplication::primaryScreen();
    if (primary) {
      screens.removeAll(primary);
      screens.prepend(primary);
    }
    for (QScreen* sc : screens) {
      const QRect g = sc->geometry();
      out.push_back(core::Rect{g.top(), g.left(), g.width(), g.height()});
    }
    return out;
  }

  // Global screen coordinates; buttons set bit 1 for left and 2 for right, keys 1 for Shift, 2 for
  // Control and 4 for Alt.
  void mouse_state(int* x, int* y, int* buttons, int* keys) override {
    const QPoint pos = QCursor::pos();
    *x = pos.x();
    *y = pos.y();
    const Qt::MouseButtons b = QGuiApplication::mouseButtons();
    *buttons = (b & Qt::LeftButton ? 1 : 0) | (b & Qt::RightButton ? 2 : 0);
    const Qt::KeyboardModifiers m = QGuiApplication::keyboardModifiers();
    *keys = (m & Qt::ShiftModifier ? 1 : 0) | (m & Qt::ControlModifier ? 2 : 0) | (m & Qt::AltModifier ? 4 : 0);
  }

  void tooltip_colors(int* background, int* text) override {
    const QPalette pal = QToolTip::palette();
    *background = static_cast<int>(pal.color(QPalette::Inactive, QPalette::ToolTipBase).rgb() & 0xFFFFFFu);
    *text = static_cast<int>(pal.color(QPalette::Inactive, QPalette::ToolTipText).rgb() & 0xFFFFFFu);
  }

  int file_select(const core::FileRequest& r, std::string* path) override {
    FileDialog dlg(nullptr, QString::fromStdString(r.title), QString::fromStdString(r.default_directory));
    dlg.setOption(QFileDialog::DontUseNativeDialog, true);
    // Without allow_make_directory the dialog is read-only, which stops it from making
    // directories.
    dlg.setOption(QFileDialog::ReadOnly, !r.allow_make_directory);
    dlg.allow_cancel = r.allow_cancel;
    // Save and OK may name a file that does not yet exist, but only Save runs in save mode; Select
    // and Load need an existing file.
    const bool saving = r.button_label == kButtonSave || r.button_label == kButtonOk;
    dlg.setAcceptMode(r.button_label == kButtonSave ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dlg.setFileMode(saving ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    static const char* const kLabels[] = {"OK", "Save", "Select", "Load"};
    // Labels 0 to 3 index kLabels; any other value keeps the dialog's own accept text.
    if (r.button_label >= 0 && r.button_label <= 3) dlg.setLabelText(QFileDialog::Accept, kLabels[r.button_label]);
    QStringList filters = NameFilters(r.file_type_list, r.default_file_spec);
    // Dropping the trailing "*" stops the user from showing every file; when "*" is the only
    // filter it stays.
    if (r.restrict_extension && filters.size() > 1) filters.removeLast();
    dlg.setNameFilters(filters);
    // A spec without a wildcard is taken as a file name to preselect.
    if (!r.default_file_spec.empty() && r.default_file_spec.find('*') == std::string::npos) {
      dlg.selectFile(QString::fromStdString(r.default_file_spec));
    }
    QStringList history;
    for (const auto& h : r.history) history << QString::fromStdString(h);
    dlg.setHistory(history);
    if (r.restrict_directory) {
      const QString home = QString::fromStdString(r.default_directory);
      // Entering any directory other than the default one sends the dialog straight back to the
      // default.
      QObject::connect(&dlg, &QFileDialog::directoryEntered, &dlg, [&dlg, home](const QString& d) {
        if (QDir(d) != QDir(home)) dlg.setDirectory(home);
      });
    }
    // Cancelling, where allowed, or accepting with nothing selected both give kNoFileSelected.
    if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return kNoFileSelected;
    const QString chosen = dlg.selectedFiles().front();
    *path = chosen.toStdString();
    // The first selected file decides the result: an existing file or a new name.
    return QFileInfo(chosen).isFile() ? kExistingFileSelected : kNewFileSelected;
  }

  void destroy_panel(int handle) override {
    auto it = views_.find(handle);
    if (it == views_.end()) return;
    QPointer<PanelWindow> w = it->second.widget;
    // The view is erased before the widget goes; child panels and control widgets are Qt children
    // of this window and go with it.
    views_.erase(it);
    if (!w) return;
    w->hide();
    // Signals of a discarded panel reach the core with a dead handle and are
    // dropped there; the widget itself goes only when no callback runs, since
    // the callback may be running inside one of its signals.
    if (Ui::instance().callback_depth() > 0) {
      graveyard_.push_back(QPointer<QWidget>(w.data()));
    } else {
      delete w.data();
    }
  }

  void update_panel(const Panel& p, int attribute) override {
    (void)attribute;
    // The attribute is ignored: every panel setting is applied again.
    apply_panel(p);
  }

  void update_control(const Panel& p, const Control& c, Change what, int attribute,
                      const std::string& appended) override {
    (void)attribute;
    // A change to a control without a live widget, such as a timer, is ignored.
    ControlView* v = view(p.handle, c.id);
    if (!v || !v->widget) return;
    if (what == Change::kAppend) {
      if (auto* edit = qobject_cast<QPlainTextEdit*>(v->widget.data())) {
        QTextCursor cursor = edit->textCursor();
        cursor.movePosition(QTextCursor::End);
        cursor.insertText(QString::fromStdString(appended));
        // After appending, the box scrolls to its last line.
        edit->verticalScrollBar()->setValue(edit->verticalScrollBar()->maximum());
      }
      return;
    }
    // A value change only redraws the value; any other change applies the whole appearance again.
    if (what == Change::kValue) {
      show_value(*v, c);
      return;
    }
    apply_control(p, c, *v);
  }

  void focus_control(const Panel& p, const Control& c) override {
    ControlView* v = view(p.handle, c.id);
    if (v && v->widget) v->widget->setFocus(Qt::OtherFocusReason);
  }

  void process_events(int64_t max_wait_ns) override {
    // 0 means one pass without waiting, a negative wait blocks until any event arrives, and a
    // positive one waits at most that long rounded up to whole milliseconds: 1,500,000 ns becomes
    // 2 ms.
    if (max_wait_ns != 0) {
      if (max_wait_ns > 0) {
        const int64_t ms = (max_wait_ns + 999999) / 1000000;
        wake_.start(static_cast<int>(std::min<int64_t>(ms, INT_MAX)));
      }
      QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
      // Stopping wake_ keeps a leftover timeout from cutting short a later wait.
      wake_.stop();
    }
    // The final pass without waiting handles whatever the wait let in or posted.
    QCoreApplication::processEvents(QEventLoop::AllEvents);
  }

  void collect() override {
    std::vector<QPointer<QWidget>> dead;
    // Swapping first means deletions that reach destroy_control or destroy_panel while this runs
    // fill a new graveyard instead of the vector being walked; entries already deleted by Qt are
    // null, and deleting null does nothing.
    dead.swap(graveyard_);
    for (auto& w : dead) delete w.data();
  }

  int message_popup(const std::string& title, const std::string& text) override {
    QMessageBox box(QMessageBox::Information, QString::fromStdString(title), QString::fromStdString(text),
                    QMessageBox::Ok);
    // A message popup answers 0 however it closes.
    run_popup(box, QMessageBox::Ok);
    return 0;
  }

  int confirm_popup(const std::string& title, const std::string& text) override {
    QMessageBox box(QMessageBox::Question, QString::fromStdString(title), QString::fromStdString(text),
                    QMessageBox::Yes | QMessageBox::No);
    // No is both the default button and the answer when the program closes the popup; only Yes
    // gives 1.
    box.setDefaultButton(QMessageBox::No);
    return run_popup(box, QMessageBox::No) == QMessageBox::Yes ? 1 : 0;
  }

  QWidget* panel_widget(int handle) {
    auto it = views_.find(handle);
    // Null for an unknown handle and for a window Qt already deleted.
    return it == views_.end() ? nullptr : it->second.widget.data();
  }

  ControlView* view(int handle, int ctrl) {
    auto it = views_.find(handle);
    if (it == views_.end()) return nullptr;
    auto c = it->second.controls.find(ctrl);
    return c == it->second.controls.end() ? nullptr : &c->second;
  }

 private:
  // Shows a popup until it is answered, or until the program wants it closed
  // (asked every kPopupCheckMs), which answers `closing`.
  static int run_popup(QMessageBox& box, QMessageBox::StandardButton closing) {
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &box, [&box, closing] {
      // done() ends box.exec() with `closing` as its result; the connection is tied to box, so it
      // dies with the box.
      if (Ui::instance().popup_should_close()) box.done(closing);
    });
    check.start(kPopupCheckMs);
    return box.exec();
  }

  // Each signal lambda captures the panel handle and control id, never a pointer to a core record,
  // and uses the widget as its context, so the connection ends with the widget.
  ControlView make_control(const Panel& p, const Control& c, QWidget* parent) {
    ControlView v;
    const int handle = p.handle;
    const int id = c.id;
    switch (c.style) {
      case Style::kButton: {
        auto* b = new QPushButton(parent);
        QObject::connect(b, &QPushButton::clicked, b, [handle, id] { Ui::instance().user_pressed(handle, id); });
        if (!c.shortcut.empty()) {
          // The shortcut works anywhere in the panel's window and is parented to the button, so it
          // goes with it.
          v.shortcut = new QShortcut(QKeySequence(QString::fromStdString(c.shortcut)), b);
          v.shortcut->setContext(Qt::WindowShortcut);
          QObject::connect(v.shortcut.data(), &QShortcut::activated, b,
                           [handle, id] { Ui::instance().user_pressed(handle, id); });
        }
        v.widget = b;
        break;
      }
      case Style::kToggle:
      case Style::kCheckBox:
      case Style::kRadio: {
        QAbstractButton* b = nullptr;
        if (c.style == Style::kToggle) {
          b = new QPushButton(parent);
          b->setCheckable(true);
        } else if (c.style == Style::kCheckBox) {
          b = new QCheckBox(parent);
        } else {
          auto* r = new QRadioButton(parent);
          // With auto-exclusion off a click reports only this button's new state; clearing the
          // other radio buttons is left to the program.
          r->setAutoExclusive(false);  // the program decides which one is on
          b = r;
        }
        QObject::connect(b, &QAbstractButton::clicked, b,
                         [handle, id](bool on) { Ui::instance().user_switched(handle, id, on ? 1 : 0); });
        v.widget = b;
        break;
      }
      case Style::kString: {
        auto* e = new QLineEdit(parent);
        // editingFinished also fires on focus loss; the modified flag filters out edits that
        // changed nothing and is cleared so a second emission does not report the same text twice.
        QObject::connect(e, &QLineEdit::editingFinished, e, [e, handle, id] {
          if (e->isReadOnly() || !e->isModified()) return;
          e->setModified(false);
          Ui::instance().user_entered(handle, id, e->text().toStdString(), 0.0);
        });
        v.widget = e;
        break;
      }
      case Style::kTextBox: {
        // A text box is output only: show_value and appends fill it, and it sends nothing to the
        // core.
        auto* e = new QPlainTextEdit(parent);
        e->setReadOnly(true);
        v.widget = e;
        break;
      }
      case Style::kNumeric: {
        if (c.is_double) {
          auto* s = new QDoubleSpinBox(parent);
          // The ranges are wide so values from the core are not clamped on display; without
          // keyboard tracking the value is reported only when editing finishes, with no text.
          s->setRange(-1e300, 1e300);
          s->setDecimals(6);
          s->setKeyboardTracking(false);
          s->setLocale(QLocale::c());  // numbers read and shown alike everywhere
          QObject::connect(s, &QDoubleSpinBox::editingFinished, s,
                           [s, handle, id] { Ui::instance().user_entered(handle, id, std::string(), s->value()); });
          v.widget = s;
        } else {
          auto* s = new QSpinBox(parent);
          s->setRange(INT_MIN, INT_MAX);
          s->setKeyboardTracking(false);
          s->setLocale(QLocale::c());
          QObject::connect(s, &QSpinBox::editingFinished, s,
                           [s, handle, id] { Ui::instance().user_entered(handle, id, std::string(), s->value()); });
          v.widget = s;
        }
        break;
      }
      case Style::kTextMsg: {
        auto* l = new QLabel(parent);
        l->setMargin(kTextMargin);
        l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        l->setTextFormat(Qt::PlainText);
        v.widget = l;
        break;
      }
      case Style::kPicture: {
        auto* l = new QLabel(parent);
        l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        v.widget = l;
        break;
      }
      case Style::kListBox: {
        auto* l = new QListWidget(parent);
        // currentRowChanged also fires when the program changes the row, which show_value blocks;
        // a row of -1 is turned down by user_selected.
        QObject::connect(l, &QListWidget::currentRowChanged, l,
                         [handle, id](int row) { Ui::instance().user_selected(handle, id, row); });
        v.widget = l;
        break;
      }
      case Style::kRing: {
        auto* r = new QComboBox(parent);
        // activated fires only on a choice by the user, not on setCurrentIndex.
        QObject::connect(r, &QComboBox::activated, r,
                         [handle, id](int row) { Ui::instance().user_selected(handle, id, row); });
        v.widget = r;
        break;
      }
      case Style::kTimer:
        break;
    }
    if (c.has_label_above()) {
      // The label is a sibling in the panel, placed and shown by apply_control above the control's
      // rectangle.
      v.label = new QLabel(parent);
    }
    // Appearance comes first, then the core's current value.
    apply_control(p, c, v);
    show_value(v, c);
    return v;
  }

  // Shows the core's value without emitting any user signal.
  void show_value(ControlView& v, const Control& c) {
    QWidget* w = v.widget;
    // The blocker silences w's signals until it leaves scope, so setting values here never calls
    // back into the core.
    const QSignalBlocker block(w);
    // A plain command button matches only if the control is an on/off one; otherwise the checks go
    // on to the later widget types.
    if (auto* b = qobject_cast<QAbstractButton*>(w); b && c.is_on_off()) {
      b->setChecked(c.int_value != 0);
    } else if (auto* e = qobject_cast<QLineEdit*>(w)) {
      e->setText(QString::fromStdString(c.text));
      e->setModified(false);
    } else if (auto* t = qobject_cast<QPlainTextEdit*>(w)) {
      // A box scrolled to its end (where appended lines show) stays there.
      QScrollBar* bar = t->verticalScrollBar();
      // The scroll position is checked before the text is replaced, because replacing it moves the
      // bar.
      const bool at_end = bar->value() == bar->maximum();
      t->setPlainText(QString::fromStdString(c.text));
      if (at_end) bar->setValue(bar->maximum());
    } else if (auto* s = qobject_cast<QSpinBox*>(w)) {
      s->setValue(c.int_value);
    } else if (auto* d = qobject_cast<QDoubleSpinBox*>(w)) {
      d->setValue(c.dbl_value);
    } else if (auto* l = qobject_cast<QListWidget*>(w)) {
      l->clear();
      for (const auto& item : c.items) l->addItem(QString::fromStdString(item.label));
      l->setCurrentRow(c.index);
    } else if (auto* r = qobject_cast<QComboBox*>(w)) {
      r->clear();
      for (const auto& item : c.items) r->addItem(QString::fromStdString(item.label));
      r->setCurrentIndex(c.index);
    } else if (auto* t = qobject_cast<QLabel*>(w); t && c.style == Style::kTextMsg) {
      t->setText(QString::fromStdString(c.text));
    } else if (auto* pic = qobject_cast<QLabel*>(w); pic && c.style == Style::kPicture) {
      // A control without an image shows an empty pixmap.
      pic->setPixmap(c.image ? QPixmap::fromImage(ToQImage(*c.image)) : QPixmap());
    }
  }

  static QFont control_font(const Control& c) {
    // Starts from the application font; only a non-empty family and a positive point size override
    // it, while bold is always set.
    QFont f = QApplication::font();
    if (!c.font.empty()) f.setFamily(QString::fromStdString(c.font));
    if (c.point_size > 0) f.setPointSize(c.point_size);
    f.setBold(c.bold);
    return f;
  }

  void apply_control(const Panel& p, const Control& c, ControlView& v) {
    (void)p;
    QWidget* w = v.widget;
    if (!w) return;
    const bool indicator = c.mode == kModeIndicator;
    const QString label = QString::fromStdString(c.label);
    if (auto* b = qobject_cast<QAbstractButton*>(w)) {
      b->setText(label);
      // An indicator shows its state; clicks and keys pass it by.
      b->setAttribute(Qt::WA_TransparentForMouseEvents, indicator);
      b->setFocusPolicy(indicator ? Qt::NoFocus : Qt::StrongFocus);
    } else if (auto* e = qobject_cast<QLineEdit*>(w)) {
      e->setReadOnly(indicator);
    } else if (auto* s = qobject_cast<QAbstractSpinBox*>(w)) {
      s->setReadOnly(indicator);
      s->setButtonSymbols(indicator ? QAbstractSpinBox::NoButtons : QAbstractSpinBox::UpDownArrows);
    }
    w->setGeometry(c.rect.left, c.rect.top, c.rect.width, c.rect.height);
    w->setEnabled(!c.dimmed);
    w->setVisible(c.visible);
    QPalette pal = w->palette();
    const QColor color(QRgb(static_cast<unsigned>(c.text_color)));
    // Only the Active and Inactive groups get the color; a dimmed control keeps the style's
    // Disabled color.
    for (auto role : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text}) {
      pal.setColor(QPalette::Active, role, color);
      pal.setColor(QPalette::Inactive, role, color);
    }
    // kColorTransparent means no fill, so the panel's background shows through.
    if (c.text_back_color != kColorTransparent) {
      pal.setColor(QPalette::Window, QColor(QRgb(static_cast<unsigned>(c.text_back_color))));
    }
    w->setAutoFillBackground(c.text_back_color != kColorTransparent);
    w->setPalette(pal);
    w->setFont(control_font(c));
    if (auto* pic = qobject_cast<QLabel*>(w); pic && c.style == Style::kPicture) {
      // Only fit_mode 1 scales the image to the control; other values draw it at natural size from
      // the top left.
      pic->setScaledContents(c.fit_mode == 1);
      pic->setFrameStyle(c.frame_visible ? QFrame::Box | QFrame::Plain : QFrame::NoFrame);
    }
    if (v.label) {
      v.label->setText(label);
      // The label is a kLabelHeight strip directly above the control, at least 1 pixel wide, and
      // is hidden when it has no text.
      v.label->setGeometry(c.rect.left, c.rect.top - kLabelHeight, std::max(c.rect.width, 1), kLabelHeight);
      v.label->setEnabled(!c.dimmed);
      v.label->setVisible(c.visible && !c.label.empty());
    }
    // The shortcut works only when a click on the button could.
    if (v.shortcut) v.shortcut->setEnabled(!indicator && !c.dimmed && c.visible);
  }

  void apply_panel(const Panel& p) {
    auto it = views_.find(p.handle);
    if (it == views_.end() || !it->second.widget) return;
    PanelWindow* w = it->second.widget;
    if (w->isWindow()) {
      Qt::WindowFlags flags = Qt::Window;
      if (!p.title_bar) flags |= Qt::FramelessWindowHint;
      // A window that never takes activation is shown as a tooltip is.
      if (p.no_activate) flags = Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus;
      // setWindowFlags hides a visible window, so flags are set only when they change; the
      // visibility check below shows it again.
      if (w->windowFlags() != flags) w->setWindowFlags(flags);
      if (w->isMaximized() != p.maximized) {
        w->setWindowState(p.maximized ? Qt::WindowMaximized : Qt::WindowNoState);
      }
    }
    // The attribute is set on child panels as well as windows.
    w->setAttribute(Qt::WA_ShowWithoutActivating, p.no_activate || !p.activate_when_shown);
    w->setWindowTitle(QString::fromStdString(p.title));
    // Setting the geometry of a maximized window would undo the maximizing; a child panel's
    // rectangle is relative to its parent.
    if (!p.maximized) w->setGeometry(p.rect.left, p.rect.top, p.rect.width, p.rect.height);
    w->setEnabled(!p.dimmed);
    // A negative back_color leaves the palette as it is.
    if (p.back_color >= 0) {
      QPalette pal = w->palette();
      pal.setColor(QPalette::Window, QColor(QRgb(static_cast<unsigned>(p.back_color))));
      w->setPalette(pal);
      w->setAutoFillBackground(true);
    }
    // Show and hide run only when the widget's state differs from the record, so repeated updates
    // do not raise or activate it again.
    if (p.visible && !w->isVisible()) {
      w->show();
      if (w->isWindow() && !p.no_activate && p.activate_when_shown) {
        // Offscreen windows do not stack; Qt would only warn.
        if (QGuiApplication::platformName() != QLatin1String("offscreen")) w->raise();
        w->activateWindow();
      } else if (!w->isWindow()) {
        // Showing a child panel restacks all of its parent's children in their recorded order.
        if (const Panel* parent = Ui::instance().panel(p.parent)) restack_children(*parent);
      }
    } else if (!p.visible && w->isVisible()) {
      w->hide();
    }
  }

  std::map<int, PanelView> views_;
  // Widgets waiting for collect(); QPointer nulls any that Qt deletes first.
  std::vector<QPointer<QWidget>> graveyard_;
  QTimer wake_;
};

// Not owning: the core owns the backend after set_backend; this pointer only serves PanelWidget
// and ControlWidget.
QtBackend* g_backend = nullptr;

// What the start of the application does when no window system can be
// reached (set by StartBackend), and the handler of Qt's messages it
// stands in front of.
const char* g_no_display_message = nullptr;
int g_no_display_status = 1;
// The handler that was installed before on_start_message, restored once the application exists.
QtMessageHandler g_toolkit_handler = nullptr;

// Qt's start says a window system it cannot reach in a fatal message, after
// which Qt aborts the process. With a message of the program's own, the
// process ends here instead, after Qt's reason and that message, with the
// program's status; no exit handler runs inside the half-made application.
void on_start_message(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  // Every message is first passed on to the previous handler, or printed formatted when there was
  // none.
  if (g_toolkit_handler != nullptr) {
    g_toolkit_handler(type, context, text);
  } else {
    std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, text)));
  }
  // Only a fatal message while StartBackend has set a message ends the process here; anything else
  // returns to Qt.
  if (type != QtFatalMsg || g_no_display_message == nullptr) return;
  std::fprintf(stderr, "%s\n", g_no_display_message);
  // Streams are flushed first because _Exit ends the process without running exit handlers.
  std::fflush(nullptr);
  std::_Exit(g_no_display_status);
}

}  // namespace

void StartBackend(const char* no_display_message, int exit_status) {
  // The message is only set while EnsureBackend runs; afterwards fatal messages take Qt's own path
  // again.
  g_no_display_message = no_display_message;
  g_no_display_status = exit_status;
  EnsureBackend();
  g_no_display_message = nullptr;
}

void EnsureBackend() {
  // Calling it again after success does nothing.
  if (g_backend) return;
  if (!qApp) {
    // The layer owns the application object when the program made none; it
    // lives for the rest of the process.
    static int argc = 1;
    static char name[] = "mrz";
    static char* argv[] = {name, nullptr};
    // on_start_message is installed only around the construction, where Qt reports an unreachable
    // window system.
    g_toolkit_handler = qInstallMessageHandler(on_start_message);
    new QApplication(argc, argv);
    qInstallMessageHandler(g_toolkit_handler);
  }
  // Closing the last window must not end the application; when to stop is the core's run loop's
  // decision.
  QApplication::setQuitOnLastWindowClosed(false);
  auto backend = std::make_unique<QtBackend>();
  g_backend = backend.get();
  Ui::instance().set_backend(std::move(backend));
}

QWidget* PanelWidget(int panel) { return g_backend ? g_backend->panel_widget(panel) : nullptr; }

QWidget* ControlWidget(int panel, int control) {
  if (!g_backend) return nullptr;
  // Null when the backend is not started, the pair is unknown, or the widget is gone.
  ControlView* v = g_backend->view(panel, control);
  return v ? v->widget.data() : nullptr;
}

}  // namespace uir::qt

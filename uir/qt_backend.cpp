#include "uir/qt_backend.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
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

constexpr int kLabelHeight = 16;

// A panel's widget. A top-level panel's close box is a user action the core
// decides on; the window itself never closes by it.
class PanelWindow : public QFrame {
 public:
  PanelWindow(int handle, QWidget* parent) : QFrame(parent), handle_(handle) {
    if (parent) setFrameStyle(QFrame::Panel | QFrame::Raised);
  }

 protected:
  void closeEvent(QCloseEvent* e) override {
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
    Ui::instance().user_geometry(handle_, core::Rect{g.top(), g.left(), g.width(), g.height()});
  }

  int handle_;
};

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
  QtBackend() {
    wake_.setSingleShot(true);
  }

  int check_thread() override {
    return QThread::currentThread() == qApp->thread() ? 0 : kErrWrongThread;
  }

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

  void destroy_panel(int handle) override {
    auto it = views_.find(handle);
    if (it == views_.end()) return;
    QPointer<PanelWindow> w = it->second.widget;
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
    apply_panel(p);
  }

  void update_control(const Panel& p, const Control& c, Change what, int attribute,
                      const std::string& appended) override {
    (void)attribute;
    ControlView* v = view(p.handle, c.id);
    if (!v || !v->widget) return;
    if (what == Change::kAppend) {
      if (auto* edit = qobject_cast<QPlainTextEdit*>(v->widget.data())) {
        QTextCursor cursor = edit->textCursor();
        cursor.movePosition(QTextCursor::End);
        cursor.insertText(QString::fromStdString(appended));
        edit->verticalScrollBar()->setValue(edit->verticalScrollBar()->maximum());
      }
      return;
    }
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
    if (max_wait_ns != 0) {
      if (max_wait_ns > 0) {
        const int64_t ms = (max_wait_ns + 999999) / 1000000;
        wake_.start(static_cast<int>(std::min<int64_t>(ms, INT_MAX)));
      }
      QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
      wake_.stop();
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents);
  }

  void collect() override {
    std::vector<QPointer<QWidget>> dead;
    dead.swap(graveyard_);
    for (auto& w : dead) delete w.data();
  }

  int message_popup(const std::string& title, const std::string& text) override {
    QMessageBox::information(nullptr, QString::fromStdString(title), QString::fromStdString(text));
    return 0;
  }

  int confirm_popup(const std::string& title, const std::string& text) override {
    const auto r = QMessageBox::question(nullptr, QString::fromStdString(title), QString::fromStdString(text),
                                         QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    return r == QMessageBox::Yes ? 1 : 0;
  }

  QWidget* panel_widget(int handle) {
    auto it = views_.find(handle);
    return it == views_.end() ? nullptr : it->second.widget.data();
  }

  ControlView* view(int handle, int ctrl) {
    auto it = views_.find(handle);
    if (it == views_.end()) return nullptr;
    auto c = it->second.controls.find(ctrl);
    return c == it->second.controls.end() ? nullptr : &c->second;
  }

 private:
  ControlView make_control(const Panel& p, const Control& c, QWidget* parent) {
    ControlView v;
    const int handle = p.handle;
    const int id = c.id;
    switch (c.style) {
      case Style::kButton: {
        auto* b = new QPushButton(parent);
        QObject::connect(b, &QPushButton::clicked, b, [handle, id] { Ui::instance().user_pressed(handle, id); });
        if (!c.shortcut.empty()) {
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
        QObject::connect(e, &QLineEdit::editingFinished, e, [e, handle, id] {
          if (e->isReadOnly() || !e->isModified()) return;
          e->setModified(false);
          Ui::instance().user_entered(handle, id, e->text().toStdString(), 0.0);
        });
        v.widget = e;
        break;
      }
      case Style::kTextBox: {
        auto* e = new QPlainTextEdit(parent);
        e->setReadOnly(true);
        v.widget = e;
        break;
      }
      case Style::kNumeric: {
        if (c.is_double) {
          auto* s = new QDoubleSpinBox(parent);
          s->setRange(-1e300, 1e300);
          s->setDecimals(6);
          s->setKeyboardTracking(false);
          s->setLocale(QLocale::c());  // numbers read and shown alike everywhere
          QObject::connect(s, &QDoubleSpinBox::editingFinished, s, [s, handle, id] {
            Ui::instance().user_entered(handle, id, std::string(), s->value());
          });
          v.widget = s;
        } else {
          auto* s = new QSpinBox(parent);
          s->setRange(INT_MIN, INT_MAX);
          s->setKeyboardTracking(false);
          s->setLocale(QLocale::c());
          QObject::connect(s, &QSpinBox::editingFinished, s, [s, handle, id] {
            Ui::instance().user_entered(handle, id, std::string(), s->value());
          });
          v.widget = s;
        }
        break;
      }
      case Style::kTimer:
        break;
    }
    if (c.style == Style::kString || c.style == Style::kTextBox || c.style == Style::kNumeric) {
      v.label = new QLabel(parent);
    }
    apply_control(p, c, v);
    show_value(v, c);
    return v;
  }

  // Shows the core's value without emitting any user signal.
  void show_value(ControlView& v, const Control& c) {
    QWidget* w = v.widget;
    const QSignalBlocker block(w);
    if (auto* b = qobject_cast<QAbstractButton*>(w); b && c.is_on_off()) {
      b->setChecked(c.int_value != 0);
    } else if (auto* e = qobject_cast<QLineEdit*>(w)) {
      e->setText(QString::fromStdString(c.text));
      e->setModified(false);
    } else if (auto* t = qobject_cast<QPlainTextEdit*>(w)) {
      t->setPlainText(QString::fromStdString(c.text));
    } else if (auto* s = qobject_cast<QSpinBox*>(w)) {
      s->setValue(c.int_value);
    } else if (auto* d = qobject_cast<QDoubleSpinBox*>(w)) {
      d->setValue(c.dbl_value);
    }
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
    for (auto role : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text}) {
      pal.setColor(QPalette::Active, role, color);
      pal.setColor(QPalette::Inactive, role, color);
    }
    w->setPalette(pal);
    if (v.label) {
      v.label->setText(label);
      v.label->setGeometry(c.rect.left, c.rect.top - kLabelHeight, std::max(c.rect.width, 1), kLabelHeight);
      v.label->setEnabled(!c.dimmed);
      v.label->setVisible(c.visible && !c.label.empty());
    }
    if (v.shortcut) v.shortcut->setEnabled(!indicator && !c.dimmed && c.visible);
  }

  void apply_panel(const Panel& p) {
    auto it = views_.find(p.handle);
    if (it == views_.end() || !it->second.widget) return;
    PanelWindow* w = it->second.widget;
    w->setWindowTitle(QString::fromStdString(p.title));
    w->setGeometry(p.rect.left, p.rect.top, p.rect.width, p.rect.height);
    w->setEnabled(!p.dimmed);
    if (p.visible && !w->isVisible()) {
      w->show();
      if (w->isWindow()) {
        // Offscreen windows do not stack; Qt would only warn.
        if (QGuiApplication::platformName() != QLatin1String("offscreen")) w->raise();
        w->activateWindow();
      } else {
        w->raise();
      }
    } else if (!p.visible && w->isVisible()) {
      w->hide();
    }
  }

  std::map<int, PanelView> views_;
  std::vector<QPointer<QWidget>> graveyard_;
  QTimer wake_;
};

QtBackend* g_backend = nullptr;

}  // namespace

void EnsureBackend() {
  if (g_backend) return;
  if (!qApp) {
    // The layer owns the application object when the program made none; it
    // lives for the rest of the process.
    static int argc = 1;
    static char name[] = "mrz";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
  }
  QApplication::setQuitOnLastWindowClosed(false);
  auto backend = std::make_unique<QtBackend>();
  g_backend = backend.get();
  Ui::instance().set_backend(std::move(backend));
}

QWidget* PanelWidget(int panel) { return g_backend ? g_backend->panel_widget(panel) : nullptr; }

QWidget* ControlWidget(int panel, int control) {
  if (!g_backend) return nullptr;
  ControlView* v = g_backend->view(panel, control);
  return v ? v->widget.data() : nullptr;
}

}  // namespace uir::qt

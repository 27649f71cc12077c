/*
 * Gives the test seams their behaviour by forwarding each call to the core Ui singleton, after
 * making sure the Qt backend is started, and converts between the public structs and containers
 * and the core ones.
 */
#include "uir/testing.h"

#include "uir/core.h"
#include "uir/qt_backend.h"

namespace uir::test {
namespace {

// The backend is ensured before the instance is taken, so a seam called first in a test still
// finds a started Ui.
core::Ui& ui() {
  qt::EnsureBackend();
  return core::Ui::instance();
}

}  // namespace

void ScriptPopups(std::vector<int> confirm_answers) {
  ui().script_popups(std::deque<int>(confirm_answers.begin(), confirm_answers.end()));
}

void UnscriptPopups() { ui().unscript_popups(); }

std::vector<Popup> PopupLog() {
  std::vector<Popup> out;
  for (const auto& r : ui().popup_log()) out.push_back({r.kind, r.title, r.text, r.answer});
  return out;
}

void SetLoopHook(std::function<void()> hook) { ui().set_loop_hook(std::move(hook)); }

int AdvanceTimers(double seconds) { return ui().advance_timers(seconds); }

double LoopWait() {
  const int64_t ns = ui().loop_wait_ns();
  // A negative count means no timer bounds the wait and becomes -1; otherwise nanoseconds become
  // seconds, e.g. 2500000000 gives 2.5.
  return ns < 0 ? -1.0 : static_cast<double>(ns) / 1e9;
}

void SetMouse(int x, int y, int buttons) { ui().set_mouse(true, x, y, buttons); }
// With the first argument false, the coordinates and buttons passed are ignored.
void ReleaseMouse() { ui().set_mouse(false, 0, 0, 0); }

void ScriptFileSelect(std::vector<FileAnswer> answers) {
  std::deque<core::FileAnswer> q;
  for (auto& a : answers) q.push_back({a.result, a.path});
  ui().script_file_select(std::move(q));
}

std::vector<FileRequest> FileSelectLog() {
  std::vector<FileRequest> out;
  for (const auto& r : ui().file_select_log()) {
    out.push_back({r.title, r.default_directory, r.default_file_spec, r.file_type_list, r.button_label, r.history});
  }
  return out;
}

void UnregisterResource(const std::string& file_name) { core::UnregisterResourceText(file_name); }

void Reset() { ui().reset(); }

}  // namespace uir::test

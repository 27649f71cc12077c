#include "uir/testing.h"

#include "uir/core.h"
#include "uir/qt_backend.h"

namespace uir::test {
namespace {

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

void UnregisterResource(const std::string& file_name) { core::UnregisterResourceText(file_name); }

void Reset() { ui().reset(); }

}  // namespace uir::test

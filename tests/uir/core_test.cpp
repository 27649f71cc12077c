// The core's rules with a recording backend in place of any toolkit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "uir/core.h"

namespace {

using uir::core::Backend;
using uir::core::Change;
using uir::core::Control;
using uir::core::Panel;
using uir::core::Ui;

// Records each backend call as a line in log, so tests can check exactly what the core sent to the
// toolkit.
struct FakeBackend : Backend {
  // Returned by check_thread; a nonzero value makes the core refuse the call.
  int thread_result = 0;
  std::vector<std::string> log;
  int check_thread() override { return thread_result; }
  void create_panel(const Panel& p) override { log.push_back("create " + std::to_string(p.handle)); }
  void destroy_panel(int h) override { log.push_back("destroy " + std::to_string(h)); }
  void update_panel(const Panel&, int attr) override { log.push_back("panel " + std::to_string(attr)); }
  void update_control(const Panel&, const Control& c, Change what, int, const std::string& appended) override {
    log.push_back("control " + std::to_string(c.id) +
                  (what == Change::kAppend  ? " append " + appended
                   : what == Change::kValue ? " value"
                                            : " attr"));
  }
  void focus_control(const Panel&, const Control&) override {}
  void process_events(int64_t) override {}
  // Logs the callback depth at the time of collection, showing whether freeing happens inside or
  // outside a callback.
  void collect() override { log.push_back("collect depth " + std::to_string(Ui::instance().callback_depth())); }
  int message_popup(const std::string&, const std::string&) override { return 0; }
  int confirm_popup(const std::string&, const std::string&) override { return 1; }
};

int g_commits = 0;
int g_discard_in_callback = 0;
// Counts only commit events, and discards the calling panel when g_discard_in_callback is set.
int Commit(int panel, int, int event, void*, int, int) {
  if (event == uir::kEventCommit) ++g_commits;
  if (g_discard_in_callback) Ui::instance().discard_panel(panel);
  return 0;
}

// One panel whose close control is button 1, with a committing button, an indicator checkbox, a
// text box and a timer, the last three covering controls the user cannot operate.
const char kRes[] =
    "panel id=1 close_control=1\n"
    "  control id=1 style=button callback=CoreCommit\n"
    "  control id=2 style=checkbox mode=indicator callback=CoreCommit\n"
    "  control id=3 style=textbox\n"
    "  control id=4 style=timer callback=CoreCommit\n"
    "end\n";

class Core : public ::testing::Test {
 protected:
  void SetUp() override {
    // The callback name and the resource text are registered before load_panel, which looks both
    // up by name.
    ASSERT_EQ(uir::core::RegisterCallbackName("CoreCommit", Commit), 0);
    ASSERT_EQ(uir::core::RegisterResourceText("core.uir", kRes), 0);
    auto b = std::make_unique<FakeBackend>();
    // The raw pointer stays valid because the Ui owns the backend until reset in TearDown.
    fake = b.get();
    ui().set_backend(std::move(b));
    g_commits = 0;
    g_discard_in_callback = 0;
    panel = ui().load_panel(0, "core.uir", 1);
    ASSERT_GT(panel, 0);
    ASSERT_EQ(ui().display_panel(panel), 0);
    // Loading and displaying have already logged entries, so each test sees only its own.
    fake->log.clear();
  }
  void TearDown() override { ui().reset(); }
  static Ui& ui() { return Ui::instance(); }
  FakeBackend* fake = nullptr;
  int panel = 0;
};

TEST_F(Core, OnlyOperableControlsCommit) {
  ui().user_pressed(panel, 1);
  EXPECT_EQ(g_commits, 1);
  ui().user_pressed(panel, 4);         // a timer is never pressed
  ui().user_pressed(panel, 99);        // no such control
  ui().user_pressed(panel + 1000, 1);  // no such panel
  ui().user_switched(panel, 1, 1);     // a button is not switched
  EXPECT_EQ(g_commits, 1);
  // While the panel is hidden, neither a press nor the close box commits.
  ASSERT_EQ(ui().hide_panel(panel), 0);
  ui().user_pressed(panel, 1);
  ui().user_close(panel);
  EXPECT_EQ(g_commits, 1);
  ASSERT_EQ(ui().display_panel(panel), 0);
  ui().user_close(panel);  // the close box presses button 1
  EXPECT_EQ(g_commits, 2);
}

TEST_F(Core, AnIndicatorMovedByTheWidgetIsShownAgainUnchanged) {
  // Switching an indicator leaves its value at 0, fires no commit and sends only a value update to
  // redraw the old state.
  ui().user_switched(panel, 2, 1);
  int v = -1;
  ASSERT_EQ(ui().get_ctrl_val(panel, 2, &v, nullptr, nullptr), 0);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(g_commits, 0);
  EXPECT_EQ(fake->log, (std::vector<std::string>{"control 2 value"}));
}

TEST_F(Core, TextBoxValuesReachTheBackendAsAppends) {
  // A string set on a text box reaches the backend as an append of that text.
  ASSERT_EQ(ui().set_ctrl_val(panel, 3, 0, 0.0, "abc", 's'), 0);
  EXPECT_EQ(fake->log, (std::vector<std::string>{"control 3 append abc"}));
}

TEST_F(Core, WidgetsOfAPanelDiscardedInItsCallbackAreFreedAfterTheCallback) {
  g_discard_in_callback = 1;
  ui().user_pressed(panel, 1);
  // The panel's widgets are destroyed at once, while the collection waits until the callback has
  // returned.
  EXPECT_EQ(fake->log, (std::vector<std::string>{"destroy " + std::to_string(panel)}));
  EXPECT_EQ(ui().process_system_events(), 0);
  // The collection runs at callback depth 0, and the handle is invalid afterwards.
  EXPECT_EQ(fake->log.back(), "collect depth 0");
  EXPECT_EQ(ui().display_panel(panel), uir::kErrInvalidPanel);
}

TEST_F(Core, EveryEntryRefusesAnotherThread) {
  // Every entry below must return kErrWrongThread without a single backend call being logged.
  fake->thread_result = uir::kErrWrongThread;
  int v = 0;
  EXPECT_EQ(ui().load_panel(0, "core.uir", 1), uir::kErrWrongThread);
  EXPECT_EQ(ui().display_panel(panel), uir::kErrWrongThread);
  EXPECT_EQ(ui().discard_panel(panel), uir::kErrWrongThread);
  EXPECT_EQ(ui().set_ctrl_val(panel, 2, 1, 0.0, nullptr, 'i'), uir::kErrWrongThread);
  EXPECT_EQ(ui().get_ctrl_val(panel, 2, &v, nullptr, nullptr), uir::kErrWrongThread);
  EXPECT_EQ(ui().run_user_interface(), uir::kErrWrongThread);
  EXPECT_EQ(ui().quit_user_interface(0), uir::kErrWrongThread);
  EXPECT_EQ(ui().process_system_events(), uir::kErrWrongThread);
  EXPECT_EQ(ui().confirm_popup("t", "m"), uir::kErrWrongThread);
  EXPECT_TRUE(fake->log.empty());
  fake->thread_result = 0;
}

}  // namespace

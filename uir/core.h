// Core of the panel layer, free of any toolkit: the panel and control records,
// the handle table, attribute rules, the dispatch rules for user actions, the
// timers and the event loop. A backend shows the records as windows and
// reports user actions back through the Ui's user_* entries.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "uir/resource.h"
#include "uir/userint.h"

namespace uir::core {

struct Control {
  int id = 0;
  Style style = Style::kButton;
  std::string label;
  Rect rect;
  int mode = kModeOperable;
  bool dimmed = false;
  bool visible = true;
  int text_color = kColorBlack;
  std::string shortcut;
  CtrlCallback callback = nullptr;
  void* callback_data = nullptr;
  // Value: on/off controls and integer numerics use int_value; double
  // numerics dbl_value; strings and text boxes text.
  bool is_double = false;
  int int_value = 0;
  double dbl_value = 0.0;
  std::string text;
  // Timers.
  int64_t interval_ns = 1000000000;
  bool enabled = true;
  int64_t next_due_ns = 0;
  bool in_tick = false;

  bool has_value() const {
    return style != Style::kButton && style != Style::kTimer;
  }
  bool is_on_off() const {
    return style == Style::kToggle || style == Style::kCheckBox || style == Style::kRadio;
  }
};

struct Panel {
  int handle = 0;
  int parent = 0;  // handle, 0 for top level
  int resource_id = 0;
  std::string title;
  Rect rect;
  bool visible = false;
  bool dimmed = false;
  int close_control = 0;
  int active_control = 0;
  std::map<int, Control> controls;
  std::vector<int> children;  // handles, in creation order

  Control* find(int id);
};

// What changed on a control, for the backend.
enum class Change { kAttribute, kValue, kAppend };

class Backend {
 public:
  virtual ~Backend() = default;
  // 0 on the user-interface thread, kErrWrongThread elsewhere.
  virtual int check_thread() = 0;
  virtual void create_panel(const Panel& p) = 0;
  // Called for each discarded panel, children before their parent.
  virtual void destroy_panel(int handle) = 0;
  virtual void update_panel(const Panel& p, int attribute) = 0;
  // attribute is the attribute number for Change::kAttribute; appended holds
  // the appended text for Change::kAppend.
  virtual void update_control(const Panel& p, const Control& c, Change what, int attribute,
                              const std::string& appended) = 0;
  virtual void focus_control(const Panel& p, const Control& c) = 0;
  // Handles pending events; waits up to max_wait_ns (-1: until an event) for
  // one when none is pending.
  virtual void process_events(int64_t max_wait_ns) = 0;
  // Frees what was discarded while callbacks ran; called with no callback
  // on the stack.
  virtual void collect() = 0;
  virtual int message_popup(const std::string& title, const std::string& text) = 0;
  virtual int confirm_popup(const std::string& title, const std::string& text) = 0;
};

// One popup shown while popups are scripted.
struct PopupRecord {
  std::string kind;  // "message", "confirm"
  std::string title;
  std::string text;
  int answer = 0;
};

// Diagnostic text of the last failed panel load.
std::string LastResourceErrorText();

class Ui {
 public:
  static Ui& instance();

  void set_backend(std::unique_ptr<Backend> b);
  Backend* backend() { return backend_.get(); }

  // API entries (see userint.h).
  int load_panel(int parent, const char* file_name, int resource_id);
  int new_panel(int parent, const char* title, int top, int left, int height, int width);
  int display_panel(int panel);
  int hide_panel(int panel);
  int discard_panel(int panel);
  int set_panel_attr(int panel, int attr, int ival, double dval, const char* sval, char type);
  int get_panel_attr(int panel, int attr, int* ival, double* dval, std::string* sval);
  int set_ctrl_val(int panel, int ctrl, int ival, double dval, const char* sval, char type);
  int get_ctrl_val(int panel, int ctrl, int* ival, double* dval, std::string* sval);
  int set_ctrl_attr(int panel, int ctrl, int attr, int ival, double dval, const char* sval, char type);
  int get_ctrl_attr(int panel, int ctrl, int attr, int* ival, double* dval, std::string* sval);
  int set_active_ctrl(int panel, int ctrl);
  int install_ctrl_callback(int panel, int ctrl, CtrlCallback fn, void* data);
  int reset_timer(int panel, int ctrl);
  int run_user_interface();
  int quit_user_interface(int code);
  int process_system_events();
  int set_sleep_policy(int policy);
  int message_popup(const char* title, const char* text);
  int confirm_popup(const char* title, const char* text);

  // Entries for the backend: user actions on the shown widgets.
  // A press of a button (click, key or shortcut).
  void user_pressed(int panel, int ctrl);
  // The user switched an on/off control to value.
  void user_switched(int panel, int ctrl, int value);
  // The user entered a text (string controls) or a number (numerics).
  void user_entered(int panel, int ctrl, const std::string& text, double number);
  // The window of a panel was moved or resized (by the user or the window
  // system); r is its client area.
  void user_geometry(int panel, const Rect& r);
  // The user asked to close the panel's window.
  void user_close(int panel);

  // Read access for the backend and test hooks.
  const Panel* panel(int handle) const;
  bool operable(int panel, int ctrl) const;
  int callback_depth() const { return depth_; }

  // Test seams.
  void script_popups(std::deque<int> answers);
  void unscript_popups();
  const std::vector<PopupRecord>& popup_log() const { return popup_log_; }
  void set_loop_hook(std::function<void()> hook) { loop_hook_ = std::move(hook); }
  // Fires, in order of their due times, every timer due until `seconds` from
  // now on the virtual clock, moving the clock to each due time in turn.
  int advance_timers(double seconds);
  // Discards every panel and resets loop state (test fixtures).
  void reset();

 private:
  Ui() = default;
  Panel* find(int handle);
  int enter(bool need_backend = true);  // thread check and backend
  int create_from_def(int parent, const PanelDef& def);
  void discard_tree(int handle);
  void dispatch(int panel, int ctrl, int event);
  int set_attr(Panel& p, Control* c, int attr, int ival, double dval, const char* sval, char type);
  int get_attr(const Panel& p, const Control* c, int attr, int* ival, double* dval, std::string* sval);
  void restart_timer(Control& c);
  int64_t now_ns() const;
  // Fires each timer due at now; returns the number of ticks.
  int fire_due_timers();
  int64_t next_due_ns() const;
  int popup(const char* kind, const char* title, const char* text);

  std::unique_ptr<Backend> backend_;
  std::map<int, Panel> panels_;
  int next_handle_ = 1;
  int depth_ = 0;
  bool loop_running_ = false;
  bool quit_pending_ = false;
  int quit_code_ = 0;
  int sleep_policy_ = kSleepMore;
  bool popups_scripted_ = false;
  std::deque<int> popup_answers_;
  std::vector<PopupRecord> popup_log_;
  std::function<void()> loop_hook_;
};

}  // namespace uir::core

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

#include "platform/dialogs/dialogs.h"
#include "uir/resource.h"
#include "uir/userint.h"

namespace uir::core {

// Height of the label shown above text, numeric, list and text-box controls.
inline constexpr int kLabelHeight = 16;

// An image: width x height pixels 0xAARRGGBB, row by row.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;
};

struct ListItem {
  std::string label;
  int value = 0;
};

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
  // Text look.
  std::string font;
  int point_size = 0;  // 0: the toolkit's default
  bool bold = false;
  int text_back_color = kColorTransparent;
  // Lists.
  std::vector<ListItem> items;
  int index = -1;
  // Pictures.
  std::shared_ptr<const Image> image;
  int fit_mode = 0;
  bool frame_visible = true;

  bool has_value() const { return style != Style::kButton && style != Style::kTimer && style != Style::kPicture; }
  bool is_list() const { return style == Style::kListBox || style == Style::kRing; }
  bool has_label_above() const {
    return style == Style::kString || style == Style::kTextBox || style == Style::kNumeric || is_list();
  }
  bool is_on_off() const { return style == Style::kToggle || style == Style::kCheckBox || style == Style::kRadio; }
};

struct Panel {
  int handle = 0;
  int parent = 0;  // handle, 0 for top level
  int resource_id = 0;
  std::string title;
  Rect rect;
  bool visible = false;
  bool dimmed = false;
  int back_color = -1;  // -1: the toolkit's default
  bool title_bar = true;
  int title_bar_thickness = 0;
  int frame_thickness = 0;
  bool no_activate = false;
  bool sizable = true;
  bool movable = true;
  bool activate_when_shown = true;
  bool maximized = false;
  int close_control = 0;
  int active_control = 0;
  std::map<int, Control> controls;
  std::vector<int> children;  // handles, from the back to the front

  Control* find(int id);
};

// What a file selection dialog is asked for, with the directories it offers
// (newest first).
struct FileRequest : platform::dialogs::FileSelectRequest {
  std::vector<std::string> history;
};

// A scripted answer of the file selection dialog.
struct FileAnswer {
  int result = kNoFileSelected;
  std::string path;
};

// What changed on a control, for the backend.
enum class Change { kAttribute, kValue, kAppend };

// The entries with a body are optional for a backend (a toolkit-free test
// backend leaves them).
class Backend {
 public:
  virtual ~Backend() = default;
  // 0 on the user-interface thread, kErrWrongThread elsewhere.
  virtual int check_thread() = 0;
  virtual void create_panel(const Panel& p) = 0;
  // A control added to (or removed from) a panel that exists.
  virtual void create_control(const Panel&, const Control&) {}
  virtual void destroy_control(const Panel&, int) {}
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
  // Restacks the children of a panel in the order of p.children.
  virtual void restack_children(const Panel&) {}
  virtual void activate_panel(const Panel&) {}
  // Size (width, height) a text message needs for its text and font.
  virtual void measure_text(const Control&, int*, int*) {}
  // Renders a panel (also a hidden one); false when it has no widget.
  virtual bool capture_panel(const Panel&, Image*) { return false; }
  // format "BMP", "JPEG", "PNG", "TIFF"; quality -1 the default.
  virtual bool save_image(const Image&, const std::string&, const char*, int) { return false; }
  // Screen rectangles of the monitors, the primary one first.
  virtual std::vector<Rect> monitors() { return {}; }
  // Pointer position on the screen and the buttons (bit 0 left, bit 1 right)
  // and modifier keys.
  virtual void mouse_state(int* x, int* y, int* buttons, int* keys) { *x = *y = *buttons = *keys = 0; }
  virtual void tooltip_colors(int* background, int* text) {
    *background = 0xFFFFE1;
    *text = 0x000000;
  }
  virtual int file_select(const FileRequest&, std::string*) { return kNoFileSelected; }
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
  void set_popup_close_check(PopupCloseCheck check) { popup_close_check_ = check; }
  // For the backend while a popup is open: the program wants it closed.
  bool popup_should_close() const { return popup_close_check_ != nullptr && popup_close_check_(); }
  int set_active_panel(int panel);
  int get_active_panel();
  int insert_list_item(int panel, int ctrl, int index, const char* label, int value);
  int delete_list_item(int panel, int ctrl, int index, int count);
  int get_num_list_items(int panel, int ctrl, int* count);
  int get_list_item(int panel, int ctrl, int index, std::string* label, int* value);
  int set_ctrl_index(int panel, int ctrl, int index);
  int get_ctrl_index(int panel, int ctrl, int* index);
  int get_num_text_box_lines(int panel, int ctrl, int* count);
  int delete_text_box_lines(int panel, int ctrl, int index, int count);
  int new_ctrl(int panel, int style, const char* label, int top, int left);
  int discard_ctrl(int panel, int ctrl);
  int get_ctrl_bounding_rect(int panel, int ctrl, Rect* r);
  int get_panel_display_bitmap(int panel, int scope, Rect area, int* bitmap);
  int set_ctrl_bitmap(int panel, int ctrl, int image_id, int bitmap);
  int discard_bitmap(int bitmap);
  const Image* bitmap(int handle) const;
  int save_bitmap(int bitmap, const char* path, const char* format, int options, int quality);
  int get_system_attr(int attr, int* value);
  int get_monitor_attr(int monitor, int attr, int* value);
  int get_monitor_from_panel(int panel, int* monitor);
  int get_screen_size(int* height, int* width);
  int get_tooltip_colors(int* background, int* text);
  int get_relative_mouse_state(int panel, int ctrl, int* x, int* y, int* left, int* right, int* keys);
  int set_print_attr(int attr, int value);
  int get_print_attr(int attr, int* value);
  int file_select_popup(const FileRequest& request, char* path_name);

  // Entries for the backend: user actions on the shown widgets.
  // A press of a button (click, key or shortcut).
  void user_pressed(int panel, int ctrl);
  // The user switched an on/off control to value.
  void user_switched(int panel, int ctrl, int value);
  // The user selected the item at index of a list.
  void user_selected(int panel, int ctrl, int index);
  // The user entered a text (string controls) or a number (numerics).
  void user_entered(int panel, int ctrl, const std::string& text, double number);
  // The window of a panel was moved or resized (by the user or the window
  // system); r is its client area.
  void user_geometry(int panel, const Rect& r);
  // The user asked to close the panel's window.
  void user_close(int panel);
  // The window system made a panel's window the active one.
  void user_activated(int panel);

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
  // How long the loop waits for events before its next round, in nanoseconds
  // of the clock in use: until the next timer is due, -1 until an event
  // comes, 0 when it does not wait (kSleepNever).
  int64_t loop_wait_ns() const;
  // The pointer as the layer sees it, in screen coordinates, instead of the
  // window system's (a test sets where the mouse rests); nullopt: the real one.
  void set_mouse(bool on, int x, int y, int buttons);
  // Scripted file selection: each dialog takes the next answer (and fails
  // with kErrNoScriptedAnswer when none is left) and is logged.
  void script_file_select(std::deque<FileAnswer> answers);
  const std::vector<FileRequest>& file_select_log() const { return file_log_; }
  // Discards every panel and bitmap and resets loop state (test fixtures).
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
  int list_control(int panel, int ctrl, Panel** p, Control** c);
  int text_box_control(int panel, int ctrl, Panel** p, Control** c);
  int find_control(int panel, int ctrl, Panel** p, Control** c);
  int top_level_of(int panel) const;
  void panel_origin(const Panel& p, int* x, int* y) const;
  void fit_text(Panel& p, Control& c);
  std::vector<int> top_level_panels() const;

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
  PopupCloseCheck popup_close_check_ = nullptr;
  int active_panel_ = 0;
  std::map<int, std::shared_ptr<const Image>> bitmaps_;
  int next_bitmap_ = 1;
  std::map<int, int> print_attrs_;
  bool print_attrs_ready_ = false;
  bool mouse_set_ = false;
  int mouse_x_ = 0;
  int mouse_y_ = 0;
  int mouse_buttons_ = 0;
  bool files_scripted_ = false;
  std::deque<FileAnswer> file_answers_;
  std::vector<FileRequest> file_log_;
};

}  // namespace uir::core

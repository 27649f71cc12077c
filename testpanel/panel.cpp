// The test panel: the module panel lists the four modules and selects the one
// under test; the main panel starts, pauses, continues and stops the test
// sequence, which the panel timer advances one test part per tick.
//
// A test part never runs inside another: the memory and speed tests let the
// user interface run while they work, so the timer (and the Pause, Stop and
// Exit buttons) can be called under a running part. While one runs the timer
// only updates the controls, and a request to run the next part is refused.
#include <cstdio>
#include <cstring>

#include "platform/runtime/clock.h"
#include "testpanel/test_program.h"
#include "uir/userint.h"

namespace testpanel {

using mrz::TEST_ERROR;
using mrz::TEST_IDLE;
using mrz::TEST_INITIAL;
using mrz::TEST_PAUSED;
using mrz::TEST_RUNNING;
using mrz::TEST_STOPPED;

TestPart test_part[3] = {{1, kRegisterPart}, {1, kMemoryPart}, {1, kSpeedPart}};
short act_mod = -1;
int act_part = 0;
char text[128] = "";
int main_panel = 0;
int module_panel = 0;

namespace {

constexpr const char* kResource = "test_pl.uir";
constexpr int kMainPanelId = 2;
constexpr int kModulePanelId = 1;
constexpr const char* kStartLabel = "Start (F1)";
constexpr const char* kContinueLabel = "Continue (F1)";

bool part_running = false;  // a test part is being run
int lines_shown = 0;        // lines appended to the message box

int selector_module(int control) { return control >= 2 && control <= 5 ? control - 2 : -1; }

bool simulation() { return current_mode != MRZ_MODE_HARDWARE; }

void set_dimmed(int panel, int control, bool dimmed) {
  SetCtrlAttribute(panel, control, uir::kAttrDimmed, dimmed ? 1 : 0);
}

void dim_selectors(bool dimmed) {
  for (int i = 0; i < kModules; ++i) set_dimmed(module_panel, module_selector(i), dimmed);
}

// The controls while the sequence runs: Pause and Stop operable, Start and
// the module selectors dimmed, the cycle counter up to date.
void show_running() {
  set_dimmed(main_panel, kStart, true);
  set_dimmed(main_panel, kPause, false);
  set_dimmed(main_panel, kStop, false);
  dim_selectors(true);
  SetCtrlVal(main_panel, kCycles, mrz::test_count);
}

void read_module_records() {
  for (int i = 0; i < kModules; ++i) scanner.get_module_info(static_cast<short>(i), &mod_info[i]);
}

// Appends a text to the message box, which keeps its newest kMaxMessageLines
// lines: a failure that comes late in a long run is shown all the same.
void append_message(const char* s) {
  SetCtrlVal(main_panel, kMessages, s);
  for (const char* p = s; *p != '\0'; ++p) lines_shown += *p == '\n';
  int lines = 0;
  if (GetNumTextBoxLines(main_panel, kMessages, &lines) == 0 && lines > kMaxMessageLines)
    DeleteTextBoxLines(main_panel, kMessages, 0, lines - kMaxMessageLines);
}

// The title of the main panel for the module under test.
void set_title() {
  if (act_mod >= 0)
    std::snprintf(text, sizeof text, "%s Hardware Test %s", module_type_txt[act_mod], kProgramVersion);
  else
    std::snprintf(text, sizeof text, "Unknown MRZ - Hardware Test %s", kProgramVersion);
  if (simulation()) std::strncat(text, " - Simulation mode", sizeof text - std::strlen(text) - 1);
  SetPanelAttribute(main_panel, uir::kAttrTitle, text);
}

// The status line of module i, its colour, and whether its selector stays
// operable.
void show_module_status(int i) {
  const MRZModInfo& m = mod_info[i];
  char version[8];
  get_module_type_txt(i);
  get_version_txt(static_cast<short>(i), version);
  const char* model = module_type_txt[i] + 4;
  const char* serial = m.serial_no;
  const int n = i + 1;
  int colour = uir::kColorRed;
  bool operable = true;
  switch (m.init_status) {
    case MRZ_INIT_OK:
      colour = uir::kColorDarkGreen;
      if (simulation())
        std::snprintf(text, sizeof text, "M%d -  %s  No errors", n, model);
      else
        std::snprintf(text, sizeof text, "M%d -  %s   S/N %s %s, addr. %hx (hex), slot %d", n, model, serial, version,
                      m.base_adr, m.slot_number);
      break;
    case MRZ_INIT_IN_USE_ELSEWHERE: {
      const char* holder = m.in_use == MRZ_IN_USE_ENDED_PROGRAM ? "held by a program that has ended" : "already in use";
      std::snprintf(text, sizeof text, "M%d -  %s  %s, S/N %s %s, addr. %hx (hex), slot %d", n, model, holder, serial,
                    version, m.base_adr, m.slot_number);
      break;
    }
    case MRZ_INIT_OPEN_ERROR:
      std::snprintf(text, sizeof text, "M%d -  Windriver init. error", n);
      operable = false;
      break;
    case MRZ_INIT_SELF_TEST_ERROR:
      std::snprintf(text, sizeof text, "M%d -  %s Hardware test failed, S/N %s %s, addr. %hx (hex), slot %d", n, model,
                    serial, version, m.base_adr, m.slot_number);
      break;
    case MRZ_INIT_EEPROM_ERROR:
      std::snprintf(text, sizeof text, "M%d -  %s Wrong EEPROM checksum, S/N %s %s, addr. %hx (hex), slot %d", n, model,
                    serial, version, m.base_adr, m.slot_number);
      break;
    case MRZ_INIT_CALIBRATION_ERROR:
      std::snprintf(text, sizeof text,
                    "M%d -  %s Calibration lost (defaults used), S/N %s %s, addr. %hx (hex), slot %d", n, model, serial,
                    version, m.base_adr, m.slot_number);
      break;
    case MRZ_INIT_FACTORY_CALIBRATION_ERROR:
      std::snprintf(text, sizeof text, "M%d -  %s Factory calibration damaged, S/N %s %s, addr. %hx (hex), slot %d", n,
                    model, serial, version, m.base_adr, m.slot_number);
      break;
    case MRZ_INIT_NOT_IDENTIFIED:
      std::snprintf(text, sizeof text, "M%d -  %s  Not identified (cannot be opened or read), slot %d", n, model,
                    m.slot_number);
      operable = false;
      break;
    case MRZ_INIT_NOT_DONE:
      colour = uir::kColorBlack;
      operable = false;
      if (m.base_adr == 0)
        std::snprintf(text, sizeof text, "M%d -  %s  Init not done", n, model);
      else
        std::snprintf(text, sizeof text, "M%d -  %s  Init not done, S/N %s %s, addr. %hx (hex), slot %d", n, model,
                      serial, version, m.base_adr, m.slot_number);
      break;
    default:
      operable = false;
      std::snprintf(text, sizeof text, "M%d -  %s  Unknown init. error, S/N %s %s, addr. %hx (hex)", n, model, serial,
                    version, m.base_adr);
      break;
  }
  if (!operable) SetCtrlAttribute(module_panel, module_selector(i), uir::kAttrCtrlMode, uir::kModeIndicator);
  SetCtrlAttribute(module_panel, module_status_line(i), uir::kAttrTextColor, colour);
  SetCtrlVal(module_panel, module_status_line(i), text);
}

// The status lines of the present modules again, after a selection changed
// what they are (a card taken over, another released). A selector keeps its
// mode, so the module released can be chosen again.
void refresh_status_lines() {
  for (int i = 0; i < kModules; ++i) {
    if (mod_info[i].module_type == -1) continue;
    int mode = uir::kModeOperable;
    GetCtrlAttribute(module_panel, module_selector(i), uir::kAttrCtrlMode, &mode);
    show_module_status(i);
    SetCtrlAttribute(module_panel, module_selector(i), uir::kAttrCtrlMode, mode);
  }
}

// Shows or hides the part check boxes below no_of_parts with their flags.
void show_part_boxes(bool shown) {
  for (int i = 0; i < 3; ++i) {
    const bool visible = shown && i < mrz::no_of_parts;
    SetCtrlAttribute(main_panel, test_part[i].control, uir::kAttrVisible, visible ? 1 : 0);
    SetCtrlVal(main_panel, test_part[i].control, test_part[i].enabled);
  }
}

// The person confirms that module i, which another program uses (or a
// program that has ended left claimed), is taken over.
bool confirm_take_over(int i) {
  char question[200];
  if (mod_info[i].in_use == MRZ_IN_USE_ENDED_PROGRAM)
    std::snprintf(question, sizeof question,
                  "Module M%d is held by a program that has ended (its card may still be scanning).\n"
                  "Take it over for the hardware test?",
                  i + 1);
  else
    std::snprintf(question, sizeof question,
                  "Module M%d is used by another program.\nTake it over for the hardware test?", i + 1);
  return ConfirmPopup("Module in use", question) == 1;
}

void select_module(int i) {
  const int selector = module_selector(i);
  if (i == act_mod) {
    SetCtrlVal(module_panel, selector, 1);
    return;
  }
  int on = 0;
  GetCtrlVal(module_panel, selector, &on);
  if (on == 0) return;
  if (mod_info[i].in_use < 0 && !confirm_take_over(i)) {
    SetCtrlVal(module_panel, selector, 0);
    return;
  }
  const short prev = act_mod;
  if (prev >= 0) {
    in_use[prev] = 0;
    mod_active[prev] = 0;
    scanner.set_in_use_bit(prev, 0);
  }
  in_use[i] = 1;
  mod_active[i] = 1;
  if (mod_info[i].in_use <= 0) scanner.set_mode(current_mode, 1, in_use);

  read_module_records();
  if (mod_info[i].in_use <= 0) {
    // The module cannot be taken: back to the previous one.
    if (prev >= 0) {
      in_use[prev] = 1;
      mod_active[prev] = 1;
    }
    in_use[i] = 0;
    mod_active[i] = 0;
    scanner.set_mode(current_mode, 1, in_use);
    SetCtrlVal(module_panel, selector, 0);
  } else {
    if (prev >= 0) SetCtrlVal(module_panel, module_selector(prev), 0);
    act_mod = static_cast<short>(i);
    in_use[i] = 1;
    mod_active[i] = 1;
  }

  read_module_records();
  refresh_status_lines();
  if (act_mod < 0) return;
  set_title();
  act_part = 0;
  mrz::test_count = 0;
  SetCtrlVal(main_panel, kCycles, 0);
  mrz::standalone = 1;
  int boe = 0;
  GetCtrlVal(main_panel, kBreakOnError, &boe);
  mrz::break_on_error = static_cast<int16_t>(boe);
  mrz::no_of_parts = static_cast<uint16_t>(test_speed ? 3 : 2);
  int selection = 0;
  GetCtrlVal(main_panel, kPartSelection, &selection);
  if (selection) show_part_boxes(true);
}

int value_of(int panel, int control) {
  int v = 0;
  GetCtrlVal(panel, control, &v);
  return v;
}

int dimmed(int control) {
  int d = 0;
  GetCtrlAttribute(main_panel, control, uir::kAttrDimmed, &d);
  return d;
}

}  // namespace

int module_selector(int i) { return 2 + i; }
int module_status_line(int i) {
  static constexpr int kLines[kModules] = {8, 7, 6, 9};
  return kLines[i];
}

int message_lines() { return lines_shown; }

void disp_mes() { append_message(mrz::message); }

void register_callbacks() {
  uir::RegisterCallback("TestControlCallback", TestControlCallback);
  uir::RegisterCallback("TimerCallback", TimerCallback);
  uir::RegisterCallback("ExitCallback", ExitCallback);
  uir::RegisterCallback("PauseCallback", PauseCallback);
  uir::RegisterCallback("StopCallback", StopCallback);
}

int show_test_panel() {
  register_callbacks();
  // A request to end closes an open question as No.
  uir::SetPopupCloseCheck(&exit_requested);
  SetSleepPolicy(uir::kSleepSome);
  main_panel = LoadPanel(0, kResource, kMainPanelId);
  if (main_panel <= 0) {
    std::fprintf(stderr, "Unable to load the main panel of %s: %s\n", kResource, uir::ErrorText(main_panel));
    main_panel = 0;
    return -1;
  }
  module_panel = LoadPanel(main_panel, kResource, kModulePanelId);
  if (module_panel <= 0) {
    std::fprintf(stderr, "Unable to load the module panel of %s: %s\n", kResource, uir::ErrorText(module_panel));
    close_test_panel();
    return -1;
  }
  lines_shown = 0;
  part_running = false;
  mrz::test_count = 0;
  initialize_test_panel();
  mrz::test_status = TEST_INITIAL;
  mrz::test_exit = 0;
  int r = DisplayPanel(module_panel);
  if (r >= 0) r = DisplayPanel(main_panel);
  if (r < 0) {
    std::fprintf(stderr, "Unable to display the test panel: %s\n", uir::ErrorText(r));
    close_test_panel();
    return -1;
  }
  return 0;
}

void close_test_panel() {
  if (main_panel > 0) DiscardPanel(main_panel);
  main_panel = 0;
  module_panel = 0;
}

int manage_test_panel() {
  if (show_test_panel() != 0) return -1;
  RunUserInterface();
  close_test_panel();
  return 0;
}

void initialize_test_panel() {
  text[0] = '\0';
  act_mod = -1;
  SetCtrlAttribute(main_panel, kSpeedPart, uir::kAttrVisible, 0);

  int present = 0;
  read_module_records();
  for (int i = 0; i < kModules; ++i) present += mod_info[i].module_type != -1;

  bool first_pass = true;
  int seen = 0;
  for (int i = 0; i < kModules; ++i) {
    in_use[i] = 0;
    mod_active[i] = 0;
    scanner.get_module_info(static_cast<short>(i), &mod_info[i]);
    const int selector = module_selector(i);
    if (mod_info[i].module_type == -1) {
      std::snprintf(text, sizeof text, "M%d -  Not found", i + 1);
      SetCtrlAttribute(module_panel, module_status_line(i), uir::kAttrTextColor, uir::kColorBlack);
      SetCtrlVal(module_panel, module_status_line(i), text);
      SetCtrlAttribute(module_panel, selector, uir::kAttrCtrlMode, uir::kModeIndicator);
      SetCtrlVal(module_panel, selector, 0);
      continue;
    }
    ++seen;
    SetCtrlAttribute(module_panel, selector, uir::kAttrCtrlMode, uir::kModeOperable);
    if (act_mod == -1) {
      // No module of this process found before the last present one: the
      // panel claims that one, unless another program holds it.
      if (seen == present && first_pass && mod_info[i].in_use == 0 && mod_info[i].init_status != MRZ_INIT_NOT_DONE) {
        in_use[i] = 1;
        mod_active[i] = 1;
        scanner.set_mode(current_mode, 1, in_use);
        mrz::standalone = 1;
        mrz::break_on_error = 1;
        first_pass = false;
        seen = 0;
        i = -1;  // once more from M1
        continue;
      }
      if (mod_info[i].in_use > 0) {
        act_mod = static_cast<short>(i);
        SetCtrlVal(module_panel, selector, 1);
      }
    }
    show_module_status(i);
  }

  if (act_mod >= 0) {
    in_use[act_mod] = 1;
    mod_active[act_mod] = 1;
  }
  set_title();

  bool start_dimmed = true;
  if (simulation())
    start_dimmed = test_speed == 0;
  else
    start_dimmed = act_mod < 0;
  set_dimmed(main_panel, kStart, start_dimmed);

  SetCtrlVal(main_panel, kBreakOnError, static_cast<int>(mrz::break_on_error));
  set_dimmed(main_panel, kPause, true);
  set_dimmed(main_panel, kStop, true);
  SetCtrlVal(main_panel, kCycles, mrz::test_count);
  mrz::message[0] = '\0';

  if (test_speed) {
    mrz::no_of_parts = 3;
    if (speed_test_only) repeat = 1;
  } else {
    mrz::no_of_parts = 2;
    speed_test_only = 0;
  }
  SetCtrlVal(main_panel, kRepeat, repeat);
  SetCtrlVal(main_panel, kPartSelection, speed_test_only);
  for (int i = 0; i < mrz::no_of_parts; ++i) {
    SetCtrlAttribute(main_panel, test_part[i].control, uir::kAttrVisible, speed_test_only ? 1 : 0);
    test_part[i].enabled = (i < 2) == (speed_test_only == 0) ? 1 : 0;
    SetCtrlVal(main_panel, test_part[i].control, test_part[i].enabled);
  }
}

int TestControlCallback(int panel, int control, int event, void*, int, int) {
  if (event != uir::kEventCommit) return 0;
  if (panel == module_panel) {
    const int i = selector_module(control);
    if (i >= 0) select_module(i);
    return 0;
  }
  switch (control) {
    case kPartSelection:
      if (value_of(main_panel, kPartSelection) == 0) {
        test_part[0].enabled = 1;
        test_part[1].enabled = 1;
        test_part[2].enabled = 0;
        show_part_boxes(false);
      } else {
        show_part_boxes(true);
      }
      break;
    case kRepeat:
      repeat = value_of(main_panel, kRepeat);
      break;
    case kBreakOnError:
      mrz::break_on_error = static_cast<int16_t>(value_of(main_panel, kBreakOnError));
      break;
    case kStart:
      show_running();
      SetCtrlAttribute(main_panel, kStart, uir::kAttrLabelText, kContinueLabel);
      set_status(TEST_RUNNING);
      break;
    case kRegisterPart:
    case kMemoryPart:
    case kSpeedPart:
      test_part[control - kRegisterPart].enabled = value_of(main_panel, control);
      break;
    default:
      break;
  }
  return 0;
}

int set_status(int new_status) {
  if (new_status == TEST_STOPPED || new_status == TEST_PAUSED || new_status == TEST_IDLE) {
    mrz::test_status = new_status;
    return 1;
  }
  if (new_status != TEST_RUNNING) return 1;
  if (part_running) return 0;  // never a part inside another
  switch (mrz::test_status) {
    case TEST_STOPPED:
    case TEST_INITIAL:
      act_part = 0;
      mrz::bank_count = 0;
      mrz::curve_count = 0;
      mrz::adr_count = 0;
      mrz::was_err = 0;
      mrz::reg_count = 0;
      mrz::pat_count = 0;
      break;
    case TEST_RUNNING:
      mrz::reg_count = 0;
      mrz::pat_count = 0;
      break;
    case TEST_IDLE:
      // A fresh start after Stop or a finished cycle: the register and memory
      // tests begin at their start (the memory counters were reset on the
      // way to idle).
      mrz::reg_count = 0;
      mrz::pat_count = 0;
      break;
    case TEST_PAUSED:
      break;  // a failed or interrupted part is resumed
    default:
      return 0;
  }
  mrz::test_status = TEST_RUNNING;
  mrz::test_exit = 0;

  if (act_part >= 0 && act_part < 3 && test_part[act_part].enabled) {
    mrz::message[0] = '\0';
    part_running = true;
    const short r = scanner.execute_test_part(act_mod, static_cast<short>(act_part));
    part_running = false;
    if (r < 0) {
      mrz::test_status = TEST_ERROR;
      return 1;
    }
    // Without break on error a failing register or memory test passes on;
    // its last mismatch is shown all the same.
    if (act_part != mrz::PART_SPEEDTEST && mrz::message[0] != '\0' && mrz::test_exit == 0) disp_mes();
    if (mrz::test_exit != 0) return 1;
  }
  act_part += 1;
  if (act_part >= mrz::no_of_parts) {
    act_part = 0;
    mrz::test_count += 1;
    SetCtrlVal(main_panel, kCycles, mrz::test_count);
    if (!repeat) {
      mrz::test_status = TEST_STOPPED;
      return 1;
    }
  }
  next_cycle = 1;
  return 1;
}

int TimerCallback(int panel, int control, int, void*, int, int) {
  if (exit_requested()) {
    ExitCallback(panel, control, uir::kEventCommit, nullptr, 0, 0);
    return 1;
  }
  switch (mrz::test_status) {
    case TEST_STOPPED:
      if (part_running || dimmed(kStop)) break;
      set_dimmed(main_panel, kStart, false);
      SetCtrlAttribute(main_panel, kStart, uir::kAttrLabelText, kStartLabel);
      set_dimmed(main_panel, kPause, true);
      set_dimmed(main_panel, kStop, true);
      dim_selectors(false);
      if (mrz::was_err) append_message("\n");
      mrz::bank_count = 0;
      mrz::curve_count = 0;
      mrz::adr_count = 0;
      mrz::was_err = 0;
      act_part = 0;
      set_status(TEST_IDLE);
      break;
    case TEST_RUNNING:
      show_running();
      if (next_cycle && !part_running) {
        next_cycle = 0;
        set_status(TEST_RUNNING);
      }
      break;
    case TEST_PAUSED:
      if (part_running || dimmed(kPause)) break;
      set_dimmed(main_panel, kStart, false);
      SetCtrlAttribute(main_panel, kStart, uir::kAttrLabelText, kContinueLabel);
      set_dimmed(main_panel, kPause, true);
      set_dimmed(main_panel, kStop, false);
      SetActiveCtrl(main_panel, kStart);
      break;
    case TEST_ERROR:
      if (part_running) break;
      disp_mes();
      set_status(TEST_PAUSED);
      break;
    default:
      break;
  }
  return 1;
}

// Pause, Stop and Exit: a running part sees test_exit when it lets the panel
// run and returns at once; no further part is requested.
void end_running_part() {
  mrz::test_exit = 1;
  next_cycle = 0;
}

int PauseCallback(int, int, int event, void*, int, int) {
  if (event != uir::kEventCommit) return 0;
  end_running_part();
  set_status(TEST_PAUSED);
  return 0;
}

int StopCallback(int, int, int event, void*, int, int) {
  if (event != uir::kEventCommit) return 0;
  end_running_part();
  set_status(TEST_STOPPED);
  return 0;
}

int ExitCallback(int, int, int event, void*, int, int) {
  if (event != uir::kEventCommit) return 0;
  end_running_part();
  if (act_mod >= 0) scanner.set_in_use_bit(act_mod, 0);
  QuitUserInterface(0);
  return 0;
}

}  // namespace testpanel

// The hardware test program: start-up (options, the initialisation file, the
// library's interactive start) and its panel, which lists the four modules
// and runs the card self tests of the chosen one, one part per timer tick.
//
// The program shares the test state of the library (scanner/self_test_state.h)
// by name. It reaches the library through `scanner`, a table of the library
// calls it makes, so that tests can drive the panel against a scripted
// scanner; the program itself uses the library's own functions.
#pragma once

#include <cstddef>
#include <string>

#include "mrz400.h"
#include "scanner/self_test_state.h"

namespace testpanel {

// ---- The library calls the program makes -----------------------------------

struct ScannerCalls {
  short (*test_hardware)(short mod_no, short all, short test_standalone);
  short (*execute_test_part)(short mod_no, short part);
  short (*get_module_info)(short mod_no, MRZModInfo* mod_info);
  short (*get_mode)();
  short (*set_mode)(short mode, short force_use, int* in_use);
  void (*set_in_use_bit)(short mod_no, short val);
  short (*get_version)(short mod_no, unsigned short* version);
  void (*cleanup)();
};

// The library's functions.
ScannerCalls library_scanner();
// What the program calls; the library's functions unless a test replaced them.
extern ScannerCalls scanner;

// ---- Program globals ---------------------------------------------------------

inline constexpr int kModules = 4;
inline constexpr std::size_t kModuleTypeTextSize = 14;
inline constexpr const char* kProgramVersion = "v.1.90";

extern int test_speed;       // -qw: the speed test is a third part
extern int speed_test_only;  // -sp: only the speed test, repeated (with -qw)
extern int repeat;           // repeat the test cycle
extern int next_cycle;       // the timer runs the next part when set
extern short current_mode;   // library mode after start-up (0 hardware, 120 simulation)
extern MRZModInfo mod_info[kModules];
extern int in_use[kModules];      // modules requested from MRZ_set_mode
extern int mod_active[kModules];  // modules the panel marks active
extern char module_type_txt[kModules][kModuleTypeTextSize];

// ---- Panel globals -----------------------------------------------------------

struct TestPart {
  int enabled;
  int control;  // its check box on the main panel
};
extern TestPart test_part[3];
extern short act_mod;   // module under test, -1 none
extern int act_part;    // next part to run
extern char text[128];  // status-line and title buffer
extern int main_panel;
extern int module_panel;

// Controls of the main panel.
enum MainControl : int {
  kPartSelection = 6,
  kRepeat = 7,
  kBreakOnError = 8,
  kMessages = 9,
  kStart = 10,
  kPause = 11,
  kStop = 12,
  kRegisterPart = 14,
  kMemoryPart = 15,
  kSpeedPart = 16,
  kCycles = 17,
};
// Selector and status line of module i on the module panel.
int module_selector(int i);
int module_status_line(int i);

// Most lines the message box holds; the oldest give way to new ones.
inline constexpr int kMaxMessageLines = 1000;

// ---- Start-up ----------------------------------------------------------------

// The program: start values, options, the initialisation file, the library's
// interactive start, the panel until the user exits, and the release of the
// cards. 0 after the panel closed; -1 when the program directory or the
// initialisation file cannot be found, or the panel cannot be shown.
int test_program_main(int argc, char* argv[]);

// The start values of the program and test-state globals.
void set_start_values();

// Reads the options into test_speed and speed_test_only; `ini_file` becomes
// the path of the -f file as it is to be used ("" when none was given).
// program_dir ends with a separator.
void read_options(int argc, char* argv[], const std::string& program_dir, std::string& ini_file);

// Chooses config_path from the -f file, the data directory in the registry
// and the program directory (ending with a separator). 0, or -1 when the file
// it must check does not exist or the path does not fit (the message is
// printed on the standard output).
int choose_config_path(const std::string& program_dir, const std::string& ini_file);

// Fills entry i of module_type_txt: "M<i+1>  " and, for an MRZ-400 card,
// "MRZ-400".
void get_module_type_txt(int i);
// The version text of a module ("- B3"; "- ??" when it cannot be read);
// `text` holds at least 8 bytes.
void get_version_txt(short mod_no, char* text);
// test_status.
int check_status();

// ---- The panel ---------------------------------------------------------------

// Loads, initialises, displays and runs the panels until the user exits.
// 0, or -1 when a panel cannot be loaded or the main panel not be shown (the
// reason is printed on the standard error output).
int manage_test_panel();
// The first half of it: loads, initialises and displays the panels (0 or -1
// as above); close_test_panel discards them.
int show_test_panel();
void close_test_panel();
void initialize_test_panel();
int set_status(int new_status);
// Appends `message` to the message box.
void disp_mes();
// Lines the message box has taken since the panel was loaded.
int message_lines();

int TestControlCallback(int panel, int control, int event, void* callback_data, int event_data1, int event_data2);
int TimerCallback(int panel, int control, int event, void* callback_data, int event_data1, int event_data2);
int ExitCallback(int panel, int control, int event, void* callback_data, int event_data1, int event_data2);
int PauseCallback(int panel, int control, int event, void* callback_data, int event_data1, int event_data2);
int StopCallback(int panel, int control, int event, void* callback_data, int event_data1, int event_data2);

// Binds the callback names of the panel resource (before loading it).
void register_callbacks();

// ---- Ending on a signal --------------------------------------------------------

// Asks the panel to end as Exit does (the running part stops, the module
// under test is released, the event loop quits) at the next tick of its
// timer; the program then releases its cards. An open question (the take-over
// of a module) closes as answered No. Safe in a signal handler.
void request_exit();
// True once request_exit was called (until clear_exit_request, for tests).
bool exit_requested();
void clear_exit_request();
// Makes SIGTERM, SIGHUP (the terminal closed) and SIGINT call request_exit,
// every time: further signals while the program ends change nothing.
void end_on_signals();

}  // namespace testpanel

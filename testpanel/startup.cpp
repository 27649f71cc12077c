// Start-up of the hardware test program: start values, options, the choice
// of the initialisation file, the library's interactive start and the release
// of the cards at the end; the module and version texts of the status lines.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/fs/fs.h"
#include "platform/runtime/clock.h"
#include "scanner/lifecycle.h"
#include "scanner/self_test.h"
#include "support/paths.h"
#include "support/registry.h"
#include "testpanel/test_program.h"
#include "uir/userint.h"

namespace testpanel {

namespace {

constexpr const char* kIniName = "mrz400.ini";
constexpr const char* kAppName = "MRZ";
constexpr double kFailureWait = 5.0;  // seconds the start-up message stays readable
// Without a display the program ends before it touches a card.
constexpr const char* kNoDisplay =
    "The hardware test program cannot show its window (no display?) and ends; no card was touched.\n"
    "Without a display start it with QT_QPA_PLATFORM=offscreen (it then shows nothing; Ctrl+C ends it),\n"
    "or run testpanel/examples/run, which runs it offscreen through its tests.";
constexpr int kNoDisplayStatus = 255;  // as main's -1 of the other start-up failures

short library_get_mode() { return MRZ_get_mode(); }
void library_cleanup() { mrz::mrz_cleanup(); }

bool file_exists(const std::string& path) { return platform::fs::is_regular_file(path); }

// The data directory of the registry, folded and with its separator; empty
// when the registry holds none.
std::string data_dir_from_registry(int force, int* result) {
  char dir[util::kMaxPath] = "";
  *result = util::find_data_dir(force, kAppName, dir);
  std::string d = dir;
  platform::fs::fold_path_case(d);
  platform::fs::append_separator(d);
  return d;
}

volatile std::sig_atomic_t g_exit_requested = 0;

void on_exit_signal(int) { request_exit(); }

int fail(const char* format, const std::string& path) {
  std::printf(format, path.c_str());
  std::fflush(stdout);
  platform::Delay(kFailureWait);
  return -1;
}

}  // namespace

ScannerCalls library_scanner() {
  return ScannerCalls{&mrz::MRZ_test_hardware, &mrz::MRZ_execute_test_part, &MRZ_get_module_info, &library_get_mode,
                      &MRZ_set_mode,           &mrz::MRZ_set_in_use_bit,    &MRZ_get_version,     &library_cleanup};
}

ScannerCalls scanner = library_scanner();

int test_speed = 0;
int speed_test_only = 0;
int repeat = 0;
int next_cycle = 0;
short current_mode = 0;
MRZModInfo mod_info[kModules] = {};
int in_use[kModules] = {};
int mod_active[kModules] = {};
char module_type_txt[kModules][kModuleTypeTextSize] = {};

void set_start_values() {
  next_cycle = 0;
  repeat = 0;
  mrz::break_on_error = 1;
  mrz::test_exit = 0;
  test_speed = 0;
  mrz::no_of_parts = 2;
  speed_test_only = 0;
  mrz::config_path[0] = '\0';
  for (int i = 0; i < kModules; ++i) in_use[i] = 0;
}

void read_options(int argc, char* argv[], const std::string& program_dir, std::string& ini_file) {
  ini_file.clear();
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (a == nullptr || a[0] != '-') continue;
    if (a[1] == 'f' || a[1] == 'F') {
      std::string name(a + 2);
      name = name.substr(0, name.find(' '));
      if (name.empty()) continue;
      const int flags = util::fnsplit(name.c_str(), nullptr, nullptr, nullptr, nullptr);
      if ((flags & (util::kSplitDrive | util::kSplitDirectory)) == 0) name = program_dir + name;
      if ((flags & util::kSplitExtension) == 0) name += ".ini";
      ini_file = name;
    } else if ((a[1] == 'q' || a[1] == 'Q') && (a[2] == 'w' || a[2] == 'W')) {
      test_speed = 1;
    } else if (a[1] == 's' && a[2] == 'p') {
      speed_test_only = 1;
    }
  }
}

int choose_config_path(const std::string& program_dir, const std::string& ini_file) {
  int r = 0;
  std::string data_dir = data_dir_from_registry(0, &r);
  if (data_dir.empty()) data_dir = program_dir;

  std::string path;
  bool check = true;
  if (r < util::kDataDirMachineNotCopied && ini_file.empty()) {
    path = program_dir + kIniName;
  } else if (!ini_file.empty()) {
    path = ini_file;
  } else {
    path = data_dir + kIniName;
    if (file_exists(path)) check = false;
    if (check && r == util::kDataDirDiffer) {
      // The user's and the machine's value differ: the machine's wins and is
      // copied to the user.
      const std::string machine = data_dir_from_registry(2, &r);
      if (!machine.empty()) data_dir = machine;
      path = data_dir + kIniName;
      if (file_exists(path)) check = false;
    }
    if (check) {
      if (data_dir == program_dir)
        check = false;
      else
        path = program_dir + kIniName;
    }
  }
  if (path.size() >= mrz::kConfigPathSize) return fail("Path of the initialisation file is too long: %s\n", path);
  if (check && !file_exists(path)) return fail("File %s does not exist\n", path);
  std::memcpy(mrz::config_path, path.c_str(), path.size() + 1);
  return 0;
}

int test_program_main(int argc, char* argv[]) {
  set_start_values();
  char dir[util::kMaxPath] = "";
  if (platform::fs::GetProjectDir(dir, sizeof dir) != 0) {
    std::printf("Unable to obtain project path\n");
    std::fflush(stdout);
    platform::Delay(kFailureWait);
    return -1;
  }
  std::string program_dir = dir;
  platform::fs::fold_path_case(program_dir);
  platform::fs::append_separator(program_dir);

  std::string ini_file;
  read_options(argc, argv, program_dir, ini_file);
  if (choose_config_path(program_dir, ini_file) != 0) return -1;

  // The window must be able to open before a card is claimed: a program
  // that cannot show it ends here, its cards untouched.
  uir::StartUserInterface(kNoDisplay, kNoDisplayStatus);

  // Interactive start: MRZ_init on config_path; failures show in the
  // module status lines.
  scanner.test_hardware(0, 0, 1);
  current_mode = scanner.get_mode();
  for (int i = 0; i < kModules; ++i) {
    scanner.get_module_info(static_cast<short>(i), &mod_info[i]);
    if (mod_info[i].init_status != MRZ_INIT_NOT_DONE) {
      in_use[i] = 1;
      mod_active[i] = 1;
    }
  }
  scanner.set_mode(current_mode, 0, in_use);

  const int shown = manage_test_panel();
  scanner.cleanup();
  return shown == 0 ? 0 : -1;
}

void get_module_type_txt(int i) {
  if (i < 0 || i >= kModules) return;
  std::snprintf(module_type_txt[i], kModuleTypeTextSize, "M%d  ", i + 1);
  if (mod_info[i].module_type == MRZ_MODULE_TYPE)
    std::strncat(module_type_txt[i], "MRZ-400", kModuleTypeTextSize - std::strlen(module_type_txt[i]) - 1);
}

void get_version_txt(short mod_no, char* text) {
  unsigned short v = 0;
  const short r = scanner.get_version(mod_no, &v);
  if (r >= 0 && v != 0xFFFF)
    std::snprintf(text, 8, "- %c%x", static_cast<char>(0x40 | ((v >> 8) & 0x0F)), v & 0xFFu);
  else
    std::snprintf(text, 8, "- ??");
}

int check_status() { return mrz::test_status; }

void request_exit() { g_exit_requested = 1; }

bool exit_requested() { return g_exit_requested != 0; }

void clear_exit_request() { g_exit_requested = 0; }

void end_on_signals() {
  struct sigaction action {};
  action.sa_handler = on_exit_signal;
  sigemptyset(&action.sa_mask);
  // The handler stays: a further signal while the program ends only asks
  // again, so the release of the cards is never cut short (SIGKILL remains
  // for a program that hangs). Calls it interrupts go on.
  action.sa_flags = SA_RESTART;
  for (const int signal : {SIGTERM, SIGHUP, SIGINT}) sigaction(signal, &action, nullptr);
}

}  // namespace testpanel

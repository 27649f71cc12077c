// A host program for the process tests: loads the shared library with dlopen
// (its attach scans the cards) and runs one command a line from stdin,
// answering each with one line on stdout.
//
//   init PATH|-            MRZ_init (- for no file)      -> result
//   info M                 MRZ_get_module_info            -> type in_use init base serial
//   active M               MRZ_test_if_active             -> result
//   setmode MODE FORCE a b c d                            -> result
//   version M              MRZ_get_version                -> result version
//   mode                   MRZ_get_mode                   -> mode
//   close                  MRZ_close                      -> result
//   fork                   a child that ends with exit(0) -> child status
//   child C1;C2;...        a forked child runs the commands and ends with exit(0)
//                                    -> its answers joined by '|', then its status
//   childbg C1;C2;...      the same without waiting          -> started
//   childwait              waits for that child  -> its answers joined by '|' and its status
//   grandchild C1,C2,...   as "child", the commands separated by ',' (for use in a child's list)
//   childfile OUT C1;C2;...  a forked child runs the commands and ends with exit(0); its
//                          answers joined by '|' appear in the file OUT (whole, by a
//                          rename) once the library's exit handlers have run
//                                                  -> the child's process id, at once
//   waitfile PATH          waits until PATH exists                -> ok
//   waitchild PID          waits for the end of a child of "childfile" -> its status
//   call NAME M            the exported function NAME (a cdecl, stdcall or LabVIEW call that
//                          takes a module number) on module M with fixed arguments
//                                                  -> its result (and what it gave back)
//   pid                    the process id
//   buswaits               the waits for a card's bus lock the library began so far
//   initstatus M           MRZ_get_init_status            -> result status
//   param M ID             MRZ_get_parameter              -> result value
//   adjust M FROM          MRZ_get_adjust_parameters      -> result, then the calibration
//   saveadjust M K         MRZ_set_adjust_parameters with calibration K (0 or 1) saved in
//                          the user block                  -> result
//   tqnwrite M K           TQN_write_eeprom_data with identification K -> result
//   tqnget M               TQN_get_eeprom_data            -> result serial spare
//   tqnstatus M            TQN_get_init_status            -> result status
//   tqnversion M           TQN_get_version                -> result version
//   start M / stop M       MRZ_start_scan / MRZ_stop_scan -> result
//   park M                 MRZ_park_beam (centre)         -> result
//   saves M WHAT           saves calibration K and (WHAT "both") box identification K,
//                          K = 0, 1, 0, ..., until a line arrives on stdin (WHAT "card"
//                          only calibrations, "box" only box identifications)
//                                                  -> saves failed last-K, then the line is read
//   exit                   ends the process normally (the library releases its cards)
#include <dlfcn.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <utility>

#include "mrz400.h"
#include "tests/scanner/bus_waits.h"

namespace {

void* g_library = nullptr;

template <typename F>
F function(const char* name) {
  void* f = dlsym(g_library, name);
  if (f == nullptr) {
    std::fprintf(stderr, "missing %s\n", name);
    std::exit(3);
  }
  return reinterpret_cast<F>(f);
}

// Calibration K: values that survive the text of the EEPROM block, neither
// of them the built-in one.
MRZadjust calibration(int k) {
  MRZadjust a{};
  a.min_line_zoom1 = k == 0 ? 0.0027 : 0.0031;
  a.min_line_limit = k == 0 ? 0.0006 : 0.0005;
  a.max_line_time = k == 0 ? 100.0 : 12.5;
  a.flyback_zoom1 = k == 0 ? 0.00088 : 0.00091;
  a.flyback_limit = k == 0 ? 0.00016 : 0.00017;
  a.delay_exponent = k == 0 ? 1.25 : 1.35;
  a.delay_constant = static_cast<uint16_t>(k == 0 ? 140 : 245);
  a.dac_step = static_cast<uint16_t>(k == 0 ? 4 : 3);
  a.spare_word = 1;
  a.max_zoom = static_cast<int16_t>(k == 0 ? 16 : 24);
  return a;
}

// Box identification K.
TQN_EEP_Data box_identification(int k) {
  TQN_EEP_Data d{};
  std::snprintf(d.box_type, sizeof d.box_type, "TQN-UNIT-77");
  std::snprintf(d.serial_no, sizeof d.serial_no, "B3000%d", k);
  std::snprintf(d.date, sizeof d.date, k == 0 ? "18.03.2010" : "02.11.2023");
  d.setup[0] = 0x00;
  d.setup[1] = 0x82;
  std::snprintf(d.spare, sizeof d.spare, k == 0 ? "spare" : "other spare");
  return d;
}

constexpr unsigned short kWriteEnable = 0x5157;

bool line_waiting() {
  pollfd p{0, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

template <typename... T>
std::string words(T... values) {
  std::ostringstream out;
  ((out << values << ' '), ...);
  std::string s = out.str();
  s.pop_back();
  return s;
}

// The exported calls that take a module number, for "call": each with
// arguments that read, or change what a caller may change (a scan, the
// parameters, the calibration, the EEPROM texts with the write-enable word).
using ModuleCall = std::function<std::string(short)>;
std::map<std::string, ModuleCall> g_calls;

// The cdecl function prefix+name and its stdcall twin, both called by body.
template <typename Cdecl, typename Stdcall, typename Body>
void add_pair(const char* family, const char* name, Body body) {
  const std::string n = name;
  const std::string cdecl = std::string(family) + "_" + n, twin = std::string(family) + "std_" + n;
  g_calls[cdecl] = [f = function<Cdecl>(cdecl.c_str()), body](short m) { return body(f, m); };
  g_calls[twin] = [f = function<Stdcall>(twin.c_str()), body](short m) { return body(f, m); };
}

template <typename F, typename Body>
void add_one(const char* name, Body body) {
  g_calls[name] = [f = function<F>(name), body](short m) { return body(f, m); };
}

#define MRZ_PAIR(name, ...) add_pair<decltype(&MRZ_##name), decltype(&MRZstd_##name)>("MRZ", #name, __VA_ARGS__)
#define TQN_PAIR(name, ...) add_pair<decltype(&TQN_##name), decltype(&TQNstd_##name)>("TQN", #name, __VA_ARGS__)
#define ONE(name, ...) add_one<decltype(&name)>(#name, __VA_ARGS__)

// A call with one record, zeroed and then filled by `fill`; its result.
template <typename Record>
auto on_record(void (*fill)(Record&) = nullptr) {
  return [fill](auto f, short m) {
    Record d{};
    if (fill != nullptr) fill(d);
    return std::to_string(f(m, &d));
  };
}

void parameter_record(MRZdata& d) {
  d.FRAME_SIZE = 5;
  d.LASERS_ACTIVE = 3;
  d.MULTIPLEX = 20000;
  d.FRAME_COUNTER = 1;
  d.ZOOM_FACTOR = 2;
  d.RECT_ZOOM_X = d.RECT_ZOOM_Y = 1;
}

void defines_record(MRZ_EEP_Def& d) {
  std::snprintf(d.define1, sizeof d.define1, "child");
  std::snprintf(d.define2, sizeof d.define2, "define");
}

void box_word(TQNdata& t) { t = TQNdata{0x00, 0x82}; }

void make_calls() {
  auto result = [](auto f, short m) { return std::to_string(f(m)); };
  MRZ_PAIR(test_if_active, result);
  MRZ_PAIR(get_init_status, [](auto f, short m) {
    short s = 99;
    const short r = f(m, &s);
    return words(r, s);
  });
  MRZ_PAIR(get_module_info, [](auto f, short m) {
    MRZModInfo i{};
    const short r = f(m, &i);
    return words(r, i.module_type, i.in_use, i.init_status);
  });
  ONE(MRZ_LV_get_module_info, [](auto f, short m) {
    MRZ_LV_ModInfo i{};
    const short r = f(m, &i);
    return words(r, i.module_type, i.in_use, i.init_status);
  });
  MRZ_PAIR(get_version, [](auto f, short m) {
    unsigned short v = 0;
    const short r = f(m, &v);
    return words(r, v);
  });
  MRZ_PAIR(get_adjust_parameters, [](auto f, short m) {
    MRZadjust a{};
    return std::to_string(f(m, &a, short{MRZ_ADJUST_USER_EEPROM}));
  });
  MRZ_PAIR(set_adjust_parameters, [](auto f, short m) {
    MRZadjust a = calibration(1);
    return std::to_string(f(m, &a, short{1}));
  });
  MRZ_PAIR(set_parameters, on_record<MRZdata>(&parameter_record));
  MRZ_PAIR(get_parameters, on_record<MRZdata>());
  MRZ_PAIR(get_parameter, [](auto f, short m) {
    float v = 0;
    return std::to_string(f(m, short{MRZ_ZOOM_FACTOR}, &v));
  });
  MRZ_PAIR(set_parameter, [](auto f, short m) { return std::to_string(f(m, short{MRZ_LASERS_ACTIVE}, 3.0f)); });
  MRZ_PAIR(get_eeprom_data, on_record<MRZ_EEP_Data>());
  MRZ_PAIR(write_eeprom_data, [](auto f, short m) {
    MRZ_EEP_Data d{};
    std::snprintf(d.module_type, sizeof d.module_type, "MRZ-400");
    std::snprintf(d.serial_no, sizeof d.serial_no, "9999");
    std::snprintf(d.date, sizeof d.date, "01.01.2024");
    return std::to_string(f(m, kWriteEnable, &d));
  });
  MRZ_PAIR(get_eeprom_defines, on_record<MRZ_EEP_Def>());
  MRZ_PAIR(write_eeprom_defines, on_record<MRZ_EEP_Def>(&defines_record));
  ONE(MRZ_LV_get_eeprom_data, on_record<MRZ_LV_EEP_Data>());
  MRZ_PAIR(prepare_scan_curve, result);
  MRZ_PAIR(start_scan, result);
  MRZ_PAIR(stop_scan, result);
  MRZ_PAIR(test_state, [](auto f, short m) {
    short s = 0;
    return std::to_string(f(m, &s, short{1}));
  });
  MRZ_PAIR(park_beam, [](auto f, short m) {
    return std::to_string(f(m, short{1}, short{1}, static_cast<float*>(nullptr), static_cast<float*>(nullptr)));
  });
  MRZ_PAIR(get_scan_info, on_record<MRZScanInfo>());
  TQN_PAIR(init, result);
  TQN_PAIR(set_parameters, on_record<TQNdata>(&box_word));
  TQN_PAIR(get_version, on_record<unsigned char>());
  TQN_PAIR(get_init_status, on_record<short>());
  TQN_PAIR(read_status, on_record<unsigned short>());
  TQN_PAIR(get_parameters, [](auto f, short m) {
    TQNdata t{};
    return std::to_string(f(m, short{1}, &t));
  });
  TQN_PAIR(get_eeprom_data, on_record<TQN_EEP_Data>());
  TQN_PAIR(write_eeprom_data, [](auto f, short m) {
    TQN_EEP_Data d = box_identification(1);
    return std::to_string(f(m, kWriteEnable, &d));
  });
  ONE(TQN_LV_get_eeprom_data, on_record<TQN_LV_EEP_Data>());
  ONE(TQN_LV_get_eeprom_setup, on_record<TQN_LV_EEP_Setup>());
}

// The answer file of a "childfile" child: written aside, and put in place by
// an exit handler registered before the library is loaded, so that it runs
// after the library's own (the release of the cards).
std::string g_answer_file;

void put_answer_file() {
  if (!g_answer_file.empty()) std::rename((g_answer_file + ".part").c_str(), g_answer_file.c_str());
}

// Answers joined by '|' on one line.
std::string joined(const std::string& answers) {
  std::string j = answers;
  if (!j.empty() && j.back() == '\n') j.pop_back();
  for (char& c : j)
    if (c == '\n') c = '|';
  return j;
}

// The line of answers a child sends (closing the stream) and its exit
// status once it has ended ("-" and -1 for none).
std::pair<std::string, int> answers_of(FILE* answers, pid_t child) {
  char text[8192] = "-";
  if (answers == nullptr || std::fgets(text, sizeof text, answers) == nullptr) std::snprintf(text, sizeof text, "-");
  if (answers != nullptr) std::fclose(answers);
  text[std::strcspn(text, "\n")] = '\0';
  int status = -1;
  if (child > 0) waitpid(child, &status, 0);
  return {text, status};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: mrz_client LIBRARY\n");
    return 2;
  }
  std::atexit(put_answer_file);
  g_library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (g_library == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  auto init = function<short (*)(char*)>("MRZ_init");
  auto module_info = function<short (*)(short, MRZModInfo*)>("MRZ_get_module_info");
  auto test_if_active = function<short (*)(short)>("MRZ_test_if_active");
  auto set_mode = function<short (*)(short, short, int*)>("MRZ_set_mode");
  auto get_version = function<short (*)(short, unsigned short*)>("MRZ_get_version");
  auto close = function<short (*)()>("MRZ_close");
  auto get_mode = function<short (*)()>("MRZ_get_mode");
  auto get_init_status = function<short (*)(short, short*)>("MRZ_get_init_status");
  auto get_parameter = function<short (*)(short, short, float*)>("MRZ_get_parameter");
  auto get_adjust = function<short (*)(short, MRZadjust*, short)>("MRZ_get_adjust_parameters");
  auto set_adjust = function<short (*)(short, MRZadjust*, short)>("MRZ_set_adjust_parameters");
  auto tqn_write = function<short (*)(short, unsigned short, TQN_EEP_Data*)>("TQN_write_eeprom_data");
  auto tqn_get = function<short (*)(short, TQN_EEP_Data*)>("TQN_get_eeprom_data");
  auto tqn_status = function<short (*)(short, short*)>("TQN_get_init_status");
  auto tqn_version = function<short (*)(short, unsigned char*)>("TQN_get_version");
  auto start_scan = function<short (*)(short)>("MRZ_start_scan");
  auto stop_scan = function<short (*)(short)>("MRZ_stop_scan");
  auto park_beam = function<short (*)(short, short, short, float*, float*)>("MRZ_park_beam");
  make_calls();

  pid_t background = 0;                // the child of "childbg"
  FILE* background_answers = nullptr;  // its answers
  // Runs the commands of `input`, answering on `out`; 0 at "exit".
  std::function<int(std::istream&, std::ostream&)> serve = [&](std::istream& input, std::ostream& out) -> int {
    std::string line;
    while (std::getline(input, line)) {
      std::istringstream in(line);
      std::string command;
      in >> command;
      if (command.empty()) continue;  // a blank line (an empty command list of "child")
      if (command == "init") {
        std::string path;
        in >> path;
        out << init(path == "-" ? nullptr : path.data()) << std::endl;
      } else if (command == "info") {
        short m = 0;
        in >> m;
        MRZModInfo i{};
        const short r = module_info(m, &i);
        out << r << ' ' << i.module_type << ' ' << i.in_use << ' ' << i.init_status << ' ' << i.base_adr << ' '
            << (i.serial_no[0] != '\0' ? i.serial_no : "-") << std::endl;
      } else if (command == "active") {
        short m = 0;
        in >> m;
        out << test_if_active(m) << std::endl;
      } else if (command == "setmode") {
        short mode = 0, force = 0;
        int want[4] = {};
        in >> mode >> force >> want[0] >> want[1] >> want[2] >> want[3];
        out << set_mode(mode, force, want) << std::endl;
      } else if (command == "version") {
        short m = 0;
        in >> m;
        unsigned short v = 0;
        const short r = get_version(m, &v);
        out << r << ' ' << v << std::endl;
      } else if (command == "mode") {
        out << get_mode() << std::endl;
      } else if (command == "close") {
        out << close() << std::endl;
      } else if (command == "fork") {
        out.flush();
        const pid_t child = fork();
        if (child == 0) std::exit(0);
        int status = -1;
        waitpid(child, &status, 0);
        out << status << std::endl;
      } else if (command == "buswaits") {
        out << mrz_test::bus_waits() << std::endl;
      } else if (command == "pid") {
        out << getpid() << std::endl;
      } else if (command == "initstatus" || command == "tqnstatus") {
        short m = 0, status = 99;
        in >> m;
        const short r = command == "initstatus" ? get_init_status(m, &status) : tqn_status(m, &status);
        out << r << ' ' << status << std::endl;
      } else if (command == "param") {
        short m = 0, id = 0;
        in >> m >> id;
        float v = 0;
        const short r = get_parameter(m, id, &v);
        out << r << ' ' << v << std::endl;
      } else if (command == "adjust") {
        short m = 0, from = 0;
        in >> m >> from;
        MRZadjust a{};
        const short r = get_adjust(m, &a, from);
        char text[256];
        std::snprintf(text, sizeof text, "%d %.9g %.9g %.9g %.9g %.9g %.9g %u %u %d", r, a.min_line_zoom1,
                      a.min_line_limit, a.max_line_time, a.flyback_zoom1, a.flyback_limit, a.delay_exponent,
                      a.delay_constant, a.dac_step, a.max_zoom);
        out << text << std::endl;
      } else if (command == "saveadjust") {
        short m = 0;
        int k = 0;
        in >> m >> k;
        MRZadjust a = calibration(k);
        out << set_adjust(m, &a, 1) << std::endl;
      } else if (command == "tqnwrite") {
        short m = 0;
        int k = 0;
        in >> m >> k;
        TQN_EEP_Data d = box_identification(k);
        out << tqn_write(m, kWriteEnable, &d) << std::endl;
      } else if (command == "tqnget") {
        short m = 0;
        in >> m;
        TQN_EEP_Data d{};
        const short r = tqn_get(m, &d);
        d.serial_no[15] = d.spare[13] = '\0';
        out << r << ' ' << (d.serial_no[0] != '\0' ? d.serial_no : "-") << ' ' << (d.spare[0] != '\0' ? d.spare : "-")
            << std::endl;
      } else if (command == "tqnversion") {
        short m = 0;
        in >> m;
        unsigned char v = 0;
        const short r = tqn_version(m, &v);
        out << r << ' ' << static_cast<int>(v) << std::endl;
      } else if (command == "start" || command == "stop" || command == "park") {
        short m = 0;
        in >> m;
        const short r = command == "start"  ? start_scan(m)
                        : command == "stop" ? stop_scan(m)
                                            : park_beam(m, 1, 1, nullptr, nullptr);
        out << r << std::endl;
      } else if (command == "saves") {
        short m = 0;
        std::string what;
        in >> m >> what;
        int saves = 0, failed = 0, k = 0;
        for (;; k ^= 1) {
          if (what != "box") {
            MRZadjust a = calibration(k);
            failed += set_adjust(m, &a, 1) != 0;
            ++saves;
          }
          if (what != "card") {
            TQN_EEP_Data d = box_identification(k);
            failed += tqn_write(m, kWriteEnable, &d) != 0;
            ++saves;
          }
          if (line_waiting()) break;
        }
        out << saves << ' ' << failed << ' ' << k << std::endl;
      } else if (command == "child" || command == "childbg" || command == "grandchild" || command == "childfile") {
        // A forked child runs the rest of the line, commands separated by
        // ';' (',' for a grandchild, in a child's list); its answers come
        // back as one line joined by '|', through a pipe or in a file.
        std::string file, commands;
        if (command == "childfile") in >> file;
        std::getline(in, commands);
        for (char& c : commands)
          if (c == (command == "grandchild" ? ',' : ';')) c = '\n';
        out.flush();
        int answer_pipe[2] = {-1, -1};
        if (file.empty() && pipe(answer_pipe) != 0) std::abort();
        const pid_t child = fork();
        if (child == 0) {
          std::istringstream child_input(commands);
          std::ostringstream answers;
          serve(child_input, answers);
          const std::string line = joined(answers.str()) + '\n';
          if (!file.empty()) {
            std::ofstream(file + ".part") << line;
            g_answer_file = file;
          } else if (write(answer_pipe[1], line.data(), line.size()) < 0) {
            std::abort();
          }
          std::exit(0);  // a normal end: the library's exit handlers run
        }
        if (!file.empty()) {
          out << child << std::endl;
        } else {
          ::close(answer_pipe[1]);
          FILE* answers = fdopen(answer_pipe[0], "r");
          if (command == "childbg") {
            background = child;
            background_answers = answers;
            out << "started" << std::endl;
          } else {
            const auto [text, status] = answers_of(answers, child);
            out << text << std::endl << status << std::endl;
          }
        }
      } else if (command == "waitfile") {
        std::string path;
        in >> path;
        struct stat st {};
        for (int i = 0; i < 12000 && stat(path.c_str(), &st) != 0; ++i) usleep(10000);
        out << (stat(path.c_str(), &st) == 0 ? "ok" : "timeout") << std::endl;
      } else if (command == "waitchild") {
        pid_t child = 0;
        in >> child;
        int status = -1;
        if (waitpid(child, &status, 0) != child) status = -1;
        out << status << std::endl;
      } else if (command == "call") {
        std::string name;
        short m = 0;
        in >> name >> m;
        const auto it = g_calls.find(name);
        out << (it == g_calls.end() ? std::string("unknown") : it->second(m)) << std::endl;
      } else if (command == "childwait") {
        const auto [text, status] = answers_of(background_answers, background);
        background_answers = nullptr;
        background = 0;
        out << text << ' ' << status << std::endl;
      } else if (command == "exit") {
        return 0;
      } else {
        out << "unknown" << std::endl;
      }
    }
    return 0;
  };
  return serve(std::cin, std::cout);
}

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
//   childvia HOW OUT C1;C2;...  as "childfile", the child made by HOW: fork (fork()),
//                          _Fork (glibc's _Fork(), no fork handlers), syscall (the fork
//                          system call, no fork handlers), or pid:N (a descendant, made
//                          with fork(), whose process id is N in a process-id namespace
//                          of its own; when that cannot be had, OUT holds "skip REASON")
//                                                  -> the process id of the direct child
//   waitfile PATH          waits until PATH exists                -> ok
//   waitchild PID          waits for the end of a child of "childfile" -> its status
//   call NAME M            the exported function NAME (a cdecl, stdcall or LabVIEW call that
//                          takes a module number) on module M with fixed arguments
//                                                  -> its result (and what it gave back)
//   worker M N1,N2,...     a thread that calls the exported functions N1, N2, ... (as
//                          "call") on module M, over and over, until the process ends
//                                                  -> started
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
//   _exit                  ends the process through _exit(0)
//   quick_exit             ends the process through quick_exit(0)
//   exec PATH ARGS...      replaces the program by PATH (execv), without fork
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mrz400.h"
#include "tests/scanner/bus_waits.h"
#include "tests/scanner/export_calls.h"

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

using mrz_test::box_identification;
using mrz_test::calibration;

constexpr unsigned short kWriteEnable = 0x5157;

bool line_waiting() {
  pollfd p{0, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

// The exported calls by name, for "call" and "worker" (export_calls.h).
mrz_test::ExportCalls g_calls;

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

// Writes `text` as the whole answer file of a child that cannot run its
// commands, and ends that process.
[[noreturn]] void skip_child(const std::string& file, const std::string& text) {
  std::ofstream(file) << "skip " << text << '\n';
  _exit(0);
}

// A process id namespace of its own for the child that runs the commands,
// in which that child gets the process id `wanted`: the direct child leaves
// the namespace it was made in, its first child is the new namespace's
// first process, and that one makes the child with the wanted id. Returns
// 0 in that child; the two between wait for it and end through _exit.
pid_t descendant_with_pid(pid_t wanted, const std::string& file) {
  if (unshare(CLONE_NEWPID) != 0) skip_child(file, std::string("no process-id namespace: ") + std::strerror(errno));
  const pid_t first = fork();
  if (first < 0) skip_child(file, "fork in the namespace failed");
  if (first > 0) {
    int status = 0;
    waitpid(first, &status, 0);
    _exit(0);
  }
  const int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
  const std::string last = std::to_string(wanted - 1);
  if (fd < 0 || write(fd, last.data(), last.size()) != static_cast<ssize_t>(last.size()))
    skip_child(file, std::string("ns_last_pid cannot be set: ") + std::strerror(errno));
  close(fd);
  const pid_t child = fork();
  if (child < 0) skip_child(file, "fork in the namespace failed");
  if (child > 0) {
    int status = 0;
    waitpid(child, &status, 0);
    _exit(0);
  }
  if (getpid() != wanted) skip_child(file, "the process id was taken meanwhile");
  return 0;
}

// A child made the way `how` names; as fork() returns.
pid_t make_child(const std::string& how, const std::string& file) {
  if (how == "fork") return fork();
  if (how == "_Fork") return _Fork();
  if (how == "syscall") return static_cast<pid_t>(syscall(SYS_fork));
  if (how.rfind("pid:", 0) == 0) {
    const pid_t child = fork();
    if (child != 0) return child;
    return descendant_with_pid(static_cast<pid_t>(std::stoi(how.substr(4))), file);
  }
  return -1;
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
  g_calls = mrz_test::export_calls([](const char* name) { return dlsym(g_library, name); });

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
      } else if (command == "child" || command == "childbg" || command == "grandchild" || command == "childfile" ||
                 command == "childvia") {
        // A forked child runs the rest of the line, commands separated by
        // ';' (',' for a grandchild, in a child's list); its answers come
        // back as one line joined by '|', through a pipe or in a file.
        std::string how = "fork", file, commands;
        if (command == "childvia") in >> how;
        if (command == "childfile" || command == "childvia") in >> file;
        std::getline(in, commands);
        for (char& c : commands)
          if (c == (command == "grandchild" ? ',' : ';')) c = '\n';
        out.flush();
        int answer_pipe[2] = {-1, -1};
        if (file.empty() && pipe(answer_pipe) != 0) std::abort();
        std::cout.flush();
        const pid_t child = make_child(how, file);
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
      } else if (command == "worker") {
        short m = 0;
        std::string names;
        in >> m >> names;
        std::vector<mrz_test::ExportCall> loop;
        std::istringstream list(names);
        for (std::string name; std::getline(list, name, ',');) {
          const auto it = g_calls.find(name);
          if (it != g_calls.end()) loop.push_back(it->second);
        }
        std::thread([loop, m] {
          for (;;)
            for (const mrz_test::ExportCall& call : loop) call(m);
        }).detach();
        out << "started" << std::endl;
      } else if (command == "exit") {
        return 0;
      } else if (command == "_exit") {
        _exit(0);
      } else if (command == "quick_exit") {
        std::quick_exit(0);
      } else if (command == "exec") {
        std::vector<std::string> words;
        for (std::string w; in >> w;) words.push_back(w);
        std::vector<char*> args;
        for (std::string& w : words) args.push_back(w.data());
        args.push_back(nullptr);
        if (!args.empty() && args[0] != nullptr) execv(args[0], args.data());
        out << "exec failed" << std::endl;
      } else {
        out << "unknown" << std::endl;
      }
    }
    return 0;
  };
  return serve(std::cin, std::cout);
}

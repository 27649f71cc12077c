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
//   exit                   ends the process normally (the library releases its cards)
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "mrz400.h"

namespace {

void *g_library = nullptr;

template <typename F>
F function(const char *name) {
    void *f = dlsym(g_library, name);
    if (f == nullptr) {
        std::fprintf(stderr, "missing %s\n", name);
        std::exit(3);
    }
    return reinterpret_cast<F>(f);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: mrz_client LIBRARY\n");
        return 2;
    }
    g_library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (g_library == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    auto init = function<short (*)(char *)>("MRZ_init");
    auto module_info = function<short (*)(short, MRZModInfo *)>("MRZ_get_module_info");
    auto test_if_active = function<short (*)(short)>("MRZ_test_if_active");
    auto set_mode = function<short (*)(short, short, int *)>("MRZ_set_mode");
    auto get_version = function<short (*)(short, unsigned short *)>("MRZ_get_version");
    auto close = function<short (*)()>("MRZ_close");
    auto get_mode = function<short (*)()>("MRZ_get_mode");

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        if (command == "init") {
            std::string path;
            in >> path;
            std::cout << init(path == "-" ? nullptr : path.data()) << std::endl;
        } else if (command == "info") {
            short m = 0;
            in >> m;
            MRZModInfo i{};
            const short r = module_info(m, &i);
            std::cout << r << ' ' << i.module_type << ' ' << i.in_use << ' ' << i.init_status << ' ' << i.base_adr
                      << ' ' << (i.serial_no[0] != '\0' ? i.serial_no : "-") << std::endl;
        } else if (command == "active") {
            short m = 0;
            in >> m;
            std::cout << test_if_active(m) << std::endl;
        } else if (command == "setmode") {
            short mode = 0, force = 0;
            int want[4] = {};
            in >> mode >> force >> want[0] >> want[1] >> want[2] >> want[3];
            std::cout << set_mode(mode, force, want) << std::endl;
        } else if (command == "version") {
            short m = 0;
            in >> m;
            unsigned short v = 0;
            const short r = get_version(m, &v);
            std::cout << r << ' ' << v << std::endl;
        } else if (command == "mode") {
            std::cout << get_mode() << std::endl;
        } else if (command == "close") {
            std::cout << close() << std::endl;
        } else if (command == "fork") {
            std::cout.flush();
            const pid_t child = fork();
            if (child == 0) std::exit(0);
            int status = -1;
            waitpid(child, &status, 0);
            std::cout << status << std::endl;
        } else if (command == "exit") {
            return 0;
        } else {
            std::cout << "unknown" << std::endl;
        }
    }
    return 0;
}

// The stdcall twins of a 32-bit library: each is exported under its plain
// name, removes its own arguments from the stack and answers as its cdecl
// original does; the originals leave their arguments to the caller.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

// How each function is called here: one letter per parameter, every one a
// 32-bit stack word on i386. Every call is harmless: the module number is out
// of range, so the guards answer before anything is read or written.
//   m  module number 5 (out of range)    p  pointer to a zeroed scratch area
//   n  small number 16                    f  float 1.0
//   w  write-enable word 0 (refused)      e  status code -6
//   i  a configuration file that does not exist
//   M  mode 120 (simulation)
struct Signature {
  const char* name;  // without the family prefix
  bool tqn;          // TQN_/TQNstd_ rather than MRZ_/MRZstd_
  const char* args;
  bool compare;  // false where the first call changes what the second answers
};

constexpr Signature kSignatures[] = {
    {"init", false, "i", true},
    {"close", false, "", false},
    {"set_mode", false, "Mnp", true},
    {"get_version", false, "mp", true},
    {"test_if_active", false, "m", true},
    {"get_init_status", false, "mp", true},
    {"get_module_info", false, "mp", true},
    {"get_mode", false, "", true},
    {"get_error_string", false, "epn", true},
    {"set_parameters", false, "mp", true},
    {"get_parameters", false, "mp", true},
    {"get_parameter", false, "mnp", true},
    {"set_parameter", false, "mnf", true},
    {"prepare_scan_curve", false, "m", true},
    {"start_scan", false, "m", true},
    {"stop_scan", false, "m", true},
    {"test_state", false, "mpn", true},
    {"park_beam", false, "mnnpp", true},
    {"get_scan_info", false, "mp", true},
    {"get_adjust_parameters", false, "mpn", true},
    {"set_adjust_parameters", false, "mpn", true},
    {"get_eeprom_data", false, "mp", true},
    {"write_eeprom_data", false, "mwp", true},
    {"get_eeprom_defines", false, "mp", true},
    {"write_eeprom_defines", false, "mp", true},
    {"init", true, "m", true},
    {"set_parameters", true, "mp", true},
    {"get_version", true, "mp", true},
    {"get_init_status", true, "mp", true},
    {"read_status", true, "mp", true},
    {"get_parameters", true, "mnp", true},
    {"get_eeprom_data", true, "mp", true},
    {"write_eeprom_data", true, "mwp", true},
};

[[maybe_unused]] std::string original_name(const Signature& s) { return std::string(s.tqn ? "TQN_" : "MRZ_") + s.name; }
std::string twin_name(const Signature& s) { return std::string(s.tqn ? "TQNstd_" : "MRZstd_") + s.name; }

std::set<std::string> exported_twins() {
  std::ifstream in(MRZ_EXPORTS_LIST);
  std::set<std::string> names;
  std::string line;
  while (std::getline(in, line)) {
    const auto b = line.find_first_not_of(" \t\r");
    if (b == std::string::npos || line[b] == '#') continue;
    const auto name = line.substr(b, line.find_last_not_of(" \t\r") - b + 1);
    if (name.rfind("MRZstd_", 0) == 0 || name.rfind("TQNstd_", 0) == 0) names.insert(name);
  }
  return names;
}

TEST(Twins, EveryExportedTwinHasASignatureHere) {
  std::set<std::string> known;
  for (const auto& s : kSignatures) known.insert(twin_name(s));
  for (const auto& t : exported_twins()) EXPECT_TRUE(known.count(t)) << t;
}

#if defined(__i386__)

}  // namespace

// Pushes count 32-bit words (words[0] nearest the return address, as a C
// call does), calls fn with a 16-byte aligned stack and returns its eax.
// *stack_left is the stack pointer after the return minus the one above the
// arguments: 0 when fn removed its arguments (stdcall), -4 * count when it
// left them to the caller (cdecl).
extern "C" uint32_t mrz_probe_call(const void* fn, const uint32_t* words, uint32_t count, int32_t* stack_left);
asm(R"(
    .text
    .p2align 4
    .globl mrz_probe_call
    .hidden mrz_probe_call
    .type mrz_probe_call, @function
mrz_probe_call:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl 16(%ebp), %ecx
    movl 12(%ebp), %edx
    leal 0(,%ecx,4), %edi
    movl %esp, %esi
    subl %edi, %esi
    andl $-16, %esi
    leal (%esi,%edi), %esp
    movl %esp, %ebx
1:  testl %ecx, %ecx
    jz 2f
    decl %ecx
    pushl (%edx,%ecx,4)
    jmp 1b
2:  call *8(%ebp)
    movl %esp, %ecx
    subl %ebx, %ecx
    movl 20(%ebp), %edx
    movl %ecx, (%edx)
    leal -12(%ebp), %esp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
    .size mrz_probe_call, .-mrz_probe_call
)");

namespace {

std::vector<uint32_t> words_for(const char* args, void* scratch) {
  static const char missing_file[] = "/nonexistent/mrz400.ini";
  std::vector<uint32_t> w;
  for (const char* a = args; *a; ++a) {
    switch (*a) {
      case 'm':
        w.push_back(5);
        break;
      case 'p':
        w.push_back(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(scratch)));
        break;
      case 'n':
        w.push_back(16);
        break;
      case 'f': {
        const float one = 1.0f;
        uint32_t bits;
        std::memcpy(&bits, &one, sizeof bits);
        w.push_back(bits);
        break;
      }
      case 'w':
        w.push_back(0);
        break;
      case 'e':
        w.push_back(static_cast<uint32_t>(-6));
        break;
      case 'i':
        w.push_back(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(missing_file)));
        break;
      case 'M':
        w.push_back(120);
        break;
      default:
        ADD_FAILURE() << "unknown argument letter " << *a;
    }
  }
  return w;
}

TEST(Twins, RemoveTheirArgumentsAndAnswerAsTheirOriginals) {
  void* h = dlopen(MRZ_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  const auto exported = exported_twins();
  int probed = 0;
  for (const auto& s : kSignatures) {
    SCOPED_TRACE(twin_name(s));
    void* original = dlsym(h, original_name(s).c_str());
    void* twin = dlsym(h, twin_name(s).c_str());
    EXPECT_EQ(twin != nullptr, exported.count(twin_name(s)) == 1);
    if (!original || !twin) continue;  // not part of this library yet
    std::vector<unsigned char> scratch_a(65536), scratch_b(65536);
    const auto wa = words_for(s.args, scratch_a.data());
    const auto wb = words_for(s.args, scratch_b.data());
    const auto n = static_cast<uint32_t>(wa.size());
    int32_t left_twin = 1, left_original = 1;
    const auto r_twin = static_cast<int16_t>(mrz_probe_call(twin, wa.data(), n, &left_twin));
    const auto r_original = static_cast<int16_t>(mrz_probe_call(original, wb.data(), n, &left_original));
    EXPECT_EQ(left_twin, 0) << "the twin must remove its " << 4 * n << " argument bytes";
    EXPECT_EQ(left_original, -4 * static_cast<int32_t>(n)) << "the original leaves its arguments to the caller";
    if (s.compare) {
      EXPECT_EQ(r_twin, r_original);
      EXPECT_EQ(scratch_a, scratch_b);
    }
    ++probed;
  }
  EXPECT_GT(probed, 0);
  dlclose(h);
}

#else

TEST(Twins, RemoveTheirArgumentsAndAnswerAsTheirOriginals) {
  GTEST_SKIP() << "one calling convention on this processor: the twins only forward";
}

#endif

}  // namespace

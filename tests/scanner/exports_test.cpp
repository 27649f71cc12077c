// The shared library exports exactly the functions of its export list, each
// MRZ_/TQN_ function with its stdcall twin, and they work when loaded.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include "mrz400.h"
#include "tests/scanner/export_list.h"
#include "tests/start_program.h"

#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>

namespace {

std::set<std::string> expected_exports() { return mrz_test::export_list(); }

// Every symbol the library defines in its dynamic symbol table.
std::set<std::string> dynamic_symbols(const std::string& library) {
  const std::string cmd = "nm -D --defined-only '" + library + "'";
  const testing_support::ShellResult nm = testing_support::run_shell(cmd);
  EXPECT_EQ(nm.status, 0) << cmd;
  std::set<std::string> names;
  std::istringstream lines(nm.output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream l(line);
    std::string a, b, c;
    l >> a >> b >> c;  // "address type name", or "type name" for absolute symbols
    names.insert(c.empty() ? b : c);
  }
  return names;
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

TEST(Exports, DynamicSymbolTableIsExactlyTheExportList) {
  const auto expected = expected_exports();
  // 25 MRZ_ functions and their twins, 2 MRZ_LV_, 8 TQN_ and their twins,
  // 2 TQN_LV_.
  ASSERT_EQ(expected.size(), 70u);
  EXPECT_EQ(dynamic_symbols(MRZ_LIBRARY), expected);
}

TEST(Exports, LibraryIsBuiltForThisProcessWidth) {
  std::ifstream in(MRZ_LIBRARY, std::ios::binary);
  char ident[5] = {};
  in.read(ident, sizeof ident);
  ASSERT_TRUE(in) << MRZ_LIBRARY;
  EXPECT_EQ(std::string(ident, 4),
            "\x7f"
            "ELF");
  EXPECT_EQ(ident[4], sizeof(void*) == 8 ? 2 : 1);  // ELF class 64 or 32
}

TEST(Exports, ListHoldsOnlyInterfaceFamiliesAndEveryTwin) {
  const auto names = expected_exports();
  for (const auto& n : names) {
    const bool lv = starts_with(n, "MRZ_LV_") || starts_with(n, "TQN_LV_");
    if (lv) continue;
    if (starts_with(n, "MRZ_")) {
      EXPECT_TRUE(names.count("MRZstd_" + n.substr(4))) << n << " has no twin";
    } else if (starts_with(n, "TQN_")) {
      EXPECT_TRUE(names.count("TQNstd_" + n.substr(4))) << n << " has no twin";
    } else if (starts_with(n, "MRZstd_")) {
      EXPECT_TRUE(names.count("MRZ_" + n.substr(7))) << n << " twins nothing";
    } else if (starts_with(n, "TQNstd_")) {
      EXPECT_TRUE(names.count("TQN_" + n.substr(7))) << n << " twins nothing";
    } else {
      ADD_FAILURE() << n << " is not an interface function";
    }
  }
}

TEST(Exports, LoadedLibraryAnswersThroughFunctionAndTwin) {
  void* h = dlopen(MRZ_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  using ErrorString = short (*)(short, char*, short);
  using ErrorStringStd = short(MRZ_STDCALL*)(short, char*, short);
  auto f = reinterpret_cast<ErrorString>(dlsym(h, "MRZ_get_error_string"));
  auto t = reinterpret_cast<ErrorStringStd>(dlsym(h, "MRZstd_get_error_string"));
  ASSERT_NE(f, nullptr);
  ASSERT_NE(t, nullptr);
  char a[64] = {}, b[64] = {};
  EXPECT_EQ(f(-6, a, sizeof a), 0);
  EXPECT_STREQ(a, "Module number out of range");
  EXPECT_EQ(t(-30, b, sizeof b), 25);
  EXPECT_STREQ(b, "Error ID is out of range");
  // Internal functions stay hidden.
  EXPECT_EQ(dlsym(h, "_ZN3mrz11mrz_rd_wordEss"), nullptr);
  dlclose(h);
}

}  // namespace

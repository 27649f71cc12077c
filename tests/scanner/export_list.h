// The names of the library's export list (scanner/exports.list, passed to the
// tests as MRZ_EXPORTS_LIST): the rows of every test that goes through the
// whole interface come from it, so a function added later without its row
// fails that test.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

namespace mrz_test {

inline std::set<std::string> export_list() {
  std::ifstream in(MRZ_EXPORTS_LIST);
  EXPECT_TRUE(in) << MRZ_EXPORTS_LIST;
  std::set<std::string> names;
  std::string line;
  while (std::getline(in, line)) {
    const auto b = line.find_first_not_of(" \t\r");
    if (b == std::string::npos || line[b] == '#') continue;
    const auto e = line.find_last_not_of(" \t\r");
    names.insert(line.substr(b, e - b + 1));
  }
  return names;
}

}  // namespace mrz_test

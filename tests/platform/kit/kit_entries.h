// The entries the kit's header (MRZ_KIT_HEADER) declares, read from the
// header itself, so that a table of the entries fails for an entry added
// later without its row.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace kittest {

// The header's declarations, comments left out: each function name (WDC_...,
// Wd...) with its parameter list.
inline std::set<std::pair<std::string, std::string>> kit_declarations() {
  std::ifstream in(MRZ_KIT_HEADER);
  std::stringstream text;
  text << in.rdbuf();
  const std::string code =
      std::regex_replace(std::regex_replace(text.str(), std::regex(R"(/\*[\s\S]*?\*/)"), " "), std::regex("//.*"), " ");
  std::set<std::pair<std::string, std::string>> declarations;
  const std::regex declaration(R"(\b(WDC_\w+|Wd\w+)\s*\(([^)]*)\))");
  for (auto it = std::sregex_iterator(code.begin(), code.end(), declaration); it != std::sregex_iterator(); ++it) {
    declarations.insert({(*it)[1], (*it)[2]});
  }
  return declarations;
}

// Every entry of the kit.
inline std::set<std::string> declared_kit_entries() {
  std::set<std::string> names;
  for (const auto& [name, parameters] : kit_declarations()) names.insert(name);
  return names;
}

// The entries that take a device handle (not the open, which gives one).
inline std::set<std::string> kit_entries_taking_a_handle() {
  std::set<std::string> names;
  const std::regex handle(R"(\bWdcDeviceHandle\s+\w+)");
  for (const auto& [name, parameters] : kit_declarations()) {
    if (std::regex_search(parameters, handle)) names.insert(name);
  }
  return names;
}

// A table's rows name exactly the entries `declared` (at least `at_least`
// of them, or the header was not read): an entry without its row fails, and
// so does a row of no such entry (`unknown` says why).
inline void expect_rows_for(const std::set<std::string>& covered, const std::set<std::string>& declared,
                            std::size_t at_least, const char* unknown) {
  EXPECT_GT(declared.size(), at_least) << "the header was not read";
  for (const std::string& entry : declared) EXPECT_EQ(covered.count(entry), 1u) << entry << " has no row";
  for (const std::string& entry : covered) EXPECT_EQ(declared.count(entry), 1u) << entry << unknown;
}

}  // namespace kittest

// Runs a shell command for the multi-process tests; gives its standard
// output, with "[failed]" appended when it did not exit with status 0.
#pragma once

#include <cstdio>
#include <string>

inline std::string run_command(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return "popen failed";
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
  if (pclose(p) != 0) out += "[failed]";
  return out;
}

// Runs a shell command for the multi-process tests; gives its standard
// output, with "[failed]" appended when it did not exit with status 0.
#pragma once

#include <string>

#include "tests/start_program.h"

inline std::string run_command(const std::string& command) {
  testing_support::ShellResult r = testing_support::run_shell(command);
  if (r.status != 0) r.output += "[failed]";
  return r.output;
}

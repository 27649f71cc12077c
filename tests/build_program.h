// Starts the programs of this build (mrzemu, the test programs, mrz_client)
// from a test the way CTest starts the test itself: through the build's
// emulator when it has one (qemu-i386 in the 32-bit build), never through
// whatever the kernel would do with a foreign executable. CTest hands the
// emulator to every test in MRZ_TEST_EMULATOR, its command words separated
// by blanks; the variable is empty or unset in a native build.
#pragma once

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace testing_support {

// The emulator's command words; none in a native build.
inline std::vector<std::string> emulator_words() {
  std::vector<std::string> words;
  const char* value = std::getenv("MRZ_TEST_EMULATOR");
  std::istringstream in(value != nullptr ? value : "");
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// The argument vector that runs `program` with `args`: the emulator's words
// first when there is one (argv[0] is then the emulator, for posix_spawnp or
// execvp).
inline std::vector<std::string> program_argv(const std::string& program, const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv = emulator_words();
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// `word` quoted for the shell.
inline std::string shell_quoted(const std::string& word) {
  std::string quoted = "'";
  for (const char c : word) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// The start of a shell command (popen, system) that runs `program`: the
// quoted emulator words and program; the caller appends the arguments.
inline std::string program_command(const std::string& program) {
  std::string command;
  for (const std::string& word : program_argv(program)) {
    if (!command.empty()) command += ' ';
    command += shell_quoted(word);
  }
  return command;
}

}  // namespace testing_support

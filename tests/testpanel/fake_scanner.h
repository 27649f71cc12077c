// A scripted scanner library for the test program's tests: four module
// records the test sets up, a log of every call, and test parts whose results
// (and side effects, such as a Pause pressed while a part runs) the test
// scripts.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "testpanel/test_program.h"

namespace testpanel_test {

struct FakeScanner {
  MRZModInfo mods[testpanel::kModules]{};
  short mode = MRZ_MODE_HARDWARE;
  unsigned short version = 0x203;
  short version_result = 0;
  // Modules that set_mode cannot claim: another program keeps them.
  bool held_elsewhere_for_good[testpanel::kModules] = {};
  // The parts: (module, part) -> result. Default: every part passes.
  std::function<short(short, short)> part;
  std::vector<std::string> calls;

  // Module m with a card: type 120, bus 1, slot 4 + m, serial "100<m+1>",
  // base 0xE000 + 0x100 m, in_use and init status as given.
  void card(int m, int in_use, int init_status);
  void no_card(int m);
  // Calls whose text starts with `prefix`.
  std::vector<std::string> calls_of(const std::string& prefix) const;
};

// The one fake the table of library calls points at while installed.
FakeScanner& fake();
// Points testpanel::scanner at the fake (a fresh one); uninstall restores the
// library's calls.
void install_fake();
void uninstall_fake();

}  // namespace testpanel_test

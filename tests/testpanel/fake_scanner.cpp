/*
 * Replaces the scanner library's calls for the test panel. install_fake resets one global
 * FakeScanner, empties every module and points testpanel::scanner at local functions, and
 * uninstall_fake restores the library's table. Most of those functions append a text line to
 * calls, which calls_of filters by prefix, and they answer from the fake's module records, mode,
 * version and optional part callback. card and no_card fill one module's record, and set_mode
 * rewrites in_use and init_status of each present card.
 */
#include "fake_scanner.h"

#include <cstdio>
#include <cstring>

namespace testpanel_test {
namespace {

FakeScanner g_fake;

std::string in_use_text(const int* in_use) {
  std::string s = "[";
  // Joins the flags with spaces inside brackets, so 1, 0 and -1 read "[1 0 -1]".
  for (int m = 0; m < testpanel::kModules; ++m) s += (m ? " " : "") + std::to_string(in_use[m]);
  return s + "]";
}

short test_hardware(short mod_no, short all, short standalone) {
  g_fake.calls.push_back("test_hardware(" + std::to_string(mod_no) + "," + std::to_string(all) + "," +
                         std::to_string(standalone) + ")");
  if (standalone) {
    mrz::standalone = 1;
    mrz::break_on_error = 1;
  }
  return 0;
}

short execute_test_part(short mod_no, short part) {
  g_fake.calls.push_back("part(" + std::to_string(mod_no) + "," + std::to_string(part) + ")");
  return g_fake.part ? g_fake.part(mod_no, part) : 0;
}

short get_module_info(short mod_no, MRZModInfo* info) {
  if (mod_no < 0 || mod_no >= testpanel::kModules) return MRZ_ERR_MODULE_NUMBER;
  *info = g_fake.mods[mod_no];
  return 0;
}

short get_mode() { return g_fake.mode; }

short set_mode(short mode, short force, int* in_use) {
  g_fake.calls.push_back("set_mode(" + std::to_string(mode) + "," + std::to_string(force) + "," + in_use_text(in_use) +
                         ")");
  // As the library: no card is used in hardware while one is not identified.
  if (mode == MRZ_MODE_HARDWARE)
    for (const MRZModInfo& e : g_fake.mods)
      if (e.module_type != -1 && e.init_status == MRZ_INIT_NOT_IDENTIFIED) return MRZ_ERR_NO_ACTIVE;
  short count = 0;
  for (int m = 0; m < testpanel::kModules; ++m) {
    MRZModInfo& e = g_fake.mods[m];
    if (e.module_type == -1) continue;
    if (in_use[m] == 0) {
      e.in_use = 0;
      e.init_status = MRZ_INIT_NOT_DONE;
      continue;
    }
    // A card marked held_elsewhere_for_good is never taken; a card already in use elsewhere (-1)
    // is taken only with force.
    if (g_fake.held_elsewhere_for_good[m] || (e.in_use == -1 && force == 0)) {
      e.in_use = -1;
      e.init_status = MRZ_INIT_IN_USE_ELSEWHERE;
      continue;
    }
    e.in_use = 1;
    e.init_status = MRZ_INIT_OK;
    ++count;
  }
  // The mode comes back only if at least one card went into use.
  return count ? mode : static_cast<short>(MRZ_ERR_NO_ACTIVE);
}

void set_in_use_bit(short mod_no, short val) {
  g_fake.calls.push_back("in_use_bit(" + std::to_string(mod_no) + "," + std::to_string(val) + ")");
}

short get_version(short, unsigned short* version) {
  *version = g_fake.version;
  return g_fake.version_result;
}

void cleanup() { g_fake.calls.push_back("cleanup"); }

}  // namespace

void FakeScanner::card(int m, int in_use, int init_status) {
  MRZModInfo& e = mods[m];
  e = MRZModInfo{};
  e.module_type = MRZ_MODULE_TYPE;
  e.bus_number = 1;
  // Card m sits in slot 4 + m at base 0xE000 + 0x100 * m, with serial 100 followed by m + 1: card
  // 2 is slot 6, base 0xE200, serial 1003.
  e.slot_number = static_cast<int16_t>(4 + m);
  e.in_use = static_cast<int16_t>(in_use);
  e.init_status = static_cast<int16_t>(init_status);
  e.base_adr = static_cast<uint16_t>(0xE000 + 0x100 * m);
  std::snprintf(e.serial_no, sizeof e.serial_no, "100%d", m + 1);
}

void FakeScanner::no_card(int m) {
  mods[m] = MRZModInfo{};
  mods[m].module_type = -1;
  mods[m].bus_number = -1;
  mods[m].slot_number = -1;
  mods[m].init_status = MRZ_INIT_NOT_DONE;
}

std::vector<std::string> FakeScanner::calls_of(const std::string& prefix) const {
  std::vector<std::string> out;
  for (const std::string& c : calls)
    if (c.rfind(prefix, 0) == 0) out.push_back(c);
  return out;
}

FakeScanner& fake() { return g_fake; }

void install_fake() {
  // Resetting first drops the calls, callbacks and flags of a previous test before every module is
  // emptied.
  g_fake = FakeScanner{};
  for (int m = 0; m < testpanel::kModules; ++m) g_fake.no_card(m);
  testpanel::scanner = testpanel::ScannerCalls{&test_hardware, &execute_test_part, &get_module_info, &get_mode,
                                               &set_mode,      &set_in_use_bit,    &get_version,     &cleanup};
}

void uninstall_fake() { testpanel::scanner = testpanel::library_scanner(); }

}  // namespace testpanel_test

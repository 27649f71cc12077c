// Start-up from the initialisation file, and the library's attach and
// detach.
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>

#include "hardware/wd_driver.h"
#include "mrz400.h"
#include "platform/fs/fs.h"
#include "platform/kit/kit.h"
#include "platform/runtime/system.h"
#include "scanner/adjust.h"
#include "scanner/card_lock.h"
#include "scanner/init_file_notes.h"
#include "scanner/library_call.h"
#include "scanner/lifecycle.h"
#include "scanner/module_access.h"
#include "scanner/state.h"
#include "support/config_file.h"
#include "support/numeric.h"

namespace mrz {

namespace {

constexpr const char* kIdentifier = "MRZ400";
constexpr const char* kBaseSection = "MRZ_BASE";
constexpr const char* kModuleSections[kModules] = {"MRZ_MODULE1", "MRZ_MODULE2", "MRZ_MODULE3", "MRZ_MODULE4"};
constexpr const char* kBaseKeys[] = {"SIMULATION"};

// The module keys; the index of a key is its parameter id.
constexpr int kModuleKeyCount = 22;
constexpr const char* kModuleKeys[kModuleKeyCount] = {
    "ACTIVE",     "FRAME_SIZE",   "LASERS_ACTIVE", "MULTIPLEX",   "LIMIT_SCAN",  "FRAME_COUNTER",
    "SCAN_POLAR", "SCAN_TYPE",    "LINE_TIME",     "SCAN_RATE",   "ZOOM_FACTOR", "OFFSET_X",
    "OFFSET_Y",   "PARK_OFFS_X",  "PARK_OFFS_Y",   "PARK_CENTER", "L1_POWER",    "L2_POWER",
    "TQN_CTRL",   "SCAN_TRIGGER", "RECT_ZOOM_X",   "RECT_ZOOM_Y"};

// The keys read from a module section: all but the two rectangle zooms.
constexpr std::size_t kReadModuleKeyCount = 20;
static_assert(MRZ_RECT_ZOOM_X == kReadModuleKeyCount && MRZ_RECT_ZOOM_Y == kReadModuleKeyCount + 1);

// The sections MRZ_init reads, the base section first, with the keys it reads
// there.
constexpr InitFileSection kReadSections[] = {{kBaseSection, kBaseKeys, std::size(kBaseKeys)},
                                             {kModuleSections[0], kModuleKeys, kReadModuleKeyCount},
                                             {kModuleSections[1], kModuleKeys, kReadModuleKeyCount},
                                             {kModuleSections[2], kModuleKeys, kReadModuleKeyCount},
                                             {kModuleSections[3], kModuleKeys, kReadModuleKeyCount}};

constexpr TQNdata kDefaultTqnCtrl{0x00, 0x82};

// Attachment of the shared library: plain data, read by the detach. A
// forked child inherits it: its own end detaches it too.
bool g_attached = false;

// What the end of the program waits for a call of another thread beyond the
// longest wait for a card's bus, in seconds.
constexpr double kEndMargin = 2.0;

// The module's configuration record with the built-in defaults.
MRZdata default_module_record() {
  MRZdata d{};
  d.FRAME_SIZE = 9;
  d.MULTIPLEX = 20000;
  d.FRAME_COUNTER = 1;
  d.LINE_TIME = 0.0032f;
  d.ZOOM_FACTOR = 1.0f;
  d.L1_POWER = 50.0f;
  d.L2_POWER = 50.0f;
  return d;
}

// Stores the value of one module key, read with its type letter.
void store_module_value(short m, int id, const util::_ParVal& v) {
  LibraryState& s = state();
  MRZdata& d = s.mrz_orig[static_cast<std::size_t>(m)];
  const auto low16 = static_cast<uint16_t>(static_cast<uint32_t>(v.i));
  switch (id) {
    case MRZ_ACTIVE:
      d.ACTIVE = static_cast<int16_t>(util::lim(v.i, 0, 1));
      if (d.ACTIVE == 1) s.active_modules += 1;
      break;
    case MRZ_FRAME_SIZE:
      d.FRAME_SIZE = low16;
      break;
    case MRZ_LASERS_ACTIVE:
      d.LASERS_ACTIVE = static_cast<int16_t>(low16);
      break;
    case MRZ_MULTIPLEX:
      d.MULTIPLEX = low16;
      break;
    case MRZ_LIMIT_SCAN:
      d.LIMIT_SCAN = static_cast<int16_t>(low16);
      break;
    case MRZ_FRAME_COUNTER:
      d.FRAME_COUNTER = low16 == 0 ? uint16_t{1} : low16;
      break;
    case MRZ_SCAN_POLAR:
      d.SCAN_POLAR = low16;
      break;
    case MRZ_SCAN_TYPE:
      d.SCAN_TYPE = static_cast<int16_t>(low16);
      break;
    case MRZ_LINE_TIME:
      d.LINE_TIME = v.f;
      break;
    case MRZ_SCAN_RATE:
      d.SCAN_RATE = static_cast<int16_t>(low16);
      break;
    case MRZ_ZOOM_FACTOR:
      d.ZOOM_FACTOR = v.f;
      break;
    case MRZ_OFFSET_X:
      d.OFFSET_X = v.f;
      break;
    case MRZ_OFFSET_Y:
      d.OFFSET_Y = v.f;
      break;
    case MRZ_PARK_OFFS_X:
      d.PARK_OFFS_X = v.f;
      break;
    case MRZ_PARK_OFFS_Y:
      d.PARK_OFFS_Y = v.f;
      break;
    case MRZ_PARK_CENTER:
      d.PARK_CENTER = static_cast<int16_t>(low16);
      break;
    case MRZ_L1_POWER:
      d.L1_POWER = v.f;
      break;
    case MRZ_L2_POWER:
      d.L2_POWER = v.f;
      break;
    case MRZ_TQN_CTRL:
      s.tqn_orig[static_cast<std::size_t>(m)] =
          TQNdata{static_cast<uint8_t>(low16 & 0xFF), static_cast<uint8_t>(low16 >> 8)};
      break;
    case MRZ_SCAN_TRIGGER:
      d.SCAN_TRIGGER = static_cast<int16_t>(low16);
      break;
    default:
      break;
  }
}

util::ParType key_type(int id) {
  switch (id) {
    case MRZ_LINE_TIME:
    case MRZ_ZOOM_FACTOR:
    case MRZ_OFFSET_X:
    case MRZ_OFFSET_Y:
    case MRZ_PARK_OFFS_X:
    case MRZ_PARK_OFFS_Y:
    case MRZ_L1_POWER:
    case MRZ_L2_POWER:
    case MRZ_RECT_ZOOM_X:
    case MRZ_RECT_ZOOM_Y:
      return util::kParTypeFloat;
    default:
      return util::kParTypeInt;
  }
}

// Defaults and key reading of one module's section.
void mrz_read_module_section(short m, std::FILE* file, util::_ParSet* set, int32_t position) {
  LibraryState& s = state();
  const auto i = static_cast<std::size_t>(m);
  s.mrz_orig[i] = default_module_record();
  s.tqn_orig[i] = kDefaultTqnCtrl;
  s.mrz_priv_orig[i] = MRZpriv{};
  s.mrz_priv_orig[i].box_init_status = TQN_INIT_NEVER;
  mrz_default_adjust_parameters(m);
  if (position < 0 || file == nullptr) {
    if (m == 0) {
      s.mrz_orig[0].ACTIVE = 1;
      s.active_modules = 1;
      s.mrz_mod[0].base_adr = 0;
      s.mrz_mod[0].init_status = MRZ_INIT_NOT_DONE;
      s.mrz[0].ACTIVE = 1;
    }
    return;
  }
  // Ids 0 to 17, then 19, then 18; the rectangle zooms are not read.
  static constexpr int kOrder[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 19, 18};
  for (const int id : kOrder) {
    util::_ParVal v{};
    if (util::get_parameter(file, set, position, id, &v, key_type(id)) == 1) store_module_value(m, id, v);
  }
}

// The two parameter sets of MRZ_init, released on every path.
struct ParSets {
  util::_ParSet base{};
  util::_ParSet module{};
  ~ParSets() {
    std::free(base.entries);
    std::free(module.entries);
  }
};

struct File {
  std::FILE* f = nullptr;
  ~File() {
    if (f != nullptr) std::fclose(f);
  }
};

// 0 when the reader can read every line of the file, else its -4. A line it
// cannot read ends a lookup as if the section or key were missing, so the
// file is refused as a whole before anything is taken from it.
int check_line_lengths(std::FILE* file) {
  char line[util::kParLineSize + 2];
  for (;;) {
    const int r = util::read_string(file, line, util::kParLineSize);
    if (r <= 0) return r;
  }
}

}  // namespace

InitFileReading mrz_init_file_reading(const char* path, bool mode_key_decides, short mode) {
  return {path, kReadSections, std::size(kReadSections), kBaseKeys[0], mode_key_decides, mode};
}

void MRZ_force_mode(short mode) { state().mrz_forced_mode = mode; }

void mrz_attach() {
  const LibraryCall call;
  if (g_attached) return;
  LibraryState& s = state();
  s.mrz_forced_mode = 0;
  s.mrz_scan_done = false;
  mrz_reset_state();
  mrz_scan_cards();
  g_attached = true;
}

void mrz_detach() {
  if (!g_attached) return;
  g_attached = false;
  // The end is a call of its own: a call that another thread is inside is
  // waited for (as long as a call may wait for a busy card bus, and a
  // little more), and none begins afterwards. A call still inside keeps
  // everything it uses: nothing is released or freed, and the cards are
  // left as a killed program leaves them.
  const LibraryCall call;
  const double wait = card_lock_wait() + kEndMargin;
  if (!end_other_calls(wait)) {
    std::fprintf(stderr,
                 "mrz: the program ended while another of its threads was still inside a library call "
                 "(waited %.0f s): nothing is released, its cards stay claimed as a killed program leaves them\n",
                 wait);
    return;
  }
  mrz_cleanup();
}

bool mrz_attached() { return g_attached; }

}  // namespace mrz

using namespace mrz;

short MRZ_init(char* ini_file) {
  const LibraryCall library_call;
  const CardCall call;
  LibraryState& s = state();
  s.mrz_init_called = true;

  // The file is checked before anything else: a file that cannot be used
  // leaves the mode, every module and every card as they were.
  ParSets sets;
  sets.base.name = kBaseSection;
  sets.module.name = kModuleSections[0];
  if (util::create_parset(&sets.base, 1, kBaseKeys) != 0 ||
      util::create_parset(&sets.module, kModuleKeyCount, kModuleKeys) != 0)
    return store_error(MRZ_ERR_MEMORY);

  File file;
  int32_t base_position = -1;
  if (ini_file != nullptr) {
    if (const int r = util::check_if_valid(ini_file, kIdentifier); r != 0) return static_cast<short>(r);
    file.f = platform::fs::fopen_regular_file(ini_file);
    if (file.f == nullptr) return store_error(MRZ_ERR_OPEN_INI);
    if (const int r = check_line_lengths(file.f); r != 0) return static_cast<short>(r);  // not stored
    base_position = util::get_section_pos(file.f, &sets.base);
    if (base_position < 0) return MRZ_ERR_OPEN_INI;  // not stored
  }

  bool scanned = false;  // by this call
  if (!mrz_attached()) {
    // Program builds scan here: at the first call, and whenever a forced
    // mode differs from the mode in force.
    if (!s.mrz_scan_done || s.mrz_forced_mode != s.mrz_hardware) {
      mrz_reset_state();
      mrz_scan_cards();
      scanned = true;
    }
  } else if (s.mrz_forced_mode != s.mrz_hardware) {
    // The library scanned at attach; like the program builds' rescan,
    // the mode is chosen afresh from hardware mode, so that the same
    // file gives the same mode each time.
    s.mrz_hardware = MRZ_MODE_HARDWARE;
  }

  for (short m = 0; m < kModules; ++m) {
    const auto i = static_cast<std::size_t>(m);
    s.mrz_mod[i] = s.orig_mrz_mod[i];
    s.mrz_mod[i].base_adr = 0;
    s.orig_mrz_mod[i].base_adr = 0;
  }
  s.active_modules = 0;

  s.platform_code = platform::GetCurrentPlatform();
  s.mrz_eep_delay_count = static_cast<int16_t>(s.platform_code == 3 ? 1 : 5);

  if (hw::qw_hWD == WD_NO_DRIVER_HANDLE) {
    const WdDriverHandle h = WDC_GetWDHandle();
    if (h == WD_NO_DRIVER_HANDLE)
      hw::RegisterWinDriver();
    else
      hw::qw_hWD = h;
  }
  s.orig_hWD = hw::qw_hWD;

  bool have_candidate = false;
  int candidate = 0;
  const bool forced = s.mrz_forced_mode != s.mrz_hardware;
  if (forced) {
    have_candidate = true;
    candidate = s.mrz_forced_mode;
  } else if (file.f != nullptr) {
    util::_ParVal v{};
    if (util::get_parameter(file.f, &sets.base, base_position, 0, &v, util::kParTypeInt) == 1) {
      have_candidate = true;
      candidate = v.i;
    }
  }
  if (have_candidate && (candidate == MRZ_MODE_HARDWARE || candidate == MRZ_MODE_SIMULATION))
    s.mrz_hardware = static_cast<int16_t>(candidate);

  // Lines the reading rules take otherwise than they seem to mean: the
  // rules stay, the user is told.
  if (file.f != nullptr) {
    const InitFileReading reading = mrz_init_file_reading(ini_file, !forced, s.mrz_hardware);
    for (const std::string& note : init_file_notes(file.f, reading)) std::fprintf(stderr, "%s\n", note.c_str());
  }

  for (short m = 0; m < kModules; ++m) {
    int32_t position = -1;
    if (file.f != nullptr) {
      sets.module.name = kModuleSections[m];
      position = util::get_section_pos(file.f, &sets.module);
    }
    mrz_read_module_section(m, file.f, &sets.module, position);
  }
  if (file.f != nullptr) {
    std::fclose(file.f);
    file.f = nullptr;
  }

  // The file is good: every module is opened afresh. A card held from an
  // earlier call is released and its device closed first.
  for (short m = 0; m < kModules; ++m) {
    release_module_card(m);
    MRZModInfo& e = s.mrz_mod[static_cast<std::size_t>(m)];
    if (e.in_use == 1) e.in_use = 0;                // nothing is claimed now
    s.mrz[static_cast<std::size_t>(m)].ACTIVE = 0;  // until the module is opened again
  }

  if (s.active_modules == 0) return store_error(MRZ_ERR_NO_ACTIVE);

  if (s.mrz_hardware != MRZ_MODE_HARDWARE) {
    for (short m = 0; m < kModules; ++m) {
      const auto i = static_cast<std::size_t>(m);
      if (s.mrz_orig[i].ACTIVE != 0) s.mrz_mod[i].module_type = s.mrz_hardware;
      s.mrz_mod[i].slot_number = static_cast<int16_t>(10 + m);
      s.MRZ_FPGA_ver[i] = 0x203;
    }
    // Four simulated modules besides the cards found (set, not added, so
    // that repeated calls do not grow it).
    s.no_of_modules = s.enumerated_cards + kModules;
  }

  // A card whose serial number an earlier scan could not read (its lock
  // busy or unavailable then, say) is looked for once more; while one stays
  // unidentified, no module number is known and no card is used.
  if (s.mrz_hardware == MRZ_MODE_HARDWARE && s.unidentified_cards != 0) {
    if (!scanned) mrz_scan_cards();
    if (s.unidentified_cards != 0) {
      s.mrz_scan_done = true;
      return refuse_unidentified_numbering();
    }
  }

  s.mrz_err = 0;
  s.active_modules = 0;
  uint32_t n = 0;
  const uint32_t available = s.mrz_hardware == MRZ_MODE_HARDWARE ? s.enumerated_cards : s.no_of_modules;
  for (short m = 0; m < kModules; ++m) {
    const auto i = static_cast<std::size_t>(m);
    if (s.mrz_orig[i].ACTIVE == 0) continue;
    s.mrz_err = mrz_init_module(m, 0);
    if (!s.mrz_scan_done) s.orig_mrz_mod[i] = s.mrz_mod[i];
    if (s.mrz_mod[i].module_type != -1) {
      ++n;
      if (n >= available) break;
    }
  }
  s.mrz_scan_done = true;
  s.active_modules = 0;
  bool any_active = false;
  for (const MRZdata& d : s.mrz) {
    if (d.ACTIVE != 0) {
      ++s.active_modules;
      any_active = true;
    }
  }
  // No module ended active (no card, every card held elsewhere or not
  // openable): nothing was initialised.
  if (n == 0 || !any_active) return store_error(MRZ_ERR_NO_ACTIVE);
  return s.mrz_err;
}

/*
 * Lists the applications by index (display name, executable name, module rows) and keeps each
 * application's paths in the registry under a key ending in its name. register_qw_app records the
 * install directory for the machine and the executable path and data directory for the user, then
 * seeds the file dialog's directory history. find_qw_app reads the executable path back; when it
 * needs to, it tries the install directory and then a file dialog, and it stores what it finds.
 * get_app_ident and get_srv_name map module types to binary identifiers, and identifiers back to
 * module names, through kFamilies. The functions that take an app index refuse one outside 0 to
 * kQwAppCount - 1.
 */
#include "support/qw_app.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/dialogs/dialogs.h"
#include "platform/fs/fs.h"
#include "platform/runtime/strings.h"
#include "support/large_file.h"
#include "support/paths.h"
#include "support/registry.h"

namespace util {

// Indexed by app_type. Each name is the last step of that application's registry key, so changing
// a name leaves values stored under the old key unread.
const char* const qw_app_str[kQwAppCount] = {"HKT",    "HKTLIB", "KIRTE", "LUMOS",   "PHASER", "SPECTRA", "DELTA",
                                             "KEPLER", "QWCORE", "QWDRV", "MRZ",     "ORBIT",  "PRISMA",  "TAKT",
                                             "VIEWQW", "CONVQW", "CALIB", "SERVICE", "NOVA",   "ZENIT"};

// Executable file names in the same order; find_qw_app appends one to the stored install directory
// and tests whether that file exists.
const char* const qw_app_exe[kQwAppCount] = {"hkt",    "hktlib", "kirte", "lumos",         "phaser", "spectra", "delta",
                                             "kepler", "qwcore", "qwdrv", "mrz_test32x64", "orbit",  "prisma",  "takt",
                                             "viewqw", "convqw", "calib", "service",       "nova",   "zenit"};

const char* const kQwApp19SetupSuffix = "CFG";

// Number of directory entries that the last seed_dir_history call added to the dialog history;
// reset at the start of each call.
int dir_history_count = 0;

namespace {

// Each row pairs a module type (first field) with its bin_ident (last field). The identifiers are
// not contiguous: module 130 maps to 112, not 31.
const app_module_entry kHktModules[] = {
    {100, "HKT-100", "HKT100", 1},   {101, "HKT-101", "HKT101", 2},   {102, "HKT-102", "HKT102", 3},
    {103, "HKT-103", "HKT103", 4},   {104, "HKT-104", "HKT104", 5},   {105, "HKT-105", "HKT105", 6},
    {106, "HKT-106", "HKT106", 7},   {107, "HKT-107", "HKT107", 8},   {108, "HKT-108", "HKT108", 9},
    {109, "HKT-109", "HKT109", 10},  {110, "HKT-110", "HKT110", 11},  {111, "HKT-111", "HKT111", 12},
    {112, "HKT-112", "HKT112", 13},  {113, "HKT-113", "HKT113", 14},  {114, "HKT-114", "HKT114", 15},
    {115, "HKT-115", "HKT115", 16},  {116, "HKT-116", "HKT116", 17},  {117, "HKT-117", "HKT117", 18},
    {118, "HKT-118", "HKT118", 19},  {119, "HKT-119", "HKT119", 20},  {120, "HKT-120", "HKT120", 21},
    {121, "HKT-121", "HKT121", 22},  {122, "HKT-122", "HKT122", 23},  {123, "HKT-123", "HKT123", 24},
    {124, "HKT-124", "HKT124", 25},  {125, "HKT-125", "HKT125", 26},  {126, "HKT-126", "HKT126", 27},
    {127, "HKT-127", "HKT127", 28},  {128, "HKT-128", "HKT128", 29},  {129, "HKT-129", "HKT129", 30},
    {130, "HKT-130", "HKT130", 112}, {131, "HKT-131", "HKT131", 113}, {132, "HKT-132", "HKT132", 114},
    {133, "HKT-133", "HKT133", 115}, {134, "HKT-134", "HKT134", 116}, {135, "HKT-135", "HKT135", 117},
    {136, "HKT-136", "HKT136", 118}, {137, "HKT-137", "HKT137", 119},
};
const app_module_entry kHktlibModules[] = {
    {200, "HKTLIB-200", "HKTL200", 32},  {201, "HKTLIB-201", "HKTL201", 33},  {202, "HKTLIB-202", "HKTL202", 34},
    {203, "HKTLIB-203", "HKTL203", 35},  {204, "HKTLIB-204", "HKTL204", 36},  {205, "HKTLIB-205", "HKTL205", 37},
    {206, "HKTLIB-206", "HKTL206", 38},  {207, "HKTLIB-207", "HKTL207", 39},  {208, "HKTLIB-208", "HKTL208", 40},
    {209, "HKTLIB-209", "HKTL209", 41},  {210, "HKTLIB-210", "HKTL210", 42},  {211, "HKTLIB-211", "HKTL211", 43},
    {212, "HKTLIB-212", "HKTL212", 44},  {213, "HKTLIB-213", "HKTL213", 45},  {214, "HKTLIB-214", "HKTL214", 46},
    {215, "HKTLIB-215", "HKTL215", 128}, {216, "HKTLIB-216", "HKTL216", 129}, {217, "HKTLIB-217", "HKTL217", 130},
    {218, "HKTLIB-218", "HKTL218", 131}, {219, "HKTLIB-219", "HKTL219", 132}, {220, "HKTLIB-220", "HKTL220", 133},
    {221, "HKTLIB-221", "HKTL221", 134}, {222, "HKTLIB-222", "HKTL222", 135},
};
const app_module_entry kKirteModules[] = {
    {300, "KIRTE-300", "KIRT300", 72},
    {301, "KIRTE-301", "KIRT301", 73},
    {302, "KIRTE-302", "KIRT302", 74},
    {303, "KIRTE-303", "KIRT303", 75},
};
const app_module_entry kLumosModules[] = {
    {400, "LUMOS-400", "LUMO400", 48},
    {401, "LUMOS-401", "LUMO401", 49},
    {402, "LUMOS-402", "LUMO402", 50},
};
const app_module_entry kPhaserModules[] = {
    {500, "PHASER-500", "PHAS500", 56},
    {501, "PHASER-501", "PHAS501", 57},
};
const app_module_entry kSpectraModules[] = {
    {600, "SPECTRA-600", "SPEC600", 64},
    {601, "SPECTRA-601", "SPEC601", 65},
    {602, "SPECTRA-602", "SPEC602", 66},
};
const app_module_entry kDeltaModules[] = {
    {700, "DELTA-700", "DELT700", 80},
};
const app_module_entry kKeplerModules[] = {
    {800, "KEPLER-800", "KEPL800", 84},
};
const app_module_entry kQwcoreModules[] = {
    {900, "QWCORE-900", "QWCO900", 88},
};
const app_module_entry kOrbitModules[] = {
    {1200, "ORBIT-1200", "ORBI1200", 92},
};
const app_module_entry kPrismaModules[] = {
    {1300, "PRISMA-1300", "PRIS1300", 96},
};
const app_module_entry kTaktModules[] = {
    {1400, "TAKT-1400", "TAKT1400", 100},
};
const app_module_entry kNovaModules[] = {
    {1900, "NOVA-1900", "NOVA1900", 104},
};
const app_module_entry kZenitModules[] = {
    {2000, "ZENIT-2000", "ZENI2000", 102},
};

// One entry per application index: the module rows that get_app_ident searches and get_srv_name
// scans, and the identifier returned when no row applies.
struct Family {
  const app_module_entry* rows;
  std::size_t count;
  int32_t fallback;  // the identifier of a module type not in the table
  bool search;       // false: every module type gets the fallback
};

// The row count is deduced from the array itself, so adding a row to a table needs no separate
// count change.
template <std::size_t N>
constexpr Family family(const app_module_entry (&rows)[N], int32_t fallback, bool search) {
  return Family{rows, N, fallback, search};
}

// Must follow the order of qw_app_str. Entries without rows (indices 9, 10 and 14 to 17) have
// fallback 0, so get_app_ident gives 0 and app_module_table gives null for them. For a non-search
// family the fallback equals its only row's identifier; index 5 falls back to 65, the identifier
// of its second row.
const Family kFamilies[kQwAppCount] = {
    family(kHktModules, 17, true),     family(kHktlibModules, 32, true),  family(kKirteModules, 72, true),
    family(kLumosModules, 48, true),   family(kPhaserModules, 56, true),  family(kSpectraModules, 65, true),
    family(kDeltaModules, 80, false),  family(kKeplerModules, 84, false), family(kQwcoreModules, 88, false),
    Family{nullptr, 0, 0, false},      Family{nullptr, 0, 0, false},      family(kOrbitModules, 92, false),
    family(kPrismaModules, 96, false), family(kTaktModules, 100, false),  Family{nullptr, 0, 0, false},
    Family{nullptr, 0, 0, false},      Family{nullptr, 0, 0, false},      Family{nullptr, 0, 0, false},
    family(kNovaModules, 104, false),  family(kZenitModules, 102, false)};

const char* app_name(int app_type) {
  // Null outside the index range. The public entry points test this before they call app_key,
  // which appends the name.
  return (app_type >= 0 && app_type < kQwAppCount) ? qw_app_str[app_type] : nullptr;
}

std::string app_key(int app_type) { return std::string("Software\\QW\\") + app_name(app_type); }

// Reads a string value into a 260-byte buffer; true on success.
bool read_string(unsigned int root, const std::string& key, const char* name, char* buf, unsigned int access_type,
                 unsigned int* size = nullptr) {
  // stored starts at 0 so that *size is defined even if the read writes nothing; the buffer is
  // always taken as kMaxPath bytes.
  unsigned int stored = 0;
  const bool ok = RegReadStringExt(root, key.c_str(), name, reinterpret_cast<unsigned char*>(buf), kMaxPath, &stored,
                                   access_type) == kRegOk;
  if (size != nullptr) *size = stored;
  return ok;
}

bool store_path(char* out, const std::string& text) {
  // Refuses a null buffer or a text of kMaxPath or more characters and leaves out unchanged; the
  // NUL is copied with the text.
  if (out == nullptr || text.size() + 1 > kMaxPath) return false;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return true;
}

// Seeds the file dialog's history from "FileDialog\FileDir7" .. "FileDir1";
// the home directory goes in front (and into "FileDir1") unless present.
void seed_dir_history(const std::string& key, const std::string& home, bool home_present) {
  const std::string dialog_key = key + "\\FileDialog";
  dir_history_count = 0;
  // Entries are read from FileDir7 down to FileDir1, so FileDir1 goes into the history last;
  // missing and empty entries are skipped.
  for (int n = 7; n >= 1; --n) {
    char name[16];
    std::snprintf(name, sizeof name, "FileDir%d", n);
    char dir[kMaxPath] = "";
    unsigned int size = 0;
    if (read_string(kRegKeyCurrentUser, dialog_key, name, dir, kRegDefaultView, &size) && size != 0) {
      platform::dialogs::AddToFilePopupDirHistory(dir);
      ++dir_history_count;
      // StrNICmp returning 0 for any entry marks the home directory as already present.
      if (platform::StrNICmp(dir, home.c_str(), kMaxPath) == 0) home_present = true;
    }
  }
  if (!home_present) {
    // The count becomes 1 only when nothing was read; otherwise it stays at the number read. Home
    // always replaces the stored FileDir1 value.
    if (dir_history_count == 0) dir_history_count = 1;
    platform::dialogs::AddToFilePopupDirHistory(home.c_str());
    RegWriteString(kRegKeyCurrentUser, dialog_key.c_str(), "FileDir1", home.c_str());
  }
}

}  // namespace

const app_module_entry* app_module_table(int app_type, std::size_t* count) {
  // Gives null and *count 0 for an index outside the range or for an application without rows.
  const Family* f = (app_type >= 0 && app_type < kQwAppCount) ? &kFamilies[app_type] : nullptr;
  if (count != nullptr) *count = f != nullptr ? f->count : 0;
  return f != nullptr ? f->rows : nullptr;
}

int register_qw_app(int app_type, const char* filename, int force, char* data_dir) {
  if (app_name(app_type) == nullptr) return kRegArgumentMissing;
  const std::string key = app_key(app_type);
  // A null filename only seeds the history; home_present true keeps an empty home out of the
  // history and out of FileDir1.
  if (filename == nullptr) {
    seed_dir_history(key, std::string(), true);
    return 0;
  }

  std::string exe_path;
  std::string home;
  // With force < 0, filename is the executable's own path and home is its directory. With force >=
  // 0, filename is resolved against the project directory, and home is that directory with its
  // case folded.
  if (force < 0) {
    // The caller's name is the executable's path; get_dir works on a copy.
    char file_copy[kMaxPath];
    char dir[kMaxPath] = "";
    if (!store_path(file_copy, filename)) return kRegArgumentMissing;
    exe_path = filename;
    get_dir(file_copy, dir, nullptr);
    home = dir;
  } else {
    char full[kMaxPath];
    const int r = GetFullPathFromProject(filename, full, sizeof full);
    if (r < 0) return r;
    exe_path = full;
    char project[kMaxPath];
    if (platform::fs::GetProjectDir(project, sizeof project) != 0) return -1;
    home = project;
    platform::fs::fold_path_case(home);
  }

  char buf[kMaxPath];
  // InstallDir is written when no view of the machine key holds it or when force is non-zero. Its
  // write result is ignored, unlike the user writes below, whose negative results are returned.
  if (!read_string(kRegKeyLocalMachine, key, "InstallDir", buf, kRegEitherView) || force != 0) {
    // A user without the right to write the machine's values goes on.
    RegWriteString(kRegKeyLocalMachine, key.c_str(), "InstallDir", home.c_str());
  }
  if (!read_string(kRegKeyCurrentUser, key, "FilePath", buf, kRegDefaultView) || force != 0) {
    const int r = RegWriteString(kRegKeyCurrentUser, key.c_str(), "FilePath", exe_path.c_str());
    if (r < 0) return r;
  }
  // Only with force 0: a DataDir present for the machine but missing for the user is copied to the
  // user.
  if (force == 0 && !read_string(kRegKeyCurrentUser, key, "DataDir", buf, kRegDefaultView) &&
      read_string(kRegKeyLocalMachine, key, "DataDir", buf, kRegEitherView)) {
    const int r = RegWriteString(kRegKeyCurrentUser, key.c_str(), "DataDir", buf);
    if (r < 0) return r;
  }
  // Read afresh: a value copied from the machine just now stays.
  char user_dir[kMaxPath] = "";
  if (!read_string(kRegKeyCurrentUser, key, "DataDir", user_dir, kRegDefaultView) || force != 0) {
    // A non-empty data_dir argument takes precedence over home as the data directory that is
    // written.
    const std::string wanted = (data_dir != nullptr && data_dir[0] != '\0') ? std::string(data_dir) : home;
    const int r = RegWriteString(kRegKeyCurrentUser, key.c_str(), "DataDir", wanted.c_str());
    if (r < 0) return r;
    store_path(user_dir, wanted);
  }
  // data_dir receives the user's data directory as finally stored, followed by a separator.
  if (data_dir != nullptr) {
    std::strcpy(data_dir, user_dir);
    platform::fs::append_separator(data_dir, kMaxPath);  // only when it fits
  }
  // A caller that passes its executable's own path (force < 0) gets no history seeding.
  if (force < 0) return 0;
  seed_dir_history(key, home, false);
  return 0;
}

int find_qw_app(int app_type, char* filename, int select) {
  if (app_name(app_type) == nullptr || filename == nullptr) return -1;
  const std::string key = app_key(app_type);
  const bool quiet = app_type == 10;  // never searches the installation nor asks

  char read_path[kMaxPath] = "";
  unsigned int size = 0;
  // The user's FilePath is tried first, then the machine's in either view; r keeps the result of
  // the last read.
  int r = RegReadStringExt(kRegKeyCurrentUser, key.c_str(), "FilePath", reinterpret_cast<unsigned char*>(read_path),
                           kMaxPath, &size, kRegDefaultView);
  if (r != kRegOk) {
    r = RegReadStringExt(kRegKeyLocalMachine, key.c_str(), "FilePath", reinterpret_cast<unsigned char*>(read_path),
                         kMaxPath, &size, kRegEitherView);
  }

  std::string path;
  if (r != kRegOk) {
    // With no stored path, application 10 returns the read error; the others look in the install
    // directory.
    if (quiet) return r;
    char install[kMaxPath];
    if (!read_string(kRegKeyLocalMachine, key, "InstallDir", install, kRegEitherView)) {
      // Without an install directory, the dialog starts from the caller's filename.
      path = filename;
    } else {
      path = install;
      platform::fs::append_separator(path);
      path += qw_app_exe[app_type];
      // filename is set before select is tested. With select non-zero it holds the
      // install-directory path and the dialog still opens on that path; with select 0 the path is
      // saved for the user and the write's result is returned.
      if (FileExists64(path.c_str(), nullptr) != 0 && store_path(filename, path) && select == 0) {
        return RegWriteString(kRegKeyCurrentUser, key.c_str(), "FilePath", path.c_str());
      }
    }
  } else {
    path = read_path;
    // A stored path whose file exists is handed back, and a non-zero select still opens the dialog
    // unless quiet. A stored path to a missing file gives -1 when quiet and otherwise opens the
    // dialog on that path.
    if (FileExists64(read_path, nullptr) != 0) {
      store_path(filename, path);
      if (select == 0 || quiet) return 0;
    } else if (quiet) {
      return -1;
    }
  }

  char drive[kSplitDriveSize], dir[kSplitDirSize], file[kSplitNameSize + kSplitExtSize];
  // The dialog starts in the path's drive and directory with its file name filled in. Only an
  // existing file counts as a choice, and anything else returns -1 without writing; the choice
  // goes to filename and to the user's FilePath.
  SplitPath(path.c_str(), drive, dir, file);
  const std::string directory = std::string(drive) + dir;
  char chosen[kMaxPath];
  const int answer =
      platform::dialogs::FileSelectPopup(directory.c_str(), file, "", "Find QW Executable Name",
                                         platform::dialogs::kSelectButton, 0, 1, 1, 0, chosen, sizeof chosen);
  if (answer != platform::dialogs::kExistingFileSelected) return -1;
  store_path(filename, chosen);
  return RegWriteString(kRegKeyCurrentUser, key.c_str(), "FilePath", chosen);
}

int32_t get_app_ident(int app_type, int module_type) {
  // Example: app 0 with module 105 gives 6, and app 0 with module 999 gives the fallback 17; a
  // family that does not search returns its fallback for every module type.
  if (app_type < 0 || app_type >= kQwAppCount) return 0;
  const Family& f = kFamilies[app_type];
  if (f.search) {
    for (std::size_t i = 0; i < f.count; ++i) {
      if (f.rows[i].module_type == module_type) return f.rows[i].bin_ident;
    }
  }
  return f.fallback;
}

void get_srv_name(int32_t bin_ident, char* srv_name) {
  // srv_name is cleared first and must hold sizeof module_name bytes. The families are scanned in
  // index order and the first row with a matching identifier supplies the whole module_name array;
  // an unknown identifier leaves the empty string.
  if (srv_name == nullptr) return;
  srv_name[0] = '\0';
  for (const Family& f : kFamilies) {
    for (std::size_t i = 0; i < f.count; ++i) {
      if (f.rows[i].bin_ident == bin_ident) {
        std::memcpy(srv_name, f.rows[i].module_name, sizeof f.rows[i].module_name);
        return;
      }
    }
  }
}

}  // namespace util

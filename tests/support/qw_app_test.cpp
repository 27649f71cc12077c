/*
 * Tests the QW application module tables and the registration and lookup of an application's
 * executable and data directory, all against a sandboxed registry. The identification tests check
 * the static module tables against fixed numbers and never touch the registry. The QwApp fixture
 * gives each test an empty store and points the project directory at a scratch folder. It also
 * builds the application's key path, which its helpers read and write directly through
 * platform::registry. The registration tests check which values register_qw_app writes, keeps or
 * copies; the lookup tests script the file dialog to check when find_qw_app asks and what it
 * stores.
 */
#include "support/qw_app.h"

#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/registry.h"
#include "tests/support/registry_sandbox.h"

namespace {

namespace reg = platform::registry;
using testing_support::write_file;

// ---- identification --------------------------------------------------------

struct FamilyRow {
  // App type passed to app_module_table and get_app_ident.
  int app_type;
  // Row count that app_module_table is expected to report for this app type.
  std::size_t rows;
  // bin_ident expected in the table's first row.
  int32_t first_ident;
  // What get_app_ident returns for a module type the family has no row for.
  int32_t fallback;
};

// Families with more than one row map each row's module_type to that row's own bin_ident. A
// one-row family maps everything to its fallback, which in every listed one-row family equals its
// first ident. Type 0 shows the two can differ: its first row is 1 but an unknown module gives 17.
TEST(AppIdent, EveryIndexNumbersItsModulesAsFixed) {
  const FamilyRow families[] = {{0, 38, 1, 17},    {1, 23, 32, 32},  {2, 4, 72, 72},  {3, 3, 48, 48},
                                {4, 2, 56, 56},    {5, 3, 64, 65},   {6, 1, 80, 80},  {7, 1, 84, 84},
                                {8, 1, 88, 88},    {11, 1, 92, 92},  {12, 1, 96, 96}, {13, 1, 100, 100},
                                {18, 1, 104, 104}, {19, 1, 102, 102}};
  for (const FamilyRow& f : families) {
    std::size_t count = 0;
    const util::app_module_entry* rows = util::app_module_table(f.app_type, &count);
    ASSERT_EQ(count, f.rows) << f.app_type;
    EXPECT_EQ(rows[0].bin_ident, f.first_ident) << f.app_type;
    // -12345 matches no row, so the result is the family's fallback.
    EXPECT_EQ(util::get_app_ident(f.app_type, -12345), f.fallback) << f.app_type;
    for (std::size_t i = 0; i < count; ++i) {
      const int32_t expect = f.rows > 1 ? rows[i].bin_ident : f.fallback;
      EXPECT_EQ(util::get_app_ident(f.app_type, rows[i].module_type), expect);
    }
  }
  // The fixed numbering of the two large families: a run, then a second run.
  std::size_t count = 0;
  // Family 0 has 38 rows: the first run ends at 30 on index 29, and the second runs from 112 on
  // index 30 to 119 on index 37.
  const util::app_module_entry* hkt = util::app_module_table(0, &count);
  EXPECT_EQ(hkt[29].bin_ident, 30);
  EXPECT_EQ(hkt[30].bin_ident, 112);
  EXPECT_EQ(hkt[37].bin_ident, 119);
  // Family 1 has 23 rows: 32 at index 0 to 46 at index 14, then 128 at index 15 to 135 at index
  // 22.
  const util::app_module_entry* lib = util::app_module_table(1, &count);
  EXPECT_EQ(lib[14].bin_ident, 46);
  EXPECT_EQ(lib[15].bin_ident, 128);
  EXPECT_EQ(lib[22].bin_ident, 135);
  // These app types, -1 among them, have no table: the lookup gives null and a zero count.
  // get_app_ident gives 0 even for a module type that family 0 knows.
  for (int app : {9, 10, 14, 15, 16, 17, 20, -1}) {
    EXPECT_EQ(util::get_app_ident(app, hkt[0].module_type), 0) << app;
    EXPECT_EQ(util::app_module_table(app, &count), nullptr);
    EXPECT_EQ(count, 0u);
  }
}

// Across all app types the listed families hold 38+23+4+3+2+3 plus eight single rows, which makes
// the 81 idents counted below; a repeated ident fails the insert.
TEST(AppIdent, BinIdentsAreUniqueAndNameTheirModel) {
  std::set<int32_t> seen;
  for (int app = 0; app < util::kQwAppCount; ++app) {
    std::size_t count = 0;
    const util::app_module_entry* rows = util::app_module_table(app, &count);
    for (std::size_t i = 0; i < count; ++i) {
      EXPECT_TRUE(seen.insert(rows[i].bin_ident).second) << rows[i].bin_ident;
      // Names shorter than 20 and 10 characters leave room for the NUL in 20- and 10-byte buffers.
      EXPECT_LT(std::strlen(rows[i].module_name), 20u);
      EXPECT_LT(std::strlen(rows[i].short_name), 10u);
      // Prefilled with "x" so that a call which wrote nothing would fail the comparison.
      char name[20] = "x";
      util::get_srv_name(rows[i].bin_ident, name);
      EXPECT_STREQ(name, rows[i].module_name);
    }
  }
  EXPECT_EQ(seen.size(), 81u);
  char name[20] = "x";
  // An ident that belongs to no module yields an empty name, which overwrites the "x".
  util::get_srv_name(110, name);
  EXPECT_STREQ(name, "");
  // A null output buffer has to be accepted without a write.
  util::get_srv_name(1, nullptr);
}

// Every key is 3 to 8 upper-case letters, and no executable name carries an ".exe" suffix.
TEST(AppTable, KeysAreShortUpperCaseWords) {
  for (int app = 0; app < util::kQwAppCount; ++app) {
    const std::string key = util::qw_app_str[app];
    EXPECT_GE(key.size(), 3u);
    EXPECT_LE(key.size(), 8u);
    for (char c : key) EXPECT_TRUE(c >= 'A' && c <= 'Z') << key;
    EXPECT_EQ(std::string(util::qw_app_exe[app]).find(".exe"), std::string::npos);
  }
  // Index 10 is the key that registry_test.cpp builds its "Software\\QW\\MRZ" key from.
  EXPECT_STREQ(util::qw_app_str[10], "MRZ");
  for (char c : std::string(util::kQwApp19SetupSuffix)) EXPECT_TRUE(c >= 'A' && c <= 'Z');
}

// ---- registration and lookup -----------------------------------------------

class QwApp : public ::testing::Test {
 protected:
  // register_qw_app takes the program directory from the override, so every expected InstallDir
  // and DataDir below is this scratch path. key is the path the helpers read.
  QwApp() {
    project = sandbox.dir.path() + "/prog";
    std::filesystem::create_directories(project);
    platform::fs::set_project_dir_override(project);
    key = std::string("Software\\QW\\") + util::qw_app_str[kApp];
  }

  std::string value(reg::Root root, const std::string& k, const char* name) const {
    reg::Value v;
    if (reg::read_value(root, reg::View::kDefault, k, name, v) != reg::Status::kOk) return "<none>";
    return std::string(v.data.begin(), v.data.end() - 1);
  }
  std::string user(const char* name) const { return value(reg::Root::kCurrentUser, key, name); }
  std::string machine(const char* name) const { return value(reg::Root::kLocalMachine, key, name); }
  // FileDirN values live under the FileDialog subkey of the application key.
  std::string file_dir(int n) const {
    return value(reg::Root::kCurrentUser, key + "\\FileDialog", ("FileDir" + std::to_string(n)).c_str());
  }
  void put(reg::Root root, const std::string& k, const char* name, const std::string& text) {
    ASSERT_EQ(reg::write_value(root, reg::View::kDefault, k, name, reg::string_value(text)), reg::Status::kOk);
  }

  // Every fixture test registers and looks up this one app type.
  static constexpr int kApp = 3;
  // Built before project and key, and destroyed after them; its destructor also clears the
  // project-directory override set in the constructor.
  testing_support::RegistrySandbox sandbox;
  std::string project;
  std::string key;
};

TEST_F(QwApp, RegisterOnAFreshRegistryRecordsEverything) {
  // Preset to 5 so the test proves that registration resets the count instead of leaving it.
  util::dir_history_count = 5;
  char data_dir[260] = "";
  // On an empty store every value is written from the project directory and the home directory
  // becomes the only history entry.
  EXPECT_EQ(util::register_qw_app(kApp, "lumos", 0, data_dir), 0);
  EXPECT_EQ(machine("InstallDir"), project);
  EXPECT_EQ(user("FilePath"), project + "/lumos");
  EXPECT_EQ(user("DataDir"), project);
  EXPECT_EQ(file_dir(1), project);
  EXPECT_EQ(util::dir_history_count, 1);
  // The returned data directory gets a trailing separator that the stored DataDir lacks.
  EXPECT_EQ(std::string(data_dir), project + "/");
  EXPECT_EQ(platform::dialogs::file_popup_dir_history(), std::vector<std::string>{project});
}

// With force 0, stored values win over the caller's "/wanted". The buffer takes the user's DataDir
// plus a separator.
TEST_F(QwApp, RegisterKeepsExistingValuesWithoutForce) {
  put(reg::Root::kLocalMachine, key, "InstallDir", "/opt/lumos");
  put(reg::Root::kCurrentUser, key, "FilePath", "/opt/lumos/lumos");
  put(reg::Root::kCurrentUser, key, "DataDir", "/data/u");
  put(reg::Root::kCurrentUser, key + "\\FileDialog", "FileDir1", "/recent/1");
  put(reg::Root::kCurrentUser, key + "\\FileDialog", "FileDir2", project);
  put(reg::Root::kCurrentUser, key + "\\FileDialog", "FileDir3", "/recent/3");
  char data_dir[260] = "/wanted";
  // The three FileDir values load into the history in order; project is among them, so no FileDir
  // is rewritten.
  EXPECT_EQ(util::register_qw_app(kApp, "lumos", 0, data_dir), 0);
  EXPECT_EQ(machine("InstallDir"), "/opt/lumos");
  EXPECT_EQ(user("FilePath"), "/opt/lumos/lumos");
  EXPECT_EQ(user("DataDir"), "/data/u");
  EXPECT_STREQ(data_dir, "/data/u/");
  // The home directory is in the history already: nothing is written.
  EXPECT_EQ(util::dir_history_count, 3);
  EXPECT_EQ(file_dir(1), "/recent/1");
  const std::vector<std::string> expected{"/recent/1", project, "/recent/3"};
  EXPECT_EQ(platform::dialogs::file_popup_dir_history(), expected);
}

// Force 1 rewrites InstallDir and FilePath from the project directory, and stores the caller's
// buffer as DataDir.
TEST_F(QwApp, RegisterWithForceRewritesAndTakesTheWantedDataDirectory) {
  put(reg::Root::kLocalMachine, key, "InstallDir", "/opt/lumos");
  put(reg::Root::kCurrentUser, key, "FilePath", "/opt/lumos/lumos");
  put(reg::Root::kCurrentUser, key, "DataDir", "/data/u");
  char data_dir[260] = "C:\\Wanted";
  EXPECT_EQ(util::register_qw_app(kApp, "lumos", 1, data_dir), 0);
  EXPECT_EQ(machine("InstallDir"), project);
  EXPECT_EQ(user("FilePath"), project + "/lumos");
  EXPECT_EQ(user("DataDir"), "C:\\Wanted");
  // The appended separator follows the path's style: a backslash here, but a slash for "/data/u"
  // in the previous test.
  EXPECT_STREQ(data_dir, "C:\\Wanted\\");
}

// The machine's DataDir is planted only in the other view and is copied into the user's DataDir.
TEST_F(QwApp, RegisterCopiesTheMachinesDataDirectoryAndKeepsIt) {
  ASSERT_EQ(
      reg::write_value(reg::Root::kLocalMachine, reg::View::kOther, key, "DataDir", reg::string_value("/srv/lumos")),
      reg::Status::kOk);
  char data_dir[260] = "";
  EXPECT_EQ(util::register_qw_app(kApp, "lumos", 0, data_dir), 0);
  EXPECT_EQ(user("DataDir"), "/srv/lumos");
  EXPECT_STREQ(data_dir, "/srv/lumos/");
}

// With force -1 the path is stored as typed. The directories come from it with bin/.. cancelled,
// which gives /opt/other/, and no FileDir history is written.
TEST_F(QwApp, RegisterWithNegativeForceTakesThePathAsGivenAndSeedsNothing) {
  char filename[260] = "/opt/other/bin/../lumos";
  char data_dir[260] = "";
  EXPECT_EQ(util::register_qw_app(kApp, filename, -1, data_dir), 0);
  EXPECT_STREQ(filename, "/opt/other/bin/../lumos");  // the caller's text is left alone
  EXPECT_EQ(user("FilePath"), "/opt/other/bin/../lumos");
  EXPECT_EQ(machine("InstallDir"), "/opt/other/");
  EXPECT_EQ(user("DataDir"), "/opt/other/");
  EXPECT_STREQ(data_dir, "/opt/other/");
  EXPECT_EQ(file_dir(1), "<none>");
}

// A read-only machine root only drops InstallDir and the call still returns 0. Once the user root
// is read-only too, the forced call fails and leaves data_dir as it was.
TEST_F(QwApp, RegisterStopsAtARefusedUserWriteButNotAtTheMachines) {
  reg::set_read_only(reg::Root::kLocalMachine, true);
  char data_dir[260] = "";
  EXPECT_EQ(util::register_qw_app(kApp, "lumos", 0, data_dir), 0);
  EXPECT_EQ(machine("InstallDir"), "<none>");
  EXPECT_EQ(user("DataDir"), project);

  reg::set_read_only(reg::Root::kCurrentUser, true);
  std::strcpy(data_dir, "untouched");
  EXPECT_EQ(util::register_qw_app(kApp, "lumos", 1, data_dir), util::kRegCouldNotAccessValue);
  EXPECT_STREQ(data_dir, "untouched");
  // An app type equal to kQwAppCount is out of range and is refused before any registry access.
  EXPECT_EQ(util::register_qw_app(util::kQwAppCount, "lumos", 0, data_dir), util::kRegArgumentMissing);
}

// With no file name and no buffer, only the history is loaded. The gap between FileDir2 and
// FileDir5 does not stop the scan, and the count is 2.
TEST_F(QwApp, RegisterWithoutAFileNameOnlySeedsTheHistory) {
  put(reg::Root::kCurrentUser, key + "\\FileDialog", "FileDir2", "/two");
  put(reg::Root::kCurrentUser, key + "\\FileDialog", "FileDir5", "/five");
  EXPECT_EQ(util::register_qw_app(kApp, nullptr, 0, nullptr), 0);
  EXPECT_EQ(util::dir_history_count, 2);
  EXPECT_EQ(user("FilePath"), "<none>");
  EXPECT_EQ(file_dir(1), "<none>");
  const std::vector<std::string> expected{"/two", "/five"};
  EXPECT_EQ(platform::dialogs::file_popup_dir_history(), expected);
}

// 1 + 258 characters plus the NUL fill the 260-byte buffer exactly, so no separator fits and the
// value comes back unchanged.
TEST_F(QwApp, ADataDirectoryThatFillsTheBufferGetsNoSeparator) {
  const std::string long_dir = "/" + std::string(258, 'd');
  put(reg::Root::kCurrentUser, key, "DataDir", long_dir);
  char data_dir[260] = "";
  EXPECT_EQ(util::register_qw_app(kApp, "lumos", 0, data_dir), 0);
  EXPECT_EQ(std::string(data_dir), long_dir);
}

// A user FilePath whose file exists is taken as is, with no dialog.
TEST_F(QwApp, FindTakesTheUsersPathWhenTheFileExists) {
  const std::string exe = project + "/lumos";
  write_file(exe, "");
  put(reg::Root::kCurrentUser, key, "FilePath", exe);
  testing_support::ScriptedDialogs dialogs;
  char filename[260] = "default";
  EXPECT_EQ(util::find_qw_app(kApp, filename, 0), 0);
  EXPECT_EQ(std::string(filename), exe);
  EXPECT_TRUE(dialogs.requests.empty());

  // With select the user confirms it; cancelling gives -1.
  EXPECT_EQ(util::find_qw_app(kApp, filename, 1), -1);
  ASSERT_EQ(dialogs.requests.size(), 1u);
  EXPECT_EQ(dialogs.requests[0].default_directory, project + "/");
  EXPECT_EQ(dialogs.requests[0].default_file_spec, "lumos");
  EXPECT_EQ(dialogs.requests[0].title, "Find QW Executable Name");
  EXPECT_EQ(dialogs.requests[0].button_label, platform::dialogs::kSelectButton);
  EXPECT_TRUE(dialogs.requests[0].restrict_extension);
  EXPECT_TRUE(dialogs.requests[0].allow_cancel);
  EXPECT_FALSE(dialogs.requests[0].allow_make_directory);

  // An existing file picked in the dialog is returned and also stored as the user's FilePath.
  dialogs.answer = platform::dialogs::kExistingFileSelected;
  dialogs.answer_path = "/chosen/lumos";
  EXPECT_EQ(util::find_qw_app(kApp, filename, 1), 0);
  EXPECT_STREQ(filename, "/chosen/lumos");
  EXPECT_EQ(user("FilePath"), "/chosen/lumos");
}

// With no FilePath, the executable name under InstallDir is tried. When it exists it is returned
// and recorded as the user's FilePath.
TEST_F(QwApp, FindLooksBelowTheInstallationDirectory) {
  testing_support::ScriptedDialogs dialogs;
  put(reg::Root::kLocalMachine, key, "InstallDir", project);
  write_file(project + "/" + util::qw_app_exe[kApp], "");
  char filename[260] = "default";
  EXPECT_EQ(util::find_qw_app(kApp, filename, 0), 0);
  EXPECT_EQ(std::string(filename), project + "/" + util::qw_app_exe[kApp]);
  EXPECT_EQ(user("FilePath"), std::string(filename));
  EXPECT_TRUE(dialogs.requests.empty());
}

// With nothing stored, the dialog starts in the directory of the caller's own filename. A new-file
// answer is rejected: -1, the buffer is unchanged and nothing is stored.
TEST_F(QwApp, FindAsksWhenNothingIsKnownAndOnlyTakesAnExistingFile) {
  testing_support::ScriptedDialogs dialogs;
  char filename[260] = "/guess/dir/lumos";
  dialogs.answer = platform::dialogs::kNewFileSelected;
  dialogs.answer_path = "/new/file";
  EXPECT_EQ(util::find_qw_app(kApp, filename, 0), -1);
  ASSERT_EQ(dialogs.requests.size(), 1u);
  EXPECT_EQ(dialogs.requests[0].default_directory, "/guess/dir/");
  EXPECT_STREQ(filename, "/guess/dir/lumos");
  EXPECT_EQ(user("FilePath"), "<none>");

  // A machine-wide path whose file is gone is offered in the dialog.
  put(reg::Root::kLocalMachine, key, "FilePath", "/gone/lumos");
  dialogs.answer = platform::dialogs::kExistingFileSelected;
  dialogs.answer_path = "/found/lumos";
  EXPECT_EQ(util::find_qw_app(kApp, filename, 0), 0);
  EXPECT_EQ(dialogs.requests[1].default_directory, "/gone/");
  EXPECT_STREQ(filename, "/found/lumos");
  EXPECT_EQ(user("FilePath"), "/found/lumos");
}

// App type 10 never opens a dialog, even with select set. A missing key gives kRegKeyDoesNotExist,
// a path to a missing file gives -1, and an existing file is returned.
TEST_F(QwApp, ApplicationTenNeverAsks) {
  testing_support::ScriptedDialogs dialogs;
  dialogs.answer = platform::dialogs::kExistingFileSelected;
  dialogs.answer_path = "/x";
  const std::string k10 = std::string("Software\\QW\\") + util::qw_app_str[10];
  char filename[260] = "default";
  EXPECT_EQ(util::find_qw_app(10, filename, 0), util::kRegKeyDoesNotExist);
  put(reg::Root::kCurrentUser, k10, "FilePath", "/gone/mrz");
  EXPECT_EQ(util::find_qw_app(10, filename, 0), -1);
  const std::string exe = project + "/mrz";
  write_file(exe, "");
  put(reg::Root::kCurrentUser, k10, "FilePath", exe);
  EXPECT_EQ(util::find_qw_app(10, filename, 1), 0);
  EXPECT_EQ(std::string(filename), exe);
  EXPECT_TRUE(dialogs.requests.empty());
}

}  // namespace

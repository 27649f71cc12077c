// The file dialog's directory history and the opened-files lists.
#include <cstring>
#include <filesystem>
#include <fstream>

#include "fixture.h"
#include "support/qw_app.h"
#include "support/registry.h"
#include "support_ui/file_history.h"
#include "support_ui/panel_dialogs.h"
#include "tests/support/case_names.h"
#include "uir/testing.h"
#include "uir/userint.h"

namespace support_ui_test {
namespace {

using namespace util;
using uir::test::FileAnswer;

constexpr const char* kDialogKey = "Software\\QW\\MRZ\\FileDialog";
constexpr const char* kFilesKey = "Software\\QW\\MRZ\\OpenedFiles";

std::string Read(const char* key, const std::string& name) {
  unsigned char buf[260] = "";
  unsigned int size = 0;
  if (RegReadString(kRegKeyCurrentUser, key, name.c_str(), buf, sizeof buf, &size) < 0) return "<none>";
  return reinterpret_cast<char*>(buf);
}

// ASSERT inside a void helper only returns from Write; the test itself goes on.
void Write(const char* key, const std::string& name, const std::string& value) {
  ASSERT_EQ(RegWriteString(kRegKeyCurrentUser, key, name.c_str(), value.c_str()), 0);
}

class DirHistory : public PanelTest {
 protected:
  // dir_history_count is a global that the tests set and the popup changes, so it is saved here
  // and restored in TearDown so that the tests do not affect each other.
  void SetUp() override {
    PanelTest::SetUp();
    saved_count_ = dir_history_count;
  }
  void TearDown() override {
    dir_history_count = saved_count_;
    PanelTest::TearDown();
  }
  // Entries 1 .. n of the history, as stored.
  void Seed(const std::vector<std::string>& dirs) {
    // Writes FileDir1 .. FileDirn and sets the count to n, leaving the slots beyond n as they
    // were.
    for (size_t i = 0; i < dirs.size(); ++i) Write(kDialogKey, "FileDir" + std::to_string(i + 1), dirs[i]);
    dir_history_count = static_cast<int>(dirs.size());
  }
  std::vector<std::string> History() {
    std::vector<std::string> out;
    // Always reads eight slots, so the tests can check that no eighth entry gets written.
    for (int i = 1; i <= 8; ++i) out.push_back(Read(kDialogKey, "FileDir" + std::to_string(i)));
    return out;
  }
  int Choose(const std::string& path, int answer = uir::kExistingFileSelected, const char* types = "*.qdf",
             int button = uir::kButtonOk, int restrict_ext = 0) {
    uir::test::ScriptFileSelect({FileAnswer{answer, path}});
    // chosen is cleared so that each check sees only what this popup wrote.
    std::memset(chosen, 0, sizeof chosen);
    return FileSelectPopupWithHistory(kApp, "/home", "*", types, "Open", button, 0, restrict_ext, 1, 0, chosen, 1);
  }
  char chosen[260];
  int saved_count_ = 0;
};

TEST_F(DirHistory, ChosenDirectoryMovesToTheFront) {
  Seed({"/home", "/a", "/b"});
  // The file does not exist, so the result is kNewFileSelected. "/b" moves from slot 3 to slot 2,
  // "/a" moves down to slot 3, and the count stays 3.
  EXPECT_EQ(Choose("/b/x.qdf"), uir::kNewFileSelected) << "the file does not exist";
  EXPECT_EQ(History(),
            (std::vector<std::string>{"/home", "/b", "/a", "<none>", "<none>", "<none>", "<none>", "<none>"}));
  EXPECT_EQ(dir_history_count, 3);
  // The first slot holds "/home" and keeps it even when "/home" is chosen.
  Choose("/home/y.qdf");
  EXPECT_EQ(History()[1], "/b") << "the home directory stays where it is";
  // A directory not yet in the history goes into slot 2 and raises the count to 4.
  Choose("/c/z.qdf");
  EXPECT_EQ(History(), (std::vector<std::string>{"/home", "/c", "/b", "/a", "<none>", "<none>", "<none>", "<none>"}));
  EXPECT_EQ(dir_history_count, 4);
  EXPECT_EQ(platform::dialogs::file_popup_dir_history().front(), "/c");
  // Linux directories differ by case.
  Choose("/C/z.qdf");
  EXPECT_EQ(History()[1], "/C");
  EXPECT_EQ(History()[2], "/c");
}

TEST_F(DirHistory, FullHistoryDropsTheOldestAndWritesNoEighth) {
  Seed({"/home", "/2", "/3", "/4", "/5", "/6", "/7"});
  // With seven entries the history is full: "/new" enters slot 2, "/7" is dropped and slot 8 stays
  // empty.
  Choose("/new/f.qdf");
  EXPECT_EQ(History(), (std::vector<std::string>{"/home", "/new", "/2", "/3", "/4", "/5", "/6", "<none>"}));
  EXPECT_EQ(dir_history_count, 7);
}

TEST_F(DirHistory, WindowsDirectoriesCompareWithoutCase) {
  Seed({"C:\\Home", "D:\\Data"});
  // A drive-letter path compares without case, so "d:\data" matches the "D:\Data" already in slot
  // 2 and replaces its spelling. The count stays 2.
  Choose("d:\\data\\f.qdf");
  EXPECT_EQ(History()[1], "d:\\data") << "found at position 2: it is written as chosen, nothing moves";
  EXPECT_EQ(dir_history_count, 2);
}

TEST_F(DirHistory, UnseededOrUnreadableHistoryIsLeftAlone) {
  dir_history_count = 0;
  // With count 0 the choice is counted but the registry is not written.
  Choose("/first/f.qdf");
  EXPECT_EQ(dir_history_count, 1) << "counted, not written";
  EXPECT_EQ(History()[1], "<none>");
  Choose("/second/f.qdf");
  // Without a FileDir1 entry the history is not rewritten at all.
  EXPECT_EQ(History()[1], "<none>") << "entry 1 is missing: the registry stays as it is";
  Seed({"/home", "/a", "/b"});
  // FileDir2 now holds a number, so it cannot be read as a string; choosing "/c" then does not
  // shift "/b" on into slot 4.
  ASSERT_EQ(RegWriteULong(kRegKeyCurrentUser, kDialogKey, "FileDir2", 5), 0);
  Choose("/c/f.qdf");
  EXPECT_EQ(Read(kDialogKey, "FileDir3"), "/b");
}

TEST_F(DirHistory, CancelTouchesNothing) {
  Seed({"/home", "/a"});
  std::strcpy(chosen, "before");
  uir::test::ScriptFileSelect({FileAnswer{uir::kNoFileSelected, ""}});
  // Cancel returns 0, hides the popup and leaves both chosen and the history as they were.
  EXPECT_EQ(FileSelectPopupWithHistory(kApp, "/home", "*", "*.qdf", "Open", 0, 0, 0, 1, 0, chosen, 1), 0);
  EXPECT_EQ(FileSelectPopup_visible, 0);
  EXPECT_STREQ(chosen, "before");
  EXPECT_EQ(History()[1], "/a");
  uir::test::ScriptFileSelect({});
  // With no scripted answer left the popup fails with kErrNoScriptedAnswer and is still hidden
  // afterwards.
  EXPECT_EQ(FileSelectPopupWithHistory(kApp, "/home", "*", "*.qdf", "Open", 0, 0, 0, 1, 0, chosen, 1),
            uir::kErrNoScriptedAnswer);
  EXPECT_EQ(FileSelectPopup_visible, 0);
}

// One row of the default-extension table: the types pattern, the path as typed, the scripted
// answer, the button, the restrict flag and the expected resulting path.
struct ExtCase {
  const char* types;
  const char* typed;
  int answer;
  int button;
  int restrict_ext;
  const char* path;
};

// gtest uses this overload to print a row when a case fails.
void PrintTo(const ExtCase& c, std::ostream* os) { *os << c.types << " " << c.typed << " -> " << c.path; }

class DefaultExtension : public DirHistory, public ::testing::WithParamInterface<ExtCase> {};

TEST_P(DefaultExtension, IsAppendedToANewFileWithoutIt) {
  const ExtCase& c = GetParam();
  Seed({"/home"});
  EXPECT_EQ(Choose(c.typed, c.answer, c.types, c.button, c.restrict_ext), uir::kNewFileSelected);
  EXPECT_STREQ(chosen, c.path);
}

// The rows show these rules. A missing extension is taken from the first pattern, also from a
// "Name (*.ext)" label. An extension that differs only in case counts as present, while a
// different one such as ".txt" still gets ".qdf" added. A dot in a directory name does not count.
// Button 2, restrict_ext 1 or an empty types pattern leave the path as typed.
INSTANTIATE_TEST_SUITE_P(Names, DefaultExtension,
                         ::testing::Values(ExtCase{"*.qdf", "/d/scan", 2, 1, 0, "/d/scan.qdf"},
                                           ExtCase{"*.qdf", "/d/scan.QDF", 2, 1, 0, "/d/scan.QDF"},
                                           ExtCase{"*.qdf", "/d/scan.txt", 2, 1, 0, "/d/scan.txt.qdf"},
                                           ExtCase{"*.qdf;*.txt", "/d/scan", 2, 0, 0, "/d/scan.qdf"},
                                           ExtCase{"*.c;*.h", "/d/main", 2, 0, 0, "/d/main.c"},
                                           ExtCase{"Data (*.qd)", "/d/x", 2, 0, 0, "/d/x.qd"},
                                           ExtCase{"*.qdf", "/d/v1.2/scan", 2, 0, 0, "/d/v1.2/scan.qdf"},
                                           ExtCase{"*.qdf", "/d/scan", 2, 2, 0, "/d/scan"},
                                           ExtCase{"*.qdf", "/d/scan", 2, 0, 1, "/d/scan"},
                                           ExtCase{"", "/d/scan", 2, 0, 0, "/d/scan"}),
                         testing_support::ByRow());

TEST_F(DirHistory, SpecGetsTheExtensionAndExistingFilesAreSeen) {
  Seed({"/home"});
  const std::string dir = sandbox.dir.path();
  { std::ofstream(dir + "/there.qdf") << "x"; }
  uir::test::ScriptFileSelect({FileAnswer{uir::kNewFileSelected, dir + "/there"}});
  // The answer "there" becomes "there.qdf", which exists, so the result is kExistingFileSelected
  // even though the scripted answer was for a new file.
  EXPECT_EQ(FileSelectPopupWithHistory(kApp, "/home", "*", "*.qdf", "Save", 1, 0, 0, 1, 0, chosen, 0),
            uir::kExistingFileSelected);
  const auto log = uir::test::FileSelectLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].file_spec, "*.qdf");
  EXPECT_EQ(History()[1], dir);
}

TEST_F(DirHistory, NameThatWouldNotFitIsAnErrorAndChangesNothing) {
  Seed({"/home", "/a"});
  // 3 + 254 = 257 characters; with ".qdf" added that would be 261, more than the 260-byte buffer
  // holds.
  const std::string path = "/d/" + std::string(254, 'n');
  EXPECT_EQ(Choose(path, uir::kNewFileSelected, "*.qdf", 0), kFileSelectPathTooLong);
  // chosen keeps the path as typed, without the extension, while the error is returned.
  EXPECT_EQ(std::string(chosen), path);
  EXPECT_EQ(History()[1], "/a");
  EXPECT_EQ(dir_history_count, 2);
  EXPECT_EQ(FileSelectPopup_visible, 0);
}

class OpenedFiles : public PanelTest {
 protected:
  void SetUp() override {
    PanelTest::SetUp();
    panel = Load(1);
  }
  // Sets NoOfQDFEntries to the number of paths and writes QDFFilePath1 .. n.
  void Seed(const std::vector<std::string>& paths) {
    ASSERT_EQ(RegWriteULong(kRegKeyCurrentUser, kFilesKey, "NoOfQDFEntries", static_cast<uint32_t>(paths.size())), 0);
    for (size_t i = 0; i < paths.size(); ++i) Write(kFilesKey, "QDFFilePath" + std::to_string(i + 1), paths[i]);
  }
  std::vector<std::string> Stored() {
    uint32_t n = 0;
    EXPECT_EQ(RegReadULong(kRegKeyCurrentUser, kFilesKey, "NoOfQDFEntries", &n), 0);
    std::vector<std::string> out;
    for (uint32_t i = 1; i <= n; ++i) out.push_back(Read(kFilesKey, "QDFFilePath" + std::to_string(i)));
    return out;
  }
  // Reads the labels of the list control in display order.
  std::vector<std::string> Shown() {
    int n = 0;
    EXPECT_EQ(GetNumListItems(panel, kList, &n), 0);
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      std::string l;
      GetLabelFromIndex(panel, kList, i, &l);
      out.push_back(l);
    }
    return out;
  }
  // Restriction off: any file name is added to the list.
  void Update(const char* fname) { update_filehistlist(kApp, panel, kList, "*.qdf", fname, 0); }

  static constexpr int kList = 6;
  int panel = 0;
};

TEST_F(OpenedFiles, FileMovesToTheFrontInRegistryAndList) {
  Seed({"/A.qdf", "/B.qdf", "/C.qdf"});
  create_filehistlist(kApp, panel, kList, "*.qdf");
  // "/C.qdf" moves from slot 3 to slot 1, and the registry and the list keep the same order.
  Update("/C.qdf");
  EXPECT_EQ(Stored(), (std::vector<std::string>{"/C.qdf", "/A.qdf", "/B.qdf"}));
  EXPECT_EQ(Shown(), Stored());
  Update("/D.qdf");
  EXPECT_EQ(Stored(), (std::vector<std::string>{"/D.qdf", "/C.qdf", "/A.qdf", "/B.qdf"}));
  EXPECT_EQ(Shown(), Stored());
  // Selects the third item, so the next update can show that the list itself is not rebuilt.
  ASSERT_EQ(SetCtrlIndex(panel, kList, 2), 0);
  Update("/D.qdf");
  EXPECT_EQ(Stored()[0], "/D.qdf");
  int idx = -1;
  ASSERT_EQ(GetCtrlIndex(panel, kList, &idx), 0);
  EXPECT_EQ(idx, 0) << "only the selection changes";
  // "/d.qdf" is a separate path from "/D.qdf", so the list grows to five.
  Update("/d.qdf");
  EXPECT_EQ(Stored().size(), 5u) << "paths differing in case are two entries";
  int value = -1;
  // The value of an item equals its list index, here 4.
  ASSERT_EQ(GetValueFromIndex(panel, kList, 4, &value), 0);
  EXPECT_EQ(value, 4);
}

TEST_F(OpenedFiles, FullListDropsTheSeventh) {
  Seed({"/1", "/2", "/3", "/4", "/5", "/6", "/7"});
  create_filehistlist(kApp, panel, kList, "*.qdf");
  // The list holds at most seven: "/new" goes first and "/7" is dropped without a QDFFilePath8
  // being written.
  Update("/new");
  EXPECT_EQ(Stored(), (std::vector<std::string>{"/new", "/1", "/2", "/3", "/4", "/5", "/6"}));
  EXPECT_EQ(Shown(), Stored());
  EXPECT_EQ(Read(kFilesKey, "QDFFilePath8"), "<none>");
}

TEST_F(OpenedFiles, ListSkipsMissingEntriesAndExtensionsCanBeRestricted) {
  Seed({"/A.qdf", "/B.qdf", "/C.qdf"});
  // Slot 2 now holds a number, so the list leaves it out.
  ASSERT_EQ(RegWriteULong(kRegKeyCurrentUser, kFilesKey, "QDFFilePath2", 1), 0);
  create_filehistlist(kApp, panel, kList, "*.qdf");
  EXPECT_EQ(Shown(), (std::vector<std::string>{"/A.qdf", "/C.qdf"}));
  int value = -1;
  // Item 1 is "/C.qdf", the registry's third slot, and its value is 1: values follow list
  // positions, not registry slots.
  ASSERT_EQ(GetValueFromIndex(panel, kList, 1, &value), 0);
  EXPECT_EQ(value, 1);
  // With restriction on, ".txt" and a name without an extension do not match "*.qdf" and are not
  // added, while ".QDF" in another case does match.
  update_filehistlist(kApp, panel, kList, "*.qdf", "/x.txt", 1);
  update_filehistlist(kApp, panel, kList, "*.qdf", "/noext", 1);
  EXPECT_EQ(Stored().size(), 3u);
  update_filehistlist(kApp, panel, kList, "*.qdf", "/y.QDF", 1);
  EXPECT_EQ(Stored()[0], "/y.QDF");
  // Another extension keeps its own list; a pattern without one uses "".
  update_filehistlist(kApp, panel, kList, "*.settings", "/s.settings", 0);
  EXPECT_EQ(Read(kFilesKey, "SETFilePath1"), "/s.settings");
  update_filehistlist(kApp, panel, kList, "*", "/plain", 0);
  EXPECT_EQ(Read(kFilesKey, "FilePath1"), "/plain");
}

TEST_F(OpenedFiles, NamesFromTheListAndTheRegistry) {
  char name[260] = "*.qdf";
  // With nothing stored, a wildcard name stays as it is and both calls return -1.
  EXPECT_EQ(InitFilenameFromList(kApp, panel, kList, name, "*.qdf"), -1);
  EXPECT_STREQ(name, "*.qdf");
  EXPECT_EQ(InitFilenameFromRegistry(kApp, name, "*.qdf"), -1);
  Seed({"/A.qdf", "/B.qdf"});
  std::strcpy(name, "plain.qdf");
  EXPECT_EQ(InitFilenameFromList(kApp, panel, kList, name, "*.qdf"), -1);
  // "plain.qdf" is not a wildcard: the registry call succeeds but keeps the name, while the list
  // call gives -1.
  EXPECT_EQ(InitFilenameFromRegistry(kApp, name, "*.qdf"), 0);
  EXPECT_STREQ(name, "plain.qdf");
  std::strcpy(name, "*.qdf");
  EXPECT_EQ(InitFilenameFromList(kApp, panel, kList, name, "*.qdf"), 0);
  EXPECT_STREQ(name, "/A.qdf");
  // Slot 1 now holds a number, so the registry call passes over it and takes "/B.qdf".
  ASSERT_EQ(RegWriteULong(kRegKeyCurrentUser, kFilesKey, "QDFFilePath1", 1), 0);
  std::strcpy(name, "*.qdf");
  EXPECT_EQ(InitFilenameFromRegistry(kApp, name, "*.qdf"), 0);
  EXPECT_STREQ(name, "/B.qdf");
  ASSERT_EQ(RegWriteULong(kRegKeyCurrentUser, kFilesKey, "QDFFilePath2", 1), 0);
  std::strcpy(name, "*.qdf");
  // With both slots of the wrong type, the call gives kRegIncorrectType and the name is left as it
  // was.
  EXPECT_EQ(InitFilenameFromRegistry(kApp, name, "*.qdf"), kRegIncorrectType);
  EXPECT_STREQ(name, "*.qdf");
}

class SettingsFiles : public OpenedFiles {
 protected:
  // Writes text to a file of that name in the sandbox directory and returns its path.
  std::string File(const std::string& name, const std::string& text) {
    const std::string path = sandbox.dir.path() + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
};

TEST_F(SettingsFiles, FirstNonEmptyLineCarriesTheIdentification) {
  // Blank and space-only lines are skipped. The identification matches without case and may be
  // followed by more text. On a later line it gives 0, and an empty file gives 0. A 400-character
  // first line gives -4, and a missing file gives 0.
  const struct {
    std::string text;
    int result;
  } cases[] = {
      {"\n   \n  MRZ SCAN SETTINGS v2\nrest\n", 1}, {"mrz scan settings\n", 1},
      {"first line\nMRZ Scan Settings\n", 0},       {"", 0},
      {std::string(400, 'x') + "\n", -4},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string path = File("s" + std::to_string(i++) + ".txt", c.text);
    EXPECT_EQ(test_if_valid_qw_settings_file(path.c_str(), "Mrz Scan Settings"), c.result) << c.text.substr(0, 30);
  }
  EXPECT_EQ(test_if_valid_qw_settings_file("/nonexistent/file.txt", "x"), 0);
}

TEST_F(SettingsFiles, FilteredListKeepsOnlySettingsFiles) {
  const std::string good1 = File("g1.txt", "MRZ SETUP\n"), good2 = File("g2.txt", "mrz setup\n");
  const std::string other = File("o.txt", "something else\n");
  ASSERT_EQ(RegWriteULong(kRegKeyCurrentUser, kFilesKey, "NoOfTXTEntries", 2), 0);
  Write(kFilesKey, "TXTFilePath1", other);
  Write(kFilesKey, "TXTFilePath2", good1);
  // The file that is not a settings file leaves the registry as it was.
  update_filehistlist_filtered(kApp, panel, kList, "*.txt", other.c_str(), 0, "MRZ SETUP");
  EXPECT_EQ(Read(kFilesKey, "TXTFilePath1"), other) << "not a settings file: nothing happens";
  update_filehistlist_filtered(kApp, panel, kList, "*.txt", good2.c_str(), 0, "MRZ SETUP");
  EXPECT_EQ(Read(kFilesKey, "TXTFilePath1"), good2);
  // The registry keeps every entry, but the list shows only the entries that are settings files.
  EXPECT_EQ(Read(kFilesKey, "TXTFilePath2"), other) << "the registry keeps every entry";
  EXPECT_EQ(Shown(), (std::vector<std::string>{good2, good1}));
  char name[260] = "*.txt";
  // The file name is taken from the first settings file in the list, and reading it leaves the
  // list as it was.
  EXPECT_EQ(InitFilenameFromListFiltered(kApp, panel, kList, name, "*.txt", "MRZ SETUP"), 0);
  EXPECT_EQ(std::string(name), good2);
  EXPECT_EQ(Shown(), (std::vector<std::string>{good2, good1}));
}

// Only a settings file enters the filtered list: one that is not, a missing
// one and one whose first line cannot be read change neither the registry
// nor the list.
TEST_F(SettingsFiles, FilteredUpdateTakesOnlyASettingsFile) {
  const std::string good = File("g.txt", "MRZ SETUP\n");
  const struct {
    const char* what;
    std::string path;
  } refused[] = {
      {"not a settings file", File("o.txt", "something else\n")},
      {"a first line too long", File("l.txt", std::string(400, 'M') + " MRZ SETUP\n")},
      {"no such file", sandbox.dir.path() + "/missing.txt"},
  };
  // The registry starts with one good entry, and the list is built from it.
  ASSERT_EQ(RegWriteULong(kRegKeyCurrentUser, kFilesKey, "NoOfTXTEntries", 1), 0);
  Write(kFilesKey, "TXTFilePath1", good);
  create_filehistlist(kApp, panel, kList, "*.txt");
  // Each refused file must leave the count at 1, the first slot as it was and the list with the
  // single good entry.
  for (const auto& r : refused) {
    update_filehistlist_filtered(kApp, panel, kList, "*.txt", r.path.c_str(), 0, "MRZ SETUP");
    uint32_t n = 0;
    EXPECT_EQ(RegReadULong(kRegKeyCurrentUser, kFilesKey, "NoOfTXTEntries", &n), 0);
    EXPECT_EQ(n, 1u) << r.what;
    EXPECT_EQ(Read(kFilesKey, "TXTFilePath1"), good) << r.what;
    EXPECT_EQ(Shown(), std::vector<std::string>{good}) << r.what;
  }
  // Leading spaces and text after the identification are accepted, so this file enters first.
  const std::string second = File("g2.txt", "  mrz setup v2\n");
  update_filehistlist_filtered(kApp, panel, kList, "*.txt", second.c_str(), 0, "MRZ SETUP");
  EXPECT_EQ(Read(kFilesKey, "TXTFilePath1"), second);
  EXPECT_EQ(Shown(), (std::vector<std::string>{second, good}));
}

TEST_F(DirHistory, SupportLibraryDialogsGoThroughThePanelLayer) {
  // Installing the panel dialogs makes find_qw_app use the scripted file popup, which the log
  // shows by its title. They are removed at the end so that other tests do not use them.
  InstallPanelDialogs();
  const std::string exe = sandbox.dir.path() + "/tool";
  { std::ofstream(exe) << "x"; }
  uir::test::ScriptFileSelect({FileAnswer{uir::kExistingFileSelected, exe}});
  char filename[260] = "/nowhere/tool";
  // The name given does not exist, so the popup's chosen path replaces it.
  EXPECT_EQ(find_qw_app(3, filename, 1), 0);
  EXPECT_EQ(std::string(filename), exe);
  const auto log = uir::test::FileSelectLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].title, "Find QW Executable Name");
  RemovePanelDialogs();
}

}  // namespace
}  // namespace support_ui_test

/*
 * Checks the path helpers from support/paths.h. These are fnsplit, which splits a path into drive,
 * directory, name and extension and returns flags; _fullpath, which resolves . and .. segments;
 * get_dir, which combines a file name with a directory; and the probes for a valid path or a
 * writable file. The tables mix backslash and slash separators, drive letters and double-separator
 * share roots. Tests that touch the disk work in a fresh ScratchDir, some with ScopedCwd pointing
 * the current directory into it. Counting its entries afterwards shows that the probes leave no
 * file behind and alter none.
 */
#include "support/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/case_names.h"
#include "tests/support/scratch_dir.h"

namespace {

using testing_support::ByRow;
using testing_support::entry_count;
using testing_support::read_file;
using testing_support::ScopedCwd;
using testing_support::ScratchDir;
using testing_support::write_file;

// One row: the four parts fnsplit should produce, and the flag value it should return, compared as
// a whole.
struct SplitCase {
  std::string path, drive, dir, name, ext;
  int flags;
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << '"' << c.path << '"'; }

class FnsplitTable : public ::testing::TestWithParam<SplitCase> {};

TEST_P(FnsplitTable, SplitsIntoDriveDirectoryNameAndExtension) {
  const SplitCase& c = GetParam();
  // Each output starts as "?", so an output left unwritten fails the compare. The buffer sizes
  // bound how much of each part is kept.
  char drive[3] = "?", dir[256] = "?", name[256] = "?", ext[32] = "?";
  EXPECT_EQ(util::fnsplit(c.path.c_str(), drive, dir, name, ext), c.flags) << c.path;
  EXPECT_EQ(drive, c.drive);
  EXPECT_EQ(dir, c.dir);
  EXPECT_EQ(name, c.name);
  EXPECT_EQ(ext, c.ext);
}

// The last dot starts the extension (a.b.c gives a.b and .c). Leading spaces are skipped. A lone .
// or .. counts as directory, and .config is all extension. A colon after a directory stays in the
// name. Wildcards pass through. In the long rows, 258 x's plus .qdf make 262 characters, but only
// 260 are examined, so the extension is .q and the name is cut to 255 characters to fit its
// buffer.
INSTANTIATE_TEST_SUITE_P(
    Paths, FnsplitTable,
    ::testing::Values(
        SplitCase{"C:\\data\\run1.qdf", "C:", "\\data\\", "run1", ".qdf", 0x1E},
        SplitCase{"run1.qdf", "", "", "run1", ".qdf", 0x06}, SplitCase{"C:run1", "C:", "", "run1", "", 0x14},
        SplitCase{"\\data\\", "", "\\data\\", "", "", 0x08},
        SplitCase{"C:\\data\\..", "C:", "\\data\\..", "", "", 0x18}, SplitCase{"a.b.c", "", "", "a.b", ".c", 0x06},
        SplitCase{"*.qdf", "", "", "*", ".qdf", 0x07}, SplitCase{"\\dir*\\x", "", "\\dir*\\", "x", "", 0x0C},
        SplitCase{"   C:\\x.ini", "C:", "\\", "x", ".ini", 0x1E}, SplitCase{"run.", "", "", "run", ".", 0x06},
        SplitCase{".", "", ".", "", "", 0x08}, SplitCase{"..", "", "..", "", "", 0x08},
        SplitCase{"C:\\..", "C:", "\\..", "", "", 0x18}, SplitCase{"C:", "C:", "", "", "", 0x10},
        SplitCase{"C:.", "C:", ".", "", "", 0x18},
        SplitCase{"\\\\server\\share\\x.qdf", "", "\\\\server\\share\\", "x", ".qdf", 0x0E},
        SplitCase{"/home/u/x.ini", "", "/home/u/", "x", ".ini", 0x0E},
        SplitCase{"/home/u/.config", "", "/home/u/", "", ".config", 0x0A},
        SplitCase{"x/a:b.c", "", "x/", "a:b", ".c", 0x0E}, SplitCase{"d?r/f?.t*", "", "d?r/", "f?", ".t*", 0x0F},
        SplitCase{"", "", "", "", "", 0x00},
        // Limits: parts are cut, the path is examined up to 260 characters.
        SplitCase{std::string("a.").append(40, 'e'), "", "", "a", ".eeeeeeeeeeeeeeeeeeeeeeeeeeeeee", 0x06},
        SplitCase{std::string(300, 'n'), "", "", std::string(255, 'n'), "", 0x04},
        SplitCase{std::string(258, 'x') + ".qdf", "", "", std::string(255, 'x'), ".q", 0x06},
        SplitCase{std::string("/").append(256, 'd').append("/f"), "", std::string("/").append(254, 'd'), "f", "",
                  0x0C}),
    ByRow());

TEST(Fnsplit, NullOutputsAreSkippedAndNullPathGivesNothing) {
  // Null output pointers are skipped, and the flags are still returned.
  EXPECT_EQ(util::fnsplit("C:\\a\\b.c", nullptr, nullptr, nullptr, nullptr), 0x1E);
  char name[256] = "old";
  // A null path returns 0 and empties any output buffer that is given.
  EXPECT_EQ(util::fnsplit(nullptr, nullptr, nullptr, name, nullptr), 0);
  EXPECT_STREQ(name, "");
}

struct FullCase {
  const char* in;
  const char* out;  // NULL: no result
};

void PrintTo(const FullCase& c, std::ostream* os) { *os << '"' << (c.in ? c.in : "NULL") << '"'; }

class FullpathTable : public ::testing::TestWithParam<FullCase> {};

TEST_P(FullpathTable, NormalisesAbsolutePaths) {
  const FullCase& c = GetParam();
  char buf[300];
  // The buffer is filled with 'x', so a result written without its terminator would fail the
  // compare.
  std::memset(buf, 'x', sizeof buf);
  char* r = util::_fullpath(buf, c.in, sizeof buf);
  if (c.out == nullptr) {
    EXPECT_EQ(r, nullptr) << c.in;
  } else {
    ASSERT_EQ(r, buf) << c.in;
    EXPECT_STREQ(buf, c.out);
  }
}

// Each . is dropped, and each .. removes the segment before it. A trailing separator is dropped
// except on a root. The input's separator style is kept, and ..b or .c are plain names. D:name
// goes under D:\. Climbing above a root gives null. A share may climb to \\srv, but not beyond it.
INSTANTIATE_TEST_SUITE_P(Paths, FullpathTable,
                         ::testing::Values(FullCase{"C:\\a\\.\\b\\..\\c", "C:\\a\\c"}, FullCase{"C:\\..", nullptr},
                                           FullCase{"C:\\", "C:\\"}, FullCase{"C:", "C:\\"},
                                           FullCase{"C:\\a\\", "C:\\a"}, FullCase{"C:\\a\\..", "C:\\"},
                                           FullCase{"D:name", "D:\\name"}, FullCase{"D:a\\..\\..", nullptr},
                                           FullCase{"C:/a/./b", "C:/a/b"}, FullCase{"C:\\a\\..b\\.c", "C:\\a\\..b\\.c"},
                                           FullCase{"/home/u/./x/../y.ini", "/home/u/y.ini"}, FullCase{"/", "/"},
                                           FullCase{"/..", nullptr}, FullCase{"/a/../..", nullptr},
                                           FullCase{"\\\\srv\\share\\..", "\\\\srv"},
                                           FullCase{"\\\\srv\\share\\.\\d\\", "\\\\srv\\share\\d"},
                                           FullCase{"\\\\srv\\..", nullptr}, FullCase{nullptr, nullptr}),
                         ByRow());

// A relative path is joined to the current directory with '/', and its backslashes also act as
// separators. An empty path gives the directory itself.
TEST(Fullpath, RelativePathsTakeTheCurrentDirectory) {
  ScratchDir dir;
  ScopedCwd cwd(dir.path());
  const std::string here = std::filesystem::current_path().string();
  char buf[4096];
  ASSERT_NE(util::_fullpath(buf, "sub/./x.qdf", sizeof buf), nullptr);
  EXPECT_EQ(std::string(buf), here + "/sub/x.qdf");
  ASSERT_NE(util::_fullpath(buf, "a\\..\\b", sizeof buf), nullptr);
  EXPECT_EQ(std::string(buf), here + "/b");
  ASSERT_NE(util::_fullpath(buf, "", sizeof buf), nullptr);
  EXPECT_EQ(std::string(buf), here);
}

TEST(Fullpath, AllocatesWithoutBufferAndRefusesWhatDoesNotFit) {
  // With a null buffer the result is allocated by the call and must be released with free.
  char* p = util::_fullpath(nullptr, "C:\\a\\b", 0);
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p, "C:\\a\\b");
  std::free(p);
  char buf[16] = "keep";
  // With a buffer, the size must count the NUL. If the result does not fit, the call returns null
  // and the buffer keeps its old text.
  EXPECT_EQ(util::_fullpath(buf, "C:\\a\\b", 6), nullptr);  // needs 7 with the NUL
  EXPECT_STREQ(buf, "keep");
  EXPECT_EQ(util::_fullpath(buf, "C:\\a\\b", 7), buf);
}

struct GetDirCase {
  const char* file_in;
  const char* dir_in;
  const char* file_out;
  const char* dir_out;
  const char* name_out;
};

void PrintTo(const GetDirCase& c, std::ostream* os) { *os << '"' << c.file_in << "\" in \"" << c.dir_in << '"'; }

class GetDirTable : public ::testing::TestWithParam<GetDirCase> {};

// Each row runs in an empty scratch directory, so no file named in the row exists there. An
// existing file would change the result, as the next test shows.
TEST_P(GetDirTable, CombinesFileAndDirectory) {
  const GetDirCase& c = GetParam();
  ScratchDir dir;
  ScopedCwd cwd(dir.path());
  char file[260], d[260], name[260] = "?";
  std::strcpy(file, c.file_in);
  std::strcpy(d, c.dir_in);
  util::get_dir(file, d, name);
  EXPECT_STREQ(file, c.file_out) << c.file_in;
  EXPECT_STREQ(d, c.dir_out) << c.file_in;
  EXPECT_STREQ(name, c.name_out) << c.file_in;
}

// A name with an extension goes under the given directory, and the directory becomes that file's
// own directory. An absolute file keeps its own path and is resolved. A name with a wildcard or
// with no extension leaves both strings as given, and the name buffer still receives the name
// part.
INSTANTIATE_TEST_SUITE_P(
    Paths, GetDirTable,
    ::testing::Values(GetDirCase{"run1.qdf", "D:\\data\\", "D:\\data\\run1.qdf", "D:\\data\\", "run1.qdf"},
                      GetDirCase{"C:\\data\\..\\x.qdf", "D:\\", "C:\\x.qdf", "C:\\", "x.qdf"},
                      GetDirCase{"C:\\data\\", "D:\\", "C:\\data\\", "C:\\data\\", ""},
                      GetDirCase{"C:\\", "D:\\", "C:\\", "C:\\", ""},
                      GetDirCase{"sub\\x.qdf", "D:\\data\\", "D:\\data\\sub\\x.qdf", "D:\\data\\sub\\", "x.qdf"},
                      GetDirCase{"/home/u/x.ini", "D:\\data\\", "/home/u/x.ini", "/home/u/", "x.ini"},
                      GetDirCase{"/home/u/../v/x", "/d/", "/home/v/x", "/home/v/", "x"},
                      GetDirCase{"\\home\\u\\x.ini", "/d/", "\\home\\u\\x.ini", "\\home\\u\\", "x.ini"},
                      GetDirCase{"\\\\srv\\share\\x.qdf", "D:\\", "\\\\srv\\share\\x.qdf", "\\\\srv\\share\\", "x.qdf"},
                      GetDirCase{"//srv/share/x.qdf", "D:\\", "//srv/share/x.qdf", "//srv/share/", "x.qdf"},
                      GetDirCase{"C:\\data\\*.qdf", "D:\\", "C:\\data\\*.qdf", "D:\\", "*.qdf"},
                      GetDirCase{"run1", "D:\\data\\", "run1", "D:\\data\\", "run1"},
                      GetDirCase{"*.qdf", "D:\\data\\", "*.qdf", "D:\\data\\", "*.qdf"},
                      GetDirCase{"x.qdf", "\\\\srv\\d\\", "\\\\srv\\d\\x.qdf", "\\\\srv\\d\\", "x.qdf"}),
    ByRow());

// A file that exists in the current directory wins over the given directory: file and directory
// both become full paths of the current directory. run2.qdf does not exist, so it goes under
// D:\data\.
TEST(GetDir, TakesAnExistingFileFromTheCurrentDirectory) {
  ScratchDir dir;
  ScopedCwd cwd(dir.path());
  const std::string here = std::filesystem::current_path().string();
  write_file("run1.qdf", "x");
  char file[260] = "run1.qdf", d[260] = "D:\\data\\";
  util::get_dir(file, d, nullptr);
  EXPECT_EQ(std::string(file), here + "/run1.qdf");
  EXPECT_EQ(std::string(d), here + "/");
  // Without a name buffer a missing file still goes to dir_path.
  char other[260] = "run2.qdf", d2[260] = "D:\\data\\";
  util::get_dir(other, d2, nullptr);
  EXPECT_STREQ(other, "D:\\data\\run2.qdf");
}

// 255 d's plus a backslash fill 256 bytes, so adding either name would pass 260 bytes. get_dir
// then leaves both strings as they were. Null file or directory pointers are accepted and change
// nothing.
TEST(GetDir, RefusesCombinationsBeyond260Bytes) {
  char file[260] = "sub\\x.qdf";
  char d[260];
  std::memset(d, 'd', 255);
  d[255] = '\\';
  d[256] = '\0';
  const std::string dir_before = d;
  util::get_dir(file, d, nullptr);
  EXPECT_STREQ(file, "sub\\x.qdf");
  EXPECT_EQ(std::string(d), dir_before);
  char bare[260] = "x.qdf";
  util::get_dir(bare, d, nullptr);
  EXPECT_STREQ(bare, "x.qdf");
  util::get_dir(nullptr, d, nullptr);
  util::get_dir(bare, nullptr, nullptr);
  EXPECT_STREQ(bare, "x.qdf");
}

class Probes : public ::testing::Test {
 protected:
  ScratchDir dir;
  // Full path of a name inside the fixture's scratch directory.
  std::string in_dir(const std::string& name) const { return dir / name; }
};

TEST_F(Probes, IsPathValidLeavesNothingBehindAndTouchesNothing) {
  // IsPathValid returns 1 when the file could be made in an existing directory. It returns 0 when
  // a directory in the path is missing or is a plain file.
  EXPECT_EQ(util::IsPathValid(in_dir("new.qdf").c_str()), 1);
  EXPECT_EQ(entry_count(dir.path()), 0u);
  // A file under this name must survive every probe with its content intact. The entry counts show
  // that no probe file is left behind, and that bare.qdf, probed from inside the directory, was
  // never created.
  write_file(in_dir("temp01.$$$"), "user data");
  EXPECT_EQ(util::IsPathValid(in_dir("new.qdf").c_str()), 1);
  EXPECT_EQ(read_file(in_dir("temp01.$$$")), "user data");
  EXPECT_EQ(entry_count(dir.path()), 1u);
  write_file(in_dir("plain"), "");
  EXPECT_EQ(util::IsPathValid(in_dir("plain").c_str()), 1);
  EXPECT_EQ(util::IsPathValid(in_dir("plain/below/x.qdf").c_str()), 0);
  EXPECT_EQ(util::IsPathValid(in_dir("missing/x.qdf").c_str()), 0);
  {
    ScopedCwd cwd(dir.path());
    EXPECT_EQ(util::IsPathValid("bare.qdf"), 1);
  }
  EXPECT_EQ(entry_count(dir.path()), 2u);
}

TEST_F(Probes, GetValidPathFallsBackToTheDefaultDirectory) {
  char valid[260] = "?";
  const std::string good = in_dir("x.qdf");
  // A usable path returns 0 and is copied unchanged. A bare name also returns 0 but is put under
  // the default directory. An unusable path returns 1, and only its name part goes under the
  // default directory. A null output is allowed.
  EXPECT_EQ(util::GetValidPath(good.c_str(), "/def/", valid), 0);
  EXPECT_EQ(std::string(valid), good);
  EXPECT_EQ(util::GetValidPath("x.qdf", "/def/", valid), 0);
  EXPECT_STREQ(valid, "/def/x.qdf");
  EXPECT_EQ(util::GetValidPath(in_dir("missing/y.qdf").c_str(), "/def/", valid), 1);
  EXPECT_STREQ(valid, "/def/y.qdf");
  EXPECT_EQ(util::GetValidPath("Q:\\data\\z.qdf", "/def/", valid), 1);
  EXPECT_STREQ(valid, "/def/z.qdf");
  EXPECT_EQ(util::GetValidPath("Q:\\data\\z.qdf", "/def/", nullptr), 1);
  EXPECT_EQ(entry_count(dir.path()), 0u);
}

TEST_F(Probes, MyGetFileWritabilityNeverChangesAUsersFile) {
  int w = -1;
  // Each case returns 0 and reports through w: 1 for a new file or an existing writable file, and
  // 0 for a directory or a missing parent directory. The probe creates nothing and leaves the
  // existing bytes as they were.
  EXPECT_EQ(util::MyGetFileWritability(in_dir("new.bin").c_str(), &w), 0);
  EXPECT_EQ(w, 1);
  EXPECT_EQ(entry_count(dir.path()), 0u);

  write_file(in_dir("kept.bin"), "precious");
  w = -1;
  EXPECT_EQ(util::MyGetFileWritability(in_dir("kept.bin").c_str(), &w), 0);
  EXPECT_EQ(w, 1);
  EXPECT_EQ(read_file(in_dir("kept.bin")), "precious");

  // Exists but cannot be opened for reading: a directory.
  std::filesystem::create_directory(in_dir("sub"));
  w = -1;
  EXPECT_EQ(util::MyGetFileWritability(in_dir("sub").c_str(), &w), 0);
  EXPECT_EQ(w, 0);
  EXPECT_TRUE(std::filesystem::is_directory(in_dir("sub")));

  w = -1;
  EXPECT_EQ(util::MyGetFileWritability(in_dir("missing/x").c_str(), &w), 0);
  EXPECT_EQ(w, 0);
}

TEST_F(Probes, AnUnreadableButWritableFileIsWritableAndKept) {
  // The super-user can read a mode-0200 file anyway, so the case only tells something for other
  // users.
  if (::geteuid() == 0) GTEST_SKIP() << "file modes do not bind the super-user";
  write_file(in_dir("wo.bin"), "secret");
  ::chmod(in_dir("wo.bin").c_str(), 0200);
  int w = -1;
  EXPECT_EQ(util::MyGetFileWritability(in_dir("wo.bin").c_str(), &w), 0);
  // A file the probe cannot read but can write still counts as writable, and its content must be
  // unchanged.
  EXPECT_EQ(w, 1);
  ::chmod(in_dir("wo.bin").c_str(), 0600);
  EXPECT_EQ(read_file(in_dir("wo.bin")), "secret");
}

TEST(SplitPath, JoinsNameAndExtension) {
  char drive[3], dir[256], file[288];
  // SplitPath gives the same drive and directory as fnsplit, with name and extension joined in one
  // buffer.
  util::SplitPath("C:\\a\\b.c", drive, dir, file);
  EXPECT_STREQ(drive, "C:");
  EXPECT_STREQ(dir, "\\a\\");
  EXPECT_STREQ(file, "b.c");
}

}  // namespace

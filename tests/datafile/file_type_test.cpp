// The file-type check over setup and data files of the QW family.
#include "datafile/file_type.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "datafile/file.h"
#include "datafile/qw_file.h"
#include "support/qw_app.h"
#include "tests/datafile/test_files.h"

using namespace datafile_test;

namespace {

// Wraps a string in 0x04 bytes on both sides, the form every identifier in the cases below takes.
std::string framed(const std::string& s) { return "\x04" + s + "\x04"; }

// A data or setup file as an application writes it.
void write_qwfile(const std::string& path, const std::string& identifier) {
  datafile::_file_class f;
  // The record must be emptied before create_qwfile uses it.
  datafile::create_empty_file(&f);
  ASSERT_EQ(datafile::create_qwfile(&f, path.c_str(), nullptr), 1);
  // std::string with an explicit length keeps the embedded NULs that end the multi-string; a plain
  // literal would stop at the first NUL.
  ASSERT_EQ(datafile::put_info(&f, identifier.c_str(), 0, std::string("TITLE : t\0\0", 11).c_str()), 0);
  ASSERT_EQ(datafile::put_body(&f, std::string("A = 1\0\0", 7).c_str()), 0);
  // Closes the written file and releases the record; the tests expect 0 here.
  ASSERT_EQ(datafile::unlink_qwfile(&f), 0);
}

// A file of the older kind: a 26-byte header without checksum.
Bytes kep_file(const std::string& identifier) {
  // 26 zero bytes with the first byte 0x0A; the older-file test in qw_file_test reads this first
  // word back as revision 0x000A.
  Bytes b(26, 0);
  b[0] = 0x0A;
  // The identification text follows the short header directly, with the identifier ending its ID
  // line.
  const std::string text = "*IDENTIFICATION\r\n  ID        : " + identifier + "\r\n*END\r\n\r\n";
  b.insert(b.end(), text.begin(), text.end());
  return b;
}

// key(i) is the i-th entry of util::qw_app_str; each case that is reported expects that same index
// i as its result.
std::string key(int i) { return util::qw_app_str[i]; }

TEST(CheckQwFileType, IdentifiesTheOwningApplication) {
  ScratchDir dir;
  struct Case {
    std::string name;
    std::string identifier;  // empty: content given
    Bytes content;
    int expected;
  } cases[] = {
      {"hkt.set", framed("HKT Setup Script File"), {}, 0},
      {"hkt.qdf", framed(key(0) + " Setup & Data File"), {}, 0},
      {"flow.qdf", framed("HKT Flow Data File"), {}, 0},
      {"fcs.qdf", framed("HKT FCS Data File"), {}, 0},
      {"dll.qdf", framed("HKT DLL Data File"), {}, 0},
      {"kirte.set", framed("KIRTE Setup Script File"), {}, 2},
      {"kirte.qdf", framed("KIRTE Setup & Data File"), {}, 2},
      {"generic.set", framed(key(5) + " Setup File"), {}, 5},
      {"generic.qdf", framed(key(12) + " Setup & Data File"), {}, 12},
      {"upper.SET", framed(key(4) + " Setup File"), {}, 4},
      {"upper.QDF", framed(key(18) + " Setup & Data File"), {}, 18},
      {"kep.set", "", kep_file(framed(key(7) + " Setup File")), 7},
      {"kep.qdf", "", kep_file(framed(key(7) + " Setup & Data File")), 7},
      {"takt.set", "", bytes_of("\r\n" + key(13) + " settings\r\n[SECTION]\r\n"), 13},
      {"zenit.set", "", bytes_of(key(19) + "CFG\r\n"), 19},
      // Never reported, however the file is identified.
      {"lib.set", framed(key(1) + " Setup File"), {}, -1},
      {"mrz.qdf", framed(key(10) + " Setup & Data File"), {}, -1},
      {"other.qdf", framed("Someone Else's File"), {}, -1},
      {"text.qdf", "", bytes_of("just text\r\n"), -1},
      {"empty.set", "", {}, -1},
  };
  // Every case gets its own name in one scratch directory, so no case sees an earlier case's file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / c.name;
    // Cases with an empty identifier are written as raw bytes; for empty.set that is a file of
    // zero bytes.
    if (c.identifier.empty()) {
      write_bytes(path, c.content);
    } else {
      write_qwfile(path, c.identifier);
    }
    // The result is an index into qw_app_str, or -1 when the file is not reported.
    EXPECT_EQ(util::check_qw_file_type(path.c_str()), c.expected);
  }
}

// absent.dat does not exist, yet the result is -1 and not the open error that absent.qdf gives, so
// a path without a .set or .qdf extension is refused before any open.
TEST(CheckQwFileType, OtherExtensionsAreNotOpened) {
  ScratchDir dir;
  EXPECT_EQ(util::check_qw_file_type((dir / "absent.dat").c_str()), -1);
  EXPECT_EQ(util::check_qw_file_type((dir / "noext").c_str()), -1);
  // A null path is refused in the same way.
  EXPECT_EQ(util::check_qw_file_type(nullptr), -1);
}

TEST(CheckQwFileType, AFileThatCannotBeOpenedGivesMinusTheErrorCode) {
  ScratchDir dir;
  // Open failures give the negative of QWFILE_OPEN, which keeps them apart from the -1 of a file
  // that is not reported.
  EXPECT_EQ(util::check_qw_file_type((dir / "absent.qdf").c_str()), -datafile::QWFILE_OPEN);
  const std::string fifo = dir / "pipe.set";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(util::check_qw_file_type(fifo.c_str()), -datafile::QWFILE_OPEN);  // and does not block
  const std::string sub = dir / "folder.qdf";
  // A directory that carries a .qdf extension fails to open like a missing file.
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  EXPECT_EQ(util::check_qw_file_type(sub.c_str()), -datafile::QWFILE_OPEN);
}

}  // namespace

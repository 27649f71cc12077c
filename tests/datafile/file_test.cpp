// File objects: states, error codes, transfers, text lines and the failure
// paths of the run time underneath.
#include "datafile/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "datafile/runtime_file.h"
#include "tests/datafile/test_files.h"

using namespace datafile;
using namespace datafile_test;

namespace {

class FileObject : public ::testing::Test {
 protected:
  void SetUp() override { create_empty_file(&f); }
  void TearDown() override {
    // Only an open object is closed here, so a test that has already closed or freed its file
    // leaves nothing more to do.
    if (f.state == kOpen) close_file(&f);
    // Clearing the hooks sends later tests back to the real open, write and close calls.
    rt::set_io_hooks(nullptr);
  }
  // Writes the content into the scratch directory and returns the full path, so each test builds
  // its input files in one call.
  std::string make(const std::string& name, const std::string& content) {
    const std::string p = dir / name;
    write_bytes(p, bytes_of(content));
    return p;
  }
  ScratchDir dir;
  _file_class f{};
};

TEST_F(FileObject, OpenCloseReopenKeepThePathThroughTheStates) {
  const std::string p = make("a.qdf", "hello");
  ASSERT_GE(open_file(&f, p.c_str()), 0);
  EXPECT_EQ(state_file(&f), kOpen);
  EXPECT_EQ(close_file(&f), 0);
  EXPECT_EQ(state_file(&f), kClosed);
  // The path outlives the close; reopen_file below relies on it.
  EXPECT_STREQ(f.fname, p.c_str());
  // A closed object refuses transfers with error 0.
  char buf[8];
  EXPECT_EQ(read_file(&f, buf, 5), -1);
  EXPECT_EQ(error_file(&f), QWFILE_CLOSED);
  EXPECT_EQ(close_file(&f), 0);
  EXPECT_EQ(error_file(&f), QWFILE_CLOSED);
  // Reopening starts at offset 0, so the next five-byte read returns the whole of "hello" again.
  ASSERT_GE(reopen_file(&f), 0);
  EXPECT_EQ(read_file(&f, buf, 5), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(close_and_free(&f), 0);
  // close_and_free both closes and drops the path, taking the object back to kNoFile with an empty
  // name.
  EXPECT_EQ(state_file(&f), kNoFile);
  EXPECT_STREQ(f.fname, "");
  // Without a file.
  EXPECT_EQ(close_and_free(&f), -1);
  // Every call on an object without a file fails with QWFILE_EMPTY, including a second
  // close_and_free.
  EXPECT_EQ(error_file(&f), QWFILE_EMPTY);
  EXPECT_EQ(read_file(&f, buf, 5), -1);
  EXPECT_EQ(error_file(&f), QWFILE_EMPTY);
  EXPECT_EQ(reopen_file(&f), -1);
  EXPECT_EQ(error_file(&f), QWFILE_EMPTY);
}

TEST_F(FileObject, OpenOnAnObjectThatHasAFileIsRefusedAndChangesNothing) {
  const std::string a = make("a.set", "a");
  const std::string b = make("b.set", "b");
  const int h = open_file(&f, a.c_str());
  ASSERT_GE(h, 0);
  EXPECT_EQ(open_file(&f, b.c_str()), -1);
  EXPECT_EQ(error_file(&f), QWFILE_NOTEMPTY);
  // The refused open leaves the handle and the name of the first file untouched.
  EXPECT_EQ(f.handle, h);
  EXPECT_STREQ(f.fname, a.c_str());
  // create_file obeys the same rule as open_file and is refused while a file is held.
  EXPECT_EQ(create_file(&f, b.c_str()), -1);
  EXPECT_EQ(error_file(&f), QWFILE_NOTEMPTY);
}

TEST_F(FileObject, MissingFilesAndLongNamesGiveError6) {
  EXPECT_EQ(open_file(&f, (dir / "missing.qdf").c_str()), -1);
  EXPECT_EQ(error_file(&f), QWFILE_OPEN);
  // Unlike open_file, create_file_class returns 0 for a missing file instead of -1, yet it records
  // QWFILE_OPEN and leaves no file.
  EXPECT_EQ(create_file_class(&f, (dir / "missing.qdf").c_str()), 0);
  EXPECT_EQ(error_file(&f), QWFILE_OPEN);
  EXPECT_EQ(state_file(&f), kNoFile);

  // A name of 260 bytes or more never fits the object: refused, never cut.
  const std::string long_name = dir / std::string(259 - (dir / "").size(), 'n');
  // dir / "" is the directory plus one separator, so padding it to 259 minus that length gives a
  // path of exactly 259 bytes.
  ASSERT_EQ(long_name.size(), 259u);
  // Adding one more byte gives 260, the first length that is refused.
  std::string too_long = long_name + "x";
  _file_class g{};
  create_empty_file(&g);
  ASSERT_GE(create_file(&g, long_name.c_str()), 0);  // 259 characters still fit
  EXPECT_EQ(close_and_free(&g), 0);
  EXPECT_EQ(create_file(&f, too_long.c_str()), -1);
  EXPECT_EQ(error_file(&f), QWFILE_OPEN);
  // The refusal comes before anything is created on disk.
  EXPECT_FALSE(std::filesystem::exists(too_long));
  // Once a file with that name exists, opening it is still refused, so the length test does not
  // depend on the file being missing.
  write_bytes(too_long, bytes_of("x"));
  EXPECT_EQ(open_file(&f, too_long.c_str()), -1);
  EXPECT_EQ(error_file(&f), QWFILE_OPEN);
  EXPECT_EQ(create_file_class(&f, too_long.c_str()), 0);
  EXPECT_EQ(error_file(&f), QWFILE_OPEN);
  EXPECT_EQ(state_file(&f), kNoFile);
}

// A FIFO opened read-only with no writer blocks in POSIX, so this test would hang if open_file
// ever got that far; exist_file already reports 0 for it.
TEST_F(FileObject, OnlyRegularFilesAreOpenedAndAFifoNeverBlocks) {
  const std::string fifo = dir / "pipe.qdf";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(exist_file(fifo.c_str()), 0);
  EXPECT_EQ(open_file(&f, fifo.c_str()), -1);
  EXPECT_EQ(error_file(&f), QWFILE_OPEN);
  EXPECT_EQ(create_file(&f, fifo.c_str()), -1);
  EXPECT_EQ(create_file_class(&f, fifo.c_str()), 0);
  const std::string sub = dir / "sub.qdf";
  // A directory is refused the same way as the FIFO.
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  EXPECT_EQ(exist_file(sub.c_str()), 0);
  EXPECT_EQ(open_file(&f, sub.c_str()), -1);
  EXPECT_EQ(create_file(&f, sub.c_str()), -1);
  EXPECT_EQ(state_file(&f), kNoFile);
}

TEST_F(FileObject, ReadOnlyAttributeGivesAReadOnlyHandle) {
  const std::string p = make("ro.qdf", "data");
  // Mode 0444 leaves the file readable but not writable, yet open_file still succeeds, with a
  // handle that only reads.
  ASSERT_EQ(chmod(p.c_str(), 0444), 0);
  ASSERT_GE(open_file(&f, p.c_str()), 0);
  EXPECT_EQ(write_file(&f, "x", 1), -1);
  EXPECT_EQ(error_file(&f), QWFILE_WRITE);
  EXPECT_EQ(read_bytes(p), bytes_of("data"));
  close_and_free(&f);
  // For an existing file create_file_class returns 1 and leaves the object open rather than
  // failing.
  EXPECT_EQ(create_file_class(&f, p.c_str()), 1);
  EXPECT_EQ(state_file(&f), kOpen);
  EXPECT_EQ(write_file(&f, "x", 1), -1);
  // The second handle is read-only as well, so the write through the run time fails too.
  const int h = dup_file(&f);
  ASSERT_GE(h, 0);
  EXPECT_EQ(rt::CVI_WriteFile(h, "x", 1), -1);
  EXPECT_EQ(rt::CVI_CloseFile(h), 0);
}

TEST_F(FileObject, CreateTruncatesAndDupGivesASecondHandle) {
  const std::string p = make("c.qdf", "old contents");
  ASSERT_GE(create_file(&f, p.c_str()), 0);
  // Size 0 shows that the twelve bytes of "old contents" were dropped when the file was created.
  EXPECT_EQ(size_file(&f), 0);
  EXPECT_EQ(write_file(&f, "new", 3), 3);
  const int h = dup_file(&f);
  ASSERT_GE(h, 0);
  EXPECT_NE(h, f.handle);
  char buf[4] = {};
  // f's handle stands at offset 3 after the write, yet this read gets "new" from the start, so the
  // second handle keeps its own position.
  EXPECT_EQ(rt::CVI_ReadFile(h, buf, 3), 3);
  EXPECT_STREQ(buf, "new");
  rt::CVI_CloseFile(h);
  EXPECT_EQ(read_bytes(p), bytes_of("new"));
}

TEST_F(FileObject, PositionsAndAFailedSeekGiveError12) {
  const std::string p = make("p.qdf", "0123456789");
  ASSERT_GE(open_file(&f, p.c_str()), 0);
  // The third argument chooses the origin: 0 counts from the start and 1 from the current
  // position, so 4 + 2 gives 6.
  EXPECT_EQ(seek_file(&f, 4, 0), 4);
  EXPECT_EQ(tell_file(&f), 4);
  EXPECT_EQ(seek_file(&f, 2, 1), 6);
  // end_file moves to the end and returns that offset, here the ten digits.
  EXPECT_EQ(end_file(&f), 10);
  EXPECT_EQ(seek_file(&f, 3, 0), 3);
  EXPECT_EQ(size_file(&f), 10);
  EXPECT_EQ(tell_file(&f), 3);  // size_file returns to where it was
  EXPECT_EQ(rewind_file(&f), 0);
  // A negative position and the unknown origin 7 both fail with -1 and QWFILE_TELL.
  EXPECT_EQ(seek_file(&f, -1, 0), -1);
  EXPECT_EQ(error_file(&f), QWFILE_TELL);
  EXPECT_EQ(seek_file(&f, 0, 7), -1);
  EXPECT_EQ(error_file(&f), QWFILE_TELL);
}

TEST_F(FileObject, ReadsOfNothingAndPastTheEndGiveError9) {
  const std::string p = make("r.qdf", "abc");
  ASSERT_GE(open_file(&f, p.c_str()), 0);
  char buf[16];
  // A read of zero bytes, or one that gets fewer bytes than asked, records QWFILE_EOF; only a full
  // read takes the code back to QWFILE_CLOSED.
  EXPECT_EQ(read_file(&f, buf, 0), 0);
  EXPECT_EQ(error_file(&f), QWFILE_EOF);
  EXPECT_EQ(read_file(&f, buf, 10), 3);
  EXPECT_EQ(error_file(&f), QWFILE_EOF);
  EXPECT_EQ(read_file(&f, buf, 10), 0);
  EXPECT_EQ(error_file(&f), QWFILE_EOF);
  rewind_file(&f);
  EXPECT_EQ(read_file(&f, buf, 3), 3);
  EXPECT_EQ(error_file(&f), QWFILE_CLOSED);
}

TEST_F(FileObject, TextLinesAndTheirLimits) {
  const std::string line127(127, 'a');
  const std::string p = make("t.set", line127 + "\r\n" + std::string(200, 'b') + "\r\nlast");
  ASSERT_GE(open_file(&f, p.c_str()), 0);
  char s[128];
  // A line of size - 1 characters fits exactly.
  EXPECT_EQ(read_file_c(&f, s, 128), 128);
  EXPECT_EQ(std::string(s), line127);
  EXPECT_EQ(tell_file(&f), 129);
  // A longer one: -3, the last byte NUL, the position at that byte.
  EXPECT_EQ(read_file_c(&f, s, 128), -3);
  EXPECT_EQ(s[127], '\0');
  EXPECT_EQ(std::string(s), std::string(127, 'b'));
  // Only 127 of the 200 'b' were taken, so the position stays at 256, and the next call returns
  // the other 73 plus one, 74.
  EXPECT_EQ(tell_file(&f), 129 + 127);
  EXPECT_EQ(read_file_c(&f, s, 128), 74);
  EXPECT_EQ(std::string(s), std::string(73, 'b'));
  // The last line of a file may end without CR LF; only the bytes delivered
  // are looked at.
  std::memset(s, '\r', sizeof s);
  // Filling s with CR beforehand would expose any check made past the four delivered bytes; "last"
  // gives 4 + 1 = 5.
  EXPECT_EQ(read_file_c(&f, s, 128), 5);
  EXPECT_STREQ(s, "last");
  // At the end of the file the call returns -1 and sets QWFILE_EOF.
  EXPECT_EQ(read_file_c(&f, s, 128), -1);
  EXPECT_EQ(error_file(&f), QWFILE_EOF);
}

TEST_F(FileObject, TextWritesPutACrBeforeEveryLf) {
  const std::string p = dir / "w.set";
  ASSERT_GE(create_file(&f, p.c_str()), 0);
  // The count includes the added CR: "a\nb" is three bytes and becomes four.
  EXPECT_EQ(write_file_c(&f, "a\nb"), 4);
  // Formatted text of any length is written whole.
  const std::string big(3000, 'z');
  // "<", 3000 'z', ">" and LF make 3003 bytes, and the CR added before the LF brings the count to
  // 3004.
  EXPECT_EQ(writef(&f, "<%s>\n", big.c_str()), 3004);
  close_file(&f);
  EXPECT_EQ(read_bytes(p), bytes_of("a\r\nb<" + big + ">\r\n"));
}

TEST_F(FileObject, GetFilenameKeepsTheSeparatorAndDropsTheExtension) {
  struct Case {
    const char* path;
    const char* name;
  } cases[] = {
      {"C:\\data\\run1.qdf", "\\run1"},
      {"/tmp/dir.x/run2.tar.qdf", "/run2.tar"},
      {"plain", "plain"},
      {"dir\\sub/name", "/name"},
  };
  for (const auto& c : cases) {
    _file_class g{};
    create_empty_file(&g);
    char out[kPathCapacity];
    EXPECT_EQ(get_filename(&g, out), -1);
    EXPECT_EQ(error_file(&g), QWFILE_EMPTY);
    // Setting the state and name by hand gives get_filename a path to work on without opening
    // anything.
    g.state = kClosed;
    std::strcpy(g.fname, c.path);
    // Whichever separator comes last, '\\' or '/', is kept; only the text after the last dot is
    // dropped, so "dir.x" and ".tar" survive.
    EXPECT_EQ(get_filename(&g, out), 0) << c.path;
    EXPECT_STREQ(out, c.name) << c.path;
    char small[3];
    // A three-byte buffer holds at most two characters and a NUL; every expected name here has
    // five or more, so each call returns -1.
    EXPECT_EQ(get_filename_n(&g, small, sizeof small), std::strlen(c.name) < 3 ? 0 : -1);
  }
}

TEST_F(FileObject, ReadCompressedSqueezesOnlyWhatWasDelivered) {
  struct Case {
    std::string name;
    std::string content;
    int32_t size;
    std::string squeezed;
    bool terminator;
  } cases[] = {
      // The worked example: blank TAB x CR LF LF blank.
      {"a.txt", std::string(" \tx\r\n\n ", 7), 7, " x\n ", true},
      // Nothing squeezed: no room for the terminator, none written.
      {"b.txt", "abcd", 4, "abcd", false},
      // A short file: the missing bytes are not squeezed.
      {"c.txt", "a  b", 64, "a b", true},
      // Inverted files.
      {"d.cfg", std::string{static_cast<char>(~'h'), static_cast<char>(~'i')}, 2, "hi", false},
  };
  for (const auto& c : cases) {
    _file_class g{};
    create_empty_file(&g);
    const std::string p = make(c.name, c.content);
    ASSERT_GE(open_file(&g, p.c_str()), 0);
    // The buffer is exactly the size passed, so any write past it, such as a misplaced terminator,
    // shows up as a memory fault.
    auto* s = static_cast<char*>(std::malloc(static_cast<size_t>(c.size)));  // exact size: ASan sees any overrun
    EXPECT_EQ(read_compressed(&g, s, c.size), static_cast<int32_t>(c.squeezed.size())) << c.name;
    EXPECT_EQ(std::string(s, c.squeezed.size()), c.squeezed) << c.name;
    // The 0x01 is checked only in cases that leave room after the squeezed bytes.
    if (c.terminator) {
      EXPECT_EQ(s[c.squeezed.size()], '\x01') << c.name;
    }
    std::free(s);
    close_and_free(&g);
  }
}

TEST_F(FileObject, FailedWritesGiveError15AndLatchTheFirstErrorOnly) {
  // Both globals keep only the first write error, so they are cleared before it is checked.
  GenWrFileErr = 0;
  GenWrFileErrStr[0] = '\0';
  const std::string ro = make("ro.qdf", "x");
  chmod(ro.c_str(), 0444);
  ASSERT_GE(open_file(&f, ro.c_str()), 0);
  EXPECT_EQ(write_file(&f, "abc", 3), -1);
  EXPECT_EQ(error_file(&f), QWFILE_WRITE);
  // A write on a descriptor opened read-only fails with EBADF in POSIX.
  EXPECT_EQ(GenWrFileErr, EBADF);
  const std::string first_text = GenWrFileErrStr;
  EXPECT_FALSE(first_text.empty());
  close_and_free(&f);

  ASSERT_GE(create_file(&f, (dir / "big.qdf").c_str()), 0);
  {
    // The size limit holds only within this block, so the write of 10 bytes fails under its limit
    // of 4.
    FileSizeLimit limit(4);
    EXPECT_EQ(write_file(&f, "0123456789", 10), -1);
    EXPECT_EQ(error_file(&f), QWFILE_WRITE);
    EXPECT_EQ(write_file_c(&f, "more\n"), -1);
    EXPECT_EQ(error_file(&f), QWFILE_WRITE);
  }
  // The later failures under the size limit overwrote neither the code nor its text.
  EXPECT_EQ(GenWrFileErr, EBADF);
  EXPECT_EQ(first_text, GenWrFileErrStr);
  // Resetting the latch lets later tests record their own first error.
  GenWrFileErr = 0;
}

int g_zero_writes = 0;
// The hooked write reports 0 bytes and never an error, so only a bound on retries stops the loop.
ssize_t write_nothing(int, const void*, size_t) {
  ++g_zero_writes;
  return 0;
}
// The real descriptor is closed first so none is leaked, then EIO is reported.
int close_fails(int fd) {
  ::close(fd);
  errno = EIO;
  return -1;
}

TEST_F(FileObject, AWriteThatWritesNothingIsRetriedABoundedNumberOfTimes) {
  ASSERT_GE(create_file(&f, (dir / "z.qdf").c_str()), 0);
  rt::IoHooks hooks{};
  hooks.write = write_nothing;
  rt::set_io_hooks(&hooks);
  g_zero_writes = 0;
  EXPECT_EQ(write_file(&f, "abc", 3), -1);
  EXPECT_EQ(error_file(&f), QWFILE_WRITE);
  // The write is tried exactly kZeroWriteAttempts times before it fails with -1.
  EXPECT_EQ(g_zero_writes, kZeroWriteAttempts);
  EXPECT_EQ(write_file_c(&f, "abc"), -1);
  EXPECT_EQ(error_file(&f), QWFILE_WRITE);
}

TEST_F(FileObject, AFailedCloseIsReportedAndTheHandleIsNotKept) {
  ASSERT_GE(create_file(&f, (dir / "c.qdf").c_str()), 0);
  rt::IoHooks hooks{};
  hooks.close = close_fails;
  rt::set_io_hooks(&hooks);
  // A failed close still marks the object closed and drops the handle, so close_and_free
  // afterwards succeeds.
  EXPECT_EQ(close_file(&f), -1);
  EXPECT_EQ(error_file(&f), QWFILE_CLOSE);
  EXPECT_EQ(state_file(&f), kClosed);
  EXPECT_EQ(f.handle, -1);
  rt::set_io_hooks(nullptr);
  EXPECT_EQ(close_and_free(&f), 0);
}

int refuse_all_opens(const char*, int) {
  errno = EACCES;
  return -1;
}
// Read-only opens reach the real open; any open that asks to write is refused with EACCES.
int refuse_write_opens(const char* path, int flags) {
  if ((flags & O_ACCMODE) != O_RDONLY) return refuse_all_opens(path, flags);
  return ::open(path, flags);
}

TEST_F(FileObject, AFailedReadWriteOpenFallsBackToReadOnly) {
  const std::string p = make("fb.qdf", "data");
  rt::IoHooks hooks{};
  hooks.open = refuse_write_opens;
  rt::set_io_hooks(&hooks);
  // When opening for read and write fails, open_file falls back to read-only: writes then fail and
  // reads still work.
  ASSERT_GE(open_file(&f, p.c_str()), 0);
  EXPECT_EQ(write_file(&f, "x", 1), -1);
  char buf[4];
  EXPECT_EQ(read_file(&f, buf, 4), 4);
}

TEST_F(FileObject, AnExistingFileThatCannotBeOpened) {
  const std::string p = make("no.qdf", "data");
  rt::IoHooks hooks{};
  hooks.open = refuse_all_opens;
  rt::set_io_hooks(&hooks);
  // The file exists, so create_file_class returns 1, yet no handle could be had: the object stays
  // without a file and records QWFILE_OPEN.
  EXPECT_EQ(create_file_class(&f, p.c_str()), 1);
  EXPECT_EQ(state_file(&f), kNoFile);
  EXPECT_EQ(error_file(&f), QWFILE_OPEN);
  EXPECT_EQ(open_file(&f, p.c_str()), -1);
  EXPECT_EQ(error_file(&f), QWFILE_OPEN);
}

TEST_F(FileObject, ReopenOfAVanishedFileGivesError10) {
  const std::string p = make("gone.qdf", "data");
  ASSERT_GE(open_file(&f, p.c_str()), 0);
  close_file(&f);
  std::filesystem::remove(p);
  // Reopening never creates a file; it fails with QWFILE_REOPEN and the object stays closed.
  EXPECT_EQ(reopen_file(&f), -1);
  EXPECT_EQ(error_file(&f), QWFILE_REOPEN);
  EXPECT_EQ(state_file(&f), kClosed);
  EXPECT_FALSE(std::filesystem::exists(p));  // never created again
}

TEST_F(FileObject, DeleteFileFreesTheObjectAndItsHeaderRecord) {
  // The object comes from malloc, since delete_file frees the object as well as its header record.
  auto* g = static_cast<_file_class*>(std::malloc(sizeof(_file_class)));
  create_empty_file(g);
  ASSERT_GE(open_file(g, make("d.qdf", "x").c_str()), 0);
  g->header = static_cast<_qwfile_header*>(std::calloc(1, sizeof(_qwfile_header)));
  delete_file(g);  // the leak checker fails the test if anything is left
}

TEST(FileErrorStrings, NameEveryCode) {
  // The table is indexed by error code and holds each code's own name.
  EXPECT_STREQ(file_error_strings[QWFILE_CLOSED], "QWFILE_CLOSED");
  EXPECT_STREQ(file_error_strings[QWFILE_OPEN], "QWFILE_OPEN");
  EXPECT_STREQ(file_error_strings[QWFILE_TELL], "QWFILE_TELL");
  EXPECT_STREQ(file_error_strings[IO_ERR_USCMD], "IO_ERR_USCMD");
}

}  // namespace

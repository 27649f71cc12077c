/*
 * Tests the util large-file layer: handles opened by an access code and an open action, reads,
 * writes and 64-bit seeks through them, the module's last-error record with its message and
 * dialog, size and existence queries by path, and the file lock that handles take. Each test works
 * in a ScratchDir of its own and checks results with plain POSIX calls or read_file. The lock
 * tests compare /proc/self/fd before and after each path, to catch descriptors that leak or would
 * survive an exec. They use free_for_writing, which opens and closes a writable handle, to see
 * whether any lock is left. Tests that fork run under a HangGuard, so a call that blocks fails the
 * test instead of stalling the run.
 */
#include "support/large_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dialogs/dialogs.h"
#include "tests/support/case_names.h"
#include "tests/support/hang_guard.h"
#include "tests/support/scratch_dir.h"

namespace {

using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;

// One row of the open-mode table: rd_wrt and action are passed unchanged to OpenLargeFile, and
// error_recorded says whether GetLastLargeFileErr must be nonzero right after a successful open.
struct OpenCase {
  int rd_wrt;
  int action;
  // For writable handles: the file after writing "X"; for read-only handles:
  // what a read of 16 bytes gives.
  const char* result;
  bool error_recorded;
};

// gtest uses this to print a failing row; the printed rd_wrt and action name the row, since result
// and error_recorded follow from them.
void PrintTo(const OpenCase& c, std::ostream* os) { *os << "rd_wrt " << c.rd_wrt << " action " << c.action; }

class OpenModeTable : public ::testing::TestWithParam<OpenCase> {
 protected:
  ScratchDir dir;
};

// Every row starts from a five-byte "hello". In the expected results, action 0 truncates, action 1
// positions at the end and action 7 keeps the content with the position at the start: writing "X"
// gives "X", "helloX" and "Xello".
TEST_P(OpenModeTable, PositionsAndTruncatesAnExistingFile) {
  const OpenCase c = GetParam();
  const std::string file = dir / "data.bin";
  write_file(file, "hello");
  const util::LargeFileHandle h = util::OpenLargeFile(file.c_str(), c.rd_wrt, c.action, 0);
  ASSERT_NE(h, util::kInvalidLargeFileHandle);
  EXPECT_EQ(util::GetLastLargeFileErr() != 0, c.error_recorded);
  // Per this table, rd_wrt 0 and 2 give writable handles and 1 and 3 give read-only ones.
  const bool writable = c.rd_wrt == 0 || c.rd_wrt == 2;
  if (writable) {
    EXPECT_EQ(util::WriteLargeFile(h, "X", 1), 1);
    EXPECT_EQ(util::CloseLargeFile(h), 0);
    EXPECT_EQ(read_file(file), c.result);
  } else {
    char buf[16] = {};
    const int n = util::ReadLargeFile(h, buf, sizeof buf);
    // A read-only row also shows the position: rd_wrt 3 with action 1 reads "" because it starts
    // at the end, while rd_wrt 1 with action 1 still reads "hello".
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), c.result);
    // The write must be refused and, as the next check shows, must leave the file untouched.
    EXPECT_EQ(util::WriteLargeFile(h, "X", 1), -1);
    EXPECT_EQ(util::CloseLargeFile(h), 0);
    EXPECT_EQ(read_file(file), "hello");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, OpenModeTable,
    ::testing::Values(OpenCase{0, 0, "X", false}, OpenCase{0, 1, "helloX", false}, OpenCase{0, 7, "Xello", false},
                      OpenCase{2, 0, "X", false}, OpenCase{2, 1, "helloX", false}, OpenCase{2, 7, "Xello", false},
                      OpenCase{1, 0, "hello", false}, OpenCase{1, 1, "hello", false}, OpenCase{1, 7, "hello", false},
                      // Other read-only values: action 0 tries to truncate and
                      // records the refusal, action 1 positions at the end.
                      OpenCase{3, 0, "hello", true}, OpenCase{3, 1, "", false}, OpenCase{3, 7, "hello", false}),
    testing_support::ByRow());

// Action 1 creates a missing file only for the writable codes 0 and 2. The read-only codes 1 and 3
// fail with ENOENT, even with action 0, and leave no file behind.
TEST(LargeFile, MissingFileIsCreatedOnlyForWriting) {
  ScratchDir dir;
  for (int rd_wrt : {0, 2}) {
    const std::string file = dir / ("new" + std::to_string(rd_wrt));
    const util::LargeFileHandle h = util::OpenLargeFile(file.c_str(), rd_wrt, 1, 0);
    ASSERT_NE(h, util::kInvalidLargeFileHandle);
    EXPECT_EQ(util::GetLastLargeFileErr(), 0);
    EXPECT_EQ(util::CloseLargeFile(h), 0);
    EXPECT_EQ(util::FileExists64(file.c_str(), nullptr), 1);
  }
  for (int rd_wrt : {1, 3}) {
    const std::string file = dir / "missing";
    EXPECT_EQ(util::OpenLargeFile(file.c_str(), rd_wrt, 0, 0), util::kInvalidLargeFileHandle);
    EXPECT_EQ(util::GetLastLargeFileErr(), ENOENT);
    EXPECT_EQ(util::FileExists64(file.c_str(), nullptr), 0);
  }
  // The recorded error is still the ENOENT from the last refused open (rd_wrt 3), and the message
  // gives the function name, the errno value and the system's text for it.
  EXPECT_EQ(std::string(util::GetLargeFileErrorString(util::GetLastLargeFileErr())),
            "OpenLargeFile failed with error 2: No such file or directory");
  EXPECT_STREQ(util::GetLargeFileErrorString(0), "");
}

TEST(LargeFile, AWriterAdmitsNoSecondHandleAndReadersShare) {
  ScratchDir dir;
  const std::string file = dir / "shared.bin";
  write_file(file, "abc");
  // With action 2, two read-only handles of one file are both admitted.
  const util::LargeFileHandle r1 = util::OpenLargeFile(file.c_str(), 1, 2, 0);
  const util::LargeFileHandle r2 = util::OpenLargeFile(file.c_str(), 1, 2, 0);
  ASSERT_NE(r1, util::kInvalidLargeFileHandle);
  ASSERT_NE(r2, util::kInvalidLargeFileHandle);
  // A writer would truncate under the readers: refused, nothing lost.
  EXPECT_EQ(util::OpenLargeFile(file.c_str(), 0, 0, 0), util::kInvalidLargeFileHandle);
  EXPECT_NE(util::GetLastLargeFileErr(), 0);
  EXPECT_EQ(read_file(file), "abc");
  util::CloseLargeFile(r1);
  util::CloseLargeFile(r2);

  const util::LargeFileHandle w = util::OpenLargeFile(file.c_str(), 2, 1, 0);
  ASSERT_NE(w, util::kInvalidLargeFileHandle);
  // The reverse case: a writer already holds the file, so even a reader is refused.
  EXPECT_EQ(util::OpenLargeFile(file.c_str(), 1, 2, 0), util::kInvalidLargeFileHandle);
  // The size query is not a handle of this module and still answers.
  EXPECT_EQ(util::FileExists64(file.c_str(), nullptr), 1);
  util::CloseLargeFile(w);
}

TEST(LargeFile, SeeksBeyondFourGigabytesAndSizesASparseFileRight) {
  ScratchDir dir;
  const std::string file = dir / "sparse.bin";
  const util::LargeFileHandle h = util::OpenLargeFile(file.c_str(), 0, 0, 0);
  ASSERT_NE(h, util::kInvalidLargeFileHandle);
  // Read as a count times a unit, 5 × 1000000000 puts the write at 5000000000, past any 32-bit
  // offset; with the one byte written, the file ends at 5000000001. Origin 0 is the start.
  ASSERT_EQ(util::SetFilePtr64(h, 5, 1000000000, 0), 0);
  ASSERT_EQ(util::WriteLargeFile(h, "Z", 1), 1);
  // Back over the byte just written and read it again.
  ASSERT_EQ(util::SetFilePtr64(h, 1, -1, 1), 0);
  char c = 0;
  EXPECT_EQ(util::ReadLargeFile(h, &c, 1), 1);
  EXPECT_EQ(c, 'Z');
  // 3000000000 lies in the hole before the written byte, so the read must return a zero byte.
  ASSERT_EQ(util::SetFilePtr64(h, 3, 1000000000, 0), 0);
  EXPECT_EQ(util::ReadLargeFile(h, &c, 1), 1);
  EXPECT_EQ(c, '\0');
  EXPECT_EQ(util::CloseLargeFile(h), 0);
  int64_t size = -1;
  // GetFileSize64 and FileExists64 must both report the full 64-bit size after the handle is
  // closed.
  EXPECT_EQ(util::GetFileSize64(file.c_str(), &size), 0);
  EXPECT_EQ(size, 5000000001LL);
  size = -1;
  EXPECT_EQ(util::FileExists64(file.c_str(), &size), 1);
  EXPECT_EQ(size, 5000000001LL);
}

TEST(LargeFile, FailedTransfersAndSeeksAreRecorded) {
  ScratchDir dir;
  const std::string file = dir / "f.bin";
  write_file(file, "0123456789");
  // Action 2 opens for reading and writing without truncating: the first read of 4 bytes succeeds,
  // and the file stays "0123456789".
  const util::LargeFileHandle h = util::OpenLargeFile(file.c_str(), 0, 2, 0);
  ASSERT_NE(h, util::kInvalidLargeFileHandle);
  char buf[4];
  // A negative length fails with EINVAL, and the message starts with the function's name.
  EXPECT_EQ(util::ReadLargeFile(h, buf, -1), -1);
  EXPECT_EQ(util::GetLastLargeFileErr(), EINVAL);
  EXPECT_EQ(std::string(util::GetLargeFileErrorString(util::GetLastLargeFileErr()))
                .rfind("ReadLargeFile failed with error ", 0),
            0u);
  EXPECT_EQ(util::ReadLargeFile(h, buf, 4), 4);
  // A successful transfer resets the recorded error to 0.
  EXPECT_EQ(util::GetLastLargeFileErr(), 0);
  EXPECT_EQ(util::WriteLargeFile(h, buf, -5), -1);
  // After the 4-byte read the position is 4; 20 × -1 from the current position would land at -16.
  EXPECT_EQ(util::SetFilePtr64(h, 20, -1, 1), -1);  // before the start
  EXPECT_EQ(util::GetLastLargeFileErr(), EINVAL);
  EXPECT_EQ(util::SetFilePtr64(h, 0, 1, 3), -1);  // no such origin
  EXPECT_EQ(util::SetFilePtr64(h, 2, 1, 2), 0);   // two bytes past the end
  // A seek past the end is allowed, and a read there returns 0 bytes, not an error.
  EXPECT_EQ(util::ReadLargeFile(h, buf, 4), 0);
  EXPECT_EQ(util::CloseLargeFile(h), 0);
  EXPECT_EQ(read_file(file), "0123456789");
}

TEST(LargeFile, CloseOfABadHandleLeavesTheErrorState) {
  ScratchDir dir;
  EXPECT_EQ(util::OpenLargeFile((dir / "none").c_str(), 1, 0, 0), util::kInvalidLargeFileHandle);
  // A failed close must not overwrite the ENOENT recorded by the open just before it.
  EXPECT_EQ(util::CloseLargeFile(util::kInvalidLargeFileHandle), -1);
  EXPECT_EQ(util::GetLastLargeFileErr(), ENOENT);
}

TEST(LargeFile, SizeQueriesOnDirectoriesMissingFilesAndWithoutSize) {
  ScratchDir dir;
  int64_t size = 77;
  // For a directory, the size query fails and still sets the size to 0 rather than leaving 77 in
  // it.
  EXPECT_EQ(util::GetFileSize64(dir.path().c_str(), &size), -1);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(util::FileExists64(dir.path().c_str(), nullptr), 0);
  EXPECT_EQ(util::FileExists64((dir / "none").c_str(), nullptr), 0);
  EXPECT_EQ(util::FileExists64(nullptr, nullptr), 0);
  write_file(dir / "a.txt", "12345");
  EXPECT_EQ(util::FileExists64((dir / "a.txt").c_str(), nullptr), 1);
  // Windows separators reach the file too.
  std::string windows = dir / "a.txt";
  // The last six characters are "/a.txt", so index size-6 is the separator before the name;
  // swapping it for a backslash must still find the 5-byte file.
  windows[windows.size() - 6] = '\\';
  EXPECT_EQ(util::FileExists64(windows.c_str(), &size), 1);
  EXPECT_EQ(size, 5);
}

// A dialog handler that records each message as "title|text" instead of showing it; select_file is
// not used by these tests.
class RecordingHandler : public platform::dialogs::Handler {
 public:
  void message(const std::string& title, const std::string& text) override { messages.push_back(title + "|" + text); }
  int select_file(const platform::dialogs::FileSelectRequest&, std::string&) override { return 0; }
  std::vector<std::string> messages;
};

// CheckLastLargeFileErr shows a pending error at most once and then clears it, returning 0 in
// every case seen here.
TEST(LargeFile, CheckShowsAPendingErrorOnceAndClearsIt) {
  ScratchDir dir;
  RecordingHandler handler;
  platform::dialogs::Handler* previous = platform::dialogs::set_handler(&handler);
  // A successful open and close leave no pending error, so the first check must show nothing.
  const util::LargeFileHandle h = util::OpenLargeFile((dir / "x").c_str(), 0, 0, 0);
  util::CloseLargeFile(h);
  EXPECT_EQ(util::CheckLastLargeFileErr(), 0);
  EXPECT_TRUE(handler.messages.empty());
  util::OpenLargeFile((dir / "none").c_str(), 1, 0, 0);
  EXPECT_EQ(util::CheckLastLargeFileErr(), 0);
  ASSERT_EQ(handler.messages.size(), 1u);
  EXPECT_EQ(handler.messages[0], "File Access Error|OpenLargeFile failed with error 2: No such file or directory");
  // The check cleared the error, so the second check adds no message.
  EXPECT_EQ(util::GetLastLargeFileErr(), 0);
  EXPECT_EQ(util::CheckLastLargeFileErr(), 0);
  EXPECT_EQ(handler.messages.size(), 1u);
  // Puts the previous handler back, so later tests do not write into this test's stack object.
  platform::dialogs::set_handler(previous);
}

// ---- the lock's descriptors ----------------------------------------------------------

// The descriptors this process has open now.
std::set<int> open_descriptors() {
  // Lists the entries of /proc/self/fd; without /proc the set is empty and every comparison below
  // passes trivially.
  std::set<int> fds;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return fds;
  while (const dirent* e = ::readdir(d)) {
    // Skips "." and "..".
    if (e->d_name[0] != '.') fds.insert(std::atoi(e->d_name));
  }
  // The listing's own descriptor is open only while it is read, so it is removed from the set.
  fds.erase(::dirfd(d));
  ::closedir(d);
  return fds;
}

// Whether a handle of this layer may open the file for writing now (no other
// handle holds it).
bool free_for_writing(const std::string& file) {
  // Action 1 positions at the end instead of truncating, so this probe leaves the file's content
  // as it was.
  const util::LargeFileHandle h = util::OpenLargeFile(file.c_str(), 2, 1, 0);
  if (h == util::kInvalidLargeFileHandle) return false;
  util::CloseLargeFile(h);
  return true;
}

// Every path of the functions that take or give up the lock, refused ones
// included, leaves no descriptor behind once its handles are closed; while a
// handle holds the lock, every descriptor of it is close-on-exec; and the file
// is free again afterwards.
TEST(LargeFileLock, NoPathLeavesADescriptorBehind) {
  ScratchDir dir;
  const std::string file = dir / "locked.bin";
  write_file(file, "abc");
  struct Path {
    const char* what;
    // Runs the path; the descriptors it leaves open until `done` closes them.
    std::function<bool(std::function<void()>* done)> run;
  };
  // A descriptor opened outside the module. O_CLOEXEC keeps it from failing the close-on-exec
  // check below, which is aimed at the module's descriptors.
  const auto plain = [&file] { return ::open(file.c_str(), O_RDONLY | O_CLOEXEC); };
  const Path paths[] = {
      {"a handle opened and closed",
       [&](std::function<void()>* done) {
         const util::LargeFileHandle h = util::OpenLargeFile(file.c_str(), 1, 2, 0);
         *done = [h] { util::CloseLargeFile(h); };
         return h != util::kInvalidLargeFileHandle;
       }},
      {"a handle for writing refused while another reads",
       [&](std::function<void()>* done) {
         const util::LargeFileHandle r = util::OpenLargeFile(file.c_str(), 1, 2, 0);
         *done = [r] { util::CloseLargeFile(r); };
         // The writer, also with action 2, must be refused with EWOULDBLOCK while the reader holds
         // the file.
         return r != util::kInvalidLargeFileHandle &&
                util::OpenLargeFile(file.c_str(), 0, 2, 0) == util::kInvalidLargeFileHandle &&
                util::GetLastLargeFileErr() == EWOULDBLOCK;
       }},
      {"a directory refused",
       [&](std::function<void()>*) {
         return util::OpenLargeFile(dir.path().c_str(), 1, 2, 0) == util::kInvalidLargeFileHandle;
       }},
      {"a missing file refused",
       [&](std::function<void()>*) {
         return util::OpenLargeFile((dir / "none").c_str(), 1, 2, 0) == util::kInvalidLargeFileHandle;
       }},
      {"the lock taken on a descriptor of the caller's and given back",
       [&](std::function<void()>* done) {
         const int fd = plain();
         *done = [fd] {
           util::UnlockLargeFile(fd);
           ::close(fd);
         };
         // The second argument true asks for an exclusive lock, as the shared-to-exclusive path
         // below shows with false then true.
         return fd >= 0 && util::LockLargeFile(fd, true, 0) == 0;
       }},
      {"the lock changed from shared to exclusive and back",
       [&](std::function<void()>* done) {
         const int fd = plain();
         *done = [fd] {
           util::UnlockLargeFile(fd);
           ::close(fd);
         };
         return fd >= 0 && util::LockLargeFile(fd, false, 0) == 0 && util::LockLargeFile(fd, true, 0) == 0 &&
                util::LockLargeFile(fd, false, 0) == 0;
       }},
      {"the lock refused on a descriptor of the caller's",
       [&](std::function<void()>* done) {
         const util::LargeFileHandle r = util::OpenLargeFile(file.c_str(), 1, 2, 0);
         const int fd = plain();
         *done = [r, fd] {
           util::CloseLargeFile(r);
           ::close(fd);
         };
         // A handle holds the file for reading, so an exclusive lock on another descriptor must
         // fail with EWOULDBLOCK.
         return r != util::kInvalidLargeFileHandle && fd >= 0 && util::LockLargeFile(fd, true, 30) == EWOULDBLOCK;
       }},
      {"a handle's lock given back, then the handle closed",
       [&](std::function<void()>* done) {
         const util::LargeFileHandle h = util::OpenLargeFile(file.c_str(), 0, 2, 0);
         *done = [h] { util::CloseLargeFile(h); };
         // UnlockLargeFile also takes a handle, and frees the file for a writer while that handle
         // is still open.
         return h != util::kInvalidLargeFileHandle && util::UnlockLargeFile(h) == 0 && free_for_writing(file);
       }},
      {"a descriptor that is not open",
       [&](std::function<void()>*) {
         // The descriptor is closed at once, so all three calls meet a number that is not open:
         // the two lock calls must return EBADF and the close must return -1.
         const int fd = plain();
         ::close(fd);
         return util::LockLargeFile(fd, true, 0) == EBADF && util::UnlockLargeFile(fd) == EBADF &&
                util::CloseLargeFile(fd) == -1;
       }},
  };
  // Each path starts from the descriptors open before it, so a leak is charged to the path that
  // made it.
  for (const Path& p : paths) {
    const std::set<int> before = open_descriptors();
    std::function<void()> done;
    EXPECT_TRUE(p.run(&done)) << p.what;
    // Every descriptor the path left open while it holds the lock must be close-on-exec, so an
    // exec'd child inherits none of them.
    for (const int fd : open_descriptors()) {
      if (before.count(fd) == 0) {
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << p.what << ": descriptor " << fd;
      }
    }
    // Paths whose handles all failed set no closer.
    if (done) done();
    // After its closer runs, a path must leave exactly the descriptors it started with.
    EXPECT_EQ(open_descriptors(), before) << p.what;
    EXPECT_TRUE(free_for_writing(file)) << p.what << ": the file stays locked";
  }
}

// The lock is on the file the handle refers to, not on what its path names
// by then: renamed away and replaced, or unlinked, before the lock is taken.
TEST(LargeFileLock, TheLockIsOnTheHandlesFileWhateverItsPathNamesNow) {
  ScratchDir dir;
  const std::string file = dir / "data.bin";
  const std::string moved = dir / "moved.bin";
  // Both ways of taking the path's file away from fd: renamed to moved.bin, or unlinked; either
  // way a new file then takes the old path.
  for (const bool unlinked : {false, true}) {
    write_file(file, "first");
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    if (unlinked) {
      ASSERT_EQ(::unlink(file.c_str()), 0);
    } else {
      ASSERT_EQ(::rename(file.c_str(), moved.c_str()), 0);
    }
    write_file(file, "second");
    EXPECT_EQ(util::LockLargeFile(fd, true, 0), 0) << unlinked;
    // The new file at the path must stay free, since the lock is on the file behind fd.
    EXPECT_TRUE(free_for_writing(file)) << unlinked << ": the lock is on the file the path names now";
    if (!unlinked) {
      // moved.bin is fd's own file, so even a read-only open of it must be refused while fd holds
      // an exclusive lock.
      EXPECT_EQ(util::OpenLargeFile(moved.c_str(), 1, 2, 0), util::kInvalidLargeFileHandle)
          << "the handle's own file is not locked";
    }
    EXPECT_EQ(util::UnlockLargeFile(fd), 0);
    if (!unlinked) {
      EXPECT_TRUE(free_for_writing(moved));
    }
    ::close(fd);
  }
}

// A handle the process may open only as it did (a write-only handle of a file
// it may not read, a read-only handle of a file it may not write) takes its
// lock as well, and keeps other writers out. Run by a user the permissions
// hold for (root's rights skip them).
TEST(LargeFileLock, AHandleTakesItsLockWhateverElseThePermissionsRefuse) {
  testing_support::HangGuard guard(120);
  ScratchDir dir;
  const std::string open_dir = dir / "open";
  ASSERT_EQ(::mkdir(open_dir.c_str(), 0777), 0);
  // The scratch directory gets 0755 so a user other than its owner can pass through it, and
  // open_dir gets 0777 so that user can create files there.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(open_dir.c_str(), 0777), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Failures are told by the exit status: the step that failed.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(10);
    const struct {
      const char* name;
      mode_t mode;
      int rd_wrt;
    } files[] = {{"write_only", 0200, 2}, {"read_only", 0400, 1}};
    // Exit codes name the failed step: 20 to 25 for the first file and 30 to 35 for the second, so
    // 32 would mean the read-only file's second handle did not behave as expected.
    int step = 20;
    for (const auto& f : files) {
      const std::string file = open_dir + "/" + f.name;
      write_file(file, "abc");
      if (::chmod(file.c_str(), f.mode) != 0) ::_exit(step);
      const util::LargeFileHandle h = util::OpenLargeFile(file.c_str(), f.rd_wrt, 2, 0);
      if (h == util::kInvalidLargeFileHandle) ::_exit(step + 1);
      // Readers share the file, a writer keeps every other handle out.
      const util::LargeFileHandle second = util::OpenLargeFile(file.c_str(), f.rd_wrt, 2, 0);
      // A second read-only handle must be admitted; a second write-only handle must be refused.
      if ((second != util::kInvalidLargeFileHandle) != (f.rd_wrt == 1)) ::_exit(step + 2);
      if (second != util::kInvalidLargeFileHandle) util::CloseLargeFile(second);
      // With the second handle closed, even the read-only handle must be able to take an exclusive
      // lock.
      if (util::LockLargeFile(h, true, 0) != 0) ::_exit(step + 3);
      if (util::OpenLargeFile(file.c_str(), f.rd_wrt, 2, 0) != util::kInvalidLargeFileHandle) ::_exit(step + 4);
      if (util::CloseLargeFile(h) != 0) ::_exit(step + 5);
      step += 10;
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the step that failed";
}

// A child made without the fork handlers (_Fork) keeps the lock descriptor of
// a handle it inherited; its close of the handle gives back only its own
// share: the parent's lock holds until the parent closes the handle, and
// ends then while the child lives on.
TEST(LargeFileLock, AChildWithoutForkHandlersGivesBackOnlyItsShare) {
  // HangGuard ends the test if the pipe reads below block.
  testing_support::HangGuard guard(120);
  ScratchDir dir;
  const std::string file = dir / "shared.bin";
  write_file(file, "abc");
  const util::LargeFileHandle h = util::OpenLargeFile(file.c_str(), 1, 2, 0);
  ASSERT_NE(h, util::kInvalidLargeFileHandle);
  int closed[2], done[2];
  // Two pipes: on closed, the child reports whether its close of the handle succeeded; done keeps
  // the child alive until the parent has finished its checks.
  ASSERT_EQ(::pipe2(closed, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
  const pid_t child = ::_Fork();
  ASSERT_GE(child, 0);
  // The child closes its copy of done's write end, else its read would never see the end of the
  // pipe once the parent closes its own.
  if (child == 0) {
    ::close(done[1]);
    const char c = util::CloseLargeFile(h) == 0 ? 'c' : 'x';
    (void)!::write(closed[1], &c, 1);
    char end = 0;
    (void)!::read(done[0], &end, 1);
    ::_exit(0);
  }
  ::close(closed[1]);
  ::close(done[0]);
  char c = 0;
  ASSERT_EQ(::read(closed[0], &c, 1), 1);
  EXPECT_EQ(c, 'c');
  // The child's close must give back only its own share: the parent's handle still keeps a writer
  // out.
  EXPECT_FALSE(free_for_writing(file)) << "the child's close gave back the parent's lock";
  EXPECT_EQ(util::CloseLargeFile(h), 0);
  // The child is still blocked on done, so this shows that the parent's close alone frees the
  // file.
  EXPECT_TRUE(free_for_writing(file)) << "the child kept the lock after its close";
  ::close(done[1]);
  int status = 0;
  // The parent closed its write end of done just before, so the child's read returns and the child
  // exits.
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  ::close(closed[0]);
}

}  // namespace

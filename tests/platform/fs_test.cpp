/*
 * Tests the file-system and dialog helpers: how paths are written and how separators are appended,
 * whether a drive is ready, where the project directory is, reads that accept only regular files,
 * and file selection through a replaceable dialog handler with a history of directories. The
 * project-directory override, the dialog handler and the directory history are process-wide, so
 * each test that changes one sets it back before it ends. The scripted handler records what each
 * dialog call passed to it and gives preset answers, so the dialog code can be checked without any
 * window appearing.
 */
#include "platform/fs/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/dialogs/dialogs.h"
#include "tests/support/hang_guard.h"
#include "tests/support/scratch_dir.h"

namespace {

// Only backslashes are changed to slashes, so a leading double backslash becomes "//".
TEST(FsBoundary, NativePathMapsBackslashesOnly) {
  EXPECT_EQ(platform::fs::native_path("C:\\data\\x.ini"), "C:/data/x.ini");
  EXPECT_EQ(platform::fs::native_path("/home/u/x.ini"), "/home/u/x.ini");
  EXPECT_EQ(platform::fs::native_path("\\\\srv\\s"), "//srv/s");
}

// The separator added follows the path: a path starting with '/' gets '/', while a drive-letter
// path (even one written with '/') and a relative backslash path get a backslash. Nothing is added
// twice, and nothing is added to an empty string.
TEST(FsBoundary, AddedSeparatorFollowsThePathsStyle) {
  std::string s = "/home/u";
  platform::fs::append_separator(s);
  EXPECT_EQ(s, "/home/u/");
  platform::fs::append_separator(s);
  EXPECT_EQ(s, "/home/u/");
  s = "C:/data";
  platform::fs::append_separator(s);
  EXPECT_EQ(s, "C:/data\\");
  s = "rel\\dir";
  platform::fs::append_separator(s);
  EXPECT_EQ(s, "rel\\dir\\");
  s = "";
  platform::fs::append_separator(s);
  EXPECT_EQ(s, "");

  // The char-buffer form refuses when the separator and the NUL would not both fit, and leaves the
  // text as it was. Seven bytes are enough for "/abcd/" and its NUL.
  char buf[6] = "/abcd";  // full: 5 characters and the NUL
  EXPECT_FALSE(platform::fs::append_separator(buf, sizeof buf));
  EXPECT_STREQ(buf, "/abcd");
  char room[7] = "/abcd";
  EXPECT_TRUE(platform::fs::append_separator(room, sizeof room));
  EXPECT_STREQ(room, "/abcd/");
}

TEST(FsBoundary, DriveReadiness) {
  testing_support::ScratchDir dir;
  // ready is set to 7 beforehand to show whether a call wrote to it. An empty or existing path
  // reports 1 and a missing one reports 0. Drive-letter paths and a null path leave it untouched.
  // Every call returns 0, even with a null out-pointer.
  int ready = 7;
  EXPECT_EQ(platform::fs::IsDriveReady("", &ready), 0);
  EXPECT_EQ(ready, 1);
  ready = 7;
  EXPECT_EQ(platform::fs::IsDriveReady(dir.path().c_str(), &ready), 0);
  EXPECT_EQ(ready, 1);
  ready = 7;
  EXPECT_EQ(platform::fs::IsDriveReady((dir / "missing").c_str(), &ready), 0);
  EXPECT_EQ(ready, 0);
  ready = 7;
  EXPECT_EQ(platform::fs::IsDriveReady("C:", &ready), 0);  // cannot be asked
  EXPECT_EQ(ready, 7);
  EXPECT_EQ(platform::fs::IsDriveReady("D:\\data", &ready), 0);
  EXPECT_EQ(ready, 7);
  ready = 7;
  EXPECT_EQ(platform::fs::IsDriveReady(nullptr, &ready), 0);
  EXPECT_EQ(ready, 7);
  EXPECT_EQ(platform::fs::IsDriveReady("", nullptr), 0);
}

TEST(FsBoundary, ProjectDirIsTheExecutablesDirectoryUnlessOverridden) {
  char dir[4096];
  ASSERT_EQ(platform::fs::GetProjectDir(dir, sizeof dir), 0);
  char exe[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  // Without an override, the directory followed by '/' must be a prefix of the target of
  // /proc/self/exe.
  EXPECT_EQ(std::string(exe).rfind(std::string(dir) + "/", 0), 0u);

  platform::fs::set_project_dir_override("/opt/qw/bin/");
  ASSERT_EQ(platform::fs::GetProjectDir(dir, sizeof dir), 0);
  // The override loses its trailing '/', but a drive root such as "C:\\" is kept whole.
  EXPECT_STREQ(dir, "/opt/qw/bin");
  char small[8] = "keep";
  // A buffer that is too small gives -1 and is left unchanged.
  EXPECT_EQ(platform::fs::GetProjectDir(small, sizeof small), -1);
  EXPECT_STREQ(small, "keep");
  platform::fs::set_project_dir_override("C:\\");
  ASSERT_EQ(platform::fs::GetProjectDir(dir, sizeof dir), 0);
  EXPECT_STREQ(dir, "C:\\");
  // The override is process-wide, so it is set back to empty before the test ends.
  platform::fs::set_project_dir_override("");
}

// Only regular files are read: a FIFO (whose open would wait for a writer),
// a device that never ends, a directory and a missing name are refused at
// once, each with its errno.
TEST(FsBoundary, RegularFileReadersRefuseEverythingElseWithoutBlocking) {
  testing_support::HangGuard guard;
  testing_support::ScratchDir dir;
  const std::string fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string path;
    int error;
  } refused[] = {{fifo, ENXIO}, {"/dev/zero", ENXIO}, {dir.path(), EISDIR}, {dir / "missing", ENOENT}};
  for (const auto& c : refused) {
    errno = 0;
    EXPECT_EQ(platform::fs::open_regular_file(c.path), -1) << c.path;
    EXPECT_EQ(errno, c.error) << c.path;
    errno = 0;
    EXPECT_EQ(platform::fs::fopen_regular_file(c.path), nullptr) << c.path;
    EXPECT_EQ(errno, c.error) << c.path;
    // out starts as "old" to show that a failed read clears it.
    std::string out = "old";
    EXPECT_FALSE(platform::fs::read_regular_file(c.path, 1 << 20, out)) << c.path;
    EXPECT_EQ(out, "") << c.path;
  }
}

TEST(FsBoundary, RegularFileIsReadWholeUpToItsBound) {
  testing_support::ScratchDir dir;
  const std::string file = dir / "ten.txt";
  testing_support::write_file(file, "0123456789");
  std::string out;
  EXPECT_TRUE(platform::fs::read_regular_file(file, 10, out));
  EXPECT_EQ(out, "0123456789");
  errno = 0;
  // The file is one byte longer than this bound, so the read fails with EFBIG and empties out.
  EXPECT_FALSE(platform::fs::read_regular_file(file, 9, out));
  EXPECT_EQ(errno, EFBIG);
  EXPECT_EQ(out, "");

  // The stream reads with blocking calls like any other.
  std::FILE* f = platform::fs::fopen_regular_file(file);
  ASSERT_NE(f, nullptr);
  char buf[16] = {};
  EXPECT_EQ(std::fread(buf, 1, sizeof buf, f), 10u);
  EXPECT_STREQ(buf, "0123456789");
  std::fclose(f);
  const int fd = platform::fs::open_regular_file(file);
  ASSERT_GE(fd, 0);
  // The descriptor from open_regular_file must be blocking and close-on-exec.
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  ::close(fd);
}

// A handler that records each request and message and answers with preset values, so no dialog is
// ever shown.
class ScriptedDialogs : public platform::dialogs::Handler {
 public:
  void message(const std::string& title, const std::string& text) override { last_message = title + ": " + text; }
  int select_file(const platform::dialogs::FileSelectRequest& request, std::string& path) override {
    last_request = request;
    path = answer_path;
    return answer;
  }
  std::string last_message;
  platform::dialogs::FileSelectRequest last_request;
  int answer = platform::dialogs::kExistingFileSelected;
  std::string answer_path;
};

TEST(Dialogs, FileSelectionGoesThroughTheHandlerAndIsChecked) {
  char path[16] = "old";
  // No handler: nothing is selected.
  EXPECT_EQ(platform::dialogs::FileSelectPopup("/d", "*.x", "", "T", 0, 0, 1, 1, 0, path, sizeof path),
            platform::dialogs::kNoFileSelected);
  // With no handler set, nothing is selected and path keeps its old text.
  EXPECT_STREQ(path, "old");

  ScriptedDialogs scripted;
  // set_handler returns the previous handler, which is put back at the end of the test.
  platform::dialogs::Handler* previous = platform::dialogs::set_handler(&scripted);
  scripted.answer_path = "/d/a.x";
  EXPECT_EQ(platform::dialogs::FileSelectPopup("/d", "*.x", "", "T", 2, 0, 1, 1, 0, path, sizeof path),
            platform::dialogs::kExistingFileSelected);
  EXPECT_STREQ(path, "/d/a.x");
  // The default directory, button label 2 and the restriction flags reach the request that the
  // handler sees.
  EXPECT_EQ(scripted.last_request.default_directory, "/d");
  EXPECT_EQ(scripted.last_request.button_label, 2);
  EXPECT_TRUE(scripted.last_request.restrict_extension);
  EXPECT_FALSE(scripted.last_request.restrict_directory);

  scripted.answer_path = "/a/path/that/is/too/long";
  // An answer of 24 characters does not fit in the 16-byte path, so nothing is selected and path
  // is unchanged.
  EXPECT_EQ(platform::dialogs::FileSelectPopup("/d", "", "", "T", 0, 0, 0, 1, 0, path, sizeof path),
            platform::dialogs::kNoFileSelected);
  EXPECT_STREQ(path, "/d/a.x");

  platform::dialogs::MessagePopup("Title", "Text");
  EXPECT_EQ(scripted.last_message, "Title: Text");
  platform::dialogs::set_handler(previous);
}

TEST(Dialogs, DirectoryHistoryKeepsTheNewestFirstWithoutDuplicates) {
  // The history is process-wide, so it is cleared both before and after the test.
  platform::dialogs::clear_file_popup_dir_history();
  platform::dialogs::AddToFilePopupDirHistory("/a");
  platform::dialogs::AddToFilePopupDirHistory("/b");
  platform::dialogs::AddToFilePopupDirHistory("/a");
  // Adding "/a" again moves it to the front without a second copy, and an empty name is ignored.
  platform::dialogs::AddToFilePopupDirHistory("");
  const std::vector<std::string> expected{"/a", "/b"};
  EXPECT_EQ(platform::dialogs::file_popup_dir_history(), expected);
  platform::dialogs::clear_file_popup_dir_history();
}

}  // namespace

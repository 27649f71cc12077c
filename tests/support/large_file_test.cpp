#include "support/large_file.h"

#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dialogs/dialogs.h"
#include "tests/support/case_names.h"
#include "tests/support/scratch_dir.h"

namespace {

using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;

struct OpenCase {
  int rd_wrt;
  int action;
  // For writable handles: the file after writing "X"; for read-only handles:
  // what a read of 16 bytes gives.
  const char* result;
  bool error_recorded;
};

void PrintTo(const OpenCase& c, std::ostream* os) { *os << "rd_wrt " << c.rd_wrt << " action " << c.action; }

class OpenModeTable : public ::testing::TestWithParam<OpenCase> {
 protected:
  ScratchDir dir;
};

TEST_P(OpenModeTable, PositionsAndTruncatesAnExistingFile) {
  const OpenCase c = GetParam();
  const std::string file = dir / "data.bin";
  write_file(file, "hello");
  const util::LargeFileHandle h = util::OpenLargeFile(file.c_str(), c.rd_wrt, c.action, 0);
  ASSERT_NE(h, util::kInvalidLargeFileHandle);
  EXPECT_EQ(util::GetLastLargeFileErr() != 0, c.error_recorded);
  const bool writable = c.rd_wrt == 0 || c.rd_wrt == 2;
  if (writable) {
    EXPECT_EQ(util::WriteLargeFile(h, "X", 1), 1);
    EXPECT_EQ(util::CloseLargeFile(h), 0);
    EXPECT_EQ(read_file(file), c.result);
  } else {
    char buf[16] = {};
    const int n = util::ReadLargeFile(h, buf, sizeof buf);
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), c.result);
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
  EXPECT_EQ(std::string(util::GetLargeFileErrorString(util::GetLastLargeFileErr())),
            "OpenLargeFile failed with error 2: No such file or directory");
  EXPECT_STREQ(util::GetLargeFileErrorString(0), "");
}

TEST(LargeFile, AWriterAdmitsNoSecondHandleAndReadersShare) {
  ScratchDir dir;
  const std::string file = dir / "shared.bin";
  write_file(file, "abc");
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
  ASSERT_EQ(util::SetFilePtr64(h, 5, 1000000000, 0), 0);
  ASSERT_EQ(util::WriteLargeFile(h, "Z", 1), 1);
  // Back over the byte just written and read it again.
  ASSERT_EQ(util::SetFilePtr64(h, 1, -1, 1), 0);
  char c = 0;
  EXPECT_EQ(util::ReadLargeFile(h, &c, 1), 1);
  EXPECT_EQ(c, 'Z');
  ASSERT_EQ(util::SetFilePtr64(h, 3, 1000000000, 0), 0);
  EXPECT_EQ(util::ReadLargeFile(h, &c, 1), 1);
  EXPECT_EQ(c, '\0');
  EXPECT_EQ(util::CloseLargeFile(h), 0);
  int64_t size = -1;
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
  const util::LargeFileHandle h = util::OpenLargeFile(file.c_str(), 0, 2, 0);
  ASSERT_NE(h, util::kInvalidLargeFileHandle);
  char buf[4];
  EXPECT_EQ(util::ReadLargeFile(h, buf, -1), -1);
  EXPECT_EQ(util::GetLastLargeFileErr(), EINVAL);
  EXPECT_EQ(std::string(util::GetLargeFileErrorString(util::GetLastLargeFileErr()))
                .rfind("ReadLargeFile failed with error ", 0),
            0u);
  EXPECT_EQ(util::ReadLargeFile(h, buf, 4), 4);
  EXPECT_EQ(util::GetLastLargeFileErr(), 0);
  EXPECT_EQ(util::WriteLargeFile(h, buf, -5), -1);
  EXPECT_EQ(util::SetFilePtr64(h, 20, -1, 1), -1);  // before the start
  EXPECT_EQ(util::GetLastLargeFileErr(), EINVAL);
  EXPECT_EQ(util::SetFilePtr64(h, 0, 1, 3), -1);  // no such origin
  EXPECT_EQ(util::SetFilePtr64(h, 2, 1, 2), 0);   // two bytes past the end
  EXPECT_EQ(util::ReadLargeFile(h, buf, 4), 0);
  EXPECT_EQ(util::CloseLargeFile(h), 0);
  EXPECT_EQ(read_file(file), "0123456789");
}

TEST(LargeFile, CloseOfABadHandleLeavesTheErrorState) {
  ScratchDir dir;
  EXPECT_EQ(util::OpenLargeFile((dir / "none").c_str(), 1, 0, 0), util::kInvalidLargeFileHandle);
  EXPECT_EQ(util::CloseLargeFile(util::kInvalidLargeFileHandle), -1);
  EXPECT_EQ(util::GetLastLargeFileErr(), ENOENT);
}

TEST(LargeFile, SizeQueriesOnDirectoriesMissingFilesAndWithoutSize) {
  ScratchDir dir;
  int64_t size = 77;
  EXPECT_EQ(util::GetFileSize64(dir.path().c_str(), &size), -1);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(util::FileExists64(dir.path().c_str(), nullptr), 0);
  EXPECT_EQ(util::FileExists64((dir / "none").c_str(), nullptr), 0);
  EXPECT_EQ(util::FileExists64(nullptr, nullptr), 0);
  write_file(dir / "a.txt", "12345");
  EXPECT_EQ(util::FileExists64((dir / "a.txt").c_str(), nullptr), 1);
  // Windows separators reach the file too.
  std::string windows = dir / "a.txt";
  windows[windows.size() - 6] = '\\';
  EXPECT_EQ(util::FileExists64(windows.c_str(), &size), 1);
  EXPECT_EQ(size, 5);
}

class RecordingHandler : public platform::dialogs::Handler {
 public:
  void message(const std::string& title, const std::string& text) override { messages.push_back(title + "|" + text); }
  int select_file(const platform::dialogs::FileSelectRequest&, std::string&) override { return 0; }
  std::vector<std::string> messages;
};

TEST(LargeFile, CheckShowsAPendingErrorOnceAndClearsIt) {
  ScratchDir dir;
  RecordingHandler handler;
  platform::dialogs::Handler* previous = platform::dialogs::set_handler(&handler);
  const util::LargeFileHandle h = util::OpenLargeFile((dir / "x").c_str(), 0, 0, 0);
  util::CloseLargeFile(h);
  EXPECT_EQ(util::CheckLastLargeFileErr(), 0);
  EXPECT_TRUE(handler.messages.empty());
  util::OpenLargeFile((dir / "none").c_str(), 1, 0, 0);
  EXPECT_EQ(util::CheckLastLargeFileErr(), 0);
  ASSERT_EQ(handler.messages.size(), 1u);
  EXPECT_EQ(handler.messages[0], "File Access Error|OpenLargeFile failed with error 2: No such file or directory");
  EXPECT_EQ(util::GetLastLargeFileErr(), 0);
  EXPECT_EQ(util::CheckLastLargeFileErr(), 0);
  EXPECT_EQ(handler.messages.size(), 1u);
  platform::dialogs::set_handler(previous);
}

}  // namespace

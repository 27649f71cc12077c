// How the tests start programs: a start returns once the child runs its
// program; a child held up before it (here: opening a FIFO nobody reads, as
// its standard error) has run nothing of the program and is replaced.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/start_program.h"
#include "tests/support/hang_guard.h"

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The children of this process /proc lists now.
std::vector<pid_t> children() {
  static testing_support::Process machine[testing_support::kMaxProcesses];
  std::vector<pid_t> found;
  const std::size_t n = testing_support::list_processes(machine, testing_support::kMaxProcesses);
  for (std::size_t i = 0; i < n; ++i) {
    if (machine[i].parent == getpid()) found.push_back(machine[i].pid);
  }
  return found;
}

class StartProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("start_program_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fifo_ = (dir_ / "fifo").string();
    ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A program that notes each run of it in a file.
  std::vector<std::string> noting_program() const {
    return {"/bin/sh", "-c", "echo ran >> '" + (dir_ / "runs").string() + "'"};
  }

  fs::path dir_;
  std::string fifo_;
};

TEST_F(StartProgram, GivesTheChildItsStreamsAndEnvironment) {
  const testing_support::HangGuard hang;
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  testing_support::ChildStreams streams;
  streams.out = out[1];
  streams.err_path = (dir_ / "err").string();
  const std::vector<std::string> env = {"ONLY=this"};
  const pid_t pid =
      testing_support::start_program({"/bin/sh", "-c", "echo \"$ONLY ${HOME:-none}\"; echo oops >&2; exit 3"}, &env,
                                     streams);
  close(out[1]);
  ASSERT_GT(pid, 0);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
  EXPECT_EQ(text, "this none\n");
  EXPECT_EQ(slurp(dir_ / "err"), "oops\n");

  const testing_support::ShellResult shell = testing_support::run_shell("echo out; exit 5");
  EXPECT_EQ(shell.output, "out\n");
  EXPECT_TRUE(WIFEXITED(shell.status) && WEXITSTATUS(shell.status) == 5) << shell.status;
}

TEST_F(StartProgram, AChildThatNeverReachesItsProgramIsKilledAndNothingIsLeft) {
  const testing_support::HangGuard hang;
  testing_support::ChildStreams streams;
  streams.err_path = fifo_;  // the open waits for a reader that never comes
  errno = 0;
  const pid_t pid = testing_support::start_program(noting_program(), nullptr, streams, {1, 3});
  EXPECT_EQ(pid, -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_FALSE(fs::exists(dir_ / "runs"));
  EXPECT_EQ(children(), std::vector<pid_t>{});
}

// The first child waits for a reader of the FIFO; the reader comes only once
// that child is gone (killed and reaped by the start), so the program runs in
// a later child, and runs once.
TEST_F(StartProgram, AChildHeldUpBeforeItsProgramIsReplacedAndTheProgramRunsOnce) {
  const testing_support::HangGuard hang;
  std::atomic<bool> first_gone{false};
  std::thread reader([&] {
    std::vector<pid_t> first;
    while ((first = children()).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (;;) {
      const std::vector<pid_t> now = children();
      if (std::find(now.begin(), now.end(), first.front()) == now.end()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    first_gone = true;
    const int fd = open(fifo_.c_str(), O_RDONLY | O_CLOEXEC);
    char c;
    while (fd >= 0 && read(fd, &c, 1) > 0) {
    }
    if (fd >= 0) close(fd);
  });
  testing_support::ChildStreams streams;
  streams.err_path = fifo_;
  // As many tries as it takes: the reader may be slow to see the first child go.
  const pid_t pid = testing_support::start_program(noting_program(), nullptr, streams, {1, 1 << 20});
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  reader.join();
  EXPECT_TRUE(first_gone);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(slurp(dir_ / "runs"), "ran\n");
}

// Every place in the tests that starts a program does it through the start
// above; a new one that calls the C library's own starts fails here. The
// client program of the process tests is the exception: replacing itself
// by exec is one of the ends it is driven through.
TEST(EveryProgramATestStarts, IsStartedThroughTheCheckedStart) {
  const fs::path tests = TESTS_SOURCE_DIR;
  const std::regex start(R"(\b(posix_spawnp?|popen|system|execv[pe]?|execl[pe]?|execve|fexecve)\s*\()");
  const std::vector<fs::path> allowed = {tests / "start_program.h", tests / "scanner" / "mrz_client.cpp"};
  std::vector<std::string> found;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(tests)) {
    const std::string ext = e.path().extension().string();
    if (!e.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
    if (std::find(allowed.begin(), allowed.end(), e.path()) != allowed.end()) continue;
    std::ifstream in(e.path());
    int number = 0;
    for (std::string line; std::getline(in, line);) {
      ++number;
      const std::size_t comment = line.find("//");
      if (std::regex_search(line.substr(0, comment), start))
        found.push_back(fs::relative(e.path(), tests).string() + ":" + std::to_string(number));
    }
  }
  EXPECT_EQ(found, std::vector<std::string>{});
}

}  // namespace

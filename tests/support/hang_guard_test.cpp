// The hang guard of the process tests: a guarded scope that runs out of time
// ends its process by SIGALRM and takes every process it started with it, so
// that nothing it left keeps the run's output open.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "tests/support/hang_guard.h"

namespace {

// A child and a grandchild of the guarded process, each holding what the
// process holds (the write end of the test's pipe) and waiting forever; the
// guarded process itself waits forever too. The guard is set once both are
// there (the grandchild says so through `ready`).
[[noreturn]] void guarded_process_that_hangs() {
  int ready[2];
  if (pipe(ready) != 0) _exit(1);
  if (fork() == 0) {
    if (fork() == 0) {
      close(ready[0]);
      if (write(ready[1], "r", 1) != 1) _exit(1);
      for (;;) pause();
    }
    for (;;) pause();
  }
  close(ready[1]);
  char c;
  while (read(ready[0], &c, 1) < 0 && errno == EINTR) {
  }
  close(ready[0]);
  const testing_support::HangGuard hang(1);
  for (;;) pause();
}

TEST(HangGuard, EndsTheProcessAndEveryProcessItStarted) {
  const testing_support::HangGuard outer(120);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t guarded = fork();
  ASSERT_GE(guarded, 0);
  if (guarded == 0) {
    close(out[0]);
    guarded_process_that_hangs();
  }
  close(out[1]);
  // The read end sees the end of the pipe only once no process holds its
  // write end: the guarded process, its child and its grandchild.
  char c;
  ssize_t got;
  do {
    got = read(out[0], &c, 1);
  } while (got < 0 && errno == EINTR);
  EXPECT_EQ(got, 0);
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(guarded, &status, 0), guarded);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) << status;
}

TEST(HangGuard, AScopeThatEndsInTimeLeavesTheAlarmAsItWas) {
  struct sigaction before = {};
  sigaction(SIGALRM, nullptr, &before);
  { const testing_support::HangGuard hang(60); }
  struct sigaction after = {};
  sigaction(SIGALRM, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
  EXPECT_EQ(alarm(0), 0u);
}

}  // namespace

// Fork handlers over the library's locks: a fork while another thread holds
// a guarded lock waits for it, and the child finds the lock free; a
// condition variable that a thread of the parent waited on is usable in the
// child.
#include "platform/runtime/forks.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/support/hang_guard.h"

namespace {

// The child's exit status, or -1 when it did not end by itself within its
// alarm (the child runs `body` under alarm(10) and exits with its result).
template <typename Body>
int in_child(Body body) {
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(10);
    _exit(body());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Set by a fork handler of the test (it runs before the library's, having
// been registered later) while a case waits for the fork to begin.
std::atomic<bool> g_watch_forks{false};
std::atomic<bool> g_fork_begun{false};
void note_fork() {
  if (g_watch_forks) g_fork_begun = true;
}

TEST(ForkGuard, AForkWaitsForAGuardedLockHeldByAnotherThreadAndTheChildFindsItFree) {
  static const int registered = pthread_atfork(&note_fork, nullptr, nullptr);
  ASSERT_EQ(registered, 0);
  std::mutex m;
  const platform::ForkGuard guard(m);
  std::atomic<bool> held{false}, released{false};
  g_fork_begun = false;
  g_watch_forks = true;
  // The holder lets go only once the fork has begun, and a while later.
  std::thread holder([&] {
    const std::lock_guard lock(m);
    held = true;
    while (!g_fork_begun) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    released = true;
  });
  while (!held) std::this_thread::yield();
  const int status = in_child([&] {
    if (!m.try_lock()) return 1;
    m.unlock();
    return 0;
  });
  EXPECT_TRUE(released);  // the fork waited for the holder
  g_watch_forks = false;
  holder.join();
  EXPECT_EQ(status, 0);
}

TEST(ForkGuard, AConditionVariableThatAThreadOfTheParentWaitsOnServesTheChild) {
  std::mutex m;
  std::condition_variable cv;
  const platform::ForkGuard guard(m, &cv);
  bool waiting = false, done = false;
  std::thread waiter([&] {
    std::unique_lock lock(m);
    waiting = true;
    cv.wait(lock, [&] { return done; });
  });
  for (;;) {
    const std::lock_guard lock(m);
    if (waiting) break;  // the waiter sleeps in the wait now, the lock let go
  }
  const int status = in_child([&] {
    cv.notify_all();  // the parent's waiter is not here to take it
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::milliseconds(10), [] { return false; }) ? 1 : 0;
  });
  {
    const std::lock_guard lock(m);
    done = true;
  }
  cv.notify_all();
  waiter.join();
  EXPECT_EQ(status, 0);
}

// A guard that is gone takes its lock out of the fork handlers: a lock
// held by another thread once its guard has ended holds up no fork.
TEST(ForkGuard, ALockWhoseGuardHasEndedIsNotWaitedFor) {
  const testing_support::HangGuard hang;
  std::mutex m;
  { const platform::ForkGuard guard(m); }
  const std::lock_guard lock(m);
  EXPECT_EQ(in_child([] { return 0; }), 0);
}

}  // namespace

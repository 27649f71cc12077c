// A program whose worker thread is inside a library call forks (as a Python
// multiprocessing pool forks from a program with threads): the child starts
// the library up itself and must never wait for a lock that the worker held
// at the fork (the kit's, the emulated bus's, any of the library's own).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "tests/scanner/lifecycle_fixture.h"

namespace {

using mrz_test::card_with_serial;
using mrz_test::kModule0;

class ForkBesideACall : public mrz_test::LibraryLifecycle {};

// The address sanitizer's runtime of our compiler keeps its allocator's own
// locks across a fork without taking them first: a child forked while the
// worker is inside an allocation waits for ever in its own first allocation,
// before it reaches the library (caught with a debugger: a spin lock of the
// runtime's stack depot). The case runs in the builds without it.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAllocatorSurvivesFork = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAllocatorSurvivesFork = false;
#else
constexpr bool kAllocatorSurvivesFork = true;
#endif
#else
constexpr bool kAllocatorSurvivesFork = true;
#endif

// 200 forks beside a thread that runs MRZ_init over and over; each child runs
// its own MRZ_init, which ends (0, or -5 while the worker holds the card)
// well within its time limit.
TEST_F(ForkBesideACall, EveryChildsStartUpEndsWhateverTheWorkerHeld) {
  if (!kAllocatorSurvivesFork)
    GTEST_SKIP() << "the address sanitizer's allocator is not safe to fork beside a thread that allocates";
  start({card_with_serial(1001)});
  const std::string path = ini(kModule0);
  {
    std::string p = path;
    ASSERT_EQ(MRZ_init(p.data()), 0);
  }
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    std::string p = path;
    while (!stop) MRZ_init(p.data());
  });
  constexpr int kForks = 200;
  constexpr auto kLimit = std::chrono::seconds(60);  // a hang is for ever; a start-up takes far less
  int hung = 0, failed = 0;
  for (int i = 0; i < kForks && hung == 0; ++i) {
    const pid_t child = fork();
    if (child < 0) {
      ADD_FAILURE() << "fork failed";
      break;
    }
    if (child == 0) {
      std::string p = path;
      const short r = MRZ_init(p.data());
      _exit(r == 0 || r == MRZ_ERR_NO_ACTIVE ? 0 : 1);
    }
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    int status = 0;
    pid_t ended = 0;
    while ((ended = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (ended == 0) {
      ++hung;
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ++failed;
    }
  }
  stop = true;
  worker.join();
  EXPECT_EQ(hung, 0);
  EXPECT_EQ(failed, 0);
}

}  // namespace

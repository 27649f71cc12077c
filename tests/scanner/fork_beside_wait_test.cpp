// A program forks while one of its threads waits for something another
// process holds: the settings store's lock file, the emulated bus's lock, a
// card's bus lock file. The fork must not wait for that process, which here
// takes the thing and stops itself, holding it until it is continued: the
// fork returns while the other process still holds it and the thread still
// waits, and the child finds nothing of its parent's held.
//
// One row for each way in which the library waits for another process. A
// new such wait gets a row here.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/registry/store.h"
#include "tests/scanner/lifecycle_fixture.h"
#include "tests/support/registry_sandbox.h"

namespace {

namespace reg = platform::registry;

using mrz_test::card_with_serial;
using mrz_test::kModule0;

// Only a build whose fork waits for the other process comes near it: a fork
// takes milliseconds, also on a machine twenty times slower.
constexpr auto kBrokenBuildBound = std::chrono::seconds(30);

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The kernel function thread `tid` of this process sleeps in ("0" when it
// runs or the kernel does not tell).
std::string sleeping_in(pid_t tid) { return read_text("/proc/self/task/" + std::to_string(tid) + "/wchan"); }

// True when the thread sleeps ('S') in the kernel.
bool asleep(pid_t tid) {
  const std::string stat = read_text("/proc/self/task/" + std::to_string(tid) + "/stat");
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

// The thread sleeps on a futex (a lock another process holds): where the
// kernel names the function, by its name; else asleep ten looks in a row.
bool asleep_on_a_futex(pid_t tid) {
  const std::string where = sleeping_in(tid);
  if (!where.empty() && where != "0") return where.find("futex") != std::string::npos;
  for (int look = 0; look < 10; ++look) {
    if (!asleep(tid)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A process of this program waits for a flock(2) lock of the file: the
// kernel's list of locks shows it blocked ("->").
bool waits_for_flock(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  const std::string pid = " " + std::to_string(getpid()) + " ";
  std::istringstream locks(read_text("/proc/locks"));
  for (std::string line; std::getline(locks, line);) {
    if (line.find("-> FLOCK") != std::string::npos && line.find(pid) != std::string::npos &&
        line.find(inode) != std::string::npos)
      return true;
  }
  return false;
}

// Takes a flock(2) lock of the file as another process: the open file, -1
// on failure.
int flock_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0 && ::flock(fd, LOCK_EX) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class ForkBesideAWait;

struct Wait {
  const char* name;
  // In the other process: takes the thing, stops itself with SIGSTOP while
  // it holds it, and lets it go when continued. False when it could not
  // take it.
  bool (*hold)(ForkBesideAWait& t);
  // In a thread of this process: the call that waits for it; true when the
  // call succeeded in the end.
  bool (*wait)(ForkBesideAWait& t);
  // The thread (tid) waits for it now.
  bool (*waiting)(ForkBesideAWait& t, pid_t tid);
};
void PrintTo(const Wait& w, std::ostream* os) { *os << w.name; }

class ForkBesideAWait : public mrz_test::LibraryLifecycle, public ::testing::WithParamInterface<Wait> {
 protected:
  void SetUp() override {
    mrz_test::LibraryLifecycle::SetUp();
    ::setenv("MRZ_LOCK_DIR", sandbox_.dir.path().c_str(), 1);
    // One card on a shared bus, module 0 opened on it.
    state_file_ = sandbox_.dir.path() + "/bus";
    emu::BusSpec spec;
    spec.cards = {card_with_serial(1001)};
    std::string error;
    bus_ = emu::Bus::create_shared(spec, state_file_, &error);
    ASSERT_TRUE(bus_) << error;
    bus_->install();
    ASSERT_EQ(init(kModule0), 0);
  }
  void TearDown() override {
    mrz::set_card_lock_wait(10.0);
    mrz_test::LibraryLifecycle::TearDown();
    bus_.reset();
    ::unsetenv("MRZ_LOCK_DIR");
  }

 public:
  std::string store_lock_file() const {
    return reg::store_file(reg::Root::kCurrentUser, reg::View::kDefault) + ".lock";
  }
  std::string card_bus_lock_file() { return mrz::card_lock_file(bus_->identity(0).slot, "bus"); }
  emu::Bus& bus() { return *bus_; }

 private:
  testing_support::RegistrySandbox sandbox_;
  std::string state_file_;
};

bool hold_store_lock(ForkBesideAWait& t) {
  const std::string path = t.store_lock_file();
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  if (flock_file(path) < 0) return false;
  raise(SIGSTOP);
  return true;  // the lock goes with the process
}

bool hold_bus_lock(ForkBesideAWait& t) {
  // Stopped inside an access to the card: under the bus lock.
  return t.bus().with_card(0, [](emu::Mrz400State&) { raise(SIGSTOP); });
}

bool hold_card_bus_lock(ForkBesideAWait& t) {
  if (flock_file(t.card_bus_lock_file()) < 0) return false;
  raise(SIGSTOP);
  return true;
}

const Wait kWaits[] = {
    {"SettingWritten", &hold_store_lock,
     [](ForkBesideAWait&) {
       return reg::write_value(reg::Root::kCurrentUser, reg::View::kDefault, "Software\\QW\\Fork", "Value",
                               reg::dword_value(7)) == reg::Status::kOk;
     },
     [](ForkBesideAWait& t, pid_t) { return waits_for_flock(t.store_lock_file()); }},
    {"SettingDeleted", &hold_store_lock,
     [](ForkBesideAWait&) {
       return reg::delete_value(reg::Root::kCurrentUser, reg::View::kDefault, "Software\\QW\\Fork", "Value") ==
              reg::Status::kOk;
     },
     [](ForkBesideAWait& t, pid_t) { return waits_for_flock(t.store_lock_file()); }},
    {"EmulatedBusAccess", &hold_bus_lock,
     [](ForkBesideAWait& t) {
       t.bus().read_register(0, 0x08);
       return true;
     },
     [](ForkBesideAWait&, pid_t tid) { return asleep_on_a_futex(tid); }},
    {"LibraryCallOnTheEmulatedBus", &hold_bus_lock,
     [](ForkBesideAWait&) {
       unsigned short version = 0;
       return MRZ_get_version(0, &version) == 0 && version == 0x203;
     },
     [](ForkBesideAWait&, pid_t tid) { return asleep_on_a_futex(tid); }},
    {"LibraryCallOnTheCardsBusLockFile", &hold_card_bus_lock,
     [](ForkBesideAWait&) {
       mrz::set_card_lock_wait(1e6);  // for as long as the other process holds it
       MRZ_EEP_Data data{};
       return MRZ_get_eeprom_data(0, &data) == 0;
     },
     // A waiter holds the card's wait file shared while it waits.
     [](ForkBesideAWait& t, pid_t) {
       const std::string path = mrz::card_lock_file(t.bus().identity(0).slot, "wait");
       const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
       const bool announced = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0;
       if (fd >= 0) ::close(fd);
       return announced;
     }},
};

TEST_P(ForkBesideAWait, TheForkReturnsWhileTheOtherProcessHoldsIt) {
  const Wait& w = GetParam();
  // The other process takes the thing and stops.
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) _exit(w.hold(*this) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(holder, &status, WUNTRACED), holder);
  ASSERT_TRUE(WIFSTOPPED(status)) << "the other process could not take it";

  // Lets the other process go, once.
  std::mutex m;
  std::condition_variable changed;
  bool let_go = false, forked = false;
  const auto let_holder_go = [&] {
    const std::lock_guard lock(m);
    if (!let_go) kill(holder, SIGCONT);
    let_go = true;
  };

  std::atomic<pid_t> tid{0};
  std::atomic<bool> returned{false};
  bool succeeded = false;
  std::thread waiter([&] {
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    succeeded = w.wait(*this);
    returned = true;
  });
  while (tid == 0) std::this_thread::yield();
  while (!w.waiting(*this, tid)) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // A fork that waited for the other process would wait for ever: past the
  // bound the other process is let go, and the case fails by the order.
  std::thread guard([&] {
    std::unique_lock lock(m);
    if (!changed.wait_for(lock, kBrokenBuildBound, [&] { return forked; })) {
      lock.unlock();
      let_holder_go();
    }
  });
  const pid_t child = fork();
  if (child == 0) _exit(0);
  bool let_go_before = false;
  {
    const std::lock_guard lock(m);
    forked = true;
    let_go_before = let_go;
  }
  changed.notify_all();
  const bool returned_before = returned;
  guard.join();
  EXPECT_GT(child, 0);
  EXPECT_FALSE(let_go_before) << "the fork waited for the other process";
  EXPECT_FALSE(returned_before) << "the thread did not wait";

  let_holder_go();
  ASSERT_EQ(waitpid(holder, &status, 0), holder);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  waiter.join();
  EXPECT_TRUE(succeeded);
  if (child > 0) {
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Waits, ForkBesideAWait, ::testing::ValuesIn(kWaits),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

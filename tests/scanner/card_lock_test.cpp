// The machine-wide card locks on their own: where the files go and which
// directories and files are refused, and the bus and claim locks against
// another holder (another open file, as another process has it).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include "scanner/card_lock.h"
#include "scanner/state.h"

namespace {

namespace fs = std::filesystem;

constexpr PciCardSlot kSlot{1, 4, 0};

class CardLock : public ::testing::Test {
 protected:
  // Each test gets its own lock directory named after the test, with '/' from parameterised names
  // replaced so the name stays one path component. Leftovers of an earlier run, including the
  // "_real" directory the symbolic-link case makes, are removed first. MRZ_LOCK_DIR points the
  // library at the fresh directory, and the working directory is saved because one case changes
  // it.
  void SetUp() override {
    mrz::reset_library_state();
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name)
      if (c == '/') c = '_';
    dir_ = fs::path(::testing::TempDir()) / ("card_lock_" + name);
    fs::remove_all(dir_);
    fs::remove_all(dir_.string() + "_real");
    fs::create_directories(dir_);
    use_directory(dir_);
    cwd_ = fs::current_path();
  }
  // The working directory is restored before anything else, so the removals below act on the
  // absolute fixture paths. The lock wait is reset to 10 seconds because one test shortens it.
  void TearDown() override {
    fs::current_path(cwd_);
    mrz::reset_library_state();
    mrz::set_card_lock_wait(10.0);
    unsetenv("MRZ_LOCK_DIR");
    fs::remove_all(dir_);
    fs::remove_all(dir_.string() + "_real");
  }
  static void use_directory(const fs::path& d) { setenv("MRZ_LOCK_DIR", d.c_str(), 1); }
  // Builds the path the library is expected to use. The "0000:01:04.0" part is the PCI address
  // written out from kSlot's three numbers.
  std::string file(const char* kind) const {
    return (dir_ / ("mrz400-pci-0000:01:04.0." + std::string(kind))).string();
  }

  // Takes a lock file as another process would; -1 when it is taken.
  static int take(const std::string& path) {
    // flock locks belong to the open file description, so this separate open conflicts with the
    // library's own descriptors even inside one process. It fails with -1 both when the file is
    // missing and when the lock is held.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
  }

  fs::path dir_;
  fs::path cwd_;
};

// A restrictive umask of 077 is set around the attach. The expected 0644 therefore shows that the
// library sets the mode itself, not the umask.
TEST_F(CardLock, FilesAreNamedAfterTheCardsPlaceAndReadableByEveryUser) {
  EXPECT_EQ(mrz::card_lock_directory(), dir_.string());
  const mode_t old = umask(077);
  const bool attached = mrz::card_lock_attach(0, kSlot);
  umask(old);
  ASSERT_TRUE(attached);
  // One attach creates all three files: bus, claim and wait.
  for (const char* kind : {"bus", "claim", "wait"}) {
    EXPECT_EQ(mrz::card_lock_file(kSlot, kind), file(kind));
    struct stat st {};
    ASSERT_EQ(::stat(file(kind).c_str(), &st), 0) << kind;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u) << kind;
  }
  // The files stay: removing one could give two processes two locks.
  mrz::card_lock_detach(0);
  EXPECT_TRUE(fs::exists(file("bus")));
}

TEST_F(CardLock, WithoutTheSettingTheLocksAreTheMachines) {
  unsetenv("MRZ_LOCK_DIR");
  // With no setting, the directory is /run/lock when that exists and /tmp otherwise.
  EXPECT_EQ(mrz::card_lock_directory(), fs::is_directory("/run/lock") ? "/run/lock" : "/tmp");
}

// Both builders give the exact text expected on stderr, so any wording change in the library
// breaks these tests.
std::string directory_refused(const fs::path& d, const std::string& rule) {
  return "card lock directory \"" + d.string() + "\" refused: " + rule;
}
std::string file_refused(const fs::path& d, const char* kind, const std::string& rule) {
  return "card lock file \"" + (d / ("mrz400-pci-0000:01:04.0." + std::string(kind))).string() + "\" refused: " + rule;
}

// Each case names a way to spoil the lock directory and the refusal message that must follow.
struct UnsafePlace {
  const char* name;
  std::function<void(const fs::path& dir)> make;  // spoils the lock directory `dir`
  // What stderr says: the path refused and the rule it breaks.
  std::function<std::string(const fs::path& dir)> said;
};
// Lets gtest print a parameter by its name instead of its bytes.
void PrintTo(const UnsafePlace& p, std::ostream* os) { *os << p.name; }

class RefusedPlaces : public CardLock, public ::testing::WithParamInterface<UnsafePlace> {};

// Attach is called twice but the message is expected once, so a refusal must be reported only the
// first time. GTEST_SKIP and ASSERT inside make return only from the lambda, so the test checks
// for a skip or fatal failure itself.
TEST_P(RefusedPlaces, LeaveTheCardsLocksUnavailableAndSayWhyOnce) {
  GetParam().make(dir_);
  if (HasFatalFailure() || IsSkipped()) return;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(mrz::card_lock_attach(0, kSlot));
  EXPECT_FALSE(mrz::card_lock_attach(0, kSlot));  // a program that tries again
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "mrz: " + GetParam().said(dir_) + "; the card is not used\n");
  // Nothing locks: the module's bus is no bus (a device open fails on it).
  EXPECT_TRUE(static_cast<bool>(mrz::CardBusLock(0)));  // no lock files: the fixture's cards
}

INSTANTIATE_TEST_SUITE_P(
    Places, RefusedPlaces,
    ::testing::Values(
        UnsafePlace{"Missing", [](const fs::path& d) { fs::remove_all(d); },
                    [](const fs::path& d) { return directory_refused(d, "it does not exist"); }},
        UnsafePlace{"RelativePath",
                    [](const fs::path& d) {
                      // Changing into the parent makes the relative name resolve to the real
                      // directory. The refusal must therefore come from the name not being
                      // absolute, not from a missing directory.
                      ASSERT_EQ(::chdir(d.parent_path().c_str()), 0);
                      setenv("MRZ_LOCK_DIR", d.filename().c_str(), 1);
                    },
                    [](const fs::path& d) { return directory_refused(d.filename(), "not an absolute path"); }},
        UnsafePlace{"DirectoryIsASymbolicLink",
                    [](const fs::path& d) {
                      // The real directory moves aside and a symbolic link takes its old name.
                      // TearDown removes both.
                      fs::rename(d, d.string() + "_real");
                      fs::create_directory_symlink(d.string() + "_real", d);
                    },
                    [](const fs::path& d) { return directory_refused(d, "it is a symbolic link"); }},
        UnsafePlace{
            "WritableByAllWithoutStickyBit", [](const fs::path& d) { ::chmod(d.c_str(), 0777); },
            [](const fs::path& d) { return directory_refused(d, "others may write to it but it has no sticky bit"); }},
        UnsafePlace{
            "WritableByTheGroupWithoutStickyBit", [](const fs::path& d) { ::chmod(d.c_str(), 0775); },
            [](const fs::path& d) { return directory_refused(d, "others may write to it but it has no sticky bit"); }},
        UnsafePlace{"OwnedByAnotherUser",
                    [](const fs::path& d) {
                      // Only root can change a directory's owner. Other users skip this case.
                      if (::geteuid() != 0) GTEST_SKIP() << "only root gives a directory away";
                      ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
                    },
                    [](const fs::path& d) {
                      // The message must quote the owning user id taken from the directory.
                      return directory_refused(d, "owned by another user (user id 65534), neither root nor this user");
                    }},
        UnsafePlace{"LockFileIsASymbolicLink",
                    [](const fs::path& d) { fs::create_symlink(d / "elsewhere", d / "mrz400-pci-0000:01:04.0.claim"); },
                    [](const fs::path& d) { return file_refused(d, "claim", "it is a symbolic link"); }},
        UnsafePlace{"LockFileIsAFifo",
                    [](const fs::path& d) { ::mkfifo((d / "mrz400-pci-0000:01:04.0.bus").c_str(), 0644); },
                    [](const fs::path& d) { return file_refused(d, "bus", "it is a FIFO, not a regular file"); }},
        UnsafePlace{
            "LockFileIsADirectory", [](const fs::path& d) { fs::create_directory(d / "mrz400-pci-0000:01:04.0.wait"); },
            [](const fs::path& d) { return file_refused(d, "wait", "it is a directory, not a regular file"); }}),
    [](const auto& info) { return std::string(info.param.name); });

// 01777 adds the sticky bit to world-writable, which the WritableByAll case lacks, and is
// accepted.
TEST_F(CardLock, AStickyDirectoryWritableByAllIsSafe) {
  ASSERT_EQ(::chmod(dir_.c_str(), 01777), 0);
  EXPECT_TRUE(mrz::card_lock_attach(0, kSlot));
}

// Holds nest within one process. The file stays locked until the outermost CardBusLock ends.
TEST_F(CardLock, TheBusLockIsOneHoldPerProcessAndWaitsBoundedForAnother) {
  ASSERT_TRUE(mrz::card_lock_attach(0, kSlot));
  {
    mrz::CardBusLock outer(0);
    ASSERT_TRUE(static_cast<bool>(outer));
    {
      mrz::CardBusLock inner(0);
      EXPECT_TRUE(static_cast<bool>(inner));
    }
    EXPECT_EQ(take(file("bus")), -1);  // still held after the inner hold ended
  }
  // Once this other descriptor holds the lock, the library must give up after the configured wait
  // instead of blocking.
  const int other = take(file("bus"));
  ASSERT_GE(other, 0);
  // With the wait set to 0.1 seconds, the failed lock must take at least that long. The upper
  // bound of 5 seconds only guards against an unbounded wait.
  mrz::set_card_lock_wait(0.1);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(static_cast<bool>(mrz::CardBusLock(0)));
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(waited, 0.1);
  EXPECT_LT(waited, 5.0);
  ::close(other);  // the other process ends: the kernel drops its lock
  EXPECT_TRUE(static_cast<bool>(mrz::CardBusLock(0)));
}

// A second take while holding is still kHeld. After a drop, another holder makes take return kBusy
// rather than wait. Detaching releases the claim, so the other open succeeds again.
TEST_F(CardLock, TheClaimIsHeldUntilDroppedOrDetached) {
  ASSERT_TRUE(mrz::card_lock_attach(0, kSlot));
  EXPECT_EQ(mrz::card_claim_take(0), mrz::CardClaim::kHeld);
  EXPECT_EQ(mrz::card_claim_take(0), mrz::CardClaim::kHeld);
  EXPECT_EQ(take(file("claim")), -1);
  mrz::card_claim_drop(0);
  int other = take(file("claim"));
  ASSERT_GE(other, 0);
  // The claim does not wait like the bus lock; it reports kBusy at once.
  EXPECT_EQ(mrz::card_claim_take(0), mrz::CardClaim::kBusy);
  ::close(other);
  EXPECT_EQ(mrz::card_claim_take(0), mrz::CardClaim::kHeld);
  mrz::card_lock_detach(0);
  other = take(file("claim"));
  EXPECT_GE(other, 0);
  ::close(other);
  // A module without lock files claims nothing and is never busy.
  EXPECT_EQ(mrz::card_claim_take(1), mrz::CardClaim::kHeld);
}

}  // namespace

#include "scanner/card_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "platform/kit/backend.h"
#include "scanner/state.h"

namespace mrz {

namespace {

constexpr const char* kDirectoryVariable = "MRZ_LOCK_DIR";
constexpr const char* kFilePrefix = "mrz400-";
constexpr int64_t kFirstPauseNs = 20'000;       // first pause of a waiter
constexpr int64_t kLongestPauseNs = 1'000'000;  // pauses double up to this
// A holder that saw waiters at its release keeps off the bus this long, so
// that one of them (pausing at most kLongestPauseNs) gets it.
constexpr int64_t kYieldNs = 3'000'000;

double g_wait_seconds = 10.0;

// The lock files of one module's card.
struct ModuleLock {
  enum class State { kNone, kReady };
  State state = State::kNone;
  int bus_fd = -1;
  int claim_fd = -1;
  int wait_fd = -1;
  int depth = 0;                  // nested holds of the bus lock in this process
  bool claimed = false;           // this process holds the claim lock
  int64_t keep_off_until_ns = 0;  // a waiter was seen at the last release
};

std::array<ModuleLock, kModules> g_locks;

ModuleLock* lock_of(short m) { return valid_module(m) ? &g_locks[static_cast<std::size_t>(m)] : nullptr; }

int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Real time: the other holder is another process, whatever clock this one
// runs on.
void pause_ns(int64_t ns) {
  if (ns <= 0) return;
  timespec t{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// The directory, opened, when it is safe to keep locks in: an absolute
// path (the same for every process, wherever it runs), a directory itself,
// owned by root or by this user, and sticky when others may write to it.
// -1 otherwise.
int open_lock_directory(const std::string& dir) {
  if (dir.empty() || dir[0] != '/') return -1;
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  const bool safe = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && (st.st_uid == 0 || st.st_uid == geteuid()) &&
                    ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0);
  if (safe) return fd;
  close(fd);
  return -1;
}

// Opens (creating it when missing) a lock file in the directory: a regular
// file reached without a symbolic link. An existing file is opened without
// O_CREAT, which a sticky directory refuses for another user's file.
int open_lock_file(int dir_fd, const std::string& name) {
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = -1;
  for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
    fd = openat(dir_fd, name.c_str(), kFlags);
    if (fd >= 0 || errno != ENOENT) break;
    fd = openat(dir_fd, name.c_str(), kFlags | O_CREAT | O_EXCL, 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  // A umask may have taken the others' read bit: every user must be able
  // to open the file to lock it.
  if (st.st_uid == geteuid() && (st.st_mode & 07777) != 0644) fchmod(fd, 0644);
  return fd;
}

// Takes the bus lock, waiting at most g_wait_seconds.
bool take_bus(ModuleLock& l) {
  pause_ns(l.keep_off_until_ns - monotonic_ns());
  l.keep_off_until_ns = 0;
  if (flock(l.bus_fd, LOCK_EX | LOCK_NB) == 0) return true;
  if (errno != EWOULDBLOCK && errno != EINTR) return false;
  const int64_t deadline = monotonic_ns() + static_cast<int64_t>(g_wait_seconds * 1e9);
  bool announced = false;  // holding the wait file shared
  int64_t pause = kFirstPauseNs;
  bool taken = false;
  for (;;) {
    if (!announced) announced = flock(l.wait_fd, LOCK_SH | LOCK_NB) == 0;
    pause_ns(pause);
    pause = pause * 2 < kLongestPauseNs ? pause * 2 : kLongestPauseNs;
    if (flock(l.bus_fd, LOCK_EX | LOCK_NB) == 0) {
      taken = true;
      break;
    }
    if ((errno != EWOULDBLOCK && errno != EINTR) || monotonic_ns() >= deadline) break;
  }
  if (announced) flock(l.wait_fd, LOCK_UN);
  return taken;
}

void release_bus(ModuleLock& l) {
  flock(l.bus_fd, LOCK_UN);
  // Another process waits when the wait file cannot be had alone.
  if (flock(l.wait_fd, LOCK_EX | LOCK_NB) == 0)
    flock(l.wait_fd, LOCK_UN);
  else
    l.keep_off_until_ns = monotonic_ns() + kYieldNs;
}

struct Place {
  std::string directory;
  std::string name;  // without the kind
};

Place place_of(const PciCardSlot& slot) {
  const platform::kit::CardLockPlace p = platform::kit::current_backend().card_lock_place(slot);
  return Place{p.directory.empty() ? card_lock_directory() : p.directory, kFilePrefix + p.name};
}

}  // namespace

std::string card_lock_directory() {
  const char* dir = std::getenv(kDirectoryVariable);
  if (dir != nullptr && dir[0] != '\0') return dir;
  struct stat st {};
  if (lstat("/run/lock", &st) == 0 && S_ISDIR(st.st_mode)) return "/run/lock";
  return "/tmp";
}

bool card_lock_attach(short m, const PciCardSlot& slot) {
  ModuleLock* l = lock_of(m);
  if (l == nullptr) return false;
  card_lock_detach(m);
  const Place place = place_of(slot);
  const int dir_fd = open_lock_directory(place.directory);
  if (dir_fd < 0) return false;
  l->bus_fd = open_lock_file(dir_fd, place.name + ".bus");
  l->claim_fd = open_lock_file(dir_fd, place.name + ".claim");
  l->wait_fd = open_lock_file(dir_fd, place.name + ".wait");
  close(dir_fd);
  if (l->bus_fd < 0 || l->claim_fd < 0 || l->wait_fd < 0) {
    card_lock_detach(m);
    return false;
  }
  l->state = ModuleLock::State::kReady;
  return true;
}

void card_lock_detach(short m) {
  ModuleLock* l = lock_of(m);
  if (l == nullptr) return;
  close_fd(l->bus_fd);
  close_fd(l->claim_fd);
  close_fd(l->wait_fd);
  *l = ModuleLock{};
}

void card_lock_detach_all() {
  for (short m = 0; m < kModules; ++m) card_lock_detach(m);
}

CardBusLock::CardBusLock(short m) {
  ModuleLock* l = lock_of(m);
  if (l == nullptr || l->state == ModuleLock::State::kNone) {
    ok_ = true;
    return;
  }
  if (l->depth == 0 && !take_bus(*l)) return;
  ++l->depth;
  m_ = m;
  ok_ = true;
}

CardBusLock::~CardBusLock() {
  ModuleLock* l = lock_of(m_);
  // Detached meanwhile: closing the file dropped the lock.
  if (l == nullptr || l->depth == 0) return;
  if (--l->depth == 0) release_bus(*l);
}

CardClaim card_claim_take(short m) {
  ModuleLock* l = lock_of(m);
  if (l == nullptr || l->state == ModuleLock::State::kNone || l->claimed) return CardClaim::kHeld;
  if (flock(l->claim_fd, LOCK_EX | LOCK_NB) != 0) return CardClaim::kBusy;
  l->claimed = true;
  return CardClaim::kHeld;
}

void card_claim_drop(short m) {
  ModuleLock* l = lock_of(m);
  if (l == nullptr || !l->claimed) return;
  flock(l->claim_fd, LOCK_UN);
  l->claimed = false;
}

double card_lock_wait() { return g_wait_seconds; }
void set_card_lock_wait(double seconds) { g_wait_seconds = seconds > 0 ? seconds : 0; }

std::string card_lock_file(const PciCardSlot& slot, const char* kind) {
  const Place place = place_of(slot);
  return place.directory + "/" + place.name + "." + kind;
}

}  // namespace mrz

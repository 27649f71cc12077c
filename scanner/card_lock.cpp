#include "scanner/card_lock.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>

#include "platform/kit/backend.h"
#include "platform/runtime/process_own.h"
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
  // kNone: no lock files (the card was not opened by the module open).
  // kReady: the files are open in this process. kInherited: a forked child
  // closed the files of its parent and opens its own at the next use.
  // kUnavailable: a child could not open them: its bus is never free.
  enum class State { kNone, kReady, kInherited, kUnavailable };
  State state = State::kNone;
  int bus_fd = -1;
  int claim_fd = -1;
  int wait_fd = -1;
  std::string directory;          // where the files are, for a child
  std::string name;               // their name without the kind
  int depth = 0;                  // nested holds of the bus lock in this process
  bool claimed = false;           // this process holds the claim lock
  bool refused = false;           // the bus lock was not had within the current call
  int64_t keep_off_until_ns = 0;  // a waiter was seen at the last release
};

// What this process itself holds of the locks, in its own records (zero in
// every child, however it was made): which modules' files it opened, and
// the current library call (CardCall) with the time it has waited for bus
// locks so far.
struct OwnLocks {
  bool files[kModules];
  int call_depth;
  int64_t call_waited_ns;
};
OwnLocks& own() { return platform::process_own<OwnLocks>(); }

void enter_child();

// Made at the first use: the library's attach may run before the static
// objects of this file are made. The fork handler comes with them.
std::array<ModuleLock, kModules>& locks() {
  static std::array<ModuleLock, kModules>* const all = [] {
    auto* made = new std::array<ModuleLock, kModules>();
    // Where the kernel does not wipe the records in a child, a fork handler
    // zeroes them; it is registered here first, so that it runs before this
    // one in the child.
    own();
    // At every fork, so that a child that never calls the library again
    // does not keep its parent's claim alive after the parent has ended.
    pthread_atfork(nullptr, nullptr, &enter_child);
    return made;
  }();
  return *all;
}

std::size_t index_of(const ModuleLock& l) { return static_cast<std::size_t>(&l - locks().data()); }
bool files_are_own(const ModuleLock& l) { return own().files[index_of(l)]; }

ModuleLock* lock_of(short m) { return valid_module(m) ? &locks()[static_cast<std::size_t>(m)] : nullptr; }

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

// Says on stderr why a card's locks cannot be had, each distinct message
// once in the life of the process: an administrator must learn which path
// breaks which rule, a program that retries must not flood its log.
void report(const std::string& message) {
  // Kept for the life of the process: a call of another thread may still be
  // inside while the program ends.
  static auto* const said = new std::set<std::string>;
  if (!said->insert(message).second) return;
  std::fprintf(stderr, "mrz: %s; the card is not used\n", message.c_str());
}

std::string reason_of_errno(int error) {
  switch (error) {
    case ELOOP:
      return "it is a symbolic link";
    case ENOENT:
      return "it does not exist";
    case ENOTDIR:
      return "it is not a directory";
    case EACCES:
    case EPERM:
      return "this user may not open it (another user's file?)";
    default:
      return std::strerror(error);
  }
}

// The directory, opened, when it is safe to keep locks in: an absolute
// path (the same for every process, wherever it runs), a directory itself,
// owned by root or by this user, and sticky when others may write to it.
// -1 otherwise, said on stderr.
int open_lock_directory(const std::string& dir) {
  const std::string what = "card lock directory \"" + dir + "\" refused: ";
  if (dir.empty() || dir[0] != '/') {
    report(what + "not an absolute path");
    return -1;
  }
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    struct stat link {};
    report(what +
           (lstat(dir.c_str(), &link) == 0 && S_ISLNK(link.st_mode) ? reason_of_errno(ELOOP) : reason_of_errno(error)));
    return -1;
  }
  struct stat st {};
  std::string broken;
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode))
    broken = "it is not a directory";
  else if (st.st_uid != 0 && st.st_uid != geteuid())
    broken = "owned by another user (user id " + std::to_string(st.st_uid) + "), neither root nor this user";
  else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
    broken = "others may write to it but it has no sticky bit";
  if (broken.empty()) return fd;
  report(what + broken);
  close(fd);
  return -1;
}

// Opens (creating it when missing) a lock file in the directory: a regular
// file reached without a symbolic link. An existing file is opened without
// O_CREAT, which a sticky directory refuses for another user's file.
// -1 when it cannot be had, said on stderr.
int open_lock_file(int dir_fd, const std::string& directory, const std::string& name) {
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  const std::string what = "card lock file \"" + directory + "/" + name + "\" refused: ";
  int fd = -1;
  for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
    fd = openat(dir_fd, name.c_str(), kFlags);
    if (fd >= 0 || errno != ENOENT) break;
    fd = openat(dir_fd, name.c_str(), kFlags | O_CREAT | O_EXCL, 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    report(what + reason_of_errno(errno));
    return -1;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    report(what + (S_ISDIR(st.st_mode)    ? "it is a directory, not a regular file"
                   : S_ISFIFO(st.st_mode) ? "it is a FIFO, not a regular file"
                                          : "it is not a regular file"));
    close(fd);
    return -1;
  }
  // A umask may have taken the others' read bit: every user must be able
  // to open the file to lock it.
  if (st.st_uid == geteuid() && (st.st_mode & 07777) != 0644) fchmod(fd, 0644);
  return fd;
}

// Takes the bus lock, waiting at most g_wait_seconds, within a call at most
// what is left of its allowance. A module refused once in a call is refused
// at once.
bool take_bus(ModuleLock& l) {
  OwnLocks& call = own();
  if (call.call_depth > 0 && l.refused) return false;
  pause_ns(l.keep_off_until_ns - monotonic_ns());
  l.keep_off_until_ns = 0;
  if (flock(l.bus_fd, LOCK_EX | LOCK_NB) == 0) return true;
  if (errno != EWOULDBLOCK && errno != EINTR) return false;
  const int64_t begin = monotonic_ns();
  const int64_t allowed = static_cast<int64_t>(g_wait_seconds * 1e9) - (call.call_depth > 0 ? call.call_waited_ns : 0);
  const int64_t deadline = begin + allowed;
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
  if (call.call_depth > 0) {
    call.call_waited_ns += monotonic_ns() - begin;
    if (!taken) l.refused = true;
  }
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

// Opens the three files of l's directory and name in this process.
bool open_files(ModuleLock& l) {
  const int dir_fd = open_lock_directory(l.directory);
  if (dir_fd < 0) return false;
  l.bus_fd = open_lock_file(dir_fd, l.directory, l.name + ".bus");
  if (l.bus_fd >= 0) l.claim_fd = open_lock_file(dir_fd, l.directory, l.name + ".claim");
  if (l.claim_fd >= 0) l.wait_fd = open_lock_file(dir_fd, l.directory, l.name + ".wait");
  close(dir_fd);
  own().files[index_of(l)] = true;
  return l.bus_fd >= 0 && l.claim_fd >= 0 && l.wait_fd >= 0;
}

// A flock belongs to the open file, which a forked child shares with its
// parent: unlocking it in the child would release the parent's bus or
// claim, and holding it would make the child pass for the parent. So a
// child closes the files it inherited (closing a shared file unlocks
// nothing while the parent keeps it open) and forgets their locks; the
// parent's claim and bus stay the parent's. Only close(): it runs between
// fork and exec in a child of a program with threads. Files are the
// child's own only when its own records say it opened them.
void forget_inherited(ModuleLock& l) {
  if (l.state != ModuleLock::State::kReady || files_are_own(l)) return;
  if (l.bus_fd >= 0) close(l.bus_fd);
  if (l.claim_fd >= 0) close(l.claim_fd);
  if (l.wait_fd >= 0) close(l.wait_fd);
  l.bus_fd = l.claim_fd = l.wait_fd = -1;
  l.depth = 0;
  l.claimed = false;
  l.refused = false;
  l.keep_off_until_ns = 0;
  l.state = ModuleLock::State::kInherited;
}

// In the child of a fork: the parent's files are forgotten at once. (A
// library call that another thread of the parent was making is none of the
// child's: its own records hold no call.)
void enter_child() {
  for (ModuleLock& l : locks()) forget_inherited(l);
}

// The module's lock in this process: inherited files are forgotten and the
// child's own opened.
ModuleLock* own_lock_of(short m) {
  ModuleLock* l = lock_of(m);
  if (l == nullptr) return nullptr;
  forget_inherited(*l);
  if (l->state == ModuleLock::State::kInherited)
    l->state = open_files(*l) ? ModuleLock::State::kReady : ModuleLock::State::kUnavailable;
  return l;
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
  l->directory = place.directory;
  l->name = place.name;
  if (!open_files(*l)) {
    card_lock_detach(m);
    return false;
  }
  l->state = ModuleLock::State::kReady;
  return true;
}

void card_lock_detach(short m) {
  ModuleLock* l = lock_of(m);
  if (l == nullptr) return;
  forget_inherited(*l);  // never an unlock of the parent's files
  close_fd(l->bus_fd);
  close_fd(l->claim_fd);
  close_fd(l->wait_fd);
  *l = ModuleLock{};
  own().files[index_of(*l)] = false;
}

void card_lock_detach_all() {
  for (short m = 0; m < kModules; ++m) card_lock_detach(m);
}

CardBusLock::CardBusLock(short m) {
  ModuleLock* l = own_lock_of(m);
  if (l == nullptr || l->state == ModuleLock::State::kNone) {
    ok_ = true;
    return;
  }
  if (l->state != ModuleLock::State::kReady) return;
  if (l->depth == 0 && !take_bus(*l)) return;
  ++l->depth;
  m_ = m;
  ok_ = true;
}

CardBusLock::~CardBusLock() {
  ModuleLock* l = lock_of(m_);
  // Detached meanwhile: closing the file dropped the lock. Forked meanwhile
  // (a fork handler that calls the library): the lock is the parent's.
  if (l == nullptr || l->depth == 0 || !files_are_own(*l)) return;
  if (--l->depth == 0) release_bus(*l);
}

CardClaim card_claim_take(short m) {
  ModuleLock* l = own_lock_of(m);
  if (l == nullptr || l->state == ModuleLock::State::kNone || l->claimed) return CardClaim::kHeld;
  if (l->state != ModuleLock::State::kReady) return CardClaim::kBusy;
  if (flock(l->claim_fd, LOCK_EX | LOCK_NB) != 0) return CardClaim::kBusy;
  l->claimed = true;
  return CardClaim::kHeld;
}

void card_claim_drop(short m) {
  ModuleLock* l = own_lock_of(m);
  if (l == nullptr || !l->claimed) return;
  flock(l->claim_fd, LOCK_UN);
  l->claimed = false;
}

CardCall::CardCall() {
  OwnLocks& call = own();
  if (call.call_depth++ > 0) return;
  call.call_waited_ns = 0;
  for (ModuleLock& l : locks()) l.refused = false;
}

CardCall::~CardCall() {
  if (--own().call_depth > 0) return;
  for (ModuleLock& l : locks()) l.refused = false;
}

bool card_bus_refused(short m) {
  const ModuleLock* l = lock_of(m);
  return l != nullptr && own().call_depth > 0 && l->refused;
}

double card_lock_wait() { return g_wait_seconds; }
void set_card_lock_wait(double seconds) { g_wait_seconds = seconds > 0 ? seconds : 0; }

std::string card_lock_file(const PciCardSlot& slot, const char* kind) {
  const Place place = place_of(slot);
  return place.directory + "/" + place.name + "." + kind;
}

}  // namespace mrz

// Ends the test process when a scope lasts longer than it should: a call that
// blocks (on a FIFO, say) fails its test instead of hanging the run. The
// bound is for a build that hangs only: the default is far beyond what a
// guarded scope takes on a machine twenty times slower (a start-up on two
// emulated cards takes seconds under qemu on a busy machine).
//
// Before the process ends, every process it started (and theirs) is killed:
// a child that hangs too would otherwise outlive the test and keep CTest's
// output pipe open, holding up the whole run. The alarm's handler uses
// system calls only (it may interrupt anything, an allocation included).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace testing_support {

constexpr std::size_t kMaxProcesses = 8192;

struct Process {
  pid_t pid;
  pid_t parent;
};

// The processes of the machine (pid and parent) as /proc lists them now;
// how many were read. System calls only, one thread at a time (a buffer of
// its own is kept): usable in a signal handler.
inline std::size_t list_processes(Process* out, std::size_t capacity) {
  std::size_t n = 0;
  const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  alignas(8) static char entries[16384];
  for (;;) {
    const long got = ::syscall(SYS_getdents64, dir, entries, sizeof entries);
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      const auto* e = reinterpret_cast<const dirent64*>(entries + at);
      at += e->d_reclen;
      pid_t pid = 0;
      const char* c = e->d_name;
      for (; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
      if (*c != '\0' || pid <= 0 || n == capacity) continue;
      // /proc/<pid>/stat: "pid (name) state ppid ...", the name may hold
      // anything, ")" included: the parent follows the last ")".
      char path[32] = "/proc/";
      std::size_t p = 6;
      char digits[12];
      std::size_t d = 0;
      for (pid_t v = pid; v > 0; v /= 10) digits[d++] = static_cast<char>('0' + v % 10);
      while (d > 0) path[p++] = digits[--d];
      for (const char* s = "/stat"; *s != '\0'; ++s) path[p++] = *s;
      path[p] = '\0';
      char stat[512];
      const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      const ssize_t len = ::read(fd, stat, sizeof stat - 1);
      ::close(fd);
      if (len <= 0) continue;
      ssize_t close_paren = -1;
      for (ssize_t i = 0; i < len; ++i) {
        if (stat[i] == ')') close_paren = i;
      }
      // ") S 1234 "
      ssize_t i = close_paren + 4;
      if (close_paren < 0 || i >= len) continue;
      pid_t parent = 0;
      for (; i < len && stat[i] >= '0' && stat[i] <= '9'; ++i) parent = parent * 10 + (stat[i] - '0');
      out[n++] = Process{pid, parent};
    }
  }
  ::close(dir);
  return n;
}

namespace hang_guard_detail {

// Stops every descendant of this process, over and over until no new one
// turns up (a stopped process starts no other), then kills them all. How
// many were killed.
inline std::size_t kill_descendants() {
  static Process machine[kMaxProcesses];
  static pid_t found[kMaxProcesses];
  std::size_t count = 0;
  for (bool grew = true; grew;) {
    grew = false;
    const std::size_t n = list_processes(machine, kMaxProcesses);
    for (bool more = true; more;) {
      more = false;
      for (std::size_t i = 0; i < n; ++i) {
        bool ours = machine[i].parent == ::getpid();
        bool known = false;
        for (std::size_t k = 0; k < count; ++k) {
          ours = ours || machine[i].parent == found[k];
          known = known || machine[i].pid == found[k];
        }
        if (ours && !known && count < kMaxProcesses) {
          found[count++] = machine[i].pid;
          ::kill(machine[i].pid, SIGSTOP);
          more = grew = true;
        }
      }
    }
  }
  for (std::size_t k = 0; k < count; ++k) ::kill(found[k], SIGKILL);
  return count;
}

inline void on_alarm(int) {
  const std::size_t killed = kill_descendants();
  char line[] = "hang guard: the guarded scope ran out of time; processes it started killed: 0000\n";
  std::size_t end = sizeof line - 2;
  for (std::size_t v = killed, i = 0; i < 4; ++i, v /= 10) line[end - 1 - i] = static_cast<char>('0' + v % 10);
  [[maybe_unused]] const ssize_t written = ::write(2, line, sizeof line - 1);
  ::signal(SIGALRM, SIG_DFL);
  ::raise(SIGALRM);
}

}  // namespace hang_guard_detail

class HangGuard {
 public:
  explicit HangGuard(unsigned seconds = 120) {
    struct sigaction action = {};
    action.sa_handler = hang_guard_detail::on_alarm;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGALRM, &action, &previous_);
    ::alarm(seconds);
  }
  ~HangGuard() {
    ::alarm(0);
    ::sigaction(SIGALRM, &previous_, nullptr);
  }
  HangGuard(const HangGuard&) = delete;
  HangGuard& operator=(const HangGuard&) = delete;

 private:
  struct sigaction previous_ = {};
};

}  // namespace testing_support

// Every program a test starts (the build's programs, a shell, a tool) is
// started here, and is known to have reached its program before the start
// returns. Under qemu-user (the 32-bit build's tests) a child has been seen
// to hang for good between its fork and its exec, inside qemu, with two
// threads waiting on futexes and nothing of the program run. A child that
// has not reached its program within kExecSeconds has run nothing of it, so
// it is killed and the program started again.
//
// How the start knows: the child inherits one end of a pipe that closes at
// its exec. When the pipe stays open past the bound (another test thread's
// child, itself before its exec, may hold it too), the child is stopped and
// its own descriptors are looked at: only a child that still holds the pipe
// has not reached its program.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

extern char** environ;

namespace testing_support {

// Far beyond the few system calls a child makes before its exec, on a machine
// kept busy twenty times over: a child that takes longer is started again.
constexpr int kExecSeconds = 30;
// How often a start is tried before it gives up.
constexpr int kStartAttempts = 4;

// How long a child may take to reach its program, and how many children are
// tried.
struct StartLimits {
  int exec_seconds = kExecSeconds;
  int attempts = kStartAttempts;
};

// The child's standard streams: a descriptor of this process each (-1: the
// stream this process has), and a file opened, created and emptied, for the
// standard error when named.
struct ChildStreams {
  int in = -1;
  int out = -1;
  int err = -1;
  std::string err_path;
};

namespace start_detail {

// Whether process `pid` has a descriptor on the pipe whose inode is `inode`.
inline bool holds_pipe(pid_t pid, ino_t inode) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return false;
  const std::string wanted = "pipe:[" + std::to_string(inode) + "]";
  bool held = false;
  while (const dirent* e = readdir(d)) {
    char target[64];
    const ssize_t n = readlinkat(dirfd(d), e->d_name, target, sizeof target);
    held = held || (n == static_cast<ssize_t>(wanted.size()) && wanted.compare(0, wanted.size(), target, n) == 0);
  }
  closedir(d);
  return held;
}

// Makes `fd` the child's descriptor `target` (kept open across the exec).
inline bool give(int fd, int target) {
  if (fd == target) return fcntl(fd, F_SETFD, 0) == 0;
  return dup2(fd, target) == target;
}

// One start: the child's pid and whether it reached its program (false: it
// was killed before it did), or -1 when the child could not be made. The
// child is made without the fork handlers of this process and makes system
// calls only until its exec, so this process waits for nothing of it here
// (a spawn would wait inside itself for a child held up before its exec).
inline pid_t start_once(const std::string& path, char* const argv[], char* const envp[], const ChildStreams& streams,
                        int exec_seconds, bool* reached) {
  *reached = false;
  int marker[2];
  if (pipe2(marker, O_CLOEXEC) != 0) return -1;
  struct stat marker_stat = {};
  fstat(marker[0], &marker_stat);
  const pid_t pid = _Fork();
  if (pid == 0) {
    bool ready = (streams.in < 0 || give(streams.in, 0)) && (streams.out < 0 || give(streams.out, 1)) &&
                 (streams.err < 0 || give(streams.err, 2));
    if (ready && !streams.err_path.empty()) {
      const int err = open(streams.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ready = err >= 0 && give(err, 2);
      if (err >= 0 && err != 2) close(err);
    }
    if (ready) execve(path.c_str(), argv, envp);
    _exit(127);
  }
  const int made = errno;
  close(marker[1]);
  if (pid < 0) {
    close(marker[0]);
    errno = made;
    return -1;
  }
  pollfd p = {marker[0], POLLIN, 0};
  int ready;
  do {
    ready = poll(&p, 1, exec_seconds * 1000);
  } while (ready < 0 && errno == EINTR);
  *reached = true;
  if (ready == 0) {
    // Still open: stopped, the child cannot reach its program meanwhile.
    kill(pid, SIGSTOP);
    siginfo_t info = {};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    if (info.si_code == CLD_STOPPED && holds_pipe(pid, marker_stat.st_ino)) {
      kill(pid, SIGKILL);
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      *reached = false;
    } else {
      kill(pid, SIGCONT);
    }
  }
  close(marker[0]);
  return pid;
}

}  // namespace start_detail

// Starts the program at the path `file` (no search: every program a test
// starts is named by its path, the emulator as CMake found it) with `argv`
// and the environment `env` (nullptr: this process's own); once it returns,
// the child runs the program. The child's pid, or -1 with errno set when no
// child could be made or none reached its program in the limits' tries.
inline pid_t start_program(const std::string& file, std::vector<std::string> argv,
                           const std::vector<std::string>* env, const ChildStreams& streams = {},
                           const StartLimits& limits = {}) {
  std::vector<std::string> env_copy = env != nullptr ? *env : std::vector<std::string>{};
  std::vector<char*> args, envs;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (std::string& e : env_copy) envs.push_back(e.data());
  envs.push_back(nullptr);
  for (int attempt = 0; attempt < limits.attempts; ++attempt) {
    bool reached = false;
    const pid_t pid = start_detail::start_once(file, args.data(), env != nullptr ? envs.data() : environ, streams,
                                               limits.exec_seconds, &reached);
    if (pid < 0 || reached) return pid;
  }
  errno = ETIMEDOUT;
  return -1;
}

inline pid_t start_program(const std::vector<std::string>& argv, const std::vector<std::string>* env,
                           const ChildStreams& streams = {}, const StartLimits& limits = {}) {
  return start_program(argv.at(0), argv, env, streams, limits);
}

// What a shell command gave: its standard output, read to its end, and its
// wait status (-1: it could not be started).
struct ShellResult {
  std::string output;
  int status = -1;
};

// Runs `command` by /bin/sh -c, its standard error this process's own.
inline ShellResult run_shell(const std::string& command) {
  ShellResult result;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return result;
  ChildStreams streams;
  streams.out = out[1];
  const pid_t pid = start_program({"/bin/sh", "-c", command}, nullptr, streams);
  close(out[1]);
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  if (pid > 0) {
    while (waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
    }
  }
  return result;
}

}  // namespace testing_support

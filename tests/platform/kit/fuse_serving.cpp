#include "tests/platform/kit/fuse_serving.h"

#define FUSE_USE_VERSION 31
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace kittest {
namespace {

// A process may mount in a mount namespace of its own (root, and still one
// thread): then nothing it mounts is seen outside, and its mounts end with
// it. Tried once per process.
bool private_mount_namespace() {
  static const bool entered = [] {
    if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0) return false;
    // Mounts made here must not propagate back into the namespace left.
    return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  }();
  return entered;
}

}  // namespace

bool FuseServing::prepare(const char* pattern, const char* mount_name, std::string* why) {
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    *why = "FUSE is not available here (/dev/fuse: " + std::string(std::strerror(errno)) + ")";
    return false;
  }
  isolated_ = private_mount_namespace();
  std::vector<char> folder(pattern, pattern + std::strlen(pattern) + 1);
  if (mkdtemp(folder.data()) == nullptr) {
    *why = "no temporary folder";
    return false;
  }
  base_ = folder.data();
  mountpoint_ = base_ + "/" + mount_name;
  std::filesystem::create_directory(mountpoint_);
  return true;
}

bool FuseServing::start(const char* program, const fuse_operations& operations, void* private_data, std::string* why) {
  // Outside a namespace of its own, fusermount3 stays behind and unmounts
  // when the server goes, should the process die first.
  std::vector<const char*> argv = {program};
  if (!isolated_) {
    argv.push_back("-o");
    argv.push_back("auto_unmount");
  }
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), const_cast<char**>(argv.data()));
  fuse_ = fuse_new(&args, &operations, sizeof operations, private_data);
  fuse_opt_free_args(&args);  // what fuse_new added to them
  if (fuse_ == nullptr) {
    *why = "fuse_new failed";
    std::filesystem::remove_all(base_);
    base_.clear();
    return false;
  }
  if (fuse_mount(fuse_, mountpoint_.c_str()) != 0) {
    *why = "this process may not mount a FUSE file system at " + mountpoint_;
    fuse_destroy(fuse_);
    fuse_ = nullptr;
    std::filesystem::remove_all(base_);
    base_.clear();
    return false;
  }
  wake_ = eventfd(0, EFD_CLOEXEC);
  loop_ = std::thread([this] { serve(); });
  return true;
}

void FuseServing::serve() {
  fuse_session* se = fuse_get_session(fuse_);
  const int fd = fuse_session_fd(se);
  fuse_buf buffer{};
  bool stopping = false;
  for (;;) {
    // Once asked to stop, what the kernel has queued already is served
    // still: the release of a file or folder closed just before (the kernel
    // sends it after the close has returned) frees what the server keeps
    // for it.
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(p, stopping ? 1 : 2, stopping ? 0 : -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (!stopping && p[1].revents != 0) {
      stopping = true;
      continue;
    }
    if ((p[0].revents & POLLIN) == 0) break;  // unmounted or aborted, or nothing more queued
    const int got = fuse_session_receive_buf(se, &buffer);
    if (got == -EINTR || got == -EAGAIN) continue;
    if (got <= 0) break;
    fuse_session_process_buf(se, &buffer);
  }
  std::free(buffer.mem);
}

void FuseServing::stop() {
  if (!loop_.joinable()) return;
  const uint64_t one = 1;
  if (::write(wake_, &one, sizeof one) != sizeof one) std::abort();
  loop_.join();
}

// Closing the FUSE device fails whatever still comes with ENOTCONN, and the
// mount goes (lazily, whatever is still open). Nothing here sends the file
// system a request.
FuseServing::~FuseServing() {
  stop();
  if (fuse_ != nullptr) {
    fuse_unmount(fuse_);
    umount2(mountpoint_.c_str(), MNT_DETACH);
    fuse_destroy(fuse_);
  }
  if (wake_ >= 0) close(wake_);
  if (!base_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(base_, ignored);
  }
}

void* FuseServing::init(fuse_conn_info*, fuse_config* config) {
  config->entry_timeout = 0;
  config->attr_timeout = 0;
  config->negative_timeout = 0;
  config->direct_io = 1;
  return fuse_get_context()->private_data;
}

}  // namespace kittest

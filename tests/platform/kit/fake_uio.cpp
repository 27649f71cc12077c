#include "tests/platform/kit/fake_uio.h"

#define FUSE_USE_VERSION 31
#include <fuse.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

namespace kittest {
namespace {

constexpr size_t kConfigBytes = 256;
constexpr size_t kCommand = 0x04;
constexpr uint16_t kInterruptDisable = 0x400;

// As root and still one thread, the mount goes into a mount namespace of the
// process's own, and ends with it. Tried once per process.
bool private_mount_namespace() {
  static const bool entered = [] {
    if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0) return false;
    return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  }();
  return entered;
}

}  // namespace

struct FakeUioDevice::Server {
  std::string base;
  std::string mountpoint;
  mutable std::mutex mutex;
  uint8_t config[kConfigBytes] = {};
  uint32_t count = 0;       // interrupts delivered
  uint32_t read_count = 0;  // the count the node's reader last got
  bool waiting = false;     // raised while masked
  bool config_read_only = false;
  fuse_pollhandle* poller = nullptr;
  struct fuse* fuse = nullptr;
  int wake = -1;
  std::thread loop;

  static Server& self() { return *static_cast<Server*>(fuse_get_context()->private_data); }

  uint16_t command() const { return static_cast<uint16_t>(config[kCommand] | config[kCommand + 1] << 8); }
  void set_command(uint16_t v) {
    config[kCommand] = static_cast<uint8_t>(v);
    config[kCommand + 1] = static_cast<uint8_t>(v >> 8);
  }
  // The handler's part: masks and counts. Caller holds the lock.
  void deliver() {
    set_command(command() | kInterruptDisable);
    ++count;
    waiting = false;
    if (poller != nullptr) {
      fuse_notify_poll(poller);
      fuse_pollhandle_destroy(poller);
      poller = nullptr;
    }
  }

  void serve() {
    fuse_session* se = fuse_get_session(fuse);
    const int fd = fuse_session_fd(se);
    fuse_buf buffer{};
    for (;;) {
      pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (p[1].revents != 0) break;
      if ((p[0].revents & POLLIN) == 0) break;
      const int got = fuse_session_receive_buf(se, &buffer);
      if (got == -EINTR || got == -EAGAIN) continue;
      if (got <= 0) break;
      fuse_session_process_buf(se, &buffer);
    }
    std::free(buffer.mem);
  }

  static void* init(fuse_conn_info*, fuse_config* c) {
    c->entry_timeout = 0;
    c->attr_timeout = 0;
    c->negative_timeout = 0;
    c->direct_io = 1;
    return fuse_get_context()->private_data;
  }
  static int getattr(const char* path, struct stat* st, fuse_file_info*) {
    std::memset(st, 0, sizeof *st);
    st->st_uid = getuid();
    st->st_gid = getgid();
    st->st_nlink = 1;
    if (std::strcmp(path, "/") == 0) {
      st->st_mode = S_IFDIR | 0755;
      st->st_nlink = 2;
      return 0;
    }
    if (std::strcmp(path, "/node") == 0) {
      st->st_mode = S_IFREG | 0600;
      return 0;
    }
    if (std::strcmp(path, "/config") == 0) {
      st->st_mode = S_IFREG | 0644;
      st->st_size = kConfigBytes;
      return 0;
    }
    return -ENOENT;
  }
  static int open(const char* path, fuse_file_info* fi) {
    if (std::strcmp(path, "/node") != 0 && std::strcmp(path, "/config") != 0) return -ENOENT;
    if (std::strcmp(path, "/config") == 0 && (fi->flags & O_ACCMODE) != O_RDONLY) {
      Server& s = self();
      std::lock_guard lock(s.mutex);
      if (s.config_read_only) return -EACCES;
    }
    fi->direct_io = 1;
    fi->nonseekable = std::strcmp(path, "/node") == 0;
    return 0;
  }
  static int read(const char* path, char* data, size_t size, off_t offset, fuse_file_info*) {
    Server& s = self();
    std::lock_guard lock(s.mutex);
    if (std::strcmp(path, "/node") == 0) {
      if (size != 4) return -EINVAL;
      if (s.count == s.read_count) return -EAGAIN;  // the reader polls first
      s.read_count = s.count;
      std::memcpy(data, &s.count, 4);
      return 4;
    }
    if (offset < 0 || static_cast<size_t>(offset) >= kConfigBytes) return 0;
    const size_t n = std::min(size, kConfigBytes - static_cast<size_t>(offset));
    std::memcpy(data, s.config + offset, n);
    return static_cast<int>(n);
  }
  static int write(const char* path, const char* data, size_t size, off_t offset, fuse_file_info*) {
    Server& s = self();
    std::lock_guard lock(s.mutex);
    if (std::strcmp(path, "/node") == 0) return -ENOSYS;
    if (offset < 0 || static_cast<size_t>(offset) >= kConfigBytes ||
        size > kConfigBytes - static_cast<size_t>(offset)) {
      return -EINVAL;
    }
    std::memcpy(s.config + offset, data, size);
    if (s.waiting && (s.command() & kInterruptDisable) == 0) s.deliver();
    return static_cast<int>(size);
  }
  static int poll(const char* path, fuse_file_info*, fuse_pollhandle* ph, unsigned* revents) {
    Server& s = self();
    std::lock_guard lock(s.mutex);
    if (std::strcmp(path, "/node") != 0) {
      if (ph != nullptr) fuse_pollhandle_destroy(ph);
      *revents = POLLIN | POLLOUT;
      return 0;
    }
    if (ph != nullptr) {
      if (s.poller != nullptr) fuse_pollhandle_destroy(s.poller);
      s.poller = ph;
    }
    *revents = s.count != s.read_count ? POLLIN : 0;
    return 0;
  }
  static int truncate(const char*, off_t, fuse_file_info*) { return 0; }
};

FakeUioDevice::FakeUioDevice(std::unique_ptr<Server> server) : server_(std::move(server)) {}

std::unique_ptr<FakeUioDevice> FakeUioDevice::bind(FakePciTree& tree, const std::string& device, unsigned number,
                                                   std::string* why) {
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    *why = "FUSE is not available here (/dev/fuse: " + std::string(std::strerror(errno)) + ")";
    return nullptr;
  }
  const bool isolated = private_mount_namespace();
  auto s = std::make_unique<Server>();
  char pattern[] = "/tmp/mrz_fake_uio_XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    *why = "no temporary folder";
    return nullptr;
  }
  s->base = pattern;
  s->mountpoint = s->base + "/mnt";
  std::filesystem::create_directory(s->mountpoint);
  const std::string dir = tree.dir(device);
  {
    std::ifstream in(dir + "/config", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::memcpy(s->config, bytes.data(), std::min(bytes.size(), kConfigBytes));
  }

  static const fuse_operations operations = [] {
    fuse_operations o{};
    o.init = Server::init;
    o.getattr = Server::getattr;
    o.open = Server::open;
    o.read = Server::read;
    o.write = Server::write;
    o.poll = Server::poll;
    o.truncate = Server::truncate;
    return o;
  }();
  std::vector<const char*> argv = {"mrz_fake_uio"};
  if (!isolated) {
    argv.push_back("-o");
    argv.push_back("auto_unmount");
  }
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), const_cast<char**>(argv.data()));
  s->fuse = fuse_new(&args, &operations, sizeof operations, s.get());
  fuse_opt_free_args(&args);
  if (s->fuse == nullptr) {
    *why = "fuse_new failed";
    std::filesystem::remove_all(s->base);
    return nullptr;
  }
  if (fuse_mount(s->fuse, s->mountpoint.c_str()) != 0) {
    *why = "this process may not mount a FUSE file system at " + s->mountpoint;
    fuse_destroy(s->fuse);
    std::filesystem::remove_all(s->base);
    return nullptr;
  }
  s->wake = eventfd(0, EFD_CLOEXEC);
  Server* raw = s.get();
  s->loop = std::thread([raw] { raw->serve(); });

  std::filesystem::remove(dir + "/config");
  std::filesystem::create_symlink(s->mountpoint + "/config", dir + "/config");
  std::filesystem::create_directories(dir + "/uio/uio" + std::to_string(number));
  std::filesystem::create_symlink(s->mountpoint + "/node", tree.dev() + "/uio" + std::to_string(number));
  return std::unique_ptr<FakeUioDevice>(new FakeUioDevice(std::move(s)));
}

FakeUioDevice::~FakeUioDevice() {
  Server& s = *server_;
  const uint64_t one = 1;
  if (::write(s.wake, &one, sizeof one) != sizeof one) std::abort();
  if (s.loop.joinable()) s.loop.join();
  if (s.poller != nullptr) fuse_pollhandle_destroy(s.poller);
  fuse_unmount(s.fuse);
  umount2(s.mountpoint.c_str(), MNT_DETACH);
  fuse_destroy(s.fuse);
  close(s.wake);
  std::error_code ignored;
  std::filesystem::remove_all(s.base, ignored);
}

void FakeUioDevice::raise() {
  std::lock_guard lock(server_->mutex);
  if ((server_->command() & kInterruptDisable) == 0) {
    server_->deliver();
  } else {
    server_->waiting = true;
  }
}

bool FakeUioDevice::masked() const { return (command() & kInterruptDisable) != 0; }

uint16_t FakeUioDevice::command() const {
  std::lock_guard lock(server_->mutex);
  return server_->command();
}

void FakeUioDevice::deny_config_writes() {
  std::lock_guard lock(server_->mutex);
  server_->config_read_only = true;
}

}  // namespace kittest

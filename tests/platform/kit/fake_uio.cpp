/*
 * Serves a fake uio_pci_generic device through FUSE. A Server holds the device's 256 config bytes,
 * the interrupt count and one listener per open of the node, all behind one mutex. The FUSE
 * callbacks reach the Server through the context's private data, and the test thread reaches it
 * through the FakeUioDevice methods. bind copies the tree's config bytes into the Server, starts
 * serving, and only then swaps the tree's config for a link to the served file and adds /dev/uioN
 * and the uio entry. raise delivers an interrupt or leaves it waiting, depending on the Interrupt
 * Disable bit; a config write that clears the bit delivers the waiting one.
 */
#include "tests/platform/kit/fake_uio.h"

#define FUSE_USE_VERSION 31
#include <fuse.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include "tests/platform/kit/fuse_serving.h"

namespace kittest {
namespace {

constexpr size_t kConfigBytes = 256;
constexpr size_t kCommand = 0x04;
constexpr uint16_t kInterruptDisable = 0x400;
constexpr uint16_t kBusMaster = 0x4;

}  // namespace

struct FakeUioDevice::Server {
  FuseServing serving;
  mutable std::mutex mutex;
  uint8_t config[kConfigBytes] = {};
  uint32_t count = 0;    // interrupts delivered
  bool waiting = false;  // raised while masked
  bool config_read_only = false;
  bool interrupt_line = true;
  bool clear_bus_master = false;  // after the next read of the command register
  std::vector<ConfigWrite> config_writes;
  // Each open of the node, as the kernel keeps them: the count its reader
  // last got (the count at the open, at first) and the poll waiting on it.
  struct Listener {
    uint32_t read_count = 0;
    fuse_pollhandle* poller = nullptr;
  };
  // Keyed by the file handle that open assigns from next_listener, which starts at 1.
  std::map<uint64_t, Listener> listeners;
  uint64_t next_listener = 1;

  // Valid only inside a FUSE callback, where the private data is the Server pointer that bind
  // passes to serving.start.
  static Server& self() { return *static_cast<Server*>(fuse_get_context()->private_data); }

  // The command register, little-endian at offsets 0x04 and 0x05 of config.
  uint16_t command() const { return static_cast<uint16_t>(config[kCommand] | config[kCommand + 1] << 8); }
  void set_command(uint16_t v) {
    config[kCommand] = static_cast<uint8_t>(v);
    config[kCommand + 1] = static_cast<uint8_t>(v >> 8);
  }
  // The handler's part: masks and counts. Caller holds the lock.
  void deliver() {
    // Sets the mask before counting, as a handler would. It notifies and frees each stored poll
    // handle so that no handle is notified twice; listeners with no pending poll see the new count
    // on their next poll or read.
    set_command(command() | kInterruptDisable);
    ++count;
    waiting = false;
    for (auto& [id, l] : listeners) {
      if (l.poller == nullptr) continue;
      fuse_notify_poll(l.poller);
      fuse_pollhandle_destroy(l.poller);
      l.poller = nullptr;
    }
  }

  // The root is a directory, the node has size 0, and config reports 256 bytes; any other path is
  // ENOENT.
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
    Server& s = self();
    std::lock_guard lock(s.mutex);
    // Write opens of config are refused only after deny_config_writes; read opens still succeed.
    if (std::strcmp(path, "/config") == 0 && (fi->flags & O_ACCMODE) != O_RDONLY && s.config_read_only) return -EACCES;
    // direct_io sends every read and write to these callbacks rather than a page cache, so changes
    // to config are seen at once.
    fi->direct_io = 1;
    fi->nonseekable = std::strcmp(path, "/node") == 0;
    if (fi->nonseekable) {
      // Each open of the node gets a fresh id and starts from the current count, so it sees only
      // interrupts raised after it opened.
      fi->fh = s.next_listener++;
      s.listeners[fi->fh].read_count = s.count;
    }
    return 0;
  }
  static int release(const char* path, fuse_file_info* fi) {
    if (std::strcmp(path, "/node") != 0) return 0;
    Server& s = self();
    std::lock_guard lock(s.mutex);
    auto it = s.listeners.find(fi->fh);
    if (it == s.listeners.end()) return 0;
    if (it->second.poller != nullptr) fuse_pollhandle_destroy(it->second.poller);
    s.listeners.erase(it);
    return 0;
  }
  static int read(const char* path, char* data, size_t size, off_t offset, fuse_file_info* fi) {
    Server& s = self();
    std::lock_guard lock(s.mutex);
    if (std::strcmp(path, "/node") == 0) {
      if (!s.interrupt_line) return -EIO;
      if (size != 4) return -EINVAL;
      Listener& l = s.listeners[fi->fh];
      // Non-blocking: with count 3 and read_count 3 this returns EAGAIN. After one raise the count
      // is 4, the read returns it and read_count becomes 4.
      if (s.count == l.read_count) return -EAGAIN;  // the reader polls first
      l.read_count = s.count;
      std::memcpy(data, &s.count, 4);
      return 4;
    }
    // Reads at or past 256 give end of file, and a read that crosses the end is shortened: offset
    // 250 with size 16 returns 6 bytes.
    if (offset < 0 || static_cast<size_t>(offset) >= kConfigBytes) return 0;
    const size_t n = std::min(size, kConfigBytes - static_cast<size_t>(offset));
    std::memcpy(data, s.config + offset, n);
    // Fires once, on a read that overlaps bytes 0x04 to 0x05: offset 0 with size 4 does not (0+4 >
    // 4 is false), while offset 4 with size 2 does.
    if (s.clear_bus_master && static_cast<size_t>(offset) < kCommand + 2 && static_cast<size_t>(offset) + n > kCommand) {
      s.clear_bus_master = false;
      s.set_command(s.command() & ~kBusMaster);
    }
    return static_cast<int>(n);
  }
  static int write(const char* path, const char* data, size_t size, off_t offset, fuse_file_info*) {
    Server& s = self();
    std::lock_guard lock(s.mutex);
    if (std::strcmp(path, "/node") == 0) return s.interrupt_line ? -ENOSYS : -EIO;
    // Unlike a read, a write that would cross the end is refused, not shortened.
    if (offset < 0 || static_cast<size_t>(offset) >= kConfigBytes ||
        size > kConfigBytes - static_cast<size_t>(offset)) {
      return -EINVAL;
    }
    s.config_writes.push_back({static_cast<uint32_t>(offset), static_cast<uint32_t>(size)});
    std::memcpy(s.config + offset, data, size);
    // A write that clears Interrupt Disable delivers the waiting interrupt, which sets the mask
    // again at once.
    if (s.waiting && (s.command() & kInterruptDisable) == 0) s.deliver();
    return static_cast<int>(size);
  }
  static int poll(const char* path, fuse_file_info* fi, fuse_pollhandle* ph, unsigned* revents) {
    Server& s = self();
    std::lock_guard lock(s.mutex);
    // Config is always ready both ways; its handle is freed because nothing will ever notify it.
    if (std::strcmp(path, "/node") != 0) {
      if (ph != nullptr) fuse_pollhandle_destroy(ph);
      *revents = POLLIN | POLLOUT;
      return 0;
    }
    if (!s.interrupt_line) {
      if (ph != nullptr) fuse_pollhandle_destroy(ph);
      *revents = POLLERR;
      return 0;
    }
    Listener& l = s.listeners[fi->fh];
    // A null handle only asks for the current state. A new handle replaces this open's stored one,
    // and the old one is freed.
    if (ph != nullptr) {
      if (l.poller != nullptr) fuse_pollhandle_destroy(l.poller);
      l.poller = ph;
    }
    *revents = s.count != l.read_count ? POLLIN : 0;
    return 0;
  }
  // Truncation is accepted and changes nothing, so the 256 bytes stay as they are.
  static int truncate(const char*, off_t, fuse_file_info*) { return 0; }
};

FakeUioDevice::FakeUioDevice(std::unique_ptr<Server> server) : server_(std::move(server)) {}

std::unique_ptr<FakeUioDevice> FakeUioDevice::bind(FakePciTree& tree, const std::string& device, unsigned number,
                                                   std::string* why, bool interrupt_line) {
  auto s = std::make_unique<Server>();
  s->interrupt_line = interrupt_line;
  if (!s->serving.prepare("/tmp/mrz_fake_uio_XXXXXX", "mnt", why)) return nullptr;
  const std::string dir = tree.dir(device);
  {
    // Copies at most 256 bytes before the file is replaced; a shorter file, such as the 64-byte
    // form, leaves the rest zero.
    std::ifstream in(dir + "/config", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::memcpy(s->config, bytes.data(), std::min(bytes.size(), kConfigBytes));
  }

  // Built once and shared by every bind.
  static const fuse_operations operations = [] {
    fuse_operations o{};
    o.init = FuseServing::init;
    o.getattr = Server::getattr;
    o.open = Server::open;
    o.read = Server::read;
    o.write = Server::write;
    o.poll = Server::poll;
    o.release = Server::release;
    o.truncate = Server::truncate;
    return o;
  }();
  if (!s->serving.start("mrz_fake_uio", operations, s.get(), why)) return nullptr;
  const std::string& mountpoint = s->serving.mountpoint();

  // Reached only after serving has started, so a failed bind leaves the tree's files as they were.
  std::filesystem::remove(dir + "/config");
  std::filesystem::create_symlink(mountpoint + "/config", dir + "/config");
  std::filesystem::create_directories(dir + "/uio/uio" + std::to_string(number));
  std::filesystem::create_symlink(mountpoint + "/node", tree.dev() + "/uio" + std::to_string(number));
  return std::unique_ptr<FakeUioDevice>(new FakeUioDevice(std::move(s)));
}

FakeUioDevice::~FakeUioDevice() {
  Server& s = *server_;
  // Stops serving before it frees the poll handles still held by listeners.
  s.serving.stop();
  for (auto& [id, l] : s.listeners) {
    if (l.poller != nullptr) fuse_pollhandle_destroy(l.poller);
  }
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

// Unlike a config write through FUSE, this is not recorded and does not deliver a waiting
// interrupt, even when it clears the bit.
void FakeUioDevice::set_command(uint16_t value) {
  std::lock_guard lock(server_->mutex);
  server_->set_command(value);
}

void FakeUioDevice::deny_config_writes() {
  std::lock_guard lock(server_->mutex);
  server_->config_read_only = true;
}

std::vector<FakeUioDevice::ConfigWrite> FakeUioDevice::config_writes() const {
  std::lock_guard lock(server_->mutex);
  return server_->config_writes;
}

void FakeUioDevice::clear_bus_master_after_next_command_read() {
  std::lock_guard lock(server_->mutex);
  server_->clear_bus_master = true;
}

}  // namespace kittest

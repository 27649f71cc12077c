#include "tests/platform/kit/pci_fuse.h"

#define FUSE_USE_VERSION 31
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <poll.h>
#include <sched.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/kit/pci_tree.h"

namespace kittest {
namespace {

constexpr uint32_t kBars = 6;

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

struct Card {
  std::string name;
  PciCardSlot slot{};
  platform::kit::DeviceInfo info;
  uint32_t enable = 0;
  bool removed = false;
  std::string memory[kBars];  // the file behind each memory BAR
};

enum class Kind { None, Root, Dir, Text, Config, Enable, Io, Link };

struct Node {
  Kind kind = Kind::None;
  size_t card = 0;
  uint32_t bar = 0;
  std::string file;
};

}  // namespace

struct FusePciTree::Server {
  std::shared_ptr<emu::Bus> bus;
  std::string base;
  std::string mountpoint;
  std::vector<Card> cards;
  mutable std::mutex mutex;
  bool locked_down = false;
  int sealed = -1;  // memory file of a memory BAR under lockdown
  std::string sealed_path;
  std::vector<FuseAccess> log;
  struct fuse* fuse = nullptr;
  int wake = -1;
  std::thread loop;

  // Answers requests until told to stop. It stops only between requests, so
  // no request it has taken stays unanswered (a caller would wait for it
  // in the kernel for ever).
  void serve() {
    fuse_session* se = fuse_get_session(fuse);
    const int fd = fuse_session_fd(se);
    fuse_buf buffer{};
    for (;;) {
      pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      if (poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (p[1].revents != 0) break;
      if ((p[0].revents & POLLIN) == 0) break;  // unmounted or aborted
      const int got = fuse_session_receive_buf(se, &buffer);
      if (got == -EINTR || got == -EAGAIN) continue;
      if (got <= 0) break;
      fuse_session_process_buf(se, &buffer);
    }
    std::free(buffer.mem);
  }

  static Server& self() { return *static_cast<Server*>(fuse_get_context()->private_data); }

  // Caller holds the lock.
  Node resolve(const char* path) const {
    std::string p = path;
    if (p == "/") return Node{Kind::Root, 0, 0, {}};
    const size_t slash = p.find('/', 1);
    const std::string dir = p.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    for (size_t c = 0; c < cards.size(); ++c) {
      if (cards[c].name != dir || cards[c].removed) continue;
      if (slash == std::string::npos) return Node{Kind::Dir, c, 0, {}};
      const std::string file = p.substr(slash + 1);
      for (const char* text :
           {"vendor", "device", "subsystem_vendor", "subsystem_device", "class", "irq", "resource"}) {
        if (file == text) return Node{Kind::Text, c, 0, file};
      }
      if (file == "config") return Node{Kind::Config, c, 0, {}};
      if (file == "enable") return Node{Kind::Enable, c, 0, {}};
      for (uint32_t b = 0; b < kBars && b < cards[c].info.num_spaces; ++b) {
        if (file != "resource" + std::to_string(b) || cards[c].info.spaces[b].size == 0) continue;
        return Node{cards[c].info.spaces[b].is_memory ? Kind::Link : Kind::Io, c, b, {}};
      }
    }
    return Node{};
  }

  // Caller holds the lock.
  std::string text(const Node& n) {
    const Card& card = cards[n.card];
    uint8_t config[64] = {};
    bus->config_read(card.slot, 0, config, sizeof config);
    auto word = [&](size_t at) { return static_cast<uint32_t>(config[at] | config[at + 1] << 8); };
    char out[1024];
    if (n.file == "vendor") std::snprintf(out, sizeof out, "0x%04x\n", word(0x00));
    if (n.file == "device") std::snprintf(out, sizeof out, "0x%04x\n", word(0x02));
    if (n.file == "subsystem_vendor") std::snprintf(out, sizeof out, "0x%04x\n", word(0x2C));
    if (n.file == "subsystem_device") std::snprintf(out, sizeof out, "0x%04x\n", word(0x2E));
    if (n.file == "class") std::snprintf(out, sizeof out, "0x%06x\n", word(0x0A) << 8 | config[0x09]);
    if (n.file == "irq") std::snprintf(out, sizeof out, "%u\n", config[0x3C]);
    if (n.file == "resource") {
      std::string table;
      for (uint32_t b = 0; b <= kBars; ++b) {
        const platform::kit::SpaceInfo s = b < card.info.num_spaces ? card.info.spaces[b] : platform::kit::SpaceInfo{};
        const uint64_t end = s.size != 0 ? s.physical + s.size - 1 : 0;
        const uint64_t flags = s.size == 0 ? 0 : s.is_memory ? 0x40200 : 0x40101;
        char line[80];
        std::snprintf(line, sizeof line, "0x%016llx 0x%016llx 0x%016llx\n",
                      static_cast<unsigned long long>(s.size != 0 ? s.physical : 0),
                      static_cast<unsigned long long>(end), static_cast<unsigned long long>(flags));
        table += line;
      }
      return table;
    }
    return out;
  }

  static void* init(fuse_conn_info*, fuse_config* config) {
    // Nothing cached: every access, and a card that left, is seen at once;
    // every read and write reaches the server with its own size.
    config->entry_timeout = 0;
    config->attr_timeout = 0;
    config->negative_timeout = 0;
    config->direct_io = 1;
    return fuse_get_context()->private_data;
  }

  static int getattr(const char* path, struct stat* st, fuse_file_info*) {
    Server& s = self();
    std::lock_guard lock(s.mutex);
    const Node n = s.resolve(path);
    std::memset(st, 0, sizeof *st);
    st->st_uid = getuid();
    st->st_gid = getgid();
    st->st_nlink = 1;
    switch (n.kind) {
      case Kind::None:
        return -ENOENT;
      case Kind::Root:
      case Kind::Dir:
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
      case Kind::Text:
        st->st_mode = S_IFREG | 0444;
        st->st_size = 4096;
        return 0;
      case Kind::Enable:
        st->st_mode = S_IFREG | 0644;
        st->st_size = 4096;
        return 0;
      case Kind::Config:
        st->st_mode = S_IFREG | 0644;
        st->st_size = 256;
        return 0;
      case Kind::Io:
        st->st_mode = S_IFREG | 0600;
        st->st_size = static_cast<off_t>(s.cards[n.card].info.spaces[n.bar].size);
        return 0;
      case Kind::Link:
        st->st_mode = S_IFLNK | 0777;
        st->st_size = static_cast<off_t>(s.cards[n.card].memory[n.bar].size());
        return 0;
    }
    return -ENOENT;
  }

  static int readlink(const char* path, char* buffer, size_t size) {
    Server& s = self();
    std::lock_guard lock(s.mutex);
    const Node n = s.resolve(path);
    if (n.kind != Kind::Link) return -EINVAL;
    std::snprintf(buffer, size, "%s", s.locked_down ? s.sealed_path.c_str() : s.cards[n.card].memory[n.bar].c_str());
    return 0;
  }

  static int readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
    Server& s = self();
    std::lock_guard lock(s.mutex);
    const Node n = s.resolve(path);
    if (n.kind != Kind::Root && n.kind != Kind::Dir) return -ENOTDIR;
    fill(buffer, ".", nullptr, 0, fuse_fill_dir_flags{});
    fill(buffer, "..", nullptr, 0, fuse_fill_dir_flags{});
    if (n.kind == Kind::Root) {
      for (const Card& c : s.cards) {
        if (!c.removed) fill(buffer, c.name.c_str(), nullptr, 0, fuse_fill_dir_flags{});
      }
      return 0;
    }
    for (const char* f :
         {"vendor", "device", "subsystem_vendor", "subsystem_device", "class", "irq", "enable", "config", "resource"}) {
      fill(buffer, f, nullptr, 0, fuse_fill_dir_flags{});
    }
    const Card& c = s.cards[n.card];
    for (uint32_t b = 0; b < c.info.num_spaces; ++b) {
      if (c.info.spaces[b].size != 0)
        fill(buffer, ("resource" + std::to_string(b)).c_str(), nullptr, 0, fuse_fill_dir_flags{});
    }
    return 0;
  }

  static int open(const char* path, fuse_file_info* fi) {
    Server& s = self();
    std::lock_guard lock(s.mutex);
    const Node n = s.resolve(path);
    if (n.kind == Kind::None) return -ENOENT;
    fi->direct_io = 1;
    return 0;
  }

  // The I/O BAR's access as the kernel makes it: 1, 2 or 4 bytes inside the
  // BAR. Caller holds the lock.
  int io(const Node& n, char* data, size_t size, off_t offset, bool write) {
    const Card& c = cards[n.card];
    const uint64_t bar_size = c.info.spaces[n.bar].size;
    if (write && locked_down) return -EPERM;
    if (size != 1 && size != 2 && size != 4) return -EINVAL;
    if (offset < 0 || static_cast<uint64_t>(offset) + size > bar_size) return -EINVAL;
    const uint64_t port = c.info.spaces[n.bar].physical + static_cast<uint64_t>(offset);
    log.push_back(FuseAccess{n.card, n.bar, static_cast<uint64_t>(offset), static_cast<uint32_t>(size), write});
    uint64_t value = 0;
    if (write) {
      std::memcpy(&value, data, size);
      if (bus->port_write(port, static_cast<unsigned>(size), value) != WDS_SUCCESS) return -EIO;
    } else {
      if (bus->port_read(port, static_cast<unsigned>(size), &value) != WDS_SUCCESS) return -EIO;
      std::memcpy(data, &value, size);
    }
    return static_cast<int>(size);
  }

  // Caller holds the lock; the card is known, removed or not.
  Node resolve_open(const char* path, bool* removed) {
    for (Card& c : cards) {
      if (std::strncmp(path + 1, c.name.c_str(), c.name.size()) == 0 && c.removed) {
        *removed = true;
        return Node{};
      }
    }
    *removed = false;
    return resolve(path);
  }

  static int read(const char* path, char* data, size_t size, off_t offset, fuse_file_info*) {
    Server& s = self();
    std::lock_guard lock(s.mutex);
    bool removed = false;
    const Node n = s.resolve_open(path, &removed);
    if (removed) return -ENODEV;
    std::string content;
    switch (n.kind) {
      case Kind::Io:
        return s.io(n, data, size, offset, false);
      case Kind::Config: {
        if (offset >= 256) return 0;
        const auto bytes = static_cast<uint32_t>(std::min<size_t>(size, 256 - static_cast<size_t>(offset)));
        if (s.bus->config_read(s.cards[n.card].slot, static_cast<uint32_t>(offset), data, bytes) != WDS_SUCCESS) {
          return -EIO;
        }
        return static_cast<int>(bytes);
      }
      case Kind::Enable:
        content = std::to_string(s.cards[n.card].enable) + "\n";
        break;
      case Kind::Text:
        content = s.text(n);
        break;
      default:
        return -EINVAL;
    }
    if (offset >= static_cast<off_t>(content.size())) return 0;
    const size_t bytes = std::min(size, content.size() - static_cast<size_t>(offset));
    std::memcpy(data, content.data() + offset, bytes);
    return static_cast<int>(bytes);
  }

  static int write(const char* path, const char* data, size_t size, off_t offset, fuse_file_info*) {
    Server& s = self();
    std::lock_guard lock(s.mutex);
    bool removed = false;
    const Node n = s.resolve_open(path, &removed);
    if (removed) return -ENODEV;
    switch (n.kind) {
      case Kind::Io:
        return s.io(n, const_cast<char*>(data), size, offset, true);
      case Kind::Config: {
        if (s.locked_down) return -EPERM;
        if (offset < 0 || offset >= 256 || size > 256 - static_cast<size_t>(offset)) return -EINVAL;
        if (s.bus->config_write(s.cards[n.card].slot, static_cast<uint32_t>(offset), data,
                                static_cast<uint32_t>(size)) != WDS_SUCCESS) {
          return -EIO;
        }
        return static_cast<int>(size);
      }
      case Kind::Enable: {
        uint32_t& count = s.cards[n.card].enable;
        if (size >= 1 && data[0] == '1') {
          ++count;
        } else if (size >= 1 && data[0] == '0') {
          if (count == 0) return -EIO;  // as the kernel: nothing to disable
          --count;
        } else {
          return -EINVAL;
        }
        return static_cast<int>(size);
      }
      default:
        return -EACCES;
    }
  }

  static int truncate(const char*, off_t, fuse_file_info*) { return 0; }
};

FusePciTree::FusePciTree(std::unique_ptr<Server> server) : server_(std::move(server)) {}

std::unique_ptr<FusePciTree> FusePciTree::mount(std::shared_ptr<emu::Bus> bus, std::string* why) {
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    *why = "FUSE is not available here (/dev/fuse: " + std::string(std::strerror(errno)) + ")";
    return nullptr;
  }
  const bool isolated = private_mount_namespace();
  auto s = std::make_unique<Server>();
  s->bus = std::move(bus);
  char pattern[] = "/tmp/mrz_pci_fuse_XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    *why = "no temporary folder";
    return nullptr;
  }
  s->base = pattern;
  s->mountpoint = s->base + "/devices";
  std::filesystem::create_directory(s->mountpoint);
  std::ofstream(s->base + "/lockdown") << "[none] integrity confidentiality\n";
  for (size_t i = 0; i < s->bus->card_count(); ++i) {
    const emu::CardIdentity id = s->bus->identity(i);
    Card c;
    c.slot = id.slot;
    c.name = platform::kit::pci::name_of(platform::kit::pci::Address{0, id.slot.bus, id.slot.slot, id.slot.function});
    s->bus->device_info(id.slot, &c.info);
    for (uint32_t b = 0; b < c.info.num_spaces && b < kBars; ++b) {
      if (!c.info.spaces[b].is_memory || c.info.spaces[b].size == 0) continue;
      c.memory[b] = s->base + "/memory_" + std::to_string(i) + "_" + std::to_string(b);
      std::ofstream(c.memory[b]).close();
      std::filesystem::resize_file(c.memory[b], c.info.spaces[b].size);
    }
    s->cards.push_back(c);
  }

  static const fuse_operations operations = [] {
    fuse_operations o{};
    o.init = Server::init;
    o.getattr = Server::getattr;
    o.readlink = Server::readlink;
    o.readdir = Server::readdir;
    o.open = Server::open;
    o.read = Server::read;
    o.write = Server::write;
    o.truncate = Server::truncate;
    return o;
  }();
  // Outside a namespace of its own, fusermount3 stays behind and unmounts
  // when the server goes, should the process die first.
  std::vector<const char*> argv = {"mrz_pci_fuse"};
  if (!isolated) {
    argv.push_back("-o");
    argv.push_back("auto_unmount");
  }
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), const_cast<char**>(argv.data()));
  s->fuse = fuse_new(&args, &operations, sizeof operations, s.get());
  fuse_opt_free_args(&args);  // what fuse_new added to them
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
  return std::unique_ptr<FusePciTree>(new FusePciTree(std::move(s)));
}

// The server stops between two requests; closing its device then fails
// whatever still comes with ENOTCONN, and the mount goes (lazily, whatever is
// still open). Nothing here sends the file system a request.
FusePciTree::~FusePciTree() {
  Server& s = *server_;
  const uint64_t one = 1;
  if (write(s.wake, &one, sizeof one) != sizeof one) std::abort();
  if (s.loop.joinable()) s.loop.join();
  fuse_unmount(s.fuse);
  umount2(s.mountpoint.c_str(), MNT_DETACH);
  fuse_destroy(s.fuse);
  close(s.wake);
  if (s.sealed >= 0) close(s.sealed);
  std::error_code ignored;
  std::filesystem::remove_all(s.base, ignored);
}

std::string FusePciTree::root() const { return server_->mountpoint; }
std::string FusePciTree::lockdown() const { return server_->base + "/lockdown"; }

std::string FusePciTree::memory_file(size_t card, uint32_t bar) const {
  std::lock_guard lock(server_->mutex);
  return server_->cards.at(card).memory[bar];
}

void FusePciTree::remove_card(size_t card) {
  std::lock_guard lock(server_->mutex);
  server_->cards.at(card).removed = true;
}

void FusePciTree::lock_down() {
  std::lock_guard lock(server_->mutex);
  if (server_->sealed < 0) {
    uint64_t largest = 1;
    for (const Card& c : server_->cards) {
      for (uint32_t b = 0; b < c.info.num_spaces && b < kBars; ++b) largest = std::max(largest, c.info.spaces[b].size);
    }
    server_->sealed = memfd_create("mrz_locked_down_bar", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (server_->sealed < 0 || ftruncate(server_->sealed, static_cast<off_t>(largest)) != 0 ||
        fcntl(server_->sealed, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW) != 0) {
      std::abort();
    }
    server_->sealed_path = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(server_->sealed);
  }
  server_->locked_down = true;
}

std::vector<FuseAccess> FusePciTree::accesses() const {
  std::lock_guard lock(server_->mutex);
  return server_->log;
}

uint32_t FusePciTree::enable_count(size_t card) const {
  std::lock_guard lock(server_->mutex);
  return server_->cards.at(card).enable;
}

}  // namespace kittest

/*
 * Serves a FUSE filesystem that imitates the kernel's PCI device directory for the cards of an
 * emu::Bus, so tests can point code at it instead of the real tree. Each path is resolved afresh
 * on every call into a Node naming a card and a file kind. Identity text files and the config file
 * read and write config space through the bus; I/O BAR files forward port accesses and log them;
 * memory BARs are symlinks to sized files in the serving base directory. Test hooks change card
 * state (removal, replacement, driver, refusals, lockdown) under the same mutex the FUSE callbacks
 * take, and file handles record which presence of a card they were opened on.
 */
#include "tests/platform/kit/pci_fuse.h"

// Selects the fuse3 API, whose getattr takes a fuse_file_info and whose readdir takes flags.
#define FUSE_USE_VERSION 31
#include <fuse.h>
#include <fcntl.h>
#include <sys/mman.h>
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

#include "platform/kit/pci_tree.h"
#include "tests/platform/kit/fuse_serving.h"

namespace kittest {
namespace {

// Count of BAR files a card can show; the resource table writes one line more than this.
constexpr uint32_t kBars = 6;

// State of one device directory; name is the directory name, and removed hides it from resolve and
// readdir.
struct Card {
  std::string name;
  PciCardSlot slot{};
  platform::kit::DeviceInfo info;
  // Count raised by each write of '1' and lowered by each write of '0'.
  uint32_t enable = 0;
  bool removed = false;
  uint32_t removals = 0;      // how often it left the tree: an open file is of one presence
  std::string memory[kBars];  // the file behind each memory BAR
  std::string driver;         // the kernel driver bound, "" none
  bool bars_refused = false;
  bool enable_refused = false;
  uint32_t unplaced = 0;  // BARs left unplaced, one bit each
};

// Flag of a BAR the kernel could not place (IORESOURCE_UNSET).
constexpr uint64_t kUnsetFlag = 0x20000000;

// What a path resolves to: None means no entry, Link is a memory BAR symlink, Io an I/O BAR file,
// and Refused a BAR file whose open fails.
enum class Kind { None, Root, Dir, Text, Config, Enable, Io, Link, Driver, Refused };

// card and bar matter only for kinds inside a card directory; file is set only for Text.
struct Node {
  Kind kind = Kind::None;
  size_t card = 0;
  uint32_t bar = 0;
  std::string file;
};

}  // namespace

// All state behind one mount, shared by FUSE callback threads and the test hooks, guarded by
// mutex.
struct FusePciTree::Server {
  FuseServing serving;
  std::shared_ptr<emu::Bus> bus;
  std::vector<Card> cards;
  mutable std::mutex mutex;
  // Once set, memory links point at the sealed file and I/O and config writes fail with EPERM.
  bool locked_down = false;
  int sealed = -1;  // memory file of a memory BAR under lockdown
  std::string sealed_path;
  // Each I/O BAR access that passed its checks, in order.
  std::vector<FuseAccess> log;

  // private_data is the Server pointer given to serving.start, so this is valid only inside a
  // callback.
  static Server& self() { return *static_cast<Server*>(fuse_get_context()->private_data); }

  // Caller holds the lock.
  Node resolve(const char* path) const {
    // The first path component must name a card that is not removed; since replace_card copies
    // names, the first live card with that name wins. Deeper paths like "/a/b/c" leave file as
    // "b/c", which matches nothing.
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
      // The driver entry exists only while a driver is bound.
      if (file == "driver" && !cards[c].driver.empty()) return Node{Kind::Driver, c, 0, {}};
      // "resourceN" resolves only for N below both kBars and num_spaces and a nonzero BAR size;
      // the plain "resource" text file was matched above.
      for (uint32_t b = 0; b < kBars && b < cards[c].info.num_spaces; ++b) {
        if (file != "resource" + std::to_string(b) || cards[c].info.spaces[b].size == 0) continue;
        if (cards[c].bars_refused) return Node{Kind::Refused, c, b, {}};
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
    // Little-endian 16-bit value from two config bytes.
    auto word = [&](size_t at) { return static_cast<uint32_t>(config[at] | config[at + 1] << 8); };
    // Each Text file name matches exactly one branch below, so out is always filled before it is
    // returned.
    char out[1024];
    if (n.file == "vendor") std::snprintf(out, sizeof out, "0x%04x\n", word(0x00));
    if (n.file == "device") std::snprintf(out, sizeof out, "0x%04x\n", word(0x02));
    if (n.file == "subsystem_vendor") std::snprintf(out, sizeof out, "0x%04x\n", word(0x2C));
    if (n.file == "subsystem_device") std::snprintf(out, sizeof out, "0x%04x\n", word(0x2E));
    // Word at 0x0A shifted above the byte at 0x09 gives the 24-bit class.
    if (n.file == "class") std::snprintf(out, sizeof out, "0x%06x\n", word(0x0A) << 8 | config[0x09]);
    if (n.file == "irq") std::snprintf(out, sizeof out, "%u\n", config[0x3C]);
    if (n.file == "resource") {
      std::string table;
      // b runs through kBars inclusive, so seven lines; a line past num_spaces is all zeros.
      for (uint32_t b = 0; b <= kBars; ++b) {
        platform::kit::SpaceInfo s = b < card.info.num_spaces ? card.info.spaces[b] : platform::kit::SpaceInfo{};
        // An unplaced bit counts only for a BAR with a size: the start becomes 0 and the unset
        // flag is added, so a 0x1000 BAR prints start 0, end 0xfff.
        const bool unplaced = b < kBars && (card.unplaced & (1u << b)) != 0 && s.size != 0;
        if (unplaced) s.physical = 0;
        const uint64_t end = s.size != 0 ? s.physical + s.size - 1 : 0;
        // Memory and I/O BARs get different flag values; an empty BAR's flags are 0.
        const uint64_t flags = (s.size == 0 ? 0 : s.is_memory ? 0x40200 : 0x40101) | (unplaced ? kUnsetFlag : 0);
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

  // Text and enable files report a fixed 4096 bytes whatever their content; reads stop at the
  // content's real end. BAR files report the BAR size, and a memory link reports the length of its
  // target path.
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
      case Kind::Refused:
        st->st_mode = S_IFREG | 0600;
        st->st_size = static_cast<off_t>(s.cards[n.card].info.spaces[n.bar].size);
        return 0;
      case Kind::Driver:
        st->st_mode = S_IFLNK | 0777;
        return 0;
      case Kind::Link:
        st->st_mode = S_IFLNK | 0777;
        st->st_size = static_cast<off_t>(s.cards[n.card].memory[n.bar].size());
        return 0;
    }
    return -ENOENT;
  }

  // The driver link is a relative path ending in the bound driver's name. Under lockdown every
  // memory link points at the same sealed file; snprintf cuts targets to the buffer size.
  static int readlink(const char* path, char* buffer, size_t size) {
    Server& s = self();
    std::lock_guard lock(s.mutex);
    const Node n = s.resolve(path);
    if (n.kind == Kind::Driver) {
      std::snprintf(buffer, size, "../../../bus/pci/drivers/%s", s.cards[n.card].driver.c_str());
      return 0;
    }
    if (n.kind != Kind::Link) return -EINVAL;
    std::snprintf(buffer, size, "%s", s.locked_down ? s.sealed_path.c_str() : s.cards[n.card].memory[n.bar].c_str());
    return 0;
  }

  // The offset is ignored: every entry is filled in one pass.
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
    if (!c.driver.empty()) fill(buffer, "driver", nullptr, 0, fuse_fill_dir_flags{});
    for (uint32_t b = 0; b < c.info.num_spaces; ++b) {
      if (c.info.spaces[b].size != 0)
        fill(buffer, ("resource" + std::to_string(b)).c_str(), nullptr, 0, fuse_fill_dir_flags{});
    }
    return 0;
  }

  // Refused BARs fail every open, and refused enable fails only opens with write access. fh keeps
  // the card's removal count in the high 32 bits and its index in the low 32.
  static int open(const char* path, fuse_file_info* fi) {
    Server& s = self();
    std::lock_guard lock(s.mutex);
    const Node n = s.resolve(path);
    if (n.kind == Kind::None) return -ENOENT;
    if (n.kind == Kind::Refused) return -EACCES;
    if (n.kind == Kind::Enable && (fi->flags & O_ACCMODE) != O_RDONLY && s.cards[n.card].enable_refused) return -EACCES;
    fi->direct_io = 1;
    fi->fh = uint64_t{s.cards[n.card].removals} << 32 | n.card;  // the card's file, while the card stays
    return 0;
  }

  // The I/O BAR's access as the kernel makes it: 1, 2 or 4 bytes inside the
  // BAR. Caller holds the lock.
  int io(const Node& n, char* data, size_t size, off_t offset, bool write) {
    // Checks run in order: lockdown for writes, then width, then bounds, so a 4-byte read at
    // offset 6 of an 8-byte BAR (10 > 8) fails with EINVAL and is not logged. The port is the BAR
    // base plus the offset.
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

  // An open file of a card: gone (*removed) when its card left the tree,
  // also when another card took its place since. Caller holds the lock.
  Node resolve_open(const char* path, const fuse_file_info* fi, bool* removed) {
    const Node n = resolve(path);
    // The handle is stale when its card is gone, was removed since the open (removal count
    // differs), or its path now resolves to another card after replace_card.
    const uint64_t card = fi->fh & 0xFFFFFFFFu;
    *removed = card >= cards.size() || cards[card].removed || cards[card].removals != fi->fh >> 32 ||
               (n.kind != Kind::None && n.card != card);
    return *removed ? Node{} : n;
  }

  // Io and config accesses return straight from the bus; enable and text files are built as
  // strings and sliced at offset.
  static int read(const char* path, char* data, size_t size, off_t offset, fuse_file_info* fi) {
    Server& s = self();
    std::lock_guard lock(s.mutex);
    bool removed = false;
    const Node n = s.resolve_open(path, fi, &removed);
    if (removed) return -ENODEV;
    std::string content;
    switch (n.kind) {
      case Kind::Io:
        return s.io(n, data, size, offset, false);
      case Kind::Config: {
        if (offset >= 256) return 0;
        // Reads are cut at 256 bytes: 4096 bytes at offset 250 give 6.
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
    // An offset at or past the content's end reads as end of file.
    if (offset >= static_cast<off_t>(content.size())) return 0;
    const size_t bytes = std::min(size, content.size() - static_cast<size_t>(offset));
    std::memcpy(data, content.data() + offset, bytes);
    return static_cast<int>(bytes);
  }

  // Writes to anything other than I/O, config or enable fail with EACCES.
  static int write(const char* path, const char* data, size_t size, off_t offset, fuse_file_info* fi) {
    Server& s = self();
    std::lock_guard lock(s.mutex);
    bool removed = false;
    const Node n = s.resolve_open(path, fi, &removed);
    if (removed) return -ENODEV;
    switch (n.kind) {
      case Kind::Io:
        return s.io(n, const_cast<char*>(data), size, offset, true);
      case Kind::Config: {
        if (s.locked_down) return -EPERM;
        // A config write must fit whole inside the 256 bytes; nothing is written partly.
        if (offset < 0 || offset >= 256 || size > 256 - static_cast<size_t>(offset)) return -EINVAL;
        if (s.bus->config_write(s.cards[n.card].slot, static_cast<uint32_t>(offset), data,
                                static_cast<uint32_t>(size)) != WDS_SUCCESS) {
          return -EIO;
        }
        return static_cast<int>(size);
      }
      // Only the first byte counts and the whole size is reported written; lockdown does not block
      // enable writes.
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

  // Accepted and ignored, so opening enable or config with O_TRUNC, as shell redirection does,
  // succeeds.
  static int truncate(const char*, off_t, fuse_file_info*) { return 0; }
};

FusePciTree::FusePciTree(std::unique_ptr<Server> server) : server_(std::move(server)) {}

// Returns nullptr when the base directory cannot be prepared or serving cannot start. The lockdown
// file sits in the base directory, outside the mount, and starts at "[none]".
std::unique_ptr<FusePciTree> FusePciTree::mount(std::shared_ptr<emu::Bus> bus, std::string* why) {
  auto s = std::make_unique<Server>();
  s->bus = std::move(bus);
  if (!s->serving.prepare("/tmp/mrz_pci_fuse_XXXXXX", "devices", why)) return nullptr;
  const std::string& base = s->serving.base();
  std::ofstream(base + "/lockdown") << "[none] integrity confidentiality\n";
  for (size_t i = 0; i < s->bus->card_count(); ++i) {
    const emu::CardIdentity id = s->bus->identity(i);
    Card c;
    c.slot = id.slot;
    // Names use domain 0 with the card's bus, slot and function.
    c.name = platform::kit::pci::name_of(platform::kit::pci::Address{0, id.slot.bus, id.slot.slot, id.slot.function});
    s->bus->device_info(id.slot, &c.info);
    for (uint32_t b = 0; b < c.info.num_spaces && b < kBars; ++b) {
      // Each memory BAR gets an empty file resized to the BAR size; I/O and empty BARs keep an
      // empty path.
      if (!c.info.spaces[b].is_memory || c.info.spaces[b].size == 0) continue;
      c.memory[b] = base + "/memory_" + std::to_string(i) + "_" + std::to_string(b);
      std::ofstream(c.memory[b]).close();
      std::filesystem::resize_file(c.memory[b], c.info.spaces[b].size);
    }
    s->cards.push_back(c);
  }

  // Built once for all mounts; callbacks not set here stay null.
  static const fuse_operations operations = [] {
    fuse_operations o{};
    o.init = FuseServing::init;
    o.getattr = Server::getattr;
    o.readlink = Server::readlink;
    o.readdir = Server::readdir;
    o.open = Server::open;
    o.read = Server::read;
    o.write = Server::write;
    o.truncate = Server::truncate;
    return o;
  }();
  // s.get() becomes private_data for self(); moving the unique_ptr afterwards keeps the Server at
  // the same address.
  if (!s->serving.start("mrz_pci_fuse", operations, s.get(), why)) return nullptr;
  return std::unique_ptr<FusePciTree>(new FusePciTree(std::move(s)));
}

// Serving stops first, then the sealed file from lock_down is closed if one was made.
FusePciTree::~FusePciTree() {
  Server& s = *server_;
  s.serving.stop();
  if (s.sealed >= 0) close(s.sealed);
}

std::string FusePciTree::root() const { return server_->serving.mountpoint(); }
std::string FusePciTree::lockdown() const { return server_->serving.base() + "/lockdown"; }

// The card index is checked by at(); an I/O or empty BAR gives an empty string.
std::string FusePciTree::memory_file(size_t card, uint32_t bar) const {
  std::lock_guard lock(server_->mutex);
  return server_->cards.at(card).memory[bar];
}

// removals rises only when the card goes from present to removed, so handles opened before become
// stale and repeated removals count once.
void FusePciTree::remove_card(size_t card) {
  std::lock_guard lock(server_->mutex);
  Card& c = server_->cards.at(card);
  if (!c.removed) ++c.removals;
  c.removed = true;
}

// removals is not reset, so handles from before the removal stay stale.
void FusePciTree::insert_card(size_t card) {
  std::lock_guard lock(server_->mutex);
  server_->cards.at(card).removed = false;
}

// by takes gone's name, so gone's directory now resolves to by and handles opened on gone fail
// both by removal count and by card mismatch. by's own name is overwritten.
void FusePciTree::replace_card(size_t card, size_t by) {
  std::lock_guard lock(server_->mutex);
  Card& gone = server_->cards.at(card);
  Card& comes = server_->cards.at(by);
  if (!gone.removed) ++gone.removals;
  gone.removed = true;
  comes.name = gone.name;
  comes.removed = false;
}

// An empty driver unbinds: the driver entry disappears.
void FusePciTree::bind_driver(size_t card, const std::string& driver) {
  std::lock_guard lock(server_->mutex);
  server_->cards.at(card).driver = driver;
}

void FusePciTree::refuse_bars(size_t card) {
  std::lock_guard lock(server_->mutex);
  server_->cards.at(card).bars_refused = true;
}

void FusePciTree::refuse_enable(size_t card) {
  std::lock_guard lock(server_->mutex);
  server_->cards.at(card).enable_refused = true;
}

// One bit per BAR; it changes only the resource table.
void FusePciTree::unplace_bar(size_t card, uint32_t bar) {
  std::lock_guard lock(server_->mutex);
  server_->cards.at(card).unplaced |= 1u << bar;
}

// The sealed file is made once, sized to the largest BAR (at least 1 byte), filled with zeros, and
// sealed against writing and resizing; failure aborts. Its /proc path lets other processes open it
// through the links. Nothing clears locked_down.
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

// Returns a copy of the access log taken under the lock.
std::vector<FuseAccess> FusePciTree::accesses() const {
  std::lock_guard lock(server_->mutex);
  return server_->log;
}

uint32_t FusePciTree::enable_count(size_t card) const {
  std::lock_guard lock(server_->mutex);
  return server_->cards.at(card).enable;
}

}  // namespace kittest

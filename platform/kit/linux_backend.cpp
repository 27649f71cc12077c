#include "platform/kit/linux_backend.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/kit/pci_tree.h"
#include "platform/kit/window_copy.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/forks.h"
#include "platform/runtime/ranges.h"

namespace platform::kit {
namespace {

// The version the kit's driver reports (the library wants more than 1229).
constexpr uint32_t kDriverVersion = 1230;
constexpr uint32_t kConfigCommand = 0x04;
constexpr uint16_t kCommandIo = 0x1, kCommandMemory = 0x2;
// Interrupt Disable is bit 10 of the command word: bit 2 of its upper byte,
// which holds none of the enables.
constexpr uint32_t kConfigCommandHigh = kConfigCommand + 1;
constexpr uint8_t kCommandHighInterruptDisable = 0x04;
// Unprivileged readers see this much of the configuration space (a CardBus
// bridge's header is 128 bytes).
constexpr uint32_t kUnprivilegedConfig = 64, kUnprivilegedCardbusConfig = 128;
// Texts written to stderr per backend at the most.
constexpr size_t kReportedTexts = 64;
// The MRZ-400's identity.
constexpr uint32_t kCardVendor = 0x11E3, kCardDevice = 0x001B;
// Drivers that leave a device's registers to user space.
constexpr const char* kUioDriver = "uio_pci_generic";
constexpr const char* kStubDriver = "pci-stub";

uint64_t all_ones(unsigned width) { return width >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * width)) - 1; }

bool valid_width(unsigned width) { return width == 1 || width == 2 || width == 4 || width == 8; }

std::string errno_text(int error) { return std::strerror(error); }

// A slot that names no possible PCI address.
std::string slot_text(const PciCardSlot& slot) {
  return "bus " + std::to_string(slot.bus) + ", slot " + std::to_string(slot.slot) + ", function " +
         std::to_string(slot.function) + " is no PCI address";
}

// The name of the driver a device is bound to ("" when none).
std::string bound_driver(const std::string& dir) {
  char target[4096];
  const ssize_t n = readlink((dir + "/driver").c_str(), target, sizeof target - 1);
  if (n <= 0) return {};
  target[n] = '\0';
  const char* slash = std::strrchr(target, '/');
  return slash != nullptr ? slash + 1 : target;
}

// The UIO node of a device bound to uio_pci_generic ("uio3"), else "".
std::string uio_name(const std::string& dir) {
  std::string found;
  if (DIR* d = opendir((dir + "/uio").c_str())) {
    while (const dirent* e = readdir(d)) {
      if (std::strncmp(e->d_name, "uio", 3) == 0 && e->d_name[3] >= '0' && e->d_name[3] <= '9') found = e->d_name;
    }
    closedir(d);
  }
  return found;
}

// One address space of an opening: a mapped memory BAR or an I/O BAR reached
// through its resource file.
struct Window {
  bool memory = false;
  uint64_t base = 0;  // user-mode (= kernel) address of a memory window; port of an I/O window
  uint64_t size = 0;
  void* map = nullptr;
  size_t map_length = 0;
  int fd = -1;  // I/O window
  std::string file;
  bool active() const { return size != 0 && (map != nullptr || fd >= 0); }
  bool holds(uint64_t address, uint64_t bytes) const {
    return active() && address >= base && address - base < size && bytes <= size - (address - base);
  }
};

// The interrupt delivery of an opening through its UIO node: a thread waits
// in a read of the node and reports; the kit's acknowledge unmasks the line
// again.
//
// Who masks depends on the UIO driver. One with an irqcontrol hook masks and
// unmasks for a 4-byte write of 0 or 1 to the node. uio_pci_generic has
// none (the kernel answers such a write with ENOSYS): its handler masks the
// device's interrupt with the Interrupt Disable bit of the PCI command
// register as it delivers, and user space unmasks by clearing that bit
// through the device's config file. That read-modify-write covers the one
// byte of the command register that holds the bit (offset 5), never the
// I/O, Memory and Bus Master enables of its lower byte: other writers change
// those between our read and our write (uio_pci_generic's release clears
// Bus Master when a process closes the node; enable; setpci), and a write of
// the whole word would set back what we read. The first unmask tries the
// node and falls back to the command register on ENOSYS.
struct UioDelivery {
  int node = -1;
  int wake = -1;
  int config = -1;  // the opening's config file (its own descriptor)
  bool masks_in_config = false;  // the command register masks (no irqcontrol)
  std::atomic<bool> pending{false};
  std::thread reader;

  // The device's interrupt is masked again only when no other opening of
  // it, in this process or another, has its interrupts enabled: each such
  // opening holds its node open with a shared lock (flock, see
  // LinuxBackend::interrupt_enable), and the one that gets the lock
  // exclusively is the last. Never waits: a refused exclusive lock means
  // another opening is still there (or is ending too, and one of the two
  // gets it). The lock goes with the node's close, also when the process is
  // killed (and then nobody masks: the kernel's handler masks at the next
  // interrupt).
  ~UioDelivery() {
    if (node >= 0 && flock(node, LOCK_EX | LOCK_NB) == 0) mask();
    if (node >= 0) close(node);
    if (wake >= 0) close(wake);
    if (config >= 0) close(config);
  }
  bool write_node(uint32_t value) const { return write(node, &value, sizeof value) == sizeof value; }
  // Sets (mask) or clears the Interrupt Disable bit; false with errno set
  // when the command register's upper byte cannot be read or written.
  bool write_command(bool mask) const {
    uint8_t high = 0;
    const ssize_t n = pread(config, &high, sizeof high, kConfigCommandHigh);
    if (n != sizeof high) {
      if (n >= 0) errno = EIO;
      return false;
    }
    const uint8_t wanted = mask ? static_cast<uint8_t>(high | kCommandHighInterruptDisable)
                                : static_cast<uint8_t>(high & ~kCommandHighInterruptDisable);
    if (wanted == high) return true;
    const ssize_t m = pwrite(config, &wanted, sizeof wanted, kConfigCommandHigh);
    if (m != sizeof wanted) {
      if (m >= 0) errno = EIO;
      return false;
    }
    return true;
  }
  bool control(bool unmask) const { return masks_in_config ? write_command(!unmask) : write_node(unmask ? 1 : 0); }
  // Masks, also before the way was found (an enable that failed).
  bool mask() const {
    if (control(false)) return true;
    return !masks_in_config && errno == ENOSYS && config >= 0 && write_command(true);
  }
  void run() {
    for (;;) {
      pollfd fds[2] = {{node, POLLIN, 0}, {wake, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (fds[0].revents & POLLIN) == 0) return;
      uint32_t count = 0;
      size_t got = 0;
      while (got < sizeof count) {
        const ssize_t n = read(node, reinterpret_cast<char*>(&count) + got, sizeof count - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        got += static_cast<size_t>(n);
      }
      pending = true;
      interrupt_lines_changed();
    }
  }
  // Stops the reader (the destruction masks, at the last opening).
  void stop() {
    const uint64_t one = 1;
    if (write(wake, &one, sizeof one) != sizeof one) {
      // The eventfd cannot be full after one write; the join below still ends.
    }
    if (reader.joinable()) reader.join();
  }
};

struct Opening {
  uint64_t token = 0;
  pci::Address address;
  std::string name;
  std::string dir;
  // The device's config, opened with the device and used for every
  // configuration access through the opening: the kernel answers ENODEV on
  // it once the device has left, also when another device has come into
  // its place (which the path would name). Open for writing when the user
  // may write it, else for reading, with the write's refusal kept.
  int config = -1;
  bool config_writable = false;
  int config_write_error = 0;
  uint32_t num_spaces = 0;
  Window windows[kMaxSpaces];
  // The device's enable file, kept open when this backend enabled the
  // device: the last opening disables it through it, never through the
  // path.
  int enable = -1;
  bool enabled_here = false;
  std::string uio;
  std::unique_ptr<UioDelivery> interrupts;
};

}  // namespace

struct LinuxBackend::Impl {
  explicit Impl(LinuxBackend& backend) : owner(backend) {}
  LinuxBackend& owner;
  LinuxPciOptions options;
  mutable std::mutex mutex;
  platform::ForkGuard fork_guard{mutex};
  unsigned client_width = 64;
  uint64_t next_token = 1;
  std::map<uint64_t, std::unique_ptr<Opening>> openings;
  std::set<std::string> reported;  // under the last error's lock (tell())
  std::atomic<bool> no_card_said{false};

  std::string dir_of(const pci::Address& a) const { return options.devices + "/" + pci::name_of(a); }

  // The backend's last error; its text goes to stderr once (tell()).
  WdStatus fail(WdStatus status, const std::string& text) { return owner.refuse(status, text); }

  // A width that no single access of this kind has.
  WdStatus refuse_width(const char* what, unsigned width) {
    return fail(WDS_INVALID_PARAMETER,
                std::string(what) + " of " + std::to_string(width) + " bytes: " +
                    (std::strstr(what, "port") != nullptr ? "a port takes 1, 2 or 4" : "memory takes 1, 2, 4 or 8"));
  }

  // The kernel's lockdown mode when one is active ("integrity",
  // "confidentiality"), else "".
  std::string lockdown() const {
    std::string text;
    if (!pci::read_text(options.lockdown, &text)) return {};
    const size_t open = text.find('['), close = text.find(']');
    if (open == std::string::npos || close == std::string::npos || close < open) return {};
    std::string mode = text.substr(open + 1, close - open - 1);
    return mode == "none" ? std::string{} : mode;
  }

  WdStatus refuse_block(const char* what, const void* buffer, uint64_t bytes) {
    return fail(
        WDS_INVALID_PARAMETER,
        std::string(what) + (buffer == nullptr ? " without a buffer" : " of " + std::to_string(bytes) + " bytes"));
  }

  // Why the kernel refused an access to `file` with `error`, as a status
  // and a text.
  WdStatus refused(const std::string& what, const std::string& file, int error, const char* right) {
    if (error == EACCES) {
      return fail(WDS_ACCESS_DENIED,
                  what + ": no " + right + " access to " + file +
                      " (give the user that right: see the README, section \"Access to the cards\")");
    }
    if (error == EPERM) {
      const std::string mode = lockdown();
      if (!mode.empty()) {
        return fail(WDS_ACCESS_DENIED, what + ": the kernel's lockdown (" + mode +
                                           ") forbids user-space access to PCI devices (" + file + ")");
      }
      return fail(WDS_ACCESS_DENIED,
                  what + ": the kernel does not permit it (" + file + ": " + errno_text(error) + ")");
    }
    if (error == ENOENT || error == ENODEV || error == EIO || error == ENXIO) {
      return fail(WDS_DEVICE_NOT_FOUND, what + ": the device does not answer (" + file + ": " + errno_text(error) +
                                            "); it may have been removed");
    }
    return fail(WDS_FAILED, what + ": " + file + ": " + errno_text(error));
  }

  // Caller holds the lock.
  Opening* opening(uint64_t token) {
    auto it = openings.find(token);
    return it == openings.end() ? nullptr : it->second.get();
  }

  // The window of an open device that holds [address, address + bytes).
  // Caller holds the lock.
  Window* find(bool memory, uint64_t address, uint64_t bytes, Opening** owner) {
    for (auto& [token, o] : openings) {
      for (uint32_t s = 0; s < o->num_spaces; ++s) {
        Window& w = o->windows[s];
        if (w.memory == memory && w.holds(address, bytes)) {
          *owner = o.get();
          return &w;
        }
      }
    }
    return nullptr;
  }

  bool present(const Opening& o) const { return access(o.dir.c_str(), F_OK) == 0; }

  // Whether the device of the opening is still there, the same device: its
  // config file, opened with it, still answers (the kernel answers ENODEV
  // for a device that left) and is still the file its path names.
  static bool answers(const Opening& o) {
    uint8_t byte = 0;
    struct stat opened {}, named {};
    return o.config >= 0 && pread(o.config, &byte, 1, 0) == 1 && fstat(o.config, &opened) == 0 &&
           stat((o.dir + "/config").c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
  }
  // The device of an opening has left; `what` says what was refused.
  WdStatus gone(const Opening& o, const char* what) {
    return fail(WDS_DEVICE_NOT_FOUND,
                o.name + " has left the PCI tree (removed, or another device in its place): " + what);
  }

  // After a read of all ones: a device that left the tree has gone.
  WdStatus check_gone(const Opening& o) {
    if (answers(o)) return WDS_SUCCESS;
    return gone(o, "its reads give all ones");
  }

  WdStatus refuse_outside(const char* what, uint64_t address, uint64_t bytes) {
    char text[160];
    std::snprintf(text, sizeof text, "%s of %llu bytes at 0x%llx lies outside every window of the devices opened", what,
                  static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(address));
    return fail(WDS_OUT_OF_RANGE, text);
  }

  // A single access of device memory has its natural alignment: a
  // misaligned one is split or refused by the bus, and is no load or store
  // the compiler makes.
  WdStatus refuse_misaligned(const char* what, uint64_t address, unsigned width) {
    char text[128];
    std::snprintf(text, sizeof text, "%s of %u bytes at 0x%llx is not aligned to its width", what, width,
                  static_cast<unsigned long long>(address));
    return fail(WDS_INVALID_PARAMETER, text);
  }

  WdStatus read_info(const PciCardSlot& slot, DeviceInfo* info, pci::Address* address, std::string* dir,
                     std::vector<pci::Resource>* resources);
  WdStatus enable(Opening& o, const std::vector<pci::Resource>& resources);
  WdStatus map_window(Opening& o, uint32_t bar, const pci::Resource& r);
  void close_opening(Opening& o);
  WdStatus config_access(const PciCardSlot& slot, uint32_t offset, void* buffer, uint32_t bytes, bool read);
  WdStatus config_io(int fd, const std::string& name, const std::string& file, uint32_t offset, void* buffer,
                     uint32_t bytes, bool read);
  WdStatus device_config(uint64_t token, uint32_t offset, void* buffer, uint32_t bytes, bool read);
};

// ---- Tree ---------------------------------------------------------------------

bool linux_pci_tree_present(const std::string& devices) {
  struct stat st {};
  return stat(devices.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

bool detect_linux() { return linux_pci_tree_present(); }

std::shared_ptr<Backend> create_linux(std::string* error) {
  if (!linux_pci_tree_present()) {
    *error = "the kernel's PCI device tree (" + LinuxPciOptions{}.devices + ") is missing";
    return nullptr;
  }
  return std::make_shared<LinuxBackend>();
}

constexpr BackendMethod kLinuxMethod{"linux", "the kernel's PCI device tree (sysfs) and UIO", detect_linux,
                                     create_linux};

}  // namespace

const BackendMethod& linux_backend_method() { return kLinuxMethod; }

LinuxBackend::LinuxBackend(LinuxPciOptions options) : impl_(std::make_unique<Impl>(*this)) {
  impl_->options = std::move(options);
}

LinuxBackend::~LinuxBackend() {
  std::lock_guard lock(impl_->mutex);
  for (auto& [token, o] : impl_->openings) impl_->close_opening(*o);
  impl_->openings.clear();
}

void LinuxBackend::set_client_width(unsigned bits) {
  std::lock_guard lock(impl_->mutex);
  impl_->client_width = bits == 32 ? 32 : 64;
}

uint32_t LinuxBackend::driver_version() { return kDriverVersion; }

unsigned LinuxBackend::request_width() {
  std::lock_guard lock(impl_->mutex);
  return impl_->client_width;
}

// Each text once, and not without end.
void LinuxBackend::tell(const std::string& text) {
  if (!impl_->options.quiet && impl_->reported.size() < kReportedTexts && impl_->reported.insert(text).second) {
    std::fprintf(stderr, "mrz PCI access: %s\n", text.c_str());
  }
}

uint32_t LinuxBackend::scan(uint32_t vendor_id, uint32_t device_id, WdPciId* ids, PciCardSlot* slots, uint32_t max) {
  uint32_t found = 0;
  for (const pci::Entry& e : pci::list_devices(impl_->options.devices)) {
    if ((vendor_id != 0 && e.vendor_id != vendor_id) || (device_id != 0 && e.device_id != device_id)) continue;
    if (found < max) {
      if (ids != nullptr) ids[found] = WdPciId{e.vendor_id, e.device_id};
      if (slots != nullptr) slots[found] = pci::slot_of(e.address);
    }
    ++found;
  }
  // The scanner library then says only "no active modules": say once where
  // the cards were looked for and how to check.
  if (found == 0 && vendor_id == kCardVendor && device_id == kCardDevice && !impl_->options.quiet &&
      !impl_->no_card_said.exchange(true)) {
    std::fprintf(stderr, "mrz: no MRZ-400 card (11e3:001b) found in %s; check with lspci -d 11e3:001b\n",
                 impl_->options.devices.c_str());
  }
  return found;
}

// ---- Configuration space -------------------------------------------------------

namespace {

// A configuration access without a buffer, or of no bytes.
bool config_arguments(const void* buffer, uint32_t bytes) { return buffer != nullptr && bytes != 0; }

}  // namespace

WdStatus LinuxBackend::Impl::config_access(const PciCardSlot& slot, uint32_t offset, void* buffer, uint32_t bytes,
                                           bool read) {
  pci::Address address;
  if (!config_arguments(buffer, bytes)) {
    return fail(WDS_INVALID_PARAMETER, std::string("a configuration ") + (read ? "read" : "write") + " of " +
                                           std::to_string(bytes) + " bytes" +
                                           (buffer == nullptr ? " without a buffer" : ""));
  }
  if (!pci::address_of(slot, &address))
    return fail(WDS_INVALID_PARAMETER, "a configuration access: " + slot_text(slot));
  const std::string name = pci::name_of(address);
  const std::string file = dir_of(address) + "/config";
  const int fd = open(file.c_str(), (read ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
  std::lock_guard lock(mutex);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT) return fail(WDS_DEVICE_NOT_FOUND, "no device " + name + " in the PCI tree");
    return refused(std::string(read ? "reading" : "writing") + " the configuration space of " + name, file, error,
                   read ? "read" : "write");
  }
  const WdStatus st = config_io(fd, name, file, offset, buffer, bytes, read);
  close(fd);
  return st;
}

// Reads or writes `bytes` at `offset` of an open config file. A read lands in
// the caller's buffer only whole: a short read is an error, never bytes of 0
// behind what the kernel gave. Caller holds the lock.
WdStatus LinuxBackend::Impl::config_io(int fd, const std::string& name, const std::string& file, uint32_t offset,
                                       void* buffer, uint32_t bytes, bool read) {
  std::vector<unsigned char> data(bytes);
  if (!read) std::memcpy(data.data(), buffer, bytes);
  const ssize_t n = read ? pread(fd, data.data(), bytes, offset) : pwrite(fd, data.data(), bytes, offset);
  const int error = errno;
  if (n == static_cast<ssize_t>(bytes)) {
    if (read) std::memcpy(buffer, data.data(), bytes);
    return WDS_SUCCESS;
  }
  char what[96];
  std::snprintf(what, sizeof what, "%s %u bytes at 0x%x of the configuration space of ", read ? "reading" : "writing",
                bytes, offset);
  if (n < 0) return refused(what + name, file, error, read ? "read" : "write");
  const uint64_t reached = offset + static_cast<uint64_t>(n);
  if (read && reached <= kUnprivilegedCardbusConfig) {
    return fail(WDS_ACCESS_DENIED, what + name + ": the kernel shows a process without the capability " +
                                       "CAP_SYS_ADMIN only its first " + std::to_string(kUnprivilegedConfig) +
                                       " bytes (" + std::to_string(kUnprivilegedCardbusConfig) +
                                       " of a CardBus bridge): run as root");
  }
  return fail(WDS_FAILED, what + name + ": the kernel answered only " + std::to_string(n) + " bytes");
}

// Through the config file the opening keeps: the device it opened, or
// nothing.
WdStatus LinuxBackend::Impl::device_config(uint64_t token, uint32_t offset, void* buffer, uint32_t bytes, bool read) {
  if (!config_arguments(buffer, bytes)) {
    return fail(WDS_INVALID_PARAMETER, std::string("a configuration ") + (read ? "read" : "write") + " of " +
                                           std::to_string(bytes) + " bytes" +
                                           (buffer == nullptr ? " without a buffer" : ""));
  }
  std::lock_guard lock(mutex);
  const Opening* o = opening(token);
  if (o == nullptr) return fail(WDS_INVALID_HANDLE, "a configuration access: no such opening of a device");
  const std::string file = o->dir + "/config";
  if (!read && !o->config_writable) {
    return refused("writing the configuration space of " + o->name, file, o->config_write_error, "write");
  }
  return config_io(o->config, o->name, file, offset, buffer, bytes, read);
}

WdStatus LinuxBackend::config_read(const PciCardSlot& slot, uint32_t offset, void* buffer, uint32_t bytes) {
  return impl_->config_access(slot, offset, buffer, bytes, true);
}

WdStatus LinuxBackend::config_write(const PciCardSlot& slot, uint32_t offset, const void* buffer, uint32_t bytes) {
  return impl_->config_access(slot, offset, const_cast<void*>(buffer), bytes, false);
}

WdStatus LinuxBackend::device_config_read(uint64_t token, uint32_t offset, void* buffer, uint32_t bytes) {
  return impl_->device_config(token, offset, buffer, bytes, true);
}

WdStatus LinuxBackend::device_config_write(uint64_t token, uint32_t offset, const void* buffer, uint32_t bytes) {
  return impl_->device_config(token, offset, const_cast<void*>(buffer), bytes, false);
}

WdStatus LinuxBackend::device_here(uint64_t token) {
  std::lock_guard lock(impl_->mutex);
  const Opening* o = impl_->opening(token);
  if (o == nullptr) return impl_->fail(WDS_INVALID_HANDLE, "a device: no such opening of a device");
  return Impl::answers(*o) ? WdStatus{WDS_SUCCESS} : impl_->gone(*o, "the opening reaches nothing");
}

// ---- Devices -------------------------------------------------------------------

WdStatus LinuxBackend::Impl::read_info(const PciCardSlot& slot, DeviceInfo* info, pci::Address* address,
                                       std::string* dir, std::vector<pci::Resource>* resources) {
  if (info == nullptr) return fail(WDS_INVALID_PARAMETER, "a device's resources without a record for them");
  if (!pci::address_of(slot, address)) return fail(WDS_INVALID_PARAMETER, "a device's resources: " + slot_text(slot));
  *dir = dir_of(*address);
  const std::string name = pci::name_of(*address);
  std::string text;
  uint64_t vendor = 0, device = 0, irq = 0;
  if (!pci::read_text(*dir + "/vendor", &text) || !pci::parse_number(text, &vendor) ||
      !pci::read_text(*dir + "/device", &text) || !pci::parse_number(text, &device)) {
    std::lock_guard lock(mutex);
    return fail(WDS_DEVICE_NOT_FOUND, "no device " + name + " in the PCI tree");
  }
  if (!pci::read_text(*dir + "/resource", &text) || !pci::parse_resources(text, resources)) {
    std::lock_guard lock(mutex);
    return fail(WDS_FAILED, "the resource table of " + name + " (" + *dir + "/resource) cannot be read");
  }
  if (pci::read_text(*dir + "/irq", &text) && pci::parse_number(text, &irq) && irq > 0xFFFFFFFFu) irq = 0;
  *info = DeviceInfo{};
  info->vendor_id = static_cast<uint32_t>(vendor);
  info->device_id = static_cast<uint32_t>(device);
  info->slot = slot;
  for (uint32_t bar = 0; bar < kMaxSpaces && bar < resources->size(); ++bar) {
    const pci::Resource& r = (*resources)[bar];
    // A BAR the kernel could not place is described by its size, without an
    // address (it is never opened), so that the card's kind still shows.
    const uint64_t size = r.size() != 0 ? r.size() : r.unplaced_size();
    if (size == 0) continue;  // the upper half of a 64-bit BAR, or empty
    SpaceInfo& s = info->spaces[bar];
    s.is_memory = r.memory();
    s.size = size;
    s.physical = r.size() != 0 ? r.start : 0;
    info->num_spaces = bar + 1;
  }
  info->interrupt_line = static_cast<uint32_t>(irq);
  return WDS_SUCCESS;
}

WdStatus LinuxBackend::device_info(const PciCardSlot& slot, DeviceInfo* info) {
  pci::Address address;
  std::string dir;
  std::vector<pci::Resource> resources;
  return impl_->read_info(slot, info, &address, &dir, &resources);
}

// Enables the device when nobody has (the kernel counts enables); a process
// without the right to enable it goes on when the device decodes its BARs
// already. The last opening of a device that this backend enabled disables
// it again. Caller holds the lock.
WdStatus LinuxBackend::Impl::enable(Opening& o, const std::vector<pci::Resource>& resources) {
  const std::string file = o.dir + "/enable";
  std::string text;
  uint64_t count = 0;
  if (!pci::read_text(file, &text) || !pci::parse_number(text, &count) || count != 0) return WDS_SUCCESS;
  const int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd >= 0 && pwrite(fd, "1", 1, 0) == 1) {
    o.enable = fd;
    o.enabled_here = true;
    return WDS_SUCCESS;
  }
  const int error = errno;
  if (fd >= 0) close(fd);
  uint16_t needed = 0;
  for (uint32_t bar = 0; bar < kMaxSpaces && bar < resources.size(); ++bar) {
    if (resources[bar].size() != 0) needed |= resources[bar].io() ? kCommandIo : kCommandMemory;
  }
  uint16_t command = 0;
  if (pread(o.config, &command, sizeof command, kConfigCommand) != sizeof command) command = 0;
  if ((command & needed) == needed) return WDS_SUCCESS;
  if (error == EACCES || error == EPERM) {
    return fail(WDS_ACCESS_DENIED, o.name + " is not enabled, and enabling it (" + file +
                                       ") needs the capability CAP_SYS_ADMIN: bind it to uio_pci_generic, "
                                       "which enables it, or open it once as root");
  }
  return refused("enabling " + o.name, file, error, "write");
}

// Maps a memory BAR or opens an I/O BAR's resource file. Caller holds the
// lock.
WdStatus LinuxBackend::Impl::map_window(Opening& o, uint32_t bar, const pci::Resource& r) {
  Window& w = o.windows[bar];
  w.memory = r.memory();
  w.size = r.size();
  w.file = o.dir + "/resource" + std::to_string(bar);
  const std::string what = "opening BAR " + std::to_string(bar) + " of " + o.name;
  const int fd = open(w.file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT && present(o)) {
      return fail(WDS_FAILED, what + ": the kernel offers no file " + w.file + " for it");
    }
    return refused(what, w.file, error, "read and write");
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) < w.size) {
    close(fd);
    return fail(WDS_FAILED, what + ": " + w.file + " is shorter than the BAR (" + std::to_string(w.size) + " bytes)");
  }
  if (!w.memory) {
    if (client_width == 32 && !platform::RunBelow4G(r.start, w.size)) {
      close(fd);
      return fail(WDS_NO_RESOURCES, what + ": its ports lie above 4 G and cannot be handed to a 32-bit client");
    }
    w.fd = fd;
    w.base = r.start;
    return WDS_SUCCESS;
  }
  // The kernel maps from the page that holds the BAR: a BAR smaller than a
  // page may start inside it.
  const auto page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  const uint64_t in_page = r.start % page;
  const uint64_t length = (in_page + w.size + page - 1) / page * page;
  if (length > SIZE_MAX) {
    close(fd);
    return fail(WDS_NO_RESOURCES, what + ": " + std::to_string(w.size) + " bytes do not fit this process");
  }
  int flags = MAP_SHARED;
#if defined(__x86_64__)
  if (client_width == 32) flags |= MAP_32BIT;  // the client's kernel addresses have 32 bits
#endif
  void* map = mmap(nullptr, static_cast<size_t>(length), PROT_READ | PROT_WRITE, flags, fd, 0);
  const int error = errno;
  close(fd);
  if (map == MAP_FAILED) {
    if (error == ENOMEM) {
      return fail(WDS_NO_RESOURCES, what + ": no room for a mapping of " + std::to_string(length) + " bytes");
    }
    if (error == EINVAL || error == EBUSY) {
      return fail(WDS_DEVICE_BUSY, what + ": the kernel refuses to map " + w.file +
                                       " (its region is claimed by a driver, or the kernel keeps it exclusive)");
    }
    return refused(what, w.file, error, "read and write");
  }
  w.map = map;
  w.map_length = static_cast<size_t>(length);
  w.base = reinterpret_cast<uintptr_t>(map) + in_page;
  if (client_width == 32 && !platform::RunBelow4G(w.base, w.size)) {
    munmap(w.map, w.map_length);
    w.map = nullptr;
    return fail(WDS_NO_RESOURCES, what + ": its mapping lies above 4 GB and cannot be handed to a 32-bit client");
  }
  return WDS_SUCCESS;
}

// Caller holds the lock.
void LinuxBackend::Impl::close_opening(Opening& o) {
  if (o.interrupts) {
    o.interrupts->stop();
    o.interrupts.reset();
  }
  for (Window& w : o.windows) {
    if (w.map != nullptr) munmap(w.map, w.map_length);
    if (w.fd >= 0) close(w.fd);
    w = Window{};
  }
  // The device stays enabled while another opening of it (the same device,
  // not one that came into its place since) is left. A device that has left
  // is disabled by nobody: its enable file answers nothing any more.
  if (o.enabled_here && answers(o)) {
    Opening* other = nullptr;
    for (auto& [token, p] : openings) {
      if (p.get() != &o && p->address == o.address && answers(*p)) other = p.get();
    }
    if (other != nullptr) {
      if (other->enable >= 0) close(other->enable);
      other->enable = o.enable;
      other->enabled_here = true;
      o.enable = -1;
    } else if (pwrite(o.enable, "0", 1, 0) != 1) {
      // The device left meanwhile: nothing to disable.
    }
  }
  if (o.enable >= 0) close(o.enable);
  o.enable = -1;
  o.enabled_here = false;
  if (o.config >= 0) close(o.config);
  o.config = -1;
}

WdStatus LinuxBackend::device_open(const PciCardSlot& slot, DeviceInfo* info, uint64_t* token) {
  if (info == nullptr || token == nullptr)
    return impl_->fail(WDS_INVALID_PARAMETER, "a device open without its records");
  auto o = std::make_unique<Opening>();
  std::vector<pci::Resource> resources;
  if (WdStatus st = impl_->read_info(slot, info, &o->address, &o->dir, &resources); st != WDS_SUCCESS) return st;
  o->name = pci::name_of(o->address);
  std::lock_guard lock(impl_->mutex);
  const std::string driver = bound_driver(o->dir);
  if (!driver.empty() && driver != kUioDriver && driver != kStubDriver) {
    return impl_->fail(WDS_DEVICE_BUSY, o->name + " is bound to the driver " + driver +
                                            ", which owns its registers; unbind it first (or bind the device to "
                                            "uio_pci_generic)");
  }
  if (driver == kUioDriver) o->uio = uio_name(o->dir);
  // The device's config, opened with it: the opening's configuration
  // accesses go through it.
  const std::string config = o->dir + "/config";
  o->config = open(config.c_str(), O_RDWR | O_CLOEXEC);
  o->config_writable = o->config >= 0;
  if (o->config < 0) {
    o->config_write_error = errno;
    o->config = open(config.c_str(), O_RDONLY | O_CLOEXEC);
    if (o->config < 0) return impl_->refused("opening " + o->name, config, errno, "read");
  }
  if (WdStatus st = impl_->enable(*o, resources); st != WDS_SUCCESS) {
    impl_->close_opening(*o);
    return st;
  }
  o->num_spaces = info->num_spaces;
  for (uint32_t bar = 0; bar < info->num_spaces; ++bar) {
    if (resources[bar].size() == 0) continue;  // no BAR, or one left unplaced
    if (WdStatus st = impl_->map_window(*o, bar, resources[bar]); st != WDS_SUCCESS) {
      impl_->close_opening(*o);
      return st;
    }
    info->spaces[bar].kernel_addr = o->windows[bar].base;
    info->spaces[bar].user_addr = o->windows[bar].memory ? static_cast<uintptr_t>(o->windows[bar].base) : 0;
  }
  o->token = impl_->next_token++;
  *token = o->token;
  impl_->openings[o->token] = std::move(o);
  return WDS_SUCCESS;
}

void LinuxBackend::device_close(uint64_t token) {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->openings.find(token);
  if (it == impl_->openings.end()) return;
  impl_->close_opening(*it->second);
  impl_->openings.erase(it);
}

// ---- Accesses ------------------------------------------------------------------

WdStatus LinuxBackend::port_read(uint64_t port, unsigned width, uint64_t* value) {
  if (value == nullptr) return impl_->fail(WDS_INVALID_PARAMETER, "a port read without a place for its value");
  if (width != 1 && width != 2 && width != 4) return impl_->refuse_width("a port read", width);
  std::lock_guard lock(impl_->mutex);
  Opening* o = nullptr;
  Window* w = impl_->find(false, port, width, &o);
  if (w == nullptr) return impl_->refuse_outside("a port read", port, width);
  uint64_t v = 0;
  const ssize_t n = pread(w->fd, &v, width, static_cast<off_t>(port - w->base));
  if (n != static_cast<ssize_t>(width)) {
    return impl_->refused("a port read from " + o->name, w->file, n < 0 ? errno : EIO, "read");
  }
  *value = v;
  return v == all_ones(width) ? impl_->check_gone(*o) : WdStatus{WDS_SUCCESS};
}

WdStatus LinuxBackend::port_write(uint64_t port, unsigned width, uint64_t value) {
  if (width != 1 && width != 2 && width != 4) return impl_->refuse_width("a port write", width);
  std::lock_guard lock(impl_->mutex);
  Opening* o = nullptr;
  Window* w = impl_->find(false, port, width, &o);
  if (w == nullptr) return impl_->refuse_outside("a port write", port, width);
  const ssize_t n = pwrite(w->fd, &value, width, static_cast<off_t>(port - w->base));
  if (n != static_cast<ssize_t>(width)) {
    return impl_->refused("a port write to " + o->name, w->file, n < 0 ? errno : EIO, "write");
  }
  return WDS_SUCCESS;
}

WdStatus LinuxBackend::mem_read(uint64_t address, unsigned width, uint64_t* value) {
  if (value == nullptr) return impl_->fail(WDS_INVALID_PARAMETER, "a memory read without a place for its value");
  if (!valid_width(width)) return impl_->refuse_width("a memory read", width);
  std::lock_guard lock(impl_->mutex);
  Opening* o = nullptr;
  if (impl_->find(true, address, width, &o) == nullptr) return impl_->refuse_outside("a memory read", address, width);
  if (address % width != 0) return impl_->refuse_misaligned("a memory read", address, width);
  const auto a = static_cast<uintptr_t>(address);
  switch (width) {
    case 1:
      *value = *reinterpret_cast<const volatile uint8_t*>(a);
      break;
    case 2:
      *value = *reinterpret_cast<const volatile uint16_t*>(a);
      break;
    case 4:
      *value = *reinterpret_cast<const volatile uint32_t*>(a);
      break;
    default:
      *value = *reinterpret_cast<const volatile uint64_t*>(a);
      break;
  }
  return *value == all_ones(width) ? impl_->check_gone(*o) : WdStatus{WDS_SUCCESS};
}

WdStatus LinuxBackend::mem_write(uint64_t address, unsigned width, uint64_t value) {
  if (!valid_width(width)) return impl_->refuse_width("a memory write", width);
  std::lock_guard lock(impl_->mutex);
  Opening* o = nullptr;
  if (impl_->find(true, address, width, &o) == nullptr) return impl_->refuse_outside("a memory write", address, width);
  if (address % width != 0) return impl_->refuse_misaligned("a memory write", address, width);
  const auto a = static_cast<uintptr_t>(address);
  switch (width) {
    case 1:
      *reinterpret_cast<volatile uint8_t*>(a) = static_cast<uint8_t>(value);
      break;
    case 2:
      *reinterpret_cast<volatile uint16_t*>(a) = static_cast<uint16_t>(value);
      break;
    case 4:
      *reinterpret_cast<volatile uint32_t*>(a) = static_cast<uint32_t>(value);
      break;
    default:
      *reinterpret_cast<volatile uint64_t*>(a) = value;
      break;
  }
  return WDS_SUCCESS;
}

WdStatus LinuxBackend::mem_block_read(uint64_t address, void* buffer, uint64_t bytes) {
  if (buffer == nullptr || bytes == 0) return impl_->refuse_block("a block read", buffer, bytes);
  std::lock_guard lock(impl_->mutex);
  Opening* o = nullptr;
  if (impl_->find(true, address, bytes, &o) == nullptr) return impl_->refuse_outside("a block read", address, bytes);
  copy_from_window(buffer, static_cast<uintptr_t>(address), static_cast<size_t>(bytes));
  const auto* p = static_cast<const unsigned char*>(buffer);
  for (uint64_t i = 0; i < bytes; ++i) {
    if (p[i] != 0xFF) return WDS_SUCCESS;
  }
  return impl_->check_gone(*o);
}

WdStatus LinuxBackend::mem_block_write(uint64_t address, const void* buffer, uint64_t bytes) {
  if (buffer == nullptr || bytes == 0) return impl_->refuse_block("a block write", buffer, bytes);
  std::lock_guard lock(impl_->mutex);
  Opening* o = nullptr;
  if (impl_->find(true, address, bytes, &o) == nullptr) return impl_->refuse_outside("a block write", address, bytes);
  copy_to_window(static_cast<uintptr_t>(address), buffer, static_cast<size_t>(bytes));
  return WDS_SUCCESS;
}

void LinuxBackend::sleep_us(uint32_t microseconds, uint32_t) { platform::Delay(microseconds * 1e-6); }

// ---- Interrupts ----------------------------------------------------------------

// Each opening with its interrupts enabled holds the device's UIO node open
// with a shared lock (flock) on it, whichever process it is in; the last to
// stop masks the interrupt (~UioDelivery, also for an enable that fails
// here after it took the lock). The enable takes the lock
// before it unmasks: an opening that is masking right now (holding the lock
// exclusively) is waited for, so that the unmask comes after that mask. It
// waits outside the backend's lock (and the kit calls it outside its own).
WdStatus LinuxBackend::interrupt_enable(uint64_t token) {
  std::string name, node, config;
  auto d = std::make_unique<UioDelivery>();
  bool writable = false;
  int write_error = 0;
  {
    std::lock_guard lock(impl_->mutex);
    Opening* o = impl_->opening(token);
    if (o == nullptr) return impl_->fail(WDS_INVALID_HANDLE, "enabling interrupts: no such opening of a device");
    if (o->interrupts) return WDS_SUCCESS;
    if (o->uio.empty()) {
      return impl_->fail(WDS_NOT_SUPPORTED,
                         "interrupts of " + o->name +
                             " need the device bound to uio_pci_generic (as root: modprobe uio_pci_generic; echo "
                             "uio_pci_generic > " +
                             o->dir + "/driver_override; echo " + o->name + " > /sys/bus/pci/drivers_probe)");
    }
    name = o->name;
    node = impl_->options.dev + "/" + o->uio;
    config = o->dir + "/config";
    writable = o->config_writable;
    write_error = o->config_write_error;
    // The opening's own config file, not the path: the mask and unmask
    // reach the device this opening opened, or nothing.
    d->config = fcntl(o->config, F_DUPFD_CLOEXEC, 0);
    if (d->config < 0) return impl_->fail(WDS_NO_RESOURCES, "enabling the interrupts of " + name + ": no descriptor");
  }
  d->node = open(node.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (d->node < 0) {
    std::lock_guard lock(impl_->mutex);
    return impl_->refused("enabling the interrupts of " + name, node, errno, "read and write");
  }
  int locked;
  do {
    locked = flock(d->node, LOCK_SH);
  } while (locked != 0 && errno == EINTR);
  std::lock_guard lock(impl_->mutex);
  if (locked != 0) return impl_->refused("enabling the interrupts of " + name, node, errno, "read");
  Opening* o = impl_->opening(token);
  if (o == nullptr) return impl_->fail(WDS_INVALID_HANDLE, "enabling interrupts: the opening was closed meanwhile");
  if (o->interrupts) return WDS_SUCCESS;
  // The node was named when the device was opened: it is still its node
  // while the device is still there.
  if (!Impl::answers(*o)) return impl_->gone(*o, "its interrupts are not enabled");
  d->wake = eventfd(0, EFD_CLOEXEC);
  if (d->wake < 0) return impl_->fail(WDS_NO_RESOURCES, "enabling the interrupts of " + name + ": no eventfd");
  if (!d->write_node(1)) {
    const int error = errno;
    if (error == EIO) {
      return impl_->fail(WDS_NOT_SUPPORTED, "interrupts of " + name + ": the kernel assigned it no interrupt line (" +
                                                node + " has none)");
    }
    if (error != ENOSYS) return impl_->refused("unmasking the interrupt of " + name, node, error, "write");
    // No irqcontrol: the command register masks.
    d->masks_in_config = true;
    if (!writable) {
      if (write_error == EACCES) {
        return impl_->fail(WDS_ACCESS_DENIED,
                           "interrupts of " + name + " through " + kUioDriver +
                               " are unmasked in the PCI command register and need write access to " + config +
                               ", which the default rule does not give (see the README, section \"Access to the "
                               "cards\")");
      }
      return impl_->refused("unmasking the interrupt of " + name, config, write_error, "write");
    }
    if (!d->write_command(false)) {
      return impl_->refused("unmasking the interrupt of " + name, config, errno, "write");
    }
  }
  UioDelivery* raw = d.get();
  d->reader = std::thread([raw] { raw->run(); });
  o->interrupts = std::move(d);
  return WDS_SUCCESS;
}

void LinuxBackend::interrupt_disable(uint64_t token) {
  std::unique_ptr<UioDelivery> gone;
  {
    std::lock_guard lock(impl_->mutex);
    Opening* o = impl_->opening(token);
    if (o == nullptr) return;
    gone = std::move(o->interrupts);
  }
  if (gone) gone->stop();
}

bool LinuxBackend::interrupt_active(uint64_t token) {
  std::lock_guard lock(impl_->mutex);
  Opening* o = impl_->opening(token);
  return o != nullptr && o->interrupts && o->interrupts->pending.exchange(false);
}

void LinuxBackend::interrupt_acknowledged(uint64_t token) {
  std::lock_guard lock(impl_->mutex);
  Opening* o = impl_->opening(token);
  if (o != nullptr && o->interrupts && !o->interrupts->control(true)) {
    const std::string file = o->interrupts->masks_in_config ? o->dir + "/config" : impl_->options.dev + "/" + o->uio;
    impl_->refused("unmasking the interrupt of " + o->name, file, errno, "write");
  }
}

// ---- DMA -----------------------------------------------------------------------

WdStatus LinuxBackend::dma_lock(uint64_t, void*, uint32_t, bool, bool, std::vector<DmaPage>* pages) {
  pages->clear();
  std::lock_guard lock(impl_->mutex);
  return impl_->fail(WDS_NOT_SUPPORTED,
                     "DMA into host memory is not offered: it needs an IOMMU mapping of the buffer (vfio-pci), which "
                     "this library does not set up");
}

}  // namespace platform::kit

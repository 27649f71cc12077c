// Backends of the kit layer: what actually answers the kit's calls and the
// driver requests. The kit (kit.h, built per kernel-address width) turns its
// C calls into calls of the installed backend; the backend interface itself
// does not depend on the width.
//
// Backends: "none" (no driver, nothing found, every open fails), the emulated
// PCI bus (emulator/bus) and the kernel's PCI device tree (linux_backend.h).
// The kit chooses one on its first use (BackendMethod below).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/kit/records.h"
#include "platform/runtime/forks.h"

namespace platform::kit {

constexpr uint32_t kMaxSpaces = 6;

struct SpaceInfo {
  bool is_memory = false;
  uint64_t size = 0;
  uint64_t kernel_addr = 0;  // kernel address of a memory space, port base of an I/O space
  uintptr_t user_addr = 0;   // user-mode address of a mapped memory space, else 0
  uint64_t physical = 0;     // bus address (memory) or port (I/O) of the resource
};

// Where the machine-wide locks of a card live (the scanner library's
// arbitration between processes): `directory` empty for the machine's lock
// directory, which every process on the machine shares, else a directory of
// the backend's own for cards that no other process can reach; `name` names
// the card there, stably for as long as it sits where it is.
struct CardLockPlace {
  std::string directory;
  std::string name;
};

struct DeviceInfo {
  uint32_t vendor_id = 0;
  uint32_t device_id = 0;
  PciCardSlot slot{};
  uint32_t num_spaces = 0;
  SpaceInfo spaces[kMaxSpaces];
  uint32_t interrupt_line = 0;  // 0: none
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual const char* name() const = 0;

  // Driver. The kit announces its kernel-address width when it opens the
  // driver; addresses handed out afterwards fit that width.
  virtual bool driver_present() = 0;
  virtual void set_client_width(unsigned bits) = 0;
  virtual uint32_t driver_version() = 0;
  // The request set the driver serves: 32 or 64.
  virtual unsigned request_width() = 0;
  // Every request code the driver receives, known or not.
  virtual void note_request(uint32_t code) = 0;

  // Bus. scan() returns the number of devices found and lists at most max.
  virtual uint32_t scan(uint32_t vendor_id, uint32_t device_id, WdPciId* ids, PciCardSlot* slots, uint32_t max) = 0;
  virtual WdStatus config_read(const PciCardSlot& slot, uint32_t offset, void* buffer, uint32_t bytes) = 0;
  virtual WdStatus config_write(const PciCardSlot& slot, uint32_t offset, const void* buffer, uint32_t bytes) = 0;
  virtual WdStatus device_info(const PciCardSlot& slot, DeviceInfo* info) = 0;

  // Devices. open() fills the address spaces (window addresses included);
  // the token identifies this opening for close().
  virtual WdStatus device_open(const PciCardSlot& slot, DeviceInfo* info, uint64_t* token) = 0;
  virtual void device_close(uint64_t token) = 0;
  // An opening reaches the device it opened and no other. Its configuration
  // space goes through the opening, not through the slot (the slot may hold
  // another device by now): once the device has left (taken out, or another
  // device put in its slot), the accesses are refused as the accesses of its
  // address spaces are, and reach nothing. device_here() answers WDS_SUCCESS
  // while the device is still there, the same device, and refuses otherwise.
  virtual WdStatus device_config_read(uint64_t token, uint32_t offset, void* buffer, uint32_t bytes) = 0;
  virtual WdStatus device_config_write(uint64_t token, uint32_t offset, const void* buffer, uint32_t bytes) = 0;
  virtual WdStatus device_here(uint64_t token) = 0;

  // Accesses. Ports are I/O spaces; memory addresses are kernel addresses or
  // user-mode window addresses. Widths 1, 2, 4 or 8 bytes. Anything outside
  // the windows of known devices is refused.
  virtual WdStatus port_read(uint64_t port, unsigned width, uint64_t* value) = 0;
  virtual WdStatus port_write(uint64_t port, unsigned width, uint64_t value) = 0;
  virtual WdStatus mem_read(uint64_t address, unsigned width, uint64_t* value) = 0;
  virtual WdStatus mem_write(uint64_t address, unsigned width, uint64_t value) = 0;
  virtual WdStatus mem_block_read(uint64_t address, void* buffer, uint64_t bytes) = 0;
  virtual WdStatus mem_block_write(uint64_t address, const void* buffer, uint64_t bytes) = 0;
  // count 32-bit stores of words[0], words[1], ... to address, address + 4,
  // ... in this order, each one a 32-bit store as mem_write makes it (not a
  // block transfer). The default makes one mem_write per word and stops at
  // the first failure; a backend that can reach the window once for the
  // whole run overrides it.
  virtual WdStatus mem_write32_block(uint64_t address, const uint32_t* words, uint64_t count);
  // True when the user-mode address lies in a window this backend emulates;
  // the window accessors then go through mem_read/mem_write. (The kit's
  // block accessors check a run against the windows of the device whose
  // handle they are given before they ask.)
  virtual bool owns_window(uintptr_t address) = 0;

  // The kit's waits, with the kit's option word.
  virtual void sleep_us(uint32_t microseconds, uint32_t options) = 0;

  // The place of the card's locks. The default names a card on the machine's
  // PCI bus by its location: "pci-DDDD:BB:SS.F" (hexadecimal, as sysfs names
  // the device: "pci-0001:03:00.0" for bus 3 of domain 1).
  virtual CardLockPlace card_lock_place(const PciCardSlot& slot);

  // Interrupts: true while the device of this opening drives its interrupt
  // line. A backend whose devices raise interrupts calls
  // interrupt_lines_changed() after anything that may have changed a line.
  virtual bool interrupt_active(uint64_t /*token*/) { return false; }
  // The kit enables interrupts of an opening before its dispatcher starts (a
  // failure leaves them disabled, with last_error() saying why) and disables
  // them after the dispatcher stopped; it calls neither under its own lock
  // (an enable may wait for another process's opening of the device). After
  // each interrupt_active() that gave true the dispatcher runs the
  // acknowledge commands and then calls interrupt_acknowledged(): a backend
  // that masks a line while it reports it unmasks it there. A disable
  // leaves the line unmasked while another opening of the device, in this
  // process or another, has its interrupts enabled.
  virtual WdStatus interrupt_enable(uint64_t /*token*/) { return WDS_SUCCESS; }
  virtual void interrupt_disable(uint64_t /*token*/) {}
  virtual void interrupt_acknowledged(uint64_t /*token*/) {}

  // DMA buffer locks: describes [buffer, buffer + bytes) page by page (one
  // range when contiguous) with the bus addresses a device of this opening
  // would use. `wide`: addresses above 4 GB are allowed. The default gives
  // every range a made-up bus address in the kit's translation table
  // (dma_memory.h), which the emulated bus masters use; unlock gives back
  // what a lock returned.
  struct DmaPage {
    uint64_t physical = 0;
    uint32_t bytes = 0;
  };
  virtual WdStatus dma_lock(uint64_t token, void* buffer, uint32_t bytes, bool wide, bool contiguous,
                            std::vector<DmaPage>* pages);
  virtual void dma_unlock(const std::vector<DmaPage>& pages);

  // The last error: the text of the last refusal or failure of this backend,
  // or of the kit's call over it ("" when none): which call, which file,
  // right or driver, which argument. Every refusal of the kit and of its
  // backends sets it, through refuse().
  std::string last_error() const;
  // Records `text` as the last error, tells it (tell()) and gives `status`.
  WdStatus refuse(WdStatus status, const std::string& text);

 protected:
  // Says a text that became the last error where this backend says its texts
  // (the Linux backend: on stderr, once per text); called under the last
  // error's lock. The default says nothing.
  virtual void tell(const std::string& /*text*/) {}

 private:
  mutable std::mutex error_mutex_;
  platform::ForkGuard error_fork_guard_{error_mutex_};
  std::string last_error_;
};

// A way of reaching PCI devices, chosen once per process as pciutils chooses
// its access method. The kit's table lists them in the order of the
// automatic choice (builtin_methods()).
struct BackendMethod {
  const char* name;  // as MRZ_PCI_BACKEND names it
  const char* help;  // one line
  // True when the method applies without being named.
  bool (*detect)();
  // Makes the backend. nullptr with *error empty means "no backend" (the
  // method none); nullptr with *error set, a failure.
  std::shared_ptr<Backend> (*create)(std::string* error);
};

// The kit's methods: the emulated bus (when MRZ_EMU_BUS or MRZ_EMU_STATE is
// set), the kernel's PCI device tree (when it is there), none.
std::span<const BackendMethod> builtin_methods();

struct BackendChoice {
  std::shared_ptr<Backend> backend;  // nullptr: none
  std::string method;                // the method chosen ("" after an error)
  std::string error;                 // why no backend was made ("" on success)
};
// Chooses from `methods`: the one `named` names (an unknown name or a method
// that cannot start is an error, never a fall-back), or with no name (nullptr
// or "") the first whose detect() is true. The environment variable
// MRZ_PCI_BACKEND gives `named` in the kit.
BackendChoice choose_backend(std::span<const BackendMethod> methods, const char* named);

// The kit's own choice, made on its first use: the method it chose and the
// error it reported on stderr ("" when none).
void note_backend_choice(const BackendChoice& choice);
std::string chosen_method();
std::string backend_choice_error();

// Interrupt lines. The kit's interrupt dispatchers sleep until a backend
// reports that some line may have changed; each then asks for its own line.
// Per process: a change made by another process wakes nobody here.
void interrupt_lines_changed();
// The number of reports so far.
uint64_t interrupt_lines_generation();
// Waits until the number of reports differs from `seen` or stop() is true
// (stop is evaluated under the wait's lock; wake_interrupt_waiters() makes
// waiters evaluate it again).
void wait_interrupt_lines(uint64_t seen, bool (*stop)(void*), void* stop_data);
void wake_interrupt_waiters();

// Functions called by install_backend() before the backend changes (the kit
// stops its dispatchers there). At most a few; registered once.
void on_backend_change(void (*hook)());

// The installed backend as a shared owner (nullptr for "none"): threads that
// outlive a call hold the backend with it.
std::shared_ptr<Backend> current_backend_shared();

// The backend that has no driver: counts are 0, opens fail.
Backend& none_backend();

// Installs a backend for the whole process (nullptr: back to "none"). The
// kit keeps its own handles; installing another backend invalidates them.
void install_backend(std::shared_ptr<Backend> backend);
// The installed backend, "none" when nothing is installed.
Backend& current_backend();
// Counts installations: handles made under an earlier backend are stale.
uint64_t backend_epoch();
// True once a backend was installed (the kit consults the environment on its
// first use only when nothing was installed before).
bool backend_installed();

// Serves one driver request on a backend: validates the code against the
// driver's request set, the record size and every pointer and address, then
// reads and writes the record in place. Any failure leaves the record as it
// was.
WdStatus serve_request(Backend& backend, uint32_t code, void* record, uint32_t record_size);

}  // namespace platform::kit

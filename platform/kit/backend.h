// Backends of the kit layer: what actually answers the kit's calls and the
// driver requests. The kit (kit.h, built per kernel-address width) turns its
// C calls into calls of the installed backend; the backend interface itself
// does not depend on the width.
//
// Backends: "none" (the default: no driver, nothing found, every open fails)
// and the emulated PCI bus (emulator/bus). A backend over the real bus (sysfs
// resource files) fits behind the same interface.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/kit/records.h"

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
  virtual uint32_t scan(uint32_t vendor_id, uint32_t device_id, WdPciId* ids, PciCardSlot* slots,
                        uint32_t max) = 0;
  virtual WdStatus config_read(const PciCardSlot& slot, uint32_t offset, void* buffer, uint32_t bytes) = 0;
  virtual WdStatus config_write(const PciCardSlot& slot, uint32_t offset, const void* buffer,
                                uint32_t bytes) = 0;
  virtual WdStatus device_info(const PciCardSlot& slot, DeviceInfo* info) = 0;

  // Devices. open() fills the address spaces (window addresses included);
  // the token identifies this opening for close().
  virtual WdStatus device_open(const PciCardSlot& slot, DeviceInfo* info, uint64_t* token) = 0;
  virtual void device_close(uint64_t token) = 0;

  // Accesses. Ports are I/O spaces; memory addresses are kernel addresses or
  // user-mode window addresses. Widths 1, 2, 4 or 8 bytes. Anything outside
  // the windows of known devices is refused.
  virtual WdStatus port_read(uint64_t port, unsigned width, uint64_t* value) = 0;
  virtual WdStatus port_write(uint64_t port, unsigned width, uint64_t value) = 0;
  virtual WdStatus mem_read(uint64_t address, unsigned width, uint64_t* value) = 0;
  virtual WdStatus mem_write(uint64_t address, unsigned width, uint64_t value) = 0;
  virtual WdStatus mem_block_read(uint64_t address, void* buffer, uint64_t bytes) = 0;
  virtual WdStatus mem_block_write(uint64_t address, const void* buffer, uint64_t bytes) = 0;
  // True when the user-mode address lies in a window this backend emulates;
  // the window accessors then go through mem_read/mem_write.
  virtual bool owns_window(uintptr_t address) = 0;

  // The kit's waits, with the kit's option word.
  virtual void sleep_us(uint32_t microseconds, uint32_t options) = 0;

  // The place of the card's locks. The default names a card on the machine's
  // PCI bus by its location: "pci-0000:BB:SS.F" (hexadecimal, as sysfs does).
  virtual CardLockPlace card_lock_place(const PciCardSlot& slot);

  // Interrupts: true while the device of this opening drives its interrupt
  // line. A backend whose devices raise interrupts calls
  // interrupt_lines_changed() after anything that may have changed a line.
  virtual bool interrupt_active(uint64_t /*token*/) { return false; }
};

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

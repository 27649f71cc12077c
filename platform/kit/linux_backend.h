// The kit's backend over the Linux kernel's own PCI interfaces, in place of
// the kit's kernel driver: the PCI device tree in sysfs (pci_tree.h) for the
// scan, the identity and the configuration space; the BARs' resource files
// for the address spaces (memory BARs mapped shared, I/O BARs read and
// written with exactly the access width); UIO (uio_pci_generic) for
// interrupts, which the backend masks and unmasks where the node cannot
// through the byte of the PCI command register that holds Interrupt Disable
// (offset 5), leaving the enables in the other byte to their other writers.
// Several openings of a device, of this process or others, may take its
// interrupts at once; a disable masks the interrupt again only at the last
// of them (each holds a shared flock on the UIO node while its interrupts
// are enabled, which the kernel drops however the process ends).
//
// Safety first: the port and memory calls and the driver's requests reach
// only the windows of devices this process opened, each access inside one
// window and with its own width (the kit's block accessors of mapped windows,
// WdWindowWrite32Block and WdWindowCopyIn/Out, check each run once against
// the windows of the device whose handle they are given), each refusal with
// its text in last_error(). An opening reaches the device it opened and no
// other: its BARs' files and its config file are opened with it, and once
// the device has left (also when another device came into its slot) the
// kernel answers them ENODEV, which the opening's accesses report as the
// device gone; none of them goes through the path again.
// The single-word window accessors (WdWindowRead16/32, WdWindowWrite16/32)
// are plain loads and stores at the address given: they are kept inside a
// window by their callers, which form every address as a window's base plus
// an offset inside it. A device that another kernel driver owns is not
// opened. Every refusal and failure comes back as a status, with a text in
// the backend's last error (Backend::last_error(), and once per text on
// stderr) that names the file, the right or the driver concerned, or the
// argument refused (a width that no access of its kind has, no buffer, a
// slot that is no PCI address); the kit's own refusals of calls over this
// backend set the same last error.
//
// Kernel addresses are the user-mode addresses of the mappings (a memory
// window) or the port bases (an I/O window); an opening whose addresses do
// not fit the client's width is refused. DMA into host memory is not offered:
// it needs an IOMMU mapping (vfio-pci), so buffer locks are refused.
#pragma once

#include <memory>
#include <string>

#include "platform/kit/backend.h"

namespace platform::kit {

struct LinuxPciOptions {
  std::string devices = "/sys/bus/pci/devices";            // the PCI device tree
  std::string dev = "/dev";                                // where the uioN nodes are
  std::string lockdown = "/sys/kernel/security/lockdown";  // the kernel's lockdown state
  bool quiet = false;                                      // no texts on stderr
};

// True when the kernel's PCI device tree is there.
bool linux_pci_tree_present(const std::string& devices = LinuxPciOptions{}.devices);

// The kit's method "linux": applies when the PCI device tree is there.
const BackendMethod& linux_backend_method();

class LinuxBackend final : public Backend {
 public:
  explicit LinuxBackend(LinuxPciOptions options = {});
  // Closes what is still open: interrupts stopped, windows unmapped, devices
  // left enabled or not as they were found.
  ~LinuxBackend() override;
  LinuxBackend(const LinuxBackend&) = delete;
  LinuxBackend& operator=(const LinuxBackend&) = delete;

  const char* name() const override { return "Linux PCI"; }
  bool driver_present() override { return true; }
  void set_client_width(unsigned bits) override;
  uint32_t driver_version() override;
  unsigned request_width() override;
  void note_request(uint32_t) override {}

  uint32_t scan(uint32_t vendor_id, uint32_t device_id, WdPciId* ids, PciCardSlot* slots, uint32_t max) override;
  WdStatus config_read(const PciCardSlot& slot, uint32_t offset, void* buffer, uint32_t bytes) override;
  WdStatus config_write(const PciCardSlot& slot, uint32_t offset, const void* buffer, uint32_t bytes) override;
  WdStatus device_info(const PciCardSlot& slot, DeviceInfo* info) override;
  WdStatus device_open(const PciCardSlot& slot, DeviceInfo* info, uint64_t* token) override;
  void device_close(uint64_t token) override;
  // Through the config file the opening keeps (see Opening).
  WdStatus device_config_read(uint64_t token, uint32_t offset, void* buffer, uint32_t bytes) override;
  WdStatus device_config_write(uint64_t token, uint32_t offset, const void* buffer, uint32_t bytes) override;
  WdStatus device_here(uint64_t token) override;

  WdStatus port_read(uint64_t port, unsigned width, uint64_t* value) override;
  WdStatus port_write(uint64_t port, unsigned width, uint64_t value) override;
  WdStatus mem_read(uint64_t address, unsigned width, uint64_t* value) override;
  WdStatus mem_write(uint64_t address, unsigned width, uint64_t value) override;
  WdStatus mem_block_read(uint64_t address, void* buffer, uint64_t bytes) override;
  WdStatus mem_block_write(uint64_t address, const void* buffer, uint64_t bytes) override;
  // The windows are real mappings: the kit's window accessors load and store
  // themselves.
  bool owns_window(uintptr_t) override { return false; }
  void sleep_us(uint32_t microseconds, uint32_t options) override;

  bool interrupt_active(uint64_t token) override;
  WdStatus interrupt_enable(uint64_t token) override;
  void interrupt_disable(uint64_t token) override;
  void interrupt_acknowledged(uint64_t token) override;

  WdStatus dma_lock(uint64_t token, void* buffer, uint32_t bytes, bool wide, bool contiguous,
                    std::vector<DmaPage>* pages) override;
  void dma_unlock(const std::vector<DmaPage>&) override {}

  struct Impl;

 protected:
  // Says each text once on stderr ("mrz PCI access: ..."), unless quiet.
  void tell(const std::string& text) override;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::kit

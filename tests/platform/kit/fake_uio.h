// A device bound to uio_pci_generic as the kernel shows it, served through
// FUSE (libfuse3) by a thread of the test:
// - the UIO node (/dev/uioN): poll tells when the interrupt count moved
//   since the last read through that open of the node, a read gives the
//   count (4 bytes), and a write is refused with ENOSYS, as the kernel
//   refuses it for a UIO driver without an irqcontrol hook. As in the
//   kernel, each open of the node has its own count read and its own poll,
//   so several openings each get every interrupt. For a device the kernel
//   assigned no interrupt line, reads and writes answer EIO and poll an
//   error, as the kernel's do;
// - the device's config file (256 bytes): reads and writes at any offset,
//   each write recorded with its offset and width. The interrupt handler
//   masks the device's interrupt by setting the Interrupt Disable bit (bit
//   10) of the command register as it delivers; an interrupt raised while
//   the bit is set waits until it is cleared.
//
// bind() puts both into a FakePciTree: the device's config becomes a link to
// the served file (with the bytes it held), /dev/uioN a link to the node,
// and the device gets its uio/uioN entry.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/platform/kit/fake_pci_tree.h"

namespace kittest {

class FakeUioDevice {
 public:
  // nullptr, with the reason in *why, where FUSE is not available.
  // `interrupt_line` false: the kernel assigned the device none.
  static std::unique_ptr<FakeUioDevice> bind(FakePciTree& tree, const std::string& device, unsigned number,
                                             std::string* why, bool interrupt_line = true);
  ~FakeUioDevice();
  FakeUioDevice(const FakeUioDevice&) = delete;
  FakeUioDevice& operator=(const FakeUioDevice&) = delete;

  // The device raises its interrupt: delivered at once when unmasked (and
  // then masked), else when the bit is cleared.
  void raise();
  // The Interrupt Disable bit of the command register.
  bool masked() const;
  // The command register as a whole; set as setpci writes it (not
  // recorded among the writes to config).
  uint16_t command() const;
  void set_command(uint16_t value);
  // From now on config opens for reading only (EACCES otherwise), as for a
  // user the udev rule gives no write access to it.
  void deny_config_writes();

  // The writes to config so far, in order.
  struct ConfigWrite {
    uint32_t offset;
    uint32_t bytes;
    bool operator==(const ConfigWrite&) const = default;
    friend void PrintTo(const ConfigWrite& w, std::ostream* os) { *os << w.bytes << " bytes at " << w.offset; }
  };
  std::vector<ConfigWrite> config_writes() const;
  // Another writer of the command register (uio_pci_generic's release,
  // setpci): right after the next read of config that covers the command
  // register, Bus Master (bit 2) is cleared, as if that writer came between
  // the reader's read and its write.
  void clear_bus_master_after_next_command_read();

  struct Server;

 private:
  explicit FakeUioDevice(std::unique_ptr<Server> server);
  std::unique_ptr<Server> server_;
};

}  // namespace kittest

// The kernel's PCI device tree (/sys/bus/pci/devices): one directory per
// function, named domain:bus:device.function in hexadecimal, holding the
// identity files (vendor, device, subsystem_vendor, subsystem_device, class,
// irq: text), the configuration space (config), the resource table
// (resource: one "start end flags" line per BAR, then the ROM and the bridge
// windows) and a file per assigned BAR (resourceN).
//
// Readers of that tree for the Linux backend; they take the tree's root, so
// that a tree of ordinary files in a temporary folder stands in for the
// kernel's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kit/records.h"

namespace platform::kit::pci {

struct Address {
  uint32_t domain = 0;
  uint32_t bus = 0;
  uint32_t device = 0;
  uint32_t function = 0;
  auto operator<=>(const Address&) const = default;
};

// "0000:03:00.0" (domain of four hex digits or more, bus two, device two,
// function one). False for anything else.
bool parse_name(std::string_view name, Address* address);
std::string name_of(const Address& address);

// The slot record has no domain field: the bus field carries the domain in
// its bits 8 to 31 above the bus number (bits 0 to 7). A device of domain 0
// keeps its plain bus number; domains above 0xFFFFFF cannot be named and are
// left out of the scan.
constexpr uint32_t kMaxDomain = 0xFFFFFF;
PciCardSlot slot_of(const Address& address);
// False when the slot names no possible address (device above 31, function
// above 7).
bool address_of(const PciCardSlot& slot, Address* address);

// A number file of the tree: "0x11e3\n", "10\n". False when the text is not
// one number (hexadecimal with 0x, else decimal) with an optional newline.
bool parse_number(std::string_view text, uint64_t* value);

// Flags of the resource table, as the kernel writes them.
constexpr uint64_t kResourceIo = 0x100;
constexpr uint64_t kResourceMem = 0x200;
constexpr uint64_t kResourceMem64 = 0x100000;
// A BAR the kernel could not place (or that firmware left at an invalid
// address) keeps its size with start 0 and this flag; its resourceN file is
// still there and reaches the addresses from 0 on (port 0x8 is the legacy
// DMA controller).
constexpr uint64_t kResourceDisabled = 0x10000000;
constexpr uint64_t kResourceUnset = 0x20000000;

struct Resource {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t flags = 0;
  // True for a BAR that decodes addresses of its own: a start above 0, an
  // end not below it, and neither the unset nor the disabled flag. Anything
  // else is no BAR, whatever its resource file.
  bool assigned() const { return start != 0 && end >= start && (flags & (kResourceUnset | kResourceDisabled)) == 0; }
  // Bytes; 0 for what is no BAR (unassigned, empty, the upper half of a
  // 64-bit BAR).
  uint64_t size() const { return assigned() ? end - start + 1 : 0; }
  // Bytes of a BAR that the kernel could not place: a memory or I/O line
  // that is not assigned() keeps its size (from 0 to its end); 0 for
  // anything else.
  uint64_t unplaced_size() const { return !assigned() && (io() || memory()) && end > start ? end - start + 1 : 0; }
  bool io() const { return (flags & kResourceIo) != 0; }
  bool memory() const { return (flags & kResourceMem) != 0; }
};

// The lines of the resource table in order (BAR 0 first). False when a line
// is not three numbers.
bool parse_resources(std::string_view text, std::vector<Resource>* resources);

struct Entry {
  Address address;
  uint32_t vendor_id = 0;
  uint32_t device_id = 0;
};

// The devices under `root`, ordered by domain, bus, device and function.
// Entries whose name or identity files cannot be read are left out (a
// device removed while the tree is read).
std::vector<Entry> list_devices(const std::string& root);

// Reads a whole small file; false (and errno set) when it cannot be read.
bool read_text(const std::string& path, std::string* text);

}  // namespace platform::kit::pci

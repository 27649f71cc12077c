/*
 * Parses the names and text files of the kernel's PCI device tree and lists the devices under a
 * root. list_devices keeps each directory entry that parse_name accepts and whose vendor and
 * device files read_text loads and parse_number accepts, then sorts the result by address. slot_of
 * and address_of convert between an Address and the slot record by packing the domain above the
 * bus number. parse_resources turns the resource table into start, end and flags triples, one per
 * line.
 */
#include "platform/kit/pci_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace platform::kit::pci {
namespace {

// Returns -1 for anything that is not a hex digit; every caller treats that as a rejection.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly the hex digits of `text` (1 to `max_digits` of them).
bool parse_hex(std::string_view text, size_t max_digits, uint64_t* value) {
  // The length is checked before any digit is added, so at most 16 digits reach v and a 64-bit
  // value cannot overflow.
  if (text.empty() || text.size() > max_digits) return false;
  uint64_t v = 0;
  for (char c : text) {
    const int d = hex_digit(c);
    if (d < 0) return false;
    v = v * 16 + static_cast<uint64_t>(d);
  }
  *value = v;
  return true;
}

bool parse_decimal(std::string_view text, uint64_t* value) {
  // Nineteen decimal digits stay below 2^64, so v cannot wrap. A twenty-digit text is rejected
  // even when its value would fit.
  if (text.empty() || text.size() > 19) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *value = v;
  return true;
}

}  // namespace

bool parse_name(std::string_view name, Address* address) {
  // domain:bus:device.function
  const size_t c1 = name.find(':');
  if (c1 == std::string_view::npos) return false;
  const size_t c2 = name.find(':', c1 + 1);
  if (c2 == std::string_view::npos) return false;
  const size_t dot = name.find('.', c2 + 1);
  if (dot == std::string_view::npos) return false;
  uint64_t domain = 0, bus = 0, device = 0, function = 0;
  // A domain needs at least four digits and may have up to eight. For example, "0000:03:00.0"
  // gives c1 = 4, c2 = 7 and dot = 10, which yields domain 0, bus 3, device 0 and function 0.
  if (c1 < 4 || !parse_hex(name.substr(0, c1), 8, &domain)) return false;
  if (c2 - c1 - 1 != 2 || !parse_hex(name.substr(c1 + 1, c2 - c1 - 1), 2, &bus)) return false;
  if (dot - c2 - 1 != 2 || !parse_hex(name.substr(c2 + 1, dot - c2 - 1), 2, &device)) return false;
  if (name.size() - dot - 1 != 1 || !parse_hex(name.substr(dot + 1), 1, &function)) return false;
  // Two hex digits can reach 0xFF, but a device number has 5 bits and a function number has 3.
  if (device > 31 || function > 7) return false;
  *address = Address{static_cast<uint32_t>(domain), static_cast<uint32_t>(bus), static_cast<uint32_t>(device),
                     static_cast<uint32_t>(function)};
  return true;
}

std::string name_of(const Address& a) {
  char text[32];
  // %04x pads short domains and prints longer ones whole, so parse_name accepts every name this
  // writes for domains up to eight digits.
  std::snprintf(text, sizeof text, "%04x:%02x:%02x.%x", a.domain, a.bus, a.device, a.function);
  return text;
}

// For example, domain 1 with bus 3 gives a bus field of 0x103. Domain bits above 0xFFFFFF would be
// shifted out, which is why list_devices skips those domains.
PciCardSlot slot_of(const Address& a) { return PciCardSlot{(a.domain << 8) | a.bus, a.device, a.function}; }

bool address_of(const PciCardSlot& slot, Address* address) {
  // The bus field is not checked, because any 32-bit value splits into a domain and a bus.
  if (slot.slot > 31 || slot.function > 7) return false;
  *address = Address{slot.bus >> 8, slot.bus & 0xFFu, slot.slot, slot.function};
  return true;
}

bool parse_number(std::string_view text, uint64_t* value) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  // A bare "0x" has only two characters, so it falls through to the decimal parser and fails
  // there.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    return parse_hex(text.substr(2), 16, value);
  }
  return parse_decimal(text, value);
}

bool parse_resources(std::string_view text, std::vector<Resource>* resources) {
  resources->clear();
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline is still parsed.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.empty()) continue;
    uint64_t v[3];
    // Each number may be preceded by any run of spaces. For example, "0xfe000000 0xfe0fffff
    // 0x40200" gives start 0xfe000000, end 0xfe0fffff and flags 0x40200.
    for (int i = 0; i < 3; ++i) {
      while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
      const size_t gap = line.find(' ');
      if (!parse_number(line.substr(0, gap), &v[i])) return false;
      // The space at gap is kept here; the skip at the top of the next round removes it.
      line = gap == std::string_view::npos ? std::string_view{} : line.substr(gap);
    }
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (!line.empty()) return false;
    resources->push_back(Resource{v[0], v[1], v[2]});
  }
  return true;
}

bool read_text(const std::string& path, std::string* text) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  text->clear();
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved because close may overwrite it, and callers rely on it after a false
      // result.
      const int saved = errno;
      close(fd);
      errno = saved;
      return false;
    }
    if (n == 0) break;
    text->append(buffer, static_cast<size_t>(n));
    // Past 1 MiB the loop stops and returns true with the text cut short.
    if (text->size() > (1u << 20)) break;  // no file of the tree is this long
  }
  close(fd);
  return true;
}

std::vector<Entry> list_devices(const std::string& root) {
  std::vector<Entry> entries;
  DIR* dir = opendir(root.c_str());
  if (dir == nullptr) return entries;
  // "." and ".." fail parse_name like any other foreign name and are skipped.
  while (const dirent* e = readdir(dir)) {
    Entry entry;
    if (!parse_name(e->d_name, &entry.address) || entry.address.domain > kMaxDomain) continue;
    const std::string path = root + "/" + e->d_name;
    std::string text;
    uint64_t vendor = 0, device = 0;
    // The same text string is reused, since read_text clears it first. A device whose files vanish
    // between readdir and the read is simply left out.
    if (!read_text(path + "/vendor", &text) || !parse_number(text, &vendor) || vendor > 0xFFFF) continue;
    if (!read_text(path + "/device", &text) || !parse_number(text, &device) || device > 0xFFFF) continue;
    entry.vendor_id = static_cast<uint32_t>(vendor);
    entry.device_id = static_cast<uint32_t>(device);
    entries.push_back(entry);
  }
  closedir(dir);
  // readdir returns entries in no set order. The defaulted <=> compares domain, bus, device and
  // function in member order.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.address < b.address; });
  return entries;
}

}  // namespace platform::kit::pci

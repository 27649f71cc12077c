// A PCI device tree of ordinary files in a temporary folder, laid out as the
// kernel's (/sys/bus/pci/devices): one directory per function with its
// identity files, config, resource and a resourceN file per BAR, plus a /dev
// folder and a lockdown file. The Linux backend takes its root instead of the
// kernel's.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/kit/linux_backend.h"
#include "platform/kit/pci_tree.h"

namespace kittest {

constexpr uint64_t kIoFlags = 0x40101;
constexpr uint64_t kMemFlags = 0x40200;
constexpr uint64_t kMem64Flags = 0x140204;

struct FakeBar {
  uint64_t start = 0;
  uint64_t size = 0;  // 0: an empty line
  uint64_t flags = 0;
  bool file = true;  // a resourceN file next to the table
};

struct FakeDevice {
  std::string name = "0000:01:00.0";
  uint16_t vendor = 0x11E3;
  uint16_t device = 0x001B;
  std::vector<FakeBar> bars;
  std::string driver;  // "" unbound
  uint32_t irq = 11;
  uint32_t enable = 1;
  size_t config_bytes = 256;  // 64: what an unprivileged reader of the kernel's tree gets
};

inline FakeBar io_bar(uint64_t port, uint64_t size) { return FakeBar{port, size, kIoFlags, true}; }
inline FakeBar mem_bar(uint64_t address, uint64_t size) { return FakeBar{address, size, kMemFlags, true}; }

class FakePciTree {
 public:
  FakePciTree() {
    char pattern[] = "/tmp/mrz_fake_pci_XXXXXX";
    const char* made = mkdtemp(pattern);
    EXPECT_NE(made, nullptr);
    base_ = made != nullptr ? made : "/tmp";
    std::filesystem::create_directories(devices());
    std::filesystem::create_directories(dev());
    write(lockdown(), "[none] integrity confidentiality\n");
  }
  ~FakePciTree() {
    std::error_code ignored;
    std::filesystem::remove_all(base_, ignored);
  }
  FakePciTree(const FakePciTree&) = delete;
  FakePciTree& operator=(const FakePciTree&) = delete;

  std::string devices() const { return base_ + "/devices"; }
  std::string dev() const { return base_ + "/dev"; }
  std::string lockdown() const { return base_ + "/lockdown"; }
  std::string dir(const std::string& name) const { return devices() + "/" + name; }

  platform::kit::LinuxPciOptions options() const { return {devices(), dev(), lockdown(), true}; }

  // The device's directory with its files; configuration space: identity,
  // command (decoding on), class, the BARs as the firmware assigned them,
  // the subsystem dword and the interrupt line; the resource files zeroed
  // (sparse) at the BAR's size.
  void add(const FakeDevice& d) {
    const std::string path = dir(d.name);
    std::filesystem::create_directories(path);
    write(path + "/vendor", hex(d.vendor, 4));
    write(path + "/device", hex(d.device, 4));
    write(path + "/subsystem_vendor", hex(0x11E3, 4));
    write(path + "/subsystem_device", hex(0x1211, 4));
    write(path + "/class", "0x118000\n");
    write(path + "/irq", std::to_string(d.irq) + "\n");
    write(path + "/enable", std::to_string(d.enable) + "\n");
    std::array<uint8_t, 256> config{};
    put(config, 0x00, d.vendor, 2);
    put(config, 0x02, d.device, 2);
    put(config, 0x04, 0x0003, 2);
    put(config, 0x08, 0x11800001, 4);
    put(config, 0x2C, 0x121111E3, 4);
    config[0x3C] = static_cast<uint8_t>(d.irq);
    config[0x3D] = 1;
    std::string table;
    for (size_t i = 0; i < 6; ++i) {
      const FakeBar b = i < d.bars.size() ? d.bars[i] : FakeBar{};
      const bool used = b.size != 0;
      if (used) {
        table += line(b.start, b.start + b.size - 1, b.flags);
      } else if (b.flags != 0) {
        table += line(b.start, b.start - 1, b.flags);  // decoded, but of no size
      } else {
        table += line(0, 0, 0);
      }
      if (used) put(config, 0x10 + 4 * i, static_cast<uint32_t>(b.start) | ((b.flags & 0x100) != 0 ? 1u : 0u), 4);
      if (used && b.file) {
        const std::string file = path + "/resource" + std::to_string(i);
        write(file, "");
        EXPECT_EQ(truncate(file.c_str(), static_cast<off_t>(b.size)), 0);
      }
    }
    table += line(0, 0, 0);  // expansion ROM
    write(path + "/resource", table);
    write(path + "/config", std::string(reinterpret_cast<const char*>(config.data()), d.config_bytes));
    if (!d.driver.empty()) {
      std::filesystem::create_directories(base_ + "/drivers/" + d.driver);
      std::filesystem::create_directory_symlink(base_ + "/drivers/" + d.driver, path + "/driver");
    }
  }

  std::string read(const std::string& file, size_t offset, size_t bytes) const {
    std::ifstream in(file, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string out(bytes, '\0');
    in.read(out.data(), static_cast<std::streamsize>(bytes));
    out.resize(static_cast<size_t>(in.gcount()));
    return out;
  }
  uint64_t read_le(const std::string& file, size_t offset, size_t bytes) const {
    const std::string b = read(file, offset, bytes);
    uint64_t v = 0;
    for (size_t i = b.size(); i-- > 0;) v = v << 8 | static_cast<uint8_t>(b[i]);
    return v;
  }
  void write_at(const std::string& file, size_t offset, const std::string& bytes) const {
    std::fstream io(file, std::ios::binary | std::ios::in | std::ios::out);
    io.seekp(static_cast<std::streamoff>(offset));
    io.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  static void write(const std::string& file, const std::string& text) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  }

 private:
  static std::string hex(uint32_t v, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*x\n", digits, v);
    return text;
  }
  static std::string line(uint64_t start, uint64_t end, uint64_t flags) {
    char text[80];
    std::snprintf(text, sizeof text, "0x%016llx 0x%016llx 0x%016llx\n", static_cast<unsigned long long>(start),
                  static_cast<unsigned long long>(end), static_cast<unsigned long long>(flags));
    return text;
  }
  static void put(std::array<uint8_t, 256>& c, size_t at, uint32_t v, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) c[at + i] = static_cast<uint8_t>(v >> (8 * i));
  }

  std::string base_;
};

}  // namespace kittest

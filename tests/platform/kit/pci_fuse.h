// The cards of an emulated bus served as a PCI device tree through FUSE, so
// that the Linux backend reaches them through the kernel's file interface
// as it reaches real cards through sysfs: per card a directory
// 0000:bb:dd.f with vendor, device, subsystem_vendor, subsystem_device,
// class, irq, enable (a count the writes of "1" and "0" move), config
// (answered by the bus), resource (the table of the card's BARs) and a
// resourceN per BAR. An I/O BAR's file is read and written by the card model
// (exactly 1, 2 or 4 bytes, as the kernel does); a memory BAR's file is a
// link to an ordinary file beside the tree, which the backend maps shared.
//
// The server is a thread of the test process. Where the process may, it
// mounts in a mount namespace of its own, so that the mount ends with the
// process whatever happens; otherwise it asks fusermount3 to unmount when
// the server goes away. The destructor unmounts (lazily) in every case.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "emulator/bus/bus.h"

struct fuse;

namespace kittest {

struct FuseAccess {
  size_t card;
  uint32_t bar;
  uint64_t offset;
  uint32_t bytes;
  bool write;
};

class FusePciTree {
 public:
  // Serves the bus's cards at a new folder. nullptr, with the reason in *why,
  // where FUSE is not available (no /dev/fuse, no right to mount).
  static std::unique_ptr<FusePciTree> mount(std::shared_ptr<emu::Bus> bus, std::string* why);
  ~FusePciTree();
  FusePciTree(const FusePciTree&) = delete;
  FusePciTree& operator=(const FusePciTree&) = delete;

  // The device tree (the backend's root) and a lockdown file beside it.
  std::string root() const;
  std::string lockdown() const;
  // The ordinary file behind a memory BAR.
  std::string memory_file(size_t card, uint32_t bar) const;

  // The card leaves the tree: its directory goes, its open files answer
  // ENODEV.
  void remove_card(size_t card);
  // A card that left (or was taken out before the tree was used) comes back
  // at its own place, with files the kernel makes anew.
  void insert_card(size_t card);
  // Card `by` (out of the tree) takes the place of `card`, which leaves:
  // the directory of that place now shows `by` (its configuration space,
  // its BARs), and the files `card` had open answer ENODEV.
  void replace_card(size_t card, size_t by);
  // The kernel's lockdown from now on, as the kernel keeps it: writes of the
  // I/O BARs' files and of config, and the mapping of a memory BAR, are
  // refused with EPERM; reads of the I/O BARs and of config still work. (A
  // memory BAR's file then leads to a sealed memory file, whose shared
  // writable mapping the kernel refuses with EPERM.)
  void lock_down();
  // Faults of one card's files, as the kernel shows them:
  // the card bound to another kernel driver (its "driver" link names it);
  void bind_driver(size_t card, const std::string& driver);
  // every open of its BAR files refused with EACCES, as for a user without
  // the right (whoever opens them, root too);
  void refuse_bars(size_t card);
  // writes of its enable file refused with EACCES, as for a user without
  // CAP_SYS_ADMIN;
  void refuse_enable(size_t card);
  // a BAR the kernel could not place: its resource line keeps the size from
  // address 0 on, flagged unset.
  void unplace_bar(size_t card, uint32_t bar);
  // The accesses of the I/O BARs' files so far.
  std::vector<FuseAccess> accesses() const;
  // The enable count of a card.
  uint32_t enable_count(size_t card) const;

  struct Server;

 private:
  explicit FusePciTree(std::unique_ptr<Server> server);
  std::unique_ptr<Server> server_;
};

}  // namespace kittest

// A library test whose cards are either on the emulated bus (`start`) or
// served as a PCI device tree through the Linux backend (`serve`), with the
// cards' lock files in a directory of the test's own: the served cards sit at
// the same PCI places in every test process.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/kit/backend.h"
#include "platform/kit/linux_backend.h"
#include "tests/platform/kit/pci_fuse.h"
#include "tests/scanner/lifecycle_fixture.h"

namespace kittest {

class ServedCards : public mrz_test::LibraryLifecycle {
 protected:
  void SetUp() override {
    mrz_test::LibraryLifecycle::SetUp();
    char dir[] = "/tmp/mrz_served_cards_locks_XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    locks_ = dir;
  }
  void TearDown() override {
    mrz_test::LibraryLifecycle::TearDown();
    platform::kit::install_backend(nullptr);
    tree_.reset();  // unmounts
    served_.reset();
    ::unsetenv("MRZ_LOCK_DIR");
    std::filesystem::remove_all(locks_);
  }

  // Registers as ports: through the Linux backend a memory BAR is an
  // ordinary file, ports reach the card model.
  static emu::CardSpec port_card(uint32_t serial) {
    emu::CardSpec c = mrz_test::card_with_serial(serial);
    c.options.reg_window = emu::RegWindowKind::Io;
    return c;
  }

  // Serves `cards` as a PCI device tree; false (with the reason) when that
  // cannot be done here. The backend comes with `use_tree`, once the test
  // has changed the tree as it wants.
  bool serve(const std::vector<emu::CardSpec>& cards, std::string* why) {
    ::setenv("MRZ_LOCK_DIR", locks_.c_str(), 1);
    emu::BusSpec spec;
    spec.cards = cards;
    served_ = emu::Bus::create(spec, why);
    if (!served_) return false;
    tree_ = FusePciTree::mount(served_, why);
    return tree_ != nullptr;
  }
  void use_tree(bool quiet) {
    platform::kit::install_backend(std::make_shared<platform::kit::LinuxBackend>(
        platform::kit::LinuxPciOptions{tree_->root(), tree_->root() + "/no-dev", tree_->lockdown(), quiet}));
  }

  emu::Bus& cards() { return served_ ? *served_ : *bus_; }
  bool in_use(std::size_t card) { return mrz_test::probe_card(cards(), card, emu::mrz400_in_use); }
  bool running(std::size_t card) { return mrz_test::probe_card(cards(), card, emu::mrz400_running); }

  std::shared_ptr<emu::Bus> served_;
  std::unique_ptr<FusePciTree> tree_;
  std::string locks_;
};

}  // namespace kittest

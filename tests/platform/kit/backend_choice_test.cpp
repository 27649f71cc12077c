// The choice of the PCI access method from a table of methods, as the kit
// makes it on its first use.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "emulator/bus/environment.h"
#include "platform/kit/backend.h"
#include "platform/kit/linux_backend.h"

namespace {

using platform::kit::Backend;
using platform::kit::BackendMethod;
using platform::kit::choose_backend;

// A backend that only has a name.
class Named final : public Backend {
 public:
  explicit Named(const char* name) : name_(name) {}
  const char* name() const override { return name_; }
  bool driver_present() override { return true; }
  void set_client_width(unsigned) override {}
  uint32_t driver_version() override { return 1; }
  unsigned request_width() override { return 64; }
  void note_request(uint32_t) override {}
  uint32_t scan(uint32_t, uint32_t, WdPciId*, PciCardSlot*, uint32_t) override { return 0; }
  WdStatus config_read(const PciCardSlot&, uint32_t, void*, uint32_t) override { return WDS_FAILED; }
  WdStatus config_write(const PciCardSlot&, uint32_t, const void*, uint32_t) override { return WDS_FAILED; }
  WdStatus device_info(const PciCardSlot&, platform::kit::DeviceInfo*) override { return WDS_FAILED; }
  WdStatus device_open(const PciCardSlot&, platform::kit::DeviceInfo*, uint64_t*) override { return WDS_FAILED; }
  void device_close(uint64_t) override {}
  WdStatus port_read(uint64_t, unsigned, uint64_t*) override { return WDS_FAILED; }
  WdStatus port_write(uint64_t, unsigned, uint64_t) override { return WDS_FAILED; }
  WdStatus mem_read(uint64_t, unsigned, uint64_t*) override { return WDS_FAILED; }
  WdStatus mem_write(uint64_t, unsigned, uint64_t) override { return WDS_FAILED; }
  WdStatus mem_block_read(uint64_t, void*, uint64_t) override { return WDS_FAILED; }
  WdStatus mem_block_write(uint64_t, const void*, uint64_t) override { return WDS_FAILED; }
  bool owns_window(uintptr_t) override { return false; }
  void sleep_us(uint32_t, uint32_t) override {}

 private:
  const char* name_;
};

bool yes() { return true; }
bool no() { return false; }
std::shared_ptr<Backend> make_first(std::string*) { return std::make_shared<Named>("first"); }
std::shared_ptr<Backend> make_second(std::string*) { return std::make_shared<Named>("second"); }
std::shared_ptr<Backend> fails(std::string* error) {
  *error = "cannot start";
  return nullptr;
}
std::shared_ptr<Backend> nothing(std::string*) { return nullptr; }

struct ChoiceCase {
  const char* name;
  std::vector<BackendMethod> methods;
  const char* named;
  const char* backend;  // nullptr: none
  const char* method;
  const char* error;    // part of the error, "" none
};
void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

class BackendChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(BackendChoice, NamedWinsDetectedInOrderNeverAFallBack) {
  const ChoiceCase& c = GetParam();
  const platform::kit::BackendChoice made = choose_backend(c.methods, c.named);
  if (c.backend == nullptr) {
    EXPECT_EQ(made.backend, nullptr);
  } else {
    ASSERT_NE(made.backend, nullptr);
    EXPECT_STREQ(made.backend->name(), c.backend);
  }
  EXPECT_EQ(made.method, c.method);
  if (*c.error == '\0') {
    EXPECT_EQ(made.error, "");
  } else {
    EXPECT_NE(made.error.find(c.error), std::string::npos) << made.error;
  }
}

const BackendMethod kFirst{"first", "", no, make_first};
const BackendMethod kSecond{"second", "", yes, make_second};
const BackendMethod kBroken{"broken", "", yes, fails};
const BackendMethod kNone{"none", "", yes, nothing};

INSTANTIATE_TEST_SUITE_P(
    Methods, BackendChoice,
    ::testing::Values(
        ChoiceCase{"FirstThatApplies", {kFirst, kSecond, kNone}, nullptr, "second", "second", ""},
        ChoiceCase{"EmptyNameIsNoName", {kFirst, kSecond, kNone}, "", "second", "second", ""},
        ChoiceCase{"NamedEvenIfItWouldNotApply", {kFirst, kSecond, kNone}, "first", "first", "first", ""},
        ChoiceCase{"NamedNone", {kFirst, kSecond, kNone}, "none", nullptr, "none", ""},
        ChoiceCase{"UnknownNameIsAnError", {kFirst, kSecond, kNone}, "Second", nullptr, "",
                   "MRZ_PCI_BACKEND=Second names no PCI access method (known: first, second, none)"},
        ChoiceCase{"DetectedButCannotStartIsAnError", {kBroken, kSecond, kNone}, nullptr, nullptr, "",
                   "PCI access method broken: cannot start"},
        ChoiceCase{"NamedButCannotStartIsAnError", {kSecond, kBroken}, "broken", nullptr, "", "cannot start"},
        ChoiceCase{"NothingApplies", {kFirst}, nullptr, nullptr, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The kit's table: emulator, linux, none, in the order of the automatic
// choice; each backend gives its own record.
TEST(BuiltinMethods, EmulatorThenLinuxThenNone) {
  const auto methods = platform::kit::builtin_methods();
  ASSERT_EQ(methods.size(), 3u);
  EXPECT_STREQ(methods[0].name, "emulator");
  EXPECT_STREQ(methods[1].name, "linux");
  EXPECT_STREQ(methods[2].name, "none");
  EXPECT_EQ(methods[0].create, emu::backend_method().create);
  EXPECT_EQ(methods[1].create, platform::kit::linux_backend_method().create);
  EXPECT_TRUE(methods[2].detect());
  std::string error;
  EXPECT_EQ(methods[2].create(&error), nullptr);
  EXPECT_EQ(error, "");
  EXPECT_EQ(methods[1].detect(), platform::kit::linux_pci_tree_present());
}

}  // namespace

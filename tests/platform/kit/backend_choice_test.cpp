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

// Two backends to tell apart (they are never used).
std::shared_ptr<Backend> first_backend = std::make_shared<platform::kit::LinuxBackend>();
std::shared_ptr<Backend> second_backend = std::make_shared<platform::kit::LinuxBackend>();

// Detect functions: yes reports that a method applies and no that it does not. kFirst uses no, so
// it is reached only by its name.
bool yes() { return true; }
bool no() { return false; }
std::shared_ptr<Backend> make_first(std::string*) { return first_backend; }
std::shared_ptr<Backend> make_second(std::string*) { return second_backend; }
// A create that fails with a reason, like a method that is detected but cannot start; the rows
// expect that reason inside the choice's error.
std::shared_ptr<Backend> fails(std::string* error) {
  *error = "cannot start";
  return nullptr;
}
// A create that returns no backend and leaves the error empty, like the none method, so choosing
// it is not an error.
std::shared_ptr<Backend> nothing(std::string*) { return nullptr; }

// One row: the method table in its order, the name asked for (nullptr or "" for the automatic
// choice), and the expected backend, method name and error fragment.
struct ChoiceCase {
  const char* name;
  std::vector<BackendMethod> methods;
  const char* named;
  const char* backend;  // "first", "second" or nullptr (none)
  const char* method;
  const char* error;  // part of the error, "" none
};
// Lets gtest print a failing row by its name instead of its bytes.
void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

class BackendChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(BackendChoice, NamedWinsDetectedInOrderNeverAFallBack) {
  const ChoiceCase& c = GetParam();
  const platform::kit::BackendChoice made = choose_backend(c.methods, c.named);
  // Maps the row's label to the shared instance; any label other than nullptr and "first" stands
  // for second_backend.
  const std::shared_ptr<Backend> expected = c.backend == nullptr                ? nullptr
                                            : std::string(c.backend) == "first" ? first_backend
                                                                                : second_backend;
  EXPECT_EQ(made.backend, expected);
  EXPECT_EQ(made.method, c.method);
  // An empty fragment demands an empty error; otherwise the error only has to contain the
  // fragment.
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

// Traces: FirstThatApplies skips kFirst (detect no) and stops at kSecond, so kNone is never
// reached. DetectedButCannotStart stops at kBroken instead of going on to kSecond. "Second" names
// nothing, although "second" is in the table, so names are matched with case. NothingApplies
// leaves the backend, the method name and the error all empty.
INSTANTIATE_TEST_SUITE_P(
    Methods, BackendChoice,
    ::testing::Values(ChoiceCase{"FirstThatApplies", {kFirst, kSecond, kNone}, nullptr, "second", "second", ""},
                      ChoiceCase{"EmptyNameIsNoName", {kFirst, kSecond, kNone}, "", "second", "second", ""},
                      ChoiceCase{"NamedEvenIfItWouldNotApply", {kFirst, kSecond, kNone}, "first", "first", "first", ""},
                      ChoiceCase{"NamedNone", {kFirst, kSecond, kNone}, "none", nullptr, "none", ""},
                      ChoiceCase{"UnknownNameIsAnError",
                                 {kFirst, kSecond, kNone},
                                 "Second",
                                 nullptr,
                                 "",
                                 "MRZ_PCI_BACKEND=Second names no PCI access method (known: first, second, none)"},
                      ChoiceCase{"DetectedButCannotStartIsAnError",
                                 {kBroken, kSecond, kNone},
                                 nullptr,
                                 nullptr,
                                 "",
                                 "PCI access method broken: cannot start"},
                      ChoiceCase{
                          "NamedButCannotStartIsAnError", {kSecond, kBroken}, "broken", nullptr, "", "cannot start"},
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
  // Compared as function pointers: the table must hold each backend's own create.
  EXPECT_EQ(methods[0].create, emu::backend_method().create);
  EXPECT_EQ(methods[1].create, platform::kit::linux_backend_method().create);
  // The none entry detects as applying and creates no backend without an error, so the automatic
  // choice can end on it.
  EXPECT_TRUE(methods[2].detect());
  std::string error;
  EXPECT_EQ(methods[2].create(&error), nullptr);
  EXPECT_EQ(error, "");
  // Compared with the host's own probe, so the check holds whether or not the test machine has a
  // PCI tree.
  EXPECT_EQ(methods[1].detect(), platform::kit::linux_pci_tree_present());
}

}  // namespace

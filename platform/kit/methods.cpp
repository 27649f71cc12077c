// The kit's table of PCI access methods, in the order of the automatic
// choice: emulated cards when the environment asks for them, the kernel's PCI
// device tree when there is one, none otherwise. Each backend defines its own
// method record; naming them here is what links them in.
#include <array>

#include "emulator/bus/environment.h"
#include "platform/kit/backend.h"
#include "platform/kit/linux_backend.h"

namespace platform::kit {
namespace {

bool always() { return true; }
std::shared_ptr<Backend> no_backend(std::string*) { return nullptr; }

constexpr BackendMethod kNone{"none", "no PCI access: nothing is found, every open fails", always, no_backend};

}  // namespace

std::span<const BackendMethod> builtin_methods() {
  static const std::array<BackendMethod, 3> methods{emu::backend_method(), linux_backend_method(), kNone};
  return methods;
}

}  // namespace platform::kit

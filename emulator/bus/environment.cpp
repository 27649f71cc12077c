#include "emulator/bus/environment.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "emulator/bus/bus.h"
#include "emulator/bus/description.h"
#include "platform/fs/fs.h"
#include "platform/runtime/clock.h"

namespace emu {

namespace {

// Far more than any description of the few cards a bus holds.
constexpr std::size_t kMaxDescriptionBytes = std::size_t{1} << 20;

}  // namespace

bool load_description(const std::string& source, BusSpec* spec, std::string* error) {
  static constexpr char kInline[] = "inline:";
  if (source.rfind(kInline, 0) == 0) {
    return parse_bus_description(std::string_view(source).substr(sizeof kInline - 1), "", spec, error);
  }
  // Read while the library loads: a regular file only, and a bounded one, so
  // that a FIFO or a device named here can neither block nor fill the memory.
  std::string text;
  if (!platform::fs::read_regular_file(source, kMaxDescriptionBytes, text)) {
    if (error) *error = "cannot read bus description " + source;
    return false;
  }
  std::string dir;
  if (size_t slash = source.rfind('/'); slash != std::string::npos) dir = source.substr(0, slash);
  std::string why;
  if (!parse_bus_description(text, dir, spec, &why)) {
    if (error) *error = source + ": " + why;
    return false;
  }
  return true;
}

std::shared_ptr<Bus> bus_from_environment(std::string* error) {
  const char* description = std::getenv("MRZ_EMU_BUS");
  const char* state = std::getenv("MRZ_EMU_STATE");
  if ((description == nullptr || *description == '\0') && (state == nullptr || *state == '\0')) return nullptr;
  if (state != nullptr && *state != '\0') {
    // A file that is there is attached or refused, never created over.
    struct stat st {};
    const bool exists = stat(state, &st) == 0;
    std::string why;
    if (exists || description == nullptr || *description == '\0') {
      if (auto bus = Bus::attach(state, &why)) return bus;
      if (error) *error = why;
      return nullptr;
    }
    BusSpec spec;
    if (!load_description(description, &spec, error)) return nullptr;
    if (auto bus = Bus::create_shared(spec, state, &why)) return bus;
    // Another process may have created it meanwhile.
    if (stat(state, &st) == 0) {
      if (auto bus = Bus::attach(state, &why)) return bus;
    }
    if (error) *error = why;
    return nullptr;
  }
  BusSpec spec;
  if (!load_description(description, &spec, error)) return nullptr;
  return Bus::create(spec, error);
}

namespace {

bool variable_set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

bool detect() { return variable_set("MRZ_EMU_BUS") || variable_set("MRZ_EMU_STATE"); }

std::shared_ptr<platform::kit::Backend> create(std::string* error) {
  std::shared_ptr<Bus> bus = bus_from_environment(error);
  if (!bus) {
    if (error->empty()) *error = "neither MRZ_EMU_BUS nor MRZ_EMU_STATE is set";
    return nullptr;
  }
  if (bus->uses_virtual_clock()) platform::clock::use_virtual(true);
  return bus;
}

constexpr platform::kit::BackendMethod kMethod{"emulator", "emulated cards (MRZ_EMU_BUS, MRZ_EMU_STATE)", detect,
                                               create};

}  // namespace

const platform::kit::BackendMethod& backend_method() { return kMethod; }

}  // namespace emu

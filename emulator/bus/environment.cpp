#include "emulator/bus/environment.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "emulator/bus/bus.h"
#include "emulator/bus/description.h"
#include "platform/runtime/clock.h"

namespace emu {

bool load_description(const std::string& source, BusSpec* spec, std::string* error) {
  static constexpr char kInline[] = "inline:";
  if (source.rfind(kInline, 0) == 0) {
    return parse_bus_description(std::string_view(source).substr(sizeof kInline - 1), "", spec, error);
  }
  std::ifstream in(source);
  if (!in) {
    if (error) *error = "cannot read bus description " + source;
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  std::string dir;
  if (size_t slash = source.rfind('/'); slash != std::string::npos) dir = source.substr(0, slash);
  std::string why;
  if (!parse_bus_description(text.str(), dir, spec, &why)) {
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
    std::string why;
    if (auto bus = Bus::attach(state, &why)) return bus;
    if (description == nullptr || *description == '\0') {
      if (error) *error = why;
      return nullptr;
    }
    BusSpec spec;
    if (!load_description(description, &spec, error)) return nullptr;
    if (auto bus = Bus::create_shared(spec, state, &why)) return bus;
    // Another process may have created it meanwhile.
    if (auto bus = Bus::attach(state, nullptr)) return bus;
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

constexpr platform::kit::BackendMethod kMethod{
    "emulator", "emulated cards (MRZ_EMU_BUS, MRZ_EMU_STATE)", detect, create};

}  // namespace

const platform::kit::BackendMethod& backend_method() { return kMethod; }

}  // namespace emu

// Selection of the emulated bus by the environment of a whole process.
//
//   MRZ_EMU_BUS=path            description file (description.h)
//   MRZ_EMU_BUS="inline:card model=mrz400; card slot=7"
//   MRZ_EMU_STATE=/dev/shm/name shared card state: attached when it exists,
//                               else created from MRZ_EMU_BUS
//
// Without either variable the emulator stays dormant (the kit then chooses
// another method, see platform/kit/backend.h).
#pragma once

#include <memory>
#include <string>

#include "platform/kit/backend.h"

namespace emu {

class Bus;

// The bus the environment selects, or nullptr (nothing selected, or a
// configuration error, given in *error).
std::shared_ptr<Bus> bus_from_environment(std::string* error);

// The kit's method "emulator": applies when either variable is set; its
// backend is the bus the environment selects (with the clock switch).
const platform::kit::BackendMethod& backend_method();

// Loads a description from "inline:TEXT" or a file name.
bool load_description(const std::string& source, struct BusSpec* spec, std::string* error);

}  // namespace emu

// Selection of the emulated bus by the environment of a whole process.
//
//   MRZ_EMU_BUS=path            description file (description.h)
//   MRZ_EMU_BUS="inline:card model=mrz400; card slot=7"
//   MRZ_EMU_STATE=/dev/shm/name shared card state: attached when it exists,
//                               else created from MRZ_EMU_BUS
//
// Without either variable the emulator stays dormant: the kit sees no driver.
#pragma once

#include <memory>
#include <string>

#include "platform/kit/backend.h"

namespace emu {

class Bus;

// The bus the environment selects, or nullptr (nothing selected, or a
// configuration error, which is reported on stderr). Switches the process to
// the virtual clock when the bus asks for it.
std::shared_ptr<platform::kit::Backend> backend_from_environment();

// The same without the clock switch and with the error returned.
std::shared_ptr<Bus> bus_from_environment(std::string* error);

// Loads a description from "inline:TEXT" or a file name.
bool load_description(const std::string& source, struct BusSpec* spec, std::string* error);

}  // namespace emu

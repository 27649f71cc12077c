// Text description of an emulated bus, read by the emulator's own parser.
//
//   # comment
//   driver width=64 version=1230          (width 32, 64 or auto)
//   clock virtual|real ns_per_access=1000 ns_per_byte=10
//   card model=NAME KEY=VALUE ...
//
// One statement per line (or separated by ';'). Numbers are decimal or 0x
// hexadecimal; each clock cost is at most a second.
//
// A card statement names its model (mrz400 when it names none) by a name of
// the model's record (card_models.h lists the models) and takes the keys
// every card has:
//   bus=1 slot=4 function=0 vendor=.. device=.. subsystem=0x121111E3
//   fail_open=K spaces=1|2|3 absent=0|1
// (a PCI place of domain 0: bus 0-255, slot 0-31, function 0-7; one card on
// the bus a place, the slot 4 + the card's index when a card gives none; a
// card absent=1 is off the bus until it is put in, and may share a place)
// and the keys of its model, kept in its record beside the model (the
// emulator's README lists them). A key of another model is taken too, and
// changes nothing on the card. The model's name counts first wherever it
// stands: the defaults it sets (a bridge's identity) give way to the
// statement's other keys. Relative file names are taken from `base_dir`.
#pragma once

#include <string>
#include <string_view>

#include "emulator/bus/bus.h"

namespace emu {

// Parses `text` into `spec`. On failure returns false with "statement N: why".
bool parse_bus_description(std::string_view text, const std::string& base_dir, BusSpec* spec, std::string* error);

}  // namespace emu

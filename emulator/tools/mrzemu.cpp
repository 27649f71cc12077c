// mrzemu: creates and inspects a shared emulated PCI bus, and acts on its
// cards as "another process" would.
//
//   mrzemu create STATE DESCRIPTION      (file name or "inline:...")
//   mrzemu show STATE
//   mrzemu read STATE CARD OFFSET
//   mrzemu write STATE CARD OFFSET VALUE
//   mrzemu eeprom-dump STATE CARD FILE [box]
//   mrzemu eeprom-load STATE CARD FILE [box]
//   mrzemu claim STATE CARD               set the in-use bit
//   mrzemu release STATE CARD             clear it
//   mrzemu remove STATE
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "emulator/bus/bus.h"
#include "emulator/bus/description.h"
#include "emulator/bus/environment.h"

namespace {

// Prints the command summary and returns 2, so a malformed command line can be told apart from a
// failed operation, which fail reports with 1.
int usage() {
  std::fputs(
      "usage: mrzemu create STATE DESCRIPTION | show STATE | read STATE CARD OFFSET |\n"
      "       write STATE CARD OFFSET VALUE | eeprom-dump STATE CARD FILE [box] |\n"
      "       eeprom-load STATE CARD FILE [box] | claim STATE CARD | release STATE CARD |\n"
      "       remove STATE\n",
      stderr);
  return 2;
}

// Parses a whole unsigned 32-bit number, decimal or, after a 0x/0X prefix, hexadecimal. "0x1F"
// gives 31, while these all give false: "12a", an empty string, values beyond 32 bits, and a bare
// "0x", which is too short for the prefix test and so is read as decimal and stops at the x.
bool number(std::string_view s, uint32_t* out) {
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2), base = 16;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out, base);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

int fail(const std::string& text) {
  std::fprintf(stderr, "mrzemu: %s\n", text.c_str());
  return 1;
}

// The model's own name, as descriptions give it.
const char* model_name(uint32_t number) {
  // Model numbers without a record print as "?".
  const emu::CardModelRecord* model = emu::card_model(number);
  return model != nullptr ? model->name() : "?";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string command = argv[1];
  const std::string path = argv[2];
  std::string error;

  // create and remove work on the STATE file itself and never attach, so they run before the bus
  // is attached.
  if (command == "create") {
    if (argc != 4) return usage();
    emu::BusSpec spec;
    if (!emu::load_description(argv[3], &spec, &error)) return fail(error);
    if (!emu::Bus::create_shared(spec, path, &error)) return fail(error);
    return 0;
  }
  if (command == "remove") {
    if (argc != 3) return usage();
    if (unlink(path.c_str()) != 0) return fail("cannot remove " + path);
    return 0;
  }

  // Every later command needs an existing state to attach to; a failed attach ends with the attach
  // error text.
  std::shared_ptr<emu::Bus> bus = emu::Bus::attach(path, &error);
  if (!bus) return fail(error);

  if (command == "show") {
    for (size_t i = 0; i < bus->card_count(); ++i) {
      emu::CardIdentity id = bus->identity(i);
      // These zero defaults are what gets printed when with_card does not run the lambda for this
      // card.
      uint16_t control = 0, version = 0;
      bool in_use = false;
      uint32_t serial = 0;
      bus->with_card(i, [&](emu::Mrz400State& st) {
        control = emu::mrz400_latch(st, emu::kRegControl);
        version = st.fpga_version;
        serial = st.serial_number;
        in_use = emu::mrz400_in_use(st);
      });
      std::printf(
          "card %zu: %s %04X:%04X subsystem %08X bus %u slot %u function %u, regs %s, "
          "fpga %03X, serial %u, control %04X, in use %s\n",
          i, model_name(id.model), id.vendor_id, id.device_id, id.subsystem, id.slot.bus, id.slot.slot,
          id.slot.function, id.reg_window_memory ? (id.reg_window_align_64k ? "mem64k" : "mem") : "io", version, serial,
          control, in_use ? "yes" : "no");
    }
    return 0;
  }

  if (argc < 4) return usage();
  uint32_t card = 0;
  // CARD is an index into the bus's cards, decimal or hex; an index at or past card_count exits
  // through fail, not the usage text.
  if (!number(argv[3], &card) || card >= bus->card_count()) return fail("no card " + std::string(argv[3]));

  if (command == "read" || command == "write") {
    // In the space of the card's registers (its model's record says which).
    const emu::CardIdentity id = bus->identity(card);
    const uint64_t registers = id.space_size[emu::card_model(id.model)->register_space];
    uint32_t offset = 0, value = 0;
    // A register is 16 bits wide, so offset plus 2 must fit the space: with a 256-byte space,
    // offset 254 passes and 255 is refused. The sum is taken in 64 bits so an offset near the
    // 32-bit limit cannot wrap.
    if (argc != (command == "read" ? 5 : 6) || !number(argv[4], &offset) || uint64_t{offset} + 2 > registers) {
      return usage();
    }
    if (command == "read") {
      std::printf("0x%04X\n", bus->read_register(card, offset));
      return 0;
    }
    // VALUE must fit the 16-bit register: 0xFFFF passes, 0x10000 gives the usage text.
    if (!number(argv[5], &value) || value > 0xFFFF) return usage();
    bus->write_register(card, offset, static_cast<uint16_t>(value));
    return 0;
  }
  // The rest act on an MRZ-400's state (its look-alikes' included).
  const std::string no_mrz400 =
      "card " + std::to_string(card) + " is a " + model_name(bus->identity(card).model) + ", not an MRZ-400";
  // with_card returning false is what selects the no_mrz400 message in the commands below.
  if (command == "claim" || command == "release") {
    if (argc != 4) return usage();
    const bool done = bus->with_card(card, [&](emu::Mrz400State& st) {
      if (command == "claim")
        emu::mrz400_claim_external(st);
      else
        emu::mrz400_release_external(st);
    });
    return done ? 0 : fail(no_mrz400);
  }
  if (command == "eeprom-dump" || command == "eeprom-load") {
    // Either exactly FILE, or FILE followed by the literal word box, which switches both commands
    // from the card's EEPROM to the box's.
    if (argc != 5 && !(argc == 6 && std::string_view(argv[5]) == "box")) return usage();
    const bool box = argc == 6;
    const std::string file = argv[4];
    if (command == "eeprom-dump") {
      // The image is copied out inside with_card and written to the file only afterwards.
      std::array<uint8_t, emu::kEepromSize> image{};
      if (!bus->with_card(card, [&](emu::Mrz400State& st) {
            image = box ? emu::mrz400_box_eeprom(st) : emu::mrz400_card_eeprom(st);
          })) {
        return fail(no_mrz400);
      }
      if (!emu::write_eeprom_file(file, image, &error)) return fail(error);
      return 0;
    }
    std::array<uint8_t, emu::kEepromSize> image{};
    // The file is read before the card is touched, so an unreadable file leaves the card's EEPROM
    // as it was.
    if (!emu::read_eeprom_file(file, &image, &error)) return fail(error);
    const bool done = bus->with_card(card, [&](emu::Mrz400State& st) {
      if (box)
        emu::mrz400_set_box_eeprom(st, image);
      else
        emu::mrz400_set_card_eeprom(st, image);
    });
    return done ? 0 : fail(no_mrz400);
  }
  // An unknown command word is reported only after the attach and the card parse have succeeded.
  return usage();
}

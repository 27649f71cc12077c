// The device and the in-use claim of one module's card, as the card scan,
// the module open and every release path use them.
#pragma once

#include <cstdint>

namespace mrz {

// Why a module's card could not be opened.
enum class OpenFailure {
  kNone,
  kDevice,     // the PCI access refused the open (the bridge library's last error says why)
  kNoAddress,  // its register space or its curve memory has no address (a BAR left unplaced)
  kLocks,      // its machine-wide lock files cannot be had (said on stderr)
};

// Opens the card with the driver's index card_index for module m and takes
// its register access and curve memory addresses from the kit's record.
// False when the card cannot be opened (the module's device stays closed),
// with the reason in *failure when that is given.
bool open_module_device(short m, uint32_t card_index, OpenFailure* failure = nullptr);
// Closes the module's device, if open, and forgets its register access and
// curve memory, so that nothing reaches the card afterwards.
void close_module_device(short m);
// Clears the card's in-use bit when this process set it, stopping a running
// scan first; in either mode. The device stays open. A forked child forgets
// its parent's claim and touches nothing. False when the bit was this
// process's and could not be cleared, because another program kept the
// card's bus busy beyond the wait: the card then scans on with its bit set,
// as a program that has ended leaves it.
bool release_claim(short m);
// Releases the claim, then closes the device: the module must be opened
// again before its card is used. False as for release_claim.
bool release_module_card(short m);

}  // namespace mrz

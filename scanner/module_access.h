// The device and the in-use claim of one module's card, as the card scan,
// the module open and every release path use them.
#pragma once

#include <cstdint>

#include "platform/kit/records.h"

namespace mrz {

// Why a module's card could not be opened.
enum class OpenFailure {
  kNone,
  kDevice,       // the PCI access refused the open (the bridge library's last error says why)
  kGone,         // no card with the cards' identity sits at the slot
  kNoAddress,    // its register space or its curve memory has no address (a BAR left unplaced)
  kLocks,        // its machine-wide lock files cannot be had (said on stderr)
  kOtherCard,    // another card than the module's sits at its slot (said on stderr)
  kUnconfirmed,  // the card's serial number cannot be read to tell it from another (said on stderr)
};

// Opens the card at `slot` for module m and takes its register access and
// curve memory addresses from the kit's record. False when the card cannot
// be opened (the module's device stays closed), with the reason in *failure
// when that is given.
bool open_module_device(short m, const PciCardSlot& slot, OpenFailure* failure = nullptr);
// The one place that answers whether a card is the one that module m was
// numbered with: opens the card at the slot the card scan found it in
// (LibraryState::enumerated) and, in hardware mode, reads its serial number
// and keeps it open only when that is the module's. A card that is gone, or
// another card in its place, or one whose serial number cannot be read, is
// not opened, and stderr says why ("mrz: module M is not opened: ..."): no
// card runs on another module's settings. A card whose bus another program
// keeps busy beyond the wait cannot be told either; it stays open, and the
// claim that follows in the same call is refused at once (its bus lock is
// refused for the rest of the call), so nothing reaches it.
bool open_numbered_card(short m, OpenFailure* failure = nullptr);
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

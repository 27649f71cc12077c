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
// Opens the card at the slot the card scan found module m's card in
// (LibraryState::enumerated). Nothing of the card is read here: a card that
// is gone is not opened, and stderr says so; whether the card there is the
// module's own is confirm_numbered_card's answer.
bool open_numbered_card(short m, OpenFailure* failure = nullptr);
// The one place that answers whether the card open for module m is the one
// the module was numbered with: reads its serial number and compares it with
// the scan's. Called only once this process may read the card (it holds the
// card's claim lock, or takes the card over), never beside another
// program's claim. Another card in the module's place, or one whose serial
// number cannot be read, is not the module's: false, with the reason
// (kOtherCard, kUnconfirmed) in *failure and on stderr ("mrz: module M is
// not opened: ..."), so that no card runs on another module's settings.
// True in simulation mode, where no card is used.
bool confirm_numbered_card(short m, OpenFailure* failure = nullptr);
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

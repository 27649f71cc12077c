// Machine-wide locks of the cards: the arbitration between the processes
// that use this library on one machine.
//
// Every card has three lock files, named after where the card sits (the
// kit backend's CardLockPlace: "pci-0000:01:04.0" for a card on the PCI
// bus), in the machine's lock directory:
//   mrz400-<name>.bus    held while this process drives the card's two-wire
//                        buses or its in-use bit: one bus transaction, one
//                        EEPROM save (write and read-back), the in-use
//                        test-and-set, the release, the register self test,
//                        and each single access of the two registers that
//                        carry the bus lines. So no two processes' bus
//                        traffic ever interleaves.
//   mrz400-<name>.claim  held for as long as this process holds the card
//                        (has set its in-use bit). The kernel drops it when
//                        the process ends, however it ends: an in-use bit
//                        that is set while nobody holds the claim was left
//                        by a program that has ended.
//   mrz400-<name>.wait   held shared by the processes waiting for the bus
//                        lock; a holder that sees them lets them in before
//                        it takes the bus again.
// The locks are flock(2) locks: they belong to the open file, which a
// forked child shares with its parent. So the library records that it
// opened the files in the process's own records, which every child finds
// zero (platform/runtime/process_own.h): a child closes the inherited files
// (at the fork, or at its first use of them when it was made without the
// fork handlers; closing unlocks nothing the parent holds) and opens them
// again for its own calls. Its bus traffic then waits for the parent's, the parent's claim
// reads as a live holder's, and nothing the child does (a release, a
// close, its exit) unlocks the parent's locks or clears its in-use bits.
// The files are opened close-on-exec.
//
// The lock directory is MRZ_LOCK_DIR when that is set, else /run/lock (or
// /tmp where there is no /run/lock); it is never created. It must be an
// absolute path, a directory itself (not a symbolic link), owned by root or
// by the user of the process, and when group or others may write to it it
// must carry the sticky bit (as /run/lock and /tmp do), so that no user can
// remove or replace another user's lock files. A lock file is created
// readable by all and writable by nobody else (a file opened for reading
// takes a flock), is opened without following a symbolic link and must be a
// regular file. Anything else, and any failure to open the files, leaves the
// card's locks unavailable, and the library does not open the card; the
// path and the rule it breaks are said once on stderr ("mrz: ...").
//
// The bus lock is waited for at most card_lock_wait() seconds of real time;
// within one library call (CardCall) at most that long in all.
#pragma once

#include <string>

#include "platform/kit/records.h"

namespace mrz {

// The machine's lock directory as the environment sets it.
std::string card_lock_directory();

// Sets the lock files of module m up for the card at `slot`; called where
// the module's device is opened. False when they cannot be had.
bool card_lock_attach(short m, const PciCardSlot& slot);
// Closes the module's lock files, which drops every lock they hold; called
// where the module's device is closed.
void card_lock_detach(short m);
// Detaches every module (the library's state reset).
void card_lock_detach_all();

// Holds the bus lock of module m's card for its lifetime. Nested holders in
// this process share one hold. True (operator bool) when the card's bus may
// be used: the lock is held, or the module has no lock files at all because
// its card was not opened by the module open (tests that open cards
// themselves). False when the lock could not be had within
// card_lock_wait().
class CardBusLock {
 public:
  explicit CardBusLock(short m);
  ~CardBusLock();
  CardBusLock(const CardBusLock&) = delete;
  CardBusLock& operator=(const CardBusLock&) = delete;
  explicit operator bool() const { return ok_; }

 private:
  short m_ = -1;  // the module whose hold this releases, -1 none
  bool ok_ = false;
};

// One library call that drives cards: the waits for bus locks inside it
// (nested calls join the outermost) share one allowance of
// card_lock_wait() seconds, so the call's own work, however slow, never
// counts against it. A module whose bus lock was not had when the allowance
// ran out is refused for the rest of the call: its bus locks fail at once and no
// register of its card is written (card_bus_refused), so a busy bus costs
// a call one wait, never one per access, and nothing goes to the card
// without the lock.
class CardCall {
 public:
  CardCall();
  ~CardCall();
  CardCall(const CardCall&) = delete;
  CardCall& operator=(const CardCall&) = delete;
};
// True inside a call in which module m's bus lock could not be had.
bool card_bus_refused(short m);

// The claim lock of module m's card.
enum class CardClaim {
  kHeld,  // this process holds it (or the module has no lock files)
  kBusy   // another live process holds it
};
// Takes the claim without waiting.
CardClaim card_claim_take(short m);
// Gives the claim up (nothing when this process does not hold it).
void card_claim_drop(short m);

// The longest wait for a bus lock, in seconds (default 10).
double card_lock_wait();
void set_card_lock_wait(double seconds);

// The path of one of the lock files of the card at `slot` ("bus", "claim" or
// "wait"), for tools and tests that act as another process.
std::string card_lock_file(const PciCardSlot& slot, const char* kind);

}  // namespace mrz

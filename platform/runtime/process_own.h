// Records of what this process holds (a card's claim, the lock files it
// opened, the library calls it is inside), kept where no other process can
// have them: every child finds them zero, however the child was made.
//
// A child starts with a copy of its parent's memory, records included, and a
// process id comes round again once its process has ended: neither a record
// in ordinary memory nor a remembered process id tells a child from its
// parent, or from an ancestor that has ended. These records lie in one page
// that the kernel gives every child zeroed (MADV_WIPEONFORK): the child of
// fork(), of glibc's _Fork() and of the fork system call (the last two run
// no fork handler), and the children of those. Reading them costs no system
// call.
//
// Where the kernel does not wipe the page (a kernel before 4.14, or
// qemu-user, which answers the advice with success and does nothing), a fork
// handler zeroes it in the child of fork(), and own_records_check() zeroes it
// whenever the process id differs from the one it was last zeroed for: the
// library calls it on entry to each of its calls (one getpid() per call
// there), so a child made without the fork handlers holds nothing of its
// parent either. There alone a child made without the handlers by a child
// made without them, given the process id of an ancestor that has ended,
// would pass for that ancestor.
#pragma once

#include <cstddef>
#include <new>

namespace platform {

namespace detail {
// The start of the records, and room for one record type in them (taken
// once per type, for the life of the process).
unsigned char* own_records();
std::size_t take_own_record(std::size_t size, std::size_t align);
}  // namespace detail

// This process's record of type T: zero bytes at first and in every child.
// T holds integers, flags and std::atomic of them, all valid as zero bytes.
// (A child has the page at the same address, so the address is kept.)
template <typename T>
T& process_own() {
  static T* const record = [] {
    const std::size_t at = detail::take_own_record(sizeof(T), alignof(T));
    return std::launder(new (detail::own_records() + at) T{});
  }();
  return *record;
}

// Where the kernel does not wipe the records in a child: zeroes them when
// this process is not the one that last used them. Nothing (and no system
// call) where the kernel wipes them.
void own_records_check();

// Whether the kernel gives every child the records zeroed.
bool own_records_wiped_by_kernel();

}  // namespace platform

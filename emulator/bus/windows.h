// Reserved, inaccessible address ranges that stand for the user-mode mappings
// of emulated memory windows: any raw pointer access faults at once, so only
// the kit's window accessors reach the device model.
#pragma once

#include <cstdint>

namespace emu {

// Reserves `size` bytes (rounded up to 64 KB) with no access rights, below
// 4 GB when possible so that the address also fits a 32-bit request. Never
// fails silently: aborts when the process has no address space left.
uintptr_t reserve_window(uint64_t size);
// Gives a reservation back for reuse; it stays inaccessible.
void release_window(uintptr_t base, uint64_t size);

}  // namespace emu

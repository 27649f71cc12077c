// Host memory as a bus master sees it: the kit's DMA locks register every
// locked page here under a made-up bus address, and the emulated bus masters
// reach host memory only through these addresses. Bus addresses are
// deliberately not contiguous from page to page; with the 64-bit address
// option some pages lie above 4 GB. An address that no live lock covers is a
// master abort. Per process; width-independent.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::kit {

// Registers [user, user + bytes) as one range at a fresh bus address and
// returns that address (0 when the table is full). `high` puts the range
// above 4 GB; otherwise it lies below.
uint64_t dma_map(void* user, uint32_t bytes, bool high);
// Forgets every range that starts at a bus address from dma_map.
void dma_unmap(uint64_t bus_address);

// Bus-master accesses: false (and nothing moved) when any byte lies outside
// the registered ranges.
bool dma_read(uint64_t bus_address, void* out, size_t bytes);
bool dma_write(uint64_t bus_address, const void* in, size_t bytes);

// Counters of the kit's sync calls (tests read them).
struct DmaCounters {
  uint64_t sync_cpu = 0;
  uint64_t sync_io = 0;
  uint64_t locks = 0;    // locks made
  uint64_t unlocks = 0;  // locks released
  uint64_t live = 0;     // ranges registered now
};
DmaCounters dma_counters();
void dma_count_sync(bool cpu);
void dma_count_lock(bool lock);

}  // namespace platform::kit

namespace platform::kit {
// Test seam: locks put pages above 4 GB even without the 64-bit address
// option (a machine whose kit ignores the option).
void dma_set_always_high(bool on);
bool dma_always_high();
}  // namespace platform::kit

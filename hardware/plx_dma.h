// PCI 9054 DMA: the record of one prepared transfer on one DMA channel, as
// the interrupt layer uses it (the DMACSR and DMAMODE of its channel, its
// buffer lock, and the synchronisation after the transfer).
#pragma once

#include <cstdint>

#include "hardware/plx_lib.h"

namespace hw {

struct PlxDmaRecord {
  WdDmaLock* buffer_lock;  // the locked data buffer
  WdDmaLock* list_lock;    // the locked descriptor list; nullptr for a single page
  uint32_t channel;        // as given: 0 channel 0, any other value channel 1
  uint32_t dmacsr_offset;  // 0xA8 or 0xA9
  uint32_t dmamode_offset;  // 0x80 or 0x94
  uint32_t dmapadr_offset;  // 0x84 or 0x98
  uint32_t dmaladr_offset;  // 0x88 or 0x9C
  uint32_t dmadpr_offset;   // 0x90 or 0xA4
  uint32_t dmasiz_offset;   // 0x8C or 0xA0
  uint32_t list_address;    // PCI address of the first descriptor; 0 without a list
  uint32_t abort_mask;      // the channel's abort status bit in INTCSR
  WdDmaPage* page_list;     // filled by the scatter/gather lock
};

// Synchronises the record's buffer for the CPU (before a transfer) or for
// the device's data to be seen by the CPU (after it); the kit's status.
WdStatus PLX_DMASyncCpu(PlxDmaRecord* dma);
WdStatus PLX_DMASyncIo(PlxDmaRecord* dma);

}  // namespace hw

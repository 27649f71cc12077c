#include "hardware/plx_dma.h"

namespace hw {

WdStatus PLX_DMASyncCpu(PlxDmaRecord* dma) { return WDC_DMASyncCpu(dma->buffer_lock); }
WdStatus PLX_DMASyncIo(PlxDmaRecord* dma) { return WDC_DMASyncIo(dma->buffer_lock); }

}  // namespace hw

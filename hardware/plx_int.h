// Interrupts and events of an open bridge device.
//
// At enable time the library hands the kit a short list of transfer
// commands that the kit runs at each interrupt: read the bridge's status,
// decide (mask) whether the interrupt is the card's, acknowledge it. The kit
// then calls back into the library on its own thread; the library packs the
// values read into a PlxIntResult and calls the caller's handler there. A
// PCI 9054 (master) takes the done interrupt of the channel of an open DMA
// transfer; a PCI 9050 (target) the interrupts its INTCSR shows under 0x0024.
//
// The caller's handlers run on the kit's threads. The device context must
// not change while interrupts are enabled or events registered: disable
// (or close) first. A handler may not disable its own device's interrupts
// (the kit refuses: the array stays until a later disable or the close).
#pragma once

#include <cstdint>

#include "hardware/plx_lib.h"

namespace hw {

// What the caller's interrupt handler receives; lives for that call only.
struct PlxIntResult {
  uint32_t int_count;   // the kit's count of interrupts received for the device
  uint32_t lost;        // the kit's count of interrupts lost
  uint32_t stopped;     // the kit's indication that interrupt waiting was stopped
  uint32_t int_status;  // INTCSR as read at this interrupt (a target's 16 bits zero-extended)
  uint8_t dmacsr;       // DMACSR as read at this interrupt (master; 0 for a target)
};

// Event actions the library registers for.
inline constexpr uint32_t kPlxEventActions = 0x3BF3;
// Masks of the interrupt commands: which INTCSR bits make an interrupt ours.
inline constexpr uint32_t kP9054IntMask = 0x00F0E020;
inline constexpr uint16_t kP9050IntMask = 0x0024;

// `dma`: the record of an open DMA transfer (master only; ignored for a
// target).
WdStatus PLX_IntEnable(WdcDeviceHandle device, PlxIntHandler handler, PlxDmaRecord* dma);
// PLX_IntDisable: plx_lib.h.
int PLX_IntIsEnabled(WdcDeviceHandle device);
WdStatus PLX_EventRegister(WdcDeviceHandle device, PlxEventHandler handler);
WdStatus PLX_EventUnregister(WdcDeviceHandle device);
int PLX_EventIsRegistered(WdcDeviceHandle device);

// ---- Internal: the callbacks the kit calls (their data is the handle) ------

void PlxIntHandlerTarget(void* data);
void PlxIntHandlerDma(void* data);
void PLX_EventHandler(WdcEvent* event, void* data);

}  // namespace hw

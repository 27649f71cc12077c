// Interrupts and events of the bridge library.
#include "hardware/plx_int.h"

#include <cinttypes>
#include <mutex>
#include <new>

#include "hardware/plx_dma.h"

namespace hw {
namespace {

// Keep-mask whose cleared bits are exactly the ones IntEnableDma sets in INTCSR (0x100, 0x40000,
// 0x80000).
constexpr uint32_t kP9054IntcsrDisableMask = 0xFFF3FEFF;  // clears bits 8, 18 and 19
constexpr uint32_t kP9054DmaMode0 = 0x80, kP9054DmaMode1 = 0x94;
// The disable clears only this bit; the 0x20000 bit set through kP9054DmaModeInterruptBits is left
// as it is.
constexpr uint32_t kP9054DmaModeDoneInterrupt = 0x400;
constexpr uint32_t kP9054DmaModeInterruptBits = 0x20400;  // done interrupt, routed to the PCI side
constexpr uint32_t kP9054IntcsrPciEnable = 0x100;
constexpr uint32_t kP9054IntcsrDma0Enable = 0x40000, kP9054IntcsrDma1Enable = 0x80000;
constexpr uint8_t kP9054DmaCsrClearInterrupt = 8;
// The complement of kP9050IntcsrEnable, so disabling clears exactly what IntEnable sets.
constexpr uint16_t kP9050IntcsrDisableMask = 0xFAFF;  // clears bits 8 and 10
constexpr uint16_t kP9050IntcsrEnable = 0x0500;       // sets bits 8 and 10
// The kit copies the values read back into the command array.
constexpr uint32_t kIntOptions = WD_INT_COPY_BACK;
// Pins the option to the value of 2 that this code is built against.
static_assert(kIntOptions == 2);

// These must match the arrays filled in IntEnableDma (4 commands) and IntEnable (3), since the
// counts go to the kit with them.
constexpr uint8_t kMasterCommands = 4, kTargetCommands = 3;

// Both interrupt handlers and the event handler check this result for null before using it.
PlxDeviceContext* context_of(WdcDeviceHandle device) {
  return static_cast<PlxDeviceContext*>(WDC_GetDevContext(device));
}

// Read-modify-write of one register of address space 0; nothing is written
// when the read fails.
template <class T, class Read, class Write>
void change_bits(WdcDeviceHandle device, uint32_t offset, T keep, T set, Read read, Write write) {
  // value starts at 0, and the write happens only after a successful read, so a failed read
  // changes nothing.
  T value = 0;
  if (read(device, 0, offset, &value) == WDS_SUCCESS) {
    write(device, 0, offset, static_cast<T>((value & keep) | set));
  }
}

// Clears the INTCSR enables and the done-interrupt bit in both channels' mode registers, whichever
// channel was enabled.
void PlxIntDisableMaster(WdcDeviceHandle device) {
  change_bits<uint32_t>(device, kP9054Intcsr, kP9054IntcsrDisableMask, 0, WDC_ReadAddr32, WDC_WriteAddr32);
  change_bits<uint32_t>(device, kP9054DmaMode0, ~kP9054DmaModeDoneInterrupt, 0, WDC_ReadAddr32, WDC_WriteAddr32);
  change_bits<uint32_t>(device, kP9054DmaMode1, ~kP9054DmaModeDoneInterrupt, 0, WDC_ReadAddr32, WDC_WriteAddr32);
}

void PlxIntDisableTarget(WdcDeviceHandle device) {
  change_bits<uint16_t>(device, kP9050Intcsr, kP9050IntcsrDisableMask, 0, WDC_ReadAddr16, WDC_WriteAddr16);
}

// A transfer command on a register of address space 0: the memory form of
// the command when the space is memory-mapped, the port form otherwise.
WdTransferCmd Command(WdcDeviceHandle device, uint32_t offset, uint32_t memory_form, uint32_t port_form,
                      uint64_t data) {
  // The command's address is space 0's kernel address plus offset; the type comes from is_memory,
  // and the data word comes last.
  const WdcAddrSpace& space = device->spaces[0];
  const WdKernelAddr address = static_cast<WdKernelAddr>(space.kernel_addr + offset);
  return WdTransferCmd{address, space.is_memory != 0 ? memory_form : port_form, 0, data};
}

WdTransferCmd* AllocateCommands(uint8_t count) {
  // The {} value-initialises every command, so the fields left unset below are zero. nothrow makes
  // failure a null result, which is recorded.
  auto* commands = new (std::nothrow) WdTransferCmd[count]{};
  if (commands == nullptr) PlxRecordError("Failed allocating memory for interrupt transfer commands\n");
  return commands;
}

// The kit's enable with the commands kept in the context first (the kit's
// thread may call back before the enable returns). On failure the commands
// are freed and the context keeps none.
WdStatus KitEnable(WdcDeviceHandle device, PlxDeviceContext* context, WdTransferCmd* commands, uint8_t count,
                   WdcIntHandler callback, const char* function) {
  context->int_commands = commands;
  // The device handle is the callback data that PlxIntHandlerTarget and PlxIntHandlerDma cast
  // back.
  const WdStatus status = WDC_IntEnable(device, commands, count, kIntOptions, callback, device, 0);
  if (status != WDS_SUCCESS) {
    PlxRecordError("%s: Failed enabling interrupts (vid 0x%" PRIX32 " did 0x%" PRIX32
                   ", handle 0x%s).\nError 0x%" PRIx32 " - %s\n",
                   function, context->vendor_id, context->device_id, FormatPointer(device).text, status,
                   Stat2Str(status));
    // The context is cleared before the delete, so PLX_IntEnable's later delete of int_commands
    // cannot free the array twice.
    context->int_commands = nullptr;
    delete[] commands;
  }
  return status;
}

WdStatus IntEnableDma(WdcDeviceHandle device, PlxDeviceContext* context, PlxIntHandler handler, PlxDmaRecord* dma) {
  // A null record is refused before an unlocked one, so a null dma never has its fields read.
  const char* refusal = dma == nullptr                ? "NULL DMA handle (pData)"
                        : dma->buffer_lock == nullptr ? "DMA is not open"
                                                      : nullptr;
  if (refusal != nullptr) {
    PlxRecordError("IntEnableDma: Error - %s (Device handle 0x%s, DMA handle 0x%s)\n", refusal,
                   FormatPointer(device).text, FormatPointer(dma).text);
    return kPlxInvalidParameter;
  }
  WdTransferCmd* commands = AllocateCommands(kMasterCommands);
  if (commands == nullptr) return kPlxNoResources;
  // Command 0 reads INTCSR and command 1 masks it with kP9054IntMask. Command 2 reads the
  // channel's CSR byte, and command 3 writes 8 to it. After copy-back the handlers read indices 0
  // and 2, as recorded in the context below.
  commands[0] = Command(device, kP9054Intcsr, WDT_READ_MEM32, WDT_READ_PORT32, 0);
  commands[1] = WdTransferCmd{0, WDT_MASK, 0, kP9054IntMask};
  commands[2] = Command(device, dma->csr_offset, WDT_READ_MEM8, WDT_READ_PORT8, 0);
  commands[3] = Command(device, dma->csr_offset, WDT_WRITE_MEM8, WDT_WRITE_PORT8, kP9054DmaCsrClearInterrupt);
  context->intcsr_index = 0;
  context->dmacsr_index = 2;
  context->int_handler = handler;
  // Kit interrupts come on before the board's enables below, so the commands are in place when the
  // first interrupt arrives.
  const WdStatus status = KitEnable(device, context, commands, kMasterCommands, PlxIntHandlerDma, "IntEnableDma");
  if (status != WDS_SUCCESS) return status;
  // On the board: the channel's done interrupt to the PCI side, then the PCI
  // interrupt and the channel's DMA interrupt.
  const bool channel1 = dma->channel != 0;
  // A keep-mask of ~0u means both changes only set bits.
  change_bits<uint32_t>(device, dma->mode_offset, ~0u, kP9054DmaModeInterruptBits, WDC_ReadAddr32, WDC_WriteAddr32);
  change_bits<uint32_t>(device, kP9054Intcsr, ~0u,
                        kP9054IntcsrPciEnable | (channel1 ? kP9054IntcsrDma1Enable : kP9054IntcsrDma0Enable),
                        WDC_ReadAddr32, WDC_WriteAddr32);
  return WDS_SUCCESS;
}

// The non-master path, with a single INTCSR register of 16 bits.
WdStatus IntEnable(WdcDeviceHandle device, PlxDeviceContext* context, PlxIntHandler handler) {
  WdTransferCmd* commands = AllocateCommands(kTargetCommands);
  if (commands == nullptr) return kPlxNoResources;
  uint16_t intcsr = 0;
  // INTCSR is read before anything is stored in the context; on failure only the fresh commands
  // need freeing.
  WdStatus status = WDC_ReadAddr16(device, 0, kP9050Intcsr, &intcsr);
  if (status != WDS_SUCCESS) {
    PlxRecordError("IntEnable: Failed reading from the INTCSR register (vid 0x%" PRIX32 " did 0x%" PRIX32
                   ", handle 0x%s)\nError 0x%" PRIx32 " - %s\n",
                   context->vendor_id, context->device_id, FormatPointer(device).text, status, Stat2Str(status));
    delete[] commands;
    return status;
  }
  commands[0] = Command(device, kP9050Intcsr, WDT_READ_MEM16, WDT_READ_PORT16, 0);
  commands[1] = WdTransferCmd{0, WDT_MASK, 0, kP9050IntMask};
  // The acknowledge writes the value read here, interrupts off, whatever
  // INTCSR holds at the interrupt.
  commands[2] = Command(device, kP9050Intcsr, WDT_WRITE_MEM16, WDT_WRITE_PORT16,
                        static_cast<uint16_t>(intcsr & kP9050IntcsrDisableMask));
  context->intcsr_index = 0;
  context->int_handler = handler;
  status = KitEnable(device, context, commands, kTargetCommands, PlxIntHandlerTarget, "IntEnable");
  if (status != WDS_SUCCESS) return status;
  // Enables by writing the value read earlier with 0x0500 set, not a fresh read.
  status = WDC_WriteAddr16(device, 0, kP9050Intcsr, static_cast<uint16_t>(intcsr | kP9050IntcsrEnable));
  if (status != WDS_SUCCESS) {
    PlxRecordError(
        "IntEnable: Faild writing to the INTCSR register to physically enable the interrupts on the board "
        "(vid 0x%" PRIX32 " did 0x%" PRIX32 ", handle 0x%s)\nError 0x%" PRIx32 " - %s\n",
        context->vendor_id, context->device_id, FormatPointer(device).text, status, Stat2Str(status));
    // The board never enabled: take the kit's interrupt back and, once its
    // thread has ended, the commands.
    if (WDC_IntDisable(device) == WDS_SUCCESS) {
      delete[] context->int_commands;
      context->int_commands = nullptr;
    }
  }
  return status;
}

// The kit's interrupt words for the device, read on the kit's thread.
void FillKitWords(WdcDeviceHandle device, PlxIntResult* result) {
  result->int_count = device->interrupt.count;
  result->lost = device->interrupt.lost;
  result->stopped = device->interrupt.stopped;
}

}  // namespace

WdStatus PLX_IntEnable(WdcDeviceHandle device, PlxIntHandler handler, PlxDmaRecord* dma) {
  PlxTrace("PLX_IntEnable entered. Device handle: 0x%s\n", FormatPointer(device).text);
  if (PlxCheckHandle(device, "PLX_IntEnable") == 0) return kPlxInvalidParameter;
  PlxDeviceContext* context = context_of(device);
  // A second enable is refused with kPlxAlreadyDone, leaving the current commands in place.
  if (WDC_IntIsEnabled(device) != 0) {
    PlxRecordError("Interrupts are already enabled ...\n");
    return kPlxAlreadyDone;
  }
  // Commands kept after a failed kit disable are no longer in use now.
  delete[] context->int_commands;
  context->int_commands = nullptr;
  // The master flag alone picks the path; dma is used only for masters.
  const WdStatus status =
      context->master != 0 ? IntEnableDma(device, context, handler, dma) : IntEnable(device, context, handler);
  if (status == WDS_SUCCESS) PlxTrace("PLX_IntEnable: Interrupts enabled\n");
  return status;
}

WdStatus PLX_IntDisable(WdcDeviceHandle device) {
  PlxTrace("PLX_IntDisable entered. Device handle: 0x%s\n", FormatPointer(device).text);
  if (PlxCheckHandle(device, "PLX_IntDisable") == 0) return kPlxInvalidParameter;
  PlxDeviceContext* context = context_of(device);
  if (WDC_IntIsEnabled(device) == 0) {
    PlxRecordError("Interrupts are already disabled ...\n");
    return kPlxAlreadyDone;
  }
  // The board's interrupts are switched off before the kit's.
  if (context->master != 0) {
    PlxIntDisableMaster(device);
  } else {
    PlxIntDisableTarget(device);
  }
  PlxTrace("PLX_IntDisable: Physically disabled the interrupts on the board\n");
  const WdStatus status = WDC_IntDisable(device);
  if (status != WDS_SUCCESS) {
    // The kit may still run the commands: they stay until a later disable
    // succeeds or the device closes.
    PlxRecordError("Failed disabling interrupts. Error 0x%" PRIx32 " - %s\n", status, Stat2Str(status));
    return status;
  }
  // Freed only after the kit disable succeeded, so its thread can no longer run them.
  delete[] context->int_commands;
  context->int_commands = nullptr;
  return status;
}

int PLX_IntIsEnabled(WdcDeviceHandle device) {
  // An invalid handle gives 0, the same as disabled.
  if (PlxCheckHandle(device, "PLX_IntIsEnabled") == 0) return 0;
  return WDC_IntIsEnabled(device) != 0 ? 1 : 0;
}

void PlxIntHandlerTarget(void* data) {
  auto device = static_cast<WdcDeviceHandle>(data);
  PlxDeviceContext* context = context_of(device);
  if (context == nullptr || context->int_commands == nullptr) return;
  PlxIntResult result{};
  // The low 16 bits of INTCSR as copied back by command 0 at the time of the interrupt.
  result.int_status = static_cast<uint16_t>(context->int_commands[context->intcsr_index].data);
  FillKitWords(device, &result);
  // Called only when int_commands is set, so it never runs after the commands are freed.
  context->int_handler(device, &result);
}

void PlxIntHandlerDma(void* data) {
  auto device = static_cast<WdcDeviceHandle>(data);
  PlxDeviceContext* context = context_of(device);
  if (context == nullptr || context->int_commands == nullptr) return;
  {
    // Under the record's lock: a close waits for this sync. No DMA record
    // (never opened, or closed): nothing to synchronise.
    std::lock_guard lock(context->dma_mutex);
    // Syncs the open record's buffer for the CPU before the caller's handler sees the interrupt.
    if (context->dma != nullptr) PLX_DMASyncIo(context->dma);
  }
  PlxIntResult result{};
  // INTCSR from command 0 and the channel's CSR byte from command 2, both copied back by the kit.
  result.int_status = static_cast<uint32_t>(context->int_commands[context->intcsr_index].data);
  result.dmacsr = static_cast<uint8_t>(context->int_commands[context->dmacsr_index].data);
  FillKitWords(device, &result);
  context->int_handler(device, &result);
}

WdStatus PLX_EventRegister(WdcDeviceHandle device, PlxEventHandler handler) {
  PlxTrace("PLX_EventRegister entered. Device handle: 0x%s\n", FormatPointer(device).text);
  if (PlxCheckHandle(device, "PLX_EventRegister") == 0) return kPlxInvalidParameter;
  if (WDC_EventIsRegistered(device) != 0) {
    PlxRecordError("Events are already registered ...\n");
    return kPlxAlreadyDone;
  }
  // Stored before registration, so a callback arriving during WDC_EventRegister finds it.
  context_of(device)->event_handler = handler;
  // The device handle is the callback data that PLX_EventHandler casts back.
  const WdStatus status = WDC_EventRegister(device, kPlxEventActions, PLX_EventHandler, device, 0);
  if (status != WDS_SUCCESS) {
    PlxRecordError("Failed to register events. Error 0x%" PRIx32 " - %s\n", status, Stat2Str(status));
    return status;
  }
  PlxTrace("Events registered\n");
  return WDS_SUCCESS;
}

void PLX_EventHandler(WdcEvent* event, void* data) {
  PlxTrace("PLX_EventHandler entered, pData 0x%s, dwAction 0x%" PRIx32 "\n", FormatPointer(data).text, event->action);
  auto device = static_cast<WdcDeviceHandle>(data);
  PlxDeviceContext* context = context_of(device);
  // Events are dropped when the context or the stored handler is null.
  if (context == nullptr || context->event_handler == nullptr) return;
  context->event_handler(device, event->action);
}

WdStatus PLX_EventUnregister(WdcDeviceHandle device) {
  PlxTrace("PLX_EventUnregister entered. Device handle: 0x%s\n", FormatPointer(device).text);
  if (PlxCheckHandle(device, "PLX_EventUnregister") == 0) return kPlxInvalidParameter;
  if (WDC_EventIsRegistered(device) == 0) {
    PlxRecordError("Cannot unregister events - no events currently registered...\n");
    return kPlxAlreadyDone;
  }
  // The stored handler stays in the context after unregistering.
  const WdStatus status = WDC_EventUnregister(device);
  if (status != WDS_SUCCESS) {
    PlxRecordError("Failed to unregister events. Error 0x%" PRIx32 " - %s\n", status, Stat2Str(status));
  }
  return status;
}

int PLX_EventIsRegistered(WdcDeviceHandle device) {
  // Maps the kit's answer to 0 or 1, and 0 for an invalid handle.
  if (PlxCheckHandle(device, "PLX_EventIsRegistered") == 0) return 0;
  return WDC_EventIsRegistered(device) != 0 ? 1 : 0;
}

}  // namespace hw

// Interrupt disable of the bridge library: what the device close needs of
// the interrupt layer.
#include <cinttypes>

#include "hardware/plx_lib.h"

namespace hw {
namespace {

constexpr uint32_t kP9054IntcsrDisableMask = 0xFFF3FEFF;  // clears bits 8, 18 and 19
constexpr uint32_t kP9054DmaMode0 = 0x80, kP9054DmaMode1 = 0x94;
constexpr uint32_t kP9054DmaModeDoneInterrupt = 0x400;
constexpr uint16_t kP9050IntcsrDisableMask = 0xFAFF;  // clears bits 8 and 10

// Read-modify-write of one register of address space 0; nothing is written
// when the read fails.
template <class T, class Read, class Write>
void clear_bits(WdcDeviceHandle device, uint32_t offset, T keep, Read read, Write write) {
  T value = 0;
  if (read(device, 0, offset, &value) == WDS_SUCCESS) write(device, 0, offset, static_cast<T>(value & keep));
}

void PlxIntDisableMaster(WdcDeviceHandle device) {
  clear_bits<uint32_t>(device, kP9054Intcsr, kP9054IntcsrDisableMask, WDC_ReadAddr32, WDC_WriteAddr32);
  clear_bits<uint32_t>(device, kP9054DmaMode0, ~kP9054DmaModeDoneInterrupt, WDC_ReadAddr32, WDC_WriteAddr32);
  clear_bits<uint32_t>(device, kP9054DmaMode1, ~kP9054DmaModeDoneInterrupt, WDC_ReadAddr32, WDC_WriteAddr32);
}

void PlxIntDisableTarget(WdcDeviceHandle device) {
  clear_bits<uint16_t>(device, kP9050Intcsr, kP9050IntcsrDisableMask, WDC_ReadAddr16, WDC_WriteAddr16);
}

}  // namespace

WdStatus PLX_IntDisable(WdcDeviceHandle device) {
  PlxTrace("PLX_IntDisable entered. Device handle: 0x%s\n", FormatPointer(device).text);
  if (PlxCheckHandle(device, "PLX_IntDisable") == 0) return kPlxInvalidParameter;
  auto* context = static_cast<PlxDeviceContext*>(WDC_GetDevContext(device));
  if (WDC_IntIsEnabled(device) == 0) {
    PlxRecordError("Interrupts are already disabled ...\n");
    return kPlxAlreadyDone;
  }
  if (context->master != 0) {
    PlxIntDisableMaster(device);
  } else {
    PlxIntDisableTarget(device);
  }
  PlxTrace("PLX_IntDisable: Physically disabled the interrupts on the board\n");
  WdStatus status = WDC_IntDisable(device);
  if (status != WDS_SUCCESS) {
    PlxRecordError("Failed disabling interrupts. Error 0x%" PRIx32 " - %s\n", status, Stat2Str(status));
  }
  delete[] context->int_commands;
  context->int_commands = nullptr;
  return status;
}

}  // namespace hw

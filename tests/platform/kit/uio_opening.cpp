// Another program with an opening of a device bound to uio_pci_generic, for
// the tests of several openings' interrupts: on the Linux backend over the
// tree the test serves, it opens the device and enables its interrupts, says
// so ('e' on its standard output), takes one interrupt and acknowledges it
// ('i'), then reads a word on its standard input: 'd' disables the
// interrupts, closes and ends; anything else, or the input's end, leaves it
// waiting to be killed.
//
//   platform_kit_uio_opening DEVICES DEV LOCKDOWN BUS SLOT FUNCTION
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/kit/linux_backend.h"

namespace {

void say(char c) {
  if (write(1, &c, 1) != 1) _exit(3);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) return 1;
  platform::kit::LinuxBackend b(platform::kit::LinuxPciOptions{argv[1], argv[2], argv[3], true});
  const PciCardSlot slot{static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 0)),
                         static_cast<uint32_t>(std::strtoul(argv[5], nullptr, 0)),
                         static_cast<uint32_t>(std::strtoul(argv[6], nullptr, 0))};
  platform::kit::DeviceInfo info;
  uint64_t token = 0;
  if (b.device_open(slot, &info, &token) != WDS_SUCCESS || b.interrupt_enable(token) != WDS_SUCCESS) return 2;
  say('e');
  while (!b.interrupt_active(token)) usleep(1000);
  b.interrupt_acknowledged(token);
  say('i');
  char word = 0;
  if (read(0, &word, 1) == 1 && word == 'd') {
    b.interrupt_disable(token);
    b.device_close(token);
    return 0;
  }
  for (;;) pause();
}

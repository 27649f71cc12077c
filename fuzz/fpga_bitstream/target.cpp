// The FPGA configuration file reader over arbitrary file bytes, configuring
// the FPGA of an emulated card behind a PCI 9054 by DMA. (The byte-wise
// download reads the same bytes from the same buffer, at 260,024 port writes
// a second per input; the DMA download reads them as one block.)
//
// Input: a mode byte, then the file's head. Mode bits 0-1: how the file goes
// on behind the head: 0 it ends there, 1 a bitstream's body follows (130,004
// bytes, so that a dummy and sync word at the head's end start a bitstream of
// the right length), 2 filler up to the largest file the reader takes, 3
// filler up to one byte more; bits 2-6: a length adjustment of -16 to 15
// bytes to what follows. The body holds no 0xFF byte, so the bitstream is
// searched for in the head alone.
//
// Whatever the file holds: a file the reader may take is never refused as
// unreadable, a refused file leaves the configuration port untouched, a
// configuration that succeeds has downloaded exactly one bitstream of the
// right length with the port left at 0, and the bridge's LAS1BA is as it
// was. On this healthy card nothing else may come back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common/emulated_bus.h"
#include "common/scratch.h"
#include "emulator/bus/bus.h"
#include "emulator/models/plx_bridge.h"
#include "fpga/plx_eep.h"
#include "fpga/xil_fun.h"
#include "hardware/plx_lib.h"

namespace {

constexpr uint32_t kLas1ba = 0xF4;
constexpr int kBodyBytes = fpga::kXilBitstreamBytes - 8;
constexpr auto kBitstreamBytes = static_cast<uint32_t>(fpga::kXilBitstreamBytes);

// One emulated FPGA card on an installed bus, its bridge opened once for the
// process and named for the DMA download.
struct Card {
  std::shared_ptr<emu::Bus> bus;
  WdcDeviceHandle bridge = nullptr;
  uint16_t port = 0;

  Card() : bus(mrz_fuzz::install_bus_of(emu::xil_fpga_card())) {
    if (hw::P9054_Open(&bridge, 0x10B5, static_cast<uint32_t>(emu::PlxChip::P9054), 0, 0x10) != 1) std::abort();
    if (bridge->num_spaces < 3 || bridge->spaces[2].is_memory != 0) std::abort();
    port = static_cast<uint16_t>(bridge->spaces[2].kernel_addr);
    uint16_t word = 0;
    if (fpga::read_pci_eep54(bridge, 0x9054, 256, 0, 2, reinterpret_cast<uint8_t*>(&word)) != 0 ||
        fpga::hndl54 != bridge)
      std::abort();
  }

  struct Seen {
    emu::XilFpgaState fpga;
    uint32_t las1ba;
  };
  Seen seen() const {
    Seen s{};
    bus->with_bridge(0, [&](emu::PlxBridgeState& st, uint8_t*) {
      s.fpga = st.fpga;
      std::memcpy(&s.las1ba, st.regs + kLas1ba, sizeof s.las1ba);
    });
    return s;
  }
};

// Bytes that are never 0xFF.
void fill(std::vector<uint8_t>& file, size_t count) {
  for (size_t i = 0; i < count; ++i) file.push_back(static_cast<uint8_t>((i * 13 + 5) % 251));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return -1;
  static Card card;
  static const std::string path = mrz_fuzz::scratch_file("config.bit");
  const uint8_t mode = data[0];
  const int follows = mode & 3;
  const int adjust = ((mode >> 2) & 31) - 16;

  std::vector<uint8_t> file(data + 1, data + size);
  switch (follows) {
    case 1:
      fill(file, static_cast<size_t>(kBodyBytes + adjust));
      break;
    case 2:
    case 3: {
      const auto limit = static_cast<size_t>(fpga::kXilMaxFileBytes + (follows & 1) + adjust);
      if (file.size() < limit) fill(file, limit - file.size());
      break;
    }
    default:
      break;
  }
  mrz_fuzz::write_whole_file(path, file.data(), file.size());

  const Card::Seen before = card.seen();
  const int16_t r = fpga::Xconfigure_from_file(card.port, path.c_str(), 1);
  const Card::Seen after = card.seen();

  const bool too_large = file.size() > static_cast<size_t>(fpga::kXilMaxFileBytes);
  if ((r == fpga::kXilCannotOpenFile) != too_large) std::abort();
  if (after.las1ba != before.las1ba) std::abort();
  switch (r) {
    case 0:
      if (after.fpga.done == 0 || after.fpga.bytes != kBitstreamBytes || after.fpga.last_write != 0 ||
          after.fpga.clears != before.fpga.clears + 1 || fpga::Xtest_if_configured(card.port) != 1)
        std::abort();
      if (after.fpga.dma_bytes - before.fpga.dma_bytes != kBitstreamBytes) std::abort();
      break;
    case fpga::kXilCannotOpenFile:
    case fpga::kXilNoSyncSequence:
    case fpga::kXilWrongByteCount:
      if (after.fpga.port_writes != before.fpga.port_writes) std::abort();
      break;
    default:
      std::abort();
  }
  return 0;
}

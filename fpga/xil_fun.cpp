#include "fpga/xil_fun.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>

#include "fpga/plx_eep.h"
#include "hardware/plx_dma.h"
#include "hardware/wd_driver.h"
#include "platform/fault/fault.h"
#include "platform/fs/fs.h"
#include "platform/runtime/strings.h"
#include "support/numeric.h"

namespace fpga {

const char* const xil_error_strings[12] = {
    "no error",
    "cannot open .bit file",
    "cannot find synchronization sequence in the file",
    "cannot find Final CRC and start sequence at the end of thefile",
    "configuring in progress",
    "chip not yet configured",
    "cannot reset Xilinx port",
    "timeout during clearing",
    "wrong number of bytes in the buffer",
    "wrong CRC after configuring - no DONE signal",
    "error during DMA transfer",
    "Error ID is out of range",
};

namespace {

// Port word bits.
constexpr uint16_t kCclk = 0x0100, kStrobe = 0x0200, kAddrPhase = 0x0400, kSelect = 0x0800;
constexpr uint16_t kClearing = 0x1000, kClear = 0x2000, kDone = 0x4000, kDmaMode = 0x8000;
constexpr uint16_t kDownload = kSelect | kStrobe;  // 0x0A00

constexpr double kClearTimeoutSeconds = 5.0;
constexpr int kSyncSearchLimit = 1000;

// The bridge's local space 1 base register, and where the FPGA takes the
// DMA download on the local bus.
constexpr uint32_t kLas1ba = 0xF4;
constexpr uint32_t kDmaLocalBase = 0x08000000;
constexpr int kDmaLocalBusWidth = 2;  // 16 bits

uint16_t port_read(uint16_t io_adr) { return static_cast<uint16_t>(hw::P9050_ReadQWWord(hw::PortAddr{io_adr})); }
void port_write(uint16_t io_adr, uint16_t value) {
  hw::P9050_WriteQWWord(hw::PortAddr{io_adr}, static_cast<int16_t>(value));
}

// Address phase of a register access: the address latched on the strobe.
void register_address(uint16_t io_adr, int16_t Adr) {
  const auto a = static_cast<uint16_t>(Adr & 0xFF);
  port_write(io_adr, a | kSelect | kAddrPhase);
  port_write(io_adr, a | kSelect | kAddrPhase | kStrobe);
  port_write(io_adr, a | kSelect | kAddrPhase);
}

// The DMA download: LAS1BA points local space 1 at the FPGA for the
// duration of the transfer and is restored afterwards. 0 or -110.
int16_t dma_download(uint16_t io_adr, const uint8_t* buffer, int no_of_bytes) {
  WdcDeviceHandle device = hndl54;
  if (device == nullptr) {
    port_write(io_adr, 0);
    return kXilDmaError;
  }
  port_write(io_adr, kDownload | kDmaMode);
  // A handle the kit no longer knows (its bridge closed since) gives no
  // LAS1BA to restore: nothing is written to the bridge then.
  uint32_t saved = 0;
  if (WDC_ReadAddr32(device, 0, kLas1ba, &saved) != WDS_SUCCESS) {
    port_write(io_adr, 0);
    return kXilDmaError;
  }
  WDC_WriteAddr32(device, 0, kLas1ba, kDmaLocalBase | 1u);
  // A write to the card: the bridge only reads the buffer.
  const int moved = hw::P9054_DMAReadWriteBlock(device, kDmaLocalBase, const_cast<uint8_t*>(buffer),
                                                static_cast<uint32_t>(no_of_bytes), 0, kDmaLocalBusWidth, 0);
  WDC_WriteAddr32(device, 0, kLas1ba, saved);
  if (moved == 0) {
    port_write(io_adr, 0);
    return kXilDmaError;
  }
  return 0;
}

// The bitstream in `data`: the position of the dummy word FF FF FF FF right
// before the sync word, or -1. A round starts only below the search limit;
// nothing is read past the end of the data.
int find_bitstream(const uint8_t* data, int size) {
  static constexpr uint8_t kSync[4] = {0xAA, 0x99, 0x55, 0x66};
  int p = 0;
  while (p < kSyncSearchLimit) {
    while (p < size && data[p] != 0xFF) ++p;
    if (size - p < 8) return -1;
    const bool dummy = data[p] == 0xFF && data[p + 1] == 0xFF && data[p + 2] == 0xFF && data[p + 3] == 0xFF;
    if (dummy && data[p + 4] == kSync[0] && data[p + 5] == kSync[1] && data[p + 6] == kSync[2] &&
        data[p + 7] == kSync[3]) {
      return p;
    }
    p += dummy ? 4 : 1;
  }
  return -1;
}

struct FileCloser {
  int fd;
  ~FileCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads `count` bytes, or fails.
bool read_all(int fd, uint8_t* out, int64_t count) {
  while (count > 0) {
    const ssize_t n = ::read(fd, out, static_cast<size_t>(count));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    count -= n;
  }
  return true;
}

}  // namespace

int16_t Xtest_if_configured(uint16_t io_adr) { return (port_read(io_adr) & kDone) != 0 ? 1 : 0; }

int16_t Xread_reg(uint16_t io_adr, int16_t Adr) {
  if ((port_read(io_adr) & kDone) == 0) return kXilNotConfigured;
  register_address(io_adr, Adr);
  port_write(io_adr, kSelect);
  const uint16_t value = port_read(io_adr);
  port_write(io_adr, 0);
  return static_cast<int16_t>(value & 0xFF);
}

int16_t Xwrite_reg(uint16_t io_adr, int16_t Adr, uint8_t value) {
  if ((port_read(io_adr) & kDone) == 0) return kXilNotConfigured;
  register_address(io_adr, Adr);
  port_write(io_adr, value | kSelect);
  port_write(io_adr, value | kSelect | kStrobe);
  port_write(io_adr, value | kSelect);
  port_write(io_adr, 0);
  return 0;
}

int16_t Xconfigure_from_file(uint16_t io_adr, const char* fname, int use_dma) {
  if (fname == nullptr) return kXilCannotOpenFile;
  // Only regular files are read: a FIFO or device named like a .bit file must
  // not hang the call.
  FileCloser file{platform::fs::open_regular_file(platform::fs::native_path(fname))};
  if (file.fd < 0) return kXilCannotOpenFile;
  struct stat info {};
  if (::fstat(file.fd, &info) != 0 || info.st_size > kXilMaxFileBytes) {
    return kXilCannotOpenFile;
  }
  int size = static_cast<int>(info.st_size);
  std::unique_ptr<uint8_t[]> data;
  if (!platform::fault::fails(platform::fault::Point::kFpgaFileBuffer)) {
    data.reset(new (std::nothrow) uint8_t[static_cast<size_t>(size) + 1]());
  }
  if (!data) return kXilCannotOpenFile;
  // An odd-sized file loses its first byte.
  if (size % 2 != 0) {
    if (::lseek(file.fd, 1, SEEK_SET) != 1) return kXilCannotOpenFile;
    --size;
  }
  if (!read_all(file.fd, data.get(), size)) return kXilCannotOpenFile;
  ::close(file.fd);
  file.fd = -1;

  const int p = find_bitstream(data.get(), size);
  if (p < 0) return kXilNoSyncSequence;
  return Xconfigure_from_buffer(io_adr, data.get() + p, size - p, use_dma);
}

int16_t Xconfigure_from_buffer(uint16_t io_adr, const uint8_t* buffer, int no_of_bytes, int use_dma) {
  if (no_of_bytes != kXilBitstreamBytes || buffer == nullptr) return kXilWrongByteCount;

  // Clear, and wait for the clearing to end.
  port_write(io_adr, kClear);
  if ((port_read(io_adr) & kClearing) != 0) port_write(io_adr, 0);
  const double start = util::QWTimer();
  port_write(io_adr, 0);
  while ((port_read(io_adr) & kClearing) != 0) {
    if (util::QWTimer() - start > kClearTimeoutSeconds) return kXilClearTimeout;
  }

  port_write(io_adr, kDownload);
  if (use_dma == 0) {
    for (int i = 0; i < no_of_bytes; ++i) {
      port_write(io_adr, kDownload | buffer[i]);
      port_write(io_adr, kDownload | kCclk | buffer[i]);
    }
  } else if (const int16_t result = dma_download(io_adr, buffer, no_of_bytes); result != 0) {
    return result;
  }

  port_write(io_adr, 0);
  return (port_read(io_adr) & kDone) != 0 ? 0 : kXilNoDone;
}

int16_t Xget_error_string(int16_t error_id, char* dest_string, int16_t max_length) {
  const int index = std::abs(static_cast<int>(error_id)) - 100;
  const bool known = index >= 0 && index <= 11;
  if (dest_string != nullptr && max_length > 0) {
    platform::StringCopyMax(dest_string, xil_error_strings[known ? index : 11], static_cast<size_t>(max_length));
  }
  return known ? 0 : kXilErrorIdOutOfRange;
}

}  // namespace fpga

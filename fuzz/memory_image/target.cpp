// The block reader of memory images: an image of a data file with its header
// at offset 0 (decoded from the image's first 42 bytes), searched for blocks
// from the first block or from a position the input gives. The first input
// byte picks the block number (bits 0-2) and the start (bits 3-7: the first
// block, or that many times 22 bytes in); the rest is the image. The output
// buffer holds the header's data_block_length bytes, exactly.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "datafile/blocks.h"
#include "datafile/records.h"

using namespace datafile;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 20) return -1;
  const uint8_t mode = data[0];
  const size_t image_size = size - 1;
  // A private copy of exactly the image's bytes.
  auto image = std::make_unique<uint8_t[]>(image_size == 0 ? 1 : image_size);
  if (image_size != 0) std::memcpy(image.get(), data + 1, image_size);
  _qwfile_header hdr{};
  if (image_size >= kHeaderSize) hdr = decode_header(image.get());
  // Callers size their buffer by the header; keep that allocation sensible.
  hdr.data_block_length %= 1u << 20;
  auto buffer = std::make_unique<uint8_t[]>(hdr.data_block_length == 0 ? 1 : hdr.data_block_length);

  const int block_no = mode & 7;
  int32_t pos = (mode >> 3) * static_cast<int32_t>(kBlockHeaderSize);
  uint16_t type = 0;
  int16_t info_no = 0;
  for (int n = 0; n < 16 && pos >= 0; ++n) {
    get_data_block_from_buffer(image.get(), static_cast<int32_t>(image_size), &hdr, block_no, pos, &type, &info_no,
                               nullptr);
    pos = get_data_block_from_buffer(image.get(), static_cast<int32_t>(image_size), &hdr, block_no + n, pos, &type,
                                     &info_no, buffer.get());
  }
  return 0;
}

// The block readers of data files: the block lists of a file and its blocks
// read one after the other, plain, extended and compressed. The first input
// byte completes the header's checksum (bit 0), picks the block number looked
// for (bits 1-3: the first few numbers, or the number the list gives) and
// whether extended blocks are read (bit 4); the rest is the file. Buffers are
// what a caller takes from the file: data_block_length bytes, the extension
// length, and the list's count of entries.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/file_object.h"
#include "common/scratch.h"
#include "datafile/blocks.h"
#include "datafile/file.h"
#include "datafile/qw_file.h"
#include "datafile/records.h"

namespace {

using namespace datafile;

// Buffers above this are not allocated (the readers must refuse a length
// their file cannot back by themselves).
constexpr uint32_t kMaxBuffer = 1u << 22;
constexpr int kMaxEntries = 1 << 16;

using Object = mrz_fuzz::FileObject;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 256 * 1024) return -1;
  static const std::string path = mrz_fuzz::scratch_file("blocks.qdf");
  const uint8_t mode = data[0];
  std::vector<uint8_t> bytes(data + 1, data + size);
  if ((mode & 1) != 0 && bytes.size() >= kHeaderSize) prepare_hdr_chksum(bytes.data());
  mrz_fuzz::write_whole_file(path, bytes.data(), bytes.size());

  Object o;
  if (open_qwfile(o.f, path.c_str(), nullptr) != 1) return 0;
  // Callers check the file first, which loads its header.
  uint16_t bin_identifier = 0;
  valid_qwfile_ext(o.f, kDllDataFileId, &bin_identifier);
  const bool extended = (mode & 0x10) != 0;

  // The lists: the count first, then the arrays.
  int total = 0, warning = 0;
  uint32_t block_length = 0;
  if (extended)
    get_extended_data_info(o.f, &total, &block_length, nullptr, nullptr, &warning, nullptr, nullptr);
  else
    get_data_info(o.f, &total, &block_length, nullptr, &warning);
  std::vector<uint32_t> numbers;
  if (total > 0 && total <= kMaxEntries) {
    const auto n = static_cast<size_t>(total);
    numbers.resize(n);
    if (extended) {
      std::vector<uint32_t> lengths(n);
      std::vector<int16_t> info(n);
      std::vector<uint16_t> types(n);
      get_extended_data_info(o.f, &total, &block_length, numbers.data(), lengths.data(), &warning, info.data(),
                             types.data());
    } else {
      get_data_info(o.f, &total, &block_length, numbers.data(), &warning);
    }
  }
  if (o.f->header == nullptr) return 0;
  const uint32_t data_block_length = o.f->header->data_block_length;
  if (data_block_length > kMaxBuffer) return 0;

  const int pick = (mode >> 1) & 7;
  const int block_no = pick < 4 || numbers.empty() ? pick : static_cast<int>(numbers[pick % numbers.size()]);
  // The numbers after it, wrapping as the file's 32-bit numbers do.
  const auto nth = [&](int n) { return static_cast<int>(static_cast<uint32_t>(block_no) + static_cast<uint32_t>(n)); };
  auto buffer = std::make_unique<uint8_t[]>(data_block_length == 0 ? 1 : data_block_length);
  uint16_t type = 0;
  int16_t info_no = 0;
  if (extended) {
    const uint16_t ext = o.f->header->block_ext_length;
    auto info = std::make_unique<uint8_t[]>(ext == 0 ? 1 : ext);
    int32_t pos = 0;
    for (int n = 0; n < 8 && pos >= 0; ++n) {
      get_extended_data_block(o.f, block_no, pos, &type, &info_no, nullptr, nullptr);
      pos = get_extended_data_block(o.f, nth(n), pos, &type, &info_no, buffer.get(), info.get());
    }
  } else {
    int64_t pos = 0;
    for (int n = 0; n < 8 && pos >= 0; ++n) {
      get_data_block(o.f, block_no, pos, &type, &info_no, nullptr);
      pos = get_data_block(o.f, nth(n), pos, &type, &info_no, buffer.get());
    }
  }
  return 0;
}

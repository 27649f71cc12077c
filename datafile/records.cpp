/*
 * Little-endian codec for the packed on-disk records. Each field is stored at a fixed byte offset,
 * one byte at a time, so the result depends on neither host byte order nor alignment. Each encode
 * and decode pair uses the same offsets, so changing a field's position means changing both. The
 * header's last word makes all 21 words sum to 0x55AA modulo 65536: prepare_hdr_chksum sets it and
 * header_image_valid tests it.
 */
#include "datafile/records.h"

#include <cstring>

namespace datafile {

// Bytes 0x34 0x12 give 0x1234. The low byte comes first in the file.
uint16_t load_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Each byte is widened to uint32_t before shifting, so a top byte of 0x80 or more never shifts
// into the sign bit of an int.
uint32_t load_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

void store_u16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void store_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

namespace {
// Signed fields are stored as their two's-complement bit pattern, and load_i16 or load_i32 casts
// them back.
void store_i16(uint8_t* p, int16_t v) { store_u16(p, static_cast<uint16_t>(v)); }
void store_i32(uint8_t* p, int32_t v) { store_u32(p, static_cast<uint32_t>(v)); }
}  // namespace

// The offsets follow the packed struct layout exactly, ending with the checksum at 40..41 for 42
// bytes in all.
void encode_header(const _qwfile_header& h, uint8_t out[kHeaderSize]) {
  store_u16(out + 0, h.revision);
  store_i32(out + 2, h.info_offset);
  store_i16(out + 6, h.info_length);
  store_i32(out + 8, h.setup_offset);
  store_u16(out + 12, h.setup_length);
  store_i32(out + 14, h.first_block_offset);
  store_i16(out + 18, h.block_count);
  store_u32(out + 20, h.data_block_length);
  store_i32(out + 24, h.meas_info_offset);
  store_i16(out + 28, h.no_of_meas_blocks);
  store_i16(out + 30, h.meas_block_length);
  store_u16(out + 32, h.valid_marker);
  store_i32(out + 34, h.long_block_count);
  store_u16(out + 38, h.block_ext_length);
  store_u16(out + 40, h.checksum);
}

_qwfile_header decode_header(const uint8_t in[kHeaderSize]) {
  _qwfile_header h;
  h.revision = load_u16(in + 0);
  h.info_offset = load_i32(in + 2);
  h.info_length = load_i16(in + 6);
  h.setup_offset = load_i32(in + 8);
  h.setup_length = load_u16(in + 12);
  h.first_block_offset = load_i32(in + 14);
  h.block_count = load_i16(in + 18);
  h.data_block_length = load_u32(in + 20);
  h.meas_info_offset = load_i32(in + 24);
  h.no_of_meas_blocks = load_i16(in + 28);
  h.meas_block_length = load_i16(in + 30);
  h.valid_marker = load_u16(in + 32);
  h.long_block_count = load_i32(in + 34);
  h.block_ext_length = load_u16(in + 38);
  h.checksum = load_u16(in + 40);
  return h;
}

void encode_block_header(const _data_block_header& h, uint8_t out[kBlockHeaderSize]) {
  store_u16(out + 0, h.short_block_no);
  store_i32(out + 2, h.data_offset);
  store_i32(out + 6, h.next_block_offset);
  store_u16(out + 10, h.block_type);
  store_u16(out + 12, h.meas_info_no);
  store_u32(out + 14, h.block_no);
  store_u32(out + 18, h.block_length);
}

_data_block_header decode_block_header(const uint8_t in[kBlockHeaderSize]) {
  _data_block_header h;
  h.short_block_no = load_u16(in + 0);
  h.data_offset = load_i32(in + 2);
  h.next_block_offset = load_i32(in + 6);
  h.block_type = load_u16(in + 10);
  h.meas_info_no = load_u16(in + 12);
  h.block_no = load_u32(in + 14);
  h.block_length = load_u32(in + 18);
  return h;
}

void encode_bin_para_header(const _bin_para_header& h, uint8_t out[kBinParaHeaderSize]) {
  store_i32(out + 0, h.value1);
  store_i32(out + 4, h.value2);
  store_i32(out + 8, h.value3);
  store_i16(out + 12, h.value4);
}

_bin_para_header decode_bin_para_header(const uint8_t in[kBinParaHeaderSize]) {
  _bin_para_header h;
  h.value1 = load_i32(in + 0);
  h.value2 = load_i32(in + 4);
  h.value3 = load_i32(in + 8);
  h.value4 = load_i16(in + 12);
  return h;
}

// The sum runs over all 21 words, including the checksum word, and is kept in 32 bits and then cut
// to 16. This equals summing modulo 65536.
uint16_t header_word_sum(const uint8_t in[kHeaderSize]) {
  uint32_t sum = 0;
  for (size_t i = 0; i < kHeaderSize; i += 2) sum += load_u16(in + i);
  return static_cast<uint16_t>(sum);
}

bool header_image_valid(const uint8_t in[kHeaderSize]) { return header_word_sum(in) == kChecksumTarget; }

// The record is copied in and out with memcpy, so hdr may point at any byte buffer, aligned or
// not. A null hdr changes nothing.
void prepare_hdr_chksum(void* hdr) {
  if (hdr == nullptr) return;
  _qwfile_header h;
  std::memcpy(&h, hdr, sizeof h);
  uint8_t image[kHeaderSize];
  // The old checksum is zeroed first so it does not count in the sum. For example, 20 words
  // summing to 0x6000 give 0x55AA - 0x6000 = 0xF5AA, and 0x6000 + 0xF5AA = 0x155AA, which is
  // 0x55AA in 16 bits.
  h.checksum = 0;
  encode_header(h, image);
  h.checksum = static_cast<uint16_t>(kChecksumTarget - header_word_sum(image));
  std::memcpy(hdr, &h, sizeof h);
}

}  // namespace datafile

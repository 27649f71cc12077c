// On-disk records of the measurement and setup data files.
//
// The records are packed images of the file bytes, so callers can copy them
// into memory images of a file. Inside the library every field goes through
// the little-endian codec below; nothing casts a byte pointer to a record or to
// a wider integer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace datafile {

#pragma pack(push, 1)

// File header at offset 0 (42 bytes, the last word a checksum).
struct _qwfile_header {
  uint16_t revision;           // bits 0-3 format revision, 4-15 of the bin identifier
  int32_t info_offset;         // offset of the identification section
  int16_t info_length;         // its length in bytes (line ends as CR LF)
  int32_t setup_offset;        // offset of the setup section
  uint16_t setup_length;       // its length including the binary part
  int32_t first_block_offset;  // offset of the first block header
  int16_t block_count;         // number of blocks, stops at 0x7FFF
  uint32_t data_block_length;  // payload length of a fixed-size block
  int32_t meas_info_offset;    // offset of the measurement-information area
  int16_t no_of_meas_blocks;   // number of measurement-information records
  int16_t meas_block_length;   // length of one record
  uint16_t valid_marker;       // 0x5555 in every header written
  int32_t long_block_count;    // block count past 0x7FFF
  uint16_t block_ext_length;   // extension area behind an extended block header
  uint16_t checksum;           // 0x55AA minus the sum of the words before it
};

// Header in front of every data block (22 bytes).
struct _data_block_header {
  uint16_t short_block_no;    // block number of revision-10 files
  int32_t data_offset;        // file offset of the payload
  int32_t next_block_offset;  // file offset of the next block header
  uint16_t block_type;
  uint16_t meas_info_no;  // measurement-information record of the block
  uint32_t block_no;      // the caller's block number
  uint32_t block_length;  // payload length before compression
};

// First 14 bytes of the binary parameter data of a setup section; the values
// belong to the callers.
struct _bin_para_header {
  int32_t value1;
  int32_t value2;
  int32_t value3;
  int16_t value4;
};

#pragma pack(pop)

static_assert(sizeof(_qwfile_header) == 42);
static_assert(sizeof(_data_block_header) == 22);
static_assert(sizeof(_bin_para_header) == 14);

inline constexpr size_t kHeaderSize = sizeof(_qwfile_header);
inline constexpr size_t kBlockHeaderSize = sizeof(_data_block_header);
inline constexpr size_t kBinParaHeaderSize = sizeof(_bin_para_header);
// Bytes of the older header of files without checksum (revision to
// meas_info_offset).
inline constexpr size_t kKepHeaderSize = 26;

inline constexpr uint16_t kValidMarker = 0x5555;
inline constexpr uint16_t kInvalidMarker = 0x1111;
inline constexpr uint16_t kChecksumTarget = 0x55AA;
inline constexpr uint16_t kFormatRevision = 15;

// Little-endian field codec.
uint16_t load_u16(const uint8_t* p);
uint32_t load_u32(const uint8_t* p);
inline int16_t load_i16(const uint8_t* p) { return static_cast<int16_t>(load_u16(p)); }
inline int32_t load_i32(const uint8_t* p) { return static_cast<int32_t>(load_u32(p)); }
void store_u16(uint8_t* p, uint16_t v);
void store_u32(uint8_t* p, uint32_t v);

void encode_header(const _qwfile_header& h, uint8_t out[kHeaderSize]);
_qwfile_header decode_header(const uint8_t in[kHeaderSize]);
void encode_block_header(const _data_block_header& h, uint8_t out[kBlockHeaderSize]);
_data_block_header decode_block_header(const uint8_t in[kBlockHeaderSize]);
void encode_bin_para_header(const _bin_para_header& h, uint8_t out[kBinParaHeaderSize]);
_bin_para_header decode_bin_para_header(const uint8_t in[kBinParaHeaderSize]);

// Sum of the 21 little-endian words of a header image, modulo 65536; a good
// header gives 0x55AA.
uint16_t header_word_sum(const uint8_t in[kHeaderSize]);
bool header_image_valid(const uint8_t in[kHeaderSize]);

// Sets the checksum of a header record: 0x55AA minus the sum of its first 20
// words, modulo 65536.
void prepare_hdr_chksum(void* hdr);

}  // namespace datafile

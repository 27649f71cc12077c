// MRZ-400 card model, its EEPROM images: the card's and the box's blocks with
// their checksums, as the bus description and the tests build them.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "emulator/models/mrz400.h"
#include "platform/fs/fs.h"

namespace emu {
namespace {

// Writes exactly length bytes: text that is too long is cut off, and shorter text is padded with
// zeros. For example, "AB" with length 16 writes 'A', 'B' and 14 zeros.
void put_text(std::array<uint8_t, kEepromSize>& img, unsigned offset, unsigned length, const std::string& text) {
  for (unsigned i = 0; i < length; ++i) img[offset + i] = i < text.size() ? static_cast<uint8_t>(text[i]) : 0;
}

// Copies up to, but not including, the terminating NUL, and pads nothing.
void put_raw(std::array<uint8_t, kEepromSize>& img, unsigned offset, const char* text) {
  for (unsigned i = 0; text[i] != '\0'; ++i) img[offset + i] = static_cast<uint8_t>(text[i]);
}

uint8_t sum_bytes(const std::array<uint8_t, kEepromSize>& img, unsigned first, unsigned length) {
  unsigned s = 0;
  for (unsigned i = 0; i < length; ++i) s += img[first + i];
  // The sum wraps modulo 256; bytes 0x80 and 0x90 sum to 0x10.
  return static_cast<uint8_t>(s);
}

// Calibration texts of the built-in defaults as the card stores them.
void put_calibration(std::array<uint8_t, kEepromSize>& img, unsigned base, const std::string& flags) {
  // Offsets are relative to base. Base 0 fills card block 1 (bytes 64-136) and base 240 fills
  // block 3 (304-376).
  put_raw(img, base + 64, "2.400000");
  put_raw(img, base + 72, "0.400000");
  put_raw(img, base + 80, "850.0000");
  put_raw(img, base + 88, "150.0000");
  put_raw(img, base + 96, "1.20");
  put_raw(img, base + 100, "000130");
  put_raw(img, base + 106, "0002");
  put_raw(img, base + 110, "1000.0");
  put_raw(img, base + 116, "0000");
  put_raw(img, base + 120, "0010");
  // The flags text plus its NUL is capped at 12 bytes, ending at base+135, which leaves base+136,
  // the block's checksum byte, free.
  put_text(img, base + 124, static_cast<unsigned>(std::min<size_t>(flags.size() + 1, 12)), flags);
}

}  // namespace

// ---------------------------------------------------------------------------
// Image builders

CardBlockRange card_block_range(int block) {
  // Each range includes its checksum byte as the last byte; any block number other than 0-2 maps
  // to block 3.
  switch (block) {
    case 0:
      return {0, 49};
    case 1:
      return {64, 73};
    case 2:
      return {256, 41};
    default:
      return {304, 73};
  }
}

uint8_t card_block_sum(const std::array<uint8_t, kEepromSize>& img, int block) {
  const CardBlockRange r = card_block_range(block);
  return sum_bytes(img, r.first, r.length);
}

void card_set_block_sum(std::array<uint8_t, kEepromSize>& img, int block, uint8_t sum) {
  const CardBlockRange r = card_block_range(block);
  const unsigned last = r.first + r.length - 1u;
  // Sets the block's last byte so that the whole block sums to sum modulo 256. For example, other
  // bytes summing to 0x30 with target 0x55 store 0x25.
  img[last] = static_cast<uint8_t>(sum - sum_bytes(img, r.first, r.length - 1u));
}

void card_fix_checksum(std::array<uint8_t, kEepromSize>& img, int block) { card_set_block_sum(img, block, 0x55); }

std::array<uint8_t, kEepromSize> build_card_image(const CardImageFields& fields) {
  std::array<uint8_t, kEepromSize> img{};
  put_text(img, 0, 16, fields.module_type);
  put_text(img, 16, 16, fields.serial);
  put_text(img, 32, 16, fields.date);
  // The texts fill bytes 0-47, and block 0's checksum lands in byte 48.
  card_fix_checksum(img, 0);
  // Without user_block, bytes 64-136 stay zero, so block 1 sums to 0 rather than the 0x55 that
  // card_fix_checksum sets.
  if (fields.user_block) {
    put_calibration(img, 0, fields.flags);
    card_fix_checksum(img, 1);
  }
  put_text(img, 256, 12, fields.define1);
  put_text(img, 268, 12, fields.define2);
  // The define texts fill 256-279 inside block 2, whose checksum sits at byte 296.
  card_fix_checksum(img, 2);
  if (fields.factory_block) {
    put_calibration(img, 240, fields.flags);
    card_fix_checksum(img, 3);
  }
  return img;
}

uint8_t box_block_sum(const std::array<uint8_t, kEepromSize>& img) { return sum_bytes(img, 0, kBoxBlockLength); }

void box_set_block_sum(std::array<uint8_t, kEepromSize>& img, uint8_t sum) {
  // The box block is bytes 0 through kBoxBlockLength-1, with its checksum in the last of them.
  img[kBoxBlockLength - 1] = static_cast<uint8_t>(sum - sum_bytes(img, 0, kBoxBlockLength - 1));
}

void box_fix_checksum(std::array<uint8_t, kEepromSize>& img) { box_set_block_sum(img, 0x55); }

std::array<uint8_t, kEepromSize> build_box_image(const BoxImageFields& fields) {
  std::array<uint8_t, kEepromSize> img{};
  put_text(img, 0, 16, fields.box_type);
  put_text(img, 16, 16, fields.serial);
  put_text(img, 32, 16, fields.date);
  img[48] = fields.setup0;
  img[49] = fields.setup1;
  put_text(img, 50, 14, fields.spare);
  box_fix_checksum(img);
  return img;
}

void corrupt_byte(std::array<uint8_t, kEepromSize>& img, unsigned k, uint8_t xor_mask) {
  // Indexes past the image are ignored rather than written.
  if (k < kEepromSize) img[k] ^= xor_mask;
}

// ---------------------------------------------------------------------------
// Image files

bool read_eeprom_file(const std::string& path, std::array<uint8_t, kEepromSize>* image, std::string* error) {
  // A regular file only, and no more than one byte beyond an image: a FIFO
  // or a device named here must neither block nor fill the memory.
  std::string bytes;
  // Reads at most one byte beyond an image. An EFBIG failure is not reported as unreadable and
  // falls through to the length check; errno is consulted only when the read fails.
  if (!platform::fs::read_regular_file(path, kEepromSize + 1, bytes) && errno != EFBIG) {
    if (error) *error = "cannot read EEPROM image " + path;
    return false;
  }
  if (bytes.size() != kEepromSize) {
    if (error) *error = "EEPROM image " + path + " must hold exactly 512 bytes";
    return false;
  }
  // The image is copied only after the length check, so *image is untouched on any failure.
  for (size_t i = 0; i < kEepromSize; ++i) (*image)[i] = static_cast<uint8_t>(bytes[i]);
  return true;
}

bool write_eeprom_file(const std::string& path, const std::array<uint8_t, kEepromSize>& image, std::string* error) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  // The stream state covers both a failed open and a failed write.
  if (!out) {
    if (error) *error = "cannot write EEPROM image " + path;
    return false;
  }
  return true;
}

}  // namespace emu

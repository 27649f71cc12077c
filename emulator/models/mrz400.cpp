// Stub bodies: the behaviour follows.
#include "emulator/models/mrz400.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"
namespace emu {

void mrz400_power_on(Mrz400State& st, const Mrz400Options& opt) {
}
uint16_t mrz400_reg_read(Mrz400State& st, uint32_t offset, int64_t now_ns) {
  return {};
}
void mrz400_reg_write(Mrz400State& st, uint32_t offset, uint16_t value, int64_t now_ns) {
}
uint8_t mrz400_reg_read8(Mrz400State& st, uint32_t offset, int64_t now_ns) {
  return {};
}
void mrz400_reg_write8(Mrz400State& st, uint32_t offset, uint8_t value, int64_t now_ns) {
}
uint32_t mrz400_reg_read32(Mrz400State& st, uint32_t offset, int64_t now_ns) {
  return {};
}
void mrz400_reg_write32(Mrz400State& st, uint32_t offset, uint32_t value, int64_t now_ns) {
}
uint32_t mrz400_reg_read_width(Mrz400State& st, uint32_t offset, unsigned width, int64_t now_ns) {
  return {};
}
void mrz400_reg_write_width(Mrz400State& st, uint32_t offset, unsigned width, uint32_t value,
                            int64_t now_ns) {
}
uint16_t mrz400_mem_read16(Mrz400State& st, uint32_t offset, int64_t now_ns) {
  return {};
}
uint32_t mrz400_mem_read32(Mrz400State& st, uint32_t offset, int64_t now_ns) {
  return {};
}
void mrz400_mem_write16(Mrz400State& st, uint32_t offset, uint16_t value, int64_t now_ns) {
}
void mrz400_mem_write32(Mrz400State& st, uint32_t offset, uint32_t value, int64_t now_ns) {
}
bool mrz400_mem_block_read(Mrz400State& st, uint32_t offset, void* dst, uint32_t bytes,
                           int64_t now_ns, BlockAddressKind via) {
  return {};
}
bool mrz400_mem_block_write(Mrz400State& st, uint32_t offset, const void* src, uint32_t bytes,
                            int64_t now_ns, BlockAddressKind via) {
  return {};
}
void mrz400_advance_frames(Mrz400State& st, uint32_t n, int64_t now_ns) {
}
uint16_t mrz400_latch(const Mrz400State& st, uint32_t offset) {
  return {};
}
uint16_t mrz400_peek(const Mrz400State& st, uint32_t offset) {
  return {};
}
BusLines mrz400_card_lines(const Mrz400State& st) {
  return {};
}
BusLines mrz400_box_lines(const Mrz400State& st) {
  return {};
}
bool mrz400_box_wired(const Mrz400State& st) {
  return {};
}
bool mrz400_in_use(const Mrz400State& st) {
  return {};
}
void mrz400_claim_external(Mrz400State& st) {
}
void mrz400_release_external(Mrz400State& st) {
}
bool mrz400_running(const Mrz400State& st) {
  return {};
}
uint8_t mrz400_dac_channel(const Mrz400State& st, unsigned channel) {
  return {};
}
std::array<uint8_t, kEepromSize> mrz400_card_eeprom(const Mrz400State& st) {
  return {};
}
void mrz400_set_card_eeprom(Mrz400State& st, const std::array<uint8_t, kEepromSize>& image) {
}
std::array<uint8_t, kEepromSize> mrz400_box_eeprom(const Mrz400State& st) {
  return {};
}
void mrz400_set_box_eeprom(Mrz400State& st, const std::array<uint8_t, kEepromSize>& image) {
}
uint8_t mrz400_box_reg(const Mrz400State& st, unsigned index) {
  return {};
}
void mrz400_set_box_reg(Mrz400State& st, unsigned index, uint8_t value) {
}
void mrz400_reset_probes(Mrz400State& st) {
}
CardBlockRange card_block_range(int block) {
  return {};
}
uint8_t card_block_sum(const std::array<uint8_t, kEepromSize>& img, int block) {
  return {};
}
void card_fix_checksum(std::array<uint8_t, kEepromSize>& img, int block) {
}
void card_set_block_sum(std::array<uint8_t, kEepromSize>& img, int block, uint8_t sum) {
}
std::array<uint8_t, kEepromSize> build_card_image(const CardImageSpec& spec) {
  return {};
}
uint8_t box_block_sum(const std::array<uint8_t, kEepromSize>& img) {
  return {};
}
void box_fix_checksum(std::array<uint8_t, kEepromSize>& img) {
}
void box_set_block_sum(std::array<uint8_t, kEepromSize>& img, uint8_t sum) {
}
std::array<uint8_t, kEepromSize> build_box_image(const BoxImageSpec& spec) {
  return {};
}
void corrupt_byte(std::array<uint8_t, kEepromSize>& img, unsigned k, uint8_t xor_mask) {
}
}  // namespace emu

// Card identification (module type, serial number, production date) and the
// defines block of the card EEPROM, exchanged with the caller.
#include <charconv>
#include <cstring>

#include "mrz400.h"
#include "scanner/adjust.h"
#include "scanner/card_eeprom.h"
#include "scanner/library_call.h"
#include "scanner/lv_texts.h"
#include "scanner/state.h"
#include "scanner/write_enable.h"

namespace mrz {

namespace {

// Field places from the blocks' field tables.
constexpr std::size_t kIdentField = mrz_eep_par[0].length;   // module type, serial number, date
constexpr std::size_t kDefineField = mrz_eep_def[0].length;  // define1, define2
constexpr std::size_t kModuleTypeAt = mrz_eep_par[0].offset, kSerialAt = mrz_eep_par[1].offset,
                      kDateAt = mrz_eep_par[2].offset;
constexpr std::size_t kDefine1At = mrz_eep_def[0].offset, kDefine2At = mrz_eep_def[1].offset;
static_assert(sizeof(MRZ_EEP_Data::serial_no) == kIdentField && sizeof(MRZ_EEP_Def::define2) == kDefineField);

// Bounded field copy: stops at a NUL and fills the rest with zeros; a text of
// the full length keeps no terminator.
void copy_field(char* dest, const char* src, std::size_t n) {
  std::size_t i = 0;
  for (; i < n && src[i] != '\0'; ++i) dest[i] = src[i];
  for (; i < n; ++i) dest[i] = '\0';
}

char* image() { return reinterpret_cast<char*>(state().eep_buffer.data()); }

// Writes text and its NUL at the start of a field; the rest keeps its bytes.
void put_text(char* field, const char* text) { std::memcpy(field, text, std::strlen(text) + 1); }

void ident_from_image(MRZ_EEP_Data& d) {
  std::memset(&d, 0, sizeof d);
  copy_field(d.module_type, image() + kModuleTypeAt, kIdentField);
  copy_field(d.serial_no, image() + kSerialAt, kIdentField);
  copy_field(d.date, image() + kDateAt, kIdentField);
}

void defines_from_image(MRZ_EEP_Def& d) {
  std::memset(&d, 0, sizeof d);
  copy_field(d.define1, image() + kDefine1At, kDefineField);
  copy_field(d.define2, image() + kDefine2At, kDefineField);
}

}  // namespace

}  // namespace mrz

using namespace mrz;

short MRZ_get_eeprom_data(short mod_no, MRZ_EEP_Data* eep_data) {
  const LibraryCall library_call;
  if (short r = guard_module_active(mod_no)) return r;
  if (eep_data == nullptr) return MRZ_NO_ERROR;
  if (simulation_mode()) {
    char serial[16] = "000";
    std::to_chars(serial + 3, serial + sizeof serial - 1, mod_no + 1);
    put_text(eep_data->module_type, "MRZ-400");
    put_text(eep_data->serial_no, serial);
    put_text(eep_data->date, "18.05.2006");
  }
  const int r = MRZ_load_adjust_para_from_eeprom(mod_no, image(), EEP_BLOCK_IDENT);
  if (r < 0) return static_cast<short>(r);
  if (!simulation_mode()) ident_from_image(*eep_data);
  return static_cast<short>(r);
}

short MRZ_LV_get_eeprom_data(short mod_no, MRZ_LV_EEP_Data* eep_data) {
  const LibraryCall library_call;
  if (short r = guard_module_active(mod_no)) return r;  // before any handle is touched
  if (eep_data == nullptr) return MRZ_NO_ERROR;
  MRZ_EEP_Data d{};
  const LvTextField fields[] = {
      {eep_data->module_type, d.module_type}, {eep_data->serial_no, d.serial_no}, {eep_data->date, d.date}};
  if (!lv_handles_usable(fields)) return MRZ_NO_ERROR;  // as a NULL record: nothing done
  lv_texts_in(fields, kIdentField);
  const short status = MRZ_get_eeprom_data(mod_no, &d);
  const int copy_status = lv_texts_out(fields, kIdentField);
  return status != 0 ? status : static_cast<short>(copy_status);
}

short MRZ_write_eeprom_data(short mod_no, unsigned short write_enable, MRZ_EEP_Data* eep_data) {
  const LibraryCall library_call;
  if (short r = guard_module_active(mod_no)) return r;
  if (eep_data == nullptr) return MRZ_NO_ERROR;
  if (write_enable != mrz_write_enable_word()) return store_error(MRZ_ERR_EEPROM_DENIED);
  copy_field(image() + kModuleTypeAt, eep_data->module_type, kIdentField);
  copy_field(image() + kSerialAt, eep_data->serial_no, kIdentField);
  copy_field(image() + kDateAt, eep_data->date, kIdentField);
  const int r = MRZ_save_adjust_para_in_eeprom(mod_no, image(), EEP_BLOCK_IDENT);
  if (!simulation_mode() && r == 0) ident_from_image(*eep_data);
  return static_cast<short>(r);
}

short MRZ_get_eeprom_defines(short mod_no, MRZ_EEP_Def* eep_def) {
  const LibraryCall library_call;
  if (short r = guard_module_active(mod_no)) return r;
  if (eep_def == nullptr) return MRZ_NO_ERROR;
  const int r = MRZ_load_adjust_para_from_eeprom(mod_no, image(), EEP_BLOCK_DEFINES);
  if (r < 0 || simulation_mode()) return static_cast<short>(r);
  defines_from_image(*eep_def);
  return static_cast<short>(r);
}

short MRZ_write_eeprom_defines(short mod_no, MRZ_EEP_Def* eep_def) {
  const LibraryCall library_call;
  if (short r = guard_module_active(mod_no)) return r;
  if (eep_def == nullptr) return MRZ_NO_ERROR;
  // The block's third field belongs to no call here: it is written back as
  // this card holds it, never from another card's image. A block that reads
  // but fails its checksum is rewritten with the bytes read.
  const int loaded = MRZ_load_adjust_para_from_eeprom(mod_no, image(), EEP_BLOCK_DEFINES);
  if (loaded == MRZ_ERR_EEPROM_READ) return MRZ_ERR_EEPROM_READ;
  copy_field(image() + kDefine1At, eep_def->define1, kDefineField);
  copy_field(image() + kDefine2At, eep_def->define2, kDefineField);
  const int r = MRZ_save_adjust_para_in_eeprom(mod_no, image(), EEP_BLOCK_DEFINES);
  if (!simulation_mode() && r == 0) defines_from_image(*eep_def);
  return static_cast<short>(r);
}

// The TQN-UNIT-77 control box: initialisation, control word, version and
// status, and the identification and setup in its EEPROM.
#include "scanner/control_box.h"

#include <cstring>

#include "mrz400.h"
#include "scanner/card_eeprom.h"
#include "scanner/card_lock.h"
#include "scanner/library_call.h"
#include "scanner/lv_texts.h"
#include "scanner/register_map.h"
#include "scanner/state.h"
#include "scanner/twowire.h"
#include "scanner/write_enable.h"

namespace mrz {

namespace {

// Box registers.
constexpr uint16_t kBoxVersion = 0, kBoxStatus = 1, kBoxWord = 2, kBoxControl = 4;
// The type argument of read_tqn_eep and write_tqn_eep: kRegisters addresses the box registers
// above, and kEeprom addresses bytes of the box EEPROM image.
constexpr short kRegisters = 0, kEeprom = 1;  // type of read_tqn_eep/write_tqn_eep

// Box EEPROM image.
constexpr std::size_t kTextField = 16, kSpareField = 14;
constexpr std::size_t kBoxTypeAt = 0, kSerialAt = 16, kDateAt = 32, kSetupAt = 48, kSpareAt = 50;
constexpr uint16_t kChecksumAt = 64;
// The block is bytes 0..64, so 65 bytes, the checksum byte last.
constexpr uint16_t kBlockLength = kChecksumAt + 1;

// OR'ed into byte1 of every control word that TQN_set_parameters writes, and into the caller's
// record as well.
constexpr uint8_t kControlAlwaysSet = 0x80;  // bit 7 of control byte 1

std::size_t index(short mod_no) { return static_cast<std::size_t>(mod_no); }

// TQN_BLOCK_WHOLE starts at byte 0. Any other value starts at the setup bytes, so a setup transfer
// covers 65 - 48 = 17 bytes (48..64).
uint16_t first_byte(short what) { return what == TQN_BLOCK_WHOLE ? 0 : static_cast<uint16_t>(kSetupAt); }

bool block_sum_ok(const char* buffer) {
  const auto* b = reinterpret_cast<const uint8_t*>(buffer);
  // Compares the stored byte 64 with eeprom_checksum computed over bytes 0..63.
  return eeprom_checksum(b, kChecksumAt) == b[kChecksumAt];
}

// Refers to the live record only; writes that must outlive re-initialisation go through
// set_box_status.
int16_t& box_status(short mod_no) { return state().mrz_priv[index(mod_no)].box_init_status; }

// A status change goes to the live record and to the template, so that it
// survives the re-initialisation of the module.
void set_box_status(short mod_no, int16_t status) {
  state().mrz_priv[index(mod_no)].box_init_status = status;
  state().mrz_priv_orig[index(mod_no)].box_init_status = status;
}

// Guards of the box calls: module number, ACTIVE, then the refusal of a box
// that never came up.
short guard_box(short mod_no) {
  if (short r = guard_module_active(mod_no)) return r;
  // TQN_INIT_CHECKSUM itself passes, so a box whose EEPROM checksum is wrong can still be driven
  // and rewritten.
  if (box_status(mod_no) < TQN_INIT_CHECKSUM) return store_error(MRZ_ERR_TQN_NOT_ACTIVE);
  return MRZ_NO_ERROR;
}

// Bounded field copy: stops at a NUL and fills the rest with zeros; a text of
// the full length keeps no terminator.
void copy_field(char* dest, const char* src, std::size_t n) {
  std::size_t i = 0;
  // Example with n 4: source "AB" gives 'A', 'B', 0, 0, and a 4-character source fills all 4 bytes
  // with no NUL.
  for (; i < n && src[i] != '\0'; ++i) dest[i] = src[i];
  for (; i < n; ++i) dest[i] = '\0';
}

// Copies the text together with its terminator.
void put_text(char* field, const char* text) { std::memcpy(field, text, std::strlen(text) + 1); }

void record_from_image(short mod_no, TQN_EEP_Data& d) {
  const char* image = tqn_image(mod_no);
  // Clears each whole field first, so any bytes past the 16 that copy_field writes stay zero.
  std::memset(d.box_type, 0, sizeof d.box_type);
  std::memset(d.serial_no, 0, sizeof d.serial_no);
  std::memset(d.date, 0, sizeof d.date);
  copy_field(d.box_type, image + kBoxTypeAt, kTextField);
  copy_field(d.serial_no, image + kSerialAt, kTextField);
  copy_field(d.date, image + kDateAt, kTextField);
  // Both setup bytes are copied as raw bytes, not as text.
  std::memcpy(d.setup, image + kSetupAt, sizeof d.setup);
  copy_field(d.spare, image + kSpareAt, kSpareField);
}

void image_from_record(short mod_no, const TQN_EEP_Data& d) {
  char* image = tqn_image(mod_no);
  copy_field(image + kBoxTypeAt, d.box_type, kTextField);
  copy_field(image + kSerialAt, d.serial_no, kTextField);
  copy_field(image + kDateAt, d.date, kTextField);
  std::memcpy(image + kSetupAt, d.setup, sizeof d.setup);
  copy_field(image + kSpareAt, d.spare, kSpareField);
}

}  // namespace

// Each module has its own buffer, so a save of one module never writes another box's bytes.
char* tqn_image(short mod_no) { return reinterpret_cast<char*>(state().tqn_eep_buffer[index(mod_no)].data()); }

int TQN_load_adjust_para_from_eeprom(short mod_no, char* buffer, short what_to_load) {
  if (buffer == nullptr) return -1;
  // The box bus is switched to the EEPROM even in simulation; only the transfer itself is skipped.
  tqn_bus_select(mod_no, TQN_DEVICE_EEPROM);
  if (simulation_mode()) return 0;
  // The lock stays held across the bus stop and the read, so no other process's traffic falls
  // between them.
  const CardBusLock bus(mod_no);
  if (!bus) return store_error(MRZ_ERR_TQN_EEPROM_READ);
  tqn_bus_stop();
  const uint16_t first = first_byte(what_to_load);
  // Only bytes from `first` on are filled, so a setup load leaves bytes 0..47 of the buffer as
  // they were.
  if (read_tqn_eep(mod_no, kEeprom, first, kBlockLength - first, buffer + first) != 0)
    return store_error(MRZ_ERR_TQN_EEPROM_READ);
  // A setup load cannot be checksummed, because the buffer's bytes 0..47 were not read.
  if (what_to_load == TQN_BLOCK_WHOLE && !block_sum_ok(buffer)) return store_error(MRZ_ERR_TQN_CHECKSUM);
  return 0;
}

int TQN_save_adjust_para_in_eeprom(short mod_no, char* buffer, short what_to_save) {
  if (buffer == nullptr) return -1;
  tqn_bus_select(mod_no, TQN_DEVICE_EEPROM);
  if (simulation_mode()) return 0;
  // The save is one unit on the card's bus: no other process's traffic
  // comes between its reads and writes.
  const CardBusLock bus(mod_no);
  if (!bus) return store_error(MRZ_ERR_TQN_EEPROM_WRITE);
  const uint16_t first = first_byte(what_to_save);
  if (first != 0) {
    // The setup part is written with a checksum over the whole block, so
    // the rest of the block is taken as the box holds it now, and only
    // from a good block: the checksum may never make good bytes that this
    // save did not write (a damaged block stays damaged until the block
    // is written whole, on purpose).
    char held[kBlockLength];
    if (read_tqn_eep(mod_no, kEeprom, 0, kBlockLength, held) != 0) return store_error(MRZ_ERR_TQN_EEPROM_READ);
    if (!block_sum_ok(held)) return store_error(MRZ_ERR_TQN_CHECKSUM);
    // Only the two setup bytes come from the caller. The block is then copied back into the
    // buffer, so the checksum below covers what the box holds in bytes 0..47.
    std::memcpy(held + kSetupAt, buffer + kSetupAt, 2);
    std::memcpy(buffer, held, kBlockLength);
  }
  auto* image = reinterpret_cast<uint8_t*>(buffer);
  // The checksum is set before the write, so a setup save writes it as byte 64 of its 17 bytes.
  image[kChecksumAt] = eeprom_checksum(image, kChecksumAt);
  char written[kBlockLength];
  // A copy of the bytes written, kept because the read-back below overwrites the buffer.
  std::memcpy(written, buffer, kBlockLength);
  if (write_tqn_eep(mod_no, kEeprom, first, kBlockLength - first, buffer + first) != 0)
    return store_error(MRZ_ERR_TQN_EEPROM_WRITE);
  // The whole block is read back, even after a setup save.
  if (read_tqn_eep(mod_no, kEeprom, 0, kBlockLength, buffer) != 0) return store_error(MRZ_ERR_TQN_EEPROM_READ);
  if (!block_sum_ok(buffer)) return store_error(MRZ_ERR_TQN_CHECKSUM);
  // A part that acknowledges but keeps its old bytes passes the checksum
  // test: only the bytes themselves tell.
  if (std::memcmp(written + first, buffer + first, kBlockLength - first) != 0)
    return store_error(MRZ_ERR_TQN_EEPROM_WRITE);
  return 0;
}

}  // namespace mrz

using namespace mrz;

short TQN_init(short mod_no) {
  // Held for the whole call, including the nested TQN_ calls below.
  const LibraryCall library_call;
  if (short r = guard_module_active(mod_no)) return r;
  LibraryState& s = state();
  if (!simulation_mode()) {
    // Status changes here go through set_box_status, so they are also kept in the template record.
    if (s.MRZ_FPGA_ver[index(mod_no)] < kFpgaFirstWithBoxBus) {
      set_box_status(mod_no, TQN_INIT_NO_BOX_BUS);
      return store_error(MRZ_ERR_TQN_INIT);
    }
    // A nonzero access-test result is stored directly as the box status.
    if (const int bus = test_TQN_FPGA_access(mod_no)) {
      set_box_status(mod_no, static_cast<int16_t>(bus));
      return store_error(MRZ_ERR_TQN_INIT);
    }
  }
  // The block is loaded into the module's own image, which the later setup save reads and writes.
  const int r = TQN_load_adjust_para_from_eeprom(mod_no, tqn_image(mod_no), TQN_BLOCK_WHOLE);
  if (r == 0) {
    // Otherwise an earlier status such as TQN_INIT_CHECKSUM is kept here; it is raised to OK below
    // only after the control word has been written.
    if (box_status(mod_no) == TQN_INIT_NEVER || simulation_mode()) set_box_status(mod_no, TQN_INIT_OK);
  } else if (r == MRZ_ERR_TQN_CHECKSUM) {
    // guard_box lets this status through, so TQN_set_parameters below still runs.
    set_box_status(mod_no, TQN_INIT_CHECKSUM);  // the box is used all the same
  } else {
    set_box_status(mod_no, TQN_INIT_EEPROM_READ);
    return store_error(static_cast<short>(r));
  }
  // The template control word is written to the box registers and saved to the EEPROM;
  // TQN_set_parameters also sets bit 7 in that template.
  const short r2 = TQN_set_parameters(mod_no, &s.tqn_orig[index(mod_no)]);
  if (r2 == 0) {
    if (box_status(mod_no) == TQN_INIT_CHECKSUM) set_box_status(mod_no, TQN_INIT_OK);
    return 0;
  }
  // A failure after a clean load is recorded as a control-write failure, while a checksum status
  // is kept as it was.
  if (box_status(mod_no) == TQN_INIT_OK) set_box_status(mod_no, TQN_INIT_CTRL_WRITE);
  return r2;
}

short TQN_set_parameters(short mod_no, TQNdata* tqndata) {
  const LibraryCall library_call;
  if (short r = guard_box(mod_no)) return r;
  if (tqndata == nullptr) return MRZ_NO_ERROR;
  tqndata->byte1 = static_cast<uint8_t>(tqndata->byte1 | kControlAlwaysSet);
  char* image = tqn_image(mod_no);
  // The image is updated before the save, which writes exactly these two bytes.
  image[kSetupAt] = static_cast<char>(tqndata->byte0);
  image[kSetupAt + 1] = static_cast<char>(tqndata->byte1);
  const char word[2] = {static_cast<char>(tqndata->byte0), static_cast<char>(tqndata->byte1)};
  if (write_tqn_eep(mod_no, kRegisters, kBoxControl, 2, word) != 0) return store_error(MRZ_ERR_TQN_EEPROM_WRITE);
  // The live word is stored once the register write has succeeded, so it is stored even when the
  // EEPROM save after it fails.
  state().tqn[index(mod_no)] = *tqndata;
  // The setup save rereads the block, so afterwards the image holds the box's current bytes.
  return static_cast<short>(TQN_save_adjust_para_in_eeprom(mod_no, image, TQN_BLOCK_SETUP));
}

short TQN_get_version(short mod_no, unsigned char* version) {
  const LibraryCall library_call;
  if (short r = guard_box(mod_no)) return r;
  if (version == nullptr) return MRZ_NO_ERROR;
  // In simulation a fixed version byte is returned.
  if (simulation_mode()) {
    *version = 0x11;
    return MRZ_NO_ERROR;
  }
  char byte = 0;
  if (read_tqn_eep(mod_no, kRegisters, kBoxVersion, 1, &byte) != 0) return store_error(MRZ_ERR_TQN_EEPROM_READ);
  *version = static_cast<unsigned char>(byte);
  return MRZ_NO_ERROR;
}

short TQN_get_init_status(short mod_no, short* ini_status) {
  const LibraryCall library_call;
  if (short r = guard_module_active(mod_no)) return r;
  if (ini_status != nullptr) *ini_status = box_status(mod_no);
  return MRZ_NO_ERROR;
}

short TQN_read_status(short mod_no, unsigned short* status) {
  const LibraryCall library_call;
  if (short r = guard_box(mod_no)) return r;
  if (status == nullptr) return MRZ_NO_ERROR;
  MRZpriv& p = state().mrz_priv[index(mod_no)];
  if (!simulation_mode()) {
    char byte = 0;
    if (read_tqn_eep(mod_no, kRegisters, kBoxStatus, 1, &byte) != 0) return store_error(MRZ_ERR_TQN_EEPROM_READ);
    // Example: a register byte of 0xFF becomes -1, which is returned as 0xFFFF.
    p.box_status = static_cast<int16_t>(static_cast<int8_t>(byte));  // sign-extended
  }
  *status = static_cast<unsigned short>(p.box_status);
  return MRZ_NO_ERROR;
}

short TQN_get_parameters(short mod_no, short from, TQNdata* tqndata) {
  const LibraryCall library_call;
  if (short r = guard_box(mod_no)) return r;
  if (tqndata == nullptr) return MRZ_NO_ERROR;
  // The unsigned cast also rejects negative values: -1 becomes 65535.
  if (static_cast<uint16_t>(from) >= 3) return store_error(MRZ_ERR_PARAMETER_VALUE);
  TQNdata& word = state().tqn[index(mod_no)];
  if (simulation_mode()) {
    // In simulation only source 1 sets a fixed word; sources 0 and 2 return the last stored word.
    if (from == 1) word = TQNdata{0x33, 0x3E};
    *tqndata = word;
    return MRZ_NO_ERROR;
  }
  // Source 2 reads the setup bytes from the EEPROM; source 0 reads the control register and source
  // 1 the box word register.
  if (from == 2) {
    char* image = tqn_image(mod_no);
    if (int r = TQN_load_adjust_para_from_eeprom(mod_no, image, TQN_BLOCK_SETUP)) return static_cast<short>(r);
    tqndata->byte0 = static_cast<uint8_t>(image[kSetupAt]);
    tqndata->byte1 = static_cast<uint8_t>(image[kSetupAt + 1]);
    return MRZ_NO_ERROR;
  }
  char bytes[2] = {};
  if (read_tqn_eep(mod_no, kRegisters, from == 0 ? kBoxControl : kBoxWord, 2, bytes) != 0)
    return store_error(MRZ_ERR_TQN_EEPROM_READ);
  tqndata->byte0 = static_cast<uint8_t>(bytes[0]);
  tqndata->byte1 = static_cast<uint8_t>(bytes[1]);
  return MRZ_NO_ERROR;
}

short TQN_get_eeprom_data(short mod_no, TQN_EEP_Data* eep_data) {
  const LibraryCall library_call;
  if (short r = guard_box(mod_no)) return r;
  if (eep_data == nullptr) return MRZ_NO_ERROR;
  if (simulation_mode()) {
    put_text(eep_data->box_type, "TQN-UNIT-77");
    put_text(eep_data->serial_no, "B30001");
    put_text(eep_data->date, "18.03.2010");
  }
  // In simulation the load reads nothing and returns 0, so the fixed texts above are left in the
  // record.
  const int r = TQN_load_adjust_para_from_eeprom(mod_no, tqn_image(mod_no), TQN_BLOCK_WHOLE);
  // The record is filled from the image only when the load returned a non-negative code.
  if (!simulation_mode() && r >= 0) record_from_image(mod_no, *eep_data);
  return static_cast<short>(r);
}

short TQN_LV_get_eeprom_data(short mod_no, TQN_LV_EEP_Data* eep_data) {
  const LibraryCall library_call;
  if (short r = guard_box(mod_no)) return r;  // before any handle is touched
  if (eep_data == nullptr) return MRZ_NO_ERROR;
  TQN_EEP_Data d{};
  const LvTextField fields[] = {
      {eep_data->box_type, d.box_type}, {eep_data->serial_no, d.serial_no}, {eep_data->date, d.date}};
  if (!lv_handles_usable(fields)) return MRZ_NO_ERROR;  // as a NULL record: nothing done
  lv_texts_in(fields, kTextField);
  const short status = TQN_get_eeprom_data(mod_no, &d);
  const int copy_status = lv_texts_out(fields, kTextField);
  // The status of the get takes precedence over the status of the text copy-back.
  return status != 0 ? status : static_cast<short>(copy_status);
}

short TQN_LV_get_eeprom_setup(short mod_no, TQN_LV_EEP_Setup* eep_setup) {
  const LibraryCall library_call;
  // With no record, the call still runs the guards through the plain get.
  if (eep_setup == nullptr) return TQN_get_eeprom_data(mod_no, nullptr);
  TQN_EEP_Data d{};
  // The caller's setup bytes go in and come back. They are replaced only when the image was read
  // on hardware.
  std::memcpy(d.setup, eep_setup->setup, sizeof d.setup);
  const short status = TQN_get_eeprom_data(mod_no, &d);
  std::memcpy(eep_setup->setup, d.setup, sizeof d.setup);
  return status;
}

short TQN_write_eeprom_data(short mod_no, unsigned short write_enable, TQN_EEP_Data* eep_data) {
  const LibraryCall library_call;
  if (short r = guard_box(mod_no)) return r;
  if (eep_data == nullptr) return MRZ_NO_ERROR;
  if (write_enable != mrz_write_enable_word()) return store_error(MRZ_ERR_EEPROM_DENIED);
  // The whole record is put into the image, and the image is saved as a whole block.
  image_from_record(mod_no, *eep_data);
  const int r = TQN_save_adjust_para_in_eeprom(mod_no, tqn_image(mod_no), TQN_BLOCK_WHOLE);
  // The record is refreshed from the bytes read back, so the caller sees what the box now holds,
  // including texts of full length that have no terminator.
  if (!simulation_mode() && r == 0) record_from_image(mod_no, *eep_data);
  // A successful whole-block write replaces a bad checksum, so the status becomes OK.
  if (r == 0 && box_status(mod_no) == TQN_INIT_CHECKSUM) set_box_status(mod_no, TQN_INIT_OK);
  return static_cast<short>(r);
}

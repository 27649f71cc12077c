// Status texts and the queries that only read the library state.
#include <cstddef>

#include "mrz400.h"
#include "platform/runtime/strings.h"
#include "scanner/library_call.h"
#include "scanner/registers.h"
#include "scanner/state.h"

namespace mrz {

namespace {

// Indexed by the absolute value of the status code.
constexpr const char* mrz_error_strings[] = {
    "no error",
    "can't open configuration file",
    "not valid configuration file",
    "memory allocation error",
    "can't read string from MRZ configuration file",
    "No active modules - nothing was initialized",
    "Module number out of range",
    "MRZ is not yet initialized or unknown module type",
    "Can't execute function - module not active",
    "Cannot initialize - MRZ module already in use",
    "error during reading EEPROM",
    "error during writing to EEPROM",
    "wrong EEPROM checksum",
    "write access to EEPROM denied",
    "unknown MRZ parameter id",
    "wrong MRZ parameter value",
    "Error in WinDriver",
    "MRZ hardware test error",
    "cannot start scanning on MRZ module",
    "cannot stop scanning on MRZ module",
    "TQN-UNIT init error",
    "error during reading TQN EEPROM",
    "error during writing to TQN EEPROM",
    "wrong TQN EEPROM checksum",
    "TQN-UNIT not active - init error or it doesn't exist",
    "Error ID is out of range",
};
// The table needs one text for each code from 0 through MRZ_ERR_ID_RANGE, the last being the
// out-of-range text; adding a status code without its text stops the build here.
static_assert(std::size(mrz_error_strings) == MRZ_ERR_ID_RANGE + 1);

// The module's entry as this process sees it (module_entry); an entry that
// no card scan has filled reads as "no card", and is repaired so.
MRZModInfo repaired_entry(short mod_no) {
  // A reference, so the repair below writes into the shared state, which module_entry then
  // returns.
  MRZModInfo& e = state().mrz_mod[static_cast<std::size_t>(mod_no)];
  // An all-zero type and init status mark an entry no card scan has filled; all four fields become
  // -1.
  if (e.module_type == 0 && e.init_status == 0) {
    e.module_type = -1;
    e.bus_number = -1;
    e.slot_number = -1;
    e.init_status = -1;
  }
  return module_entry(mod_no);
}

}  // namespace

}  // namespace mrz

using namespace mrz;

// Example: error_id -14 gives a = 14, known, the text "unknown MRZ parameter id" and MRZ_NO_ERROR;
// error_id 40 is above 25, so it gives the last text and returns MRZ_ERR_ID_RANGE.
short MRZ_get_error_string(short error_id, char* dest_string, short max_length) {
  const LibraryCall library_call;
  // The absolute value in 16 bits: -32768 stays negative and is out of range.
  const auto a = static_cast<int16_t>(error_id < 0 ? -error_id : error_id);
  const bool known = a >= 0 && a <= MRZ_ERR_ID_RANGE;
  const short result = known ? short{MRZ_NO_ERROR} : short{MRZ_ERR_ID_RANGE};
  const char* text = mrz_error_strings[known ? a : int{MRZ_ERR_ID_RANGE}];
  // A max_length of zero or less copies nothing, and the result is still returned.
  if (max_length > 0) platform::StringCopyMax(dest_string, text, static_cast<std::size_t>(max_length));
  return result;
}

short MRZ_get_mode(void) {
  const LibraryCall library_call;
  return state().mrz_hardware;
}

short MRZ_test_if_active(short mod_no) {
  const LibraryCall library_call;
  if (short r = guard_module(mod_no)) return r;
  // A nonzero guard result is returned as it is; otherwise the call returns module_active's value.
  return module_active(mod_no);
}

short MRZ_get_init_status(short mod_no, short* ini_status) {
  const LibraryCall library_call;
  if (short r = guard_module(mod_no)) return r;
  const MRZModInfo e = repaired_entry(mod_no);
  // A null ini_status is accepted, and the call still reports MRZ_NO_ERROR.
  if (ini_status != nullptr) *ini_status = e.init_status;
  return MRZ_NO_ERROR;
}

short MRZ_get_module_info(short mod_no, MRZModInfo* mod_info) {
  const LibraryCall library_call;
  if (short r = guard_module(mod_no)) return r;
  // Here, unlike MRZ_get_init_status, a null destination is an error.
  if (mod_info == nullptr) return store_error(MRZ_ERR_PARAMETER_VALUE);
  *mod_info = repaired_entry(mod_no);
  return MRZ_NO_ERROR;
}

short MRZ_LV_get_module_info(short mod_no, MRZ_LV_ModInfo* mod_info) {
  const LibraryCall library_call;
  if (short r = guard_module(mod_no)) return r;
  if (mod_info == nullptr) return store_error(MRZ_ERR_PARAMETER_VALUE);
  // Only these six fields of the entry are copied into the LV record.
  const MRZModInfo e = repaired_entry(mod_no);
  mod_info->module_type = e.module_type;
  mod_info->bus_number = e.bus_number;
  mod_info->slot_number = e.slot_number;
  mod_info->in_use = e.in_use;
  mod_info->init_status = e.init_status;
  mod_info->base_adr = e.base_adr;
  return MRZ_NO_ERROR;
}

short MRZ_get_version(short mod_no, unsigned short* version) {
  const LibraryCall library_call;
  LibraryState& s = state();
  // Checked before the module guard, so an uninitialised library reports MRZ_ERR_NOT_INIT even for
  // a bad module number.
  if (!s.mrz_scan_done) return MRZ_ERR_NOT_INIT;  // not stored
  if (short r = guard_module(mod_no)) return r;
  const auto m = static_cast<std::size_t>(mod_no);
  const MRZModInfo e = module_entry(mod_no);
  const bool simulation = simulation_mode();
  unsigned short v;
  // A module in use reads its version from the card; in simulation it reports 0x203 (shown as B3).
  if (e.in_use == 1) {
    if (simulation) {
      // Recorded so that later readers of MRZ_FPGA_ver, such as the register test's plan, see the
      // simulated version.
      s.MRZ_FPGA_ver[m] = 0x203;
      v = 0x203;
    } else {
      v = static_cast<uint16_t>(mrz_rd_word(mod_no, REG_FPGA_VERSION));
    }
  } else if (e.module_type == -1) {
    // module_type -1 is the "no card" mark that repaired_entry sets.
    return store_error(MRZ_ERR_NOT_ACTIVE);
  } else {
    // A card that is known but not in use gives the version last recorded, or 0 in simulation.
    v = simulation ? 0 : s.MRZ_FPGA_ver[m];
  }
  // A null version pointer is accepted, and the call still reports success.
  if (version != nullptr) *version = v;
  return MRZ_NO_ERROR;
}

// The stdcall twins of the exported MRZ_/TQN_ functions: each only calls its
// cdecl original and returns its result.
#include "mrz400.h"

// Each twin passes its arguments through unchanged and returns the original's result as is, so
// both names give the same status for the same call; only the calling convention named by
// `MRZ_STDCALL` differs.
short MRZ_STDCALL MRZstd_get_error_string(short error_id, char* dest_string, short max_length) {
  return MRZ_get_error_string(error_id, dest_string, max_length);
}
short MRZ_STDCALL MRZstd_get_mode(void) { return MRZ_get_mode(); }
short MRZ_STDCALL MRZstd_test_if_active(short mod_no) { return MRZ_test_if_active(mod_no); }
short MRZ_STDCALL MRZstd_get_init_status(short mod_no, short* ini_status) {
  return MRZ_get_init_status(mod_no, ini_status);
}
short MRZ_STDCALL MRZstd_get_module_info(short mod_no, MRZModInfo* mod_info) {
  return MRZ_get_module_info(mod_no, mod_info);
}
short MRZ_STDCALL MRZstd_get_version(short mod_no, unsigned short* version) { return MRZ_get_version(mod_no, version); }
short MRZ_STDCALL MRZstd_get_adjust_parameters(short mod_no, MRZadjust* adjpara, short from) {
  return MRZ_get_adjust_parameters(mod_no, adjpara, from);
}
short MRZ_STDCALL MRZstd_set_adjust_parameters(short mod_no, MRZadjust* adjpara, short save_to_eep) {
  return MRZ_set_adjust_parameters(mod_no, adjpara, save_to_eep);
}
short MRZ_STDCALL MRZstd_set_parameters(short mod_no, MRZdata* mrzdata) { return MRZ_set_parameters(mod_no, mrzdata); }
short MRZ_STDCALL MRZstd_get_parameters(short mod_no, MRZdata* mrzdata) { return MRZ_get_parameters(mod_no, mrzdata); }
short MRZ_STDCALL MRZstd_get_parameter(short mod_no, short par_id, float* value) {
  return MRZ_get_parameter(mod_no, par_id, value);
}
short MRZ_STDCALL MRZstd_set_parameter(short mod_no, short par_id, float value) {
  return MRZ_set_parameter(mod_no, par_id, value);
}
short MRZ_STDCALL MRZstd_get_eeprom_data(short mod_no, MRZ_EEP_Data* eep_data) {
  return MRZ_get_eeprom_data(mod_no, eep_data);
}
short MRZ_STDCALL MRZstd_write_eeprom_data(short mod_no, unsigned short write_enable, MRZ_EEP_Data* eep_data) {
  return MRZ_write_eeprom_data(mod_no, write_enable, eep_data);
}
short MRZ_STDCALL MRZstd_get_eeprom_defines(short mod_no, MRZ_EEP_Def* eep_def) {
  return MRZ_get_eeprom_defines(mod_no, eep_def);
}
short MRZ_STDCALL MRZstd_write_eeprom_defines(short mod_no, MRZ_EEP_Def* eep_def) {
  return MRZ_write_eeprom_defines(mod_no, eep_def);
}
short MRZ_STDCALL TQNstd_init(short mod_no) { return TQN_init(mod_no); }
short MRZ_STDCALL TQNstd_set_parameters(short mod_no, TQNdata* tqndata) { return TQN_set_parameters(mod_no, tqndata); }
short MRZ_STDCALL TQNstd_get_version(short mod_no, unsigned char* version) { return TQN_get_version(mod_no, version); }
short MRZ_STDCALL TQNstd_get_init_status(short mod_no, short* ini_status) {
  return TQN_get_init_status(mod_no, ini_status);
}
short MRZ_STDCALL TQNstd_read_status(short mod_no, unsigned short* status) { return TQN_read_status(mod_no, status); }
short MRZ_STDCALL TQNstd_get_parameters(short mod_no, short from, TQNdata* tqndata) {
  return TQN_get_parameters(mod_no, from, tqndata);
}
short MRZ_STDCALL TQNstd_get_eeprom_data(short mod_no, TQN_EEP_Data* eep_data) {
  return TQN_get_eeprom_data(mod_no, eep_data);
}
short MRZ_STDCALL TQNstd_write_eeprom_data(short mod_no, unsigned short write_enable, TQN_EEP_Data* eep_data) {
  return TQN_write_eeprom_data(mod_no, write_enable, eep_data);
}
short MRZ_STDCALL MRZstd_prepare_scan_curve(short mod_no) { return MRZ_prepare_scan_curve(mod_no); }
short MRZ_STDCALL MRZstd_start_scan(short mod_no) { return MRZ_start_scan(mod_no); }
short MRZ_STDCALL MRZstd_stop_scan(short mod_no) { return MRZ_stop_scan(mod_no); }
short MRZ_STDCALL MRZstd_test_state(short mod_no, short* state, short clear_flags) {
  return MRZ_test_state(mod_no, state, clear_flags);
}
// The offset pointers go through as given; the twin itself neither reads nor writes them.
short MRZ_STDCALL MRZstd_park_beam(short mod_no, short active, short center, float* offs_x, float* offs_y) {
  return MRZ_park_beam(mod_no, active, center, offs_x, offs_y);
}
short MRZ_STDCALL MRZstd_get_scan_info(short mod_no, MRZScanInfo* scan_info) {
  return MRZ_get_scan_info(mod_no, scan_info);
}
// The file name is passed on as the same non-const pointer the caller gave.
short MRZ_STDCALL MRZstd_init(char* ini_file) { return MRZ_init(ini_file); }
short MRZ_STDCALL MRZstd_close(void) { return MRZ_close(); }
// `in_use` is forwarded untouched; any value written there comes from `MRZ_set_mode`.
short MRZ_STDCALL MRZstd_set_mode(short mode, short force_use, int* in_use) {
  return MRZ_set_mode(mode, force_use, in_use);
}

/* Compiles the public header as C (its record layout checks included) and
 * calls the library through it from C code. */
#include "mrz400.h"

_Static_assert(offsetof(MRZModInfo, init_status) == 8, "init_status at 8");
_Static_assert(offsetof(MRZ_LV_ModInfo, base_adr) == 10, "base_adr at 10");

short c_caller_get_error_string(short id, char* dest, short max_length) {
  return MRZ_get_error_string(id, dest, max_length);
}

short c_caller_get_module_info(short mod_no, MRZModInfo* info) { return MRZ_get_module_info(mod_no, info); }

#include "scanner/state.h"

#include "platform/runtime/forks.h"
#include "scanner/card_lock.h"

namespace mrz {

namespace {
LibraryState g_state;
}

LibraryState& state() { return g_state; }

void reset_library_state() {
  card_lock_detach_all();
  g_state = LibraryState{};
}

short guard_module(short mod_no) {
  if (!valid_module(mod_no)) return store_error(MRZ_ERR_MODULE_NUMBER);
  return MRZ_NO_ERROR;
}

bool owns_module(short m) {
  if (!valid_module(m)) return false;
  if (simulation_mode()) return true;
  const pid_t by = g_state.opened_by[static_cast<std::size_t>(m)];
  return by == 0 || by == platform::process_id();
}

int16_t module_active(short m) { return owns_module(m) ? g_state.mrz[static_cast<std::size_t>(m)].ACTIVE : int16_t{0}; }

MRZModInfo module_entry(short m) {
  MRZModInfo e = g_state.mrz_mod[static_cast<std::size_t>(m)];
  if (e.in_use == 1 && !owns_module(m)) e.in_use = 0;
  return e;
}

short guard_module_active(short mod_no) {
  if (short r = guard_module(mod_no)) return r;
  if (module_active(mod_no) == 0) return store_error(MRZ_ERR_NOT_ACTIVE);
  return MRZ_NO_ERROR;
}

}  // namespace mrz

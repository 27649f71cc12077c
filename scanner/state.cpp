#include "scanner/state.h"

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

short guard_module_active(short mod_no) {
  if (short r = guard_module(mod_no)) return r;
  if (g_state.mrz[static_cast<std::size_t>(mod_no)].ACTIVE == 0) return store_error(MRZ_ERR_NOT_ACTIVE);
  return MRZ_NO_ERROR;
}

}  // namespace mrz

/*
 * Keeps the single `LibraryState` and decides whether this process may act on a module. Claims are
 * recorded in process-own storage while `module_open_ran` lives in the shared state. A forked
 * child therefore inherits the open flag but not the claim, and its calls see the module as
 * inactive.
 */
#include "scanner/state.h"

#include "platform/runtime/process_own.h"
#include "scanner/card_lock.h"
#include "scanner/library_call.h"

namespace mrz {

namespace {

LibraryState g_state;

// The cards this process holds, in its own records: zero in every child.
struct HeldCards {
  // `held[m]` is written only through `note_card_claim`; entries for invalid module numbers are
  // never touched.
  bool held[kModules];
};

}  // namespace

LibraryState& state() { return g_state; }

void reset_library_state() {
  card_lock_detach_all();
  g_state = LibraryState{};
  // The claim records sit outside `g_state`, so the assignment above does not clear them.
  for (bool& h : platform::process_own<HeldCards>().held) h = false;
  reopen_calls_after_end();
}

short guard_module(short mod_no) {
  // Sets the last-error word only on failure; a valid call leaves `mrz_err` as it was.
  if (!valid_module(mod_no)) return store_error(MRZ_ERR_MODULE_NUMBER);
  return MRZ_NO_ERROR;
}

bool holds_card(short m) {
  return valid_module(m) && platform::process_own<HeldCards>().held[static_cast<std::size_t>(m)];
}

void note_card_claim(short m, bool held) {
  if (valid_module(m)) platform::process_own<HeldCards>().held[static_cast<std::size_t>(m)] = held;
}

bool owns_module(short m) {
  if (!valid_module(m)) return false;
  if (simulation_mode()) return true;
  // An entry that no module open has made counts as the process's own, even in hardware mode.
  if (!g_state.module_open_ran[static_cast<std::size_t>(m)]) return true;
  return holds_card(m);
}

// A child whose parent opened module 1 gets `module_open_ran[1]` true but held false, so this
// returns 0 and `guard_module_active(1)` stores -8.
int16_t module_active(short m) { return owns_module(m) ? g_state.mrz[static_cast<std::size_t>(m)].ACTIVE : int16_t{0}; }

MRZModInfo module_entry(short m) {
  // Works on a copy, so clearing `in_use` never changes the shared table.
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

// The shared libraries mrz64, mrz32x64 and mrz32: the scanner control
// library's C interface, linked whole from the static library of their
// kernel-address width. Their export list is scanner/exports.list.
//
// Loading the library attaches it to the process: the library state is reset
// and the cards are scanned and numbered, so that MRZ_init finds them. The
// library then stays loaded (it is linked with -z nodelete); when the process
// ends, every card it claimed is released. The release is registered with
// atexit once the attach has run, so that it runs before the objects the
// attach brought up (the kit, the emulated bus) are destroyed; the destructor
// covers any path that skips it. A forked child's normal end releases the
// cards the child claimed itself, never its parent's.
// Neither side starts a thread, and nothing escapes as an exception.
#include <cstdlib>

#include "mrz400.h"
#include "scanner/lifecycle.h"

namespace {

void detach_library() noexcept {
  try {
    mrz::mrz_detach();
  } catch (...) {
  }
}

__attribute__((constructor)) void attach_library() noexcept {
  try {
    mrz::mrz_attach();
  } catch (...) {
  }
  std::atexit(detach_library);
}

__attribute__((destructor)) void unload_library() noexcept { detach_library(); }

}  // namespace

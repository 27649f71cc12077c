// Every function of the export list is a call that the end of the program
// waits for: once the end has begun, a call of another thread does not
// start, whatever function it is (one row per name of the list). The
// library of this program, its functions found by their exported names.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "emulator/bus/bus.h"
#include "hardware/plx_lib.h"
#include "hardware/wd_driver.h"
#include "scanner/library_call.h"
#include "scanner/state.h"
#include "tests/scanner/emulated_cards.h"
#include "tests/scanner/export_calls.h"
#include "tests/scanner/export_list.h"

namespace {

TEST(CallsAtTheEnd, EveryExportedFunctionWaitsOnceTheEndHasBegun) {
  mrz::reset_library_state();
  const std::shared_ptr<emu::Bus> bus = mrz_test::install_emulated_bus({mrz_test::mrz_card()});
  const mrz_test::ExportCalls calls =
      mrz_test::export_calls([](const char* name) { return dlsym(RTLD_DEFAULT, name); });
  std::set<std::string> names;
  for (const auto& [name, call] : calls) names.insert(name);
  EXPECT_EQ(names, mrz_test::export_list());

  {
    const mrz::LibraryCall end;  // the end of the program is a call of this thread
    for (const auto& [name, call] : calls) {
      ASSERT_TRUE(mrz::end_other_calls(1.0));
      std::atomic<bool> returned{false};
      std::thread caller([&, call = call] {
        call(0);
        returned = true;
      });
      // A call that does not wait returns at once; one that waits stays
      // until the end is taken back below.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_FALSE(returned) << name << " began after the end";
      mrz::reopen_calls_after_end();
      caller.join();
      EXPECT_TRUE(returned) << name;
    }
  }
  MRZ_close();
  hw::PLX_LibUninit();
  hw::qw_hWD = WD_NO_DRIVER_HANDLE;
  emu::Bus::uninstall();
  mrz::reset_library_state();
}

}  // namespace

// The hardware test program mrz_test32x64 / mrz_test32.
#include "mrz400.h"
#include "scanner/self_test.h"
#include "scanner/self_test_state.h"
#include "testpanel/test_program.h"
#include "uir/userint.h"

namespace {

void process_events() { ProcessSystemEvents(); }

}  // namespace

int main(int argc, char* argv[]) {
  // Closing the terminal, a kill or Ctrl+C end the program as Exit does:
  // the cards are released, nothing is left claimed or scanning.
  testpanel::end_on_signals();
  // The self tests let the panel run while they work; the interactive start
  // initialises the library from the file the start-up chose.
  mrz::test_process_events = &process_events;
  mrz::self_test_init = &MRZ_init;
#if defined(MRZ_SHOW_SPEED_LINES)
  // Only mrz_test32x64 shows the speed-test result lines as they come.
  mrz::test_show_message = &testpanel::disp_mes;
#endif
  return testpanel::test_program_main(argc, argv);
}

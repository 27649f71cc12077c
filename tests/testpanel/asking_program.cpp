// The hardware test program as the deliverables start (signals, the library's
// interactive start, the panel), with a person who, once the panel runs,
// chooses module M1 and leaves the question that follows unanswered. The
// line "asking" on the standard output says that the question is up, so a
// test can end the program while it asks.
#include <cstdio>

#include "mrz400.h"
#include "scanner/self_test.h"
#include "scanner/self_test_state.h"
#include "testpanel/test_program.h"
#include "uir/test_driver.h"
#include "uir/testing.h"
#include "uir/userint.h"

// After the library's headers: Qt's keyword macros (slots) would change them.
#include <QApplication>
#include <QTimer>

namespace {

void process_events() { ProcessSystemEvents(); }

}  // namespace

int main(int argc, char* argv[]) {
  testpanel::end_on_signals();
  mrz::test_process_events = &process_events;
  mrz::self_test_init = &MRZ_init;
  bool chosen = false;
  uir::test::SetLoopHook([&chosen] {
    if (chosen) return;
    chosen = true;
    // Runs inside the question's own event loop.
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&watch] {
      if (QApplication::activeModalWidget() == nullptr) return;
      std::printf("asking\n");
      std::fflush(stdout);
      watch.stop();
    });
    watch.start(10);
    uir::test::Click(testpanel::module_panel, testpanel::module_selector(0));
  });
  return testpanel::test_program_main(argc, argv);
}

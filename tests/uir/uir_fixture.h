// Shared fixture of the panel tests: a recording callback bound under every
// name the panel resources use, and a clean layer around each test.
#pragma once

#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "uir/userint.h"

namespace uirtest {

struct Call {
  int panel;
  int control;
  int event;
  double time;  // run-time clock when called
};

// What a test wants done inside a callback; passed as the callback data.
using Action = std::function<void(const Call&)>;

// Records the call and runs the Action given as callback data, if any.
int Record(int panel, int control, int event, void* data, int event_data1, int event_data2);

extern std::vector<Call> g_calls;

// Number of recorded calls with this panel, control and event.
int Count(int panel, int control, int event = uir::kEventCommit);

class UirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Loads a panel of the fixture resource, shown or not.
  int Load(int id, bool show = true, int parent = 0);
};

}  // namespace uirtest

// A clean panel layer, a registry sandbox and the virtual clock around each
// test of the support library's panel functions.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "platform/runtime/clock.h"
#include "tests/support/registry_sandbox.h"

namespace support_ui_test {

inline constexpr int kApp = 10;  // the application key "MRZ"
inline constexpr const char* kResource = "support_ui.uir";

class PanelTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Loads a panel of the test resource, shown or not.
  int Load(int id, bool show = true, int parent = 0);
  // Number of controls a panel holds (probing numbers 1 .. 200).
  static int ControlCount(int panel);
  static std::string OutPath(const std::string& name);

  testing_support::RegistrySandbox sandbox;
  platform::clock::VirtualScope clock;
};

}  // namespace support_ui_test

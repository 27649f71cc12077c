// Moves the registry store, the program directory and the dialog seam into a
// temporary sandbox for one test.
#pragma once

#include <string>

#include "platform/dialogs/dialogs.h"
#include "platform/fs/fs.h"
#include "platform/registry/store.h"
#include "tests/support/scratch_dir.h"

namespace testing_support {

// A fixture member: its construction redirects the registry store into dir, makes both roots
// writable and empties the dialog directory history. Its destruction restores all of these and
// also clears the project-directory override a test may have set.
class RegistrySandbox {
 public:
  // dir is constructed before this body runs, so its path is already valid here.
  RegistrySandbox() {
    platform::registry::set_store_dir(dir.path() + "/registry");
    platform::registry::set_read_only(platform::registry::Root::kCurrentUser, false);
    platform::registry::set_read_only(platform::registry::Root::kLocalMachine, false);
    platform::dialogs::clear_file_popup_dir_history();
  }
  ~RegistrySandbox() {
    platform::registry::set_read_only(platform::registry::Root::kCurrentUser, false);
    platform::registry::set_read_only(platform::registry::Root::kLocalMachine, false);
    platform::registry::set_store_dir("");
    platform::fs::set_project_dir_override("");
    platform::dialogs::clear_file_popup_dir_history();
  }
  // Copying is deleted because the destructor resets process-wide state; a copy's destruction
  // would undo the sandbox while the original is still in use.
  RegistrySandbox(const RegistrySandbox&) = delete;
  RegistrySandbox& operator=(const RegistrySandbox&) = delete;

  ScratchDir dir;
};

// Answers file dialogs from a script and records what they were asked.
class ScriptedDialogs : public platform::dialogs::Handler {
 public:
  // Installs itself as the global dialog handler and keeps the previous one, which the destructor
  // restores. Nested instances therefore unwind in reverse order.
  ScriptedDialogs() : previous_(platform::dialogs::set_handler(this)) {}
  ~ScriptedDialogs() override { platform::dialogs::set_handler(previous_); }
  ScriptedDialogs(const ScriptedDialogs&) = delete;
  ScriptedDialogs& operator=(const ScriptedDialogs&) = delete;

  void message(const std::string& title, const std::string& text) override { messages.push_back(title + ": " + text); }
  // Records each request, then answers with answer_path and answer. The path is set even when the
  // answer is a cancel.
  int select_file(const platform::dialogs::FileSelectRequest& request, std::string& path) override {
    requests.push_back(request);
    path = answer_path;
    return answer;
  }

  // By default every dialog is cancelled, which find_qw_app reports as -1.
  int answer = platform::dialogs::kNoFileSelected;
  std::string answer_path;
  std::vector<platform::dialogs::FileSelectRequest> requests;
  std::vector<std::string> messages;

 private:
  platform::dialogs::Handler* previous_;
};

}  // namespace testing_support

// Test seams of the panel layer: scripted popups, a hook into the event loop,
// timers driven by the virtual run-time clock, and a reset between tests.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace uir::test {

// From now on popups show nothing: each ConfirmPopup takes the next answer
// (1 yes, 0 no) and fails with kErrNoScriptedAnswer when none is left; each
// MessagePopup returns 0. Every popup is logged.
void ScriptPopups(std::vector<int> confirm_answers);
void UnscriptPopups();

struct Popup {
  std::string kind;  // "message" or "confirm"
  std::string title;
  std::string text;
  int answer;
};
std::vector<Popup> PopupLog();

// Called once per round of RunUserInterface, before it waits for events.
// With the virtual clock the loop never waits, so the hook drives the test.
void SetLoopHook(std::function<void()> hook);

// Needs the virtual clock (platform::clock): moves it forward by `seconds`,
// stopping at each timer's due time in turn and firing it, with the pending
// events handled between the ticks. Returns the number of ticks or an error.
int AdvanceTimers(double seconds);

// How long RunUserInterface would now wait for events before its next round
// on the real clock, reckoned on the clock in use: the seconds until the next
// timer is due, -1 when only an event ends the wait, 0 when it does not wait
// (sleep policy kSleepNever).
double LoopWait();

// Where the mouse rests, in screen coordinates, and its buttons (bit 0 left,
// bit 1 right), as GetRelativeMouseState reports it from now on;
// ReleaseMouse goes back to the window system's pointer.
void SetMouse(int x, int y, int buttons = 0);
void ReleaseMouse();

// From now on FileSelectPopup shows nothing: each call takes the next answer
// (result and path) and fails with kErrNoScriptedAnswer when none is left.
struct FileAnswer {
  int result;
  std::string path;
};
void ScriptFileSelect(std::vector<FileAnswer> answers);
// The dialogs asked for since ScriptFileSelect: title, directory, spec,
// type list and the history they offered.
struct FileRequest {
  std::string title;
  std::string directory;
  std::string file_spec;
  std::string type_list;
  int button_label;
  std::vector<std::string> history;
};
std::vector<FileRequest> FileSelectLog();

// Removes a resource a test registered (for example a malformed one).
void UnregisterResource(const std::string& file_name);

// Discards every panel and bitmap, clears a pending quit, the loop hook, the
// popup and file-dialog scripts and the mouse, and restores the default sleep
// policy and print settings.
void Reset();

}  // namespace uir::test
